// The read engine: decodes the segments of a file (the strips or tiles of a
// TIFF page, the subblocks of a CZI plane) into one output array, on one
// thread or several, without the interpreter.
//
// A call gets the bytes of a file (in memory, or a regular file that its
// threads read with pread), a list of segments and one Layout that says how
// every segment is coded and where its pixels go. Each segment is decoded to
// a block of rows x cols pixels, transformed (fill order, byte order,
// predictor, unpacking of samples of 1 to 32 bits, BGR to RGB) and
// written at (row, col) of the output, clipped to it; a planar segment
// holds one sample of its pixels.
//
// Contract:
//   - Reentrant and thread-safe: no mutable state outside the call (the fax
//     library's tables are built by engine_init, once, before any call).
//     Nothing throws. Work buffers come from the C heap and are freed before
//     decode() returns, on every path.
//   - Bounds: every segment's offset and length are checked against the
//     source before it is read; nothing is read outside the source or
//     written outside the output (out, height x width x samples items of
//     itemsize bytes); sizes decoded from the data never size an allocation
//     beyond one segment's block.
//   - Damaged data: the failure of the lowest failing segment is reported,
//     whatever the number of threads (segments after it may or may not have
//     been written; those before it all are).
//   - Short data: a segment whose data ends before its block does is the
//     segment's failure, "<codec> data ends after N of M bytes of the block"
//     (rows for fax), a ValueError: a Deflate, Zstandard, PixarLog, ZSTD1,
//     LZW or PackBits stream that ends early (a complete stream of fewer
//     bytes included; LZW data without its end code as well),
//     fax data whose rows end before the block's, uncompressed data of
//     fewer bytes than the block (with its own words), a LERC blob (or its
//     wrapper) cut before the size its header declares (LERC decodes
//     nothing of a cut blob: "ends after 0 of M bytes"). A segment of length
//     0 is missing, not short: it reads as zero (GDAL writes the empty
//     tiles of sparse files so, and reads them as zero; libtiff refuses
//     them). libtiff refuses all the short cases except two fax cases,
//     which it accepts with a warning: Group 3 data that ends early, whose missing rows it decodes white, as the fax
//     library does here (ccitt.h: input that runs out ends each further row
//     in white), so they read white here too; and Group 4 data that ends
//     after its first row, whose rows not reached libtiff leaves as its
//     buffer held them: here Group 4 data that ends (EOFB) before the
//     block's rows fails, so that a result never depends on what the
//     output held, and data cut inside a row decodes the rest white, as the
//     fax library does (ccitt.h). With Layout::resilient none of these
//     fail: what was decoded is kept and the rest of the segment's block is
//     zero, in a new output or a caller's. Corrupt data fails whether
//     resilient or not.
//   - Threads: up to `threads` (the calling thread included) share the
//     segments through engine/schedule.h; outputs below 256 KiB or single
//     segments decode on the calling thread.
//   - Memory: per thread, one block of the largest segment (only where a
//     segment cannot be decoded in place), the compressed bytes of a batch
//     read from a file (at most 1 MiB, or one segment), and the codecs'
//     contexts. A block is never larger than the part of the output its
//     segment fills plus scratch_window (1 MiB) for uncompressed, Deflate
//     and Zstandard data: a larger one (a tile hanging far over the
//     image's edge) is decoded through a window of whole rows of at most
//     scratch_window bytes, or one row where a row is larger (twice that
//     for the floating-point predictor), each window transformed and
//     placed as it comes. The data is still decoded to its end (measured,
//     for uncompressed data), so that it fails as it would decoded whole,
//     short in the part outside the output included (as libtiff calls the
//     tile short); resilient, decoding stops after the last row inside the
//     output. Fax data is decoded down to the last row inside the output
//     only (whole rows: each is the reference of the next; the rows below
//     it are not checked for short data). PixarLog, ZSTD1, CHUNKED, LZW and
//     PackBits keep a whole block: the caller bounds it (the file layer
//     refuses a block larger than its data times the codec's largest
//     ratio).
#ifndef VEXLORA_ENGINE_H
#define VEXLORA_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "status.h"

