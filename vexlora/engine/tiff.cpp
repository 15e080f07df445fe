// The TIFF directory walk: header, directory chain, entries.
#include "tiff.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "engine_private.h"

namespace engine {

namespace {

// A directory's entry count, its entries and its pointer to the next one
// are three reads, and its arrays (strip offsets, counts) are usually next
// to it: reading a file 4 KiB at a time makes that one pread, not five.
constexpr size_t block_bytes = 4096;

// Converts for the %llu conversions in the messages, since uint64_t need not be the same type as
// unsigned long long.
unsigned long long ull(uint64_t v) noexcept {
    return static_cast<unsigned long long>(v);
}

// Assembles `size` bytes (at most 8) into an integer; for big-endian data byte i is taken from the
// end, so the bytes 0x00 0x2A read as 42 either way round.
uint64_t load(const uint8_t *p, unsigned size, bool big_endian) noexcept {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++)
        v |= static_cast<uint64_t>(p[big_endian ? size - 1 - i : i]) << (8 * i);
    return v;
}

// The decimal digits of v in `buffer` (40 bytes at least).
const char *decimal(unsigned __int128 v, char *buffer) noexcept {
    // Digits are written backwards from the terminator at buffer[40]; the 39 digits of the largest
    // 128-bit value fit before it, and the do-while makes 0 come out as "0".
    char *p = buffer + 40;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return p;
}

}  // namespace

// Types outside the list, 0, 14 and 15 among them, give 0, which directory() treats as unknown and
// skips; a RATIONAL's 8 is its two 4-byte numbers.
unsigned tiff_type_size(unsigned type) noexcept {
    switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
        return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
        return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
        return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
    case 16:  // LONG8
    case 17:  // SLONG8
    case 18:  // IFD8
        return 8;
    default:
        return 0;
    }
}

const TiffEntry *TiffEntries::find(uint16_t tag) const noexcept {
    // The binary search relies on the entries being sorted by tag with no repeats, as directory()
    // leaves them.
    const TiffEntry *it = std::lower_bound(
        begin(), end(), tag, [](const TiffEntry &e, uint16_t t) { return e.tag < t; });
    return it != end() && it->tag == tag ? it : nullptr;
}

struct TiffFile::Seen {
    // Holds the offset of each directory next() has given, so that a chain coming back to one is
    // caught; it is allocated on the first directory, so a file with none never allocates it.
    std::unordered_set<uint64_t> offsets;
};

TiffFile::TiffFile(const Source &source) noexcept : source_(source) {}

TiffFile::~TiffFile() {
    delete seen_;
}

size_t TiffFile::walked() const noexcept {
    return seen_ ? seen_->offsets.size() : 0;
}

const uint8_t *TiffFile::read(uint64_t offset, size_t size, Error &error) noexcept {
    // A source held in memory is served directly; callers have already checked the range against
    // its size.
    if (source_.data != nullptr)
        return source_.data + offset;
    // Written without offset + size, which could overflow: with a block at 100 of 4096 bytes, 8
    // bytes at 4190 give 4090 > 4088 and miss, since they would end past 4196.
    if (block_ && offset >= block_start_ && size <= block_size_ &&
        offset - block_start_ <= block_size_ - size)
        return block_.get() + (offset - block_start_);
    // Reads of a block or more go to their own buffer, which grows only when a larger read comes,
    // so the 4 KiB block is not thrown away for them.
    if (size >= block_bytes) {
        if (size > large_capacity_) {
            large_.reset(static_cast<uint8_t *>(std::malloc(size)));
            large_capacity_ = large_ ? size : 0;
            if (!large_) {
                error.failed(VX_MEMORY_ERROR, "failed to allocate a TIFF directory buffer");
                return nullptr;
            }
        }
        return read_at(source_.fd, offset, size, large_.get(), source_.size, error) ? large_.get()
                                                                                    : nullptr;
    }
    if (!block_) {
        block_.reset(static_cast<uint8_t *>(std::malloc(block_bytes)));
        if (!block_) {
            error.failed(VX_MEMORY_ERROR, "failed to allocate a TIFF directory buffer");
            return nullptr;
        }
    }
    // Callers keep offset <= size, so this cannot wrap; the block is clipped at the end of the
    // file.
    const uint64_t left = source_.size - offset;
    const size_t n = left < block_bytes ? static_cast<size_t>(left) : block_bytes;
    // Cleared before the read so that a failed read, which may have left part of the block
    // overwritten, is never served from later.
    block_size_ = 0;
    if (!read_at(source_.fd, offset, n, block_.get(), source_.size, error))
        return nullptr;
    block_start_ = offset, block_size_ = n;
    return block_.get();
}

