/*
 * Estimates the arithmetic in a graph and turns it into a CPU thread count. graph_default_threads
 * sums node_flops over the nodes, and the average per working node decides the result. Both
 * functions only read the graph and keep no state between calls.
 */
#include "core/graph/graph_threads.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace sd {

double node_flops(const ggml_tensor* node) {
    if ((node->flags & GGML_TENSOR_FLAG_COMPUTE) == 0) return 0.0;
    const double out = static_cast<double>(ggml_nelements(node));
    const int64_t* k = node->src[0] != nullptr ? node->src[0]->ne : nullptr;
    const ggml_op op = node->op;
    if (op == GGML_OP_NONE || op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE) {
        return 0.0;
    }
    switch (op) {
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
            // k[0] is the length of each dot product: 2048 output elements with k[0] = 128 give 2
            // * 2048 * 128 = 524288.
            return 2.0 * out * static_cast<double>(k[0]);
        case GGML_OP_OUT_PROD:
            return 2.0 * out * static_cast<double>(k[1]);
        case GGML_OP_CONV_2D:  // kernel [KW, KH, IC, OC]
            return 2.0 * out * static_cast<double>(k[0] * k[1] * k[2]);
        case GGML_OP_CONV_3D:  // kernel [KW, KH, KD, IC * OC], IC in op_params[9]
            return 2.0 * out * static_cast<double>(k[0] * k[1] * k[2] * std::max<int32_t>(node->op_params[9], 1));
        case GGML_OP_CONV_2D_DW:  // kernel [KW, KH, 1, C]
            return 2.0 * out * static_cast<double>(k[0] * k[1]);
        case GGML_OP_FLASH_ATTN_EXT:  // k [D, Lk, H, B]: the scores and the weighted sum of the values
            return 4.0 * out * static_cast<double>(node->src[1]->ne[1]);
        default:
            return out;
    }
}

int graph_default_threads(ggml_cgraph* graph, int cores) {
    cores = std::max(cores, 1);
    const int n = ggml_graph_n_nodes(graph);
    double work  = 0.0;
    int working  = 0;
    for (int i = 0; i < n; ++i) {
        const double f = node_flops(ggml_graph_node(graph, i));
        // Nodes without work stay out of the count too, or they would pull the average down.
        if (f <= 0.0) continue;
        work += f;
        ++working;
    }
    if (working == 0) return 1;
    // An average of 960000 gives sqrt(16) = 4 threads; 30000 gives floor(0.7) = 0, which the clamp
    // raises to 1.
    const double worth = std::floor(std::sqrt(work / working / kSyncFlops));
    return static_cast<int>(std::clamp(worth, 1.0, static_cast<double>(cores)));
}

}  // namespace sd
