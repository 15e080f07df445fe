// Checks of the read engine (engine::decode, engine::check) and of the TIFF
// directory walk (engine::TiffFile), compiled with the libraries' sources
// by tests/test_engine.py. The coded blocks are made here, with zlib,
// libzstd and the package's fax and PixarLog encoders. Prints one line per
// failed check and exits non-zero if any failed.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "ccitt.h"
#include "engine.h"
#include "pixarlog.h"
#include "tiff.h"

using namespace engine;
using Bytes = std::vector<uint8_t>;

static int failures;
static std::string context;  // what the checks after it are about

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::printf("%s:%d: [%s] %s\n", __FILE__, __LINE__, context.c_str(), #cond);           \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

// --- making coded blocks ----------------------------------------------------

static Bytes deflate_of(const Bytes &raw) {
    // compressBound gives the most bytes zlib can produce for raw.size() input, so compress2 at
    // level 6 always has room; it rewrites n with the bytes actually written, which the resize
    // keeps.
    uLongf n = compressBound(raw.size());
    Bytes out(n);
    compress2(out.data(), &n, raw.data(), raw.size(), 6);
    out.resize(n);
    return out;
}

// Zstandard at level 3 into a buffer of ZSTD_compressBound bytes; the returned size trims the
// buffer.
static Bytes zstd_of(const Bytes &raw) {
    Bytes out(ZSTD_compressBound(raw.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
    return out;
}

// Codes one block of 1-byte 0/1 pixels with the package's fax encoder chosen by codec: rle, Group
// 3 with the given T4 options, or otherwise Group 4. The buffer is sized by ccitt_encode_bound for
// rows x cols.
static Bytes fax_of(Codec codec, const Bytes &pixels, int64_t rows, int64_t cols, int t4options) {
    Bytes out(static_cast<size_t>(ccitt_encode_bound(rows, cols)));
    int64_t n = -1;
    if (codec == Codec::ccittrle)
        n = ccitt_rle_encode(pixels.data(), rows, cols, 1, out.data(), out.size());
    else if (codec == Codec::ccittfax3)
        n = ccitt_fax3_encode(pixels.data(), rows, cols, 1, out.data(), out.size(), t4options, 2);
    else
        n = ccitt_fax4_encode(pixels.data(), rows, cols, 1, out.data(), out.size());
    // A negative return from the encoder gives an empty block rather than a resize to a huge
    // size_t.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// The output buffer is three times the raw size plus 1024 bytes; the returned length trims it, and
// a negative one leaves it empty.
static Bytes pixarlog_of(const Bytes &raw, int64_t cols, int64_t samples, int datafmt) {
    Bytes out(raw.size() * 3 + 1024);
    const ssize_t n = pixarlog_encode(raw.data(), raw.size(), out.data(), out.size(), cols, samples,
                                      datafmt, -1, 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Reverses the bit order of every byte, which turns MSB-first coded data into fill order 2: 0x0d
// (00001101) becomes 0xb0 (10110000). The block is taken by value, so the caller's copy is
// untouched.
static Bytes reversed_bits(Bytes b) {
    for (uint8_t &v : b) {
        uint8_t r = 0;
        for (int i = 0; i < 8; i++)
            r |= ((v >> i) & 1) << (7 - i);
        v = r;
    }
    return b;
}

// A test image: height x width x samples items of `itemsize` bytes, host
// order; integers vary smoothly with a little noise, floats are fractions.
struct Image {
    // height x width pixels, each of `samples` items of `itemsize` bytes, stored chunky and row by
    // row.
    uint64_t height, width, samples;
    unsigned itemsize;
    Sample sample;
    Bytes data;

    // Item i gets v = (i*37 + noise) % 251, with noise 0..4 from a linear congruential generator
    // seeded by seed. So v lies in 0..250 and neighbours differ, giving predictors and compressors
    // something to work on. With no noise, item 3 would be 111.
    Image(uint64_t h, uint64_t w, uint64_t s, unsigned size, Sample kind, uint32_t seed = 1)
        : height(h), width(w), samples(s), itemsize(size), sample(kind), data(h * w * s * size) {
        uint32_t state = seed;
        for (uint64_t i = 0; i < h * w * s; i++) {
            state = state * 1103515245u + 12345u;
            const uint64_t v = (i * 37 + (state >> 16) % 5) % 251;
            uint8_t *at = data.data() + i * size;
            // Floats are v/251, in [0, 1); doubles are v/251 - 0.5, in [-0.5, 0.5).
            if (kind == Sample::real && size == 4) {
                const float f = static_cast<float>(v) / 251.0f;
                std::memcpy(at, &f, 4);
            } else if (kind == Sample::real) {
                const double d = static_cast<double>(v) / 251.0 - 0.5;
                std::memcpy(at, &d, 8);
            } else {
                // Wider integers scale v by 257, so both bytes of a 2-byte item are set (v = 3
                // gives 0x0303). 1-byte items keep v, so none is ever 0xff.
                const uint64_t x = v * (size > 1 ? 257 : 1);
                std::memcpy(at, &x, size);  // little-endian host
            }
        }
    }
    // Pointer to the first item of pixel (r, c). There is no bounds check: callers keep r < height
    // and c < width.
    uint8_t *at(uint64_t r, uint64_t c) {
        return data.data() + (r * width + c) * samples * itemsize;
    }
    // The block of rows x cols pixels at (row, col), zero outside the image,
    // of sample `plane` only when plane >= 0.
    Bytes block(uint64_t row, uint64_t col, uint64_t rows, uint64_t cols, int plane = -1) {
        // A planar block holds one item per pixel; a chunky one holds all samples.
        const uint64_t per = plane >= 0 ? 1 : samples;
        // The block starts zeroed, so the parts past the right or bottom edge stay 0, as an
        // encoder of a clipped tile or of a short last strip sees them.
        Bytes b(rows * cols * per * itemsize);
        for (uint64_t r = 0; r < rows && row + r < height; r++)
            for (uint64_t c = 0; c < cols && col + c < width; c++) {
                // For a plane, the source pointer moves to that sample's item inside the pixel.
                const uint8_t *src = at(row + r, col + c) + (plane >= 0 ? plane * itemsize : 0);
                std::memcpy(b.data() + (r * cols + c) * per * itemsize, src, per * itemsize);
            }
        return b;
    }
};

// A block in the file's byte order.
static Bytes swapped(Bytes b, unsigned itemsize) {
    // Reverses the bytes of each itemsize-byte item, so 02 01 becomes 01 02. One-byte items are
    // left as they are, since the inner loop runs zero times.
    for (size_t i = 0; i + itemsize <= b.size(); i += itemsize)
        for (unsigned j = 0; j < itemsize / 2; j++)
            std::swap(b[i + j], b[i + itemsize - 1 - j]);
    return b;
}

// TIFF's horizontal predictor applied to a block of host-order items.
static Bytes differenced(Bytes b, uint64_t cols, uint64_t samples, unsigned itemsize) {
    // Rows follow from the block size, so a block must hold whole rows of cols x samples items.
    const uint64_t rows = b.size() / (cols * samples * itemsize);
    // Columns run right to left, so each item subtracts the not-yet-differenced item one pixel to
    // its left; column 0 is kept. With one sample, 10 12 15 becomes 10 2 3.
    for (uint64_t r = 0; r < rows; r++)
        for (uint64_t c = cols - 1; c >= 1; c--)
            for (uint64_t s = 0; s < samples; s++) {
                uint8_t *cur = b.data() + ((r * cols + c) * samples + s) * itemsize;
                const uint8_t *prev = cur - samples * itemsize;
                // Items are read into zeroed 64-bit words in host order. The subtraction wraps,
                // and only the low itemsize bytes are stored back, so the difference is taken
                // modulo 2^(8*itemsize): 0x0001 - 0x0002 stores 0xffff.
                uint64_t x = 0, y = 0;
                std::memcpy(&x, cur, itemsize);
                std::memcpy(&y, prev, itemsize);
                x -= y;
                std::memcpy(cur, &x, itemsize);
            }
    return b;
}

// TIFF's floating-point predictor applied to a block of host-order floats.
static Bytes float_differenced(const Bytes &b, uint64_t cols, uint64_t samples, unsigned itemsize) {
    const uint64_t items = cols * samples, rowbytes = items * itemsize;
    const uint64_t rows = b.size() / rowbytes;
    Bytes out(b.size());
    // Each row becomes itemsize byte planes of `items` bytes, most significant first; then every
    // byte has the byte `samples` places before it subtracted.
    for (uint64_t r = 0; r < rows; r++) {
        uint8_t *row = out.data() + r * rowbytes;
        // Byte k of item i goes to row[k*items + i], taken from the item's byte itemsize-1-k,
        // which is its k-th most significant byte on a little-endian host. With 3 items of 4
        // bytes, the top bytes fill row[0..2] and the next ones row[3..5].
        for (uint64_t i = 0; i < items; i++)
            for (unsigned k = 0; k < itemsize; k++)  // most significant byte first
                row[k * items + i] = b[r * rowbytes + i * itemsize + itemsize - 1 - k];
        // Differencing runs backward over the whole row, crossing from one byte plane into the
        // next, so each byte loses the original byte `samples` before it. The first `samples`
        // bytes stay as they are.
        for (uint64_t i = rowbytes - 1; i >= samples; i--)
            row[i] = static_cast<uint8_t>(row[i] - row[i - samples]);
    }
    return out;
}

// --- running the engine -------------------------------------------------------

// A call: the source's bytes, the segments, the layout (out set by run()).
struct Call {
    // The coded bytes of all segments, end to end; each Segment addresses its slice by offset and
    // length.
    Bytes source;
    std::vector<Segment> segments;
    Layout layout;
    // run() points the layout at this array just before each decode, so the array can be refilled
    // or resized between runs.
    Bytes out;

    // Appends a segment of `bytes` placed at (row, col).
    void add(const Bytes &bytes, int64_t row, int64_t col, int64_t rows, int64_t cols,
             int64_t plane = 0) {
        // The new segment's offset is the source's current end. Fields in order are offset,
        // length, plane, row, col, rows, cols.
        segments.push_back(Segment{static_cast<int64_t>(source.size()),
                                   static_cast<int64_t>(bytes.size()), plane, row, col, rows,
                                   cols});
        source.insert(source.end(), bytes.begin(), bytes.end());
    }
    // The output array for `image`, filled with `fill`.
    void output_like(const Image &image, Codec codec, uint8_t fill = 0xa5) {
        // Copies the image's shape, sample kind and item size. bitspersample defaults to the full
        // item; callers lower it to 1 for fax or bilevel data.
        layout.height = image.height, layout.width = image.width, layout.samples = image.samples;
        layout.itemsize = image.itemsize, layout.sample = image.sample, layout.codec = codec;
        layout.bitspersample = 8 * image.itemsize;
        // A fill the decoder has no reason to write makes any output left unwritten show up in
        // comparisons.
        out.assign(image.data.size(), fill);
    }
};

// A Source over `bytes` in memory, or over a temporary file holding them.
struct TestSource {
    // Holds either data and size over memory or fd and size over the temporary file. In memory,
    // only the pointer is kept, so the bytes must outlive the TestSource.
    Source source;
    FILE *file = nullptr;
    TestSource(const Bytes &bytes, bool on_disk) {
        if (!on_disk) {
            source.data = bytes.data(), source.size = bytes.size();
            return;
        }
        // std::tmpfile's file is removed once closed; the FILE keeps the descriptor open for the
        // TestSource's life.
        file = std::tmpfile();
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), file);
        // Flushing puts the bytes into the file before the engine reads them through the
        // descriptor rather than the FILE buffer.
        std::fflush(file);
        source.fd = fileno(file), source.size = bytes.size();
    }
    ~TestSource() {
        if (file)
            std::fclose(file);
    }
};

// Runs the call; returns the index of the failing segment (SIZE_MAX: none
// failed, SIZE_MAX - 1: refused by check()).
static size_t run(Call &call, unsigned threads = 1, bool on_disk = false, Error *error = nullptr) {
    TestSource ts(call.source, on_disk);
    // Set here rather than in output_like, because call.out may have been resized or refilled
    // since then, moving its data.
    call.layout.out = call.out.data();
    // check() judges the layout and every segment first. A refusal is printed and returned as
    // SIZE_MAX - 1 without decoding, so callers expecting SIZE_MAX or a segment index count it as
    // a failed CHECK.
    if (const char *wrong =
            check(ts.source, call.layout, call.segments.data(), call.segments.size())) {
        std::printf("%s: refused: %s\n", context.c_str(), wrong);
        return SIZE_MAX - 1;
    }
    // Callers that don't ask for the error get a local one, dropped after the call.
    Error local;
    size_t failed = 0;
    const bool ok = decode(ts.source, call.layout, call.segments.data(), call.segments.size(),
                           threads, error ? *error : local, &failed);
    // decode's result must agree with the index: true exactly when no segment failed.
    CHECK(ok == (failed == SIZE_MAX));
    return failed;
}

// --- the engine ---------------------------------------------------------------

// LZW of literal codes only, with a clear every 250 codes so that every
// code stays 9 bits wide: valid data for any decoder of TIFF LZW.
static Bytes lzw_literals_of(const Bytes &raw) {
    // Codes are packed MSB first. acc gathers the bits, and whenever 8 or more are waiting, the
    // top byte of those is sent. At most 16 unsent bits remain, so high bits lost from the 32-bit
    // acc don't matter.
    Bytes out;
    uint32_t acc = 0;
    int count = 0;
    auto put = [&](unsigned code) {
        acc = acc << 9 | code, count += 9;
        while (count >= 8)
            out.push_back(static_cast<uint8_t>(acc >> (count - 8))), count -= 8;
    };
    for (size_t i = 0; i < raw.size(); i++) {
        // Code 256 clears the table before every 250th byte. After a clear the table grows by one
        // entry per code, from 258 to at most 258 + 249 = 507, below 511, so every code stays 9
        // bits wide.
        if (i % 250 == 0)
            put(256);
        put(raw[i]);
    }
    // Code 257 ends the data.
    put(257);
    // The last partial byte is padded with zero bits on the right: leftover bits 101 become
    // 10100000.
    if (count)
        out.push_back(static_cast<uint8_t>(acc << (8 - count)));
    return out;
}

// PackBits: runs of equal bytes, the rest as literals of up to 128.
static Bytes packbits_of(const Bytes &raw) {
    Bytes out;
    // Each step emits either a run of 2..128 equal bytes, as header 1 - run followed by the byte,
    // or a literal of up to 128 bytes, as header n - 1 followed by them. Example: 5 5 5 7 8 gives
    // fe 05 01 07 08.
    for (size_t i = 0; i < raw.size();) {
        size_t run = 1;
        while (i + run < raw.size() && run < 128 && raw[i + run] == raw[i])
            run++;
        if (run > 1) {
            out.push_back(static_cast<uint8_t>(1 - static_cast<int>(run)));
            out.push_back(raw[i]);
        } else {
            size_t n = 1;
            // A literal grows while each next byte differs from the one before it, so it stops
            // before a pair of equal bytes, which then starts the next run.
            while (i + n < raw.size() && n < 128 && raw[i + n] != raw[i + n - 1])
                n++;
            out.push_back(static_cast<uint8_t>(n - 1));
            out.insert(out.end(), raw.begin() + i, raw.begin() + i + n);
            // run is reused to step past the literal.
            run = n;
        }
        i += run;
    }
    return out;
}

// Every codec on strips (the last one short) and on tiles clipped at the
// right and bottom edges, from memory and from a file, on 1 and 3 threads.
static void check_codecs() {
    struct Case {
        const char *name;
        Codec codec;
        unsigned itemsize;
        Sample sample;
        uint64_t samples;
        // fillorder 2 reverses the bits of the coded data; t4options goes to the layout and, for
        // Group 3, to the encoder.
        int fillorder, t4options;
    };
    const Case cases[] = {
        {"none", Codec::none, 1, Sample::uint, 3, 1, 0},
        {"none u2", Codec::none, 2, Sample::uint, 1, 1, 0},
        {"deflate", Codec::deflate, 2, Sample::uint, 3, 1, 0},
        {"deflate fill order 2", Codec::deflate, 1, Sample::uint, 1, 2, 0},
        {"zstd", Codec::zstd, 4, Sample::real, 2, 1, 0},
        {"pixarlog u1", Codec::pixarlog, 1, Sample::uint, 3, 1, 0},
        {"pixarlog u2", Codec::pixarlog, 2, Sample::uint, 1, 1, 0},
        {"pixarlog f4", Codec::pixarlog, 4, Sample::real, 3, 1, 0},
        {"ccittrle", Codec::ccittrle, 1, Sample::uint, 1, 1, 0},
        {"ccittrle fill order 2", Codec::ccittrle, 1, Sample::uint, 1, 2, 0},
        {"ccittfax3", Codec::ccittfax3, 1, Sample::uint, 1, 1, 0},
        {"ccittfax3 2d fillbits", Codec::ccittfax3, 1, Sample::uint, 1, 1, 5},
        {"ccittfax4", Codec::ccittfax4, 1, Sample::uint, 1, 1, 0},
        {"ccittfax4 fill order 2", Codec::ccittfax4, 1, Sample::uint, 1, 2, 0},
        {"lzw", Codec::lzw, 2, Sample::uint, 3, 1, 0},
        {"lzw fill order 2", Codec::lzw, 1, Sample::uint, 1, 2, 0},
        {"packbits", Codec::packbits, 1, Sample::uint, 3, 1, 0},
        {"packbits f8", Codec::packbits, 8, Sample::real, 1, 1, 0},
    };
    for (const Case &k : cases) {
        const bool fax = k.codec == Codec::ccittrle || k.codec == Codec::ccittfax3 ||
                         k.codec == Codec::ccittfax4;
        // 37 x 45 pixels. Strips of 10 rows leave a last strip with 7 image rows; 16 x 16 tiles
        // leave a right column 13 wide and a bottom row 5 high.
        Image image(37, 45, k.samples, k.itemsize, k.sample, 7);
        // Fax cases replace the data with 0 and 1 bytes, 1 where (i/5 + i/45) % 3 is zero, giving
        // short runs that shift from row to row.
        if (fax)  // 0 and 1 pixels in runs
            for (uint64_t i = 0; i < image.data.size(); i++)
                image.data[i] = ((i / 5 + i / 45) % 3) == 0;
        // Pixarlog's data format follows the item: float for reals, 16-bit for 2-byte integers,
        // 8-bit otherwise.
        const int datafmt = k.sample == Sample::real ? PIXARLOG_DATAFMT_FLOAT
                            : k.itemsize == 2        ? PIXARLOG_DATAFMT_16BIT
                                                     : PIXARLOG_DATAFMT_8BIT;
        // tiles: 16 x 16; strips: the width x 10 rows
        for (int tiled = 0; tiled < 2; tiled++) {
            // Strips span the full width, so each strip is whole rows of the output.
            const uint64_t rows = tiled ? 16 : 10, cols = tiled ? 16 : image.width;
            Call call;
            call.output_like(image, k.codec);
            call.layout.fillorder = k.fillorder, call.layout.t4options = k.t4options;
            if (fax)
                call.layout.bitspersample = 1;
            // Pixarlog cases overwrite this copy with what the library's own decoder returns; for
            // the other codecs it stays the image.
            Image expected = image;
            // Each block is coded from image.block, zero past the edges. Its segment keeps the
            // full rows x cols size even where it runs over the image.
            for (uint64_t r = 0; r < image.height; r += rows)
                for (uint64_t c = 0; c < image.width; c += cols) {
                    const Bytes raw = image.block(r, c, rows, cols);
                    Bytes coded;
                    switch (k.codec) {
                    case Codec::none:
                        coded = raw;
                        break;
                    case Codec::deflate:
                        coded = deflate_of(raw);
                        break;
                    case Codec::zstd:
                        coded = zstd_of(raw);
                        break;
                    case Codec::lzw:
                        coded = lzw_literals_of(raw);
                        break;
                    case Codec::packbits:
                        coded = packbits_of(raw);
                        break;
                    case Codec::pixarlog: {
                        coded = pixarlog_of(raw, cols, k.samples, datafmt);
                        // lossy: the expected pixels are the library's own
                        Bytes back(raw.size());
                        CHECK(pixarlog_decode(coded.data(), coded.size(), back.data(), back.size(),
                                              cols, k.samples, datafmt,
                                              0) == static_cast<ssize_t>(back.size()));
                        const size_t pixel = k.samples * k.itemsize;
                        for (uint64_t i = 0; i < rows && r + i < image.height; i++)
                            for (uint64_t j = 0; j < cols && c + j < image.width; j++)
                                std::memcpy(expected.at(r + i, c + j),
                                            back.data() + (i * cols + j) * pixel, pixel);
                        break;
                    }
                    default:
                        coded = fax_of(k.codec, raw, rows, cols, k.t4options);
                        break;
                    }
                    // Fill order 2 is applied to the coded bytes of any codec, so the decode must
                    // reverse the bits before decoding.
                    if (k.fillorder == 2)
                        coded = reversed_bits(coded);
                    call.add(coded, r, c, rows, cols);
                }
            // The same segments are decoded with 1 and 3 threads, from memory and from a file.
            for (unsigned threads : {1u, 3u})
                for (int on_disk = 0; on_disk < 2; on_disk++) {
                    context = std::string(k.name) + (tiled ? " tiles" : " strips") +
                              (on_disk ? " from a file" : "") + " threads " +
                              std::to_string(threads);
                    // Refilling before each run stops a run from passing on what an earlier run
                    // wrote.
                    std::fill(call.out.begin(), call.out.end(), 0xa5);
                    CHECK(run(call, threads, on_disk) == SIZE_MAX);
                    CHECK(call.out == expected.data);
                }
        }
    }
}

// The transforms: byte order, predictors 2 and 3, 1-bit unpacking, planar
// placement, on tiles clipped at the edges.
static void check_transforms() {
    struct Case {
        const char *name;
        unsigned itemsize;
        Sample sample;
        uint64_t samples;
        bool big_endian, planar;
        int predictor;
    };
    const Case cases[] = {
        {"u2 big-endian", 2, Sample::uint, 3, true, false, 1},
        {"i4 big-endian planar", 4, Sample::sint, 3, true, true, 1},
        {"u8 little-endian predictor 2", 8, Sample::uint, 1, false, false, 2},
        {"u1 predictor 2, 4 samples", 1, Sample::uint, 4, false, false, 2},
        {"u2 big-endian predictor 2", 2, Sample::uint, 3, true, false, 2},
        {"u2 big-endian predictor 2 planar", 2, Sample::uint, 3, true, true, 2},
        {"u1 predictor 2, 5 samples", 1, Sample::uint, 5, false, false, 2},
        {"f4 predictor 3", 4, Sample::real, 3, false, false, 3},
        {"f8 predictor 3 big-endian", 8, Sample::real, 1, true, false, 3},
        {"f4 predictor 3 planar", 4, Sample::real, 2, false, true, 3},
        {"u1 planar", 1, Sample::uint, 3, false, true, 1},
    };
    for (const Case &k : cases) {
        // 21 x 19 pixels. Strips of 4 full-width rows leave a last strip of 1 row; 8 x 8 tiles
        // leave edges 3 wide and 5 high.
        Image image(21, 19, k.samples, k.itemsize, k.sample, 3);
        // strips of whole rows (decoded in place where they can be) and tiles
        for (uint64_t cols : {uint64_t(19), uint64_t(8)}) {
            const uint64_t rows = cols == 19 ? 4 : 8;
            Call call;
            call.output_like(image, Codec::deflate);
            call.layout.big_endian = k.big_endian, call.layout.planar = k.planar;
            call.layout.predictor = k.predictor;
            // Planar layouts get one segment per sample plane per block, each holding one item per
            // pixel; chunky ones get one segment per block.
            const int planes = k.planar ? static_cast<int>(k.samples) : 1;
            for (int p = 0; p < planes; p++)
                for (uint64_t r = 0; r < image.height; r += rows)
                    for (uint64_t c = 0; c < image.width; c += cols) {
                        Bytes raw = image.block(r, c, rows, cols, k.planar ? p : -1);
                        const uint64_t per = k.planar ? 1 : k.samples;
                        // The floating-point predictor already yields byte planes in
                        // most-significant-first order, so no swap follows it. Predictor 2
                        // differences host-order items first and then swaps them into big-endian
                        // order where asked.
                        if (k.predictor == 3) {
                            raw = float_differenced(raw, cols, per, k.itemsize);
                        } else {
                            if (k.predictor == 2)
                                raw = differenced(raw, cols, per, k.itemsize);
                            if (k.big_endian)
                                raw = swapped(raw, k.itemsize);
                        }
                        // Every block goes through deflate, so what differs between cases is only
                        // the work after decompression.
                        call.add(deflate_of(raw), r, c, rows, cols, p);
                    }
            context = std::string(k.name) + (cols == 19 ? " strips" : " tiles");
            for (unsigned threads : {1u, 4u}) {
                std::fill(call.out.begin(), call.out.end(), 0xa5);
                CHECK(run(call, threads) == SIZE_MAX);
                CHECK(call.out == image.data);
            }
        }
    }

    // 1-bit samples, as stored and with fill order 2, in strips and tiles
    // (rows of 2 bytes for 13 columns, of 1 byte for 8-column tiles).
    Image image(11, 13, 1, 1, Sample::uint);
    // Reduces every pixel to 0 or 1.
    for (uint8_t &v : image.data)
        v &= 1;
    for (int fillorder = 1; fillorder <= 2; fillorder++)
        for (uint64_t cols : {uint64_t(13), uint64_t(8)}) {
            context =
                "1-bit fill order " + std::to_string(fillorder) + " cols " + std::to_string(cols);
            Call call;
            call.output_like(image, Codec::none);
            call.layout.bitspersample = 1, call.layout.fillorder = fillorder;
            // 11 rows in blocks of 4: the last block starts at row 8 and holds 3 image rows plus a
            // zero row.
            for (uint64_t r = 0; r < image.height; r += 4)
                for (uint64_t c = 0; c < image.width; c += cols) {
                    const Bytes px = image.block(r, c, 4, cols);
                    // Each row packs into (cols + 7) / 8 bytes, 2 for 13 columns and 1 for 8, MSB
                    // first. Column j sets bit 0x80 >> (j % 8), so column 9 sets 0x40 in the row's
                    // second byte.
                    Bytes packed(4 * ((cols + 7) / 8), 0);
                    for (uint64_t i = 0; i < 4; i++)
                        for (uint64_t j = 0; j < cols; j++)
                            if (px[i * cols + j])
                                packed[i * ((cols + 7) / 8) + j / 8] |= 0x80 >> (j % 8);
                    call.add(fillorder == 2 ? reversed_bits(packed) : packed, r, c, 4, cols);
                }
            // The decode unpacks to one byte per pixel, so the output must equal the 0/1 image.
            CHECK(run(call) == SIZE_MAX);
            CHECK(call.out == image.data);
        }
}

// Data that ends before its block fails, naming what is missing;
// resilient, the rest of the block is zero, whatever the output held before
// (in place, in a tile buffer). Zero-length segments are missing, not
// short: zero, resilient or not (in a plane).
static void check_short_and_missing() {
    // 48 one-byte pixels; half is their first 24 bytes, the first 4 rows.
    Image image(8, 6, 1, 1, Sample::uint);
    const Bytes whole = image.block(0, 0, 8, 6), half(whole.begin(), whole.begin() + 24);
    // A deflate stream of the whole block, cut at half its length, fails partway with no fixed
    // count of good bytes, hence good 0 and no exact message.
    Bytes cut = deflate_of(whole);
    cut.resize(cut.size() / 2);
    struct Case {
        const char *name;
        Codec codec;
        Bytes coded;
        size_t good;  // leading bytes of the block that must decode as the image's
        const char *message;
    };
    const Case cases[] = {
        {"deflate of half", Codec::deflate, deflate_of(half), 24,
         "deflate data ends after 24 of 48 bytes of the block"},
        {"deflate cut", Codec::deflate, cut, 0, nullptr},
        {"zstd of half", Codec::zstd, zstd_of(half), 24,
         "zstd data ends after 24 of 48 bytes of the block"},
        {"pixarlog of half", Codec::pixarlog, pixarlog_of(half, 6, 1, PIXARLOG_DATAFMT_8BIT), 24,
         "pixarlog data ends after 24 of 48 bytes of the block"},
        {"none of half", Codec::none, half, 24, "24 bytes of uncompressed data, 48 needed"},
        {"lzw of half", Codec::lzw, lzw_literals_of(half), 24,
         "lzw data ends after 24 of 48 bytes of the block"},
        {"packbits of half", Codec::packbits, packbits_of(half), 24,
         "packbits data ends after 24 of 48 bytes of the block"},
    };
    for (const Case &k : cases)
        for (uint64_t cols : {uint64_t(6), uint64_t(3)}) {  // in place, in a tile buffer
            context = std::string(k.name) + ", tile of " + std::to_string(cols) + " columns";
            Call call;
            call.output_like(image, k.codec, 0xff);  // no sample of the image is 0xff
            // Width and output size are changed after output_like, so the output covers 8 x cols
            // bytes.
            call.layout.width = cols;
            call.out.resize(8 * cols, 0xff);
            call.add(k.coded, 0, 0, 8, 6);
            Error error;
            // Without resilience, segment 0 must fail with a value error whose text counts the
            // decoded bytes, 24 of the block's 48.
            CHECK(run(call, 1, false, &error) == 0);
            CHECK(error.failure.code() == VX_VALUE_ERROR);
            if (k.message != nullptr)
                CHECK(std::strcmp(error.failure.get().text, k.message) == 0);
            else
                CHECK(std::strstr(error.failure.get().text, "deflate data ends after") != nullptr);
            // With resilience the same data must decode without a failure.
            call.layout.resilient = true;
            std::fill(call.out.begin(), call.out.end(), 0xff);
            CHECK(run(call) == SIZE_MAX);
            for (size_t i = 0; i < call.out.size(); i++) {
                // Maps output byte i to its place in the 6-wide block. With cols 3, i = 7 is row
                // 2, column 1, so at = 13, inside the good first 24 bytes.
                const size_t at = i / cols * 6 + i % cols;  // in the block
                const bool kept = at < k.good;
                // The first `good` bytes must be the image's. Past them the output must be zero
                // for short or empty data, while the cut stream's later bytes are held only to the
                // next check.
                CHECK(call.out[i] == (kept ? whole[at] : k.good || k.coded.empty() ? 0 : call.out[i]));
                CHECK(call.out[i] != 0xff);  // nothing is left of the output's fill
            }
        }

    context = "zero-length planar segment, resilient";
    // 4 x 5 pixels of 3 two-byte samples, so each pixel is 6 bytes and sample 1 occupies bytes 2
    // and 3.
    Image rgb(4, 5, 3, 2, Sample::uint);
    Call call;
    call.output_like(rgb, Codec::none);
    call.layout.planar = true;
    call.add(rgb.block(0, 0, 4, 5, 0), 0, 0, 4, 5, 0);
    // Plane 1's segment has zero length, while planes 0 and 2 carry their data.
    call.add({}, 0, 0, 4, 5, 1);
    call.add(rgb.block(0, 0, 4, 5, 2), 0, 0, 4, 5, 2);
    for (bool resilient : {false, true}) {  // missing, not short: zero either way
        call.layout.resilient = resilient;
        std::fill(call.out.begin(), call.out.end(), 0xff);
        CHECK(run(call) == SIZE_MAX);
    }
    // These checks read the output of the last, resilient run: for each of the 20 pixels, planes 0
    // and 2 as in the image and plane 1 zero.
    for (uint64_t i = 0; i < 20; i++) {
        CHECK(std::memcmp(&call.out[i * 6], &rgb.data[i * 6], 2) == 0);
        CHECK(call.out[i * 6 + 2] == 0 && call.out[i * 6 + 3] == 0);
        CHECK(std::memcmp(&call.out[i * 6 + 4], &rgb.data[i * 6 + 4], 2) == 0);
    }

    // fax: a strip of 8 rows with the data of 3, in place (whole rows) and
    // in a tile: a failure naming the rows; resilient, the rows not reached
    // are 0, not the output's fill
    Image page(8, 16, 1, 1, Sample::uint);
    // Keeps bit 2 of each byte, making every pixel 0 or 1.
    for (uint8_t &v : page.data)
        v = (v >> 2) & 1;
    for (Codec codec : {Codec::ccittrle, Codec::ccittfax3, Codec::ccittfax4})
        for (uint64_t cols : {uint64_t(16), uint64_t(8)}) {
            context =
                std::string(codec_name(codec)) + " rows not reached, cols " + std::to_string(cols);
            Call fax;
            // A fill of 7 is neither 0 nor 1, so any row left unwritten shows.
            fax.output_like(page, codec, 7);
            fax.layout.bitspersample = 1;
            const Bytes three = page.block(0, 0, 3, cols);
            // Only 3 rows are coded, while the segment claims 8.
            fax.add(fax_of(codec, three, 3, cols, 0), 0, 0, 8, cols);
            // Group 3 rows past the data decode white, as libtiff's do
            Error error;
            const bool white = codec == Codec::ccittfax3;
            // Group 3 decodes without a failure; the others fail on segment 0 with a message
            // naming 3 of 8 rows.
            CHECK(run(fax, 1, false, &error) == (white ? SIZE_MAX : 0));
            if (!white) {
                CHECK(error.failure.code() == VX_VALUE_ERROR);
                CHECK(std::strstr(error.failure.get().text,
                                  "data ends after 3 of 8 rows of the block") != nullptr);
            }
            // For Group 3 the second run is again non-resilient and must still succeed.
            fax.layout.resilient = !white;
            CHECK(run(fax) == SIZE_MAX);
            // Output rows are 16 bytes in both cases; an 8-column tile covers only the left half,
            // and only that half is checked.
            for (uint64_t r = 0; r < 8; r++)
                for (uint64_t c = 0; c < cols; c++)
                    CHECK(fax.out[r * 16 + c] == (r < 3 ? page.data[r * 16 + c] : 0));
        }
}

// check() refuses segments and layouts that do not fit.
static void check_refusals() {
    // 64 zero bytes of source and a 4 x 8 pixel, 3-sample output of one-byte items. The segment
    // cases vary only where the segment lies in the source and where its block lands.
    const uint8_t bytes[64] = {};
    Source source;
    source.data = bytes, source.size = sizeof bytes;
    uint8_t out[4 * 8 * 3];
    Layout good;
    good.out = out, good.height = 4, good.width = 8, good.samples = 3;
    struct Case {
        const char *name;
        Segment segment;
        const char *refusal;
    };
    const char *outside = "a segment lies outside the source";
    const char *empty = "a segment's block is empty or starts outside the output";
    // Segment fields are offset, length, plane, row, col, rows, cols. Offset 64 with length 0 ends
    // exactly at the source's end and is accepted; offset 1 with length 64 ends one byte past it.
    const Case cases[] = {
        {"the whole source", {0, 64, 0, 0, 0, 4, 8}, nullptr},
        {"zero length at the end", {64, 0, 0, 0, 0, 4, 8}, nullptr},
        {"one byte past", {1, 64, 0, 0, 0, 4, 8}, outside},
        {"offset past", {65, 0, 0, 0, 0, 4, 8}, outside},
        {"negative offset", {-1, 1, 0, 0, 0, 4, 8}, outside},
        {"negative length", {0, -1, 0, 0, 0, 4, 8}, outside},
        {"offset + length wraps", {INT64_MAX, INT64_MAX, 0, 0, 0, 4, 8}, outside},
        {"huge offset", {INT64_MAX, 1, 0, 0, 0, 4, 8}, outside},
        {"no rows", {0, 1, 0, 0, 0, 0, 8}, empty},
        {"row outside", {0, 1, 0, 4, 0, 1, 8}, empty},
        {"col outside", {0, 1, 0, 0, 8, 1, 1}, empty},
        {"negative row", {0, 1, 0, -1, 0, 2, 8}, empty},
        {"plane of a chunky layout",
         {0, 1, 1, 0, 0, 1, 8},
         "a segment's plane is not one of the output's samples"},
        {"huge block", {0, 1, 0, 0, 0, INT64_MAX, INT64_MAX}, "a segment's block is too large"},
    };
    // Each segment is checked alone. A refusal must appear exactly when one is expected, and when
    // both exist the texts must match.
    for (const Case &k : cases) {
        context = k.name;
        const char *got = check(source, good, &k.segment, 1);
        CHECK((got == nullptr) == (k.refusal == nullptr));
        CHECK(got == nullptr || k.refusal == nullptr || std::strcmp(got, k.refusal) == 0);
    }
    struct LayoutCase {
        const char *name;
        Codec codec;
        unsigned bps, itemsize;
        Sample sample;
        int predictor;
    };
    // Each case puts into the good layout a combination that check() must refuse: fax output of 3
    // samples, 16-bit samples in 1-byte items, predictor 3 on integers, pixarlog to signed 16-bit,
    // itemsize 3, predictor 4.
    const LayoutCase layouts[] = {
        {"fax to 3 samples", Codec::ccittfax4, 1, 1, Sample::uint, 1},
        {"16 bits into bytes", Codec::deflate, 16, 1, Sample::uint, 1},
        {"predictor 3 on integers", Codec::deflate, 8, 1, Sample::uint, 3},
        {"pixarlog to int16", Codec::pixarlog, 16, 2, Sample::sint, 1},
        {"itemsize 3", Codec::none, 24, 3, Sample::uint, 1},
        {"predictor 4", Codec::none, 8, 1, Sample::uint, 4},
    };
    for (const LayoutCase &k : layouts) {
        context = k.name;
        Layout l = good;
        l.codec = k.codec, l.bitspersample = k.bps, l.itemsize = k.itemsize;
        l.sample = k.sample, l.predictor = k.predictor;
        // No segments are passed, so only the layout is judged.
        CHECK(check(source, l, nullptr, 0) != nullptr);
    }
}

// The failure reported is the lowest failing segment's, on 1 and 4
// threads, from memory and from a file; those before it are all written.
static void check_lowest_failure() {
    // 1024 x 512 one-byte pixels in 64 strips of 16 rows, 8192 bytes each.
    Image image(1024, 512, 1, 1, Sample::uint);  // 512 KiB: threads start
    for (int on_disk = 0; on_disk < 2; on_disk++)
        for (unsigned threads : {1u, 4u}) {
            context = "lowest failure, threads " + std::to_string(threads) +
                      (on_disk ? " from a file" : "");
            Call call;
            call.output_like(image, Codec::deflate);
            for (int64_t s = 0; s < 64; s++) {
                Bytes coded = deflate_of(image.block(s * 16, 0, 16, 512));
                // Strips 37 and 50 become 0xff bytes of the same length, not valid deflate. On 4
                // threads strip 50 may fail first, yet the failure reported must be 37's.
                if (s == 37 || s == 50)
                    coded = Bytes(coded.size(), 0xff);
                call.add(coded, s * 16, 0, 16, 512);
            }
            Error error;
            CHECK(run(call, threads, on_disk, &error) == 37);
            CHECK(error.failure.code() == VX_VALUE_ERROR);
            CHECK(std::strncmp(error.failure.get().text, "Deflate data: ", 14) == 0);
            // All of the strips before 37, 37 x 16 x 512 bytes, must already be in the output.
            CHECK(std::memcmp(call.out.data(), image.data.data(), 37 * 16 * 512) == 0);

            context += " fax";
            // The same size with 0/1 pixels, coded as 16 Group 4 strips of 64 rows; strips 9 and
            // after are replaced, so 9 is the lowest failure.
            Image page(1024, 512, 1, 1, Sample::uint);
            for (uint8_t &v : page.data)
                v &= 1;
            Call fax;
            fax.output_like(page, Codec::ccittfax4);
            fax.layout.bitspersample = 1;
            for (int64_t s = 0; s < 16; s++) {
                Bytes coded = fax_of(Codec::ccittfax4, page.block(s * 64, 0, 64, 512), 64, 512, 0);
                if (s >= 9)
                    coded = Bytes(40, 0);  // no code is all zeros
                fax.add(coded, s * 64, 0, 64, 512);
            }
            // The error object is reused from the deflate run. It must now name the Group 4
            // decoder and the ccitt family, with a negative code.
            CHECK(run(fax, threads, on_disk, &error) == 9);
            CHECK(error.failure.get().func != nullptr && error.family == Error::ccitt);
            CHECK(std::strcmp(error.failure.get().func, "ccitt_fax4_decode") == 0 &&
                  error.failure.code() < 0);
        }
}

// --- the TIFF walk ------------------------------------------------------------

// A TIFF file put together from pieces.
struct TiffBytes {
    // The file's bytes and its byte order, chosen once at construction.
    Bytes b;
    bool big;
    explicit TiffBytes(bool big_endian = false) : big(big_endian) {}
    // Appends v as `size` bytes in the file's byte order: 42 in 2 bytes is 2a 00 little-endian and
    // 00 2a big-endian. It returns itself so calls chain.
    TiffBytes &put(uint64_t v, unsigned size) {
        for (unsigned i = 0; i < size; i++)
            b.push_back(static_cast<uint8_t>(v >> (8 * (big ? size - 1 - i : i))));
        return *this;
    }
    TiffBytes &raw(const char *s, size_t n) {
        b.insert(b.end(), s, s + n);
        return *this;
    }
    // Overwrites `size` existing bytes at `at` in the same order, for changing a field after the
    // file is built.
    void set(size_t at, uint64_t v, unsigned size) {
        for (unsigned i = 0; i < size; i++)
            b[at + i] = static_cast<uint8_t>(v >> (8 * (big ? size - 1 - i : i)));
    }
};

// A classic TIFF whose one directory at 8 holds `n` entries (tag, type,
// count, value), pointing at `next`.
struct EntrySpec {
    uint16_t tag, type;
    // classic writes count and value as 4 bytes each, so value is either the inline value or an
    // offset.
    uint64_t count, value;
};

// The header (byte order mark, 42, first directory at 8) is followed by a 2-byte entry count, 12
// bytes per entry and the 4-byte next offset: 14 + 12n bytes, 26 for one entry.
static TiffBytes classic(const std::vector<EntrySpec> &entries, uint32_t next = 0,
                         bool big = false) {
    TiffBytes t(big);
    t.raw(big ? "MM" : "II", 2).put(42, 2).put(8, 4).put(entries.size(), 2);
    for (const EntrySpec &e : entries)
        t.put(e.tag, 2).put(e.type, 2).put(e.count, 4).put(e.value, 4);
    t.put(next, 4);
    return t;
}

// On failure, ok is false and message holds the error text; offsets and entries keep every
// directory read before that.
struct Walked {
    bool ok;
    std::string message;
    std::vector<uint64_t> offsets;
    std::vector<std::vector<TiffEntry>> entries;
};

// Walks every directory, parsing each, as the file layer's iminfo does.
static Walked walk(const Bytes &bytes, bool on_disk) {
    TestSource ts(bytes, on_disk);
    TiffFile tiff(ts.source);
    Walked w{true, "", {}, {}};
    Error error;
    uint64_t offset = 0;
    // A failed open ends the walk with no directories.
    if (!tiff.open(error))
        return {false, error.failure.get().text, {}, {}};
    // next gives the first directory's offset and then each following one, and offset 0 ends the
    // chain. An error from next or directory stops the loop and is reported after the directories
    // already collected.
    while (tiff.next(offset, error) && offset != 0) {
        TiffEntries entries;
        if (!tiff.directory(offset, entries, error))
            break;
        w.offsets.push_back(offset);
        // The entries are copied, so Walked keeps them after TiffEntries goes out of scope.
        w.entries.emplace_back(entries.begin(), entries.end());
    }
    if (error) {
        w.ok = false;
        w.message = error.failure.get().text;
    }
    return w;
}

// Malformed headers and directories, each of which must stop the walk with an exact message.
static void check_tiff_errors() {
    // A directory whose next pointer is its own offset, 8.
    TiffBytes loop = classic({{256, 3, 1, 8}}, 8);
    // 26 is just past the first directory; the second is put there by hand, with no entries and
    // next 8.
    TiffBytes loop2 = classic({{256, 3, 1, 8}}, 26);  // 8 -> 26 -> 8
    loop2.put(0, 2).put(8, 4);
    TiffBytes bigtiff_bad(false);
    // A BigTIFF header with version 43, offset size 4, reserved 0 and the first directory at 16.
    bigtiff_bad.raw("II", 2).put(43, 2).put(4, 2).put(0, 2).put(16, 8);
    TiffBytes bigtiff_zero(false);
    // Offset size 8, but the two bytes after it are 1.
    bigtiff_zero.raw("II", 2).put(43, 2).put(8, 2).put(1, 2).put(16, 8);
    TiffBytes count_past = classic({{256, 3, 1, 8}});
    // The entry count at 8 is rewritten to 1000 in a 26-byte file.
    count_past.set(8, 1000, 2);
    // Two LONGs are 8 bytes, too many for the entry, so they lie at 100, past the file's 26 bytes.
    TiffBytes values_past = classic({{273, 4, 2, 100}});
    // 0x40000000 LONGs take 2^32 bytes, more than 32 bits can hold; the message must still give
    // the count as written.
    TiffBytes values_wrap = classic({{273, 4, 0x40000000, 16}});
    TiffBytes next_past = classic({{256, 3, 1, 8}}, 4000);
    TiffBytes bigtiff_count(true);  // a count whose entries pass 2^64
    // A big-endian BigTIFF whose directory at 16 counts UINT64_MAX / 4 = 4611686018427387903
    // entries of 20 bytes each, more than 2^64 bytes.
    bigtiff_count.raw("MM", 2).put(43, 2).put(8, 2).put(0, 2).put(16, 8).put(UINT64_MAX / 4, 8);
    struct Case {
        const char *name;
        Bytes bytes;
        const char *message;
    };
    const Case cases[] = {
        {"empty", {}, "not a TIFF or JPEG 2000 file"},
        {"GIF", Bytes{'G', 'I', 'F', '8', '9', 'a'}, "not a TIFF or JPEG 2000 file"},
        {"header of 4 bytes", Bytes{'I', 'I', 42, 0}, "TIFF header is truncated"},
        {"version 44", Bytes{'M', 'M', 0, 44, 0, 0, 0, 8}, "not a TIFF file (version 44)"},
        {"BigTIFF of 8 bytes", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}, "BigTIFF header is truncated"},
        {"BigTIFF offset size 4", bigtiff_bad.b, "BigTIFF header has offset size 4, not 8"},
        {"BigTIFF nonzero", bigtiff_zero.b, "BigTIFF header has offset size 8, not 8"},
        {"first directory past the end", Bytes{'I', 'I', 42, 0, 0xff, 0xff, 0, 0},
         "TIFF directory data at 65535 runs past the end of the file (8 bytes)"},
        {"loop onto itself", loop.b, "TIFF directory at 8 is already in the chain (a loop)"},
        {"loop of two", loop2.b, "TIFF directory at 8 is already in the chain (a loop)"},
        {"entries past the end", count_past.b,
         "TIFF directory at 8 with 1000 entries runs past the end of the file (26 bytes)"},
        {"values past the end", values_past.b,
         "TIFF tag 273 has 2 values at 100 past the end of the file (26 bytes)"},
        {"values wrapping", values_wrap.b,
         "TIFF tag 273 has 1073741824 values at 16 past the end of the file (26 bytes)"},
        {"next directory past the end", next_past.b,
         "TIFF directory data at 4000 runs past the end of the file (26 bytes)"},
        {"BigTIFF count past 2^64", bigtiff_count.b,
         "TIFF directory at 16 with 4611686018427387903 entries runs past the end of the file "
         "(24 bytes)"},
    };
    // Each file is walked from memory and from a temporary file and must fail with the exact text;
    // on a mismatch the text received is printed too.
    for (const Case &k : cases)
        for (int on_disk = 0; on_disk < 2; on_disk++) {
            context = std::string(k.name) + (on_disk ? " from a file" : "");
            const Walked w = walk(k.bytes, on_disk);
            CHECK(!w.ok);
            CHECK(w.message == k.message);
            if (w.message != k.message)
                std::printf("  got: %s\n", w.message.c_str());
        }

    // The loop is found after the directories before it were given.
    context = "loop of two, directories";
    // Both directories are returned before the walk finds the pointer back to 8.
    CHECK(walk(loop2.b, false).offsets == (std::vector<uint64_t>{8, 26}));

    // The pointer after an absurd entry count is past 64 bits: named as it is.
    context = "next pointer past 2^64";
    TiffBytes absurd(true);
    // With count UINT64_MAX, the next pointer would sit at 24 + 20 x UINT64_MAX =
    // 368934881474191032324, past 2^64. The message must give that full value.
    absurd.raw("MM", 2).put(43, 2).put(8, 2).put(0, 2).put(16, 8).put(UINT64_MAX, 8);
    TestSource absurd_source(absurd.b, false);
    TiffFile tiff(absurd_source.source);
    Error error;
    uint64_t offset = 0;
    // open and the first next succeed, reaching the directory at 16; the second next must fail.
    CHECK(tiff.open(error) && tiff.next(offset, error) && offset == 16);
    CHECK(!tiff.next(offset, error));
    CHECK(std::strcmp(error.failure.get().text, "TIFF directory data at 368934881474191032324 runs past the "
                                  "end of the file (24 bytes)") == 0);
}

// Entries parsed from classic directories in both byte orders and from a BigTIFF one, and a long
// chain of directories.
static void check_tiff_entries() {
    for (int big = 0; big < 2; big++)
        for (int on_disk = 0; on_disk < 2; on_disk++) {
            // The entries are 259 SHORT 5; 256 LONG 640; 258 with 3 SHORTs at 200; an entry of
            // type 14; a RATIONAL at 8; 256 again as SHORT 7; ASCII 270 with no values; and 4
            // UNDEFINED bytes. A SHORT in the entry takes the first two of its 4 value bytes, so
            // big-endian values are shifted up 16 bits.
            context = std::string("classic entries") + (big ? " big-endian" : "") +
                      (on_disk ? " from a file" : "");
            // 8 entries + 2 more bytes + a second directory with none
            TiffBytes t = classic({{259, 3, 1, 5u << (big ? 16 : 0)},
                                   {256, 4, 1, 640},
                                   {258, 3, 3, 200},                   // 6 bytes: at 200
                                   {999, 14, 99, 0},                   // unknown type: skipped
                                   {282, 5, 1, 8},                     // a rational: at 8
                                   {256, 3, 1, 7u << (big ? 16 : 0)},  // the last one wins
                                   {270, 2, 0, 0},                     // no values: in the entry
                                   {33432, 7, 4, 0x01020304}},
                                  110, big);
            // 8 + 2 + 8 x 12 + 4 = 110 bytes, so the next pointer 110 points just past this
            // directory.
            CHECK(t.b.size() == 110);
            // The second directory at 110 has no entries and next 0. The file is then padded to
            // 206 bytes, so the 6 bytes at 200 lie inside it.
            t.put(0, 2).put(0, 4).b.resize(206, 0);
            const Walked w = walk(t.b, on_disk);
            CHECK(w.ok);
            CHECK(w.offsets == (std::vector<uint64_t>{8, 110}));
            if (w.entries.size() != 2)
                continue;
            CHECK(w.entries[1].empty());
            const std::vector<TiffEntry> &e = w.entries[0];
            // The type-14 entry is dropped and the two 256 entries merge, leaving 6 sorted by tag.
            CHECK(e.size() == 6);
            if (e.size() != 6)
                continue;
            const uint16_t tags[] = {256, 258, 259, 270, 282, 33432};
            for (int i = 0; i < 6; i++)
                CHECK(e[i].tag == tags[i]);
            // 256: the SHORT of entry 6 (at 10 + 5 * 12)
            CHECK(e[0].type == 3 && e[0].count == 1 && e[0].in_entry && e[0].itemsize == 2);
            // An in-entry value's offset is its value field: entry 6 starts at 10 + 5 x 12, and
            // its value field is 8 bytes in.
            CHECK(e[0].offset == 10 + 5 * 12 + 8);
            // SHORT 7 is 00 07 big-endian and 07 00 little-endian.
            CHECK(e[0].value[big ? 1 : 0] == 7 && e[0].value[2] == 0);
            // Values stored elsewhere give their file offset, and value stays zero.
            CHECK(e[1].count == 3 && !e[1].in_entry && e[1].offset == 200);
            CHECK(e[1].value[0] == 0);
            CHECK(e[2].offset == 10 + 8 && e[2].value[big ? 1 : 0] == 5);
            // An entry with no values counts as in the entry; its offset is the entry's value
            // field.
            CHECK(e[3].count == 0 && e[3].in_entry && e[3].offset == 10 + 6 * 12 + 8);
            // A RATIONAL is 8 bytes, more than the 4-byte field, so it is read at offset 8.
            CHECK(e[4].itemsize == 8 && !e[4].in_entry && e[4].offset == 8);
            CHECK(e[5].in_entry && e[5].itemsize == 1);
            const uint8_t undefined[4] = {1, 2, 3, 4}, reversed[4] = {4, 3, 2, 1};
            // The UNDEFINED bytes were put as one 4-byte number, so the file holds 01 02 03 04
            // big-endian and 04 03 02 01 little-endian; the entry keeps them as stored.
            CHECK(std::memcmp(e[5].value, big ? undefined : reversed, 4) == 0);
        }

    // BigTIFF: 8-byte counts and offsets, 8 bytes in the entry.
    for (int on_disk = 0; on_disk < 2; on_disk++) {
        context = std::string("BigTIFF entries") + (on_disk ? " from a file" : "");
        TiffBytes t(true);
        // A big-endian BigTIFF header with the first directory at 16 and 3 entries of 20 bytes
        // from 24.
        t.raw("MM", 2).put(43, 2).put(8, 2).put(0, 2).put(16, 8).put(3, 8);
        t.put(273, 2).put(16, 2).put(1, 8).put(0x0102030405060708, 8);  // LONG8 in the entry
        t.put(279, 2).put(4, 2).put(3, 8).put(24, 8);                   // 12 bytes at 24
        t.put(258, 2).put(3, 2).put(4, 8).put(0x0008000800080008, 8);   // 4 SHORTs in the entry
        t.put(0, 8);
        const Walked w = walk(t.b, on_disk);
        CHECK(w.ok && w.entries.size() == 1);
        if (w.entries.size() != 1 || w.entries[0].size() != 3)
            continue;
        const std::vector<TiffEntry> &e = w.entries[0];
        // Sorted by tag. The SHORTs are the third entry written, at 24 + 2 x 20, with the value
        // field 12 bytes in.
        CHECK(e[0].tag == 258 && e[0].in_entry && e[0].count == 4 && e[0].offset == 24 + 40 + 12);
        CHECK(e[1].tag == 273 && e[1].in_entry && e[1].value[0] == 1 && e[1].value[7] == 8);
        // 3 LONGs are 12 bytes, more than 8, so they point at 24, which is here the directory
        // itself.
        CHECK(e[2].tag == 279 && !e[2].in_entry && e[2].offset == 24 && e[2].count == 3);
    }

    // A chain longer than a file's read block, read from a file: directories
    // far apart, each pointing at the next.
    context = "chain across read blocks";
    TiffBytes t;
    t.raw("II", 2).put(42, 2).put(8, 4);
    std::vector<uint64_t> offsets;
    for (int i = 0; i < 5; i++) {
        offsets.push_back(t.b.size());
        // Each directory is 18 bytes (count, one entry, next pointer) followed by 5000 zero bytes,
        // so the next lies 5018 bytes on; the fifth points at 0.
        const uint64_t next = i < 4 ? t.b.size() + 18 + 5000 : 0;
        // Directory i holds tag 256 as SHORT i, checked after the walk as value[0] == i.
        t.put(1, 2).put(256, 2).put(3, 2).put(1, 4).put(i, 4).put(next, 4);
        t.b.resize(t.b.size() + (i < 4 ? 5000 : 0), 0);
    }
    for (int on_disk = 0; on_disk < 2; on_disk++) {
        const Walked w = walk(t.b, on_disk);
        CHECK(w.ok && w.offsets == offsets);
        for (size_t i = 0; i < w.entries.size(); i++)
            CHECK(w.entries[i].size() == 1 && w.entries[i][0].value[0] == i);
    }
}

int main() {
    // Engine setup, before any check or decode.
    engine_init();
    check_codecs();
    check_transforms();
    check_short_and_missing();
    check_refusals();
    check_lowest_failure();
    check_tiff_errors();
    check_tiff_entries();
    if (failures == 0)
        std::printf("ok\n");
    // The exit status is 1 when any check failed, 0 otherwise.
    return failures != 0;
}
