// The classic JPEG 2000 decoder of the file layer (j2k/classic.h), called the
// way _engine's j2k_info and j2k_decode call it: the main header first, then
// the samples, strict and resilient, on one thread and on two. Whatever the
// bytes say must not make OpenJPEG crash, hang or allocate out of
// proportion; failures are recorded, never thrown.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "j2k/classic.h"

namespace {

using namespace vexlora::j2k;

// Decoding time grows with the image, which a few bytes may declare as
// large as they like (the file layer refuses such sizes by MAX_RATIO);
// past this many samples only the header is read, to keep the fuzzer fast.
constexpr uint64_t max_samples = uint64_t(1) << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    classic::header h;
    vx::Failure failure;
    if (!classic::read_header(data, size, h, failure))
        return 0;
    if (uint64_t(h.height) * h.width * h.samples > max_samples)
        return 0;
    std::vector<uint8_t> out(h.nbytes());
    for (int pass = 0; pass < 2; pass++) {
        vx::Failure f;
        classic::decode(data, size, h, out.data(), out.size(), pass == 0 ? 1 : 2, pass == 1, f);
    }
    return 0;
}
