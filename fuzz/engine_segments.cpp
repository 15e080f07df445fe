// libFuzzer target: engine::decode over a few segments of any codec, as
// decode_segments calls it: check(), then decoding on one or two threads,
// from memory or from a file read with pread.
//
// Input: 8 bytes of layout, then 8 bytes per segment, then the source.
//   0: codec (modulo the number of codecs)
//   1: bits 0-1 itemsize 1, 2, 4, 8; bits 2-3 sample uint, sint, real,
//      uint; bit 4 big-endian; bit 5 planar; bit 6 fill order 2; bit 7
//      1-bit samples
//   2: bits 0-1 predictor (1, 2, 3, 1); bits 2-3 samples - 1; bit 6 two
//      threads; bit 7 the source is a file
//   3: height - 1; 4: width - 1; 5: t4options
//   6: number of segments (modulo 8, plus 1)
//   7: bit 0 resilient (short data reads as zero); bits 1-5, when not 0
//      and bit 7 of byte 1 is clear: samples of that many bits (1 to 31),
//      in the smallest itemsize that holds them; bit 6: complex samples
//      (itemsize 4 or 8 read as 8 or 16)
//   per segment: offset (2 bytes, little-endian) and length (2 bytes),
//   both taken modulo what the source holds; plane; row; col; rows and
//   cols (4 bits each, plus 1, times 8 when bit 7 of the plane byte is set,
//   times 128 when bit 6 is: tiles far larger than the output); the plane
//   is bits 0-5
// Fax codecs decode to one uint8 sample of 1 bit whatever the layout bytes
// say, so that most inputs reach the decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine.h"
#include "memfile.h"

namespace {

constexpr size_t head_size = 8, segment_size = 8;


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        engine::engine_init();
        ready = true;
    }
    if (size < head_size)
        return 0;
    const uint8_t *h = data;
    const size_t count = 1 + h[6] % 8;
    if (size < head_size + count * segment_size)
        return 0;
    const uint8_t *src = data + head_size + count * segment_size;
    const size_t srcsize = size - head_size - count * segment_size;

    engine::Layout layout;
    layout.codec = static_cast<engine::Codec>(h[0] % engine::codec_count);
    static const unsigned itemsizes[4] = {1, 2, 4, 8};
    static const engine::Sample samples_of[4] = {engine::Sample::uint, engine::Sample::sint,
                                                 engine::Sample::real, engine::Sample::uint};
    layout.itemsize = itemsizes[h[1] & 3];
    layout.sample = samples_of[(h[1] >> 2) & 3];
    layout.big_endian = h[1] & 0x10;
    layout.planar = h[1] & 0x20;
    layout.fillorder = h[1] & 0x40 ? 2 : 1;
    layout.bitspersample = h[1] & 0x80 ? 1 : 8 * layout.itemsize;
    static const int predictors[4] = {1, 2, 3, 1};
    layout.predictor = predictors[h[2] & 3];
    layout.samples = 1 + ((h[2] >> 2) & 3);
    const unsigned threads = h[2] & 0x40 ? 2 : 1;
    const bool from_file = h[2] & 0x80;
    layout.height = 1 + h[3];
    layout.width = 1 + h[4];
    layout.t4options = h[5];
    layout.resilient = h[7] & 1;
    const unsigned packed_bits = (h[7] >> 1) & 31;
    if (packed_bits != 0 && !(h[1] & 0x80)) {
        layout.bitspersample = packed_bits;
        layout.itemsize = packed_bits <= 8 ? 1 : packed_bits <= 16 ? 2 : 4;
    }
    if (h[7] & 0x40) {
        layout.sample = engine::Sample::complex;
        layout.itemsize = layout.itemsize == 8 ? 16 : 8;
        layout.bitspersample = 8 * layout.itemsize;
    }
    layout.ycbcr = h[7] & 0x80;  // (JPEG of 3 chunky samples only: check() refuses the rest)
    const engine::Codec c = layout.codec;
    if (c == engine::Codec::ccittrle || c == engine::Codec::ccittfax3 ||
        c == engine::Codec::ccittfax4) {
        layout.itemsize = 1, layout.samples = 1, layout.bitspersample = 1;
        layout.sample = engine::Sample::uint, layout.predictor = 1;
    }

    std::vector<engine::Segment> segments(count);
    for (size_t i = 0; i < count; i++) {
        const uint8_t *s = data + head_size + i * segment_size;
        const uint64_t offset = (s[0] | s[1] << 8) % (srcsize + 1);
        const uint64_t length = (s[2] | s[3] << 8) % (srcsize - offset + 1);
        const int64_t scale = (s[4] & 0x80 ? 8 : 1) * (s[4] & 0x40 ? 128 : 1);
        segments[i] = engine::Segment{static_cast<int64_t>(offset),
                                      static_cast<int64_t>(length),
                                      s[4] & 0x3f,
                                      s[5],
                                      s[6],
                                      (1 + (s[7] >> 4)) * scale,
                                      (1 + (s[7] & 15)) * scale};
    }
    const size_t out_size = layout.height * layout.width * layout.samples * layout.itemsize;
    std::vector<uint8_t> out(out_size, 0xa5);
    layout.out = out.data();

    engine::Source source;
    source.data = src, source.size = srcsize;
    MemFile file(from_file ? src : nullptr, from_file ? srcsize : 0);
    if (from_file) {
        if (file.fd < 0)
            return 0;
        source.data = nullptr, source.fd = file.fd;
    }
    if (engine::check(source, layout, segments.data(), count) != nullptr)
        return 0;
    // The file layer refuses a segment whose block is larger than its bytes
    // can fill (stored bytes x the codec's ratio); only none, Deflate and
    // Zstandard blocks stream through a bounded window. Blocks that no file
    // could reach the engine with are left out, as the caller leaves them.
    const bool streams = c == engine::Codec::none || c == engine::Codec::deflate ||
                         c == engine::Codec::zstd;
    for (const engine::Segment &s : segments) {
        const uint64_t block = uint64_t(s.rows) * uint64_t(s.cols) *
                               (layout.planar ? 1 : layout.samples) * layout.itemsize;
        if (!streams && block > 32768 * uint64_t(s.length) + (uint64_t(1) << 20))
            return 0;
    }
    engine::Error error;
    size_t failed = 0;
    const bool ok = engine::decode(source, layout, segments.data(), count, threads, error, &failed);
    // The failure is some segment's, or nobody's for memory only.
    if (ok != (failed == SIZE_MAX))
        std::abort();
    if (!ok && failed >= count && error.failure.code() != VX_MEMORY_ERROR)
        std::abort();
    return 0;
}
