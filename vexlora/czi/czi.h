// The CZI pixel-data codecs ZSTD1 and CHUNKED, without the interpreter.
//
// ZSTD1 (CZI compression type 6) is one or more Zstandard frames behind a
// small header whose type-1 chunks say whether the decompressed bytes are
// hi/lo packed. CHUNKED (CZI compression mode 7) is a header of chunk sizes
// followed by chunks compressed one by one with Zstandard or LZ4, optionally
// hi/lo packed with stride 2.
//
// This is the part of vexlora._slidepack that reads untrusted bytes; the
// module wraps it for Python and the fuzz targets call it directly.
//
// Contract, for every function here:
//   - Reentrant and thread-safe: no global or static mutable state. Work
//     buffers come from the C heap and are freed before the function
//     returns, on every path.
//   - Nothing is read before `src` or past `src + size`, nothing written
//     past `dst + capacity`; sizes read from the data are checked against
//     the buffers they describe before they are used.
//   - Nothing throws. Failures come back as an Error, the vx_status of
//     status.h (whose texts are static strings, or libzstd's error names,
//     which live as long as the process), or as the documented negative
//     codes.
//   - On failure the destination may have been partly written.
//   - `threads` asks for up to that many threads for one call (the caller's
//     own thread included); 0 and 1 mean the caller's thread only. Threads
//     are started for the call and joined before it returns; when one
//     cannot be started, the threads that did start do its share. Results
//     are the same bytes whatever the number of threads, and a failure is
//     the one of the first failing chunk in stream order.
#ifndef VEXLORA_CZI_H
#define VEXLORA_CZI_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "status.h"

namespace czi {

// ---------------------------------------------------------------------------
// Failures

// What went wrong, as every vexlora library reports it (status.h): a
// failure of a function (libzstd's, liblz4's or our own) with its detail,
// which the Python layer raises as the codec's exception, "<func> returned
// '<detail>'"; or a message without a function, MemoryError for
// out_of_memory() and ValueError for bad_value().
struct Error : vx_status {
    Error() noexcept : vx_status{VX_OK, nullptr, ""} {}

