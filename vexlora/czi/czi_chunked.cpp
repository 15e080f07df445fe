// CHUNKED chunks: decoding into one output and encoding behind the header,
// on one thread or several.
//
// Chunks are handed out by the package's scheduler (engine/schedule.h) in
// batches of consecutive chunks, claimed in stream order from one counter.
// A batch is large enough (about 1 MiB) that claiming costs nothing against
// the codec work, and there are at least four per thread where the input
// allows, so that a thread that finishes early finds work left. Threads are
// started per call: one costs about 50 us to start and join, against about
// 50 ms of work in 64 MiB; a pool kept between calls would be process-wide
// mutable state that does not survive fork().
#include "czi.h"
#include "engine/schedule.h"
#include "pages.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <lz4.h>
#include <zstd.h>

namespace czi {

namespace {

// Batches, their schedule and the workers are the package's scheduler's
// (engine/schedule.h); Batches::balanced cuts about 1 MiB a batch. Decoding
// asks for at least sixteen batches a thread: with four, the threads
// finished up to a batch apart, and two threads decoded the 64 MiB LZ4
// stream of bench_chunked 1.60x as fast as one, now 1.68-1.85x.
constexpr size_t decode_batches_a_thread = 16;
using engine::Batches;
using engine::run_workers;
using engine::Schedule;
using Outcome = engine::Outcome<Error>;

// The failure of the first failing chunk over all threads; false if none.
bool first_failure(const Outcome *outcomes, unsigned threads, Error &error) noexcept {
    const Outcome *first = engine::first_failure(outcomes, threads);
    if (first == nullptr)
        return false;
    error = first->error;
    return true;
}

// One work area of `each` bytes per thread, fewer threads when memory is
// short. Returns the number of threads that got one (0 when even one
// allocation failed).
unsigned per_thread_buffers(size_t each, unsigned threads, Array<uint8_t> &buffers) noexcept {
    for (; threads >= 1; threads = threads > 1 ? 1 : 0) {
        if (each <= SIZE_MAX / threads && (buffers = allocate<uint8_t>(each * threads)))
            return threads;
    }
    return 0;
}

struct ZstdDCtxFree {
    void operator()(ZSTD_DCtx *p) const noexcept { ZSTD_freeDCtx(p); }
};
struct ZstdCCtxFree {
    void operator()(ZSTD_CCtx *p) const noexcept { ZSTD_freeCCtx(p); }
};
using ZstdDCtx = std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree>;
using ZstdCCtx = std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree>;

// ---------------------------------------------------------------------------
// Decoding

// Decodes chunks [first, end) from `src` into `dst`; packed chunks are
// unpacked in place, right after decoding, with `hilo` (room for half the
// largest chunk) as scratch. Zstandard chunks share the thread's context:
// ZSTD_decompress makes a new one per chunk, which costs a quarter of the
// time at 64 KiB chunks; without one (out of memory) it is used as it is.
// Returns `end`, or the failing chunk with `error` set.
size_t decode_chunks(const ChunkedHeader &header, size_t first, size_t end, const uint8_t *src,
                     uint8_t *dst, ZSTD_DCtx *dctx, uint8_t *hilo, Error &error) noexcept {
    for (size_t i = first; i < end; i++) {
        const size_t clen = header.comp_sizes[i], dlen = header.decomp_sizes[i];
        size_t r;
        if (header.codec_id == chunked_codec_lz4) {
            const int got = LZ4_decompress_safe(reinterpret_cast<const char *>(src),
                                                reinterpret_cast<char *>(dst),
                                                static_cast<int>(clen), static_cast<int>(dlen));
            if (got < 0) {
                error.codec_failed("LZ4_decompress_safe", "failed", VX_INPUT_CORRUPT);
                return i;
            }
            r = static_cast<size_t>(got);
        } else {
            r = dctx != nullptr ? ZSTD_decompressDCtx(dctx, dst, dlen, src, clen)
                                : ZSTD_decompress(dst, dlen, src, clen);
            if (ZSTD_isError(r)) {
                error.codec_failed("ZSTD_decompress", ZSTD_getErrorName(r));
                return i;
            }
        }
        if (r != dlen) {
            error.codec_failed("chunked_decode", "unexpected decompressed size", VX_INPUT_CORRUPT);
            return i;
        }
        if (hilo != nullptr)
            hilo_unpack2_in_place(dst, dlen, hilo);
        src += clen;
        dst += dlen;
    }
    return end;
}

// Where every batch starts in the compressed and in the decoded bytes.
bool batch_offsets(const ChunkedHeader &header, const Batches &batches,
                   Array<uint64_t> &offsets) noexcept {
    if (!(offsets = allocate<uint64_t>(2 * batches.count)))
        return false;
    uint64_t src = 0, dst = 0;
    for (size_t b = 0; b < batches.count; b++) {
        offsets[2 * b] = src;
        offsets[2 * b + 1] = dst;
        for (size_t i = batches.first(b); i < batches.end(b); i++) {
            src += header.comp_sizes[i];
            dst += header.decomp_sizes[i];
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Encoding

// The compression bound of a chunk of `len` bytes (below 2^29), 0 when
// libzstd has none (`error` set).
size_t chunk_bound(size_t len, int codec_id, Error &error) noexcept {
    if (codec_id != chunked_codec_zstd)
        return static_cast<size_t>(LZ4_compressBound(static_cast<int>(len)));
    const size_t bound = ZSTD_compressBound(len);
    if (ZSTD_isError(bound)) {
        error.codec_failed("ZSTD_compressBound", ZSTD_getErrorName(bound));
        return 0;
    }
    return bound;
}

// The largest header for `nchunks` chunks: every record at its longest.
size_t header_bound(size_t nchunks) noexcept {
    return 21 + 4 * nchunks;
}

// The chunk layout of an input and the room its compressed chunks need.
struct EncodePlan {
    size_t nchunks = 0;
    size_t full_bound = 0;    // bound of a chunk of chunksize bytes
    size_t last_bound = 0;    // bound of a shorter last chunk, 0 if none
    size_t chunks_bound = 0;  // the sum of all chunks' bounds
    size_t header_max = 0;

    // Where chunk `i` starts in the compressed area.
    size_t offset(size_t i) const noexcept { return i * full_bound; }
};

bool make_plan(size_t size, const ChunkedOptions &o, EncodePlan &plan, Error &error) noexcept {
    const size_t full = size / o.chunksize, last = size % o.chunksize;
    plan.nchunks = full + (last != 0);
    plan.header_max = header_bound(plan.nchunks);
    plan.full_bound = full ? chunk_bound(o.chunksize, o.codec_id, error) : 0;
    plan.last_bound = last ? chunk_bound(last, o.codec_id, error) : 0;
    if (error)
        return false;
    // Sizes near the address space have no room anywhere: fail as the
    // allocation would.
    if ((full && plan.full_bound > SIZE_MAX / full) ||
        __builtin_add_overflow(plan.full_bound * full, plan.last_bound, &plan.chunks_bound) ||
        plan.chunks_bound > SIZE_MAX - plan.header_max) {
        error.out_of_memory("failed to allocate compressed_buffer");
        return false;
    }
    return true;
}

// Compresses chunks with the thread's context or LZ4 state.
class ChunkCompressor {
  public:
    ChunkCompressor(const ChunkedOptions &o, void *lz4_state) noexcept
        : options_(o), lz4_state_(lz4_state),
          cctx_(o.codec_id == chunked_codec_zstd ? ZSTD_createCCtx() : nullptr) {}

    // Compresses `len` bytes into `to` (room `room`, at least the chunk's
    // bound). Returns the compressed size, or 0 with `error` set.
    //
    // Zstandard goes through the thread's context: ZSTD_compress would set
    // up and clear a fresh one per chunk, about a tenth of the time at
    // 64 KiB chunks; without a context (out of memory) ZSTD_compress
    // reports the failure itself. LZ4 reuses the thread's state, which
    // LZ4_compress_default would build on the stack per chunk; the blocks
    // are the same bytes.
    size_t compress(const uint8_t *from, size_t len, uint8_t *to, size_t room,
                    Error &error) noexcept {
        if (options_.codec_id == chunked_codec_zstd) {
            const size_t written =
                cctx_ ? ZSTD_compressCCtx(cctx_.get(), to, room, from, len, options_.level)
                      : ZSTD_compress(to, room, from, len, options_.level);
            if (ZSTD_isError(written)) {
                error.codec_failed("ZSTD_compress", ZSTD_getErrorName(written));
                return 0;
            }
            return written;
        }
        const int len_int = static_cast<int>(len);
        const int room_int = LZ4_compressBound(len_int);
        const char *in = reinterpret_cast<const char *>(from);
        char *out = reinterpret_cast<char *>(to);
        const int r = lz4_state_ != nullptr
                          ? LZ4_compress_fast_extState(lz4_state_, in, out, len_int, room_int, 1)
                          : LZ4_compress_default(in, out, len_int, room_int);
        if (r <= 0) {
            error.codec_failed("LZ4_compress_default", "compression failed");
            return 0;
        }
        return static_cast<size_t>(r);
    }

  private:
    const ChunkedOptions &options_;
    void *lz4_state_;
    ZstdCCtx cctx_;
};

// The size of the header if every chunk compressed to its bound, which no
// real header exceeds (a size never takes more bytes than its bound). Image
// data at 64 KiB chunks compresses to sizes of the bound's width, so its
// header has exactly this size: chunks compressed behind it are already in
// place, and a single-threaded call moves nothing (moving 64 MiB would cost
// about a tenth of an LZ4 encode). `sizes` (room for every chunk) is
// scratch. Falls back to the longest possible header.
size_t header_guess(size_t size, const ChunkedOptions &o, const EncodePlan &plan,
                    uint32_t *sizes) noexcept {
    if (plan.full_bound >= chunked_size_limit || plan.last_bound >= chunked_size_limit)
        return plan.header_max;
    for (size_t i = 0; i < plan.nchunks; i++) {
        const bool last = i + 1 == plan.nchunks && plan.last_bound != 0;
        sizes[i] = static_cast<uint32_t>(last ? plan.last_bound : plan.full_bound);
    }
    const ChunkedLayout layout = {sizes, plan.nchunks, size, o.chunksize, o.codec_id, o.hilo};
    const ptrdiff_t guess = chunked_header_size(layout);
    return guess < 0 || static_cast<size_t>(guess) > plan.header_max
               ? plan.header_max
               : static_cast<size_t>(guess);
}

// Moves batch `b` from its bound-based place in `area` down to `to`.
void move_batch(uint8_t *area, const EncodePlan &plan, const Batches &batches, size_t b,
                size_t to, size_t size) noexcept {
    const uint8_t *from = area + plan.offset(batches.first(b));
    if (from != area + to)
        std::memmove(area + to, from, size);
}

// Packs the batches that several threads compress at their bound-based
// places in `area` into stream order at the start of `area`, while the
// threads go on with later batches: the thread that finishes the batch next
// in order moves it, and every finished batch behind it, down. A batch only
// moves below its own place, and those of all batches before it have moved
// already, so no move touches a batch still being written or not yet moved.
// Moving is about ten times faster than compressing, so at the end of the
// call little is left to move.
class BatchPacker {
  public:
    BatchPacker(uint8_t *area, const EncodePlan &plan, const Batches &batches,
                const uint64_t *batch_sizes, Array<uint8_t> finished) noexcept
        : area_(area), plan_(plan), batches_(batches), sizes_(batch_sizes),
          finished_(std::move(finished)) {}

    // Batch `b` is compressed; its size is in batch_sizes[b].
    void finished(size_t b) noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_[b] = 1;
        if (moving_)
            return;  // the thread that moves will come to it
        moving_ = true;
        while (next_ < batches_.count && finished_[next_]) {
            const size_t batch = next_, to = packed_;
            lock.unlock();
            move_batch(area_, plan_, batches_, batch, to, sizes_[batch]);
            lock.lock();
            packed_ += sizes_[batch];
            next_++;
        }
        moving_ = false;
    }

  private:
    uint8_t *area_;
    const EncodePlan &plan_;
    const Batches &batches_;
    const uint64_t *sizes_;
    Array<uint8_t> finished_;  // one flag per batch
    std::mutex mutex_;
    bool moving_ = false;
    size_t next_ = 0;    // the first batch not moved
    size_t packed_ = 0;  // the bytes moved
};

// Copies the batches (`total` bytes) from their bound-based places in a
// work area to `to`, shared out over up to `threads` threads in runs of
// consecutive batches of about equal bytes.
void copy_batches(uint8_t *to, size_t total, const uint8_t *area, const EncodePlan &plan,
                  const Batches &batches, const uint64_t *batch_sizes,
                  unsigned threads) noexcept {
    // Copying a few MiB takes less time than starting a thread.
    if (total < (size_t(4) << 20))
        threads = 1;
    else if (threads > batches.count)
        threads = static_cast<unsigned>(batches.count);
    auto work = [&](unsigned w) noexcept {
        // Run w takes the batches that start in its share of the bytes.
        const size_t share = total / threads;
        const size_t lo = share * w, hi = w + 1 == threads ? SIZE_MAX : share * (w + 1);
        size_t pos = 0;
        for (size_t b = 0; b < batches.count; b++) {
            if (pos >= lo && pos < hi)
                std::memcpy(to + pos, area + plan.offset(batches.first(b)), batch_sizes[b]);
            pos += batch_sizes[b];
        }
    };
    run_workers(threads, work);
}

}  // namespace

// ---------------------------------------------------------------------------

bool chunked_decode(const ChunkedHeader &header, const uint8_t *chunks, uint8_t *dst,
                    unsigned threads, Error &error, bool new_dst) noexcept {
    const size_t n = header.nchunks;
    if (n == 0)
        return true;
    const uint32_t largest = header.decomp_max();
    const size_t hilo_size = header.hilo && largest >= 2 ? largest / 2 : 0;
    if (threads < 1)
        threads = 1;
    const uint64_t decoded_total = header.decomp_total();
    Batches batches =
        Batches::balanced(n, decoded_total / n, threads, size_t(1) << 20, decode_batches_a_thread);
    Array<uint64_t> offsets;
    if (threads > batches.count)
        threads = static_cast<unsigned>(batches.count);
    if (threads >= 2 && !batch_offsets(header, batches, offsets))
        threads = 1;
    if (threads == 1)
        batches = Batches::balanced(n, 0, 1);
    Array<uint8_t> hilo_buffers;
    if (hilo_size) {
        const unsigned got = per_thread_buffers(hilo_size, threads, hilo_buffers);
        if (got == 0) {
            error.out_of_memory("failed to allocate hilo_buffer");
            return false;
        }
        if (got < threads)
            threads = 1, batches = Batches::balanced(n, 0, 1);
    }
    std::unique_ptr<Outcome[]> outcomes(new (std::nothrow) Outcome[threads]);
    if (!outcomes) {
        threads = 1, batches = Batches::balanced(n, 0, 1);
        outcomes.reset(new (std::nothrow) Outcome[1]);
        if (!outcomes) {
            error.out_of_memory("failed to allocate hilo_buffer");
            return false;
        }
    }
    // An output large enough for huge pages faults them in as it is written;
    // vx_prefault sees one batch at a time, so the whole size decides here.
    const bool prefault = new_dst && decoded_total < VX_HUGEPAGE_MIN;
    const uint64_t coded_total = prefault ? header.comp_total() : 0;
    Schedule schedule(batches);
    auto work = [&](unsigned w) noexcept {
        Outcome &outcome = outcomes[w];
        const ZstdDCtx dctx(header.codec_id == chunked_codec_zstd ? ZSTD_createDCtx() : nullptr);
        uint8_t *hilo = hilo_size ? hilo_buffers.get() + w * hilo_size : nullptr;
        for (size_t b; (b = schedule.claim()) < batches.count;) {
            const uint64_t src = offsets ? offsets[2 * b] : 0;
            const uint64_t out = offsets ? offsets[2 * b + 1] : 0;
            if (prefault) {
                // On the thread that decodes the batch, so that the pages
                // are mapped in on all threads at once.
                const bool last = b + 1 == batches.count;
                const uint64_t end = last ? decoded_total : offsets[2 * b + 3];
                const uint64_t src_end = last ? coded_total : offsets[2 * b + 2];
                vx_prefault_decoded(dst + out, static_cast<size_t>(end - out),
                                    static_cast<size_t>(src_end - src));
            }
            const size_t stop =
                decode_chunks(header, batches.first(b), batches.end(b), chunks + src, dst + out,
                              dctx.get(), hilo, outcome.error);
            if (outcome.error) {
                outcome.item = stop;
                schedule.failed(stop);
                return;
            }
        }
    };
    run_workers(threads, work);
    return !first_failure(outcomes.get(), threads, error);
}

size_t chunked_encode_bound(size_t size, const ChunkedOptions &options, Error &error) noexcept {
    EncodePlan plan;
    if (!make_plan(size, options, plan, error))
        return 0;
    return plan.header_max + plan.chunks_bound;
}

size_t chunked_encode(const uint8_t *src, size_t size, uint8_t *dst, size_t capacity,
                      const ChunkedOptions &options, Error &error) noexcept {
    EncodePlan plan;
    Array<uint32_t> comp_sizes = allocate<uint32_t>(size / options.chunksize + 1);
    if (!comp_sizes) {
        error.out_of_memory("failed to allocate comp_sizes");
        return 0;
    }
    if (!make_plan(size, options, plan, error))
        return 0;
    const size_t n = plan.nchunks;

    // The compressed chunks go at their bound-based places, either straight
    // into the output behind the longest header they can have or into a
    // work buffer.
    const size_t header_room = header_guess(size, options, plan, comp_sizes.get());
    Array<uint8_t> work_area;
    uint8_t *area;
    if (!options.keep_tail && capacity >= plan.chunks_bound &&
        capacity - plan.chunks_bound >= header_room) {
        area = dst + header_room;
    } else {
        if (!(work_area = allocate<uint8_t>(plan.chunks_bound))) {
            error.out_of_memory("failed to allocate compressed_buffer");
            return 0;
        }
        area = work_area.get();
    }

    unsigned threads = options.threads < 1 ? 1 : options.threads;
    Batches batches = Batches::balanced(n, options.chunksize, threads);
    if (threads > batches.count)
        threads = batches.count ? static_cast<unsigned>(batches.count) : 1;
    if (threads == 1)
        batches = Batches::balanced(n, 0, 1);
    const size_t hilo_size =
        options.hilo ? (size < options.chunksize ? size : options.chunksize) : 0;
    Array<uint8_t> hilo_buffers;
    if (options.hilo) {
        const unsigned got = per_thread_buffers(hilo_size, threads, hilo_buffers);
        if (got == 0) {
            error.out_of_memory("failed to allocate hilo_buffer");
            return 0;
        }
        if (got < threads)
            threads = 1, batches = Batches::balanced(n, 0, 1);
    }
    // LZ4 states are a speed-up only: without memory for them each chunk
    // builds its own, as LZ4_compress_default does.
    Array<uint8_t> lz4_states;
    // Each state on pages of its own: LZ4_sizeofState() is not a multiple
    // of the cache line, and two threads writing the line that joins their
    // states took about a tenth off two-thread encoding.
    const size_t lz4_state_size = (static_cast<size_t>(LZ4_sizeofState()) + 4095) & ~size_t(4095);
    if (options.codec_id != chunked_codec_zstd &&
        per_thread_buffers(lz4_state_size, threads, lz4_states) < threads)
        lz4_states.reset();
    Array<uint64_t> batch_sizes = allocate<uint64_t>(batches.count);
    std::unique_ptr<Outcome[]> outcomes(new (std::nothrow) Outcome[threads]);
    if (!batch_sizes || !outcomes) {
        error.out_of_memory("failed to allocate compressed_buffer");
        return 0;
    }

    // In the output, batches finished on several threads are packed while
    // the others compress; without flags for them, all are moved at the end.
    std::unique_ptr<BatchPacker> packer;
    if (threads >= 2 && !work_area) {
        Array<uint8_t> flags = allocate<uint8_t>(batches.count);
        if (flags) {
            std::memset(flags.get(), 0, batches.count);
            packer.reset(new (std::nothrow)
                             BatchPacker(area, plan, batches, batch_sizes.get(), std::move(flags)));
        }
    }

    Schedule schedule(batches);
    auto work = [&](unsigned w) noexcept {
        Outcome &outcome = outcomes[w];
        ChunkCompressor compressor(options,
                                   lz4_states ? lz4_states.get() + w * lz4_state_size : nullptr);
        uint8_t *hilo = options.hilo ? hilo_buffers.get() + w * hilo_size : nullptr;
        for (size_t b; (b = schedule.claim()) < batches.count;) {
            uint8_t *to = area + plan.offset(batches.first(b));
            const uint8_t *to_end = area + plan.chunks_bound;
            size_t used = 0;
            for (size_t i = batches.first(b); i < batches.end(b); i++) {
                const size_t start = i * options.chunksize;
                const size_t len =
                    size - start < options.chunksize ? size - start : options.chunksize;
                const uint8_t *from = src + start;
                if (hilo != nullptr) {
                    hilo_pack(from, hilo, len, 2);
                    from = hilo;
                }
                const size_t written = compressor.compress(
                    from, len, to + used, static_cast<size_t>(to_end - (to + used)), outcome.error);
                if (outcome.error) {
                    outcome.item = i;
                    schedule.failed(i);
                    return;
                }
                // A compressed chunk of 2^29 bytes or more cannot be listed;
                // the size saturates at that limit, which the header sizing
                // then refuses.
                comp_sizes[i] = written < chunked_size_limit ? static_cast<uint32_t>(written)
                                                             : chunked_size_limit;
                used += written;
            }
            batch_sizes[b] = used;
            if (packer)
                packer->finished(b);
        }
    };
    run_workers(threads, work);
    if (first_failure(outcomes.get(), threads, error))
        return 0;

    const ChunkedLayout layout = {comp_sizes.get(), n,           size, options.chunksize,
                                  options.codec_id, options.hilo};
    const ptrdiff_t header_size = chunked_header_size(layout);
    if (header_size < 0) {
        error.codec_failed("chunked_encode", "chunk sizes exceed header limits");
        return 0;
    }
    if (!work_area && static_cast<size_t>(header_size) > header_room) {
        error.codec_failed("chunked_encode", "failed to build header");
        return 0;
    }
    size_t body = 0;
    for (size_t b = 0; b < batches.count; b++)
        body += batch_sizes[b];
    const size_t total = static_cast<size_t>(header_size) + body;
    if (total > capacity) {
        error.codec_failed("chunked_encode", "output buffer too small");
        return 0;
    }
    if (work_area) {
        copy_batches(dst + header_size, body, area, plan, batches, batch_sizes.get(), threads);
    } else {
        // One thread compressed all chunks into one packed batch, or the
        // packer packed the batches; else every batch moves down to its
        // place now, in order, so that no move overwrites a batch not yet
        // moved. Then the whole stream moves behind the header if that came
        // out shorter than the room left for it.
        if (!packer) {
            size_t pos = 0;
            for (size_t b = 0; b < batches.count; b++) {
                move_batch(area, plan, batches, b, pos, batch_sizes[b]);
                pos += batch_sizes[b];
            }
        }
        if (static_cast<size_t>(header_size) != header_room)
            std::memmove(dst + header_size, area, body);
    }
    if (chunked_header_build(dst, capacity, layout) != header_size) {
        error.codec_failed("chunked_encode", "failed to build header");
        return 0;
    }
    return total;
}

}  // namespace czi
