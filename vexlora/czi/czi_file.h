// The container of CZI files: the file header segment, the subblock
// directory, the attachment directory and the headers of subblock segments,
// read from bytes in memory or a regular file, without the interpreter.
//
// A CZI file is a sequence of segments, each a 32-byte header (a 16-byte
// identifier such as "ZISRAWSUBBLOCK" padded with zeros, the allocated and
// the used size, both int64) and its data, all little-endian. The file
// header segment at offset 0 says where the subblock directory, the
// metadata segment and the attachment directory are. The subblock directory
// holds one entry per subblock (schema "DV": pixel type, compression, file
// position and the start, size and stored size of each of its dimensions);
// the pixel data of a subblock lies in its own segment, behind a header
// whose length depends on its dimension count and its metadata size, so
// where it starts is known only once that header is read (subblock_data).
//
// Contract:
//   - Reentrant and thread-safe: no state outside the call. Nothing throws
//     (allocation failures are reported as failures).
//   - Bounds: every read is checked against the source's size first;
//     nothing is read outside the source. Positions and sizes from the file
//     are checked without overflow before use, and every count is bounded
//     by the bytes that hold its entries before anything is allocated for
//     them: a directory costs at most 128 bytes of memory per
//     32 bytes of the file (a "DV" entry without dimensions).
//   - Damaged data: a file that does not start with a file header segment,
//     a directory or segment whose identifier is wrong, an entry or segment
//     running past its directory or the end of the file, a negative size,
//     an entry of an unknown schema, an unknown dimension or an entry
//     without X or Y fail with VX_VALUE_ERROR and a message naming the
//     entry or segment and what is wrong ("subblock 3 of the directory has
//     the unknown dimension 'Q'"). Attachment entries of another schema than
//     "A1" are skipped, as CZI readers do.
//   - The file layer decides what the entries mean (planes, scenes, pyramid
//     layers): nothing here composes or decodes pixels.
#ifndef VEXLORA_CZI_FILE_H
#define VEXLORA_CZI_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "status.h"

namespace czi {

// A run of bytes of a file fetched from elsewhere: `size` bytes of the
// file at `offset`, held at `data`.
struct Piece {
    uint64_t offset;
    const uint8_t *data;
    uint64_t size;
};

// The bytes of a file: `size` bytes at `data`, or, with data null, the
// regular file open as `fd`, `size` bytes long (read with pread), or, with
// neither, the file of `size` bytes of which only the `piece_count`
// pieces are at hand (a remote file: its header and directories, or the
// headers of the subblock segments wanted). A read that no single piece
// holds fails with VX_VALUE_ERROR ("bytes ... were not fetched"), after the
// checks against `size`, so a damaged file fails as it would in memory.
struct Source {
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    int fd = -1;
    const Piece *pieces = nullptr;
    size_t piece_count = 0;
};

// The dimensions of a subblock besides X, Y and M, in the order of the
// columns of SubblockEntry::start and ::size.
constexpr int dimension_count = 9;
constexpr char dimension_names[dimension_count + 1] = "HVBRSITCZ";

// What the file header segment says. Positions of 0 mean "none".
struct FileHeader {
    int32_t major = 0, minor = 0;
    uint8_t primary_guid[16] = {}, file_guid[16] = {};
    int32_t file_part = 0;
    int64_t directory = 0;    // the subblock directory segment
    int64_t metadata = 0;     // the metadata segment
    int64_t attachments = 0;  // the attachment directory segment
    int32_t update_pending = 0;
};

// One entry of the subblock directory. The layout is fixed (host byte
// order, 128 bytes) so that a binding can hand an array of them over as a
// structured array.
struct SubblockEntry {
    int64_t position;      // of the subblock segment in the file
    int32_t pixel_type;    // CZI pixel type (0 Gray8, 1 Gray16, ...)
    int32_t compression;   // CZI compression (0 none, 5 zstd0, 6 zstd1, ...)
    int32_t pyramid_type;  // the "pyramid type" byte of the entry
    int32_t file_part;
    int32_t x, y, width, height;          // the logical rectangle
    int32_t stored_width, stored_height;  // the stored size
    int32_t m;                            // the M index (0 when absent)
    uint32_t present;                     // bit i: dimension i given; bit 9: M given
    int32_t start[dimension_count];
    int32_t size[dimension_count];
};
static_assert(sizeof(SubblockEntry) == 128, "SubblockEntry is 128 bytes");
constexpr uint32_t m_present = 1u << dimension_count;

// One entry of the attachment directory (schema "A1"), fixed layout of 128
// bytes; `name` and `content_type` are zero-terminated within their arrays.
struct AttachmentEntry {
    int64_t position;  // of the attachment segment
    int32_t file_part;
    uint8_t guid[16];
    char content_type[9];
    char name[81];
    uint8_t pad[10];
};
static_assert(sizeof(AttachmentEntry) == 128, "AttachmentEntry is 128 bytes");

// Where the parts of one subblock segment lie in the file.
struct SubblockData {
    int64_t data, data_size;
    int64_t metadata, metadata_size;
    int64_t attachment, attachment_size;
};
constexpr int subblock_data_fields = 6;

// The directories of a file.
struct Directory {
    FileHeader header;
    std::vector<SubblockEntry> subblocks;
    std::vector<AttachmentEntry> attachments;
};

// Reads the file header and both directories into `directory`. False with
// `failure` set (VX_VALUE_ERROR for a damaged file, VX_MEMORY_ERROR, or
// VX_ERROR with errno in *errnum for a failed read).
bool read_directory(const Source &source, Directory &directory, vx::Failure &failure,
                    int *errnum) noexcept;

// Reads the headers of the subblock segments at `positions[0, count)` and
// writes where their parts lie to `out[0, count)`. Failures as for
// read_directory, naming the subblock by its index in `names` (or its
// index here, when `names` is null).
bool read_subblock_data(const Source &source, const int64_t *positions, size_t count,
                        const int64_t *names, SubblockData *out, vx::Failure &failure,
                        int *errnum) noexcept;

}  // namespace czi

#endif
