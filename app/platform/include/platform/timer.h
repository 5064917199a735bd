// One-shot timers: `after` calls a function once the delay has passed, on a thread of the timer, unless
// the returned item was cancelled first. The callee hands its work to its own queue. Tests install a
// timer on a virtual clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace talvora::platform {

class TimerItem {
public:
    virtual ~TimerItem() = default;
    // After `cancel` returns the function is not called (unless it was already running).
    virtual void cancel() = 0;
};

class Timer {
public:
    virtual ~Timer() = default;
    virtual std::shared_ptr<TimerItem> after(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
};

// The installed timer; a thread-based one unless a test installed another (nullptr restores it).
void install_timer(Timer* timer);
Timer& timer();

}  // namespace talvora::platform
