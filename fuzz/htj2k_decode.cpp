// The HTJ2K check and OpenJPH's decoding behind it, the way the _wavelet
// module calls them: whatever the check lets through must not make OpenJPH
// abort, hang or allocate out of proportion.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_message.h>
#include <openjph/ojph_params.h>

#include "j2k/codestream.h"

namespace {

// Decoding time is in proportion to the image, which a few bytes may
// declare as large as they like; past this many samples only the headers
// are read, to keep the fuzzer fast.
constexpr uint64_t max_samples = uint64_t(1) << 22;

void decode(const uint8_t *data, size_t size, bool resilient, uint32_t skip) {
    using namespace vexlora::j2k;
    check_options options;
    options.resilient = resilient;
    options.skip_data = skip;
    codestream_info info;
    const check_result result = check_codestream(data, size, options, info);
    if (result.outcome == verdict::refused) {
        return;
    }
    const bool malformed = result.outcome == verdict::malformed;
    if (!malformed) {
        size = info.safe_length;
    }
    try {
        ojph::mem_infile file;
        file.open(data, size);
        ojph::codestream cs;
        if (resilient) {
            cs.enable_resilience();
        }
        cs.read_headers(&file);
        cs.restrict_input_resolution(skip, skip);
        if (malformed) {
            return;
        }
        ojph::param_siz siz = cs.access_siz();
        // The module decodes only components alike (depth, signedness, no
        // subsampling), pulling exactly their lines; so does this target.
        uint64_t samples = 0;
        for (uint32_t c = 0; c < siz.get_num_components(); c++) {
            const ojph::point ds = siz.get_downsampling(c);
            if (siz.get_bit_depth(c) != siz.get_bit_depth(0) ||
                siz.is_signed(c) != siz.is_signed(0) || ds.x != 1 || ds.y != 1) {
                return;
            }
            samples += uint64_t(siz.get_recon_width(c)) * siz.get_recon_height(c);
        }
        if (samples > max_samples || siz.get_bit_depth(0) > 32) {
            return;
        }
        cs.create();
        const uint32_t height = siz.get_recon_height(0);
        const uint32_t comps = siz.get_num_components();
        for (uint64_t i = 0; i < uint64_t(height) * comps; i++) {
            uint32_t comp;
            if (cs.pull(comp) == nullptr) {
                break;
            }
        }
        cs.close();
    } catch (const std::exception &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ojph::set_message_level(ojph::OJPH_MSG_NO_MSG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    decode(data, size, false, 0);
    decode(data, size, true, 0);
    if (size & 1) {
        decode(data, size, true, 1);
    }
    return 0;
}
