// The HTJ2K codestream check alone, with every combination of its options.
#include <cstddef>
#include <cstdint>

#include "j2k/codestream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace vexlora::j2k;
    for (int mode = 0; mode < 8; mode++) {
        check_options options;
        options.resilient = (mode & 1) != 0;
        options.headers_only = (mode & 2) != 0;
        options.skip_data = (mode & 4) ? 1 : 0;
        codestream_info info;
        const check_result result = check_codestream(data, size, options, info);
        if (result.outcome == verdict::ok) {
            // What callers rely on: the index stays inside the data.
            if (info.safe_length > size || info.main_header_length > size) {
                __builtin_trap();
            }
            for (const tile_part &tp : info.tile_parts) {
                if (tp.offset > size || tp.length > size - tp.offset || tp.data_offset > size) {
                    __builtin_trap();
                }
            }
        }
    }
    return 0;
}