bool TiffFile::number(uint64_t offset, unsigned size, uint64_t &value, Error &error) noexcept {
    // The two tests are ordered so that size - offset is only taken once offset <= size.
    if (offset > source_.size || size > source_.size - offset) {
        error.failed(VX_VALUE_ERROR, "TIFF directory data at %llu runs past the end of the file (%llu bytes)",
                        ull(offset), ull(source_.size));
        return false;
    }
    const uint8_t *p = read(offset, size, error);
    if (p == nullptr)
        return false;
    value = load(p, size, header_.big_endian);
    return true;
}

bool TiffFile::open(Error &error) noexcept {
    // At most the 16 bytes of a BigTIFF header; a shorter file is copied into the zeroed head so
    // that each check below can give its own message.
    const size_t n = source_.size < 16 ? static_cast<size_t>(source_.size) : 16;
    uint8_t head[16] = {};
    if (n > 0) {
        const uint8_t *p = read(0, n, error);
        if (p == nullptr)
            return false;
        std::memcpy(head, p, n);
    }
    if (n >= 2 && head[0] == 'I' && head[1] == 'I') {
        header_.big_endian = false;
    } else if (n >= 2 && head[0] == 'M' && head[1] == 'M') {
        header_.big_endian = true;
    } else {
        error.failed(VX_VALUE_ERROR, "not a TIFF or JPEG 2000 file");
        return false;
    }
    // A classic header needs 8 bytes: the byte order, the version and the 4-byte offset of the
    // first directory.
    if (n < 8) {
        error.failed(VX_VALUE_ERROR, "TIFF header is truncated");
        return false;
    }
    const bool big = header_.big_endian;
    const unsigned version = static_cast<unsigned>(load(head + 2, 2, big));
    if (version == 42) {
        header_.bigtiff = false;
        header_.first = load(head + 4, 4, big);
    } else if (version == 43) {
        if (n < 16) {
            error.failed(VX_VALUE_ERROR, "BigTIFF header is truncated");
            return false;
        }
        const unsigned bytesize = static_cast<unsigned>(load(head + 4, 2, big));
        if (bytesize != 8 || load(head + 6, 2, big) != 0) {
            error.failed(VX_VALUE_ERROR, "BigTIFF header has offset size %u, not 8", bytesize);
            return false;
        }
        header_.bigtiff = true;
        header_.first = load(head + 8, 8, big);
    } else {
        error.failed(VX_VALUE_ERROR, "not a TIFF file (version %u)", version);
        return false;
    }
    return true;
}

bool TiffFile::next(uint64_t &offset, Error &error) noexcept {
    // Once current_ is 0 the chain has ended, and every later call returns true with offset 0.
    offset = 0;
    if (!started_) {
        started_ = true;
        current_ = header_.first;
    } else if (current_ != 0) {
        // Classic directories have a 2-byte count, 12-byte entries and a 4-byte pointer, BigTIFF
        // ones 8, 20 and 8: a classic directory at 8 with 10 entries has its pointer at 8 + 2 +
        // 120 = 130.
        const unsigned count_size = header_.bigtiff ? 8 : 2, entry_size = header_.bigtiff ? 20 : 12;
        const unsigned pointer_size = header_.bigtiff ? 8 : 4;
        uint64_t count;
        if (!number(current_, count_size, count, error))
            return false;
        // The pointer after `count` entries; an absurd count puts it past
        // 64 bits, and the message names it as it is.
        const unsigned __int128 pos = static_cast<unsigned __int128>(current_) + count_size +
                                      static_cast<unsigned __int128>(count) * entry_size;
        if (pos > UINT64_MAX) {
            char digits[48];
            error.failed(VX_VALUE_ERROR, "TIFF directory data at %s runs past the end of the file (%llu bytes)",
                            decimal(pos, digits), ull(source_.size));
            current_ = 0;
            return false;
        }
        if (!number(static_cast<uint64_t>(pos), pointer_size, current_, error)) {
            current_ = 0;
            return false;
        }
    }
    if (current_ == 0)
        return true;
    if (seen_ == nullptr) {
        seen_ = new (std::nothrow) Seen;
        if (seen_ == nullptr) {
            error.failed(VX_MEMORY_ERROR, "failed to allocate the TIFF directory chain");
            return false;
        }
    }
    try {
        // insert() reports false for an offset already present, which is how a loop shows.
        if (!seen_->offsets.insert(current_).second) {
            error.failed(VX_VALUE_ERROR, "TIFF directory at %llu is already in the chain (a loop)",
                            ull(current_));
            current_ = 0;
            return false;
        }
    } catch (const std::bad_alloc &) {
        error.failed(VX_MEMORY_ERROR, "failed to allocate the TIFF directory chain");
        return false;
    }
    offset = current_;
    return true;
}

