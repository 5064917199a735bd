/*
 * Links a thread's stop request and progress reporting to the CPU back ends that compute its
 * graphs. Scopes nest through a thread-local pointer, each one restoring its predecessor when it
 * ends, so they must end in reverse order on the thread that made them. A NodeWatch registers
 * after_node as the abort callback, and its destructor clears it from the back ends that accepted
 * it.
 */
#include "core/graph/graph_watch.h"

#include <utility>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"

namespace sd {
namespace {

thread_local GraphWatchScope* t_scope = nullptr;

constexpr auto kReportEvery = std::chrono::seconds(1);

}  // namespace

GraphWatchScope::GraphWatchScope(std::function<bool()> stop, std::string label)
    : stop_(std::move(stop)), label_(std::move(label)), previous_(t_scope) {
    t_scope = this;
}

GraphWatchScope::~GraphWatchScope() { t_scope = previous_; }

const GraphWatchScope* current_graph_watch() { return t_scope; }

NodeWatch::NodeWatch(const GraphWatchScope* scope, int node_count, ggml_backend_t a, ggml_backend_t b)
    : scope_(scope),
      node_count_(node_count > 0 ? node_count : 1),
      start_(Clock::now()),
      last_report_(start_),
      owner_(std::this_thread::get_id()) {
    // Without a scope no callback is registered, so after_node can use scope_ unchecked.
    if (scope_ == nullptr) return;
    int n = 0;
    for (ggml_backend_t backend : {a, b}) {
        // When a and b are the same back end, it is registered only once.
        if (backend == nullptr || (n == 1 && backend == backends_[0])) continue;
        if (sd_backend_cpu_set_abort_callback(backend, &NodeWatch::after_node, this)) backends_[n++] = backend;
    }
}

NodeWatch::~NodeWatch() {
    for (ggml_backend_t backend : backends_) {
        if (backend != nullptr) sd_backend_cpu_set_abort_callback(backend, nullptr, nullptr);
    }
}

// Runs after each node that did work, on the thread that computes the graph (the caller's).
bool NodeWatch::after_node(void* self) {
    auto* w = static_cast<NodeWatch*>(self);
    // The cap keeps the reported step within kGraphProgressScale.
    if (w->nodes_done_ < w->node_count_) w->nodes_done_++;
    if (w->scope_->stop_requested()) return true;
    if (std::this_thread::get_id() != w->owner_) return false;
    const Clock::time_point now = Clock::now();
    if (now - w->start_ >= kReportEvery && now - w->last_report_ >= kReportEvery) {
        const float seconds = std::chrono::duration<float>(now - w->last_report_).count();
        w->last_report_     = now;
        // Widened first because 32768 nodes times 65536 already overflows a 32-bit int; 250 of
        // 1000 nodes give step 16384.
        const long long step = static_cast<long long>(w->nodes_done_) * kGraphProgressScale / w->node_count_;
        if (sd_progress_cb_t cb = sd_get_progress_callback()) {
            cb(static_cast<int>(step), kGraphProgressScale, seconds, sd_get_progress_callback_data());
        }
    }
    return false;
}

}  // namespace sd
