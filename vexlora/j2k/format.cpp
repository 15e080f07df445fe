/* j2k: recognition of HTJ2K data. See format.h for the contract. */
#include "format.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"

namespace vexlora {
namespace j2k {

namespace {

const uint8_t jp2_signature[12] = {0x00, 0x00, 0x00, 0x0C, 'j',  'P',
                                   ' ',  ' ',  0x0D, 0x0A, 0x87, 0x0A};
const uint8_t soc_siz[4] = {0xFF, 0x4F, 0xFF, 0x51};

bool starts_with(const uint8_t *data, size_t size, const uint8_t *prefix, size_t n) {
    return size >= n && std::memcmp(data, prefix, n) == 0;
}

/* The file-type box follows the signature box; its brand, minor version
 * and compatibility list are 4-byte fields alike. */
recognition walk_file_type_box(const uint8_t *p, size_t size) {
    if (size < 24 || std::memcmp(p + 16, "ftyp", 4) != 0) {
        return recognition::not_htj2k;
    }
    const uint64_t box_end = 12 + uint64_t(get_be32(p + 12));
    const uint64_t end = std::min(box_end, uint64_t(size));
    for (uint64_t offset = 20; offset + 3 < end; offset += 4) {
        if (std::memcmp(p + offset, "jph ", 4) == 0) {
            return recognition::htj2k;
        }
    }
    return recognition::not_htj2k;
}

/* HTJ2K codestreams carry the CAP marker right after SIZ. */
recognition look_after_siz(const uint8_t *p, size_t size) {
    if (size < 6) {
        return recognition::unknown;
    }
    const size_t lsiz = get_be16(p + 4);
    if (size < lsiz + 6) {
        return recognition::unknown;
    }
    if (p[4 + lsiz] == 0xFF && p[5 + lsiz] == 0x50) {
        return recognition::htj2k;
    }
    return recognition::not_htj2k;
}

}  // namespace

recognition recognise(const uint8_t *data, size_t size) noexcept {
    if (starts_with(data, size, jp2_signature, sizeof jp2_signature)) {
        return walk_file_type_box(data, size);
    }
    if (starts_with(data, size, soc_siz, sizeof soc_siz)) {
        return look_after_siz(data, size);
    }
    return recognition::not_htj2k;
}

}  // namespace j2k
}  // namespace vexlora
