/* j2k: OpenJPH's line buffers, as the encoder and decoder use them
 * (internal to encode.cpp and decode.cpp).
 *
 * Thread safety: pure functions. Exceptions: none.
 */
#ifndef VEXLORA_J2K_LINES_H
#define VEXLORA_J2K_LINES_H

#include <openjph/ojph_arch.h>
#include <openjph/ojph_mem.h>

namespace vexlora {
namespace j2k {

/* Whether a line holds 32-bit integers, the only kind this layer moves. */
inline bool is_integer_line(const ojph::line_buf *line) noexcept {
    constexpr ojph::ui32 integer_line_flags =
        ojph::line_buf::LFT_32BIT | ojph::line_buf::LFT_INTEGER;
    return line != nullptr && line->i32 != nullptr && line->flags == integer_line_flags;
}

}  // namespace j2k
}  // namespace vexlora

#endif
