// A main queue for tests: the thread that creates it is the main thread, and blocks run only when
// that thread pumps the queue. Delays run on a virtual clock that only `advance` moves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/main_queue.h"

namespace talvora::platform {

class FakeMainQueue : public MainQueue {
public:
    // Installs itself as the main queue; the destructor uninstalls it.
    FakeMainQueue();
    ~FakeMainQueue() override;

    bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
    void post(std::function<void()> block) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> block) override;

    // Runs queued blocks (and blocks they queue) until none is left; returns how many ran.
    int run_pending();
    // Moves the virtual clock and runs what became due, then everything pending.
    void advance(std::chrono::milliseconds by);
    // Pumps until `done()` holds or `timeout` of real time passes, waiting for posts from other threads.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    std::chrono::milliseconds now() const { return now_; }
    size_t delayed_count() const;

private:
    std::thread::id main_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> ready_;
    std::multimap<std::chrono::milliseconds, std::function<void()>> delayed_;
    std::chrono::milliseconds now_{0};
};

}  // namespace talvora::platform
