/* j2k: the samples of NumPy-style arrays against the 32-bit integers of a
 * codec's image lines.
 *
 * Integers are sign- or zero-extended into a line, float32 samples travel
 * as their bit patterns (the codestream marks them with a type 3 nonlinear
 * transform), and the way back keeps a line value's low bits. Arrays are
 * dense and C-ordered but need not be aligned to their item size: samples
 * are read and written through memcpy on byte pointers, which compilers
 * turn into the same plain (unaligned-tolerant) moves on x86-64 and ARMv8
 * as typed accesses, without the undefined behaviour of a misaligned T*.
 *
 * Header-only. Thread safety: no state. Exceptions: none.
 */
#ifndef VEXLORA_J2K_SAMPLES_H
#define VEXLORA_J2K_SAMPLES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vexlora {
namespace j2k {

template <typename T>
inline int32_t sample_to_line(T v) noexcept {
    return static_cast<int32_t>(v);
}

template <>
inline int32_t sample_to_line<uint32_t>(uint32_t v) noexcept {
    int32_t r;
    std::memcpy(&r, &v, sizeof r);
    return r;
}

template <>
inline int32_t sample_to_line<float>(float v) noexcept {
    int32_t r;
    std::memcpy(&r, &v, sizeof r);
    return r;
}

/* The inverse keeps the low bits of a decoded sample, which the caller has
 * clamped to the range of the component's bit depth. */
template <typename T>
inline T line_to_sample(int32_t v) noexcept {
    using U = typename std::make_unsigned<T>::type;
    U bits = static_cast<U>(static_cast<uint32_t>(v));
    T r;
    std::memcpy(&r, &bits, sizeof r);
    return r;
}

template <>
inline float line_to_sample<float>(int32_t v) noexcept {
    float r;
    std::memcpy(&r, &v, sizeof r);
    return r;
}

/* Sample `index` (counted in samples) of the array at `base`. */
template <typename T>
inline T load_sample(const uint8_t *base, size_t index) noexcept {
    T v;
    std::memcpy(&v, base + index * sizeof(T), sizeof(T));
    return v;
}

template <typename T>
inline void store_sample(uint8_t *base, size_t index, T v) noexcept {
    std::memcpy(base + index * sizeof(T), &v, sizeof(T));
}

/* The element types of the arrays. */
enum class sample_type { int8, uint8, int16, uint16, int32, uint32, float32 };

/* The type of `itemsize` bytes (1, 2, or 4 for any other value). */
inline sample_type sample_type_of(int itemsize, bool is_signed, bool is_float) noexcept {
    switch (itemsize) {
    case 1:
        return is_signed ? sample_type::int8 : sample_type::uint8;
    case 2:
        return is_signed ? sample_type::int16 : sample_type::uint16;
    default:
        if (is_float) {
            return sample_type::float32;
        }
        return is_signed ? sample_type::int32 : sample_type::uint32;
    }
}

/* Calls `f` with a value of the C++ type of `t`, for templates over the
 * element type. */
template <typename F>
auto with_sample_type(sample_type t, F &&f) {
    switch (t) {
    case sample_type::int8:
        return f(int8_t());
    case sample_type::uint8:
        return f(uint8_t());
    case sample_type::int16:
        return f(int16_t());
    case sample_type::uint16:
        return f(uint16_t());
    case sample_type::int32:
        return f(int32_t());
    case sample_type::uint32:
        return f(uint32_t());
    case sample_type::float32:
        break;
    }
    return f(float());
}

/* The values a sample of `bits` bits may hold in a line's 32-bit integers;
 * 32 bits (and float32 bit patterns) take them all. */
struct sample_range {
    int32_t lo;
    int32_t hi;
};

inline sample_range bit_depth_range(uint32_t bits, bool is_signed) noexcept {
    if (bits >= 32 || bits == 0) {
        return {INT32_MIN, INT32_MAX};
    }
    if (is_signed) {
        const int64_t half = int64_t(1) << (bits - 1);
        return {static_cast<int32_t>(-half), static_cast<int32_t>(half - 1)};
    }
    return {0, static_cast<int32_t>((int64_t(1) << bits) - 1)};
}

/* Whether all of a line's samples lie in `range`. Written without early exit
 * so that the compiler can vectorise it. */
inline bool line_in_range(const int32_t *v, size_t n, const sample_range &range) noexcept {
    int32_t lo = range.lo, hi = range.hi;
    for (size_t x = 0; x < n; x++) {
        lo = std::min(lo, v[x]);
        hi = std::max(hi, v[x]);
    }
    return lo == range.lo && hi == range.hi;
}

/* Where the samples of an image, or of one tile of it, lie in a dense
 * C-order array, counted in samples: component c, row y, column x is at
 * origin + c * plane + y * row + x * step. */
struct window {
    size_t origin = 0;
    size_t row = 0;
    size_t plane = 0;
    size_t step = 0;
};

/* The whole of an array of (height, width), (samples, height, width) when
 * planar, or (height, width, samples). */
inline window dense_window(uint32_t height, uint32_t width, uint32_t samples,
                           bool planar) noexcept {
    window w;
    if (planar || samples == 1) {
        w.row = width;
        w.plane = static_cast<size_t>(height) * width;
        w.step = 1;
    } else {
        w.row = static_cast<size_t>(width) * samples;
        w.plane = 1;
        w.step = samples;
    }
    return w;
}

/* The part of `w` that starts at row y, column x. */
inline window sub_window(window w, size_t y, size_t x) noexcept {
    w.origin += y * w.row + x * w.step;
    return w;
}

}  // namespace j2k
}  // namespace vexlora

#endif
