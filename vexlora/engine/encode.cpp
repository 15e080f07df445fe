// The write engine (encode.h): gathering a block out of the image, the
// predictors, and the codecs, one function each.
#include "encode.h"

#include <cstring>
#include <memory>
#include <new>

#include <libdeflate.h>
#include <zstd.h>

#include "engine_private.h"
#include "lzw.h"
#include "schedule.h"

namespace engine {
namespace {

// One thread's buffers and contexts, kept over all the blocks it encodes.
struct EncodeWork {
    // Reserved per block at that block's shape, so the largest block seen so far sets its size; it
    // is reused by every later block of the thread.
    Buffer raw;    // the block gathered out of the image, then predicted
    Buffer lanes;  // one row's bytes for the floating-point predictor
    // Created on this thread's first Deflate block with that call's level, then kept; the
    // Zstandard context below is created the same way.
    libdeflate_compressor *deflater = nullptr;
    ZSTD_CCtx *zstd = nullptr;

    EncodeWork() = default;
    EncodeWork(const EncodeWork &) = delete;
    EncodeWork &operator=(const EncodeWork &) = delete;
    ~EncodeWork() {
        if (deflater != nullptr)
            libdeflate_free_compressor(deflater);
        // ZSTD_freeCCtx accepts a null context, so a thread that never compressed with Zstandard
        // needs no check here.
        ZSTD_freeCCtx(zstd);
    }
};

// Where block `i` lies: its plane, its first row and column, and its size
// in the image (a tile's is clipped to it).
struct Place {
    uint64_t plane, row, col, rows, cols;
};

// Blocks across and down one plane, and the number of planes (1 when chunky).
struct Grid {
    uint64_t across, down, planes;
};

// Ceiling divisions: width 1000 in tiles of 256 columns gives 4 across, and height 300 in blocks
// of 64 rows gives 5 down; a strip's cols is the width, so strips are 1 across.
Grid grid_of(const EncodeLayout &l) noexcept {
    const uint64_t cols = l.cols ? l.cols : l.width;
    return {(l.width + cols - 1) / cols, (l.height + l.rows - 1) / l.rows,
            l.planar ? l.samples : 1};
}

// Splits the index plane-major, then row-major within a plane: with 4 across and 5 down, i = 27 is
// plane 1, in-plane 7, so row 64 and col 768.
Place place_of(const EncodeLayout &l, const Grid &g, size_t i) noexcept {
    const uint64_t cols = l.cols ? l.cols : l.width;
    const uint64_t per_plane = g.across * g.down;
    Place p;
    p.plane = i / per_plane;
    const uint64_t in_plane = i % per_plane;
    p.row = in_plane / g.across * l.rows;
    p.col = in_plane % g.across * cols;
    // The subtractions cannot wrap because a block's first row and column lie inside the image;
    // col 768 of width 1000 keeps 232 columns of 256.
    p.rows = l.height - p.row < l.rows ? l.height - p.row : l.rows;
    p.cols = l.width - p.col < cols ? l.width - p.col : cols;
    return p;
}

// Copies the block's pixels into dst: rows of `block_cols` pixels of
// `spp` items each (a tile's parts outside the image zero).
void gather(const EncodeLayout &l, const Place &p, uint64_t block_rows, uint64_t block_cols,
            uint8_t *dst) noexcept {
    const size_t item = l.itemsize;
    const uint64_t spp = l.planar ? 1 : l.samples;
    const size_t dst_row = block_cols * spp * item;
    // A source row always holds every sample of every pixel, since the image is chunky even when
    // the output is planar.
    const size_t src_row = l.width * l.samples * item;
    const size_t used = p.cols * spp * item;
    for (uint64_t r = 0; r < block_rows; r++, dst += dst_row) {
        // Tile rows below the image are written as zeros, so no stale bytes from an earlier block
        // stay in the reused buffer.
        if (r >= p.rows) {
            std::memset(dst, 0, dst_row);
            continue;
        }
        const uint8_t *src = l.image + (p.row + r) * src_row + p.col * l.samples * item;
        if (!l.planar) {
            std::memcpy(dst, src, used);
        } else {
            // Planar: start at sample p.plane of the first pixel, then take one item every
            // l.samples items.
            src += p.plane * item;
            for (uint64_t c = 0; c < p.cols; c++)
                std::memcpy(dst + c * item, src + c * l.samples * item, item);
        }
        // Zeroes the columns of a tile that hang past the image's right edge.
        if (used < dst_row)
            std::memset(dst + used, 0, dst_row - used);
    }
}

// Runs from the last item of a row down to index spp, so each item is reduced by its neighbour's
// original value; the first pixel stays as it was, and unsigned arithmetic wraps.
template <typename T>
void difference_rows(uint8_t *data, uint64_t rows, uint64_t items, uint64_t spp) noexcept {
    T *row = reinterpret_cast<T *>(data);
    for (uint64_t r = 0; r < rows; r++, row += items)
        for (uint64_t i = items; i-- > spp;)
            row[i] = static_cast<T>(row[i] - row[i - spp]);
}

// The horizontal predictor on rows of `items` items, `spp` a pixel.
void difference(uint8_t *data, uint64_t rows, uint64_t items, uint64_t spp,
                unsigned itemsize) noexcept {
    switch (itemsize) {
    case 1:
        difference_rows<uint8_t>(data, rows, items, spp);
        break;
    case 2:
        difference_rows<uint16_t>(data, rows, items, spp);
        break;
    case 4:
        difference_rows<uint32_t>(data, rows, items, spp);
        break;
    default:
        // encode_check admits only sizes 1, 2, 4 and 8, so this case handles 8-byte items.
        difference_rows<uint64_t>(data, rows, items, spp);
        break;
    }
}

// The floating-point predictor on rows of `items` native items; `lanes`
// has room for one row.
void float_difference(uint8_t *data, uint64_t rows, uint64_t items, uint64_t spp, unsigned itemsize,
                      uint8_t *lanes) noexcept {
    // Each row is split into byte planes, most significant bytes of all items first. With 3 items
    // of 4 bytes, lanes[0..2] hold each item's top byte and lanes[9..11] its lowest byte. The
    // whole row of bytes is then differenced spp bytes apart.
    const size_t rowbytes = items * itemsize;
    for (uint64_t r = 0; r < rows; r++, data += rowbytes) {
        // byte b of the big-endian item is byte itemsize - 1 - b of the native one
        for (uint64_t i = 0; i < items; i++)
            for (unsigned b = 0; b < itemsize; b++)
                lanes[b * items + i] = data[i * itemsize + itemsize - 1 - b];
        // Runs backwards for the same reason as difference_rows: each byte is reduced by the
        // original value spp bytes before it.
        for (size_t i = rowbytes; i-- > spp;)
            lanes[i] = static_cast<uint8_t>(lanes[i] - lanes[i - spp]);
        std::memcpy(data, lanes, rowbytes);
    }
}

// PackBits of one row into dst (room for n + (n + 127) / 128 bytes); the
// bytes written.
size_t packbits_row(const uint8_t *src, size_t n, uint8_t *dst) noexcept {
    // Example: A A A B C codes as 254, A (the run of 3), then 1, B, C (two literals), 5 bytes in
    // all.
    uint8_t *op = dst;
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && src[i + run] == src[i])
            run++;
        // A run of 2 or more at the current byte is coded as a repeat; the header 257 - run, taken
        // as a signed byte, is 1 - run, so a run of 3 writes 254.
        if (run >= 2) {
            *op++ = static_cast<uint8_t>(257 - run);  // -(run - 1)
            *op++ = src[i];
            i += run;
            continue;
        }
        // literals up to a run of 3 or 128 bytes
        size_t j = i + 1;
        // Literals end at 128 bytes, at the row's end, or just before three equal bytes, which the
        // next pass codes as a run.
        while (j < n && j - i < 128 && !(j + 2 < n && src[j] == src[j + 1] && src[j] == src[j + 2]))
            j++;
        *op++ = static_cast<uint8_t>(j - i - 1);
        std::memcpy(op, src + i, j - i);
        op += j - i;
        i = j;
    }
    return static_cast<size_t>(op - dst);
}

