// libFuzzer target: TIFF bytes through the directory walk to the engine, as
// the file reader goes: the first two pages' tags make a layout and the
// strips or tiles its segments, which check() vets and decode() decodes on
// one or two threads, from memory and from a file. Outputs are capped at
// 4 MiB and blocks at what their bytes can hold (the reader refuses larger
// ones before it calls the engine), so that inputs stay fast.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine.h"
#include "memfile.h"
#include "tiff.h"

namespace {

// Output cap in bytes, 4 << 20 = 4194304; page() abandons any layout whose height * width *
// samples * itemsize would pass it.
constexpr uint64_t max_out = uint64_t(4) << 20;

// The values of an integer entry (at most `limit`), in the file's byte order.
std::vector<uint64_t> values(const engine::Source &src, bool big, const engine::TiffEntry &e,
                             size_t limit) {
    std::vector<uint64_t> v;
    const unsigned n = e.itemsize;
    // Only the TIFF unsigned integer types BYTE, SHORT, LONG and LONG8 are read; any other type
    // gives an empty vector, which callers treat like a missing tag.
    if (e.type != 1 && e.type != 3 && e.type != 4 && e.type != 16)
        return v;
    // The count is capped at the caller's limit, so a huge declared count reads only what is
    // needed; value() passes 1.
    const uint64_t count = e.count < limit ? e.count : limit;
    if (count == 0)
        return v;
    std::vector<uint8_t> raw(count * n);
    // Small values sit in the entry itself; the rest come from memory at the offset or through
    // pread, and a short pread also gives an empty vector.
    if (e.in_entry)
        std::memcpy(raw.data(), e.value, raw.size());
    else if (src.data != nullptr)
        std::memcpy(raw.data(), src.data + e.offset, raw.size());
    else if (pread(src.fd, raw.data(), raw.size(), static_cast<off_t>(e.offset)) !=
             static_cast<ssize_t>(raw.size()))
        return v;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t x = 0;
        for (unsigned b = 0; b < n; b++)
            x |= uint64_t(raw[i * n + (big ? n - 1 - b : b)]) << (8 * b);
        v.push_back(x);
    }
    return v;
}

uint64_t value(const engine::Source &src, bool big, const engine::TiffEntries &entries,
               uint16_t tag, uint64_t fallback) {
    const engine::TiffEntry *e = entries.find(tag);
    if (e == nullptr)
        return fallback;
    const std::vector<uint64_t> v = values(src, big, *e, 1);
    return v.empty() ? fallback : v[0];
}

