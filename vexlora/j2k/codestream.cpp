/* j2k: a check of HTJ2K codestreams, run before OpenJPH sees them. See
 * codestream.h for the contract.
 *
 * The walk follows OpenJPH's reader step by step, because what matters is
 * where OpenJPH will be, not where a conforming reader would be: its marker
 * search takes bytes in pairs and skips anything that is not a marker it
 * looks for, a failed seek leaves the position where it was, and the bytes
 * left in a tile-part are a 32-bit count that may wrap. */
#include "codestream.h"

#include "bytes.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace vexlora {
namespace j2k {

namespace {

/* Marker codes, second byte. */
enum : uint8_t {
    SOC = 0x4F,
    SIZ = 0x51,
    CAP = 0x50,
    PRF = 0x56,
    CPF = 0x59,
    COD = 0x52,
    COC = 0x53,
    QCD = 0x5C,
    QCC = 0x5D,
    RGN = 0x5E,
    POC = 0x5F,
    PPM = 0x60,
    TLM = 0x55,
    PLM = 0x57,
    CRG = 0x63,
    COM = 0x64,
    DFS = 0x72,
    ATK = 0x79,
    NLT = 0x76,
    SOT = 0x90,
    SOD = 0x93,
    EOC = 0xD9,
    PPT = 0x61,
    PLT = 0x58,
    SOP = 0x91,
    EPH = 0x92,
};

/* Thrown inside the walk; caught in check_codestream. */
struct stop {
    verdict outcome;
    std::string message;
    size_t safe_point = SIZE_MAX; /* set for refusals inside a tile-part */
};

[[noreturn]] void refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void malformed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

void refuse(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    throw stop{verdict::refused, text};
}

void malformed(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    throw stop{verdict::malformed, text};
}

/* A read position over the data with the semantics of OpenJPH's memory
 * file: short reads at the end, seeks that fail outside [0, size] and then
 * leave the position unchanged. */
struct cursor {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    bool eof() const { return pos >= size; }
    size_t left() const { return pos < size ? size - pos : 0; }

