// GraphWatch: what the graphs computed on one thread obey while a scope is installed (the drawing
// context installs one for each request). The CPU back end asks the scope's stop request between
// the nodes of a graph, and a graph that is told to stop ends as aborted. A graph that runs for
// more than a second reports how far it got through the progress callback about once a second, on
// a scale of kGraphProgressScale steps: more than any request may sample, so a progress sink can
// tell it from sampling steps. The label names the work ("a 512x512 picture") in the messages of
// runners that refuse it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ggml-backend.h"

namespace sd {

inline constexpr int kGraphProgressScale = 1 << 16;

class GraphWatchScope {
public:
    GraphWatchScope(std::function<bool()> stop, std::string label);
    ~GraphWatchScope();
    GraphWatchScope(const GraphWatchScope&)            = delete;
    GraphWatchScope& operator=(const GraphWatchScope&) = delete;

    bool stop_requested() const { return stop_ && stop_(); }
    const std::string& label() const { return label_; }

private:
    std::function<bool()> stop_;
    std::string label_;
    GraphWatchScope* previous_;
};

// The innermost scope of this thread, or null.
const GraphWatchScope* current_graph_watch();

// The watch over one graph computation: installed on the CPU back ends given (others are left
// alone) for the life of the object, and removed again when it ends.
class NodeWatch {
public:
    NodeWatch(const GraphWatchScope* scope, int node_count, ggml_backend_t a, ggml_backend_t b);
    ~NodeWatch();
    NodeWatch(const NodeWatch&)            = delete;
    NodeWatch& operator=(const NodeWatch&) = delete;

    // True when the graph should not run at all.
    bool stop_before_start() const { return scope_ != nullptr && scope_->stop_requested(); }

private:
    static bool after_node(void* self);

    using Clock = std::chrono::steady_clock;
    const GraphWatchScope* scope_;
    int node_count_;
    int nodes_done_ = 0;
    Clock::time_point start_;
    Clock::time_point last_report_;
    std::thread::id owner_;  // progress is reported only on the thread that computes
    ggml_backend_t backends_[2] = {nullptr, nullptr};
};

}  // namespace sd
