// libFuzzer target: the TIFF directory walk over the whole input, as
// tiff_directories does it: the header, every directory of the chain and
// every entry, from memory and from a file read with pread. The two walks
// must agree, and every entry's values must lie inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "memfile.h"
#include "tiff.h"

namespace {

// What a walk found: the offsets and entries, and the words it ended with.
struct Walk {
    std::vector<uint64_t> offsets;
    std::vector<engine::TiffEntry> entries;
    std::string message;
};

Walk walk(const engine::Source &source) {
    Walk w;
    engine::TiffFile tiff(source);
    engine::Error error;
    engine::TiffEntries entries;
    if (tiff.open(error)) {
        uint64_t offset = 0;
        while (tiff.next(offset, error) && offset != 0) {
            w.offsets.push_back(offset);
            if (!tiff.directory(offset, entries, error))
                break;
            const unsigned in_entry = tiff.header().bigtiff ? 8 : 4;
            for (const engine::TiffEntry &e : entries) {
                if (e.itemsize != engine::tiff_type_size(e.type))
                    std::abort();
                const bool inside = e.count <= source.size / e.itemsize &&
                                    e.offset <= source.size - e.count * e.itemsize;
                if (!inside || e.in_entry != (e.count * e.itemsize <= in_entry))
                    std::abort();
                if (entries.find(e.tag) != &e)  // one per tag, sorted
                    std::abort();
                w.entries.push_back(e);
            }
        }
    }
    w.message = error.failure.get().text;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    engine::Source memory;
    memory.data = data, memory.size = size;
    const Walk a = walk(memory);

    const MemFile memfile(data, size);
    if (memfile.fd < 0)
        return 0;
    engine::Source file;
    file.fd = memfile.fd, file.size = size;
    const Walk b = walk(file);
    if (a.offsets != b.offsets || a.message != b.message || a.entries.size() != b.entries.size() ||
        (!a.entries.empty() &&
         std::memcmp(a.entries.data(), b.entries.data(),
                     a.entries.size() * sizeof(engine::TiffEntry)) != 0))
        std::abort();
    return 0;
}
