/*
 * Splits an integer range into chunks and runs them on the calling thread together with a pool of
 * workers that is started on demand and kept for later runs. run() publishes the job under
 * state_mutex, wakes the workers, runs chunk 0 itself and then claims further chunks from the same
 * atomic counter as they do. It returns only when every woken worker has checked out, because the
 * job's fields and the caller's function are shared by reference. run_mutex lets one parallel run
 * use these fields at a time.
 */
#include "core/base/parallel_executor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace sd {

namespace parallel_detail {
void throw_bad_range() { throw std::invalid_argument("parallel_for requires begin >= 0 and grain_size > 0"); }
}  // namespace parallel_detail

// Held through unique_ptr so that its address stays fixed while the list grows: the thread keeps a
// pointer to it and waits on its condition variable.
struct ParallelExecutor::Worker {
    std::condition_variable wake;
    std::thread thread;
    bool has_work = false;
};

struct ParallelExecutor::State {
    ParallelExecutor* owner = nullptr;
    std::mutex run_mutex;
    std::mutex state_mutex;
    std::condition_variable done;
    std::vector<std::unique_ptr<Worker>> workers;
    bool stop           = false;
    int32_t pending     = 0;  // woken workers still claiming chunks
    int32_t chunk_count = 1;
    std::atomic<int32_t> next_chunk{1};  // the next chunk to claim (chunk 0 is the caller's)
    int64_t range_begin  = 0;
    int64_t range_length = 0;
    const ChunkFn* fn    = nullptr;
    std::exception_ptr first_error;

    void run_chunk(int32_t k);
    // Runs chunks claimed one by one until none is left.
    void run_claimed();
    void worker_loop(Worker* self);
};

namespace {

// Restores the thread's loop variables however the chunk ends.
class ChunkScope {
public:
    explicit ChunkScope(ParallelExecutor* owner)
        : saved_executor_(parallel_detail::executor), saved_active_(parallel_detail::active) {
        parallel_detail::executor = owner;
        parallel_detail::active   = true;
    }
    ~ChunkScope() {
        parallel_detail::executor = saved_executor_;
        parallel_detail::active   = saved_active_;
    }
    ChunkScope(const ChunkScope&)            = delete;
    ChunkScope& operator=(const ChunkScope&) = delete;

private:
    ParallelExecutor* saved_executor_;
    bool saved_active_;
};

}  // namespace

void ParallelExecutor::State::run_chunk(int32_t k) {
    ChunkScope scope(owner);
    // The first r chunks take one extra element: length 10 in 4 chunks gives sizes 3, 3, 2, 2,
    // starting at offsets 0, 3, 6 and 8.
    const int64_t q     = range_length / chunk_count;
    const int64_t r     = range_length % chunk_count;
    const int64_t begin = range_begin + k * q + std::min<int64_t>(k, r);
    const int64_t end   = begin + q + (k < r ? 1 : 0);
    try {
        (*fn)(begin, end);
    } catch (...) {
        std::lock_guard<std::mutex> lock(state_mutex);
        // Keeps the first exception only; the remaining chunks still run. Nothing may escape from
        // here, since an exception leaving a worker thread would end the process.
        if (!first_error) first_error = std::current_exception();
    }
}

void ParallelExecutor::State::run_claimed() {
    for (int32_t k = next_chunk.fetch_add(1); k < chunk_count; k = next_chunk.fetch_add(1)) run_chunk(k);
}

void ParallelExecutor::State::worker_loop(Worker* self) {
    std::unique_lock<std::mutex> lock(state_mutex);
    while (!stop) {
        // The flag covers a wake-up sent before this thread began to wait, and a spurious one.
        self->wake.wait(lock, [&] { return self->has_work || stop; });
        if (stop) break;
        self->has_work = false;
        lock.unlock();
        run_claimed();
        lock.lock();
        // Counted down only after the last claim attempt, so a slow worker cannot take a chunk
        // number from the next run.
        if (--pending == 0) done.notify_one();
    }
}

ParallelExecutor::ParallelExecutor(int32_t n) : thread_count_(n >= 2 ? n : 1), state_(std::make_unique<State>()) {
    state_->owner = this;
}

ParallelExecutor::~ParallelExecutor() {
    {
        std::lock_guard<std::mutex> lock(state_->state_mutex);
        // Set under the lock so that no worker can miss it between testing the condition and going
        // to sleep. No run may be in progress here.
        state_->stop = true;
    }
    for (auto& w : state_->workers) w->wake.notify_one();
    for (auto& w : state_->workers) {
        if (w->thread.joinable()) w->thread.join();
    }
    state_->first_error = nullptr;
    while (!state_->workers.empty()) state_->workers.pop_back();
}

int32_t ParallelExecutor::worker_count() const {
    std::lock_guard<std::mutex> lock(state_->state_mutex);
    return static_cast<int32_t>(state_->workers.size());
}

void ParallelExecutor::run(int64_t begin, int64_t end, int64_t grain, const ChunkFn& fn) {
    if (begin < 0 || grain <= 0) parallel_detail::throw_bad_range();
    if (end <= begin) return;
    // Rounding down keeps each chunk at least one grain long: 100 elements with grain 30 make 3
    // chunks, given enough threads.
    const int64_t chunks = std::min<int64_t>((end - begin) / grain, thread_count_);
    // A nested call runs inline on its own thread; waiting for run_mutex, which the outer run
    // holds, would never end.
    if (parallel_detail::active || chunks <= 1) {
        const bool saved        = parallel_detail::active;
        parallel_detail::active = true;
        try {
            fn(begin, end);
        } catch (...) {
            parallel_detail::active = saved;
            throw;
        }
        parallel_detail::active = saved;
        return;
    }

    State& s = *state_;
    std::lock_guard<std::mutex> run_lock(s.run_mutex);
    std::unique_lock<std::mutex> lock(s.state_mutex);
    const int32_t c = static_cast<int32_t>(chunks);
    // The caller is one of the threads, so c chunks need c - 1 workers. A new one blocks on
    // state_mutex until the job is published.
    while (static_cast<int32_t>(s.workers.size()) < c - 1) {
        s.workers.push_back(std::make_unique<Worker>());
        Worker* w = s.workers.back().get();
        try {
            w->thread = std::thread([&s, w] { s.worker_loop(w); });
        } catch (...) {
            // Removes the entry that has no thread. Workers started earlier stay usable, and no
            // job has been published yet.
            s.workers.pop_back();
            throw;
        }
    }
    s.range_begin  = begin;
    s.range_length = end - begin;
    s.pending      = c - 1;
    s.chunk_count  = c;
    s.next_chunk.store(1);
    s.fn           = &fn;
    s.first_error  = nullptr;
    for (int32_t i = 0; i < c - 1; ++i) {
        s.workers[static_cast<size_t>(i)]->has_work = true;
        s.workers[static_cast<size_t>(i)]->wake.notify_one();
    }
    lock.unlock();
    s.run_chunk(0);
    s.run_claimed();
    lock.lock();
    // Also reached when the caller's own chunk threw, since run_chunk stores the exception instead
    // of passing it on.
    s.done.wait(lock, [&] { return s.pending == 0; });
    s.fn = nullptr;
    if (s.first_error) {
        std::exception_ptr error = s.first_error;
        s.first_error            = nullptr;
        // The state is already reset and unlocked when the error reaches the caller, so the
        // executor can be used again.
        lock.unlock();
        std::rethrow_exception(error);
    }
}

}  // namespace sd
