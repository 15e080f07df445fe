// libFuzzer target: the CZI container over the whole input, as
// czi_directory and czi_subblock_data do it: the file header, both
// directories and the header of every subblock's segment, from memory and
// from a file read with pread. The two must agree, and every part of a
// subblock they locate must lie inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "czi_file.h"
#include "memfile.h"

namespace {

struct Found {
    std::vector<czi::SubblockEntry> subblocks;
    std::vector<czi::SubblockData> data;
    size_t attachments = 0;
    std::string message;
};

Found read(const czi::Source &source) {
    Found f;
    czi::Directory directory;
    vx::Failure failure;
    int errnum = 0;
    if (czi::read_directory(source, directory, failure, &errnum)) {
        f.subblocks = directory.subblocks;
        f.attachments = directory.attachments.size();
        std::vector<int64_t> positions;
        for (const czi::SubblockEntry &e : directory.subblocks)
            positions.push_back(e.position);
        f.data.resize(positions.size());
        if (czi::read_subblock_data(source, positions.data(), positions.size(), nullptr,
                                    f.data.data(), failure, &errnum)) {
            for (const czi::SubblockData &d : f.data) {
                const uint64_t end =
                    static_cast<uint64_t>(d.attachment) + static_cast<uint64_t>(d.attachment_size);
                if (d.metadata < 0 || d.data_size < 0 || d.data != d.metadata + d.metadata_size ||
                    end > source.size)
                    std::abort();
            }
        }
    }
    f.message = failure.get().text;
    return f;
}

bool same(const Found &a, const Found &b) {
    return a.message == b.message && a.attachments == b.attachments &&
           a.subblocks.size() == b.subblocks.size() && a.data.size() == b.data.size() &&
           (a.subblocks.empty() ||
            std::memcmp(a.subblocks.data(), b.subblocks.data(),
                        a.subblocks.size() * sizeof(czi::SubblockEntry)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    czi::Source memory;
    memory.data = data, memory.size = size;
    const Found a = read(memory);

    const MemFile memfile(data, size);
    if (memfile.fd < 0)
        return 0;
    czi::Source file;
    file.fd = memfile.fd, file.size = size;
    if (!same(a, read(file)))
        std::abort();
    return 0;
}
