// j2k/classic: classic (ISO 15444-1) codestreams through OpenJPEG (see classic.h).
#include "classic.h"

#include <openjpeg.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace vexlora {
namespace j2k {
namespace classic {

namespace {

// Owners of OpenJPEG's objects.
struct codec_free {
    // These deleters back the unique_ptr holders below, so every OpenJPEG object is freed on each
    // return path, including the early failures of open and describe.
    void operator()(opj_codec_t *c) const noexcept { opj_destroy_codec(c); }
};
struct stream_free {
    void operator()(opj_stream_t *s) const noexcept { opj_stream_destroy(s); }
};
struct image_free {
    void operator()(opj_image_t *i) const noexcept { opj_image_destroy(i); }
};
struct info_free {
    // opj_destroy_cstr_info takes the address of the pointer, hence &i on the local copy.
    void operator()(opj_codestream_info_v2_t *i) const noexcept { opj_destroy_cstr_info(&i); }
};
using codec_ptr = std::unique_ptr<opj_codec_t, codec_free>;
using stream_ptr = std::unique_ptr<opj_stream_t, stream_free>;
using image_ptr = std::unique_ptr<opj_image_t, image_free>;
using info_ptr = std::unique_ptr<opj_codestream_info_v2_t, info_free>;

// The codestream in memory, read by OpenJPEG through the callbacks below.
struct memory {
    const uint8_t *data;
    uint64_t size;
    // pos never exceeds size, because each callback below keeps it within [0, size]; read_bytes
    // and skip_bytes rely on this when they subtract.
    uint64_t pos;
};

OPJ_SIZE_T read_bytes(void *buffer, OPJ_SIZE_T n, void *user) {
    memory &m = *static_cast<memory *>(user);
    const uint64_t left = m.size - m.pos;
    if (left == 0)
        return static_cast<OPJ_SIZE_T>(-1);  // the end, as OpenJPEG expects it
    // A request larger than what remains is cut to it: asking for 100 bytes with 40 left copies
    // and returns 40.
    const uint64_t count = n < left ? n : left;
    std::memcpy(buffer, m.data + m.pos, static_cast<size_t>(count));
    m.pos += count;
    return static_cast<OPJ_SIZE_T>(count);
}

// Forward skips stop at the end (what is left counted); backward skips
// before the start fail.
OPJ_OFF_T skip_bytes(OPJ_OFF_T n, void *user) {
    memory &m = *static_cast<memory *>(user);
    if (n < 0) {
        // Negating as -(n + 1) + 1 keeps even the most negative n from overflowing: n = -5 gives 4
        // + 1 = 5 bytes back.
        const uint64_t back = static_cast<uint64_t>(-(n + 1)) + 1;
        if (back > m.pos)
            return -1;
        m.pos -= back;
        // A successful backward skip returns the negative count that was asked for.
        return n;
    }
    const uint64_t left = m.size - m.pos;
    // A forward skip at the very end fails, but a skip of zero there returns 0.
    if (left == 0 && n > 0)
        return -1;
    const uint64_t count = static_cast<uint64_t>(n) < left ? static_cast<uint64_t>(n) : left;
    m.pos += count;
    return static_cast<OPJ_OFF_T>(count);
}

OPJ_BOOL seek_bytes(OPJ_OFF_T to, void *user) {
    memory &m = *static_cast<memory *>(user);
    // Seeking to exactly size is allowed and leaves nothing to read.
    if (to < 0 || static_cast<uint64_t>(to) > m.size)
        return OPJ_FALSE;
    m.pos = static_cast<uint64_t>(to);
    return OPJ_TRUE;
}

// OpenJPEG's first error message; its messages end with a newline.
struct messages {
    std::string first;
    bool seen = false;
};

// Only the first message is kept and later calls are ignored; trailing newlines and spaces are
// trimmed.
void on_error(const char *text, void *user) {
    messages &m = *static_cast<messages *>(user);
    if (m.seen || text == nullptr)
        return;
    m.seen = true;
    // The copy may throw bad_alloc inside a callback called from OpenJPEG's C code, where the
    // exception must not escape; on failure the text is emptied so that fail uses its fallback.
    try {
        m.first = text;
        while (!m.first.empty() && (m.first.back() == '\n' || m.first.back() == ' '))
            m.first.pop_back();
    } catch (...) {
        m.first.clear();
    }
}

// Installed for warnings and info so that those messages are discarded.
void on_nothing(const char *, void *) {}

// One reading of a codestream: its stream, codec and messages.
struct reading {
    // mem and msgs are declared before the holders, so they are destroyed after them, because the
    // stream and codec keep pointers to both until freed. The holders are destroyed in reverse
    // order: image first, then codec, then stream.
    memory mem;
    messages msgs;
    stream_ptr stream;
    codec_ptr codec;
    image_ptr image;

    // Records OpenJPEG's first error, or `fallback` when it gave none.
    void fail(vx::Failure &f, const char *fallback) {
        // An empty text after trimming also falls back.
        if (msgs.seen && !msgs.first.empty()) {
            std::string text = "JPEG 2000 codestream: " + msgs.first;
            f.value(text.c_str());
        } else {
            f.value(fallback);
        }
    }

