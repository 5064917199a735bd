// A serial queue: one worker thread runs submitted blocks one at a time, in submission order.
//
// Used for work that must not block the main thread and must not overlap itself (the log, the engine
// driver, file opening). `async` never blocks; `sync` runs a block on the queue and waits for it (never
// call it from a block of the same queue). The destructor runs what is queued, then joins. An exception
// escaping a block is swallowed so that one failing block cannot stop the queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace talvora {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> block);
    void sync(const std::function<void()>& block);
    // Waits until every block submitted before the call has run.
    void drain();
    bool on_queue() const { return std::this_thread::get_id() == worker_.get_id(); }

private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> blocks_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace talvora