    /* Reads up to n bytes; returns how many. */
    size_t read(uint8_t *dst, size_t n) {
        n = std::min(n, left());
        if (n != 0 && dst != nullptr) {
            std::memcpy(dst, data + pos, n);
        }
        pos += n;
        return n;
    }
    bool u8(uint32_t &v) {
        uint8_t b;
        if (read(&b, 1) != 1) {
            return false;
        }
        v = b;
        return true;
    }
    bool u16(uint32_t &v) {
        uint8_t b[2];
        if (read(b, 2) != 2) {
            return false;
        }
        v = get_be16(b);
        return true;
    }
    bool u32(uint32_t &v) {
        uint8_t b[4];
        if (read(b, 4) != 4) {
            return false;
        }
        v = get_be32(b);
        return true;
    }
    bool seek_cur(int64_t offset) {
        const int64_t target = int64_t(pos) + offset;
        if (target < 0 || uint64_t(target) > size) {
            return false;
        }
        pos = size_t(target);
        return true;
    }
    bool seek_set(uint64_t target) {
        if (target > size) {
            return false;
        }
        pos = size_t(target);
        return true;
    }
};

/* OpenJPH's marker search: bytes are taken one at a time, and the byte after
 * an FF is compared with the wanted codes (and consumed either way). Returns
 * the index in `codes` or -1 at the end of the data. */
int find_marker(cursor &c, const uint8_t *codes, int count) {
    while (!c.eof()) {
        uint8_t b;
        if (c.read(&b, 1) != 1) {
            return -1;
        }
        if (b == 0xFF) {
            if (c.read(&b, 1) != 1) {
                return -1;
            }
            for (int i = 0; i < count; i++) {
                if (b == codes[i]) {
                    return i;
                }
            }
        }
    }
    return -1;
}

/* OpenJPH's skipping of a marker segment: the length is read and the rest
 * skipped, where the skip may fail (and then does nothing) or go back. */
bool skip_segment(cursor &c) {
    uint32_t length;
    if (!c.u16(length)) {
        return false;
    }
    c.seek_cur(int64_t(length) - 2);
    return true;
}

uint32_t log2_ceil(uint32_t x) {
    uint32_t t = 31 - uint32_t(__builtin_clz(x));
    return t + ((x & (x - 1)) ? 1 : 0);
}

const char *progression_name(uint32_t p) {
    static const char *names[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    return p < 5 ? names[p] : "?";
}

/* ------------------------------------------------------------------------ */
/* Main header                                                              */
/* ------------------------------------------------------------------------ */

struct main_header_state {
    bool have_cod = false, have_qcd = false;
    coding_style cod;
    quantization qcd;
    std::vector<int> coc_of; /* per component: index in cocs, or -1 */
    std::vector<int> qcc_of;
    std::vector<coding_style> cocs;
    std::vector<quantization> qccs;
    bool dfs = false, atk = false;
};

void read_siz(cursor &c, codestream_info &info) {
    uint32_t lsiz, rsiz, csiz;
    if (!c.u16(lsiz)) {
        malformed("SIZ: segment cut short");
    }
    const int n = (int(lsiz) - 38) / 3;
    if (int(lsiz) != 38 + 3 * n) {
        malformed("SIZ: length %u does not fit whole components", lsiz);
    }
    if (!c.u16(rsiz)) {
        malformed("SIZ: segment cut short");
    }
    if ((rsiz & 0x4000) == 0) {
        malformed("SIZ: Rsiz does not mark an HTJ2K codestream");
    }
    uint32_t v[8];
    for (uint32_t &x : v) {
        if (!c.u32(x)) {
            malformed("SIZ: segment cut short");
        }
    }
    info.extent_x = v[0];
    info.extent_y = v[1];
    info.offset_x = v[2];
    info.offset_y = v[3];
    info.tile_w = v[4];
    info.tile_h = v[5];
    info.tile_x0 = v[6];
    info.tile_y0 = v[7];
    if (!c.u16(csiz)) {
        malformed("SIZ: segment cut short");
    }
    if (int(csiz) != n || csiz == 0) {
        malformed("SIZ: %u components in a segment for %d", csiz, n);
    }
    info.components.resize(csiz);
    for (uint32_t i = 0; i < csiz; i++) {
        uint32_t ssiz, xr, yr;
        if (!c.u8(ssiz) || !c.u8(xr) || !c.u8(yr)) {
            malformed("SIZ: segment cut short");
        }
        if ((ssiz & 0x7F) > 37 || xr == 0 || yr == 0) {
            malformed("SIZ: component %u has depth %u and subsampling (%u, %u)", i,
                      (ssiz & 0x7F) + 1, yr, xr);
        }
        info.components[i].bit_depth = (ssiz & 0x7F) + 1;
        info.components[i].is_signed = (ssiz & 0x80) != 0;
        info.components[i].dx = xr;
        info.components[i].dy = yr;
    }
    /* OpenJPH's own validity check of the geometry. */
    if (info.extent_x <= info.offset_x || info.extent_y <= info.offset_y) {
        malformed("SIZ: empty image (extent %u x %u, offset %u, %u)", info.extent_x, info.extent_y,
                  info.offset_x, info.offset_y);
    }
    if (info.tile_w == 0 || info.tile_h == 0) {
        malformed("SIZ: tile size %u x %u", info.tile_w, info.tile_h);
    }
    if (info.tile_x0 > info.offset_x || info.tile_y0 > info.offset_y ||
        uint32_t(info.tile_x0 + info.tile_w) <= info.offset_x ||
        uint32_t(info.tile_y0 + info.tile_h) <= info.offset_y) {
        malformed("SIZ: the first tile does not hold the image origin");
    }
}

/* COD (top == nullptr) or COC body after the component index. */
void read_coding_style(cursor &c, const char *name, uint32_t scod, coding_style &s, bool is_cod,
                       uint32_t length, size_t body_start) {
    uint32_t d, bw, bh, style, transform;
    if (!c.u8(d) || !c.u8(bw) || !c.u8(bh) || !c.u8(style) || !c.u8(transform)) {
        malformed("%s: segment cut short", name);
    }
    if (d > 32 || bw > 8 || bh > 8 || bw + bh > 8 || (style & 0x40) != 0x40 ||
        (style & 0xB7) != 0) {
        malformed("%s: unsupported code-block settings", name);
    }
    s.decompositions = d;
    s.log_block_w = bw + 2;
    s.log_block_h = bh + 2;
    s.has_precincts = (scod & 1) != 0;
    if (s.has_precincts) {
        for (uint32_t i = 0; i <= d; i++) {
            uint32_t p;
            if (!c.u8(p)) {
                malformed("%s: segment cut short", name);
            }
            if (i != 0 && ((p & 0x0F) == 0 || (p >> 4) == 0)) {
                malformed("%s: precinct size 1 at resolution %u", name, i);
            }
            s.precincts[i] = uint8_t(p);
        }
    }
    s.reversible = transform == 1;
    (void)is_cod;
    (void)length;
    (void)body_start;
}

void read_cod(cursor &c, codestream_info &info, main_header_state &st) {
    uint32_t lcod, scod, prog, layers, mct;
    if (!c.u16(lcod) || !c.u8(scod) || !c.u8(prog) || !c.u16(layers) || !c.u8(mct)) {
        malformed("COD: segment cut short");
    }
    if (layers != 1) {
        malformed("COD: %u quality layers (OpenJPH reads one)", layers);
    }
    read_coding_style(c, "COD", scod, st.cod, true, lcod, 0);
    if (lcod != 12 + ((scod & 1) ? 1 + st.cod.decompositions : 0)) {
        malformed("COD: length %u does not match its content", lcod);
    }
    /* OpenJPH takes the progression order as given and asserts on values
     * outside 0..4 when it sequences the packets of a tile. */
    if (prog > 4) {
        refuse("COD: progression order %u is not one of 0 to 4", prog);
    }
    info.progression = prog;
    info.layers = layers;
    info.colour_transform = mct == 1;
    info.uses_sop = (scod & 2) != 0;
    info.uses_eph = (scod & 4) != 0;
    st.have_cod = true;
}

void read_coc(cursor &c, codestream_info &info, main_header_state &st) {
    const uint32_t ncomp = uint32_t(info.components.size());
    uint32_t lcoc, comp, scoc;
    if (!c.u16(lcoc) || !(ncomp < 257 ? c.u8(comp) : c.u16(comp)) || !c.u8(scoc)) {
        malformed("COC: segment cut short");
    }
    coding_style s;
    read_coding_style(c, "COC", scoc, s, false, lcoc, 0);
    if (comp >= ncomp) {
        /* OpenJPH notes it and goes on; the style is never used. */
        return;
    }
    if (st.coc_of[comp] >= 0) {
        malformed("COC: two segments for component %u", comp);
    }
    st.coc_of[comp] = int(st.cocs.size());
    st.cocs.push_back(s);
}

void read_quantization(cursor &c, const char *name, uint32_t lqcd, uint32_t offset,
                       quantization &q) {
    uint32_t sqcd;
    if (!c.u8(sqcd)) {
        malformed("%s: segment cut short", name);
    }
    q.style = sqcd & 0x1F;
    q.guard_bits = sqcd >> 5;
    uint32_t n;
    if (q.style == 0) {
        n = uint32_t(uint16_t(lqcd - offset));
        if (n == 0 || n > 97 || lqcd != offset + n) {
            malformed("%s: length %u", name, lqcd);
        }
        for (uint32_t i = 0; i < n; i++) {
            uint32_t v;
            if (!c.u8(v)) {
                malformed("%s: segment cut short", name);
            }
            q.steps.push_back(uint16_t(v << 8));
        }
    } else if (q.style == 2) {
        n = uint32_t(uint16_t(lqcd - offset)) / 2;
        if (n == 0 || n > 97 || lqcd != offset + 2 * n) {
            malformed("%s: length %u", name, lqcd);
        }
        for (uint32_t i = 0; i < n; i++) {
            uint32_t v;
            if (!c.u16(v)) {
                malformed("%s: segment cut short", name);
            }
            q.steps.push_back(uint16_t(v));
        }
    } else {
        malformed("%s: quantization style %u", name, q.style);
    }
}

void read_qcc(cursor &c, codestream_info &info, main_header_state &st) {
    const uint32_t ncomp = uint32_t(info.components.size());
    uint32_t lqcc, comp;
    if (!c.u16(lqcc) || !(ncomp < 257 ? c.u8(comp) : c.u16(comp))) {
        malformed("QCC: segment cut short");
    }
    quantization q;
    read_quantization(c, "QCC", lqcc, ncomp < 257 ? 4 : 5, q);
    if (comp >= ncomp) {
        malformed("QCC: component %u of %u", comp, ncomp);
    }
    if (st.qcc_of[comp] >= 0) {
        malformed("QCC: two segments for component %u", comp);
    }
    st.qcc_of[comp] = int(st.qccs.size());
    st.qccs.push_back(q);
}

void read_nlt(cursor &c) {
    uint32_t length, comp, depth, type;
    if (!c.u16(length) || !c.u16(comp) || !c.u8(depth) || !c.u8(type)) {
        malformed("NLT: segment cut short");
    }
    if (length != 6 || (type != 3 && type != 0)) {
        malformed("NLT: unsupported type %u", type);
    }
}

/* Reads the main header up to and including the first SOT marker code. */
/* The bits OpenJPH sets aside for the coefficients of a component: its
 * largest Kmax over every step of the quantization segment (the steps
 * OpenJPH never uses count too), plus a sign bit and one spare bit. The
 * arithmetic is OpenJPH's, 32-bit and wrapping: an exponent of 0 in an
 * expounded step wraps to a small number, as it does there. */
uint32_t coefficient_precision(const quantization &q) {
    uint32_t bits = 0;
    for (const uint16_t step : q.steps) {
        const uint32_t exponent = step >> 11;
        const uint32_t t = q.style == 0 ? (exponent == 0 ? 0 : exponent - 1) : exponent - 1;
        bits = std::max(bits, t);
    }
    return bits + q.guard_bits + 2;
}

/* OpenJPH keeps a component's wavelet lines in 32 bits when its precision
 * fits and in 64 bits otherwise, choosing per component, while the
 * reversible colour transform asserts that its three inputs are alike. */
void check_colour_precision(const codestream_info &info) {
    if (!info.colour_transform || info.components.size() < 3) {
        return;
    }
    bool wide[3];
    for (int k = 0; k < 3; k++) {
        if (!info.styles[k].reversible) {
            return; /* mixed or irreversible: OpenJPH reports it or uses floats */
        }
        wide[k] = coefficient_precision(info.quants[k]) > 32;
    }
    if (wide[0] != wide[1] || wide[1] != wide[2]) {
        refuse("QCD/QCC: the colour transform joins components of %s, %s and %s coefficients",
               wide[0] ? "64-bit" : "32-bit", wide[1] ? "64-bit" : "32-bit",
               wide[2] ? "64-bit" : "32-bit");
    }
}

void read_main_header(cursor &c, codestream_info &info) {
    static const uint8_t soc[] = {SOC}, siz[] = {SIZ};
    static const uint8_t codes[] = {CAP, PRF, CPF, COD, COC, QCD, QCC, RGN, POC,
                                    PPM, TLM, PLM, CRG, COM, DFS, ATK, NLT, SOT};
    if (find_marker(c, soc, 1) != 0) {
        malformed("no SOC marker");
    }
    if (find_marker(c, siz, 1) != 0) {
        malformed("no SIZ marker");
    }
    read_siz(c, info);
    const size_t ncomp = info.components.size();
    main_header_state st;
    st.coc_of.assign(ncomp, -1);
    st.qcc_of.assign(ncomp, -1);
    for (;;) {
        const int i = find_marker(c, codes, int(sizeof codes));
        if (i < 0) {
            malformed("the data ends before the first tile-part");
        }
        const uint8_t code = codes[i];
        if (code == SOT) {
            break;
        }
        switch (code) {
        case COD:
            read_cod(c, info, st);
            break;
        case COC:
            if (!st.have_cod) {
                /* OpenJPH copies the COD settings it has: none yet. */
                refuse("COC: before the COD segment");
            }
            read_coc(c, info, st);
            break;
        case QCD: {
            uint32_t lqcd;
            if (!c.u16(lqcd)) {
                malformed("QCD: segment cut short");
            }
            st.qcd = quantization();
            read_quantization(c, "QCD", lqcd, 3, st.qcd);
            st.have_qcd = true;
            break;
        }
        case QCC:
            read_qcc(c, info, st);
            break;
        case NLT:
            read_nlt(c);
            break;
        case DFS:
            st.dfs = true;
            skip_segment(c);
            break;
        case ATK:
            st.atk = true;
            skip_segment(c);
            break;
        case CAP: {
            /* OpenJPH reads it and checks its length. */
            skip_segment(c);
            break;
        }
        default:
            skip_segment(c);
            break;
        }
    }
    if (!st.have_cod || !st.have_qcd) {
        malformed("the main header lacks a COD or QCD segment");
    }
    /* JPEG 2000 Part 2 wavelet settings: OpenJPH reads them, this check does not
     * model them, so it cannot vouch for what follows. */
    if (st.dfs || st.atk) {
        refuse("%s: wavelet decomposition settings that this reader does not support",
               st.dfs ? "DFS" : "ATK");
    }
    info.styles.resize(ncomp);
    info.quants.resize(ncomp);
    for (size_t k = 0; k < ncomp; k++) {
        info.styles[k] = st.coc_of[k] >= 0 ? st.cocs[size_t(st.coc_of[k])] : st.cod;
        info.quants[k] = st.qcc_of[k] >= 0 ? st.qccs[size_t(st.qcc_of[k])] : st.qcd;
    }
    check_colour_precision(info);
    /* Packet sequencing in OpenJPH runs resolutions up to the largest
     * decomposition count over all components and asserts when a component
     * has fewer, except in PCRL order. */
    uint32_t dmin = 33, dmax = 0;
    for (const coding_style &s : info.styles) {
        dmin = std::min(dmin, s.decompositions);
        dmax = std::max(dmax, s.decompositions);
    }
    /* OpenJPH sequences packets up to the largest decomposition count of
     * all components. In LRCP and RLCP order it asserts on a component with
     * fewer; in RPCL and CPRL order it visits resolutions the component does
     * not have, which this check does not model, so it cannot vouch for
     * them either. PCRL stays within each component's own count. */
    if (dmin != dmax && info.progression != 3) {
        refuse("COC: components with %u and %u decompositions in %s order", dmin, dmax,
               progression_name(info.progression));
    }
    info.main_header_length = c.pos - 2;
}

/* ------------------------------------------------------------------------ */
/* Geometry, as OpenJPH computes it (32-bit arithmetic that may wrap)       */
/* ------------------------------------------------------------------------ */

struct rect32 {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    uint32_t w() const { return x1 - x0; }
    uint32_t h() const { return y1 - y0; }
};

uint32_t div_ceil32(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}

rect32 tile_rect(const codestream_info &info, uint32_t tx, uint32_t ty) {
    rect32 r;
    const uint32_t x0 = info.tile_x0 + tx * info.tile_w, x1 = x0 + info.tile_w;
    const uint32_t y0 = info.tile_y0 + ty * info.tile_h, y1 = y0 + info.tile_h;
    r.x0 = std::max(x0, info.offset_x);
    r.x1 = r.x0 + (std::min(x1, info.extent_x) - r.x0);
    r.y0 = std::max(y0, info.offset_y);
    r.y1 = r.y0 + (std::min(y1, info.extent_y) - r.y0);
    return r;
}

rect32 component_rect(const rect32 &t, const component_info &c) {
    rect32 r;
    r.x0 = div_ceil32(t.x0, c.dx);
    r.x1 = div_ceil32(t.x1, c.dx);
    r.y0 = div_ceil32(t.y0, c.dy);
    r.y1 = div_ceil32(t.y1, c.dy);
    return r;
}

/* Resolution `r` of a tile-component with `d` decompositions. */
rect32 resolution_rect(const rect32 &comp, uint32_t d, uint32_t r) {
    rect32 x = comp;
    for (uint32_t k = r; k < d; k++) {
        x.x0 = (x.x0 + 1) >> 1;
        x.x1 = (x.x1 + 1) >> 1;
        x.y0 = (x.y0 + 1) >> 1;
        x.y1 = (x.y1 + 1) >> 1;
    }
    return x;
}

rect32 band_rect(const rect32 &res, uint32_t r, uint32_t band) {
    if (r == 0) {
        return res;
    }
    rect32 b;
    b.x0 = (res.x0 - (band & 1) + 1) >> 1;
    b.x1 = (res.x1 - (band & 1) + 1) >> 1;
    b.y0 = (res.y0 - (band >> 1) + 1) >> 1;
    b.y1 = (res.y1 - (band >> 1) + 1) >> 1;
    return b;
}

struct band_layout {
    bool empty = true;
    rect32 rect;
    uint32_t xcb = 0, ycb = 0; /* code-block size in this band, log2 */
    uint32_t blocks_w = 0, blocks_h = 0;
    uint32_t kmax = 0;
};

band_layout layout_band(const codestream_info &info, uint32_t comp, const rect32 &res, uint32_t r,
                        uint32_t band) {
    band_layout b;
    b.rect = band_rect(res, r, band);
    b.empty = b.rect.w() == 0 || b.rect.h() == 0;
    if (b.empty) {
        return b;
    }
    const coding_style &s = info.styles[comp];
    const uint32_t off = r ? 1 : 0;
    b.xcb = std::min(s.log_block_w, s.log_precinct_w(r) - off);
    b.ycb = std::min(s.log_block_h, s.log_precinct_h(r) - off);
    b.blocks_w = ((b.rect.x1 + (1u << b.xcb) - 1) >> b.xcb) - (b.rect.x0 >> b.xcb);
    b.blocks_h = ((b.rect.y1 + (1u << b.ycb) - 1) >> b.ycb) - (b.rect.y0 >> b.ycb);
    b.kmax = info.quants[comp].kmax(r, band);
    return b;
}

/* Saturating arithmetic for the allocation estimate. */
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a + b < a ? UINT64_MAX : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) {
        return UINT64_MAX;
    }
    return a * b;
}

/* Bytes per sample of the wavelet and code-block buffers: OpenJPH works in
 * 64 bits when 32 may not hold the coefficients. */
uint64_t precision_bytes(const codestream_info &info, uint32_t comp) {
    const uint32_t depth = info.components[comp].bit_depth;
    const uint32_t guard = info.quants[comp].guard_bits;
    return depth + guard + 2 > 32 ? 8 : 4;
}

/* Roughly what OpenJPH allocates for one tile before decoding it: the
 * objects of each resolution and subband, their line buffers, and one
 * nominal-size code-block buffer per code-block column of each subband. */
uint64_t tile_allocation(const codestream_info &info, const rect32 &tile) {
    uint64_t total = 1024;
    for (uint32_t c = 0; c < info.components.size(); c++) {
        const rect32 comp = component_rect(tile, info.components[c]);
        const coding_style &s = info.styles[c];
        const uint64_t sample = precision_bytes(info, c);
        total = sat_add(total, 512 + sat_mul(uint64_t(comp.w()) + 1, 3 * sample));
        for (uint32_t r = 0; r <= s.decompositions; r++) {
            const rect32 res = resolution_rect(comp, s.decompositions, r);
            total = sat_add(total, 1024 + sat_mul(uint64_t(res.w()) + 1, 3 * sample));
            if (res.w() != 0 && res.h() != 0) {
                const uint32_t pw = s.log_precinct_w(r), ph = s.log_precinct_h(r);
                const uint64_t npw = ((uint64_t(res.x1) + (1ull << pw) - 1) >> pw) - (res.x0 >> pw);
                const uint64_t nph = ((uint64_t(res.y1) + (1ull << ph) - 1) >> ph) - (res.y0 >> ph);
                total = sat_add(total, sat_mul(sat_mul(npw, nph), 128));
            }
            for (uint32_t band = r ? 1 : 0; band < (r ? 4u : 1u); band++) {
                const band_layout b = layout_band(info, c, res, r, band);
                if (b.empty) {
                    continue;
                }
                const uint64_t stride = ((1ull << b.xcb) + 7) & ~uint64_t(7);
                const uint64_t block = sat_mul(stride << b.ycb, sample);
                total = sat_add(total, sat_mul(b.blocks_w, sat_add(block, 64)));
                total = sat_add(total, sat_mul(uint64_t(b.blocks_w) * b.blocks_h, 48));
                total = sat_add(total, sat_mul(uint64_t(b.rect.w()) + 1, sample));
            }
        }
    }
    return total;
}

uint64_t tile_image_bytes(const codestream_info &info, const rect32 &tile) {
    uint64_t total = 0;
    for (const component_info &ci : info.components) {
        const rect32 comp = component_rect(tile, ci);
        const uint64_t sample = ci.bit_depth <= 8 ? 1 : ci.bit_depth <= 16 ? 2 : 4;
        total = sat_add(total, sat_mul(sat_mul(comp.w(), comp.h()), sample));
    }
    return total;
}

constexpr uint64_t base_allowance = uint64_t(256) << 20;
constexpr uint64_t allowance_factor = 128;
constexpr uint64_t missing_units_floor = 2048;

/* Refuses a structure out of proportion to the image in tiles with data.
 * The cheap product of tiles, components and resolutions is tested first,
 * so that the exact sum is never computed over an absurd structure. */
void check_proportion(codestream_info &info, const std::vector<bool> &has_data) {
    const uint64_t tiles = uint64_t(info.tiles_across) * info.tiles_down;
    uint64_t present = 0;
    for (uint32_t t = 0; t < tiles; t++) {
        if (has_data[t]) {
            const rect32 r = tile_rect(info, t % info.tiles_across, t / info.tiles_across);
            present = sat_add(present, tile_image_bytes(info, r));
        }
    }
    const uint64_t allowed = sat_add(base_allowance, sat_mul(present, allowance_factor));
    info.allowed_allocation = allowed;
    uint64_t per_tile = 0;
    for (const coding_style &s : info.styles) {
        per_tile += s.decompositions + 1;
    }
    const uint64_t units = sat_mul(tiles, per_tile);
    /* OpenJPH spends about 0.2 ms on each tile-component resolution of a
     * tile even when the tile has no data (it decodes it as zeros). */
    uint64_t with_data = 0;
    for (uint32_t t = 0; t < tiles; t++) {
        with_data += has_data[t] ? 1 : 0;
    }
    const uint64_t missing_units = (tiles - with_data) * per_tile;
    const uint64_t missing_allowed =
        std::max<uint64_t>(missing_units_floor, 4 * with_data * per_tile);
    if (missing_units > missing_allowed) {
        refuse("SOT: %llu of %llu tiles have no tile-part; decoding them would take time out "
               "of proportion to the data (bound: %llu tile-component resolutions without data, "
               "or 4 times those with data)",
               (unsigned long long)(tiles - with_data), (unsigned long long)tiles,
               (unsigned long long)missing_units_floor);
    }
    /* Every resolution of every tile-component costs OpenJPH at least this. */
    constexpr uint64_t unit_cost = 1024;
    if (sat_mul(units, unit_cost) > allowed) {
        refuse("SIZ/COD: %llu tiles x %zu components with up to %u resolutions are out of "
               "proportion to the image data present (%llu bytes in tiles with data)",
               (unsigned long long)tiles, info.components.size(),
               info.styles.empty() ? 0 : info.styles[0].decompositions + 1,
               (unsigned long long)present);
    }
    uint64_t total = 0;
    for (uint32_t t = 0; t < tiles && total <= allowed; t++) {
        const rect32 r = tile_rect(info, t % info.tiles_across, t / info.tiles_across);
        total = sat_add(total, tile_allocation(info, r));
    }
    info.expected_allocation = total;
    if (total > allowed) {
        refuse("SIZ/COD: decoding would set up more than %llu MiB for %llu tiles, out of "
               "proportion to the %llu bytes of image in tiles with data (bound: 256 MiB + "
               "128 times that)",
               (unsigned long long)(allowed >> 20), (unsigned long long)tiles,
               (unsigned long long)present);
    }
}

/* ------------------------------------------------------------------------ */
/* Packet headers                                                           */
/* ------------------------------------------------------------------------ */

/* Where the packet walk gave up, as OpenJPH would: its "throw" inside a
 * tile-part (caught there) rather than a refusal. */
struct packet_error {
    const char *what;
};

/* A header-only walk that ran out of its budget. */
struct out_of_budget {};

/* OpenJPH's packet-header bit reader, over the cursor. */
struct bit_reader {
    cursor *c;
    uint32_t tmp = 0;
    int avail = 0;
    bool unstuff = false;
    uint32_t bytes_left = 0;

