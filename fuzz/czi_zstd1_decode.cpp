// libFuzzer target: ZSTD1 decoding as zstd1_decode does it, header to
// transforms, through the known-size and the streaming paths.
//
// Input: one byte of options (bits 0-1: itemsize 1 to 4; bits 2-3: samples
// 1, 3, 4 or 1), then the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "czi.h"

namespace {

// Larger claimed outputs are skipped: they test the allocator, not us.
constexpr uint64_t max_output = uint64_t(1) << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    static const size_t samples_of[4] = {1, 3, 4, 1};
    czi::Zstd1Options options;
    options.itemsize = 1 + (data[0] & 3);
    options.samples = samples_of[(data[0] >> 2) & 3];
    data++, size--;

    czi::Zstd1Layout layout;
    if (czi::zstd1_header(data, size, layout) != czi::Zstd1Header::ok)
        return 0;
    if (layout.packed && options.itemsize == 1)
        return 0;
    options.unpack = layout.packed;
    const uint8_t *frames = data + layout.header_size;
    const size_t len = size - layout.header_size;

    uint64_t total = 0;
    czi::Error error;
    switch (czi::zstd1_content_size(frames, len, max_output, &total)) {
    case czi::Zstd1Size::unknown: {
        size_t decoded = 0;
        czi::Array<uint8_t> out = czi::zstd1_decode_stream(frames, len, options, &decoded, error);
        if (!out != static_cast<bool>(error))
            std::abort();
        break;
    }
    case czi::Zstd1Size::known: {
        // The whole output, then one byte short of it (exactly as an
        // integer `out` one too small would ask).
        czi::Array<uint8_t> out = czi::allocate<uint8_t>(total);
        if (!out)
            return 0;
        const size_t decoded = czi::zstd1_decode(frames, len, out.get(), total, options, error);
        if (!error && decoded > total)
            std::abort();
        if (total > 0) {
            czi::Error short_error;
            czi::zstd1_decode(frames, len, out.get(), total - 1, options, short_error);
        }
        break;
    }
    case czi::Zstd1Size::error:
        break;
    }
    return 0;
}
