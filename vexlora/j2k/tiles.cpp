/* j2k: per-tile codestreams and their joining. See tiles.h for the
 * contract. */
#include "tiles.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "bytes.h"

namespace vexlora {
namespace j2k {

namespace {

/* Offsets in a codestream of the SIZ fields rewritten here (SIZ follows
 * SOC): Xsiz, Ysiz, XOsiz, YOsiz, then XTsiz, YTsiz, XTOsiz, YTOsiz. */
constexpr size_t siz_xsiz = 8, siz_ysiz = 12, siz_xosiz = 16, siz_yosiz = 20;
// siz_end is the end of YTOsiz, the last SIZ field written here. A main header shorter than this
// is rejected before any SIZ field is read or written.
constexpr size_t siz_xtosiz = 32, siz_ytosiz = 36, siz_end = 40;
/* Offsets in a tile-part, from its SOT marker, of Isot (the tile index) and
 * Psot (its length). */
constexpr size_t sot_isot = 4, sot_psot = 6;
/* The shortest tile-part: SOT (12 bytes), whose Psot can be checked. */
constexpr size_t shortest_tile_part = 12;

inline uint64_t ceil_shift(uint64_t v, uint32_t shift) {
    // Computes ceil(v / 2^shift). A shift of 64 or more would be undefined in C++, so it gives 1
    // for any nonzero v and 0 for zero instead. Example: v = 5, shift = 1 gives (5 + 1) >> 1 = 3.
    return shift >= 64 ? (v != 0) : (v + (uint64_t(1) << shift) - 1) >> shift;
}

/* The segment of marker `marker` in a main header, as [start, end); empty
 * (at the end) when there is none. Walks OpenJPH's output only. */
std::pair<size_t, size_t> find_segment(const uint8_t *header, size_t length, uint32_t marker) {
    size_t pos = 2; /* after SOC */
    // Each step needs 4 bytes: the marker and the segment length. That length counts itself but
    // not the marker, hence pos + 2 + length. The end is clipped to the header, and a missing
    // marker gives an empty pair.
    while (pos + 4 <= length) {
        const uint32_t m = get_be16(header + pos);
        const size_t end = pos + 2 + get_be16(header + pos + 2);
        if (m == marker) {
            return {pos, std::min(end, length)};
        }
        pos = end;
    }
    return {length, length};
}

/* A TLM segment like `header`'s [tlm.first, tlm.second) that lists the
 * tile-parts of every tile walked; false when they do not fit its fields. */
bool build_tlm(const uint8_t *header, std::pair<size_t, size_t> tlm,
               const std::vector<codestream_info> &walks, std::vector<uint8_t> &index) {
    // The fixed part of a TLM segment is marker, Ltlm, Ztlm and Stlm, 6 bytes in all.
    if (tlm.second - tlm.first < 6) {
        return false;
    }
    const uint8_t stlm = header[tlm.first + 5];
    // ST (bits 4-5) is the byte width of each entry's tile index, where 0 means none. SP (bit 6)
    // picks 4-byte or 2-byte lengths. Example: Stlm 0x60 gives st = 2 and sp = 4, so each entry is
    // 6 bytes.
    const size_t st = (stlm >> 4) & 3, sp = (stlm >> 6) & 1 ? 4 : 2;
    if (st == 3) {
        return false;
    }
    // Only the 6-byte head is kept. The old entries are replaced by one entry per tile-part of
    // every walked tile, in tile order.
    index.assign(header + tlm.first, header + tlm.first + 6);
    for (size_t t = 0; t < walks.size(); t++) {
        // The tile index must fit in ST bytes. With ST 0, no index is written.
        if ((st == 1 && t > 0xFF) || (st == 2 && t > 0xFFFF)) {
            return false;
        }
        for (const tile_part &part : walks[t].tile_parts) {
            if (sp == 2 && part.length > 0xFFFF) {
                return false;
            }
            uint8_t entry[6];
            uint8_t *p = entry;
            if (st == 2) {
                *p++ = static_cast<uint8_t>(t >> 8);
            }
            if (st != 0) {
                *p++ = static_cast<uint8_t>(t);
            }
            if (sp == 4) {
                put_be32(p, static_cast<uint32_t>(part.length));
            } else {
                put_be16(p, static_cast<uint32_t>(part.length));
            }
            index.insert(index.end(), entry, p + sp);
        }
    }
    if (index.size() - 2 > 0xFFFF) {
        return false;
    }
    // Ltlm counts every byte after the marker, so it is the size less 2.
    put_be16(index.data() + 2, static_cast<uint32_t>(index.size() - 2));
    return true;
}

bool join(const coded_tile *tiles, size_t count, uint32_t width, uint32_t height,
          std::vector<uint8_t> &out) {
    if (count == 0) {
        return false;
    }
    // Each tile's codestream is walked headers-only, to find its tile-parts. size totals their
    // lengths for the reserve below.
    std::vector<codestream_info> walks(count);
    size_t size = 2;
    for (size_t t = 0; t < count; t++) {
        check_options headers;
        headers.headers_only = true;
        const check_result check =
            check_codestream(tiles[t].data, tiles[t].size, headers, walks[t]);
        if (check.outcome != verdict::ok || walks[t].main_header_length < siz_end) {
            return false;
        }
        for (const tile_part &part : walks[t].tile_parts) {
            size += part.length;
        }
    }
    const uint8_t *header = tiles[0].data;
    const size_t header_length = walks[0].main_header_length;
    // The main header of tile 0 serves the whole image. Only its TLM segment (marker 0xFF55) and
    // Xsiz/Ysiz change. Its other SIZ fields, tile size and offsets included, are kept as tile 0
    // wrote them.
    const std::pair<size_t, size_t> tlm = find_segment(header, header_length, 0xFF55);

    std::vector<uint8_t> index; /* the new TLM segment, when there was one */
    if (tlm.first < tlm.second && !build_tlm(header, tlm, walks, index)) {
        return false;
    }

    out.clear();
    out.reserve(size + header_length + index.size());
    // Splices in the rebuilt TLM in place of the old one. With no TLM, tlm.first is header_length
    // and index is empty, so the header is copied unchanged.
    out.insert(out.end(), header, header + tlm.first);
    out.insert(out.end(), index.begin(), index.end());
    out.insert(out.end(), header + tlm.second, header + header_length);
    put_be32(out.data() + siz_xsiz, width);
    put_be32(out.data() + siz_ysiz, height);
    for (size_t t = 0; t < count; t++) {
        const uint8_t *data = tiles[t].data;
        for (const tile_part &part : walks[t].tile_parts) {
            const size_t at = out.size();
            out.insert(out.end(), data + part.offset, data + part.offset + part.length);
            // Isot is set to t, the tile's row-major index in the joined image.
            put_be16(out.data() + at + sot_isot, static_cast<uint32_t>(t));
        }
    }
    // EOC closes the joined codestream.
    out.push_back(0xFF);
    out.push_back(0xD9);
    return true;
}

}  // namespace

tile_area area_of_tile(const codestream_info &cs, uint32_t tile) noexcept {
    // Tile coordinates are computed in 64 bits so that the far edge cannot wrap. The result is
    // clipped to the image offset and extent. Example: tile_x0 0, tile_w 512, offset_x 100,
    // extent_x 1000, tile 1 of a row of 2 gives x0 = 512, x1 = min(1024, 1000) = 1000.
    const uint64_t tx = tile % cs.tiles_across, ty = tile / cs.tiles_across;
    const uint64_t x0 = cs.tile_x0 + tx * cs.tile_w, y0 = cs.tile_y0 + ty * cs.tile_h;
    tile_area a;
    a.x0 = static_cast<uint32_t>(std::max<uint64_t>(x0, cs.offset_x));
    a.y0 = static_cast<uint32_t>(std::max<uint64_t>(y0, cs.offset_y));
    a.x1 = static_cast<uint32_t>(std::min<uint64_t>(x0 + cs.tile_w, cs.extent_x));
    a.y1 = static_cast<uint32_t>(std::min<uint64_t>(y0 + cs.tile_h, cs.extent_y));
    return a;
}

void tile_position(const codestream_info &cs, uint32_t tile, uint32_t skip_recon, uint64_t &x,
                   uint64_t &y) noexcept {
    const tile_area a = area_of_tile(cs, tile);
    // Each reduced resolution halves coordinates, rounding up. The position is measured from the
    // reduced image offset. Example: a.x0 512, offset_x 100, skip_recon 1 gives 256 - 50 = 206.
    x = ceil_shift(a.x0, skip_recon) - ceil_shift(cs.offset_x, skip_recon);
    y = ceil_shift(a.y0, skip_recon) - ceil_shift(cs.offset_y, skip_recon);
}

bool tiles_can_split(const codestream_info &cs) noexcept {
    const uint64_t tiles = uint64_t(cs.tiles_across) * cs.tiles_down;
    // Fewer tile-parts than tiles means some tile is absent, so it fails without building the
    // table.
    if (tiles < 2 || tiles > cs.tile_parts.size() || cs.main_header_length < siz_end) {
        return false;
    }
    try {
        std::vector<bool> present(static_cast<size_t>(tiles), false);
        for (const tile_part &part : cs.tile_parts) {
            // An index out of range, or a tile-part too short to hold SOT and its Psot, fails the
            // split.
            if (part.tile >= tiles || part.length < shortest_tile_part) {
                return false;
            }
            present[part.tile] = true;
        }
        return std::find(present.begin(), present.end(), false) == present.end();
    } catch (...) {
        return false;
    }
}

bool group_tile_parts(const codestream_info &cs, tile_part_lists &lists) noexcept {
    try {
        // Indexing by part.tile relies on tiles_can_split having bounded every index.
        lists.assign(size_t(cs.tiles_across) * cs.tiles_down, {});
        for (const tile_part &part : cs.tile_parts) {
            lists[part.tile].push_back(&part);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool tile_codestream(const uint8_t *data, const codestream_info &cs,
                     const std::vector<const tile_part *> &parts, uint32_t tile,
                     std::vector<uint8_t> &out) noexcept {
    // The main header and tile-parts, plus 2 bytes for EOC.
    size_t size = cs.main_header_length + 2;
    for (const tile_part *part : parts) {
        // Psot must equal the walked length, so a Psot of 0 fails here.
        if (get_be32(data + part->offset + sot_psot) != part->length) {
            return false;
        }
        size += part->length;
    }
    try {
        out.resize(size);
    } catch (...) {
        return false;
    }
    uint8_t *p = out.data();
    std::memcpy(p, data, cs.main_header_length);
    const tile_area a = area_of_tile(cs, tile);
    // SIZ is rewritten so the tile alone is the image. The image offset and tile offset both sit
    // at the tile's near corner, so the one tile starts exactly there.
    put_be32(p + siz_xsiz, a.x1);
    put_be32(p + siz_ysiz, a.y1);
    put_be32(p + siz_xosiz, a.x0);
    put_be32(p + siz_yosiz, a.y0);
    put_be32(p + siz_xtosiz, a.x0);
    put_be32(p + siz_ytosiz, a.y0);
    p += cs.main_header_length;
    for (const tile_part *part : parts) {
        std::memcpy(p, data + part->offset, part->length);
        // The tile is the codestream's only tile, so its index is 0.
        put_be16(p + sot_isot, 0);
        p += part->length;
    }
    p[0] = 0xFF;
    p[1] = 0xD9;
    return true;
}

bool join_tiles(const coded_tile *tiles, size_t count, uint32_t width, uint32_t height,
                std::vector<uint8_t> &out) noexcept {
    try {
        // join can throw on allocation. Any exception becomes false, as noexcept requires.
        return join(tiles, count, width, height, out);
    } catch (...) {
        return false;
    }
}

}  // namespace j2k
}  // namespace vexlora
