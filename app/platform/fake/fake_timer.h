// A timer on a virtual clock for tests: nothing fires until `advance` moves the clock; due items fire on
// the thread that calls `advance`. Installs itself and uninstalls in its destructor.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/timer.h"

namespace talvora::platform {

class FakeTimer : public Timer {
public:
    FakeTimer() { install_timer(this); }
    ~FakeTimer() override { install_timer(nullptr); }

    std::shared_ptr<TimerItem> after(std::chrono::milliseconds delay, std::function<void()> fire) override {
        auto item = std::make_shared<Item>();
        std::lock_guard<std::mutex> lock(mutex_);
        items_.emplace(now_ + delay, Entry{item, std::move(fire)});
        return item;
    }

    void advance(std::chrono::milliseconds by) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            now_ += by;
            while (!items_.empty() && items_.begin()->first <= now_) {
                if (!items_.begin()->second.item->cancelled) due.push_back(std::move(items_.begin()->second.fire));
                items_.erase(items_.begin());
            }
        }
        for (auto& f : due) f();
    }

    // Items armed and not cancelled.
    size_t armed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& [t, e] : items_) n += e.item->cancelled ? 0 : 1;
        return n;
    }

    // The delay of the latest armed item still waiting, from now.
    std::chrono::milliseconds next_delay() const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = items_.rbegin(); it != items_.rend(); ++it)
            if (!it->second.item->cancelled) return it->first - now_;
        return std::chrono::milliseconds(-1);
    }

private:
    struct Item : TimerItem {
        std::atomic<bool> cancelled{false};
        void cancel() override { cancelled = true; }
    };
    struct Entry {
        std::shared_ptr<Item> item;
        std::function<void()> fire;
    };
    mutable std::mutex mutex_;
    std::multimap<std::chrono::milliseconds, Entry> items_;
    std::chrono::milliseconds now_{0};
};

}  // namespace talvora::platform