namespace engine {

// The codecs a segment can be coded with; each is one function in codecs.cpp.
enum class Codec : int {
    none,       // the bytes as they are
    ccittrle,   // CCITT Modified Huffman (TIFF 2)
    ccittfax3,  // CCITT Group 3 (TIFF 3), with t4options
    ccittfax4,  // CCITT Group 4 (TIFF 4)
    deflate,    // a zlib stream (TIFF 8, 32946)
    zstd,       // a Zstandard frame (TIFF 50000)
    pixarlog,   // PixarLog (TIFF 32909), to the output's sample format
    zstd1,      // CZI compression type 6
    chunked,    // CZI compression mode 7
    lzw,        // TIFF LZW (TIFF 5), the old LSB-first form included
    packbits,   // Macintosh PackBits (TIFF 32773)
    jpeg,       // JPEG (TIFF 7), 8-bit, with the page's JPEGTables
    lzma,       // an .xz stream (TIFF 34925)
    webp,       // WebP (TIFF 50001), 3 or 4 chunky uint8 samples
    lerc,       // a LERC blob (TIFF 34887), in native byte order, see lercwrap
    jpg,        // a complete JPEG stream (CZI compression 1), 8-bit, BGR for 3 samples
    jpgxr,      // a JPEG XR stream (CZI compression 4), see jxr.h
};
constexpr int codec_count = 17;

// The codec's name ("ccittfax4"), or null for a value out of range.
const char *codec_name(Codec codec) noexcept;
// The codec named `name`; false when there is none of that name.
bool codec_by_name(const char *name, Codec &codec) noexcept;

// The output's sample type. Complex items are two floats (real, imaginary)
// of half the itemsize each, whose stored byte order applies to each half.
enum class Sample : int { uint, sint, real, complex };

// How every segment of one call is coded, and the output it goes to.
struct Layout {
    uint8_t *out = nullptr;  // C-contiguous height x width x samples items
    uint64_t height = 0, width = 0, samples = 1;
    unsigned itemsize = 1;  // bytes of one output sample: 1, 2, 4 or 8 (complex: 8 or 16)
    Sample sample = Sample::uint;
    Codec codec = Codec::none;
    // The bits of a stored sample: 8 * itemsize, or (packed) 1 to 32 bits
    // in the smallest item that holds them (1 to 8 in uint8, to 16 in
    // uint16, to 32 in uint32; int8, ... when sint, sign-extended). Packed
    // samples are stored most significant bit first in rows padded to a
    // byte (a planar block: rows of one sample), whatever the byte order,
    // but 24-bit ones, stored in 3 bytes of the byte order; real ones are
    // 24-bit floats (1 sign bit, 7 exponent bits biased by 63, 16 fraction
    // bits), decoded to float32 exactly. Packed samples have no predictor.
    // Fax data: 1 (one uint8 0 or 1 per pixel); PixarLog: ignored.
    unsigned bitspersample = 8;
    bool big_endian = false;     // the stored samples' byte order
    int predictor = 1;  // 1 none, 2 horizontal, 3 floating point (float16, 32, 64)
    int fillorder = 1;           // 2: bits stored least significant first
    int t4options = 0;           // Group 3 options
    bool planar = false;         // each segment holds one sample (its plane)
    bool bgr = false;            // samples stored B, G, R (, A): swapped to R, G, B (, A),
                                 // the alpha left as stored
    // JPEG: the page's JPEGTables (an abbreviated stream of tables only,
    // read before every segment's stream), or null.
    const uint8_t *tables = nullptr;
    size_t tables_size = 0;
    // YCbCr samples (Photometric YCbCr) that decode to RGB (3 samples).
    // JPEG streams (chunky) are converted by libjpeg, as libtiff's
    // JPEGCOLORMODE_RGB. Other 8-bit data is converted as libtiff's
    // TIFFReadRGBAImage converts it, with `luma` (YCbCrCoefficients) and
    // `reference` (ReferenceBlackWhite): chunky data stored in data units
    // of subsampling h x v (1, 2 or 4 each), each unit h x v Y samples
    // (row by row) then Cb and Cr, a block's rows of units covering v rows
    // of pixels each (the last one cut by the block's edge). Planar data
    // (h = v = 1 only; JPEG too, each plane a stream of its own) is
    // converted once all its planes are decoded.
    bool ycbcr = false;
    unsigned ycbcr_h = 1, ycbcr_v = 1;
    float luma[3] = {0.299f, 0.587f, 0.114f};
    float reference[6] = {0, 255, 128, 255, 128, 255};
    // LERC: the blob's wrapper (TIFF's LercParameters): 0 none, 1 a zlib
    // stream, 2 a Zstandard frame. A blob of nDepth x nBands values a pixel
    // (nBands band after band) fills a block of as many samples; a uint8
    // blob of one sample fewer than a chunky block has the last sample
    // (alpha) in its mask, 255 where valid and 0 elsewhere; pixels its mask
    // leaves out are NaN in floats and 0 in integers.
    int lercwrap = 0;
    // The output is new memory whose contents are undefined: the call writes
    // every byte that a segment covers (fax rows the data does not reach
    // included), and maps its pages in ahead of the writes (see pages.h).
    bool new_out = false;
    // Short data and segments of length 0 read as zero where the data ends,
    // instead of failing (see the contract above).
    bool resilient = false;
    // The segments may overlap and are drawn in the order given, each later
    // one over the earlier ones (a CZI plane's subblocks by M): every pixel
    // ends up holding the last segment that covers it, whatever the
    // number of threads, because each segment writes only the pixels no
    // later segment covers (decoded into its block, then copied around
    // them). Chunky, unpacked samples only (no fax, planar or YCbCr data).
    bool ordered = false;
};

// One segment: bytes [offset, offset + length) of the source, decoded to a
// block of rows x cols pixels placed at (row, col) of the output (of sample
// `plane` only, for planar layouts).
struct Segment {
    int64_t offset, length, plane, row, col, rows, cols;
};
constexpr int segment_fields = 7;

// The most bytes of a window through which a block larger than the part of
// the output it fills is decoded (see Memory above), and the most by which
// such a block may exceed that part and still be decoded whole.
constexpr size_t scratch_window = size_t(1) << 20;

// The bytes of a file: `size` bytes at `data`, or, with data null, the
// regular file open as `fd`, `size` bytes long.
struct Source {
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    int fd = -1;
};

// What went wrong: a library's status (status.h) and the codec family
// whose exception a binding raises for it.
struct Error {
    enum Family { engine, ccitt, pixarlog, zstd1, chunked };
    vx::Failure failure;
    Family family = engine;
    int errnum = 0;  // the errno of a failed read, else 0

