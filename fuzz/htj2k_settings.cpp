// libFuzzer target: the HTJ2K encoder under every combination of its
// settings, as the codec configurations of stored arrays give them (tile,
// block size, resolutions, progression order, profile, quality or step,
// the colour transform, the sample format). plan_encoding vets the
// settings; what it lets through must encode without crashing, and a
// lossless codestream must decode to the image exactly.
//
// Input: 16 bytes of settings, then the samples (repeated to fill the image).
//   0: height - 1 (up to 48); 1: width - 1 (up to 48)
//   2: bits 0-1 samples - 1; bit 2 planar; bit 3 colour transform; bits 4-5
//      itemsize 1, 2, 4, 4; bit 6 signed; bit 7 float (itemsize 4)
//   3: bitspersample (modulo 33), 0: the itemsize's
//   4: resolutions (modulo 34), 0: the default
//   5, 6: tile width and height - 16 (none when both are 0): at most 9
//      tiles, each of which is a codestream of its own
//   7: block width and height as powers of two (4 bits each)
//   8: progression order (LRCP, RLCP, RPCL, PCRL, CPRL, ? and none)
//   9: profile (IMF, BROADCAST, ? and none); 10: TLM and tile-parts
//   11: quality factor (0: none); 12: quantisation step (0: none)
//   13: bit 0 reversible as given, bit 1 two threads
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "j2k/htj2k.h"

namespace {

using namespace vexlora::j2k;

constexpr size_t head = 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    set_message_level(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < head)
        return 0;
    const uint8_t *h = data;
    encoder_settings s;
    s.height = 1 + h[0] % 48;
    s.width = 1 + h[1] % 48;
    s.samples = 1 + (h[2] & 3);
    s.is_planar = h[2] & 4;
    static const int itemsizes[4] = {1, 2, 4, 4};
    s.itemsize = itemsizes[h[2] >> 4 & 3];
    s.is_float = (h[2] & 0x80) && s.itemsize == 4;
    s.is_signed = (h[2] & 0x40) || s.is_float;
    s.bitspersample = h[3] % 33 ? h[3] % 33 : 8 * s.itemsize;
    if (s.bitspersample > 8u * s.itemsize || (s.is_float && s.bitspersample != 32))
        return 0;  // the binding refuses these before the library sees them
    if (h[4] % 34) {
        s.set_decompositions = true;
        s.resolutions = h[4] % 34;
        s.decompositions = s.resolutions - 1;
    }
    if (h[5] | h[6])
        s.tile_w = 16 + h[5] % 33, s.tile_h = 16 + h[6] % 33;
    if (h[7])
        s.block_w = 1u << (h[7] & 15), s.block_h = 1u << (h[7] >> 4);
    static const char *orders[8] = {"LRCP", "RLCP", "RPCL",  "PCRL",
                                    "CPRL", "XYZW", nullptr, nullptr};
    s.prog_order = orders[h[8] & 7];
    static const char *profiles[4] = {"IMF", "BROADCAST", "CINEMA", nullptr};
    s.profile = profiles[h[9] & 3];
    s.tlm_needed = h[10] & 1;
    s.at_resolutions = h[10] & 2;
    s.at_components = h[10] & 4;
    if (h[11])
        s.qfactor = 1.0f + 99.0f * (h[11] - 1) / 254.0f;
    else if (h[12])
        s.qstep = h[12] / 256.0f;
    s.is_reversible = (h[13] & 1) ? true : s.qfactor == 0.0f && s.qstep == 0.0f;
    if (s.is_float && s.qstep <= 0.0f && !s.is_reversible)
        s.qstep = 6.103515625e-05f;
    if (s.samples >= 3 && !s.is_planar && !s.is_float && (h[2] & 8))
        s.is_rgb = true;
    s.numthreads = (h[13] & 2) ? 2 : 1;

    vx::Failure failure;
    if (!plan_encoding(s, failure))
        return 0;

    // The image: the input's bytes over and over, samples masked to their
    // bit depth (floats: finite values only).
    const size_t count = size_t(s.height) * s.width * s.samples;
    std::vector<uint8_t> image(count * s.itemsize);
    const uint8_t *src = data + head;
    const size_t srcsize = size - head;
    for (size_t i = 0; i < image.size(); i++)
        image[i] = srcsize ? src[i % srcsize] : uint8_t(i);
    for (size_t i = 0; i < count; i++) {
        uint8_t *p = &image[i * s.itemsize];
        if (s.is_float) {
            float v;
            std::memcpy(&v, p, 4);
            if (!(v == v) || v > 1e30f || v < -1e30f)
                v = 0.5f;
            std::memcpy(p, &v, 4);
            continue;
        }
        uint64_t v = 0;
        std::memcpy(&v, p, s.itemsize);
        const unsigned bits = s.bitspersample;
        if (bits < 64) {
            const uint64_t mask = (uint64_t(1) << bits) - 1;
            v &= mask;
            if (s.is_signed && (v >> (bits - 1) & 1))
                v |= ~mask;  // sign-extended into the item
        }
        std::memcpy(p, &v, s.itemsize);
    }

    encoded out;
    if (!encode(image.data(), s, out, failure))
        return 0;

    decode_request r;
    r.planar = s.is_planar ? 1 : 0;
    decoder pixels;
    decoder_header dh;
    if (!pixels.open(out.data(), out.size(), r, dh, failure))
        std::abort();  // our own codestream must open
    if (dh.height != s.height || dh.width != s.width || dh.samples != s.samples)
        std::abort();
    const size_t itemsize = dh.bit_depth <= 8 ? 1 : dh.bit_depth <= 16 ? 2 : 4;
    std::vector<uint8_t> decoded(count * itemsize);
    if (!pixels.decode(decoded.data(), dense_window(dh.height, dh.width, dh.samples, r.planar == 1),
                       failure))
        std::abort();
    if (s.is_reversible && itemsize == size_t(s.itemsize) && !s.is_float &&
        std::memcmp(decoded.data(), image.data(), image.size()) != 0)
        std::abort();  // lossless is exact
    return 0;
}
