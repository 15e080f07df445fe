// What the engine's files share: a thread's work buffers and codec
// contexts, the decoded block of one segment, the codec functions and the
// transforms after decoding.
#ifndef VEXLORA_ENGINE_PRIVATE_H
#define VEXLORA_ENGINE_PRIVATE_H

#include "engine.h"

#include <cstdlib>
#include <memory>

struct libdeflate_decompressor;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;
typedef struct engine_jpeg engine_jpeg;

namespace engine {

// A buffer from the C heap that grows on demand and keeps its bytes' place
// until it grows again.
class Buffer {
  public:
    // At least `size` bytes (their contents undefined), or null when memory
    // is short.
    uint8_t *reserve(size_t size) noexcept {
        if (size > capacity_ || !data_) {
            void *p = std::malloc(size ? size : 1);
            if (p == nullptr)
                return nullptr;
            data_.reset(static_cast<uint8_t *>(p));
            capacity_ = size;
        }
        return data_.get();
    }

  private:
    struct Free {
        void operator()(uint8_t *p) const noexcept { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> data_;
    size_t capacity_ = 0;
};

// One thread's buffers and contexts, kept over all the segments it decodes.
struct Work {
    Buffer read;     // compressed bytes read from a file
    Buffer flipped;  // compressed bytes with their bits reversed (fill order 2)
    Buffer block;    // a decoded block that cannot be decoded in place
    Buffer floats;   // the byte planes of the floating-point predictor
    libdeflate_decompressor *inflater = nullptr;
    ZSTD_DCtx *zstd = nullptr;
    engine_jpeg *jpeg = nullptr;  // with the call's JPEGTables read into it
    struct LzmaStream *lzma = nullptr;  // a decoder's memory, kept between streams
    Buffer lerc_blob;   // a LERC blob out of its Deflate or Zstandard wrapper
    Buffer lerc_mask;   // a LERC blob's valid-pixel masks
    Buffer lerc_bands;  // LERC values band after band, or without their alpha

    Work() = default;
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;
    ~Work();
};

// A rectangle of the output, rows [r0, r1) x columns [c0, c1).
struct Cover {
    uint64_t r0, r1, c0, c1;
};

// One segment's coded bytes and the block they decode to: rows of
// `rowbytes` bytes each, as the codec writes them. Ordered layouts: the
// parts of the output that later segments cover, which this one leaves
// alone (none: it writes all it covers).
struct Block {
    const uint8_t *src;
    size_t srcsize;
    uint8_t *dst;
    size_t rowbytes;
    uint64_t rows, cols;
    const Cover *covers = nullptr;
    size_t ncovers = 0;
    size_t size() const noexcept { return rowbytes * rows; }
};

// A codec: decodes block.src into block.dst and returns the bytes written
// (at most block.size()), or -1 with `error` set.
using Decoder = int64_t (*)(const Layout &layout, const Block &block, Work &work, Error &error);

// The codec function of `codec`.
Decoder decoder_of(Codec codec) noexcept;

// Where a streaming codec writes a block a window at a time: it fills
// `window` (`size` bytes, whole rows) with the block's next bytes and hands
// them over with take(n), n == size but for the block's last window or
// where the data ends (n smaller). take() returns false when no further
// rows are wanted: the codec stops and returns what it has written.
class Rows {
  public:
    uint8_t *window = nullptr;
    size_t size = 0;
    virtual bool take(size_t n) noexcept = 0;