    bool read_byte() {
        if (bytes_left > 0) {
            uint8_t t = 0;
            if (c->read(&t, 1) != 1) {
                throw packet_error{"error reading from file"};
            }
            tmp = t;
            avail = 8 - unstuff;
            unstuff = t == 0xFF;
            --bytes_left;
            return true;
        }
        tmp = 0;
        avail = 8 - unstuff;
        unstuff = false;
        return false;
    }
    bool bit(uint32_t &b) {
        bool ok = true;
        if (avail == 0) {
            ok = read_byte();
        }
        b = (tmp >> --avail) & 1;
        return ok;
    }
    bool bits(int n, uint32_t &v) {
        v = 0;
        bool ok = true;
        while (n) {
            if (avail == 0) {
                ok = read_byte();
            }
            const int k = std::min(avail, n);
            v <<= k;
            avail -= k;
            n -= k;
            v |= (tmp >> avail) & ((1u << k) - 1);
        }
        return ok;
    }
};

/* Where in the codestream the walk is, for messages. */
struct place {
    uint32_t tile, comp, res, band = 0, bx = 0, by = 0;
};

struct walker {
    walker(codestream_info &i, cursor &cur, const check_options &o) : info(i), c(cur), opt(o) {}

    codestream_info &info;
    cursor &c;
    const check_options &opt;