    // `code`: VX_RUNTIME_ERROR for the libraries underneath, another VX_*
    // code where the failure is of a kind of its own.
    void codec_failed(const char *f, const char *detail, int kind = VX_RUNTIME_ERROR) noexcept {
        code = kind, func = f, text = detail;
    }
    void out_of_memory(const char *message) noexcept {
        code = VX_MEMORY_ERROR, func = nullptr, text = message;
    }
    void bad_value(const char *message) noexcept {
        code = VX_VALUE_ERROR, func = nullptr, text = message;
    }
    explicit operator bool() const noexcept { return code != VX_OK; }
};

// An array from the C heap, freed with free().
struct Free {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using Array = std::unique_ptr<T[], Free>;

// `count` elements (at least one byte) from malloc, advised onto huge pages
// when large; null when the allocation fails or its byte size would wrap.
template <typename T>
Array<T> allocate(size_t count) noexcept;
extern template Array<uint8_t> allocate<uint8_t>(size_t) noexcept;
extern template Array<uint32_t> allocate<uint32_t>(size_t) noexcept;
extern template Array<uint64_t> allocate<uint64_t>(size_t) noexcept;

// ---------------------------------------------------------------------------
// Byte transforms

// Natural order to hi/lo planes with `stride` >= 1 over `n` bytes: byte j of
// item i moves to j * m + i, where m = n / stride whole items; the n % stride
// bytes after the last whole item keep their places. `src` and `dst` are
// distinct buffers of `n` bytes.
void hilo_pack(const uint8_t *src, uint8_t *dst, size_t n, size_t stride) noexcept;
// The inverse of hilo_pack.
void hilo_unpack(const uint8_t *src, uint8_t *dst, size_t n, size_t stride) noexcept;
// hilo_unpack with stride 2 in place: `data` holds the two planes of `n`
// bytes and is left holding the 16-bit items; `scratch` has room for n / 2
// bytes. Right after decoding a chunk into place, its bytes are still in
// cache, where unpacking is cheaper than writing the items out to memory
// from a separate buffer.
void hilo_unpack2_in_place(uint8_t *data, size_t n, uint8_t *scratch) noexcept;
// Exchanges samples 0 and 2 (each `itemsize` bytes) of `pixels` pixels of
// `samples` samples; 8-bit pixels of 4 samples also get byte 3 set to 255.
void swap_bgr(uint8_t *data, size_t pixels, size_t samples, size_t itemsize) noexcept;
// Exchanges samples 0 and 2 (each `itemsize` bytes) of `pixels` pixels of
// `samples` samples, leaving the others (the alpha of Bgra32) as they are:
// CZI readers give a Bgra32 subblock's stored alpha.
void swap_red_blue(uint8_t *data, size_t pixels, size_t samples, size_t itemsize) noexcept;
// swap_bgr over `bytes` bytes; false, with nothing changed, when they are not
// a whole number of pixels of samples * itemsize bytes.
bool swap_bgr_pixels(uint8_t *data, size_t bytes, size_t samples, size_t itemsize) noexcept;

// ---------------------------------------------------------------------------
// ZSTD1

// Result of reading a ZSTD1 header.
enum class Zstd1Header {
    ok,
    too_short,        // fewer than 2 bytes
    size_zero,        // header size byte 0
    size_too_large,   // header size not below the stream length
    truncated_chunk,  // a type-1 chunk whose payload lies beyond the header
};

// Where the frames start and whether their bytes are hi/lo packed. A stream
// starting with the Zstandard magic is plain: no header, no packing.
struct Zstd1Layout {
    size_t header_size = 0;
    bool packed = false;
};

Zstd1Header zstd1_header(const uint8_t *src, size_t size, Zstd1Layout &layout) noexcept;

// What the decoder does after decompression: unpack with stride `itemsize`
// (when `unpack`), then swap BGR for `samples` 3 or 4.
struct Zstd1Options {
    size_t itemsize = 1;  // >= 1
    size_t samples = 1;   // 1, 3 or 4
    bool unpack = false;
    // `dst` is new memory of exactly the decoded size, which the call
    // writes whole: its pages (and the unpacking buffer's) are mapped in
    // ahead of the writes.
    bool new_dst = false;
};

// The decoded size of the frames in `frames[0, size)`: the sum of their
// content sizes. Returns `known` with *total set; `unknown` when a frame does
// not record its size (decode with zstd1_decode_stream); `error` when a
// frame header is unreadable or the total would exceed `limit`.
enum class Zstd1Size { known, unknown, error };
Zstd1Size zstd1_content_size(const uint8_t *frames, size_t size, uint64_t limit,
                             uint64_t *total) noexcept;

// Decodes the frames into `dst` (room `capacity`) and applies the options.
// Returns the number of bytes decoded; on failure 0 with `error` set.
size_t zstd1_decode(const uint8_t *frames, size_t size, uint8_t *dst, size_t capacity,
                    const Zstd1Options &options, Error &error) noexcept;

// Decodes frames of unknown size into a buffer that grows as it goes.
// Returns the decoded bytes (transformed) and sets *decoded; on failure a
// null array with `error` set.
Array<uint8_t> zstd1_decode_stream(const uint8_t *frames, size_t size, const Zstd1Options &options,
                                   size_t *decoded, Error &error) noexcept;

// Encodes `src[0, size)` into `dst`: the header (1 byte, or 3 with hi/lo
// packing of stride `itemsize`), then one Zstandard frame at `level`. With
// `workers` >= 2, libzstd compresses on that many threads of its own.
// `capacity` must hold at least the header. Returns the bytes written; on
// failure 0 with `error` set.
size_t zstd1_encode(const uint8_t *src, size_t size, uint8_t *dst, size_t capacity, int level,
                    unsigned workers, size_t itemsize, bool pack, Error &error) noexcept;

// ---------------------------------------------------------------------------
// CHUNKED header

constexpr int chunked_codec_zstd = 0;
constexpr int chunked_codec_lz4 = 1;
constexpr uint32_t chunked_size_limit = 1u << 29;    // every size value is below this
constexpr uint32_t chunked_length_limit = 0x3FFFFF;  // the largest record length

// The failure codes of chunked_header_parse. Callers show the number (it is
// part of the module's error message), so the values are fixed.
enum ChunkedHeaderStatus : int {
    // Empty input, a record length or payload reaching past the end, or
    // input ending after a record without an end record.
    chunked_header_truncated = -1,
    chunked_header_no_second_byte = -2,  // of a tag, record length or size value
    chunked_header_no_third_byte = -3,   // of a record length or size value
    chunked_header_no_fourth_byte = -4,  // of a size value
    chunked_header_no_memory = -6,
    // An unknown tag; a codec or hi/lo record that is not one byte of 0 or
    // 1; a missing compressed- or decompressed-size record; no listed
    // decompressed size, or more of them than chunks.
    chunked_header_invalid = -7,
};

// A parsed header. The arrays hold `nchunks` sizes each (decomp_sizes is
// null when there is no chunk); they are released with the header.
struct ChunkedHeader {
    int codec_id = chunked_codec_zstd;
    bool hilo = false;
    size_t nchunks = 0;
    Array<uint32_t> comp_sizes;
    Array<uint32_t> decomp_sizes;

