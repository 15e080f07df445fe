/* j2k: big-endian fields of JPEG 2000 codestreams and JP2 boxes, read and
 * written through byte pointers (any alignment). The one reader and writer
 * of such fields in the library.
 *
 * Thread safety: pure functions. Exceptions: none.
 */
#ifndef VEXLORA_J2K_BYTES_H
#define VEXLORA_J2K_BYTES_H

#include <cstdint>

namespace vexlora {
namespace j2k {

inline uint32_t get_be16(const uint8_t *p) noexcept {
    return uint32_t(p[0]) << 8 | p[1];
}

inline uint32_t get_be32(const uint8_t *p) noexcept {
    return get_be16(p) << 16 | get_be16(p + 2);
}

/* Writes the low 16 bits of `v`. */
inline void put_be16(uint8_t *p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put_be32(uint8_t *p, uint32_t v) noexcept {
    put_be16(p, v >> 16);
    put_be16(p + 2, v);
}

}  // namespace j2k
}  // namespace vexlora

#endif
