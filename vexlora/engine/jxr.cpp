// JPEG XR through jxrlib (see jxr.h).
#include "jxr.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// jxrlib's headers need its platform macros (pkg-config's Cflags give
// __ANSI__ and DISABLE_PERF_MEASUREMENT) and C linkage.
extern "C" {
#include <JXRGlue.h>
}

namespace engine {
namespace {

// One row for each pixel format accepted: its jxrlib GUID, the name used in messages, samples per
// pixel, bytes per sample, and whether samples are float; the caller's samples, itemsize and real
// must match all three.
struct Format {
    const PKPixelFormatGUID *guid;
    const char *name;
    unsigned samples, itemsize;
    bool real, rgb;  // rgb: stored R first, swapped to B first
};

const Format formats[] = {
    {&GUID_PKPixelFormat8bppGray, "8bppGray", 1, 1, false, false},
    {&GUID_PKPixelFormat16bppGray, "16bppGray", 1, 2, false, false},
    {&GUID_PKPixelFormat24bppBGR, "24bppBGR", 3, 1, false, false},
    {&GUID_PKPixelFormat48bppRGB, "48bppRGB", 3, 2, false, true},
    {&GUID_PKPixelFormat32bppGrayFloat, "32bppGrayFloat", 1, 4, true, false},
};

// Writes the formatted message into `message`, cut by vsnprintf to at most room - 1 characters
// plus the terminator.
void say(char *message, size_t room, const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, room, format, args);
    va_end(args);
}

// jxrlib's stream and decoder, released in reverse order of making.
struct Stream {
    WMPStream *p = nullptr;
    ~Stream() {
        if (p != nullptr)
            p->Close(&p);
    }
};
struct Decoder {
    PKImageDecode *p = nullptr;
    ~Decoder() {
        if (p != nullptr)
            p->Release(&p);
    }
};

}  // namespace

int64_t jxr_decode(const uint8_t *src, size_t srcsize, uint8_t *dst, size_t rowbytes, uint64_t rows,
                   uint64_t cols, unsigned samples, unsigned itemsize, bool real, char *message,
                   size_t room) noexcept {
    // An empty stream is refused before jxrlib is asked to read it.
    if (srcsize == 0) {
        say(message, room, "%s", "JPEG XR data: the stream is empty");
        return -1;
    }
    Stream stream;
    // (the memory stream only reads through its pointer)
    ERR err = CreateWS_Memory(&stream.p, const_cast<uint8_t *>(src), srcsize);
    if (Failed(err)) {
        say(message, room, "JPEG XR data: CreateWS_Memory failed (%d)", static_cast<int>(err));
        return -1;
    }
    // Declared after `stream`, so the decoder is released first, before the stream it reads from.
    Decoder decoder;
    err = PKImageDecode_Create_WMP(&decoder.p);
    if (Failed(err)) {
        say(message, room, "JPEG XR data: PKImageDecode_Create_WMP failed (%d)",
            static_cast<int>(err));
        return -1;
    }
    err = decoder.p->Initialize(decoder.p, stream.p);
    if (Failed(err)) {
        say(message, room, "JPEG XR data: not a JPEG XR stream (Initialize returned %d)",
            static_cast<int>(err));
        return -1;
    }
    U32 frames = 0;
    err = decoder.p->GetFrameCount(decoder.p, &frames);
    // If GetFrameCount fails, `frames` stays 0, so the message reports 0 frames.
    if (Failed(err) || frames != 1) {
        say(message, room, "JPEG XR data: %u frames, 1 expected", static_cast<unsigned>(frames));
        return -1;
    }
    I32 width = 0, height = 0;
    PKPixelFormatGUID guid;
    if (Failed(decoder.p->GetSize(decoder.p, &width, &height)) ||
        Failed(decoder.p->GetPixelFormat(decoder.p, &guid))) {
        say(message, room, "%s", "JPEG XR data: the image header is unreadable");
        return -1;
    }
    const Format *format = nullptr;
    // Compares the GUIDs byte by byte; the listed GUIDs are distinct, so at most one row matches.
    for (const Format &f : formats)
        if (std::memcmp(f.guid, &guid, sizeof guid) == 0)
            format = &f;
    if (format == nullptr) {
        say(message, room, "%s",
            "JPEG XR data: a pixel format other than 8bppGray, 16bppGray, 24bppBGR, 48bppRGB "
            "and 32bppGrayFloat");
        return -1;
    }
    // For example, a 48bppRGB stream passes only when samples is 3, itemsize is 2 and real is
    // false.
    if (format->samples != samples || format->itemsize != itemsize || format->real != real) {
        say(message, room, "JPEG XR data of pixel format %s, not of %u samples of %u bytes%s",
            format->name, samples, itemsize, real ? " (float)" : "");
        return -1;
    }
    // Width and height are signed. The test for < 1 comes first so that a negative value is
    // rejected before the cast turns it into a huge unsigned number.
    if (width < 1 || height < 1 || static_cast<uint64_t>(width) != cols ||
        static_cast<uint64_t>(height) != rows) {
        say(message, room, "JPEG XR data of %d x %d pixels, %llu x %llu expected", width, height,
            static_cast<unsigned long long>(cols), static_cast<unsigned long long>(rows));
        return -1;
    }
    // Copy takes the row stride as a 32-bit U32, so a longer row could not be passed to it.
    if (rowbytes > UINT32_MAX) {
        say(message, room, "%s", "JPEG XR data: rows too long for jxrlib");
        return -1;
    }
    // The whole image is decoded in one Copy; there is no partial result to return.
    const PKRect rect{0, 0, width, height};
    err = decoder.p->Copy(decoder.p, &rect, dst, static_cast<U32>(rowbytes));
    if (Failed(err)) {
        say(message, room, "JPEG XR data: decoding failed (Copy returned %d)",
            static_cast<int>(err));
        return -1;
    }
    // jxrlib writes 48-bit pixels R G B. Swapping the first and third uint16 of each pixel gives B
    // G R, so (10, 20, 30) becomes (30, 20, 10).
    if (format->rgb)
        for (uint64_t r = 0; r < rows; r++) {
            uint16_t *p = reinterpret_cast<uint16_t *>(dst + r * rowbytes);
            for (uint64_t c = 0; c < cols; c++, p += 3) {
                const uint16_t t = p[0];
                p[0] = p[2];
                p[2] = t;
            }
        }
    // Every row was decoded, so the full extent of dst is reported.
    return static_cast<int64_t>(rows * rowbytes);
}

}  // namespace engine
