// The transforms after decoding: bit and byte order, the TIFF predictors,
// the unpacking of samples of other sizes than whole bytes.
#include "engine_private.h"

#include <cstring>

namespace engine {

namespace {

struct BitTable {
    uint8_t reversed[256];
    constexpr BitTable() : reversed() {
        for (int i = 0; i < 256; i++) {
            int r = 0;
            for (int b = 0; b < 8; b++)
                r |= ((i >> b) & 1) << (7 - b);
            reversed[i] = static_cast<uint8_t>(r);
        }
    }
};
constexpr BitTable bit_table;

template <typename T>
T swapped(T v) noexcept {
    if constexpr (sizeof(T) == 2)
        return __builtin_bswap16(v);
    else if constexpr (sizeof(T) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

template <typename T>
void byteswap_of(uint8_t *data, size_t n) noexcept {
    for (size_t i = 0; i < n; i++) {
        T v;
        std::memcpy(&v, data + i * sizeof(T), sizeof(T));
        v = swapped(v);
        std::memcpy(data + i * sizeof(T), &v, sizeof(T));
    }
}

// One row's running sums per sample, kept in registers: summing through
// the row in memory (each item plus the one `samples` before it) waits on
// the store before every load and took five times as long as libtiff's
// loop. S is the samples per pixel when known at compile time (1 to 4),
// else 0 and `samples` is used.
template <typename T, int S>
void accumulate_row(const uint8_t *src, uint8_t *dst, uint64_t cols, uint64_t samples) noexcept {
    if constexpr (S > 0) {
        T sum[S] = {};
        for (uint64_t c = 0; c < cols; c++, src += S * sizeof(T), dst += S * sizeof(T)) {
            for (int s = 0; s < S; s++) {
                T in;
                std::memcpy(&in, src + s * sizeof(T), sizeof(T));
                sum[s] = static_cast<T>(sum[s] + in);
                std::memcpy(dst + s * sizeof(T), &sum[s], sizeof(T));
            }
        }
    } else {
        const T *in = reinterpret_cast<const T *>(src);
        T *out = reinterpret_cast<T *>(dst);
        if (cols == 0)
            return;
        for (uint64_t s = 0; s < samples; s++)
            out[s] = in[s];
        for (uint64_t i = samples; i < cols * samples; i++)
            out[i] = static_cast<T>(in[i] + out[i - samples]);
    }
}

template <typename T>
void accumulate_of(const uint8_t *src, size_t src_stride, uint8_t *dst, size_t dst_stride,
                   uint64_t rows, uint64_t cols, uint64_t samples) noexcept {
    for (uint64_t r = 0; r < rows; r++, src += src_stride, dst += dst_stride) {
        switch (samples) {
        case 1:
            accumulate_row<T, 1>(src, dst, cols, 1);
            break;
        case 2:
            accumulate_row<T, 2>(src, dst, cols, 2);
            break;
        case 3:
            accumulate_row<T, 3>(src, dst, cols, 3);
            break;
        case 4:
            accumulate_row<T, 4>(src, dst, cols, 4);
            break;
        default:
            accumulate_row<T, 0>(src, dst, cols, samples);
            break;
        }
    }
}

// The float32 bits of a 24-bit float (1 sign bit, 7 exponent bits biased
// by 63, 16 fraction bits, the format Adobe's DNG and GDAL use): every such
// value, subnormals, infinities and NaNs included, is a float32 exactly.
uint32_t float24_bits(uint32_t v) noexcept {
    const uint32_t sign = (v >> 23 & 1) << 31;
    int exponent = v >> 16 & 0x7f;
    uint32_t fraction = v & 0xffff;
    if (exponent == 0x7f)
        return sign | 0x7f800000u | fraction << 7;
    if (exponent == 0) {
        if (fraction == 0)
            return sign;
        // a subnormal: normalised, the leading bit dropped
        exponent = 1;
        while (!(fraction & 0x10000)) {
            fraction <<= 1;
            exponent--;
        }
        fraction &= 0xffff;
    }
    return sign | static_cast<uint32_t>(exponent + 127 - 63) << 23 | fraction << 7;
}

}  // namespace

void reverse_bits(const uint8_t *src, uint8_t *dst, size_t n) noexcept {
    for (size_t i = 0; i < n; i++)
        dst[i] = bit_table.reversed[src[i]];
}

void byteswap(uint8_t *data, size_t n, unsigned itemsize) noexcept {
    switch (itemsize) {
    case 2:
        byteswap_of<uint16_t>(data, n);
        break;
    case 4:
        byteswap_of<uint32_t>(data, n);
        break;
    case 8:
        byteswap_of<uint64_t>(data, n);
        break;
    default:
        break;
    }
}

void accumulate(const uint8_t *src, size_t src_stride, uint8_t *dst, size_t dst_stride,
                uint64_t rows, uint64_t cols, uint64_t samples, unsigned itemsize) noexcept {
    switch (itemsize) {
    case 1:
        accumulate_of<uint8_t>(src, src_stride, dst, dst_stride, rows, cols, samples);
        break;
    case 2:
        accumulate_of<uint16_t>(src, src_stride, dst, dst_stride, rows, cols, samples);
        break;
    case 4:
        accumulate_of<uint32_t>(src, src_stride, dst, dst_stride, rows, cols, samples);
        break;
    default:
        accumulate_of<uint64_t>(src, src_stride, dst, dst_stride, rows, cols, samples);
        break;
    }
}

void undo_float_predictor(uint8_t *src, uint64_t rows, uint64_t cols, uint64_t samples,
                          unsigned itemsize, uint8_t *dst, size_t dst_stride) noexcept {
    const uint64_t items = cols * samples;
    const size_t rowbytes = items * itemsize;
    for (uint64_t r = 0; r < rows; r++, src += rowbytes, dst += dst_stride) {
        for (size_t i = samples; i < rowbytes; i++)
            src[i] = static_cast<uint8_t>(src[i] + src[i - samples]);
        // Byte plane b holds byte b (most significant first) of every item.
        for (uint64_t i = 0; i < items; i++) {
            uint8_t value[8];
            for (unsigned b = 0; b < itemsize; b++)
                value[itemsize - 1 - b] = src[b * items + i];
            std::memcpy(dst + i * itemsize, value, itemsize);
        }
    }
}

void unpack_samples(const uint8_t *src, uint64_t count, unsigned bits, Packing packing,
                    bool little24, unsigned itemsize, uint8_t *dst, size_t step) noexcept {
    if (bits == 1 && packing == Packing::uint && itemsize == 1) {
        for (uint64_t i = 0; i < count; i++, dst += step)
            *dst = (src[i >> 3] >> (7 - (i & 7))) & 1;
        return;
    }
    const uint32_t sign = uint32_t(1) << (bits - 1);
    const uint32_t mask = bits == 32 ? 0xffffffffu : (uint32_t(1) << bits) - 1;
    for (uint64_t i = 0; i < count; i++, dst += step) {
        uint32_t v;
        if (little24) {
            const uint8_t *p = src + 3 * i;
            v = p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        } else {
            // the bytes that hold bits [i * bits, (i + 1) * bits), at most 5
            const uint64_t first = i * bits;
            const uint8_t *p = src + (first >> 3);
            const unsigned skip = first & 7, n = (skip + bits + 7) / 8;
            uint64_t word = 0;
            for (unsigned b = 0; b < n; b++)
                word = word << 8 | p[b];
            v = static_cast<uint32_t>(word >> (8 * n - skip - bits)) & mask;
        }
        if (packing == Packing::sint)
            v = (v ^ sign) - sign;  // sign-extended
        else if (packing == Packing::float24)
            v = float24_bits(v);
        switch (itemsize) {
        case 1:
            *dst = static_cast<uint8_t>(v);
            break;
        case 2: {
            const uint16_t w = static_cast<uint16_t>(v);
            std::memcpy(dst, &w, 2);
            break;
        }
        default:
            std::memcpy(dst, &v, 4);
            break;
        }
    }
}

}  // namespace engine
