/* j2k: whether bytes are HTJ2K data, from their first bytes alone.
 *
 * Two forms are recognised: a JPH file (the JPEG 2000 signature box, then a
 * file-type box that lists the "jph " brand) and a raw codestream (SOC and
 * SIZ, then the CAP segment that HTJ2K codestreams carry right after SIZ).
 * Nothing beyond the boxes and segments named is read or checked.
 *
 * Thread safety: no state; reentrant. Exceptions: none.
 */
#ifndef VEXLORA_J2K_FORMAT_H
#define VEXLORA_J2K_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace vexlora {
namespace j2k {

enum class recognition {
    htj2k,     /* a JPH file, or a codestream with CAP after SIZ */
    not_htj2k, /* anything else, JPEG 2000 files of other brands too */
    unknown,   /* a codestream too short to reach the segment after SIZ */
};

/* What the first bytes of `size` bytes at `data` say:
 *   - starting with the 12-byte signature box: htj2k when the box after it
 *     is "ftyp" (at offset 16) and one of the 4-byte fields from offset 20
 *     up to the end of that box (or of the data) reads "jph " (the brand,
 *     the minor version and the compatibility list alike); else not_htj2k,
 *     also when fewer than 24 bytes are given;
 *   - starting with FF 4F FF 51 (SOC, SIZ): unknown when the data ends
 *     before Lsiz or before the two bytes after the SIZ segment; htj2k when
 *     those are FF 50 (CAP), else not_htj2k;
 *   - anything else: not_htj2k. */
recognition recognise(const uint8_t *data, size_t size) noexcept;

}  // namespace j2k
}  // namespace vexlora

#endif