    /* Per tile with data: the next tile-part index and, per component and
     * resolution, the next precinct. */
    struct tile_state {
        bool created = false;
        uint32_t next_tile_part = 0;
        std::vector<std::vector<uint32_t>> next_precinct; /* [comp][res] */
    };
    std::vector<tile_state> tiles;
    /* Code-blocks and tile resolutions the packet walk may still visit:
     * about 64 per byte of data for a header-only walk (which has no
     * allocation bound in front of it), 1024 per byte and 4 Mi more when
     * decoding. */
    uint64_t budget = UINT64_MAX;
    /* Charges n units of work (code-blocks listed by a packet header, tile
     * structures set up) to the budget. A header-only walk that runs out
     * stops quietly; a decoding walk gets false, and refuses. */
    bool spend(uint64_t n) {
        if (n > budget) {
            if (opt.headers_only) {
                throw out_of_budget{};
            }
            return false;
        }
        budget -= n;
        return true;
    }
    std::vector<uint8_t> scratch;    /* tag tree values and flags */
    std::vector<uint8_t> block_data; /* one code-block's bytes */

    struct resolution_view {
        rect32 rect;
        uint32_t log_pw, log_ph;
        uint32_t npw = 0, nph = 0;
        uint32_t res_ds_x, res_ds_y;
        band_layout bands[4];
        bool skipped;
    };