void page(const engine::Source &src, bool big, const engine::TiffEntries &t, unsigned threads,
          std::vector<uint8_t> &out) {
    // Tags 256, 257, 277 and 258 are width, length, samples per pixel and bits per sample; samples
    // and bits default to 1.
    const uint64_t width = value(src, big, t, 256, 0), height = value(src, big, t, 257, 0);
    const uint64_t samples = value(src, big, t, 277, 1), bps = value(src, big, t, 258, 1);
    if (width == 0 || height == 0 || samples == 0 || samples > 8 || width > max_out ||
        height > max_out)
        return;
    engine::Layout l;
    // The compression tag picks the engine codec; a compression not listed leaves the page
    // undecoded.
    switch (value(src, big, t, 259, 1)) {
    case 1:
        l.codec = engine::Codec::none;
        break;
    case 2:
        l.codec = engine::Codec::ccittrle;
        break;
    case 3:
        l.codec = engine::Codec::ccittfax3;
        break;
    case 4:
        l.codec = engine::Codec::ccittfax4;
        break;
    case 8:
    case 32946:
        l.codec = engine::Codec::deflate;
        break;
    case 32909:
        l.codec = engine::Codec::pixarlog;
        break;
    case 50000:
        l.codec = engine::Codec::zstd;
        break;
    default:
        return;
    }
    const uint64_t format = value(src, big, t, 339, 1);
    l.sample = format == 3   ? engine::Sample::real
               : format == 2 ? engine::Sample::sint
                             : engine::Sample::uint;
    l.bitspersample = static_cast<unsigned>(bps);
    // Bit depths below 8 other than 1 give itemsize 0, which is refused below; PixarLog at 11 bits
    // stores 2-byte items.
    l.itemsize = bps == 1 ? 1 : static_cast<unsigned>(bps / 8);
    if (l.codec == engine::Codec::pixarlog && bps == 11)
        l.itemsize = 2;
    l.samples = samples, l.width = width, l.height = height;
    l.big_endian = big;
    l.predictor = static_cast<int>(value(src, big, t, 317, 1));
    l.fillorder = static_cast<int>(value(src, big, t, 266, 1));
    l.t4options = static_cast<int>(value(src, big, t, 292, 0) & 7);
    l.planar = value(src, big, t, 284, 1) == 2 && samples > 1;
    // Dividing max_out rather than multiplying by itemsize keeps the comparison from overflowing.
    if (l.itemsize == 0 || height * width * samples > max_out / l.itemsize)
        return;
    // A TileWidth tag chooses tiles; otherwise strips of RowsPerStrip, defaulting to the whole
    // height.
    const bool tiled = t.find(322) != nullptr;
    const uint64_t cols = tiled ? value(src, big, t, 322, 0) : width;
    uint64_t rows = tiled ? value(src, big, t, 323, 0) : value(src, big, t, 278, height);
    if (cols == 0 || rows == 0 || cols > (1u << 20) || rows > (1u << 20))
        return;
    rows = !tiled && rows > height ? height : rows;
    // Ceiling divisions: width 100 with 32-column tiles gives 4 across.
    const uint64_t across = (width + cols - 1) / cols, down = (height + rows - 1) / rows;
    // Planar pages repeat the grid once per sample; more than 4096 segments abandons the page.
    const uint64_t planes = l.planar ? samples : 1, n = across * down * planes;
    const engine::TiffEntry *offsets_entry = t.find(tiled ? 324 : 273);
    const engine::TiffEntry *counts_entry = t.find(tiled ? 325 : 279);
    if (offsets_entry == nullptr || counts_entry == nullptr || n > 4096)
        return;
    const std::vector<uint64_t> offsets = values(src, big, *offsets_entry, n);
    const std::vector<uint64_t> counts = values(src, big, *counts_entry, n);
    if (offsets.size() < n || counts.size() < n)
        return;
    std::vector<engine::Segment> segments(n);
    for (uint64_t i = 0; i < n; i++) {
        // Segments run plane by plane, then row, then column: with 4 across and 3 down, i = 13 is
        // plane 1, row 0, column 1.
        const uint64_t p = i / (across * down), r = i / across % down, c = i % across;
        engine::Segment &s = segments[i];
        // Clearing the top bit keeps offsets and lengths non-negative as int64.
        s.offset = static_cast<int64_t>(offsets[i] & INT64_MAX);
        s.length = static_cast<int64_t>(counts[i] & INT64_MAX);
        s.plane = static_cast<int64_t>(p), s.row = static_cast<int64_t>(r * rows);
        s.col = static_cast<int64_t>(c * cols);
        // The last strip gets only the remaining rows (height 10, 4 rows per strip: the third has
        // 2); tiles keep their full size.
        s.rows = static_cast<int64_t>(tiled ? rows : std::min(rows, height - r * rows));
        s.cols = static_cast<int64_t>(cols);
        const uint64_t block = uint64_t(s.rows) * s.cols * (l.planar ? 1 : samples) * l.itemsize;
        // A block larger than 1032 bytes per input byte plus 1 MiB abandons the whole page.
        if (block > 1032 * uint64_t(s.length) + (1u << 20))
            return;
    }
    // decode() runs only on segments that check() accepts, shown by a null return.
    if (engine::check(src, l, segments.data(), n) != nullptr)
        return;
    out.assign(height * width * samples * l.itemsize, 0xA5);
    l.out = out.data();
    engine::Error error;
    size_t failed;
    // Errors and the failed segment are recorded and ignored here.
    engine::decode(src, l, segments.data(), n, threads, error, &failed);
}

struct Result {
    std::vector<std::vector<uint8_t>> outs;
};

Result pages(const engine::Source &src, unsigned threads) {
    Result r;
    engine::TiffFile tiff(src);
    engine::Error error;
    if (!tiff.open(error))
        return r;
    engine::TiffEntries entries;
    uint64_t offset = 0;
    // At most the first two directories; a failing next() or a zero offset ends the chain.
    for (int i = 0; i < 2 && tiff.next(offset, error) && offset != 0; i++) {
        if (!tiff.directory(offset, entries, error))
            break;
        // Each directory read gets an output, left empty when page() returns early.
        r.outs.emplace_back();
        page(src, tiff.header().big_endian, entries, threads, r.outs.back());
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The engine is set up once per process.
    static bool ready = false;
    if (!ready) {
        engine::engine_init();
        ready = true;
    }
    engine::Source memory;
    memory.data = data, memory.size = size;
    const Result a = pages(memory, 1);

    const MemFile memfile(data, size);
    if (memfile.fd < 0)
        return 0;
    engine::Source file;
    file.fd = memfile.fd, file.size = size;
    // The file source decodes on two threads, the memory source on one.
    const Result b = pages(file, 2);
    (void)b;  // outputs of failing pages may differ between thread counts
    return 0;
}
