// The HTJ2K decoder of the _wavelet module (j2k/htj2k.h), called the way
// the module calls it: our walk of the codestream, then OpenJPH behind it.
// Whatever the walk lets through must not make OpenJPH abort, hang or
// allocate out of proportion; failures are recorded, never thrown.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "j2k/htj2k.h"

namespace {

using namespace vexlora::j2k;

// Decoding time is in proportion to the image, which a few bytes may
// declare as large as they like; past this many samples only the headers
// are read, to keep the fuzzer fast.
constexpr uint64_t max_samples = uint64_t(1) << 22;

void decode(const uint8_t *data, size_t size, bool resilient, uint32_t skip, int planar,
            unsigned threads) {
    decode_request r;
    r.resilient = resilient;
    r.skip_data = r.skip_recon = skip;
    r.planar = planar;
    r.numthreads = threads;

    // The headers first, as htj2k_info reads them.
    decode_request info = r;
    info.want_info = true;
    decoder headers;
    decoder_header h;
    vx::Failure failure;
    if (!headers.open(data, size, info, h, failure)) {
        return;
    }
    codestream_description d;
    headers.describe(d, failure);
    if (uint64_t(h.height) * h.width * h.samples > max_samples) {
        return;
    }

    // Then the pixels, into an array of the decoded shape.
    decoder pixels;
    if (!pixels.open(data, size, r, h, failure)) {
        return;
    }
    const bool to_planar = planar == -1 ? (h.is_rgb ? false : h.is_planar) : planar == 1;
    const size_t itemsize = h.bit_depth <= 8 ? 1 : h.bit_depth <= 16 ? 2 : 4;
    std::vector<uint8_t> out(size_t(h.height) * h.width * h.samples * itemsize);
    pixels.decode(out.data(), dense_window(h.height, h.width, h.samples, to_planar), failure);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    set_message_level(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    decode(data, size, false, 0, -1, 1);
    decode(data, size, true, 0, -1, 1);
    if (size & 1) {
        decode(data, size, true, 1, 1, 1);
    }
    if (size & 2) {
        // tile by tile on two threads, and the line orders asked for
        decode(data, size, false, 0, 0, 2);
    }
    return 0;
}
