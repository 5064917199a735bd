// Worker pool for parallel loops, and the loop template that finds it.
//
// A ParallelExecutor runs one index range at a time, cut into at most one contiguous chunk per
// thread and never into chunks smaller than the grain; the caller runs chunk 0 itself, then it and
// the workers claim the others one by one, so a worker the system wakes late holds up no chunk. Loops never
// take a pool as an argument: they use the pool installed in the thread-local
// sd::parallel_detail::executor. Calls made from inside a chunk (sd::parallel_detail::active is true)
// run inline, and the first exception thrown by any chunk is re-raised to the caller once every chunk
// has finished.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace sd {

class ParallelExecutor;

namespace parallel_detail {
// The pool that loops on this thread use; null when none is installed.
inline thread_local ParallelExecutor* executor = nullptr;
// True while this thread runs a parallel chunk or a loop body inline.
inline thread_local bool active = false;

// Saves the thread's executor, installs another one, and restores the saved value on destruction.
class ScopedExecutor {
public:
    explicit ScopedExecutor(ParallelExecutor* pool) : saved_(executor) { executor = pool; }
    ~ScopedExecutor() { executor = saved_; }
    ScopedExecutor(const ScopedExecutor&)            = delete;
    ScopedExecutor& operator=(const ScopedExecutor&) = delete;

private:
    ParallelExecutor* saved_;
};

[[noreturn]] void throw_bad_range();
}  // namespace parallel_detail

class ParallelExecutor {
public:
    using ChunkFn = std::function<void(int64_t chunk_begin, int64_t chunk_end)>;

    // n threads counting the caller; values below 2 give a pool of one thread (no workers).
    explicit ParallelExecutor(int32_t n);
    ~ParallelExecutor();
    ParallelExecutor(const ParallelExecutor&)            = delete;
    ParallelExecutor& operator=(const ParallelExecutor&) = delete;
    ParallelExecutor(ParallelExecutor&&)                 = delete;
    ParallelExecutor& operator=(ParallelExecutor&&)      = delete;

    int32_t thread_count() const { return thread_count_; }
    // Worker threads started so far (at most thread_count() - 1).
    int32_t worker_count() const;

    // Calls fn on half-open chunks that together cover [begin, end) once each; returns when all have
    // finished. Throws std::invalid_argument when begin < 0 or grain <= 0, even for an empty range.
    void run(int64_t begin, int64_t end, int64_t grain, const ChunkFn& fn);

    struct State;
    struct Worker;

private:
    int32_t thread_count_;
    std::unique_ptr<State> state_;
};

// Runs body(chunk_begin, chunk_end) over [begin, end): on the installed pool when this thread is not
// already inside a loop, the pool has at least two threads and the range holds at least two grains;
// otherwise inline on the calling thread.
template <typename Body>
void parallel_for(int64_t begin, int64_t end, int64_t grain, Body&& body) {
    if (begin < 0 || grain < 1) parallel_detail::throw_bad_range();
    if (begin >= end) return;
    ParallelExecutor* pool = parallel_detail::executor;
    if (!parallel_detail::active && pool != nullptr && pool->thread_count() >= 2 && (end - begin) / grain > 1) {
        const ParallelExecutor::ChunkFn fn = [&body](int64_t b, int64_t e) { body(b, e); };
        pool->run(begin, end, grain, fn);
        return;
    }
    struct Restore {
        bool saved;
        ~Restore() { parallel_detail::active = saved; }
    } restore{parallel_detail::active};
    parallel_detail::active = true;
    body(begin, end);
}

}  // namespace sd
