// The engine's driver: checks a call, hands its segments to threads in
// batches, reads their bytes, decodes each into place (or into a block
// first) and transforms it.
#include "engine_private.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "czi.h"
#include "pages.h"
#include "schedule.h"

namespace engine {

bool read_at(int fd, uint64_t offset, size_t size, uint8_t *dst, uint64_t file_size,
             Error &error) noexcept {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, dst + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error.read_failed(errno, "pread");
            return false;
        }
        if (got == 0) {
            error.failed(VX_VALUE_ERROR,
                         "the file ends at byte %llu, not %llu: it changed while being read",
                         static_cast<unsigned long long>(offset + done),
                         static_cast<unsigned long long>(file_size));
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

namespace {

// Batches of about this much output, at least this many a thread: the
// segments of a page vary (a blank strip of a fax page decodes ten times as
// fast as one of text), and with four batches a thread the last one left a
// thread idle for a tenth of an A4 Group 4 page.
constexpr size_t batch_bytes = size_t(1) << 20;
constexpr size_t batches_a_thread = 16;

// Below this many output bytes a page decodes faster than threads start.
constexpr uint64_t threaded_min = uint64_t(1) << 18;

// A batch's compressed bytes are read from a file with one pread while they
// span at most this much (and not much more than the bytes they need);
// larger segments are read one by one. (A Group 4 page's 138 strips of
// about 800 bytes are a few reads on one thread, not 138.)
constexpr uint64_t span_max = uint64_t(1) << 20;

bool host_big_endian() noexcept { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__; }

uint64_t chunk_samples(const Layout &l) noexcept { return l.planar ? 1 : l.samples; }

// Whether the samples are stored packed (in other sizes than the output's
// items), to be unpacked after decoding. (libjpeg hands 12-bit samples
// over as native 16-bit items: they are decoded straight into them.)
bool packed(const Layout &l) noexcept {
    return !is_fax(l.codec) && l.codec != Codec::pixarlog && l.codec != Codec::jpeg &&
           l.bitspersample != 8 * l.itemsize;
}

// The unit the stored byte order applies to: an item, or each half of a
// complex one.
unsigned swap_unit(const Layout &l) noexcept {
    return l.sample == Sample::complex ? l.itemsize / 2 : l.itemsize;
}

// Whether the engine converts YCbCr data units to RGB after decoding
// (chunky data of other codecs than JPEG, whose blocks are rows of units).
bool ycbcr_units(const Layout &l) noexcept {
    return l.ycbcr && l.codec != Codec::jpeg && !l.planar;
}

// Whether the engine converts YCbCr to RGB in the output once every plane
// is decoded.
bool ycbcr_planes(const Layout &l) noexcept {
    return l.ycbcr && l.planar;
}

// Rows of a segment's block as its codec writes them: rows of data units
// cover ycbcr_v rows of pixels each.
uint64_t block_rows(const Layout &l, uint64_t rows) noexcept {
    return ycbcr_units(l) ? (rows + l.ycbcr_v - 1) / l.ycbcr_v : rows;
}

// Bytes of one row of a segment's block as its codec writes it.
size_t block_rowbytes(const Layout &l, uint64_t cols) noexcept {
    if (ycbcr_units(l))
        return (cols + l.ycbcr_h - 1) / l.ycbcr_h * (l.ycbcr_h * l.ycbcr_v + 2);
    if (is_fax(l.codec))
        return cols;
    if (packed(l))
        return (cols * chunk_samples(l) * l.bitspersample + 7) / 8;
    return cols * chunk_samples(l) * l.itemsize;
}

// Whether a segment's block is laid out as its place in the output, so
// that it can be decoded there: whole rows of the output, not planar, and
// no transform that changes the size of a sample.
bool decodes_in_place(const Layout &l, const Segment &s) noexcept {
    if ((l.planar && l.samples > 1) || ycbcr_units(l))
        return false;
    // (row < height by check(); rows is compared to what is left, without a sum)
    if (static_cast<uint64_t>(s.cols) != l.width || s.col != 0 ||
        static_cast<uint64_t>(s.rows) > l.height - static_cast<uint64_t>(s.row))
        return false;
    if (is_fax(l.codec))
        return true;
    return !packed(l) && l.predictor != 3;
}

// For each segment of an ordered call, the rectangles (clipped to the
// output) of the later segments that overlap it: segment i's are
// rects[first[i], first[i + 1]).
struct Covers {
    std::vector<size_t> first;
    std::vector<Cover> rects;
};

// The covers of `count` segments, found through a grid of cells about the
// segments' average size (each segment is checked against those sharing a
// cell with it, not against all). False when memory is short.
bool find_covers(const Layout &l, const Segment *segments, size_t count, Covers &covers) noexcept {
    try {
        std::vector<Cover> box(count);
        uint64_t sum_rows = 0, sum_cols = 0;
        for (size_t i = 0; i < count; i++) {
            const Segment &s = segments[i];
            const uint64_t r0 = s.row, c0 = s.col;
            const uint64_t rows = s.rows < int64_t(l.height - r0) ? s.rows : l.height - r0;
            const uint64_t cols = s.cols < int64_t(l.width - c0) ? s.cols : l.width - c0;
            box[i] = {r0, r0 + rows, c0, c0 + cols};
            sum_rows += rows, sum_cols += cols;
        }
        // cells of the average segment's size, at most about 4 a segment
        uint64_t ch = count ? sum_rows / count : 1, cw = count ? sum_cols / count : 1;
        ch = ch < 1 ? 1 : ch, cw = cw < 1 ? 1 : cw;
        uint64_t gh = (l.height + ch - 1) / ch, gw = (l.width + cw - 1) / cw;
        while (gh * gw > 4 * count + 16) {
            ch *= 2, cw *= 2;
            gh = (l.height + ch - 1) / ch, gw = (l.width + cw - 1) / cw;
        }
        std::vector<size_t> start(gh * gw + 1, 0);
        auto cells = [&](const Cover &b, auto &&f) {
            for (uint64_t y = b.r0 / ch; y <= (b.r1 - 1) / ch; y++)
                for (uint64_t x = b.c0 / cw; x <= (b.c1 - 1) / cw; x++)
                    f(y * gw + x);
        };
        for (size_t i = 0; i < count; i++)
            cells(box[i], [&](uint64_t c) { start[c + 1]++; });
        for (size_t c = 0; c < gh * gw; c++)
            start[c + 1] += start[c];
        std::vector<size_t> fill(start.begin(), start.end() - 1), members(start.back());
        for (size_t i = 0; i < count; i++)
            cells(box[i], [&](uint64_t c) { members[fill[c]++] = i; });
        std::vector<size_t> seen(count, SIZE_MAX);
        covers.first.assign(count + 1, 0);
        covers.rects.clear();
        for (size_t i = 0; i < count; i++) {
            const Cover &a = box[i];
            cells(a, [&](uint64_t c) {
                for (size_t k = start[c]; k < start[c + 1]; k++) {
                    const size_t j = members[k];
                    if (j <= i || seen[j] == i)
                        continue;
                    seen[j] = i;
                    const Cover &b = box[j];
                    if (b.r0 < a.r1 && a.r0 < b.r1 && b.c0 < a.c1 && a.c0 < b.c1)
                        covers.rects.push_back(b);
                }
            });
            covers.first[i + 1] = covers.rects.size();
        }
        return true;
    } catch (...) {
        return false;
    }
}

class Decoding {
  public:
    Decoding(const Source &source, const Layout &layout, const Segment *segments)
        : source_(source), layout_(layout), segments_(segments), decoder_(decoder_of(layout.codec)),
          out_rowbytes_(layout.width * layout.samples * layout.itemsize) {
        if (ycbcr_units(layout) || ycbcr_planes(layout))
            ycbcr_tables(layout.luma, layout.reference, ycbcr_);
    }

    // The YCbCr planes of the whole output converted to RGB (planar data,
    // once all its segments are decoded).
    void convert_planes() const noexcept {
        if (ycbcr_planes(layout_))
            ycbcr_to_rgb_in_place(ycbcr_, layout_.out, layout_.height * layout_.width);
    }

    // Decodes the segments of batch `b`; false with `failed` set to the
    // failing segment.
    bool batch(const Schedule &schedule, size_t b, Work &work, Error &error,
               size_t &failed) noexcept {
        const Batches &batches = schedule.batches();
        const size_t first = batches.first(b), end = batches.end(b);
        const uint8_t *span = nullptr;
        uint64_t span_start = 0;
        if (source_.data == nullptr && !read_span(first, end, work, span, span_start, error)) {
            failed = first;
            return false;
        }
        for (size_t i = first; i < end; i++) {
            if (!schedule.wanted(i))
                return true;
            const Segment &s = segments_[i];
            const uint8_t *src;
            if (s.length == 0) {
                src = nullptr;
            } else if (source_.data != nullptr) {
                src = source_.data + s.offset;
            } else if (span != nullptr) {
                src = span + (static_cast<uint64_t>(s.offset) - span_start);
            } else {
                uint8_t *into = work.read.reserve(static_cast<size_t>(s.length));
                if (into == nullptr) {
                    error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate a read buffer");
                    failed = i;
                    return false;
                }
                if (!read_at(source_.fd, s.offset, s.length, into, source_.size, error)) {
                    failed = i;
                    return false;
                }
                src = into;
            }
            if (!segment(s, src, work, error)) {
                failed = i;
                return false;
            }
        }
        return true;
    }

  private:
    // The bytes of segments [first, end) in one read, when they lie close
    // together; else span stays null and they are read one by one.
    bool read_span(size_t first, size_t end, Work &work, const uint8_t *&span, uint64_t &start,
                   Error &error) noexcept {
        uint64_t lo = UINT64_MAX, hi = 0, needed = 0;
        for (size_t i = first; i < end; i++) {
            const Segment &s = segments_[i];
            if (s.length == 0)
                continue;
            const uint64_t o = static_cast<uint64_t>(s.offset), n = static_cast<uint64_t>(s.length);
            lo = o < lo ? o : lo;
            hi = o + n > hi ? o + n : hi;
            needed += n;
        }
        if (needed == 0 || hi - lo > span_max || hi - lo > 2 * needed + 4096)
            return true;
        uint8_t *into = work.read.reserve(static_cast<size_t>(hi - lo));
        if (into == nullptr)
            return true;  // read them one by one
        if (!read_at(source_.fd, lo, static_cast<size_t>(hi - lo), into, source_.size, error))
            return false;
        span = into, start = lo;
        return true;
    }

    // Where the output row `row`, column `col` starts.
    uint8_t *out_at(uint64_t row, uint64_t col) const noexcept {
        return layout_.out + row * out_rowbytes_ + col * layout_.samples * layout_.itemsize;
    }

    // Unpacks the first `cols` pixels of a packed block row to the output
    // at the segment's row `row` (of the output, at the segment's column).
    void unpack_row(const Segment &s, const uint8_t *src, uint64_t row,
                    uint64_t cols) const noexcept {
        const Layout &l = layout_;
        const Packing packing = l.sample == Sample::sint   ? Packing::sint
                                : l.sample == Sample::real ? Packing::float24
                                                           : Packing::uint;
        const bool little24 = l.bitspersample == 24 && !l.big_endian;
        uint8_t *dst = out_at(row, s.col);
        if (l.planar && l.samples > 1)
            unpack_samples(src, cols, l.bitspersample, packing, little24, l.itemsize,
                           dst + s.plane * l.itemsize, l.samples * l.itemsize);
        else
            unpack_samples(src, cols * l.samples, l.bitspersample, packing, little24, l.itemsize,
                           dst, l.itemsize);
    }

    // Zeroes the part of the output that a segment covers (and no later
    // segment does).
    void zero_region(const Segment &s, const Block &b, uint64_t rows,
                     uint64_t cols) const noexcept {
        const Layout &l = layout_;
        const size_t pixel = l.samples * l.itemsize;
        for (uint64_t r = 0; r < rows; r++) {
            uint8_t *dst = out_at(s.row + r, s.col);
            if (l.planar && l.samples > 1) {
                for (uint64_t c = 0; c < cols; c++)
                    std::memset(dst + (c * l.samples + s.plane) * l.itemsize, 0, l.itemsize);
            } else {
                visible(b, s.row + r, s.col, cols, [&](uint64_t c, uint64_t n) {
                    std::memset(dst + (c - s.col) * pixel, 0, n * pixel);
                });
            }
        }
    }

    // Calls f(col, n) for each run of columns [col, col + n) of output row
    // `row` within [col0, col0 + cols) that no later segment covers.
    template <typename F>
    static void visible(const Block &b, uint64_t row, uint64_t col0, uint64_t cols,
                        F &&f) noexcept {
        if (b.ncovers == 0) {
            f(col0, cols);
            return;
        }
        uint64_t at = col0;
        const uint64_t end = col0 + cols;
        while (at < end) {
            // skip what covers `at`, then run to the nearest cover after it
            uint64_t next = end;
            bool covered = false;
            for (size_t k = 0; k < b.ncovers; k++) {
                const Cover &c = b.covers[k];
                if (row < c.r0 || row >= c.r1)
                    continue;
                if (c.c0 <= at && at < c.c1) {
                    at = c.c1, covered = true;
                    break;
                }
                if (c.c0 > at && c.c0 < next)
                    next = c.c0;
            }
            if (covered)
                continue;
            f(at, next - at);
            at = next;
        }
    }

    // Swaps samples 0 and 2 of the visible pixels of `rows` output rows
    // from `row`, columns [col, col + cols).
    void swap_visible(const Block &b, uint64_t row, uint64_t col, uint64_t rows,
                      uint64_t cols) const noexcept {
        const Layout &l = layout_;
        for (uint64_t r = 0; r < rows; r++)
            visible(b, row + r, col, cols, [&](uint64_t c, uint64_t n) {
                czi::swap_red_blue(out_at(row + r, c), n, l.samples, l.itemsize);
            });
    }

    bool segment(const Segment &s, const uint8_t *src, Work &work, Error &error) noexcept {
        const Layout &l = layout_;
        const uint64_t rows = s.rows, cols = s.cols;
        // The part of the block inside the output.
        const uint64_t keep_rows = rows < l.height - s.row ? rows : l.height - s.row;
        const uint64_t keep_cols = cols < l.width - s.col ? cols : l.width - s.col;
        Block block{src,
                    static_cast<size_t>(s.length),
                    nullptr,
                    block_rowbytes(l, cols),
                    block_rows(l, rows),
                    cols};
        if (covers_ != nullptr) {
            const size_t i = static_cast<size_t>(&s - segments_);
            block.covers = covers_->rects.data() + covers_->first[i];
            block.ncovers = covers_->first[i + 1] - covers_->first[i];
        }
        if (src == nullptr) {
            // a missing segment (GDAL's sparse files leave empty tiles out)
            // reads as zero, whatever `out` held
            zero_region(s, block, keep_rows, keep_cols);
            return true;
        }
        if (l.fillorder == 2 && reverses_bits(l.codec)) {
            uint8_t *flipped = work.flipped.reserve(block.srcsize);
            if (flipped == nullptr) {
                error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate a bit-reversal buffer");
                return false;
            }
            reverse_bits(src, flipped, block.srcsize);
            block.src = flipped;
        }
        const bool in_place = decodes_in_place(l, s) && block.ncovers == 0;
        // Fax rows below the output are not decoded: the decoder stops after
        // the last row the output keeps (its rows are whole: each is the
        // reference of the next), so a tile hanging far below the image
        // costs the rows it fills.
        if (is_fax(l.codec) && !in_place)
            block.rows = keep_rows;
        const Streamer streamer = in_place || ycbcr_units(l) ? nullptr : streamer_of(l.codec);
        if (streamer != nullptr &&
            block.size() - keep_rows * block_rowbytes(l, keep_cols) > scratch_window)
            return windowed(s, block, streamer, keep_rows, keep_cols, work, error);
        if (in_place) {
            block.dst = out_at(s.row, 0);
        } else {
            block.dst = work.block.reserve(block.size());
            if (block.dst == nullptr) {
                error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate a tile buffer");
                return false;
            }
        }
        const int64_t written = decoder_(l, block, work, error);
        if (written < 0 || !complete(block, static_cast<size_t>(written), error))
            return false;
        if (ycbcr_units(l)) {
            convert_units(s, block, static_cast<size_t>(written), keep_rows, keep_cols);
            return true;
        }
        return finish(s, block, in_place, keep_rows, keep_cols, work, error);
    }

    // Whether a codec that wrote `written` bytes of the block filled it. A
    // decoder that stops early is the segment's failure; when resilient,
    // the rest of the block is zero (never what the output held).
    bool complete(const Block &block, size_t written, Error &error) const noexcept {
        if (written >= block.size())
            return true;
        if (layout_.resilient) {
            if (block.dst != nullptr)  // (a window's rows are zeroed as they are taken)
                std::memset(block.dst + written, 0, block.size() - written);
            return true;
        }
        if (is_fax(layout_.codec))
            error.failed(VX_VALUE_ERROR, "%s data ends after %llu of %llu rows of the block",
                         codec_name(layout_.codec),
                         static_cast<unsigned long long>(written / block.rowbytes),
                         static_cast<unsigned long long>(block.rows));
        else
            error.failed(VX_VALUE_ERROR, "%s data ends after %zu of %zu bytes of the block",
                         codec_name(layout_.codec), written, block.size());
        return false;
    }

    // A block far larger than the part of the output it fills (a tile
    // hanging far over the image's edge) decoded through a window of whole
    // rows, each window transformed and placed as it comes: the scratch is
    // the window, not the block. Without `resilient` the data is decoded to
    // its end all the same (uncompressed data is measured), so that it
    // fails as it does when decoded whole; resilient, decoding stops after
    // the last row inside the output.
    bool windowed(const Segment &s, Block block, Streamer streamer, uint64_t keep_rows,
                  uint64_t keep_cols, Work &work, Error &error) noexcept {
        const Layout &l = layout_;
        uint64_t window_rows = scratch_window / block.rowbytes;
        window_rows = window_rows < 1 ? 1 : window_rows > block.rows ? block.rows : window_rows;
        const size_t size = static_cast<size_t>(window_rows) * block.rowbytes;
        uint8_t *window = work.block.reserve(size);
        uint8_t *floats = l.predictor == 3 ? work.floats.reserve(size) : nullptr;
        if (window == nullptr || (l.predictor == 3 && floats == nullptr)) {
            error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate a tile buffer");
            return false;
        }
        Window rows(*this, s, block, keep_rows, keep_cols, floats);
        rows.window = window, rows.size = size;
        rows.stop_after = l.resilient || l.codec == Codec::none;
        const int64_t written = streamer(l, block, work, error, rows);
        if (written < 0)
            return false;
        block.dst = nullptr;
        return rows.stopped || complete(block, static_cast<size_t>(written), error);
    }

    class Window final : public Rows {
      public:
        Window(const Decoding &d, const Segment &s, const Block &b, uint64_t keep_rows,
               uint64_t keep_cols, uint8_t *floats) noexcept
            : d_(d), s_(s), b_(b), keep_rows_(keep_rows), keep_cols_(keep_cols), floats_(floats) {}

        bool stop_after = false;  // no rows wanted after the last kept one
        bool stopped = false;     // take() stopped the codec there

        bool take(size_t n) noexcept override {
            const size_t left = b_.size() - done_;
            const size_t expected = left < size ? left : size;
            done_ += n;
            const bool ended = n < expected;
            const uint64_t first = next_;
            next_ += expected / b_.rowbytes;
            if (first < keep_rows_) {
                if (ended)  // as a block is zeroed after the data's end
                    std::memset(window + n, 0, expected - n);
                const uint64_t count = next_ < keep_rows_ ? next_ - first : keep_rows_ - first;
                d_.window_rows(s_, b_, window, first, count, keep_cols_, floats_);
            }
            if (ended) {
                if (next_ < keep_rows_) {
                    Segment rest = s_;
                    rest.row += next_;
                    d_.zero_region(rest, b_, keep_rows_ - next_, keep_cols_);
                }
                return false;
            }
            if (stop_after && next_ >= keep_rows_ && done_ < b_.size()) {
                stopped = true;
                return false;
            }
            return true;
        }

      private:
        const Decoding &d_;
        const Segment &s_;
        const Block &b_;
        const uint64_t keep_rows_, keep_cols_;
        uint8_t *const floats_;
        size_t done_ = 0;
        uint64_t next_ = 0;
    };

    // The transforms of `count` rows of a block (block rows first, ...,
    // `b.rowbytes` apart at `rows`) and their placing; only the kept
    // columns are transformed, but for the floating-point predictor, whose
    // rows are undone whole.
    void window_rows(const Segment &s, const Block &b, uint8_t *rows, uint64_t first,
                     uint64_t count, uint64_t keep_cols, uint8_t *floats) const noexcept {
        const Layout &l = layout_;
        Segment at = s;
        at.row += first;
        if (packed(l)) {
            for (uint64_t r = 0; r < count; r++)
                unpack_row(s, rows + r * b.rowbytes, at.row + r, keep_cols);
            return;
        }
        const uint64_t samples = chunk_samples(l);
        if (l.predictor == 3) {
            undo_float_predictor(rows, count, b.cols, samples, l.itemsize, floats, b.rowbytes);
            place(at, b, floats, b.rowbytes, count, keep_cols, false);
        } else {
            const unsigned unit = swap_unit(l);
            if (unit > 1 && l.big_endian != host_big_endian())
                for (uint64_t r = 0; r < count; r++)
                    byteswap(rows + r * b.rowbytes, keep_cols * samples * l.itemsize / unit,
                             unit);
            place(at, b, rows, b.rowbytes, count, keep_cols, l.predictor == 2);
        }
        if (l.bgr)
            swap_visible(b, at.row, s.col, count, keep_cols);
    }

    // A block of YCbCr data units converted to RGB in its place; the units
    // of a resilient short segment that its data did not reach are 0.
    void convert_units(const Segment &s, const Block &block, size_t written, uint64_t keep_rows,
                       uint64_t keep_cols) const noexcept {
        const Layout &l = layout_;
        const unsigned unit = l.ycbcr_h * l.ycbcr_v + 2;
        if (l.predictor == 2)  // (units of one pixel: YCbCr of 1 x 1)
            accumulate(block.dst, block.rowbytes, block.dst, block.rowbytes, block.rows, block.cols,
                       3, 1);
        const uint64_t units =
            block.rowbytes / unit * (written / block.rowbytes) + written % block.rowbytes / unit;
        ycbcr_to_rgb(ycbcr_, block.dst, block.rowbytes, l.ycbcr_h, l.ycbcr_v, units, keep_rows,
                     keep_cols, out_at(s.row, s.col), out_rowbytes_);
    }

    // The transforms after decoding, and the copy of the block into its
    // place (when it was not decoded there).
    bool finish(const Segment &s, const Block &block, bool in_place, uint64_t keep_rows,
                uint64_t keep_cols, Work &work, Error &error) noexcept {
        const Layout &l = layout_;
        const uint64_t samples = chunk_samples(l);
        if (is_fax(l.codec)) {
            if (!in_place)
                for (uint64_t r = 0; r < keep_rows; r++)
                    std::memcpy(out_at(s.row + r, s.col), block.dst + r * block.rowbytes,
                                keep_cols);
            return true;
        }
        if (packed(l)) {
            for (uint64_t r = 0; r < keep_rows; r++)
                unpack_row(s, block.dst + r * block.rowbytes, s.row + r, keep_cols);
            return true;
        }
        if (l.predictor == 3) {
            // Into a block of floats, then placed as any block.
            uint8_t *values = work.floats.reserve(block.size());
            if (values == nullptr) {
                error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate a predictor buffer");
                return false;
            }
            undo_float_predictor(block.dst, block.rows, block.cols, samples, l.itemsize, values,
                                 block.rowbytes);
            place(s, block, values, block.rowbytes, keep_rows, keep_cols, false);
        } else {
            const unsigned unit = swap_unit(l);
            // (libjpeg and jxrlib hand over native samples)
            const bool swap = l.codec != Codec::pixarlog && l.codec != Codec::jpeg &&
                              l.codec != Codec::jpgxr && unit > 1 &&
                              l.big_endian != host_big_endian();
            if (swap)
                byteswap(block.dst, block.size() / unit, unit);
            if (!in_place)
                place(s, block, block.dst, block.rowbytes, keep_rows, keep_cols,
                      l.predictor == 2);
            else if (l.predictor == 2)
                accumulate(block.dst, block.rowbytes, block.dst, block.rowbytes, keep_rows,
                           block.cols, samples, l.itemsize);
        }
        // Samples stored blue first, swapped in their place (after the
        // predictor, whose differences run in stored order).
        if (l.bgr)
            swap_visible(block, s.row, s.col, keep_rows, keep_cols);
        return true;
    }

    // Copies keep_rows x keep_cols pixels of a block (rows `stride` bytes
    // apart) to the segment's place; with `sums`, as running sums along the
    // rows (the horizontal predictor undone on the way).
    void place(const Segment &s, const Block &b, uint8_t *block, size_t stride,
               uint64_t keep_rows, uint64_t keep_cols, bool sums) const noexcept {
        const Layout &l = layout_;
        if (l.planar && l.samples > 1) {
            if (sums)
                accumulate(block, stride, block, stride, keep_rows, s.cols, 1, l.itemsize);
            for (uint64_t r = 0; r < keep_rows; r++) {
                const uint8_t *src = block + r * stride;
                uint8_t *dst = out_at(s.row + r, s.col) + s.plane * l.itemsize;
                scatter(src, dst, keep_cols, l.samples * l.itemsize, l.itemsize);
            }
            return;
        }
        const uint64_t samples = l.samples;
        if (b.ncovers != 0) {
            // around the later segments' pixels
            if (sums)
                accumulate(block, stride, block, stride, keep_rows, keep_cols, samples,
                           l.itemsize);
            const size_t pixel = samples * l.itemsize;
            for (uint64_t r = 0; r < keep_rows; r++)
                visible(b, s.row + r, s.col, keep_cols, [&](uint64_t c, uint64_t n) {
                    std::memcpy(out_at(s.row + r, c), block + r * stride + (c - s.col) * pixel,
                                n * pixel);
                });
            return;
        }
        if (sums) {
            accumulate(block, stride, out_at(s.row, s.col), out_rowbytes_, keep_rows, keep_cols,
                       samples, l.itemsize);
            return;
        }
        const size_t bytes = keep_cols * samples * l.itemsize;
        for (uint64_t r = 0; r < keep_rows; r++)
            std::memcpy(out_at(s.row + r, s.col), block + r * stride, bytes);
    }

    // Copies n items of `itemsize` bytes to places `step` bytes apart.
    static void scatter(const uint8_t *src, uint8_t *dst, uint64_t n, size_t step,
                        unsigned itemsize) noexcept {
        for (uint64_t c = 0; c < n; c++)
            std::memcpy(dst + c * step, src + c * itemsize, itemsize);
    }

    const Source &source_;
    const Layout &layout_;
    const Segment *segments_;
  public:
    const Covers *covers_ = nullptr;  // ordered layouts only

  private:
    const Decoder decoder_;
    const size_t out_rowbytes_;
    YCbCrTables ycbcr_;
};

}  // namespace

const char *check(const Source &source, const Layout &l, const Segment *segments,
                  size_t count) noexcept {
    if (codec_name(l.codec) == nullptr)
        return "unknown codec";
    const bool complex = l.sample == Sample::complex;
    if (complex ? l.itemsize != 8 && l.itemsize != 16
                : l.itemsize != 1 && l.itemsize != 2 && l.itemsize != 4 && l.itemsize != 8)
        return "the output's itemsize is not 1, 2, 4 or 8";
    if (l.samples < 1)
        return "the output has no samples";
    if (l.predictor < 1 || l.predictor > 3)
        return "predictor is not 1, 2 or 3";
    if (l.fillorder != 1 && l.fillorder != 2)
        return "fillorder is not 1 or 2";
    const bool fax = is_fax(l.codec);
    if (fax) {
        if (l.bitspersample != 1 || l.itemsize != 1 || l.samples != 1)
            return "fax data decodes to one uint8 sample per pixel";
    } else if (l.codec == Codec::pixarlog) {
        const bool ok = (l.sample == Sample::uint && (l.itemsize == 1 || l.itemsize == 2)) ||
                        (l.sample == Sample::real && l.itemsize == 4);
        if (!ok || l.predictor != 1)
            return "PixarLog decodes to uint8, uint16 or float32, without predictor";
    } else if (packed(l)) {
        // the smallest item that holds the samples; floats of 24 bits only
        const unsigned bits = l.bitspersample;
        const unsigned fits = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
        if (bits < 1 || bits > 32 || l.itemsize != fits)
            return "bitspersample differs from the output's itemsize";
        if (complex || (l.sample == Sample::real && bits != 24))
            return "packed floats are 24-bit floats, decoded to float32";
        if (l.predictor != 1)
            return "samples of other sizes than 8, 16, 32 or 64 bits have no predictor";
    } else if (l.sample == Sample::real && l.itemsize == 1) {
        return "floats are 16, 24, 32 or 64 bits";
    }
    if (complex && l.predictor != 1)
        return "complex samples have no predictor";
    if (l.predictor == 3 && (l.sample != Sample::real || l.itemsize < 2))
        return "the floating-point predictor needs float16, float32 or float64 output";
    if (l.codec == Codec::jpeg && l.bitspersample == 12) {
        if (l.itemsize != 2 || l.sample != Sample::uint || l.predictor != 1)
            return "12-bit JPEG decodes to uint16 samples, without predictor";
    } else if (l.codec == Codec::jpeg &&
               (l.bitspersample != 8 || l.itemsize != 1 || l.predictor != 1)) {
        return "JPEG decodes to uint8 samples, without predictor";
    }
    // JPEG YCbCr read raw: subsampled data units of h x v Y samples, Cb, Cr
    if (l.codec == Codec::jpeg && !l.ycbcr && !l.planar && (l.ycbcr_h != 1 || l.ycbcr_v != 1)) {
        const bool sampled = (l.ycbcr_h == 1 || l.ycbcr_h == 2 || l.ycbcr_h == 4) &&
                             (l.ycbcr_v == 1 || l.ycbcr_v == 2 || l.ycbcr_v == 4);
        if (!sampled || l.samples != l.ycbcr_h * l.ycbcr_v + 2 || l.bgr)
            return "raw JPEG YCbCr decodes to data units of h x v + 2 samples, subsampled 1, 2 "
                   "or 4 each way";
    }
    if (l.codec == Codec::jpg &&
        (l.bitspersample != 8 || l.itemsize != 1 || l.sample != Sample::uint || l.planar ||
         (l.samples != 1 && l.samples != 3) || l.predictor != 1 || l.ycbcr))
        return "CZI JPEG decodes to 1 or 3 chunky uint8 samples, without predictor";
    if (l.codec == Codec::jpgxr &&
        (l.bitspersample != 8 * l.itemsize || l.planar || l.predictor != 1 || l.ycbcr ||
         (l.sample == Sample::real ? l.itemsize != 4 || l.samples != 1
                                   : l.sample != Sample::uint || l.itemsize > 2 ||
                                         (l.samples != 1 && l.samples != 3))))
        return "JPEG XR decodes to Gray8, Gray16, Bgr24, Bgr48 or Gray32Float pixels";
    if (l.codec == Codec::webp && (l.bitspersample != 8 || l.itemsize != 1 || l.planar ||
                                   (l.samples != 3 && l.samples != 4) || l.predictor != 1))
        return "WebP decodes to 3 or 4 chunky uint8 samples, without predictor";
    if (l.ycbcr) {
        const bool sampled = (l.ycbcr_h == 1 || l.ycbcr_h == 2 || l.ycbcr_h == 4) &&
                             (l.ycbcr_v == 1 || l.ycbcr_v == 2 || l.ycbcr_v == 4);
        // (libjpeg converts 12-bit JPEG streams too)
        const bool jpeg12 = l.codec == Codec::jpeg && !l.planar && l.bitspersample == 12;
        if (l.samples != 3 || ((l.bitspersample != 8 || l.itemsize != 1) && !jpeg12) || l.bgr || !sampled)
            return "YCbCr decodes to RGB from 3 8-bit samples, subsampled 1, 2 or 4 each way";
        if ((l.planar || l.predictor != 1) && (l.ycbcr_h != 1 || l.ycbcr_v != 1))
            return "planar YCbCr, or YCbCr with a predictor, decodes to RGB only subsampled 1 x 1";
    }
    if (l.codec == Codec::lerc && (packed(l) || l.predictor != 1 || l.sample == Sample::complex ||
                                   (l.sample == Sample::real ? l.itemsize < 4 : l.itemsize > 4)))
        return "LERC decodes to 8, 16 or 32-bit integers, float32 or float64, without predictor";
    if (l.lercwrap < 0 || l.lercwrap > 2)
        return "lercwrap is not 0 (none), 1 (Deflate) or 2 (Zstandard)";
    if (l.ordered && (fax || l.planar || packed(l) || l.ycbcr))
        return "ordered segments need chunky, unpacked samples";
    if (l.bgr && (l.planar || (l.samples != 3 && l.samples != 4) || packed(l) || fax))
        return "BGR samples need 3 or 4 chunky samples per pixel";
    for (size_t i = 0; i < count; i++) {
        const Segment &s = segments[i];
        if (s.offset < 0 || s.length < 0 ||
            static_cast<uint64_t>(s.length) > source.size ||
            static_cast<uint64_t>(s.offset) > source.size - static_cast<uint64_t>(s.length))
            return "a segment lies outside the source";
        if (s.rows < 1 || s.cols < 1 || s.row < 0 || s.col < 0 ||
            static_cast<uint64_t>(s.row) >= l.height || static_cast<uint64_t>(s.col) >= l.width)
            return "a segment's block is empty or starts outside the output";
        if (s.plane < 0 || static_cast<uint64_t>(s.plane) >= (l.planar ? l.samples : 1))
            return "a segment's plane is not one of the output's samples";
        // The block must have a size that can be allocated and indexed.
        const uint64_t rows = static_cast<uint64_t>(s.rows), cols = static_cast<uint64_t>(s.cols);
        if (cols > (uint64_t(1) << 40) / (chunk_samples(l) * l.itemsize) ||
            rows > (uint64_t(1) << 62) / (cols * chunk_samples(l) * l.itemsize))
            return "a segment's block is too large";
    }
    return nullptr;
}

bool decode(const Source &source, const Layout &layout, const Segment *segments, size_t count,
            unsigned threads, Error &error, size_t *failed) noexcept {
    *failed = SIZE_MAX;
    const uint64_t out_bytes = layout.height * layout.width * layout.samples * layout.itemsize;
    if (out_bytes < threaded_min || threads < 1)
        threads = 1;
    if (threads > count)
        threads = count ? static_cast<unsigned>(count) : 1;
    if (layout.new_out)
        vx_prefault(layout.out, static_cast<size_t>(out_bytes));
    std::unique_ptr<Work[]> works(new (std::nothrow) Work[threads]);
    std::unique_ptr<Outcome<Error>[]> outcomes(new (std::nothrow) Outcome<Error>[threads]);
    if (!works || !outcomes) {
        error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate the engine's work areas");
        return false;
    }
    const Batches batches =
        Batches::balanced(count, count ? static_cast<size_t>(out_bytes / count) : 0, threads,
                          batch_bytes, batches_a_thread);
    Schedule schedule(batches);
    Decoding decoding(source, layout, segments);
    Covers covers;
    if (layout.ordered) {
        if (!find_covers(layout, segments, count, covers)) {
            error.failed(VX_MEMORY_ERROR, "%s", "failed to allocate the segments' overlaps");
            return false;
        }
        decoding.covers_ = &covers;
    }
    auto work = [&](unsigned w) noexcept {
        Outcome<Error> &outcome = outcomes[w];
        for (size_t b; (b = schedule.claim()) < batches.count;) {
            size_t at = SIZE_MAX;
            if (!decoding.batch(schedule, b, works[w], outcome.error, at)) {
                outcome.item = at;
                schedule.failed(at);
                return;
            }
        }
    };
    run_workers(threads, work);
    const Outcome<Error> *first = first_failure(outcomes.get(), threads);
    if (first == nullptr) {
        decoding.convert_planes();
        return true;
    }
    error = first->error;
    *failed = first->item;
    return false;
}

}  // namespace engine
