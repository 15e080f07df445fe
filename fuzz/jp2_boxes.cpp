// libFuzzer target: the JPEG 2000 box walk over the whole input, from memory
// and from a file read with pread, and into every box's contents as if each
// were a superbox. The walks must agree, every box must lie inside its
// range, one after the other, and a refused range must keep the boxes
// before the damaged one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jp2.h"
#include "memfile.h"

namespace {

struct Walk {
    std::vector<engine::Jp2Box> boxes;
    std::string message;
};

void walk(const engine::Source &source, uint64_t start, uint64_t end, int depth, Walk &w) {
    std::vector<engine::Jp2Box> boxes;
    engine::Error error;
    const bool ok = engine::jp2_boxes(source, start, end, boxes, error);
    if (ok == bool(error))
        std::abort();
    uint64_t at = start;
    for (const engine::Jp2Box &b : boxes) {
        if (b.start != at || b.contents < b.start + 8 || b.contents > b.end || b.end > end)
            std::abort();
        at = b.end;
    }
    if (ok && at != end)
        std::abort();
    w.message += error.failure.get().text;
    w.message += '\n';
    for (const engine::Jp2Box &b : boxes) {
        w.boxes.push_back(b);
        if (depth < 3)
            walk(source, b.contents, b.end, depth + 1, w);
    }
}

bool same(const Walk &a, const Walk &b) {
    if (a.message != b.message || a.boxes.size() != b.boxes.size())
        return false;
    for (size_t i = 0; i < a.boxes.size(); i++) {
        const engine::Jp2Box &x = a.boxes[i], &y = b.boxes[i];
        if (std::memcmp(x.type, y.type, 4) != 0 || x.start != y.start || x.contents != y.contents ||
            x.end != y.end)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    engine::Source memory;
    memory.data = data, memory.size = size;
    Walk a;
    walk(memory, 0, size, 0, a);

    const MemFile memfile(data, size);
    if (memfile.fd < 0)
        return 0;
    engine::Source file;
    file.fd = memfile.fd, file.size = size;
    Walk b;
    walk(file, 0, size, 0, b);
    if (!same(a, b))
        std::abort();
    return 0;
}