  protected:
    ~Rows() = default;
};

// A streaming codec: decodes block.src (block.dst is unused) through
// `rows` and returns the bytes of the block written, as a Decoder does
// (and fails as it does), or -1 with `error` set.
using Streamer = int64_t (*)(const Layout &layout, const Block &block, Work &work, Error &error,
                             Rows &rows);

// The streaming function of `codec` (none, deflate, zstd), or null.
Streamer streamer_of(Codec codec) noexcept;

// Whether the codec writes fax rows: one byte per pixel, rows it does not
// reach left as they are.
inline bool is_fax(Codec c) noexcept {
    return c == Codec::ccittrle || c == Codec::ccittfax3 || c == Codec::ccittfax4;
}

// Whether the codec's data is read with its bits reversed for fill order 2
// (libtiff's JPEG codec asks for no reversal: TIFF_NOBITREV).
inline bool reverses_bits(Codec c) noexcept { return !is_fax(c) && c != Codec::jpeg; }

// Reads `size` bytes at `offset` of the regular file `fd` (of `file_size`
// bytes) into dst; false with `error` set when the read fails or the file
// ends before (it changed while being read).
bool read_at(int fd, uint64_t offset, size_t size, uint8_t *dst, uint64_t file_size,
             Error &error) noexcept;

// Transforms (transforms.cpp).
// Reverses the bits of every byte of src[0, n) into dst.
void reverse_bits(const uint8_t *src, uint8_t *dst, size_t n) noexcept;
// Swaps the bytes of n items of `itemsize` bytes in place.
void byteswap(uint8_t *data, size_t n, unsigned itemsize) noexcept;
// Each of `rows` rows (`stride` bytes apart) of cols x samples unsigned
// items becomes the running sum of itself per sample (TIFF's horizontal
// predictor undone), written to dst (which may be src).
void accumulate(const uint8_t *src, size_t src_stride, uint8_t *dst, size_t dst_stride,
                uint64_t rows, uint64_t cols, uint64_t samples, unsigned itemsize) noexcept;
// TIFF's floating-point predictor undone: each row of `rowbytes` bytes of
// src holds byte differences (stride `samples`) of the items' bytes grouped
// most significant first; writes the native floats of each row to dst rows
// `dst_stride` bytes apart (cols x samples items of `itemsize` 4 or 8).
// `src` is changed.
void undo_float_predictor(uint8_t *src, uint64_t rows, uint64_t cols, uint64_t samples,
                          unsigned itemsize, uint8_t *dst, size_t dst_stride) noexcept;
// What unpack_samples makes of a sample's bits.
enum class Packing {
    uint,     // the value
    sint,     // the value sign-extended
    float24,  // a 24-bit float, to float32
};
// Unpacks `count` samples of `bits` bits (1 to 32) from a row at src
// (packed most significant bit first from its first byte; with
// `little24`, 24-bit samples in 3 bytes least significant first) to native
// items of `itemsize` bytes (1, 2 or 4) `step` bytes apart at dst.
void unpack_samples(const uint8_t *src, uint64_t count, unsigned bits, Packing packing,
                    bool little24, unsigned itemsize, uint8_t *dst, size_t step) noexcept;

// YCbCr to RGB (ycbcr.cpp), as libtiff's TIFFReadRGBAImage converts 8-bit
// YCbCr: its tables, made from YCbCrCoefficients and ReferenceBlackWhite.
struct YCbCrTables {
    int32_t y[256], cr_r[256], cb_b[256], cr_g[256], cb_g[256];
};
void ycbcr_tables(const float luma[3], const float reference[6], YCbCrTables &t) noexcept;
// Converts rows x cols pixels of a block of data units (each h x v Y
// samples, row by row, then one Cb and one Cr; rows of `rowbytes` bytes,
// each unit row covering v rows of pixels) to RGB at dst (rows `dst_stride`
// bytes apart). Pixels of units from the `units`-th on (counted through
// the block's unit rows) are past the data's end: they come out 0.
void ycbcr_to_rgb(const YCbCrTables &t, const uint8_t *block, size_t rowbytes, unsigned h,
                  unsigned v, uint64_t units, uint64_t rows, uint64_t cols, uint8_t *dst,
                  size_t dst_stride) noexcept;
// Converts `count` pixels of Y, Cb, Cr bytes to R, G, B in their place.
void ycbcr_to_rgb_in_place(const YCbCrTables &t, uint8_t *pixels, uint64_t count) noexcept;

}  // namespace engine

#endif
