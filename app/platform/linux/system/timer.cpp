#include "platform/timer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace talvora::platform {

namespace {

struct ThreadItem : TimerItem {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    void cancel() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cancelled = true;
        }
        cv.notify_all();
    }
};

// Each timer waits on a thread of its own; a cancel wakes it at once.
class ThreadTimer : public Timer {
public:
    std::shared_ptr<TimerItem> after(std::chrono::milliseconds delay, std::function<void()> fire) override {
        auto item = std::make_shared<ThreadItem>();
        std::thread([item, delay, fire = std::move(fire)] {
            std::unique_lock<std::mutex> lock(item->mutex);
            if (item->cv.wait_for(lock, delay, [&] { return item->cancelled; })) return;
            lock.unlock();
            fire();
        }).detach();
        return item;
    }
};

std::atomic<Timer*> g_installed{nullptr};

}  // namespace

void install_timer(Timer* t) { g_installed = t; }

Timer& timer() {
    static ThreadTimer thread_timer;
    Timer* t = g_installed.load();
    return t ? *t : thread_timer;
}

}  // namespace talvora::platform
