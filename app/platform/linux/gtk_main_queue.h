// The main queue over GLib's default main context: posted blocks run as idle sources of default
// priority, in the order they were posted; delayed blocks as timeouts. Create it on the main thread.
#pragma once

#include <thread>

#include "platform/main_queue.h"

namespace talvora::platform {

class GtkMainQueue : public MainQueue {
public:
    GtkMainQueue();  // installs itself
    ~GtkMainQueue() override;
    bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
    void post(std::function<void()> block) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> block) override;

private:
    std::thread::id main_;
};

}  // namespace talvora::platform