bool TiffFile::directory(uint64_t offset, TiffEntries &entries, Error &error) noexcept {
    // Emptied first, so that any failure below leaves `entries` empty.
    entries.data_.reset();
    entries.size_ = 0;
    const bool big = header_.big_endian;
    const unsigned count_size = header_.bigtiff ? 8 : 2, entry_size = header_.bigtiff ? 20 : 12;
    const unsigned in_entry = header_.bigtiff ? 8 : 4;
    const uint64_t size = source_.size;
    uint64_t count;
    if (!number(offset, count_size, count, error))
        return false;
    const uint64_t start = offset + count_size;  // <= size: number() checked it
    // Divides rather than multiplies to avoid overflow: a classic directory at 900 in a 1000-byte
    // file starts its entries at 902 and can have at most 98 / 12 = 8.
    if (count > (size - start) / entry_size) {
        error.failed(VX_VALUE_ERROR, "TIFF directory at %llu with %llu entries runs past the end of the file "
                        "(%llu bytes)",
                        ull(offset), ull(count), ull(size));
        return false;
    }
    if (count == 0)
        return true;
    const size_t nbytes = static_cast<size_t>(count * entry_size);
    // Room for every entry; entries of unknown types skipped below leave their slots unused.
    TiffEntry *list = static_cast<TiffEntry *>(std::malloc(count * sizeof(TiffEntry)));
    if (list == nullptr) {
        error.failed(VX_MEMORY_ERROR, "failed to allocate the entries of a TIFF directory");
        return false;
    }
    entries.data_.reset(list);
    const uint8_t *block = read(start, nbytes, error);
    if (block == nullptr) {
        entries.data_.reset();
        return false;
    }
    size_t kept = 0;
    for (uint64_t i = 0; i < count; i++) {
        // No read() happens inside this loop, so `block` stays valid throughout.
        const uint8_t *e = block + i * entry_size;
        const unsigned type = static_cast<unsigned>(load(e + 2, 2, big));
        const unsigned itemsize = tiff_type_size(type);
        if (itemsize == 0)
            continue;  // unknown field types are skipped, as TIFF readers must
        TiffEntry &entry = list[kept];
        std::memset(&entry, 0, sizeof entry);
        entry.tag = static_cast<uint16_t>(load(e, 2, big));
        entry.type = static_cast<uint16_t>(type);
        entry.itemsize = static_cast<uint8_t>(itemsize);
        entry.count = load(e + 4, in_entry, big);
        const uint8_t *field = e + 4 + in_entry;
        // A classic entry's 4 bytes hold up to 4 BYTEs, 2 SHORTs or 1 LONG, and a BigTIFF entry's
        // 8 bytes hold one RATIONAL; the copy is at most 8 bytes, and the memset above zeroes what
        // follows it in `value`.
        if (entry.count <= in_entry / itemsize) {
            // values that fit in the entry are kept, not read again
            entry.in_entry = 1;
            // The position of the value field inside this entry in the file.
            entry.offset = start + i * entry_size + 4 + in_entry;
            std::memcpy(entry.value, field, static_cast<size_t>(entry.count) * itemsize);
        } else {
            entry.offset = load(field, in_entry, big);
            // The first test bounds count * itemsize by the file size, so the product cannot
            // overflow: 10 SHORTs at 990 in a 1000-byte file fail because 990 > 980.
            if (entry.count > size / itemsize || entry.offset > size - entry.count * itemsize) {
                error.failed(VX_VALUE_ERROR, "TIFF tag %u has %llu values at %llu past the end of the file "
                                "(%llu bytes)",
                                static_cast<unsigned>(entry.tag), ull(entry.count),
                                ull(entry.offset), ull(size));
                entries.data_.reset();
                return false;
            }
        }
        kept++;
    }
    // One entry per tag, the last of the directory's, in tag order.
    std::stable_sort(list, list + kept,
                     [](const TiffEntry &a, const TiffEntry &b) { return a.tag < b.tag; });
    size_t unique = 0;
    for (size_t i = 0; i < kept; i++) {
        // An entry is dropped when the next one has the same tag: tags 5, 5, 7 keep list[1] and
        // list[2].
        if (i + 1 < kept && list[i + 1].tag == list[i].tag)
            continue;
        list[unique++] = list[i];
    }
    entries.size_ = unique;
    return true;
}

}  // namespace engine
