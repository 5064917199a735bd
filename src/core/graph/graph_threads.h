// The CPU thread count a graph is worth when the caller names none.
#pragma once

#include <cstdint>

struct ggml_cgraph;
struct ggml_tensor;

namespace sd {

// Estimated floating-point operations of one node: 2 per multiply-add of the products, convolutions
// and attention, one per output element for the other kinds; 0 for the nodes that only describe data.
double node_flops(const ggml_tensor* node);

// Threads for a graph: the physical cores (`cores`), but no more than give every thread about
// kFlopsPerThreadNode of work in the average working node. Each node ends in a barrier of all
// threads, so a graph of many small nodes (a small picture) is run by few threads: more would spend
// their time waiting, and lose most when other programs share the cores. At least 1.
inline constexpr double kFlopsPerThreadNode = 1.0e6;
int graph_default_threads(const ggml_cgraph* graph, int cores);

}  // namespace sd