// The most bytes a block of n bytes (rows of `rowbytes`) takes.
size_t room_of(Codec codec, size_t n, size_t rowbytes) noexcept {
    switch (codec) {
    case Codec::deflate:
        return libdeflate_zlib_compress_bound(nullptr, n);
    case Codec::zstd:
        return ZSTD_compressBound(n);
    case Codec::lzw:
        return lzw_encode_bound(n);
    case Codec::packbits:
        // Each row adds one header for every 128 bytes in the worst case: rows of 300 bytes take 3
        // extra bytes each.
        return n + (rowbytes ? n / rowbytes : 0) * ((rowbytes + 127) / 128);
    default:
        return n;
    }
}

// Compresses src[0, n) (rows of `rowbytes`) into dst[0, room); the bytes
// written, or SIZE_MAX with `error`.
size_t compress(const EncodeLayout &l, const uint8_t *src, size_t n, size_t rowbytes,
                EncodeWork &work, uint8_t *dst, size_t room, Error &error) noexcept {
    switch (l.codec) {
    case Codec::deflate: {
        if (work.deflater == nullptr &&
            (work.deflater = libdeflate_alloc_compressor(l.level < 0 ? 6 : l.level)) == nullptr) {
            error.failed(VX_MEMORY_ERROR, "%s", "libdeflate_alloc_compressor failed");
            return SIZE_MAX;
        }
        // libdeflate returns 0 when the stream does not fit in room, which room_of's bound is
        // meant to prevent.
        const size_t size = libdeflate_zlib_compress(work.deflater, src, n, dst, room);
        if (size == 0) {
            error.failed(VX_ERROR, "%s", "libdeflate_zlib_compress failed");
            return SIZE_MAX;
        }
        return size;
    }
    case Codec::zstd: {
        if (work.zstd == nullptr && (work.zstd = ZSTD_createCCtx()) == nullptr) {
            error.failed(VX_MEMORY_ERROR, "%s", "ZSTD_createCCtx failed");
            return SIZE_MAX;
        }
        const size_t r = ZSTD_compressCCtx(work.zstd, dst, room, src, n,
                                           l.level < 0 ? ZSTD_CLEVEL_DEFAULT : l.level);
        if (ZSTD_isError(r)) {
            error.failed(VX_ERROR, "ZSTD_compressCCtx returned %s", ZSTD_getErrorName(r));
            return SIZE_MAX;
        }
        return r;
    }
    case Codec::lzw: {
        // lzw_encode's result of 0 is taken to mean that room was too small.
        const size_t size = lzw_encode(src, n, dst, room);
        if (size == 0) {
            error.failed(VX_ERROR, "%s", "lzw_encode ran out of room");
            return SIZE_MAX;
        }
        return size;
    }
    case Codec::packbits: {
        size_t size = 0;
        // Rows are packed one at a time, so no run crosses a row boundary; each row starts where
        // the previous one ended in dst.
        for (size_t at = 0; at < n; at += rowbytes)
            size += packbits_row(src + at, rowbytes, dst + size);
        return size;
    }
    default:
        // Uncompressed blocks are copied as they are; room_of gives them exactly n bytes.
        std::memcpy(dst, src, n);
        return n;
    }
}

