#include "shell/base/serial_queue.h"

#include <future>

namespace talvora {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void SerialQueue::async(std::function<void()> block) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    cv_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& block) {
    std::promise<void> done;
    async([&] {
        try {
            block();
        } catch (...) {
        }
        done.set_value();
    });
    done.get_future().wait();
}

void SerialQueue::drain() {
    sync([] {});
}

void SerialQueue::run() {
    for (;;) {
        std::function<void()> block;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !blocks_.empty(); });
            if (blocks_.empty()) return;  // stopping with nothing left
            block = std::move(blocks_.front());
            blocks_.pop_front();
        }
        try {
            block();
        } catch (...) {
        }
    }
}

}  // namespace talvora
