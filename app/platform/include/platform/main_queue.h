// The application's main thread as a queue: windows, web views and bridge replies live there.
//
// The platform installs one `MainQueue` at start (GLib's default main context on Linux, a manual queue
// in tests); features post work to it from any thread. Posted blocks run in the order they were posted;
// a delayed block runs no earlier than its delay. The queue never runs a block on the posting thread
// from inside `post`.
#pragma once

#include <chrono>
#include <functional>

namespace talvora::platform {

class MainQueue {
public:
    virtual ~MainQueue() = default;
    // True on the thread that runs the queue's blocks.
    virtual bool is_main_thread() const = 0;
    // Queues `block` to run on the main thread after the blocks queued before it.
    virtual void post(std::function<void()> block) = 0;
    // Queues `block` to run on the main thread once `delay` has passed.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> block) = 0;
};

// The installed queue; installing replaces the previous one (the caller keeps ownership).
void install_main_queue(MainQueue* queue);
MainQueue& main_queue();

}  // namespace talvora::platform