// A block's rows, columns and bytes as stored.
struct Shape {
    uint64_t rows, cols;
    size_t rowbytes, bytes;
};

Shape shape_of(const EncodeLayout &l, const Place &p) noexcept {
    Shape s;
    // With height 300 and 64-row strips, the last strip stores 44 rows; a tile always stores
    // l.rows rows and l.cols columns, padded by gather.
    s.rows = l.cols ? l.rows : p.rows;  // strips hold the rows left; tiles are whole
    s.cols = l.cols ? l.cols : l.width;
    s.rowbytes = s.cols * (l.planar ? 1 : l.samples) * l.itemsize;
    s.bytes = s.rows * s.rowbytes;
    return s;
}

// Gathers the block into the thread's raw buffer, applies the predictor in place there, then
// compresses into dst.
size_t encode_block(const EncodeLayout &l, const Grid &g, size_t i, EncodeWork &work, uint8_t *dst,
                    size_t room, Error &error) noexcept {
    const Place p = place_of(l, g, i);
    const Shape s = shape_of(l, p);
    const uint64_t spp = l.planar ? 1 : l.samples;
    uint8_t *raw = work.raw.reserve(s.bytes);
    if (raw == nullptr) {
        error.failed(VX_MEMORY_ERROR, "cannot allocate %zu bytes for a block", s.bytes);
        return SIZE_MAX;
    }
    gather(l, p, s.rows, s.cols, raw);
    if (l.predictor == 2) {
        // A row has cols * spp items; the predictor differences items spp apart, so each sample is
        // compared only with the same sample one pixel earlier.
        difference(raw, s.rows, s.cols * spp, spp, l.itemsize);
    } else if (l.predictor == 3) {
        uint8_t *lanes = work.lanes.reserve(s.rowbytes);
        if (lanes == nullptr) {
            error.failed(VX_MEMORY_ERROR, "cannot allocate %zu bytes for a row", s.rowbytes);
            return SIZE_MAX;
        }
        float_difference(raw, s.rows, s.cols * spp, spp, l.itemsize, lanes);
    }
    return compress(l, raw, s.bytes, s.rowbytes, work, dst, room, error);
}

}  // namespace

