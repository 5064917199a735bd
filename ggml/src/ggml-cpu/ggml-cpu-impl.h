#pragma once

// What a CPU kernel receives: its part of the node's work, its thread's scratch slot, the shared work
// buffer and the barrier that separates phases of one node.

#include "ggml.h"
#include "ggml-cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_compute_params {
    int ith; // this part of the node's work, 0 <= ith < nth
    int nth; // parts of this node: its tasks, or more chunks than tasks for the kinds split on demand
    int slot; // the running thread (0 <= slot < the graph's thread count): the index of its scratch in
              // the work buffer

    size_t wsize; // work buffer shared by the node's tasks
    void * wdata;

    struct ggml_threadpool * threadpool;

    bool use_ref; // reference kernels requested

    // the nodes right after this one that it computes as well, in order (their own turns are skipped):
    // ops that merge such a chain (ggml-cpu.cpp, fused_after) read them; none: n_fused == 0
    struct ggml_tensor * const * fused;
    int n_fused;
};

// Waits until every task of the current node has arrived (safe with nth == 1).
void ggml_barrier(struct ggml_threadpool * threadpool);

// Work units handed out on demand within one node: a task first takes unit ith, then each call gives
// the next unclaimed one (nth, nth + 1, ... across all tasks of the node; a node claims in one phase
// only). Returns -1 when there is nothing to share (one task or no pool): the task then takes
// ith + nth, ith + 2 nth, ...
int64_t ggml_cpu_claim_unit(const struct ggml_compute_params * params);

// Per-task work split: rows [*r0, *r1) of nr for task ith of nth.
static inline void ggml_cpu_split_rows(int64_t nr, int ith, int nth, int64_t * r0, int64_t * r1) {
    const int64_t dr = (nr + nth - 1) / nth;
    *r0 = dr * ith < nr ? dr * ith : nr;
    *r1 = *r0 + dr < nr ? *r0 + dr : nr;
}

#ifdef __cplusplus
}
#endif
