// ExclusiveUse: the scope of one request on a drawing context. It gives the calling thread the
// context to itself, or refuses at once: it never waits.
//
// Acquiring tries the context's recursive mutex without blocking; when that succeeds and the
// context is not busy, it marks the context busy, installs the context's worker pool as the
// thread's pool (loops of the request run on it) and refreshes the context's model sources; the
// scope is ready when the refresh succeeds. Because the mutex is recursive, a nested call from the
// thread that runs a request finds the context busy and is refused like a call from another thread.
// Releasing undoes what acquiring did, in this order: busy flag, thread pool, mutex. The busy flag
// is written only by the thread that holds the mutex.
//
// `Access` adapts a context type: `Context`, and static `mutex(ctx)` (a recursive mutex), `busy(ctx)`
// (a bool&), `executor(ctx)` (sd::ParallelExecutor*, may be null), `refresh(ctx)` (bool) and
// `end_runners(ctx)`.
#pragma once

#include <utility>

#include "core/base/parallel_executor.h"

template <typename Access>
class ExclusiveUse {
public:
    using Context = typename Access::Context;

    explicit ExclusiveUse(Context& ctx) : ctx_(ctx) {
        locked_ = Access::mutex(ctx_).try_lock();
        if (!locked_ || Access::busy(ctx_)) return;
        Access::busy(ctx_) = true;
        busy_set_          = true;
        previous_          = sd::parallel_detail::executor;
        sd::parallel_detail::executor = Access::executor(ctx_);
        executor_installed_           = true;
        try {
            ready_ = Access::refresh(ctx_);
        } catch (...) {
            release();
            throw;
        }
    }
    ~ExclusiveUse() { release(); }
    ExclusiveUse(const ExclusiveUse&)            = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

    // True when the request may run.
    bool ready() const { return ready_; }

private:
    void release() noexcept {
        if (busy_set_) Access::busy(ctx_) = false;
        if (executor_installed_) sd::parallel_detail::executor = previous_;
        if (locked_) Access::mutex(ctx_).unlock();
        busy_set_ = executor_installed_ = locked_ = ready_ = false;
    }

    Context& ctx_;
    bool locked_                       = false;
    bool busy_set_                     = false;
    sd::ParallelExecutor* previous_    = nullptr;
    bool executor_installed_           = false;
    bool ready_                        = false;
};

// Runs `body` (answering bool) as one request under exclusive use: false at once when the scope is
// not ready. The context's runners are ended after the body, also when it throws (the exception
// then passes on once the scope is released).
template <typename Access, typename Body>
bool run_exclusive(typename Access::Context& ctx, Body&& body) {
    ExclusiveUse<Access> use(ctx);
    if (!use.ready()) return false;
    struct EndRunners {
        typename Access::Context& ctx;
        ~EndRunners() { Access::end_runners(ctx); }
    } end{ctx};
    return std::forward<Body>(body)();
}
