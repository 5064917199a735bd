// The CPU thread count a graph is worth when the caller names none.
#pragma once

#include <cstdint>

struct ggml_cgraph;
struct ggml_tensor;

namespace sd {

// Estimated floating-point operations of one node: 2 per multiply-add of the products, convolutions
// and attention, one per output element for the other kinds; 0 for the nodes that only describe data.
double node_flops(const ggml_tensor* node);

// Threads for a graph: every node ends when all its parts are done, so T threads take about
// W / (R T) + n c T for W operations in n working nodes (R: a thread's speed, c: the waiting one more
// thread adds to a node), least at T = sqrt(W / (n R c)). With R c = kSyncFlops (a thread's
// arithmetic during about three microseconds) that is floor(sqrt(average node work / kSyncFlops)),
// at least 1 and at most the physical cores (`cores`). A graph of many small nodes (a small picture)
// thus runs on few threads: more would spend their time waiting, and lose most when other programs
// share the cores.
inline constexpr double kSyncFlops = 6.0e4;
int graph_default_threads(ggml_cgraph* graph, int cores);

}  // namespace sd
