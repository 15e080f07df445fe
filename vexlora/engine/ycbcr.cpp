// YCbCr samples to RGB as libtiff's TIFFReadRGBAImage converts them: its
// tables (tif_color.c, TIFFYCbCrToRGBInit, in 16-bit fixed point from the
// YCbCrCoefficients and ReferenceBlackWhite as floats) and its walk over
// the data units of subsampled data (tif_getimage.c).
#include "engine_private.h"

namespace engine {

namespace {

// one_half is 0.5 in 16.16 fixed point, added before a right shift so that the shift rounds to
// nearest instead of truncating.
constexpr int shift = 16;
constexpr int32_t one_half = int32_t(1) << (shift - 1);

// Rounds by adding 0.5 before the truncating cast, which gives the nearest value only for
// non-negative input; callers pass values clamped to [0, 2]. For example, fix(1.402f) gives 91881.
int32_t fix(float x) noexcept {
    return static_cast<int32_t>(double(x * 65536.0f) + 0.5);
}

// (!(f >= lo): a NaN is lo)
float clamp(float f, float lo, float hi) noexcept {
    return !(f >= lo) ? lo : f > hi ? hi : f;
}

// Table entries are bounded to plus or minus 4096, so fix(2.0) (131072) times an entry stays near
// 2^29, well inside 32 bits.
float clamp_wide(float f, float lo, float hi) noexcept {
    return f < lo ? lo : f > hi ? hi : f;
}

// A code c of the range [black, white] scaled to [0, range].
float code_to_value(int c, float black, float white, int range) noexcept {
    // A zero span would divide by zero, so 1 is used instead. With black 0, white 127 and range
    // 127, code x maps to x itself.
    const float span = white - black != 0 ? white - black : 1;
    return (static_cast<float>(c - static_cast<int32_t>(black)) * static_cast<float>(range)) / span;
}

uint8_t clamp_byte(int32_t v) noexcept {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The two green terms stay in 16.16, with one_half already in cb_g, so their sum is shifted and
// rounded once.
void to_rgb(const YCbCrTables &t, unsigned y, unsigned cb, unsigned cr, uint8_t *rgb) noexcept {
    const int32_t luma = t.y[y];
    rgb[0] = clamp_byte(luma + t.cr_r[cr]);
    rgb[1] = clamp_byte(luma + static_cast<int32_t>((t.cb_g[cb] + t.cr_g[cr]) >> shift));
    rgb[2] = clamp_byte(luma + t.cb_b[cb]);
}

}  // namespace

// With a luma red of 0.299, f1 is 1.402 and d1 is 91881. A luma[1] of zero makes f2 and f4
// infinite or NaN, which clamp turns into 2 or 0.
void ycbcr_tables(const float luma[3], const float reference[6], YCbCrTables &t) noexcept {
    const float f1 = 2 - 2 * luma[0];
    const int32_t d1 = fix(clamp(f1, 0.0f, 2.0f));
    const float f2 = luma[0] * f1 / luma[1];
    const int32_t d2 = -fix(clamp(f2, 0.0f, 2.0f));
    const float f3 = 2 - 2 * luma[2];
    const int32_t d3 = fix(clamp(f3, 0.0f, 2.0f));
    const float f4 = luma[2] * f3 / luma[1];
    const int32_t d4 = -fix(clamp(f4, 0.0f, 2.0f));
    for (int i = 0, x = -128; i < 256; i++, x++) {
        // Cb and Cr codes are centred on 128 within their reference range
        const auto cr = static_cast<int32_t>(
            clamp_wide(code_to_value(x, reference[4] - 128.0f, reference[5] - 128.0f, 127),
                       -128.0f * 32, 128.0f * 32));
        const auto cb = static_cast<int32_t>(
            clamp_wide(code_to_value(x, reference[2] - 128.0f, reference[3] - 128.0f, 127),
                       -128.0f * 32, 128.0f * 32));
        t.cr_r[i] = (d1 * cr + one_half) >> shift;
        t.cb_b[i] = (d3 * cb + one_half) >> shift;
        t.cr_g[i] = d2 * cr;
        t.cb_g[i] = d4 * cb + one_half;
        t.y[i] = static_cast<int32_t>(clamp_wide(
            code_to_value(x + 128, reference[0], reference[1], 255), -128.0f * 32, 128.0f * 32));
    }
}

// Each unit holds h times v luma bytes, then Cb and Cr. With h = v = 2, pixel row 3, column 5 lies
// in unit row 1 and unit 2, and takes luma p[3] and chroma p[4] and p[5].
void ycbcr_to_rgb(const YCbCrTables &t, const uint8_t *block, size_t rowbytes, unsigned h,
                  unsigned v, uint64_t units, uint64_t rows, uint64_t cols, uint8_t *dst,
                  size_t dst_stride) noexcept {
    const unsigned unit = h * v + 2;
    for (uint64_t r = 0; r < rows; r++, dst += dst_stride) {
        const uint64_t unit_row = r / v;
        const uint8_t *line = block + unit_row * rowbytes;
        const unsigned dy = static_cast<unsigned>(r % v) * h;
        const uint64_t units_before = unit_row * (rowbytes / unit);
        for (uint64_t c = 0; c < cols; c++) {
            const uint64_t u = c / h;
            uint8_t *rgb = dst + 3 * c;
            // units counts the units present; pixels of any later unit are written black rather
            // than read past the data.
            if (units_before + u >= units) {
                rgb[0] = rgb[1] = rgb[2] = 0;  // past the data's end
                continue;
            }
            const uint8_t *p = line + u * unit;
            to_rgb(t, p[dy + c % h], p[h * v], p[h * v + 1], rgb);
        }
    }
}

// to_rgb takes its three inputs by value before writing, so each pixel can be converted over
// itself.
void ycbcr_to_rgb_in_place(const YCbCrTables &t, uint8_t *pixels, uint64_t count) noexcept {
    for (uint64_t i = 0; i < count; i++, pixels += 3)
        to_rgb(t, pixels[0], pixels[1], pixels[2], pixels);
}

}  // namespace engine