    resolution_view view(uint32_t t, uint32_t comp, uint32_t r) const {
        resolution_view v;
        const rect32 tr = tile_rect(info, t % info.tiles_across, t / info.tiles_across);
        const component_info &ci = info.components[comp];
        const coding_style &s = info.styles[comp];
        const rect32 cr = component_rect(tr, ci);
        v.rect = resolution_rect(cr, s.decompositions, r);
        v.log_pw = s.log_precinct_w(r);
        v.log_ph = s.log_precinct_h(r);
        if (v.rect.x0 != v.rect.x1 && v.rect.y0 != v.rect.y1) {
            v.npw = ((v.rect.x1 + (1u << v.log_pw) - 1) >> v.log_pw) - (v.rect.x0 >> v.log_pw);
            v.nph = ((v.rect.y1 + (1u << v.log_ph) - 1) >> v.log_ph) - (v.rect.y0 >> v.log_ph);
        }
        v.res_ds_x = ci.dx << (s.decompositions - r);
        v.res_ds_y = ci.dy << (s.decompositions - r);
        for (uint32_t b = r ? 1 : 0; b < (r ? 4u : 1u); b++) {
            v.bands[b] = layout_band(info, comp, v.rect, r, b);
        }
        v.skipped = r + opt.skip_data > s.decompositions;
        return v;
    }

    /* Top-left corner, in image coordinates, of the next precinct of a
     * resolution; false when the resolution has none left. */
    bool top_left(uint32_t t, uint32_t comp, uint32_t r, uint64_t &x, uint64_t &y) {
        const coding_style &s = info.styles[comp];
        /* OpenJPH walks down from the full resolution and stays there for
         * a resolution number above the component's decompositions. */
        const uint32_t rr = r > s.decompositions ? s.decompositions : r;
        const resolution_view v = view(t, comp, rr);
        const uint64_t idx = tiles[t].next_precinct[comp][rr];
        if (idx >= uint64_t(v.npw) * v.nph) {
            return false;
        }
        const uint32_t px = uint32_t(idx % v.npw), py = uint32_t(idx / v.npw);
        const uint64_t ppx0 =
            (uint64_t(v.rect.x0 >> v.log_pw) << v.log_pw) + (uint64_t(px) << v.log_pw);
        const uint64_t ppy0 =
            (uint64_t(v.rect.y0 >> v.log_ph) << v.log_ph) + (uint64_t(py) << v.log_ph);
        const rect32 tr = tile_rect(info, t % info.tiles_across, t / info.tiles_across);
        x = std::max<uint64_t>(uint32_t(v.res_ds_x * uint32_t(ppx0)), tr.x0);
        y = std::max<uint64_t>(uint32_t(v.res_ds_y * uint32_t(ppy0)), tr.y0);
        return true;
    }

    /* The next precinct of a position-driven order (RPCL, PCRL, CPRL):
     * among components [comp_first, comp_end), each at resolutions
     * res_first to res_last(component), the one whose next precinct starts
     * nearest the top of the tile, then nearest its left; ties go to the
     * earlier component, then the lower resolution. False when every one
     * of them has been read. */
    template <typename Last>
    bool nearest_precinct(uint32_t t, uint32_t comp_first, uint32_t comp_end, uint32_t res_first,
                          Last res_last, uint32_t &comp, uint32_t &res) {
        bool found = false;
        uint64_t bx = UINT64_MAX, by = UINT64_MAX, x, y;
        for (uint32_t c = comp_first; c < comp_end; c++) {
            for (uint32_t r = res_first; r <= res_last(c); r++) {
                if (top_left(t, c, r, x, y) && (y < by || (y == by && x < bx))) {
                    found = true;
                    bx = x;
                    by = y;
                    comp = c;
                    res = r;
                }
            }
        }
        return found;
    }

    /* Code-blocks of band b in precinct (px, py) of resolution view v. */
    void precinct_blocks(const resolution_view &v, uint32_t r, uint32_t b, uint32_t px, uint32_t py,
                         uint32_t &org_x, uint32_t &org_y, uint32_t &w, uint32_t &h) {
        const band_layout &bl = v.bands[b];
        const uint32_t xs = r ? 1 : 0, ys = r ? 1 : 0;
        const uint32_t pc_lft = (v.rect.x0 >> v.log_pw) << v.log_pw;
        const uint32_t pc_top = (v.rect.y0 >> v.log_ph) << v.log_ph;
        auto col_blocks = [&](uint32_t x) {
            uint32_t a = std::max(v.rect.x0, pc_lft + (x << v.log_pw));
            uint32_t e = std::min(v.rect.x1, pc_lft + ((x + 1) << v.log_pw));
            a = (a - (b & 1) + (1u << xs) - 1) >> xs;
            e = (e - (b & 1) + (1u << xs) - 1) >> xs;
            return ((e + (1u << bl.xcb) - 1) >> bl.xcb) - (a >> bl.xcb);
        };
        auto row_blocks = [&](uint32_t y) {
            uint32_t a = std::max(v.rect.y0, pc_top + (y << v.log_ph));
            uint32_t e = std::min(v.rect.y1, pc_top + ((y + 1) << v.log_ph));
            a = (a - (b >> 1) + (1u << ys) - 1) >> ys;
            e = (e - (b >> 1) + (1u << ys) - 1) >> ys;
            return ((e + (1u << bl.ycb) - 1) >> bl.ycb) - (a >> bl.ycb);
        };
        /* OpenJPH sums the counts of the precincts before this one; the
         * precinct edges fall on code-block edges, so the sum telescopes to
         * the block column (row) where this precinct starts. */
        {
            uint32_t a = std::max(v.rect.x0, pc_lft + (px << v.log_pw));
            a = (a - (b & 1) + (1u << xs) - 1) >> xs;
            org_x = (a >> bl.xcb) - (bl.rect.x0 >> bl.xcb);
            uint32_t e = std::max(v.rect.y0, pc_top + (py << v.log_ph));
            e = (e - (b >> 1) + (1u << ys) - 1) >> ys;
            org_y = (e >> bl.ycb) - (bl.rect.y0 >> bl.ycb);
        }
        w = col_blocks(px);
        h = row_blocks(py);
    }

