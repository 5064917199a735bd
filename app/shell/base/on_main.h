// onMain: runs a block on the main thread and returns its value. On the main thread the block runs at
// once; elsewhere it is posted to the main queue and the caller waits. Never call it from work the main
// thread is itself waiting for. Exceptions of the block reach the caller.
#pragma once

#include <future>
#include <type_traits>

#include "platform/main_queue.h"

namespace talvora {

template <class F>
auto onMain(F&& block) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    platform::MainQueue& q = platform::main_queue();
    if (q.is_main_thread()) return block();
    std::packaged_task<R()> task(std::forward<F>(block));
    std::future<R> result = task.get_future();
    q.post([&task] { task(); });
    return result.get();
}

}  // namespace talvora
