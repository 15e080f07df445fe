// The package's one scheduler: work items (strips, tiles, chunks, segments)
// cut into batches of consecutive items, claimed in order by up to N
// threads, with the failure of the first failing item winning.
//
// Contract:
//   - Header-only, Python-free, nothing throws.
//   - Deterministic: batches are handed out in item order from one counter;
//     a batch that starts after the first item known to fail is not handed
//     out, while every batch before it still runs, so the failure reported
//     (the one of the lowest failing item) is the one a single thread would
//     meet first. Results never depend on the number of threads.
//   - Threads are started for one call and joined before it returns
//     (about 50 us each, against milliseconds of codec work): there is no
//     pool, so nothing survives fork() half-made and nothing is process-wide.
//     A thread that cannot be started is skipped; the others take its share.
#ifndef VEXLORA_ENGINE_SCHEDULE_H
#define VEXLORA_ENGINE_SCHEDULE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace engine {

// How `count` items are cut into batches of `per` consecutive items.
struct Batches {
    size_t items = 0;
    size_t per = 1;    // items per batch, >= 1; the last batch may have fewer
    size_t count = 0;  // number of batches

    size_t first(size_t b) const noexcept { return b * per; }
    size_t end(size_t b) const noexcept { return items - first(b) < per ? items : first(b) + per; }

    // Batches of `per` items each.
    static Batches of(size_t items, size_t per) noexcept {
        if (per < 1)
            per = 1;
        return {items, per, items == 0 ? 0 : (items - 1) / per + 1};
    }

    // One batch for a single thread; else about `batch_bytes` a batch (for
    // items of `average_bytes` each), with at least `per_thread` batches a
    // thread where there are enough items, so that a thread that finishes
    // early finds work left.
    static Batches balanced(size_t items, size_t average_bytes, unsigned threads,
                            size_t batch_bytes = size_t(1) << 20,
                            size_t per_thread = 4) noexcept {
        size_t per = items;
        if (threads >= 2) {
            per = average_bytes ? batch_bytes / average_bytes : batch_bytes;
            const size_t share = items / (per_thread * static_cast<size_t>(threads));
            if (share >= 1 && per > share)
                per = share;
        }
        return of(items, per);
    }
};

// Hands out batches in item order and stops at the first failing item.
class Schedule {
  public:
    explicit Schedule(const Batches &batches) noexcept : batches_(batches) {}
    Schedule(const Schedule &) = delete;
    Schedule &operator=(const Schedule &) = delete;

    // The next batch, or batches().count when none is left to do.
    size_t claim() noexcept {
        const size_t b = next_.fetch_add(1, std::memory_order_relaxed);
        if (b >= batches_.count ||
            batches_.first(b) > first_failure_.load(std::memory_order_relaxed))
            return batches_.count;
        return b;
    }
    // Whether item `i` still matters: false once an item before it failed.
    bool wanted(size_t i) const noexcept {
        return i <= first_failure_.load(std::memory_order_relaxed);
    }
    // Records that item `i` failed.
    void failed(size_t i) noexcept {
        size_t seen = first_failure_.load(std::memory_order_relaxed);
        while (i < seen &&
               !first_failure_.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
    }
    // Makes every later claim come back empty.
    void stop() noexcept { next_.store(batches_.count, std::memory_order_relaxed); }
    // The lowest failing item recorded, or SIZE_MAX.
    size_t first_failure() const noexcept {
        return first_failure_.load(std::memory_order_relaxed);
    }
    const Batches &batches() const noexcept { return batches_; }

  private:
    const Batches batches_;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> first_failure_{SIZE_MAX};
};

// What one worker met first: the item that failed and what went wrong.
template <typename Error>
struct Outcome {
    size_t item = SIZE_MAX;
    Error error{};
    bool failed() const noexcept { return item != SIZE_MAX; }
};

// The outcome of the lowest failing item over all workers, or null.
template <typename Error>
const Outcome<Error> *first_failure(const Outcome<Error> *outcomes, unsigned workers) noexcept {
    const Outcome<Error> *first = nullptr;
    for (unsigned w = 0; w < workers; w++)
        if (outcomes[w].failed() && (first == nullptr || outcomes[w].item < first->item))
            first = &outcomes[w];
    return first;
}

// Runs work(w) for w = 0 .. threads-1, worker 0 on the calling thread.
template <typename Work>
void run_workers(unsigned threads, Work &work) noexcept {
    std::vector<std::thread> started;
    try {
        if (threads > 1)
            started.reserve(threads - 1);
        for (unsigned w = 1; w < threads; w++)
            started.emplace_back([&work, w] { work(w); });
    } catch (...) {
    }
    work(0);
    for (std::thread &t : started)
        t.join();
}

// Runs job(i) for every item, in batches claimed in order by up to
// `threads` threads (the calling one included, never more than there are
// batches), until an item fails: job returns false. Items after the first
// failure may or may not have run; every item before it has. Returns the
// lowest failing item, or SIZE_MAX when none failed. Jobs must not throw.
template <typename Job>
size_t run_items(const Batches &batches, unsigned threads, const Job &job) noexcept {
    if (threads > batches.count)
        threads = batches.count == 0 ? 1u : static_cast<unsigned>(batches.count);
    if (threads < 1)
        threads = 1;
    Schedule schedule(batches);
    auto work = [&](unsigned) noexcept {
        for (size_t b; (b = schedule.claim()) < batches.count;) {
            for (size_t i = batches.first(b); i < batches.end(b) && schedule.wanted(i); i++) {
                if (!job(i)) {
                    schedule.failed(i);
                    return;
                }
            }
        }
    };
    run_workers(threads, work);
    return schedule.first_failure();
}

}  // namespace engine

#endif