    void parse_precinct(uint32_t t, uint32_t comp, uint32_t r, uint32_t &data_left);
    void parse_packet(uint32_t t, uint32_t comp, uint32_t r, uint32_t &data_left);
    void check_block(const place &p, uint32_t lengths1, size_t start, uint32_t available);
    void parse_tile_part(const tile_part &tp, uint32_t psot, uint64_t tile_start);
    void sequence(uint32_t t, uint32_t &data_left);
};

/* The start of an HT code-block's cleanup segment as OpenJPH's block decoder
 * reads it: the MEL bit reader asserts that a byte after an FF byte is at
 * most 8F. In a valid segment neither the MEL nor the VLC bytes break this
 * (both stuff a zero bit after FF), so the whole MEL and VLC range is held to
 * it, with the decoder's own view of the last bytes. */
void walker::check_block(const place &p, uint32_t lcup, size_t start, uint32_t available) {
    if (lcup < 2) {
        return;
    }
    block_data.assign(lcup, 0);
    std::memcpy(block_data.data(), c.data + start, std::min<size_t>(available, lcup));
    const uint8_t *d = block_data.data();
    const int scup = (int(d[lcup - 1]) << 4) + (d[lcup - 2] & 0xF);
    if (scup < 2 || scup > int(lcup) || scup > 4079) {
        return; /* the decoder refuses the block itself */
    }
    const size_t mel = lcup - size_t(scup);
    for (size_t i = mel; i + 1 < lcup; i++) {
        uint32_t byte = d[i];
        if (i == lcup - 2) {
            byte |= 0xF; /* the decoder's view of the next-to-last byte */
        }
        if (byte == 0xFF && d[i + 1] > 0x8F) {
            refuse("tile %u, component %u, resolution %u, band %u, code-block (%u, %u): "
                   "byte %02X after FF in the MEL/VLC segment",
                   p.tile, p.comp, p.res, p.band, p.by, p.bx, d[i + 1]);
        }
    }
}

void walker::parse_precinct(uint32_t t, uint32_t comp, uint32_t r, uint32_t &data_left) {
    /* A refusal inside a packet makes its start the last safe point. */
    const size_t packet_start = c.pos;
    try {
        parse_packet(t, comp, r, data_left);
        /* Only a packet read to its end moves OpenJPH to the next one; after
         * an error, the next tile-part starts with the same precinct. */
        ++tiles[t].next_precinct[comp][r];
    } catch (stop &s) {
        if (s.safe_point == SIZE_MAX) {
            s.safe_point = packet_start;
        }
        throw;
    }
}

void walker::parse_packet(uint32_t t, uint32_t comp, uint32_t r, uint32_t &data_left) {
    const resolution_view v = view(t, comp, r);
    uint32_t &next = tiles[t].next_precinct[comp][r];
    const uint64_t count = uint64_t(v.npw) * v.nph;
    if (next >= count) {
        return;
    }
    const uint32_t px = next % v.npw, py = next / v.npw;

    bit_reader bb;
    bb.c = &c;
    bb.bytes_left = data_left;
    if (info.uses_sop && bb.bytes_left >= 2) {
        uint8_t m[2];
        if (c.read(m, 2) != 2) {
            throw packet_error{"error reading from file"};
        }
        if (m[0] == 0xFF && m[1] == SOP) {
            bb.bytes_left -= 2;
            if (bb.bytes_left >= 4) {
                uint32_t len = 0;
                if (!c.u16(len)) {
                    throw packet_error{"error reading from file"};
                }
                if (len != 4) {
                    throw packet_error{"something is wrong with SOP length"};
                }
                if (!c.seek_cur(2)) {
                    throw packet_error{"error seeking file"};
                }
                bb.bytes_left -= 4;
            } else {
                throw packet_error{"precinct truncated early"};
            }
        } else if (!c.seek_cur(-2)) {
            throw packet_error{"error seeking file"};
        }
    }

    struct block_header {
        uint32_t len0 = 0, len1 = 0;
    };
    std::vector<block_header> blocks[4];
    uint32_t org_x[4] = {}, org_y[4] = {}, bw[4] = {}, bh[4] = {};

    auto terminate = [&]() {
        if (bb.unstuff) {
            bb.read_byte();
        }
        if (bb.unstuff) {
            refuse("tile %u, component %u, resolution %u, precinct %u: the packet header ends "
                   "in FF FF",
                   t, comp, r, px + py * v.npw);
        }
        if (info.uses_eph && bb.bytes_left >= 2) {
            uint8_t m[2];
            if (c.read(m, 2) != 2) {
                throw packet_error{"error reading from file"};
            }
            bb.bytes_left -= 2;
            if (m[0] != 0xFF || m[1] != EPH) {
                throw packet_error{"should find EPH, but found something else"};
            }
        }
        bb.tmp = 0;
        bb.avail = 0;
    };

    bool empty_packet = true;
    for (uint32_t s = 0; s < 4; s++) {
        const band_layout &bl = v.bands[s];
        if (bl.empty || (r == 0) != (s == 0)) {
            continue;
        }
        precinct_blocks(v, r, s, px, py, org_x[s], org_y[s], bw[s], bh[s]);
        if (bw[s] == 0 || bh[s] == 0) {
            continue;
        }
        if (empty_packet) {
            uint32_t bit;
            bb.bit(bit);
            if (bit == 0) {
                terminate();
                data_left = bb.bytes_left;
                return;
            }
            empty_packet = false;
        }
        const uint32_t w = bw[s], h = bh[s];
        if (!spend(uint64_t(w) * h)) {
            refuse("tile %u, component %u, resolution %u, precinct %u: the packet headers list "
                   "more code-blocks than %zu bytes of data can hold",
                   t, comp, r, px + py * v.npw, c.size);
        }
        const uint32_t levels = 1 + std::max(log2_ceil(w), log2_ceil(h));
        /* Tag trees: level k has ceil(w / 2^k) x ceil(h / 2^k) nodes, plus
         * one root above the top level holding 0. */
        std::vector<size_t> base(levels + 1);
        size_t total = 0;
        for (uint32_t k = 0; k <= levels; k++) {
            base[k] = total;
            total += size_t((w + (1u << k) - 1) >> k) * ((h + (1u << k) - 1) >> k);
        }
        scratch.assign(total * 4, 0);
        uint8_t *inc = scratch.data(), *inc_set = inc + total;
        uint8_t *msb = inc_set + total, *msb_set = msb + total;
        auto node = [&](uint32_t x, uint32_t y, uint32_t k) {
            return base[k] + x + size_t(y) * ((w + (1u << k) - 1) >> k);
        };
        blocks[s].assign(size_t(w) * h, block_header());
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
                bool excluded = false;
                for (uint32_t cl = levels; cl > 0; --cl) {
                    const uint32_t k = cl - 1;
                    const size_t n = node(x >> k, y >> k, k);
                    excluded = inc[n] == 1;
                    if (excluded) {
                        break;
                    }
                    if (inc_set[n] == 0) {
                        uint32_t bit;
                        if (!bb.bit(bit)) {
                            data_left = 0;
                            throw packet_error{"error reading from file p1"};
                        }
                        excluded = bit == 0;
                        inc[n] = uint8_t(1 - bit);
                        inc_set[n] = 1;
                    }
                    if (excluded) {
                        break;
                    }
                }
                if (excluded) {
                    continue;
                }
                uint32_t mmsbs = 0;
                for (uint32_t lp1 = levels; lp1 > 0; --lp1) {
                    const uint32_t k = lp1 - 1;
                    mmsbs = msb[node(x >> lp1, y >> lp1, lp1)];
                    const size_t n = node(x >> k, y >> k, k);
                    if (msb_set[n] == 0) {
                        uint32_t bit = 0;
                        while (bit == 0) {
                            if (!bb.bit(bit)) {
                                data_left = 0;
                                throw packet_error{"error reading from file p2"};
                            }
                            mmsbs += 1 - bit;
                        }
                        msb[n] = uint8_t(mmsbs);
                        msb_set[n] = 1;
                    }
                }
                if (mmsbs > bl.kmax) {
                    throw packet_error{"missing msbs are larger than Kmax"};
                }
                uint32_t bit, passes = 1;
                if (!bb.bit(bit)) {
                    data_left = 0;
                    throw packet_error{"error reading from file p3"};
                }
                if (bit) {
                    passes = 2;
                    if (!bb.bit(bit)) {
                        data_left = 0;
                        throw packet_error{"error reading from file p4"};
                    }
                    if (bit) {
                        if (!bb.bits(2, bit)) {
                            data_left = 0;
                            throw packet_error{"error reading from file p5"};
                        }
                        passes = 3 + bit;
                        if (bit == 3) {
                            if (!bb.bits(5, bit)) {
                                data_left = 0;
                                throw packet_error{"error reading from file p6"};
                            }
                            passes = 6 + bit;
                            if (bit == 31) {
                                if (!bb.bits(7, bit)) {
                                    data_left = 0;
                                    throw packet_error{"error reading from file p7"};
                                }
                                passes = 37 + bit;
                            }
                        }
                    }
                }
                const uint32_t placeholders = (passes - 1) / 3 * 3;
                passes -= placeholders;
                int lblock = 3;
                bit = 1;
                while (bit) {
                    if (!bb.bit(bit)) {
                        data_left = 0;
                        throw packet_error{"error reading from file p8"};
                    }
                    lblock += int(bit);
                }
                const int nbits = lblock + 31 - __builtin_clz(placeholders + 1);
                if (nbits > 32) {
                    /* OpenJPH asserts on reads of more than 32 bits. */
                    refuse("tile %u, component %u, resolution %u, band %u, code-block (%u, "
                           "%u): a %d-bit segment length",
                           t, comp, r, s, y, x, nbits);
                }
                if (!bb.bits(nbits, bit)) {
                    data_left = 0;
                    throw packet_error{"error reading from file p9"};
                }
                if (bit < 2 || bit >= 65535) {
                    throw packet_error{"cleanup segment length"};
                }
                block_header &bh_ = blocks[s][size_t(y) * w + x];
                bh_.len0 = bit;
                if (passes > 1) {
                    const int n2 = lblock + (passes > 2 ? 1 : 0);
                    if (n2 > 32) {
                        refuse("tile %u, component %u, resolution %u, band %u, code-block "
                               "(%u, %u): a %d-bit segment length",
                               t, comp, r, s, y, x, n2);
                    }
                    if (!bb.bits(n2, bit)) {
                        data_left = 0;
                        throw packet_error{"error reading from file p10"};
                    }
                    if (bit >= 2047) {
                        throw packet_error{"refinement segment length"};
                    }
                    bh_.len1 = bit;
                }
            }
        }
    }
    if (empty_packet) {
        uint32_t bit;
        bb.bit(bit);
    }
    terminate();
    /* The code-block bytes. */
    for (uint32_t s = 0; s < 4; s++) {
        if (blocks[s].empty()) {
            continue;
        }
        for (uint32_t y = 0; y < bh[s]; y++) {
            for (uint32_t x = 0; x < bw[s]; x++) {
                const block_header &b = blocks[s][size_t(y) * bw[s] + x];
                const uint32_t n = b.len0 + b.len1;
                if (data_left == 0 || n == 0) {
                    continue;
                }
                if (v.skipped) {
                    const uint32_t want = std::min(n, bb.bytes_left);
                    if (c.seek_cur(want)) {
                        bb.bytes_left -= want;
                    } else if (want != 0 && bb.bytes_left != 0) {
                        /* OpenJPH asserts that the skip moved or that
                         * nothing was left. */
                        refuse("tile %u, component %u, resolution %u, band %u, code-block "
                               "(%u, %u): %u bytes of a skipped resolution past the end of "
                               "the data",
                               t, comp, r, s, org_y[s] + y, org_x[s] + x, want);
                    }
                    continue;
                }
                const size_t start = c.pos;
                const uint32_t want = std::min(n, bb.bytes_left);
                const uint32_t got = uint32_t(c.read(nullptr, want));
                bb.bytes_left -= got;
                place p{t, comp, r, s, org_x[s] + x, org_y[s] + y};
                check_block(p, b.len0, start, got);
                if (got != want) {
                    data_left = 0;
                }
            }
        }
    }
    data_left = bb.bytes_left;
}

