// The write engine: cuts one image (a TIFF page) into strips or tiles,
// applies the predictor to each and compresses it, on one thread or
// several, without the interpreter.
//
// A call gets the image (height x width x samples native items, C order),
// how it is cut (blocks of rows x cols pixels; strips are as wide as the
// image and the last one holds the rows left, tiles are all whole, the
// parts outside the image zero), whether each sample goes into planes of
// its own (planar: all blocks of sample 0, then of sample 1, ...) and how
// each block is coded. Blocks come in the order of a TIFF file's strips or
// tiles: plane by plane, rows of blocks top to bottom, left to right.
//
// Stored bytes are little-endian. Predictor 2 stores each item of a row
// less the one a pixel before it, per sample, wrapping (integers of 1, 2, 4
// or 8 bytes); predictor 3 (floats of 2, 4 or 8 bytes) stores each row's
// items as big-endian bytes gathered most significant first, each byte
// less the one `samples` bytes before it (a planar block: 1), as libtiff
// writes both. Codecs: none, deflate (a zlib stream from libdeflate, at
// libdeflate's level 0 to 12, -1 for 6, libtiff's default), zstd (a
// Zstandard frame, level -1 for libzstd's default), lzw (lzw.h, libtiff's
// codes) and packbits (each row of a block packed on its own, runs of 3
// bytes or more replicated).
//
// Contract:
//   - Reentrant and thread-safe: no state outside the call. Nothing throws.
//     Work buffers (one block and one row a thread) and codec contexts
//     live for the call.
//   - Bounds: reads only the image, writes only out[0, at[count]) as
//     encode_room gave it.
//   - Threads: up to `threads` (the calling one included) share the blocks
//     through schedule.h; the failure of the lowest failing block is the
//     one reported, whatever the number of threads, and the bytes are the
//     same for any number of threads.
#ifndef VEXLORA_ENGINE_ENCODE_H
#define VEXLORA_ENGINE_ENCODE_H

#include <cstddef>
#include <cstdint>

#include "engine.h"

namespace engine {

struct EncodeLayout {
    const uint8_t *image = nullptr;  // height x width x samples items, C order
    uint64_t height = 0, width = 0, samples = 1;
    unsigned itemsize = 1;        // 1, 2, 4 or 8
    bool real = false;            // the items are floats
    uint64_t rows = 0, cols = 0;  // a block: a strip when cols == 0, else a tile
    bool planar = false;
    Codec codec = Codec::none;  // none, deflate, zstd, lzw or packbits
    int level = -1;             // the codec's default when negative
    int predictor = 1;          // 1 none, 2 horizontal, 3 floating point
};

// What is wrong with the layout, or null when it can be encoded.
const char *encode_check(const EncodeLayout &layout) noexcept;

// The number of blocks of a layout that passed encode_check.
size_t encode_count(const EncodeLayout &layout) noexcept;

// Where each block may be written: at[i] to at[i + 1] is room for the most
// bytes block i can take (at[0] = 0; `at` holds encode_count + 1 offsets).
// False when the total does not fit in size_t.
bool encode_room(const EncodeLayout &layout, uint64_t *at) noexcept;

// Encodes block i into out[at[i], at[i + 1]) for every block, on up to
// `threads` threads, and then moves the blocks down to follow one another
// from out[0]: at[i] becomes the start of block i and at[count] the end of
// the last. Returns true, or false with `error` set and `*failed` the index
// of the lowest failing block (SIZE_MAX when memory for the call failed);
// out is undefined then. Blocks are written straight into out, so only the
// pages of `out` they fill are touched.
bool encode(const EncodeLayout &layout, uint8_t *out, uint64_t *at, unsigned threads, Error &error,
            size_t *failed) noexcept;

}  // namespace engine

#endif
