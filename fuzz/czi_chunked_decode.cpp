// libFuzzer target: CHUNKED decoding as chunked_decode does it: the header,
// the size checks, every chunk on one or two threads, the BGR swap.
//
// Input: one byte of options (bits 0-1: itemsize 1 to 4; bits 2-3: samples
// 1, 3, 4 or 1; bit 4: two threads), then the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "czi.h"

namespace {

constexpr uint64_t max_output = uint64_t(1) << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    static const size_t samples_of[4] = {1, 3, 4, 1};
    const size_t itemsize = 1 + (data[0] & 3);
    const size_t samples = samples_of[(data[0] >> 2) & 3];
    const unsigned threads = (data[0] & 0x10) ? 2 : 1;
    data++, size--;

    czi::ChunkedHeader header;
    const ptrdiff_t header_size = czi::chunked_header_parse(data, size, header);
    if (header_size < 0)
        return 0;
    if (static_cast<size_t>(header_size) > size)
        std::abort();
    if (static_cast<uint64_t>(header_size) + header.comp_total() > size)
        return 0;
    const uint64_t total = header.decomp_total();
    if (total > max_output)
        return 0;
    czi::Array<uint8_t> out = czi::allocate<uint8_t>(total);
    if (!out)
        return 0;
    czi::Error error;
    if (czi::chunked_decode(header, data + header_size, out.get(), threads, error) &&
        (samples == 3 || samples == 4))
        czi::swap_bgr_pixels(out.get(), total, samples, itemsize);
    return 0;
}