void walker::sequence(uint32_t t, uint32_t &data_left) {
    const uint32_t ncomp = uint32_t(info.components.size());
    uint32_t maxd = 0;
    for (const coding_style &s : info.styles) {
        maxd = std::max(maxd, s.decompositions);
    }
    auto res_count = [&](uint32_t comp, uint32_t r) {
        const resolution_view v = view(t, comp, r);
        return uint64_t(v.npw) * v.nph;
    };
    const uint32_t prog = info.progression;
    if (prog == 0 || prog == 1) {
        const uint32_t top = maxd - opt.skip_data;
        for (uint32_t r = 0; r <= top; r++) {
            for (uint32_t comp = 0; comp < ncomp; comp++) {
                const uint64_t n = res_count(comp, r);
                while (data_left > 0 && tiles[t].next_precinct[comp][r] < n) {
                    parse_precinct(t, comp, r, data_left);
                }
            }
        }
        return;
    }
    uint32_t comp, r;
    if (prog == 2) {
        const uint32_t top = maxd - opt.skip_data;
        for (uint32_t res = 0; res <= top; res++) {
            auto fixed = [res](uint32_t) { return res; };
            while (data_left > 0 && nearest_precinct(t, 0, ncomp, res, fixed, comp, r)) {
                parse_precinct(t, comp, r, data_left);
            }
        }
        return;
    }
    if (prog == 3) {
        auto own = [this](uint32_t c) { return info.styles[c].decompositions; };
        while (data_left > 0 && nearest_precinct(t, 0, ncomp, 0, own, comp, r)) {
            parse_precinct(t, comp, r, data_left);
        }
        return;
    }
    auto all = [maxd](uint32_t) { return maxd; };
    for (uint32_t c = 0; c < ncomp; c++) {
        while (data_left > 0 && nearest_precinct(t, c, c + 1, 0, all, comp, r)) {
            parse_precinct(t, comp, r, data_left);
        }
    }
}

void walker::parse_tile_part(const tile_part &tp, uint32_t psot, uint64_t tile_start) {
    tile_state &ts = tiles[tp.tile];
    if (!ts.created) {
        uint64_t units = 0;
        for (const coding_style &st : info.styles) {
            units += st.decompositions + 1;
        }
        if (!spend(units)) {
            refuse("tile %u: more tiles than %zu bytes of data can hold", tp.tile, c.size);
        }
        ts.created = true;
        ts.next_precinct.resize(info.components.size());
        for (size_t k = 0; k < info.components.size(); k++) {
            ts.next_precinct[k].assign(info.styles[k].decompositions + 1, 0);
        }
    }
    if (tp.index != ts.next_tile_part) {
        if (!opt.resilient) {
            throw packet_error{"wrong tile part index"};
        }
        /* Resilient OpenJPH reads a repeated or out-of-order tile-part on
         * from a state this walk does not follow, and has aborted there:
         * decoding stops before it. */
        refuse("tile %u: tile-part %u where tile-part %u was due", tp.tile, tp.index,
               ts.next_tile_part);
    }
    ++ts.next_tile_part;
    const uint32_t payload = psot > 0 ? psot - 12 : 0;
    const uint64_t tile_end = tile_start + payload;
    /* OpenJPH counts the bytes left for packets as Psot less the header, in
     * 32 bits. A header that runs past the end Psot gives (its SOD found
     * beyond it) wraps that count round, and the packet reader runs on
     * into what follows, where it has been seen to abort. */
    if (psot > 0 && c.pos - tile_start > payload) {
        refuse("tile %u, tile-part %u: the header runs past the end that Psot %u gives",
               tp.tile, tp.index, psot);
    }
    uint32_t data_left = payload - uint32_t(c.pos - tile_start);
    if (data_left == 0) {
        return;
    }
    try {
        sequence(tp.tile, data_left);
    } catch (const packet_error &) {
        if (!opt.resilient) {
            throw;
        }
    }
    c.seek_set(tile_end);
}

/* OpenJPH's reading of the tile-parts (its codestream::read), with or
 * without the packets. Returns normally where OpenJPH would stop, by an
 * exception of its own or at the end. */