    bool open(const uint8_t *data, size_t size, unsigned numthreads, bool resilient,
              vx::Failure &f) {
        mem = memory{data, size, 0};
        // A 64 KiB read buffer; OPJ_TRUE makes it an input stream.
        stream.reset(opj_stream_create(1 << 16, OPJ_TRUE));
        codec.reset(opj_create_decompress(OPJ_CODEC_J2K));
        if (!stream || !codec) {
            f.memory("OpenJPEG decoder");
            return false;
        }
        opj_stream_set_user_data(stream.get(), &mem, nullptr);
        opj_stream_set_user_data_length(stream.get(), size);
        opj_stream_set_read_function(stream.get(), read_bytes);
        opj_stream_set_skip_function(stream.get(), skip_bytes);
        opj_stream_set_seek_function(stream.get(), seek_bytes);
        opj_set_error_handler(codec.get(), on_error, &msgs);
        opj_set_warning_handler(codec.get(), on_nothing, nullptr);
        opj_set_info_handler(codec.get(), on_nothing, nullptr);
        opj_dparameters_t parameters;
        opj_set_default_decoder_parameters(&parameters);
        if (!opj_setup_decoder(codec.get(), &parameters)) {
            fail(f, "OpenJPEG refused the decoder's parameters");
            return false;
        }
        opj_decoder_set_strict_mode(codec.get(), resilient ? OPJ_FALSE : OPJ_TRUE);
        // 0 runs on the calling thread; set always, so that OPJ_NUM_THREADS
        // in the environment changes nothing.
        opj_codec_set_threads(codec.get(), numthreads > 1 ? static_cast<int>(numthreads) : 0);
        opj_image_t *image_raw = nullptr;
        const OPJ_BOOL ok = opj_read_header(stream.get(), codec.get(), &image_raw);
        // The image is taken into its holder before ok is tested, so an image returned with a
        // failed read is still freed.
        image.reset(image_raw);
        if (!ok || !image) {
            fail(f, "JPEG 2000 codestream: its main header cannot be read");
            return false;
        }
        return true;
    }
};

const char *order_name(OPJ_PROG_ORDER order) {
    switch (order) {
    case OPJ_LRCP:
        return "LRCP";
    case OPJ_RLCP:
        return "RLCP";
    case OPJ_RPCL:
        return "RPCL";
    case OPJ_PCRL:
        return "PCRL";
    case OPJ_CPRL:
        return "CPRL";
    default:
        // Unknown orders give an empty prog_order.
        return "";
    }
}

// The facts of the image read, and the refusal of what is not decoded.
bool describe(reading &r, header &h, vx::Failure &f) {
    // Needs open to have succeeded, so that r.image is set.
    const opj_image_t &img = *r.image;
    if (img.numcomps == 0 || img.comps == nullptr || img.x1 <= img.x0 || img.y1 <= img.y0) {
        f.value("JPEG 2000 codestream: the image is empty");
        return false;
    }
    const opj_image_comp_t &c0 = img.comps[0];
    char text[200];
    // Every component is compared with component 0; the first one that differs in subsampling,
    // precision or signedness is named, and the image is refused.
    for (OPJ_UINT32 i = 0; i < img.numcomps; i++) {
        const opj_image_comp_t &c = img.comps[i];
        if (c.dx != 1 || c.dy != 1) {
            std::snprintf(text, sizeof text,
                          "JPEG 2000 component %u is subsampled %u x %u (rows x columns): images "
                          "of subsampled components are not decoded",
                          i, c.dy, c.dx);
            f.value(text);
            return false;
        }
        if (c.prec != c0.prec || (c.sgnd != 0) != (c0.sgnd != 0)) {
            std::snprintf(text, sizeof text,
                          "JPEG 2000 component %u has %u-bit %s samples, component 0 %u-bit %s: "
                          "images of components of several sample types are not decoded",
                          i, c.prec, c.sgnd ? "signed" : "unsigned", c0.prec,
                          c0.sgnd ? "signed" : "unsigned");
            f.value(text);
            return false;
        }
    }
    // Only component 0 is checked, because the loop has made all precisions equal.
    if (c0.prec < 1 || c0.prec > 31) {
        std::snprintf(text, sizeof text, "JPEG 2000 precision of %u bits is not decoded", c0.prec);
        f.value(text);
        return false;
    }
    h.width = img.x1 - img.x0;
    h.height = img.y1 - img.y0;
    h.samples = img.numcomps;
    h.precision = c0.prec;
    h.is_signed = c0.sgnd != 0;
    // A precision of 12 gives 2 bytes, and 17 to 31 give 4.
    h.itemsize = h.precision <= 8 ? 1 : h.precision <= 16 ? 2 : 4;
    // The description exists only after the header was read, and info_ptr frees it on each return.
    info_ptr info(opj_get_cstr_info(r.codec.get()));
    if (!info) {
        f.memory("OpenJPEG codestream description");
        return false;
    }
    h.tile_w = info->tdx, h.tile_h = info->tdy;
    // A grid of 3 by 2 tiles gives 6.
    h.tiles = info->tw * info->th;
    const opj_tile_info_v2_t &tile = info->m_default_tile_info;
    h.prog_order = order_name(tile.prg);
    h.mct = tile.mct != 0;
    // Without tccp_info, resolutions and reversible keep their defaults of 0 and false; otherwise
    // they come from the first component only.
    if (tile.tccp_info != nullptr) {
        h.resolutions = tile.tccp_info[0].numresolutions;
        h.reversible = tile.tccp_info[0].qmfbid == 1;
    }
    return true;
}

// Turns OpenJPEG's separate planes, one OPJ_INT32 per sample, into pixel-interleaved samples of T.
// With 3 components, component k goes to out[k], out[k + 3] and so on. Each plane must hold width
// times height samples, which decode checks before calling.
template <typename T>
void interleave(const opj_image_t &img, uint32_t width, uint32_t height, uint8_t *dst) {
    T *out = reinterpret_cast<T *>(dst);
    const uint32_t n = img.numcomps;
    const size_t count = size_t(width) * height;
    // A single component is a straight narrowing copy.
    if (n == 1) {
        const OPJ_INT32 *src = img.comps[0].data;
        for (size_t i = 0; i < count; i++)
            out[i] = static_cast<T>(src[i]);
        return;
    }
    for (uint32_t k = 0; k < n; k++) {
        const OPJ_INT32 *src = img.comps[k].data;
        T *o = out + k;
        for (size_t i = 0; i < count; i++, o += n)
            *o = static_cast<T>(src[i]);
    }
}

}  // namespace

bool is_codestream(const uint8_t *data, size_t size) noexcept {
    // SOC is FF 4F and SIZ, which must follow it, is FF 51; fewer than 4 bytes are never a
    // codestream.
    return size >= 4 && data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51;
}

bool read_header(const uint8_t *data, size_t size, header &h, vx::Failure &f) noexcept {
    try {
        if (!is_codestream(data, size)) {
            f.value("JPEG 2000 codestream does not begin with SOC and SIZ");
            return false;
        }
        reading r;
        // Uses one thread and strict mode, and reads only the header; r frees its objects on every
        // return.
        return r.open(data, size, 1, false, f) && describe(r, h, f);
    } catch (const std::bad_alloc &) {
        f.memory("JPEG 2000 header");
        return false;
    }
}

bool decode(const uint8_t *data, size_t size, const header &expected, uint8_t *dst, size_t dstsize,
            unsigned numthreads, bool resilient, vx::Failure &f) noexcept {
    try {
        if (!is_codestream(data, size)) {
            f.value("JPEG 2000 codestream does not begin with SOC and SIZ");
            return false;
        }
        reading r;
        header h;
        if (!r.open(data, size, numthreads, resilient, f) || !describe(r, h, f))
            return false;
        // The header is read again from data rather than trusted from expected. It must match
        // expected in size, sample count, itemsize and signedness, and dstsize must equal nbytes;
        // precision itself is not compared, only its itemsize.
        if (h.width != expected.width || h.height != expected.height ||
            h.samples != expected.samples || h.itemsize != expected.itemsize ||
            h.is_signed != expected.is_signed || h.nbytes() != dstsize) {
            f.value("JPEG 2000 codestream: the destination does not fit the image");
            return false;
        }
        // Both the decode and the end of decompression must succeed; nothing is written to dst
        // before both have.
        if (!opj_decode(r.codec.get(), r.stream.get(), r.image.get()) ||
            !opj_end_decompress(r.codec.get(), r.stream.get())) {
            r.fail(f, "JPEG 2000 codestream cannot be decoded");
            return false;
        }
        const opj_image_t &img = *r.image;
        for (OPJ_UINT32 k = 0; k < img.numcomps; k++) {
            const opj_image_comp_t &c = img.comps[k];
            // Each plane must be non-null and of the image's size, because interleave reads width
            // times height samples from each.
            if (c.data == nullptr || c.w != h.width || c.h != h.height) {
                f.value("JPEG 2000 codestream: a component did not decode to the image's size");
                return false;
            }
        }
        // describe sets itemsize to 1, 2 or 4 only, so default covers 4.
        switch (h.itemsize) {
        case 1:
            if (h.is_signed)
                interleave<int8_t>(img, h.width, h.height, dst);
            else
                interleave<uint8_t>(img, h.width, h.height, dst);
            break;
        case 2:
            if (h.is_signed)
                interleave<int16_t>(img, h.width, h.height, dst);
            else
                interleave<uint16_t>(img, h.width, h.height, dst);
            break;
        default:
            if (h.is_signed)
                interleave<int32_t>(img, h.width, h.height, dst);
            else
                interleave<uint32_t>(img, h.width, h.height, dst);
            break;
        }
        return true;
    } catch (const std::bad_alloc &) {
        f.memory("JPEG 2000 decoding");
        return false;
    }
}

const char *openjpeg_version() noexcept {
    return opj_version();
}

}  // namespace classic
}  // namespace j2k
}  // namespace vexlora
