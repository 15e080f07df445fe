// The box walk of JPEG 2000 files.
#include "jp2.h"

#include <cstring>
#include <new>

#include "engine_private.h"

namespace engine {

namespace {

// Reads n bytes as an unsigned big-endian number (n at most 8 for it to fit): bytes 00 00 00 2C
// give 44.
uint64_t big_endian(const uint8_t *p, unsigned n) noexcept {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

// The box type as text for messages: printable bytes as they are, others
// as '?'.
void type_text(const uint8_t *type, char text[5]) noexcept {
    for (int i = 0; i < 4; i++)
        text[i] = type[i] >= 0x20 && type[i] < 0x7f ? static_cast<char>(type[i]) : '?';
    text[4] = '\0';
}

}  // namespace

bool jp2_boxes(const Source &source, uint64_t start, uint64_t end, std::vector<Jp2Box> &boxes,
               Error &error, const char *until) noexcept {
    if (end > source.size || start > end) {
        error.failed(VX_VALUE_ERROR, "%s", "the box range lies outside the file");
        return false;
    }
    uint64_t at = start;
    while (at < end) {
        uint8_t header[16];
        // Takes 16 header bytes, or fewer when the range ends sooner, so neither the copy nor the
        // file read ever passes `end`.
        const unsigned short_header = end - at < 16 ? static_cast<unsigned>(end - at) : 16;
        // Fewer than 8 bytes cannot hold the length and type, so the walk fails here instead of
        // reading past the range.
        if (short_header < 8) {
            error.failed(VX_VALUE_ERROR,
                         "JPEG 2000 box header at %llu is cut off by the end of the file "
                         "(%llu bytes)",
                         static_cast<unsigned long long>(at), static_cast<unsigned long long>(end));
            return false;
        }
        // A memory source is copied; a file source is read through read_at, which fails when the
        // file ends before `at + short_header`.
        if (source.data != nullptr)
            std::memcpy(header, source.data + at, short_header);
        else if (!read_at(source.fd, at, short_header, header, source.size, error))
            return false;
        char type[5];
        type_text(header + 4, type);
        uint64_t length = big_endian(header, 4);
        uint64_t header_size = 8;
        // Length 1 means the real length is the 64-bit field after the type, so all 16 header
        // bytes must be inside the range.
        if (length == 1) {
            if (short_header < 16) {
                error.failed(VX_VALUE_ERROR,
                             "JPEG 2000 box '%s' at %llu: its extended length is cut off by the "
                             "end of the file (%llu bytes)",
                             type, static_cast<unsigned long long>(at),
                             static_cast<unsigned long long>(end));
                return false;
            }
            length = big_endian(header + 8, 8);
            header_size = 16;
        } else if (length == 0) {
            // Length 0: the box takes the rest of the range, so the loop ends after it.
            length = end - at;
        }
        // Catches lengths 2 to 7 and extended lengths below 16, whose contents would start after
        // the box's end.
        if (length < header_size) {
            error.failed(VX_VALUE_ERROR, "JPEG 2000 box '%s' at %llu has the length %llu", type,
                         static_cast<unsigned long long>(at),
                         static_cast<unsigned long long>(length));
            return false;
        }
        // Compared with end - at, which cannot underflow because at < end, rather than with at +
        // length, which a 64-bit length could overflow.
        if (length > end - at) {
            error.failed(VX_VALUE_ERROR,
                         "JPEG 2000 box '%s' at %llu of length %llu runs past the end of the "
                         "file (%llu bytes)",
                         type, static_cast<unsigned long long>(at),
                         static_cast<unsigned long long>(length),
                         static_cast<unsigned long long>(end));
            return false;
        }
        Jp2Box box;
        std::memcpy(box.type, header + 4, 4);
        box.start = at, box.contents = at + header_size, box.end = at + length;
        // push_back may throw bad_alloc; in this noexcept function it becomes a memory error
        // instead.
        try {
            boxes.push_back(box);
        } catch (const std::bad_alloc &) {
            error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate the list of boxes");
            return false;
        }
        // The `until` box is appended before stopping, so the caller gets where its contents start
        // and end.
        if (until != nullptr && std::memcmp(box.type, until, 4) == 0)
            break;
        // The earlier checks keep length between 8 and end - at, so `at` always advances and never
        // passes `end`.
        at += length;
    }
    return true;
}

}  // namespace engine