void walk_tile_parts(walker &wk, bool packets, std::vector<bool> &has_data) {
    codestream_info &info = wk.info;
    cursor &c = wk.c;
    const bool resilient = wk.opt.resilient;
    const uint32_t ntiles = info.tiles_across * info.tiles_down;
    static const uint8_t first_codes[] = {COD, COC, QCD, QCC, RGN, POC, PPT, PLT, COM, NLT, SOD};
    static const uint8_t other_codes[] = {POC, PPT, PLT, COM, NLT, SOD};
    static const uint8_t next_codes[] = {SOT, EOC};
    std::vector<uint8_t> next_index(packets ? 0 : ntiles, 0);
    for (;;) {
        const size_t sot_at = c.pos - 2;
        uint32_t lsot, isot = 0, psot = 0, tpsot = 0, tnsot = 0;
        bool read_ok = c.u16(lsot) && lsot == 10 && c.u16(isot) && isot != 0xFFFF && c.u32(psot) &&
                       c.u8(tpsot) && c.u8(tnsot);
        /* Where OpenJPH would stop with an error of its own. When only the
         * headers are read (OpenJPH does not see the tile-parts then), the
         * error is reported here instead. */
        auto library_error = [&](const char *fmt, uint32_t a = 0, uint32_t b = 0) {
            if (!packets && !resilient && wk.opt.headers_only) {
                malformed(fmt, a, b);
            }
        };
        if (!read_ok && !resilient) {
            library_error("error reading SOT marker segment");
            return;
        }
        if (read_ok) {
            const uint64_t tile_start = c.pos;
            const bool skip_tile = isot >= ntiles;
            if (skip_tile && !resilient) {
                library_error("wrong tile index");
                return;
            }
            if (!skip_tile) {
                if (tpsot != 0 && tnsot != 0 && tpsot >= tnsot && !resilient) {
                    library_error("error in tile part number, should be smaller than total "
                                  "number of tile parts");
                    return;
                }
                const bool first = tpsot == 0;
                const uint8_t *codes = first ? first_codes : other_codes;
                const int ncodes = first ? int(sizeof first_codes) : int(sizeof other_codes);
                bool sod = false;
                for (;;) {
                    const int i = find_marker(c, codes, ncodes);
                    if (i < 0) {
                        break;
                    }
                    const uint8_t code = codes[i];
                    if (code == SOD) {
                        sod = true;
                        break;
                    }
                    if (!skip_segment(c)) {
                        break;
                    }
                }
                if (!sod && !resilient) {
                    library_error("File terminated early before start of data is found for "
                                  "tile indexed %u and tile part %u",
                                  isot, tpsot);
                    return;
                }
                if (sod && wk.opt.skip_data > 0 && info.progression >= 3) {
                    /* When resolutions are skipped, OpenJPH still reads
                     * their packets in PCRL and CPRL order, seeks over
                     * their code-block bytes and asserts that the seek
                     * moved unless its count of bytes left in the tile-part
                     * is used up. A tile-part that claims more bytes than
                     * the data holds (cut short, a Psot of 0, or a Psot
                     * smaller than its own header) breaks that. */
                    const uint64_t header = c.pos - sot_at;
                    if (psot == 0 || psot < header || uint64_t(sot_at) + psot > c.size) {
                        char text[200];
                        snprintf(text, sizeof text,
                                 "tile %u, tile-part %u: Psot %u does not fit the data; "
                                 "resolutions cannot be skipped in it",
                                 isot, tpsot, psot);
                        throw stop{verdict::refused, text, sot_at};
                    }
                }
                if (sod && !resilient && !wk.opt.headers_only && psot != 0 &&
                    uint64_t(sot_at) + psot > c.size) {
                    /* Cut short. OpenJPH reads such a tile-part as far as the
                     * data goes and decodes the rest of it as if its bytes
                     * were there (an image partly wrong, and no error),
                     * where OpenJPEG refuses the file; outside resilient
                     * decoding it is refused here. */
                    char text[200];
                    snprintf(text, sizeof text,
                             "tile-part %u of tile %u at byte %zu runs past the end of the "
                             "data (Psot %u, %llu bytes left)",
                             tpsot, isot, sot_at, psot,
                             static_cast<unsigned long long>(c.size - sot_at));
                    throw stop{verdict::refused, text, sot_at};
                }
                if (sod) {
                    tile_part tp;
                    tp.tile = isot;
                    tp.index = tpsot;
                    tp.count = tnsot;
                    tp.offset = sot_at;
                    tp.data_offset = c.pos;
                    const uint64_t end = psot == 0 ? c.size : uint64_t(sot_at) + psot;
                    tp.length = size_t(std::min<uint64_t>(end, c.size) - sot_at);
                    has_data[isot] = true;
                    if (!packets) {
                        if (!resilient && tpsot != next_index[isot]) {
                            library_error("wrong tile part index");
                            return;
                        }
                        next_index[isot] = uint8_t(next_index[isot] + 1);
                        info.tile_parts.push_back(tp);
                        const uint32_t payload = psot > 0 ? psot - 12 : 0;
                        if (uint32_t(payload - uint32_t(c.pos - tile_start)) != 0) {
                            c.seek_set(tile_start + payload);
                        }
                    } else {
                        try {
                            wk.parse_tile_part(tp, psot, tile_start);
                        } catch (const packet_error &e) {
                            /* OpenJPH stops with an exception */
                            if (wk.opt.headers_only) {
                                malformed("tile %u, tile-part %u: %s", isot, tpsot, e.what);
                            }
                            return;
                        } catch (stop &s) {
                            if (s.safe_point == SIZE_MAX) {
                                s.safe_point = sot_at;
                            }
                            throw;
                        }
                    }
                }
            }
        }
        const int next = find_marker(c, next_codes, 2);
        if (next != 0) {
            return;
        }
    }
}

/* One full walk of `size` bytes. */
void walk(const uint8_t *data, size_t size, const check_options &opt, codestream_info &info) {
    cursor c{data, size};
    read_main_header(c, info);
    const uint32_t across = div_ceil32(info.extent_x - info.tile_x0, info.tile_w);
    const uint32_t down = div_ceil32(info.extent_y - info.tile_y0, info.tile_h);
    const uint64_t ntiles = uint64_t(across) * down;
    if (ntiles > 65535) {
        refuse("the number of tiles cannot exceed 65535");
    }
    if (ntiles == 0) {
        refuse("the number of tiles cannot be 0");
    }
    info.tiles_across = across;
    info.tiles_down = down;
    uint32_t maxd = 0;
    for (const coding_style &s : info.styles) {
        maxd = std::max(maxd, s.decompositions);
    }
    if (opt.skip_data > maxd) {
        malformed("skipres %u is more than the %u decompositions", opt.skip_data, maxd);
    }
    std::vector<bool> has_data(size_t(ntiles), false);
    const size_t after_main = c.pos;
    walker wk{info, c, opt};
    walk_tile_parts(wk, false, has_data);
    if (opt.headers_only) {
        wk.budget = 64 * uint64_t(size) + (1u << 20);
    } else {
        check_proportion(info, has_data);
        /* Reading a packet header costs OpenJPH (and this walk) time for
         * every code-block of the precinct, included or not, so that a few
         * bytes of packet headers over huge precincts take seconds. Real
         * codestreams list far fewer code-blocks than 4 Mi plus 1024 per
         * byte of data (an 8K x 8K RGB image of 64 x 64 code-blocks lists
         * about 65,000). */
        wk.budget = 1024 * uint64_t(size) + (1u << 22);
    }
    c.pos = after_main;
    wk.tiles.resize(size_t(ntiles));
    try {
        walk_tile_parts(wk, true, has_data);
    } catch (const out_of_budget &) {
    }
}

}  // namespace

uint32_t coding_style::log_precinct_w(uint32_t r) const {
    return has_precincts ? precincts[r] & 0x0Fu : 15u;
}

uint32_t coding_style::log_precinct_h(uint32_t r) const {
    return has_precincts ? uint32_t(precincts[r] >> 4) : 15u;
}

uint32_t quantization::kmax(uint32_t res, uint32_t band) const {
    if (steps.empty()) {
        return 0;
    }
    size_t idx = res ? (res - 1) * 3 + band : 0;
    if (idx >= steps.size()) {
        idx = steps.size() - 1;
    }
    uint32_t bits = steps[idx] >> 11;
    bits = bits == 0 ? 0 : bits - 1;
    return bits + guard_bits;
}

namespace {

check_result check_once(const uint8_t *data, size_t size, const check_options &options,
                        codestream_info &info) noexcept {
    check_result result;
    try {
        size_t length = size;
        /* In resilient mode a refusal inside a tile-part moves the end of the
         * data to that tile-part's start, and the shorter data is walked
         * again (what earlier tile-parts read may change with it). */
        for (int round = 0;; round++) {
            info = codestream_info();
            try {
                walk(data, length, options, info);
                info.safe_length = length;
                return result;
            } catch (const stop &s) {
                if (s.outcome != verdict::refused || !options.resilient || s.safe_point >= length ||
                    round >= 16) {
                    throw;
                }
                length = s.safe_point;
            }
        }
    } catch (const stop &s) {
        result.outcome = s.outcome;
        result.message = s.message;
    } catch (const std::bad_alloc &) {
        result.outcome = verdict::refused;
        result.message = "out of memory while checking the codestream";
    }
    return result;
}

}  // namespace

check_result check_codestream(const uint8_t *data, size_t size, const check_options &options,
                              codestream_info &info) noexcept {
    check_result result = check_once(data, size, options, info);
    if (result.outcome != verdict::ok || options.skip_data == 0 || options.headers_only) {
        return result;
    }
    /* The walk that skips resolutions has let through a codestream on which
     * OpenJPH, skipping the same resolutions in resilient mode, still
     * aborted on a segment length of more than 32 bits (found by fuzzing;
     * tests/regressions/htj2k_decode/crash-70e4...). So the data is also
     * walked with every resolution read, and the stricter answer is kept: a
     * refusal, or the shorter safe length, on which the skipping walk is
     * then repeated so that `info` describes the data OpenJPH will see. */
    check_options every = options;
    every.skip_data = 0;
    codestream_info full;
    const check_result strict = check_once(data, size, every, full);
    if (strict.outcome != verdict::ok) {
        return strict;
    }
    if (full.safe_length < info.safe_length) {
        result = check_once(data, full.safe_length, options, info);
    }
    return result;
}

}  // namespace j2k
}  // namespace vexlora