    uint64_t comp_total() const noexcept;  // sums, below 2^51
    uint64_t decomp_total() const noexcept;
    uint32_t decomp_max() const noexcept;
};

// Reads the header at the start of `data[0, size)`. Returns the header size
// (the offset just past the end record's tag, at least 1) or a negative
// ChunkedHeaderStatus. Does not check that the chunks fit into `size`.
ptrdiff_t chunked_header_parse(const uint8_t *data, size_t size, ChunkedHeader &header) noexcept;

// What the encoder writes into a header besides the compressed sizes.
struct ChunkedLayout {
    const uint32_t *comp_sizes;  // nchunks values
    size_t nchunks;
    size_t size;       // input bytes
    size_t chunksize;  // >= 1
    int codec_id;
    bool hilo;
};

// The exact size of the header that chunked_header_build writes, or -1 when
// a compressed size or the size record exceeds what a header can encode.
ptrdiff_t chunked_header_size(const ChunkedLayout &layout) noexcept;
// Writes the header into `out` (room `capacity`) in the shortest forms.
// Returns the bytes written, or -1 when a piece does not fit or a value
// cannot be encoded.
ptrdiff_t chunked_header_build(uint8_t *out, size_t capacity, const ChunkedLayout &layout) noexcept;
// Writes `v` as a size value in its shortest form; returns its length (1 to
// 4), or 0 when `room` is too small or v >= 2^29.
size_t varint_write(uint8_t *out, size_t room, uint32_t v) noexcept;

// ---------------------------------------------------------------------------
// CHUNKED chunks

// Decodes every chunk of a parsed header from `chunks` (the bytes right
// after the header, at least comp_total() of them) into `dst`, which holds
// decomp_total() bytes. Errors: ("LZ4_decompress_safe", "failed"),
// ("ZSTD_decompress", libzstd's error name), ("chunked_decode",
// "unexpected decompressed size"), memory "failed to allocate hilo_buffer".
// With `new_dst` (new memory that nobody has written yet) the pages of each
// batch of chunks are mapped in ahead of decoding it.
bool chunked_decode(const ChunkedHeader &header, const uint8_t *chunks, uint8_t *dst,
                    unsigned threads, Error &error, bool new_dst = false) noexcept;

// How chunked_encode cuts and compresses.
struct ChunkedOptions {
    size_t chunksize = 65536;  // 1 to 2^29 - 1
    int codec_id = chunked_codec_zstd;
    int level = 3;      // Zstandard only
    bool hilo = false;  // pack every chunk with stride 2
    unsigned threads = 1;
    // Leave the bytes of `dst` past the stream untouched (a caller's buffer):
    // the chunks then always go through a work buffer.
    bool keep_tail = false;
};

// The room chunked_encode needs to compress straight into its output: the
// largest header plus the sum of the chunks' compression bounds. Returns 0
// with `error` set when a bound cannot be computed.
size_t chunked_encode_bound(size_t size, const ChunkedOptions &options, Error &error) noexcept;

// Encodes `src[0, size)` into `dst` (room `capacity`): the header, then the
// compressed chunks. With at least chunked_encode_bound() of room (and no
// `keep_tail`) the chunks are compressed in place and moved up behind the
// header once its size is known, leaving scratch bytes past the stream; else
// they go through a work buffer first and nothing past the stream is
// written. Returns the stream
// size, or 0 with `error` set: ("chunked_encode", "output buffer too small")
// when the stream does not fit, ("chunked_encode", "chunk sizes exceed
// header limits"), ("ZSTD_compress", name), ("LZ4_compress_default",
// "compression failed"), ("ZSTD_compressBound", name), memory "failed to
// allocate comp_sizes", "... compressed_buffer" or "... hilo_buffer".
size_t chunked_encode(const uint8_t *src, size_t size, uint8_t *dst, size_t capacity,
                      const ChunkedOptions &options, Error &error) noexcept;

}  // namespace czi

#endif  // VEXLORA_CZI_H
