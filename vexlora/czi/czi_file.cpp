// The CZI container: file header, subblock and attachment directories,
// subblock segment headers (see czi_file.h).
#include "czi_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace czi {
namespace {

constexpr uint64_t segment_header_size = 32;
constexpr uint64_t file_header_data = 512;
constexpr uint64_t directory_data = 128;       // before the subblock entries
constexpr uint64_t attachment_dir_data = 256;  // before the attachment entries
constexpr uint64_t attachment_entry_size = 128;
constexpr uint64_t dv_fixed = 32;  // a "DV" entry before its dimensions
constexpr uint64_t dv_dimension = 20;
constexpr uint64_t subblock_fixed = 16;     // sizes before the subblock's entry
constexpr uint64_t subblock_minimum = 256;  // the least the entry part takes

void fail(vx::Failure &failure, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats the message into a 256-byte buffer, so vsnprintf truncates any longer text, and hands
// the result to failure.value.
void fail(vx::Failure &failure, const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    failure.value(text);
}

// Builds the unsigned value with byte 0 as the lowest, then copies its bits into a signed integer
// rather than casting; the bytes FF FF FF FF give -1.
int32_t i32(const uint8_t *p) noexcept {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    int32_t r;
    std::memcpy(&r, &v, 4);
    return r;
}

// Shifts in bytes from p[7] down to p[0], so p[0] ends up least significant, matching i32.
int64_t i64(const uint8_t *p) noexcept {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    int64_t r;
    std::memcpy(&r, &v, 8);
    return r;
}

// The bytes [offset, offset + size) of a source: a pointer into memory, or a
// buffer filled with pread. Callers check the range first.
class Bytes {
  public:
    // Memory sources return a pointer straight into the data, sources with a negative fd look the
    // range up among the fetched pieces, and file sources pread into a buffer that this object
    // keeps between calls. A pointer from an earlier call is therefore stale after the next read,
    // because the buffer may move or be overwritten.
    const uint8_t *read(const Source &source, uint64_t offset, size_t size, vx::Failure &failure,
                        int *errnum) noexcept {
        if (source.data != nullptr)
            return source.data + offset;
        if (source.fd < 0)
            return piece(source, offset, size, failure);
        // The buffer only grows; a request of 0 bytes still asks realloc for 1 byte.
        if (size > capacity_) {
            void *p = std::realloc(buffer_.get(), size ? size : 1);
            if (p == nullptr) {
                failure.memory("failed to allocate a buffer for a CZI directory");
                return nullptr;
            }
            // realloc has already freed or moved the old block, so ownership is released before
            // reset; resetting directly would free the old pointer a second time.
            buffer_.release();
            buffer_.reset(static_cast<uint8_t *>(p));
            capacity_ = size;
        }
        size_t done = 0;
        // Short reads are continued and EINTR is retried. A read of 0 bytes means the file ended
        // before the size recorded in the source. Only the n < 0 case sets *errnum.
        while (done < size) {
            const ssize_t n = pread(source.fd, buffer_.get() + done, size - done,
                                    static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0) {
                    *errnum = errno;
                    failure.failed(VX_ERROR, "read failed");
                } else {
                    fail(failure,
                         "the file ends at byte %llu, not %llu: it changed while being read",
                         static_cast<unsigned long long>(offset + done),
                         static_cast<unsigned long long>(source.size));
                }
                return nullptr;
            }
            done += static_cast<size_t>(n);
        }
        return buffer_.get();
    }

  private:
    // Accepts only a piece that holds the whole range, tested without overflow. For a piece at
    // offset 100 with 50 bytes, offset 120 with size 30 fits, but size 31 does not.
    static const uint8_t *piece(const Source &source, uint64_t offset, size_t size,
                                vx::Failure &failure) noexcept {
        for (size_t i = 0; i < source.piece_count; i++) {
            const Piece &p = source.pieces[i];
            if (offset >= p.offset && offset - p.offset <= p.size &&
                size <= p.size - (offset - p.offset))
                return p.data + (offset - p.offset);
        }
        fail(failure, "bytes %llu to %llu of the file were not fetched",
             static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(offset + size));
        return nullptr;
    }

    // The buffer comes from realloc, so it is released with free.
    struct Free {
        void operator()(uint8_t *p) const noexcept { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> buffer_;
    size_t capacity_ = 0;
};

// Whether [offset, offset + size) lies inside the source, without overflow.
bool inside(const Source &source, int64_t offset, uint64_t size) noexcept {
    // Rejects negative offsets and compares the size with the room left after the offset instead
    // of adding the two. With a size of 100 and offset 90, a size of 10 passes and 11 fails.
    return offset >= 0 && static_cast<uint64_t>(offset) <= source.size &&
           size <= source.size - static_cast<uint64_t>(offset);
}

// The identifier field is 16 bytes: `name` followed only by zero bytes, so "ZISRAWFILE" with a
// trailing nonzero byte is not a match.
bool magic_is(const uint8_t *id, const char *name) noexcept {
    const size_t n = std::strlen(name);
    if (std::memcmp(id, name, n) != 0)
        return false;
    for (size_t i = n; i < 16; i++)
        if (id[i] != 0)
            return false;
    return true;
}

// The column of dimension letter `c` (upper or lower case), or -1.
int dimension_column(uint8_t c) noexcept {
    // Lower case is folded first. A zero byte is excluded, because strchr would find the
    // terminator and return a column one past the last name.
    if (c >= 'a' && c <= 'z')
        c = static_cast<uint8_t>(c - 'a' + 'A');
    const char *at = c != 0 ? std::strchr(dimension_names, c) : nullptr;
    return at != nullptr ? static_cast<int>(at - dimension_names) : -1;
}

// A printable form of a dimension letter for messages.
const char *letter(uint8_t c, char (&text)[8]) noexcept {
    // Printable characters other than space are quoted and anything else is shown in hex; both
    // forms fit in 8 bytes with the terminator.
    if (c >= 0x21 && c < 0x7F)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "0x%02X", c);
    return text;
}

bool read_header(const Source &source, Bytes &bytes, FileHeader &h, vx::Failure &failure,
                 int *errnum) {
    if (source.size < segment_header_size + 112) {
        fail(failure, "not a CZI file: %llu bytes are fewer than a file header segment",
             static_cast<unsigned long long>(source.size));
        return false;
    }
    // Everything is read from byte 0: the 32-byte segment header plus 112 bytes of header data.
    const uint8_t *p = bytes.read(source, 0, segment_header_size + 112, failure, errnum);
    if (p == nullptr)
        return false;
    if (!magic_is(p, "ZISRAWFILE")) {
        fail(failure, "not a CZI file: no ZISRAWFILE segment at its start");
        return false;
    }
    const uint8_t *d = p + segment_header_size;
    // The fields sit at fixed offsets from the start of the data; bytes 8 to 15 are not read.
    h.major = i32(d), h.minor = i32(d + 4);
    std::memcpy(h.primary_guid, d + 16, 16);
    std::memcpy(h.file_guid, d + 32, 16);
    h.file_part = i32(d + 48);
    h.directory = i64(d + 52);
    h.metadata = i64(d + 60);
    h.update_pending = i32(d + 68);
    h.attachments = i64(d + 72);
    return true;
}

// The data of the segment at `position` with identifier `name`: its header
// checked, `fixed` bytes of its data read, and *used its used size (its
// allocated size where the used size is 0, as early writers left it).
const uint8_t *segment(const Source &source, Bytes &bytes, int64_t position, const char *name,
                       uint64_t fixed, uint64_t *used, vx::Failure &failure, int *errnum) {
    // The range is checked before reading, since Bytes::read does not check bounds itself.
    if (!inside(source, position, segment_header_size + fixed)) {
        fail(failure, "the %s segment at %lld lies past the end of the file (%llu bytes)", name,
             static_cast<long long>(position), static_cast<unsigned long long>(source.size));
        return nullptr;
    }
    const uint8_t *p = bytes.read(source, static_cast<uint64_t>(position),
                                  segment_header_size + fixed, failure, errnum);
    if (p == nullptr)
        return nullptr;
    if (!magic_is(p, name)) {
        fail(failure, "the segment at %lld is not a %s segment", static_cast<long long>(position),
             name);
        return nullptr;
    }
    // The allocated size is at byte 16 of the segment header and the used size at byte 24.
    const int64_t allocated = i64(p + 16), usedsize = i64(p + 24);
    const int64_t size = usedsize != 0 ? usedsize : allocated;
    // Guaranteeing size >= fixed lets callers subtract `fixed` from *used without underflow.
    if (size < 0 || static_cast<uint64_t>(size) < fixed) {
        fail(failure, "the %s segment at %lld has the size %lld, less than its %llu fixed bytes",
             name, static_cast<long long>(position), static_cast<long long>(size),
             static_cast<unsigned long long>(fixed));
        return nullptr;
    }
    *used = static_cast<uint64_t>(size);
    return p;
}

// Parses the "DV" entry at `p` (`room` bytes left in the directory) into
// `e`; returns its length, or 0 with `failure` set.
uint64_t parse_dv(const uint8_t *p, uint64_t room, size_t index, SubblockEntry &e,
                  vx::Failure &failure) {
    // Even an entry with no dimensions needs its 32 fixed bytes.
    if (room < dv_fixed) {
        fail(failure, "subblock %zu of the directory is cut off by the directory's end", index);
        return 0;
    }
    const int32_t count = i32(p + 28);
    // The count is bounded by division, so every dimension entry lies inside `room` and the
    // product cannot overflow. With 100 bytes of room, at most (100 - 32) / 20 = 3 dimensions are
    // allowed.
    if (count < 0 || static_cast<uint64_t>(count) > (room - dv_fixed) / dv_dimension) {
        fail(failure,
             "subblock %zu of the directory has %d dimension entries, more than the "
             "directory holds",
             index, count);
        // The dimension count is read at byte 28 of the 32 fixed bytes. Each 20-byte dimension has
        // its letter at byte 0, start at 4, size at 8 and stored size at 16.
        return 0;
    }
    // Zeroing the entry leaves fields without a matching dimension at 0 and the presence bits
    // empty.
    std::memset(&e, 0, sizeof e);
    // Bytes 0 and 1 are the schema letters, so the fields start at byte 2.
    e.pixel_type = i32(p + 2);
    e.position = i64(p + 6);
    e.file_part = i32(p + 14);
    e.compression = i32(p + 18);
    e.pyramid_type = p[22];
    bool x = false, y = false;
    for (int32_t i = 0; i < count; i++) {
        const uint8_t *d = p + dv_fixed + static_cast<uint64_t>(i) * dv_dimension;
        const int32_t start = i32(d + 4), size = i32(d + 8), stored = i32(d + 16);
        // The letter is upper-cased here so that X, Y and M are recognised in either case.
        const uint8_t c = d[0] >= 'a' && d[0] <= 'z' ? static_cast<uint8_t>(d[0] - 32) : d[0];
        if (c == 'X' || c == 'Y') {
            if (size < 0 || stored < 0) {
                fail(failure, "subblock %zu of the directory has the %c size %d (stored %d)", index,
                     c, size, stored);
                return 0;
            }
            if (c == 'X')
                e.x = start, e.width = size, e.stored_width = stored, x = true;
            else
                e.y = start, e.height = size, e.stored_height = stored, y = true;
        } else if (c == 'M') {
            // Only the start of M is kept, and its size is not checked.
            e.m = start, e.present |= m_present;
        } else {
            const int column = dimension_column(c);
            if (column < 0) {
                char text[8];
                fail(failure, "subblock %zu of the directory has the unknown dimension %s", index,
                     letter(d[0], text));
                return 0;
            }
            if (size < 0) {
                fail(failure, "subblock %zu of the directory has the %c size %d", index, c, size);
                return 0;
            }
            e.start[column] = start, e.size[column] = size;
            // Each column has its own presence bit, while M is marked through m_present.
            e.present |= 1u << column;
        }
    }
    // An entry is accepted only when both X and Y were found.
    if (!x || !y) {
        fail(failure, "subblock %zu of the directory has no %s dimension", index,
             !x && !y ? "X or Y"
             : !x     ? "X"
                      : "Y");
        return 0;
    }
    // The returned length is at least 32, so 0 can only signal failure, and the caller advances by
    // it to the next entry.
    return dv_fixed + static_cast<uint64_t>(count) * dv_dimension;
}

bool read_subblocks(const Source &source, Bytes &bytes, int64_t position,
                    std::vector<SubblockEntry> &out, vx::Failure &failure, int *errnum) {
    uint64_t used = 0;
    const uint8_t *p =
        segment(source, bytes, position, "ZISRAWDIRECTORY", directory_data, &used, failure, errnum);
    if (p == nullptr)
        return false;
    // The entry count is the first four bytes of the directory data.
    const int32_t count = i32(p + segment_header_size);
    const uint64_t start = static_cast<uint64_t>(position) + segment_header_size + directory_data;
    // segment() ensured that `used` is at least directory_data, so this cannot underflow. The
    // inside() check made start <= source.size, which keeps the comparison below safe as well.
    const uint64_t room = used - directory_data;
    if (room > source.size - start) {
        fail(failure,
             "the subblock directory at %lld (%llu bytes) runs past the end of the file "
             "(%llu bytes)",
             static_cast<long long>(position), static_cast<unsigned long long>(used),
             static_cast<unsigned long long>(source.size));
        return false;
    }
    // Every entry takes at least 32 bytes, so impossible counts are rejected before the vector is
    // sized from them.
    if (count < 0 || static_cast<uint64_t>(count) > room / dv_fixed) {
        fail(failure,
             "the subblock directory at %lld claims %d entries; its %llu bytes hold at most "
             "%llu",
             static_cast<long long>(position), count, static_cast<unsigned long long>(room),
             static_cast<unsigned long long>(room / dv_fixed));
        return false;
    }
    // The whole entry area is read at once; `p` from segment() is not used after this point.
    const uint8_t *q = bytes.read(source, start, static_cast<size_t>(room), failure, errnum);
    if (q == nullptr)
        return false;
    // A bad_alloc from resize is caught in read_directory. On a later failure, `out` keeps the
    // entries parsed so far.
    out.resize(static_cast<size_t>(count));
    uint64_t at = 0;
    for (size_t i = 0; i < out.size(); i++) {
        // Entries have variable length, so each one is found by walking `at` and checking its two
        // schema letters.
        if (room - at < 2 || (q[at] != 'D' || (q[at + 1] != 'V' && q[at + 1] != 'E'))) {
            if (room - at < 2)
                fail(failure, "subblock %zu of the directory is cut off by the directory's end", i);
            else
                fail(failure, "subblock %zu of the directory has the unknown schema 0x%02X%02X", i,
                     q[at], q[at + 1]);
            return false;
        }
        if (q[at + 1] == 'E') {
            fail(failure,
                 "subblock %zu of the directory has a DE entry (the fixed dimensions of early "
                 "CZI files), which is not supported",
                 i);
            return false;
        }
        const uint64_t n = parse_dv(q + at, room - at, i, out[i], failure);
        if (n == 0)
            return false;
        at += n;
    }
    return true;
}

bool read_attachments(const Source &source, Bytes &bytes, int64_t position,
                      std::vector<AttachmentEntry> &out, vx::Failure &failure, int *errnum) {
    uint64_t used = 0;
    const uint8_t *p = segment(source, bytes, position, "ZISRAWATTDIR", attachment_dir_data, &used,
                               failure, errnum);
    if (p == nullptr)
        return false;
    const int32_t count = i32(p + segment_header_size);
    const uint64_t start =
        static_cast<uint64_t>(position) + segment_header_size + attachment_dir_data;
    // Here the room runs to the end of the file, not to the segment's used size.
    const uint64_t room = source.size - start;  // segment() checked start <= size
    // The count is bounded by the bytes left in the file before the entries are read.
    if (count < 0 || static_cast<uint64_t>(count) > room / attachment_entry_size) {
        fail(failure,
             "the attachment directory at %lld claims %d entries; the %llu bytes after it hold "
             "at most %llu",
             static_cast<long long>(position), count, static_cast<unsigned long long>(room),
             static_cast<unsigned long long>(room / attachment_entry_size));
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(count) * attachment_entry_size;
    const uint8_t *q = bytes.read(source, start, static_cast<size_t>(size), failure, errnum);
    if (q == nullptr)
        return false;
    out.reserve(static_cast<size_t>(count));
    // Entries whose schema is not A1 are skipped, so `out` may end up with fewer than `count`
    // entries.
    for (int32_t i = 0; i < count; i++) {
        const uint8_t *a = q + static_cast<uint64_t>(i) * attachment_entry_size;
        if (a[0] != 'A' || a[1] != '1')
            continue;
        AttachmentEntry e;
        std::memset(&e, 0, sizeof e);
        e.position = i64(a + 12);
        e.file_part = i32(a + 20);
        std::memcpy(e.guid, a + 24, 16);
        std::memcpy(e.content_type, a + 40, 8);
        std::memcpy(e.name, a + 48, 80);
        out.push_back(e);
    }
    return true;
}

}  // namespace

// The file header is read first, because it gives the positions of the subblock directory and the
// attachment directory. The attachment directory is read only when its position is positive. A
// single Bytes buffer serves all reads, and any bad_alloc from the vectors becomes a memory
// failure.
bool read_directory(const Source &source, Directory &directory, vx::Failure &failure,
                    int *errnum) noexcept {
    try {
        Bytes bytes;
        FileHeader &h = directory.header;
        if (!read_header(source, bytes, h, failure, errnum))
            return false;
        // A position of 0 or below is treated as having no directory.
        if (h.directory <= 0) {
            fail(failure, "the CZI file header names no subblock directory (position %lld)",
                 static_cast<long long>(h.directory));
            return false;
        }
        if (!read_subblocks(source, bytes, h.directory, directory.subblocks, failure, errnum))
            return false;
        if (h.attachments > 0 &&
            !read_attachments(source, bytes, h.attachments, directory.attachments, failure, errnum))
            return false;
        return true;
    } catch (const std::bad_alloc &) {
        failure.memory("failed to allocate the CZI directory");
        return false;
    }
}

// Only offsets and sizes are computed; `out` must hold `count` elements. Without `names`, messages
// identify a subblock by its index.
bool read_subblock_data(const Source &source, const int64_t *positions, size_t count,
                        const int64_t *names, SubblockData *out, vx::Failure &failure,
                        int *errnum) noexcept {
    Bytes bytes;
    for (size_t i = 0; i < count; i++) {
        const long long name = names != nullptr ? names[i] : static_cast<long long>(i);
        const int64_t position = positions[i];
        // Reading 32 + 256 bytes covers the schema and the DV dimension count at byte 44 of the
        // data.
        const uint64_t head = segment_header_size + subblock_minimum;
        if (!inside(source, position, head)) {
            fail(failure, "subblock %lld at %lld lies past the end of the file (%llu bytes)", name,
                 static_cast<long long>(position), static_cast<unsigned long long>(source.size));
            return false;
        }
        const uint8_t *p =
            bytes.read(source, static_cast<uint64_t>(position), head, failure, errnum);
        if (p == nullptr)
            return false;
        if (!magic_is(p, "ZISRAWSUBBLOCK")) {
            fail(failure, "subblock %lld: the segment at %lld is not a ZISRAWSUBBLOCK segment",
                 name, static_cast<long long>(position));
            return false;
        }
        const uint8_t *d = p + segment_header_size;
        const int32_t metadata = i32(d), attachment = i32(d + 4);
        const int64_t data = i64(d + 8);
        uint64_t entry = 0;
        // Entry length: DV is 32 bytes plus 20 per dimension, DE is 128 bytes.
        if (d[16] == 'D' && d[17] == 'V') {
            const int32_t dims = i32(d + 16 + 28);
            if (dims < 0) {
                fail(failure, "subblock %lld has the dimension count %d in its segment", name,
                     dims);
                return false;
            }
            entry = dv_fixed + static_cast<uint64_t>(dims) * dv_dimension;
        } else if (d[16] == 'D' && d[17] == 'E') {
            entry = 128;
        } else {
            fail(failure, "subblock %lld has the unknown schema 0x%02X%02X in its segment", name,
                 d[16], d[17]);
            return false;
        }
        if (metadata < 0 || attachment < 0 || data < 0) {
            fail(failure,
                 "subblock %lld has a negative size (metadata %d, data %lld, attachment %d)", name,
                 metadata, static_cast<long long>(data), attachment);
            return false;
        }
        // The entry part takes at least 256 bytes. For DV with 3 dimensions it is 16 + 32 + 60 =
        // 108, raised to 256; with 12 dimensions it is 16 + 32 + 240 = 288.
        uint64_t fixed = subblock_fixed + entry;
        if (fixed < subblock_minimum)
            fixed = subblock_minimum;
        const uint64_t begin = static_cast<uint64_t>(position) + segment_header_size + fixed;
        // Metadata and attachment sizes come from non-negative 32-bit values, so their sum fits in
        // 64 bits.
        const uint64_t total = static_cast<uint64_t>(metadata) + static_cast<uint64_t>(attachment);
        // Each check bounds the next so that no sum overflows: begin and data each fit in the
        // file, then total fits beside data, then all three fit after begin.
        if (begin > source.size || static_cast<uint64_t>(data) > source.size ||
            total > source.size - static_cast<uint64_t>(data) ||
            total + static_cast<uint64_t>(data) > source.size - begin) {
            fail(failure,
                 "subblock %lld at %lld (metadata %d, data %lld, attachment %d bytes) runs past "
                 "the end of the file (%llu bytes)",
                 name, static_cast<long long>(position), metadata, static_cast<long long>(data),
                 attachment, static_cast<unsigned long long>(source.size));
            return false;
        }
        SubblockData &o = out[i];
        // Metadata, data and attachment follow one another at absolute offsets. For example,
        // position 1000 with a fixed part of 256, metadata of 100 bytes and data of 5000 bytes
        // gives metadata at 1288, data at 1388 and the attachment at 6388.
        o.metadata = static_cast<int64_t>(begin), o.metadata_size = metadata;
        o.data = o.metadata + metadata, o.data_size = data;
        o.attachment = o.data + data, o.attachment_size = attachment;
    }
    return true;
}

}  // namespace czi
