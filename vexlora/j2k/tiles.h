/* j2k: the tiles of a codestream, coded on several threads.
 *
 * The tiles of a codestream are coded independently, but one OpenJPH
 * codestream object works through them one after another. To code tiles on
 * threads, each tile gets a codestream of its own:
 *   - decoding: `tile_codestream` makes, from the main header and one tile's
 *     tile-parts, a valid codestream whose SIZ describes that tile alone, at
 *     its place on the reference grid (image and tile offsets at the tile's
 *     corner), so that the wavelet and code-block partitions, which are
 *     anchored to the grid, stay as they were;
 *   - encoding: each tile is coded as such a codestream (see `tile_grid`),
 *     and `join_tiles` joins their tile-parts under the main header of the
 *     whole image.
 * `run_tiles` hands the tiles out to threads, one at a time and in order,
 * through the package's scheduler (engine/schedule.h).
 *
 * Nothing here calls OpenJPH. The codestreams are those our walk
 * (codestream.h) has read.
 *
 * Thread safety: no state; reentrant. Exceptions: none escape (failure to
 * allocate is reported as false); `run_tiles` runs jobs that must not throw.
 */
#ifndef VEXLORA_J2K_TILES_H
#define VEXLORA_J2K_TILES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codestream.h"
#include "engine/schedule.h"

namespace vexlora {
namespace j2k {

/* The area of one tile on the reference grid, clipped to the image:
 * columns x0 to x1 - 1, rows y0 to y1 - 1. */
struct tile_area {
    uint32_t x0, y0, x1, y1;
};

/* The area of tile `tile` (row-major index) of the codestream. */
tile_area area_of_tile(const codestream_info &cs, uint32_t tile) noexcept;

/* Where the first sample of tile `tile` lies in the image the decoder
 * reconstructs with `skip_recon` resolutions left out: column `x`, row `y`
 * from the image's first sample. */
void tile_position(const codestream_info &cs, uint32_t tile, uint32_t skip_recon, uint64_t &x,
                   uint64_t &y) noexcept;

/* Whether the tiles of a codestream, as our walk read it (complete, outcome
 * ok), can be decoded apart: more than one tile, every tile present, and
 * every tile-part of a length that lets it move. */
bool tiles_can_split(const codestream_info &cs) noexcept;

/* The tile-parts of each tile, in codestream order; indexed by tile. */
using tile_part_lists = std::vector<std::vector<const tile_part *>>;

/* Fills `lists` for a codestream that tiles_can_split accepts; false when
 * memory runs out. The pointers point into `cs`. */
bool group_tile_parts(const codestream_info &cs, tile_part_lists &lists) noexcept;

/* Makes in `out` the codestream of the main header and tile `tile`'s
 * tile-parts `parts` of the codestream `data` (walked into `cs`, accepted
 * by tiles_can_split), whose SIZ makes that tile the whole image: Xsiz and
 * Ysiz at the tile's far corner, XOsiz, YOsiz, XTOsiz and YTOsiz at its
 * near one, every Isot 0, EOC at the end. False when a tile-part's Psot
 * is not its length as walked (Psot 0, or data cut short), or when memory
 * runs out. */
bool tile_codestream(const uint8_t *data, const codestream_info &cs,
                     const std::vector<const tile_part *> &parts, uint32_t tile,
                     std::vector<uint8_t> &out) noexcept;

/* The tiles of an image of width x height in tiles of tile_w x tile_h from
 * the origin of the reference grid (no image or tile offsets), row-major. */
struct tile_grid {
    uint32_t width = 0, height = 0;
    uint32_t tile_w = 1, tile_h = 1;
    uint32_t across = 0, down = 0;

    /* For width, height, tile_w and tile_h of at least 1. */
    static tile_grid of(uint32_t width, uint32_t height, uint32_t tile_w,
                        uint32_t tile_h) noexcept {
        tile_grid g;
        g.width = width, g.height = height, g.tile_w = tile_w, g.tile_h = tile_h;
        g.across = (width - 1) / tile_w + 1;
        g.down = (height - 1) / tile_h + 1;
        return g;
    }
    size_t count() const noexcept { return size_t(across) * down; }

    /* Tile t: its first column and row, and its size. */
    struct rect {
        uint32_t x, y, w, h;
    };
    rect tile(size_t t) const noexcept {
        rect r;
        r.x = static_cast<uint32_t>(t % across) * tile_w;
        r.y = static_cast<uint32_t>(t / across) * tile_h;
        r.w = width - r.x < tile_w ? width - r.x : tile_w;
        r.h = height - r.y < tile_h ? height - r.y : tile_h;
        return r;
    }
};

/* A codestream as OpenJPH wrote it for one tile of a grid. */
struct coded_tile {
    const uint8_t *data = nullptr;
    size_t size = 0;
};

/* Joins the codestreams of `count` tiles (the tiles of a grid, in order,
 * each coded at its place on the reference grid) into `out`: the main
 * header of tile 0 with the SIZ of an image of width x height and, when
 * there is a TLM segment, one that lists every tile-part; then each tile's
 * tile-parts with their tile index; then EOC. False when the pieces are not
 * as OpenJPH writes them, or when memory runs out. */
bool join_tiles(const coded_tile *tiles, size_t count, uint32_t width, uint32_t height,
                std::vector<uint8_t> &out) noexcept;

/* Runs job(0) ... job(count - 1) on up to `threads` threads, the calling one
 * included, one tile at a time in order; once a job has returned false,
 * later tiles are no longer handed out, while every earlier one still runs.
 * Returns whether every job returned true. */
template <typename Job>
bool run_tiles(size_t count, unsigned threads, const Job &job) noexcept {
    return engine::run_items(engine::Batches::of(count, 1), threads, job) == SIZE_MAX;
}

}  // namespace j2k
}  // namespace vexlora

#endif