    explicit operator bool() const noexcept { return bool(failure); }
    // A codec library's status.
    void library(Family f, const vx_status &s) noexcept { family = f, failure.status(s); }
    // A failure of `code` (VX_VALUE_ERROR, VX_MEMORY_ERROR, ...) in words.
    void failed(int code, const char *format, ...) noexcept __attribute__((format(printf, 3, 4)));
    // A read of the file that failed with `errnum`.
    void read_failed(int e, const char *text) noexcept { errnum = e, failure.failed(VX_ERROR, text); }
};

// What a call found wrong with its arguments (before anything is read), or
// null when they are sound: segments inside the source and the output, a
// layout the codec can produce.
const char *check(const Source &source, const Layout &layout, const Segment *segments,
                  size_t count) noexcept;

// Decodes `count` segments on up to `threads` threads. Returns true, or
// false with `error` set and `*failed` the index of the lowest failing
// segment (SIZE_MAX when the failure is nobody's: memory for the call).
// Arguments must have passed check().
bool decode(const Source &source, const Layout &layout, const Segment *segments, size_t count,
            unsigned threads, Error &error, size_t *failed) noexcept;

// Builds the process-wide tables of the fax library. Call once, before any
// decode() (the binding does so at import).
void engine_init() noexcept;

}  // namespace engine

#endif
