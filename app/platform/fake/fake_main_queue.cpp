#include "platform/fake/fake_main_queue.h"

namespace talvora::platform {

FakeMainQueue::FakeMainQueue() : main_(std::this_thread::get_id()) { install_main_queue(this); }

FakeMainQueue::~FakeMainQueue() { install_main_queue(nullptr); }

void FakeMainQueue::post(std::function<void()> block) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.push_back(std::move(block));
    }
    cv_.notify_all();
}

void FakeMainQueue::post_after(std::chrono::milliseconds delay, std::function<void()> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    delayed_.emplace(now_ + delay, std::move(block));
}

int FakeMainQueue::run_pending() {
    int ran = 0;
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ready_.empty()) return ran;
            block = std::move(ready_.front());
            ready_.pop_front();
        }
        block();
        ++ran;
    }
}

void FakeMainQueue::advance(std::chrono::milliseconds by) {
    const auto target = now_ + by;
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = delayed_.begin();
            if (it == delayed_.end() || it->first > target) break;
            now_ = it->first;
            block = std::move(it->second);
            delayed_.erase(it);
        }
        run_pending();
        block();
        run_pending();
    }
    now_ = target;
    run_pending();
}

bool FakeMainQueue::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Other threads may make `done` true without posting anything, so the wait is short and repeated.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        run_pending();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(2), [&] { return !ready_.empty(); });
    }
}

size_t FakeMainQueue::delayed_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delayed_.size();
}

}  // namespace talvora::platform
