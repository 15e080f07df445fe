// The box walk of JPEG 2000 files (JP2, JPH, JPX): the boxes of a range of
// the file, each one's type and where its contents lie, read from an
// engine::Source. A reader walks the top level to find the codestream
// ("jp2c") and walks a superbox ("jp2h", "res ", "uinf", ...) by giving
// its contents as the range.
//
// Contract:
//   - Reentrant: no state outside a call. Nothing throws.
//   - Bounds: only the 8 or 16 bytes of each box header are read, each
//     checked against the range first; lengths from the file are 64-bit
//     unsigned and checked without overflow. A box of length 0 runs to the
//     end of the range (it must be the last one).
//   - Damaged data: a box header cut off by the end of the range, a length
//     below its header's size (1 to 7, or an extended length below 16) and
//     a box that runs past the end of the range are refused with
//     VX_VALUE_ERROR and words naming the box and its offset ("JPEG 2000
//     box 'jp2c' at 48 of length 9000 runs past the end of the file (200
//     bytes)"). The boxes before it are kept in `boxes`.
//   - Memory: one Jp2Box per box walked, at most one per 8 bytes of the
//     range.
#ifndef VEXLORA_ENGINE_JP2_H
#define VEXLORA_ENGINE_JP2_H

#include <cstdint>
#include <vector>

#include "engine.h"

namespace engine {

// One box: its type (four bytes, as stored), where it starts and where its
// contents (after the 8- or 16-byte header) start and end.
struct Jp2Box {
    char type[4];
    uint64_t start;
    uint64_t contents;
    uint64_t end;
};

// Appends the boxes of bytes [start, end) of `source` to `boxes`, in file
// order, up to and including the first of type `until` when it is given
// (readers stop at the codestream, "jp2c", and what follows it is not
// read); false with `error` set at the first damaged box. `end` must not
// exceed source.size.
bool jp2_boxes(const Source &source, uint64_t start, uint64_t end, std::vector<Jp2Box> &boxes,
               Error &error, const char *until = nullptr) noexcept;

}  // namespace engine

#endif