const char *encode_check(const EncodeLayout &l) noexcept {
    if (l.image == nullptr || l.height == 0 || l.width == 0 || l.samples == 0)
        return "the image is empty";
    if (l.itemsize != 1 && l.itemsize != 2 && l.itemsize != 4 && l.itemsize != 8)
        return "items must be of 1, 2, 4 or 8 bytes";
    if (l.rows == 0)
        return "blocks must have at least one row";
    switch (l.codec) {
    case Codec::none:
    case Codec::deflate:
    case Codec::zstd:
    case Codec::lzw:
    case Codec::packbits:
        break;
    default:
        return "the codec cannot encode";
    }
    if (l.codec == Codec::deflate && l.level > 12)
        return "Deflate levels go from 0 to 12";
    if (l.codec == Codec::zstd && l.level > ZSTD_maxCLevel())
        return "the Zstandard level is above libzstd's highest";
    if (l.predictor == 2 && l.real)
        return "predictor 2 is for integer samples";
    if (l.predictor == 3 && (!l.real || l.itemsize == 1))
        return "predictor 3 is for floating-point samples";
    if (l.predictor < 1 || l.predictor > 3)
        return "the predictor must be 1, 2 or 3";
    // a block's bytes must be addressable
    const uint64_t cols = l.cols ? l.cols : l.width;
    // The product is formed in 128 bits so that it cannot overflow before the comparison with
    // 2^62.
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(l.rows) * cols * (l.planar ? 1 : l.samples) * l.itemsize;
    if (bytes > (static_cast<unsigned __int128>(1) << 62))
        return "blocks are too large";
    return nullptr;
}

size_t encode_count(const EncodeLayout &l) noexcept {
    const Grid g = grid_of(l);
    return g.across * g.down * g.planes;
}

bool encode_room(const EncodeLayout &l, uint64_t *at) noexcept {
    const Grid g = grid_of(l);
    // at must hold count + 1 offsets; at[count] ends up as the total room.
    const size_t count = g.across * g.down * g.planes;
    at[0] = 0;
    for (size_t i = 0; i < count; i++) {
        const Shape s = shape_of(l, place_of(l, g, i));
        const uint64_t room = room_of(l.codec, s.bytes, s.rowbytes);
        // The test runs before the addition, so the sum never wraps.
        if (room > SIZE_MAX - at[i])
            return false;
        at[i + 1] = at[i] + room;
    }
    return true;
}

bool encode(const EncodeLayout &l, uint8_t *out, uint64_t *at, unsigned threads, Error &error,
            size_t *failed) noexcept {
    *failed = SIZE_MAX;
    const Grid g = grid_of(l);
    const size_t count = g.across * g.down * g.planes;
    const uint64_t cols = l.cols ? l.cols : l.width;
    // The size of a full block, used by Batches::balanced as each block's weight when balancing
    // the threads.
    const size_t block_bytes = l.rows * cols * (l.planar ? 1 : l.samples) * l.itemsize;
    // compression takes far longer than the bytes take to copy: batches of
    // about 256 KiB of input keep the threads evenly busy
    const Batches batches = Batches::balanced(count, block_bytes, threads, size_t(1) << 18);
    // No more threads than batches, and at least one even when there are no blocks.
    if (threads > batches.count)
        threads = batches.count ? static_cast<unsigned>(batches.count) : 1u;
    if (threads < 1)
        threads = 1;
    // One EncodeWork per thread, so its buffers and codec contexts are reused across every batch
    // that thread claims.
    std::unique_ptr<EncodeWork[]> works(new (std::nothrow) EncodeWork[threads]);
    std::unique_ptr<Outcome<Error>[]> outcomes(new (std::nothrow) Outcome<Error>[threads]);
    // At least one element, so an image with no blocks still gets a non-null array.
    std::unique_ptr<size_t[]> sizes(new (std::nothrow) size_t[count ? count : 1]);
    if (!works || !outcomes || !sizes) {
        error.failed(VX_MEMORY_ERROR, "%s", "cannot allocate the encoders' state");
        return false;
    }
    Schedule schedule(batches);
    auto work = [&](unsigned w) noexcept {
        // claim returns the next batch index; any value of batches.count or more means no batches
        // remain.
        for (size_t b; (b = schedule.claim()) < batches.count;) {
            // Stops the batch as soon as schedule.wanted(i) turns false.
            for (size_t i = batches.first(b); i < batches.end(b) && schedule.wanted(i); i++) {
                // Each block writes only its own room [at[i], at[i + 1]), so threads never touch
                // the same bytes of out.
                sizes[i] = encode_block(l, g, i, works[w], out + at[i], at[i + 1] - at[i],
                                        outcomes[w].error);
                if (sizes[i] == SIZE_MAX) {
                    // The index lets first_failure report the lowest failing block whatever thread
                    // hit it.
                    outcomes[w].item = i;
                    schedule.failed(i);
                    return;
                }
            }
        }
    };
    run_workers(threads, work);
    if (const Outcome<Error> *first = first_failure(outcomes.get(), threads)) {
        error = first->error;
        *failed = first->item;
        return false;
    }
    // each block moves down (never up: it ends within its own room)
    uint64_t end = 0;
    for (size_t i = 0; i < count; i++) {
        if (at[i] != end && sizes[i] > 0)
            std::memmove(out + end, out + at[i], sizes[i]);
        // at[i] is overwritten only after it is read; at[i + 1] still holds the room offset for
        // the next step.
        at[i] = end;
        end += sizes[i];
    }
    at[count] = end;
    return true;
}

}  // namespace engine
