// The directory walk of TIFF and BigTIFF files: the header, the chain of
// directories (image file directories) and the entries of one directory,
// read from an engine::Source.
//
// Contract:
//   - Reentrant: a TiffFile holds the state of one walk (its read block and
//     the directories seen); nothing is shared between walks. Nothing
//     throws; memory is taken from the C heap and freed by the objects that
//     hold it.
//   - Bounds: every read is checked against the source's size first;
//     nothing is read outside the source. Offsets and counts from the file
//     are 64-bit unsigned and checked without overflow.
//   - Damaged data: a header that is not TIFF, a directory or an entry's
//     values past the end of the file, and a chain that comes back to a
//     directory already in it are refused with Error::value and the words a
//     reader shows ("TIFF directory at 8 is already in the chain (a loop)").
//     Entries of unknown field types are skipped, as TIFF readers must.
//   - Memory: no allocation is sized from the data beyond what the file can
//     hold: a directory's entries are allocated only after its entry count
//     was checked against the file size (at most 32 bytes per 12 or 20 bytes
//     of the file), a 4 KiB read block for files, and one offset per
//     directory walked for the loop check.
#ifndef VEXLORA_ENGINE_TIFF_H
#define VEXLORA_ENGINE_TIFF_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine.h"

namespace engine {

// What a TIFF header says.
struct TiffHeader {
    bool big_endian = false;  // 'MM'
    bool bigtiff = false;     // version 43, 8-byte offsets
    uint64_t first = 0;       // offset of the first directory (0: none)
};

// One entry of a directory, of a known field type. The layout is fixed
// (32 bytes, host byte order) so that a binding can hand an array of them
// over as a structured array.
struct TiffEntry {
    uint16_t tag;
    uint16_t type;     // TIFF field type: 1-13, 16, 17 or 18
    uint8_t itemsize;  // bytes of one value (a rational's two numbers: 8)
    uint8_t in_entry;  // 1: the values fit in the entry and `value` holds them
    uint8_t pad[2];
    uint64_t count;    // number of values
    uint64_t offset;   // where the values are in the file (inside the entry when in_entry)
    uint8_t value[8];  // the values held in the entry, as stored, zero after them
};
static_assert(sizeof(TiffEntry) == 32, "TiffEntry is 32 bytes");

// The bytes of one value of TIFF field type `type`, or 0 for a type that
// readers skip.
unsigned tiff_type_size(unsigned type) noexcept;

// The entries of one directory, sorted by tag, one per tag (of entries
// with the same tag, the last one in the directory).
class TiffEntries {
  public:
    const TiffEntry *data() const noexcept { return data_.get(); }
    size_t size() const noexcept { return size_; }
    const TiffEntry *begin() const noexcept { return data_.get(); }
    const TiffEntry *end() const noexcept { return data_.get() + size_; }
    // The entry of `tag`, or null.
    const TiffEntry *find(uint16_t tag) const noexcept;

  private:
    friend class TiffFile;
    struct Free {
        void operator()(TiffEntry *p) const noexcept { std::free(p); }
    };
    std::unique_ptr<TiffEntry, Free> data_;
    size_t size_ = 0;
};

// A walk over the directories of a TIFF file:
//
//     TiffFile tiff(source);
//     if (!tiff.open(error)) ...
//     for (uint64_t offset; tiff.next(offset, error) && offset != 0;)
//         tiff.directory(offset, entries, error) ...
//
// The source must outlive the TiffFile.
class TiffFile {
  public:
    explicit TiffFile(const Source &source) noexcept;
    ~TiffFile();
    TiffFile(const TiffFile &) = delete;
    TiffFile &operator=(const TiffFile &) = delete;

    // Reads the header; false with `error` set when the source does not
    // start with one ("not a TIFF or JPEG 2000 file", "TIFF header is
    // truncated", "BigTIFF header is truncated", "BigTIFF header has offset
    // size 4, not 8", "not a TIFF file (version 44)").
    bool open(Error &error) noexcept;
    const TiffHeader &header() const noexcept { return header_; }

    // The next directory of the chain: the first one on the first call,
    // then the one the last directory points to; 0 at the end of the chain.
    // False with `error` set when the last directory's entry count or
    // pointer lies past the end of the file, or the chain comes back to a
    // directory already in it. Only the entry count and the pointer of each
    // directory are read.
    bool next(uint64_t &offset, Error &error) noexcept;
    // The number of directories next() gave.
    size_t walked() const noexcept;

    // Parses the directory at `offset` into `entries`; false with `error`
    // set when its entries, or the values an entry points to, lie past the
    // end of the file.
    bool directory(uint64_t offset, TiffEntries &entries, Error &error) noexcept;

  private:
    struct Seen;
    // `size` bytes at `offset` (inside the source), or null with `error` set.
    const uint8_t *read(uint64_t offset, size_t size, Error &error) noexcept;
    // The unsigned integer of `size` bytes at `offset`, in the file's order.
    bool number(uint64_t offset, unsigned size, uint64_t &value, Error &error) noexcept;

    const Source &source_;
    TiffHeader header_;
    bool started_ = false;
    uint64_t current_ = 0;
    Seen *seen_ = nullptr;
    struct Free {
        void operator()(uint8_t *p) const noexcept { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> block_, large_;
    uint64_t block_start_ = 0;
    size_t block_size_ = 0, large_capacity_ = 0;
};

}  // namespace engine

#endif
