#include "platform/main_queue.h"

#include <atomic>
#include <stdexcept>

namespace talvora::platform {

namespace {
std::atomic<MainQueue*> g_queue{nullptr};
}

void install_main_queue(MainQueue* queue) { g_queue.store(queue); }

MainQueue& main_queue() {
    MainQueue* q = g_queue.load();
    if (!q) throw std::logic_error("no main queue is installed");
    return *q;
}

}  // namespace talvora::platform
