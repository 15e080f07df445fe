// Hi/lo packing and unpacking and the BGR-to-RGB swap, shared by ZSTD1 and
// CHUNKED; and the one allocator of the library.
#include "czi.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "pages.h"

namespace czi {

template <typename T>
Array<T> allocate(size_t count) noexcept {
    if (count > SIZE_MAX / sizeof(T))
        return Array<T>();
    const size_t bytes = count ? count * sizeof(T) : 1;
    Array<T> p(static_cast<T *>(std::malloc(bytes)));
    vx_advise_hugepages(p.get(), bytes);
    return p;
}

template Array<uint8_t> allocate<uint8_t>(size_t) noexcept;
template Array<uint32_t> allocate<uint32_t>(size_t) noexcept;
template Array<uint64_t> allocate<uint64_t>(size_t) noexcept;

// The buffers never overlap; saying so lets the compiler vectorize the
// general loops without a run-time overlap test. Stride 2, the 16-bit
// samples that hi/lo packing is made for, has an SSE2 path.
void hilo_pack(const uint8_t *__restrict src, uint8_t *__restrict dst, size_t n,
               size_t stride) noexcept {
    const size_t m = n / stride;
    if (stride == 2) {
        uint8_t *lo = dst, *hi = dst + m;
        size_t i = 0;
#ifdef __SSE2__
        // 16 items a step: split the 16-bit words into their low and high
        // bytes and narrow each half back to bytes.
        const __m128i low_bytes = _mm_set1_epi16(0x00ff);
        for (; i + 16 <= m; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i + 16));
            _mm_storeu_si128(
                reinterpret_cast<__m128i *>(lo + i),
                _mm_packus_epi16(_mm_and_si128(a, low_bytes), _mm_and_si128(b, low_bytes)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(hi + i),
                             _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
        }
#endif
        for (; i < m; i++) {
            lo[i] = src[2 * i];
            hi[i] = src[2 * i + 1];
        }
    } else if (m > 0) {
        // Without a whole item there is nothing to move; skipping keeps an
        // enormous stride over a few bytes from spinning through empty planes.
        for (size_t j = 0; j < stride; j++) {
            uint8_t *plane = dst + j * m;
            for (size_t i = 0; i < m; i++)
                plane[i] = src[i * stride + j];
        }
    }
    std::memcpy(dst + m * stride, src + m * stride, n - m * stride);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VX_HAVE_AVX2_UNPACK 1
namespace {

// 32 items a step with AVX2, for processors that have it (the build
// targets plain x86-64): interleave within each 128-bit lane, then put the
// lanes in order. Returns the items done.
__attribute__((target("avx2"))) size_t unpack2_avx2(const uint8_t *lo, const uint8_t *hi,
                                                    uint8_t *dst, size_t m) noexcept {
    size_t i = 0;
    for (; i + 32 <= m; i += 32) {
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lo + i));
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(hi + i));
        const __m256i a = _mm256_unpacklo_epi8(l, h);  // items 0-7 | 16-23
        const __m256i b = _mm256_unpackhi_epi8(l, h);  // items 8-15 | 24-31
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 2 * i),
                            _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 2 * i + 32),
                            _mm256_permute2x128_si256(a, b, 0x31));
    }
    return i;
}

bool have_avx2() noexcept {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

}  // namespace
#endif

namespace {

// dst[2i] = lo[i], dst[2i + 1] = hi[i] for i < m. `hi` may be the second
// half of `dst` itself (unpacking in place): every step loads its items
// before it stores, and a step's stores end at or before the first item of
// `hi` that a later step reads (2i + 2k <= m + i + k for i + k <= m), so
// nothing is overwritten before it is read.
void interleave2(const uint8_t *lo, const uint8_t *hi, uint8_t *dst, size_t m) noexcept {
    size_t i = 0;
#ifdef VX_HAVE_AVX2_UNPACK
    if (have_avx2())
        i = unpack2_avx2(lo, hi, dst, m);
#endif
#ifdef __SSE2__
    // 16 items a step: interleave 16 low with 16 high bytes.
    for (; i + 16 <= m; i += 16) {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lo + i));
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i), _mm_unpacklo_epi8(l, h));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i + 16), _mm_unpackhi_epi8(l, h));
    }
#endif
    for (; i < m; i++) {
        const uint8_t h = hi[i];
        dst[2 * i] = lo[i];
        dst[2 * i + 1] = h;
    }
}

}  // namespace

void hilo_unpack(const uint8_t *__restrict src, uint8_t *__restrict dst, size_t n,
                 size_t stride) noexcept {
    const size_t m = n / stride;
    if (stride == 2) {
        interleave2(src, src + m, dst, m);
    } else if (m > 0) {
        for (size_t j = 0; j < stride; j++) {
            const uint8_t *plane = src + j * m;
            for (size_t i = 0; i < m; i++)
                dst[i * stride + j] = plane[i];
        }
    }
    std::memcpy(dst + m * stride, src + m * stride, n - m * stride);
}

void hilo_unpack2_in_place(uint8_t *data, size_t n, uint8_t *scratch) noexcept {
    const size_t m = n / 2;
    std::memcpy(scratch, data, m);
    interleave2(scratch, data + m, data, m);
    // A last odd byte stays where it is.
}

void swap_bgr(uint8_t *data, size_t pixels, size_t samples, size_t itemsize) noexcept {
    const size_t stride = samples * itemsize;
    if (itemsize == 1) {
        const bool opaque = samples == 4;
        for (size_t p = 0; p < pixels; p++, data += stride) {
            const uint8_t t = data[0];
            data[0] = data[2];
            data[2] = t;
            if (opaque)
                data[3] = 255;
        }
        return;
    }
    for (size_t p = 0; p < pixels; p++, data += stride) {
        uint8_t *a = data, *b = data + 2 * itemsize;
        for (size_t k = 0; k < itemsize; k++) {
            const uint8_t t = a[k];
            a[k] = b[k];
            b[k] = t;
        }
    }
}

void swap_red_blue(uint8_t *data, size_t pixels, size_t samples, size_t itemsize) noexcept {
    const size_t stride = samples * itemsize;
    if (itemsize == 1) {
        for (size_t p = 0; p < pixels; p++, data += stride) {
            const uint8_t t = data[0];
            data[0] = data[2];
            data[2] = t;
        }
        return;
    }
    swap_bgr(data, pixels, samples, itemsize);  // wider samples: no alpha is touched
}

// An itemsize so large that a pixel's size overflows leaves only an empty
// buffer as a whole number of pixels.
bool swap_bgr_pixels(uint8_t *data, size_t bytes, size_t samples, size_t itemsize) noexcept {
    size_t pixel;
    if (__builtin_mul_overflow(samples, itemsize, &pixel))
        return bytes == 0;
    if (bytes % pixel != 0)
        return false;
    swap_bgr(data, bytes / pixel, samples, itemsize);
    return true;
}

}  // namespace czi
