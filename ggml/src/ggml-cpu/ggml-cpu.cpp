// CPU graph computation: thread pool, nodes cut into parts claimed on demand, the planner's task
// count per node (its support and work-buffer hooks are in ops-plan.cpp), the dispatch to the
// forwards of ops.h, the CPU type traits and processor feature probes.

#include "ggml-cpu.h"
#include "ggml-cpu-impl.h"
#include "cpu-features.h"
#include "ops.h"
#include "ops-common.h"
#include "../ggml-impl.h"
#include "../ggml-quants.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// ---------------------------------------------------------------------------------------------
// Thread pool

struct ggml_barrier_state {
    alignas(64) std::atomic<int> count{0};  // threads arrived in this round
    alignas(64) std::atomic<int> passed{0}; // rounds completed: the word sleepers wait on
    std::atomic<int> sleepers{0};           // threads asleep on `passed`
};

// Progress of one node: parts handed out, parts finished, and the work units its parts claim
// (ggml_cpu_claim_unit).
struct alignas(64) ggml_node_progress {
    std::atomic<int> claimed{0};
    std::atomic<int> finished{0};
    std::atomic<int64_t> units{0};
};

struct ggml_threadpool {
    int n_threads_max = 1;
    std::vector<std::thread> workers;

    std::mutex mutex;
    std::condition_variable cv_start;
    std::condition_variable cv_done;
    uint64_t generation = 0; // bumped for every graph
    std::atomic<uint64_t> generation_seen{0}; // generation, readable without the mutex (polling)
    int n_done = 0;
    std::atomic<int> n_done_seen{0};          // n_done, readable without the mutex (polling)
    std::atomic<bool> stop_seen{false};       // stop, readable without the mutex (polling)
    bool stop = false;
    bool paused = false;

    // current graph
    struct ggml_cgraph * cgraph = nullptr;
    struct ggml_cplan * cplan = nullptr;
    int n_threads_cur = 1;
    bool blas_held_back = false;        // the graph's threads keep off OpenBLAS (graph_blas_enter)
    std::atomic<int> abort_at{INT_MAX}; // node after which the graph stops (INT_MAX: none)

    ggml_barrier_state node_barrier;  // among the tasks of one node
    ggml_barrier_state graph_barrier; // among all threads before every node (the former schedule)
    std::unique_ptr<ggml_node_progress[]> progress; // one per node of the current graph
    int progress_size = 0;
    // per node of the current graph: the nodes after it that it computes (fused_after), or -1 for a
    // node computed by one before it
    std::vector<int8_t> fused;
    std::vector<struct ggml_tensor *> fused_nodes; // three per node: the nodes it computes, in order
    // nodes finished, in graph order: the word threads waiting for the current node sleep on
    alignas(64) std::atomic<int> nodes_done{0};
    std::atomic<int> done_sleepers{0};
};

// Waits spin this long before they sleep: long enough for the usual spread of a node's tasks on a
// quiet machine (the parts of a product of 77 rows end up to a few tens of microseconds apart, and a
// futex wake-up of the sleepers costs more than that), short enough that a thread waiting for a
// descheduled one soon gives its core away.
static constexpr auto SPIN_TIME = std::chrono::microseconds(40);

static inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins on pred for at most `limit`; true once pred holds.
template <typename Pred>
static bool spin_until(Pred pred, std::chrono::microseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 1;; i++) {
        if (pred()) return true;
        cpu_relax();
        if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) return pred();
    }
}

static void futex_wait(std::atomic<int> & word, int expected) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
    word.wait(expected, std::memory_order_seq_cst);
#endif
}

static void futex_wake_all(std::atomic<int> & word) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    word.notify_all();
#endif
}

// Waits until done() holds: spins for SPIN_TIME, then sleeps on `word` (counted in `sleepers`) while
// done() is false. The side that makes done() true changes `word`, then wakes the sleepers if there
// are any; both sides use sequentially consistent operations on `word` and `sleepers`, so a waiter
// that registers after the change sees it and one that registers before is woken.
template <typename Done>
static void wait_on(std::atomic<int> & word, std::atomic<int> & sleepers, Done done) {
    if (spin_until(done, SPIN_TIME)) return;
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    for (int v = word.load(std::memory_order_seq_cst); !done(); v = word.load(std::memory_order_seq_cst)) {
        futex_wait(word, v);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

static void wake_sleepers(std::atomic<int> & word, std::atomic<int> & sleepers) {
    if (sleepers.load(std::memory_order_seq_cst) > 0) futex_wake_all(word);
}

// The last of n threads to arrive releases the others.
static void barrier_wait(ggml_barrier_state & b, int n) {
    if (n <= 1) return;
    const int p = b.passed.load(std::memory_order_acquire);
    if (b.count.fetch_add(1, std::memory_order_acq_rel) == n - 1) {
        b.count.store(0, std::memory_order_relaxed);
        b.passed.fetch_add(1, std::memory_order_seq_cst);
        wake_sleepers(b.passed, b.sleepers);
        return;
    }
    wait_on(b.passed, b.sleepers, [&] { return b.passed.load(std::memory_order_acquire) != p; });
}

// Tasks of the node this thread is running: every thread works the count out itself, so no barrier
// is needed to publish it before a node's tasks meet in ggml_barrier.
static thread_local int tls_node_tasks = 1;
// Work units of the node this thread is running (null outside a node).
static thread_local std::atomic<int64_t> * tls_node_units = nullptr;

extern "C" void ggml_barrier(struct ggml_threadpool * tp) {
    if (tp == nullptr) {
        return;
    }
    barrier_wait(tp->node_barrier, tls_node_tasks);
}

extern "C" int64_t ggml_cpu_claim_unit(const struct ggml_compute_params * params) {
    if (params->threadpool == nullptr || params->nth <= 1 || tls_node_units == nullptr) {
        return -1;
    }
    return params->nth + tls_node_units->fetch_add(1, std::memory_order_relaxed);
}

static std::atomic<bool> g_two_barriers{false};

extern "C" void ggml_cpu_set_two_barriers_per_node(bool on) { g_two_barriers.store(on, std::memory_order_relaxed); }

static std::atomic<bool> g_fusion{true};
extern "C" void ggml_cpu_set_fusion(bool on) { g_fusion.store(on, std::memory_order_relaxed); }

static int node_n_tasks(const struct ggml_tensor * node, int n_threads);
static void compute_node(const struct ggml_compute_params * params, struct ggml_tensor * node);

// Nodes that only describe other tensors' data: nothing to run, nothing to wait for.
static bool node_does_no_work(const struct ggml_tensor * node) {
    switch (node->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        default:
            // nodes outside the selected branches (ggml_build_forward_select) carry no COMPUTE flag
            return (node->flags & GGML_TENSOR_FLAG_COMPUTE) == 0 || ggml_is_empty(node);
    }
}

// Node n changes its source prev in place: nothing can read prev's own result between the two.
static bool in_place_on(const struct ggml_tensor * n, const struct ggml_tensor * prev) {
    if (n == nullptr || node_does_no_work(n) || n->src[0] != prev || n->data != prev->data || n->type != prev->type) {
        return false;
    }
    for (int d = 0; d < GGML_MAX_DIMS; d++) {
        if (n->ne[d] != prev->ne[d] || n->nb[d] != prev->nb[d]) return false;
    }
    return true;
}

// One F32 value per channel (dimension 2) of x, broadcast over the rest.
static bool channel_vector(const struct ggml_tensor * v, const struct ggml_tensor * x) {
    return v != nullptr && v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && v->ne[0] == 1 && v->ne[1] == 1 &&
           v->ne[2] == x->ne[2] && v->ne[3] == 1 && v->data != nullptr;
}

// One F32 value per element of x's rows (dimension 0), broadcast over the rows.
static bool row_vector(const struct ggml_tensor * v, const struct ggml_tensor * x) {
    return v != nullptr && v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && v->ne[0] == x->ne[0] && v->ne[1] == 1 &&
           v->ne[2] == 1 && v->ne[3] == 1 && v->data != nullptr;
}

// One F32 value per index of dimension d of x, broadcast over the rest.
static bool axis_vector(const struct ggml_tensor * v, const struct ggml_tensor * x, int d) {
    if (v == nullptr || v->type != GGML_TYPE_F32 || !ggml_is_contiguous(v) || v->data == nullptr) return false;
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        if (v->ne[i] != (i == d ? x->ne[d] : 1)) return false;
    }
    return true;
}

// The nodes after node i that it computes itself (ggml_compute_params.fused) into out, their count
// returned: a 2-D convolution's in-place add of a per-channel bias, a 3-D one's of one value per
// index of dimension 3 (the output channels of a single item); a product's (MUL_MAT, not the
// int8 one) in-place add of a bias row; a group norm's in-place multiply
// by a per-channel scale, then the add of a per-channel shift, then SiLU; a layer norm's in-place
// multiply by a weight row, then the add of a bias row; an RMS norm along dimension d > 0's in-place
// multiply by one value per index of d, then SiLU. Each works in place on the
// one before, and only nodes that do no work (views of weights, say) stand between them, so skipping
// their turns leaves the same memory with the same numbers.
static int fused_after(const struct ggml_cgraph * g, int i, struct ggml_tensor * out[3]) {
    struct ggml_tensor * n = g->nodes[i];
    if (node_does_no_work(n) || n->type != GGML_TYPE_F32) return 0;
    int at = i;
    auto next = [&]() -> struct ggml_tensor * {
        for (at++; at < g->n_nodes; at++) {
            if (!node_does_no_work(g->nodes[at])) return g->nodes[at];
        }
        return nullptr;
    };
    const bool product = n->op == GGML_OP_MUL_MAT && !ggml_cpu_is_int8_product(n);
    if (n->op == GGML_OP_CONV_2D || n->op == GGML_OP_CONV_3D || product) {
        struct ggml_tensor * a = next();
        if (!in_place_on(a, n) || a->op != GGML_OP_ADD) return 0;
        const struct ggml_tensor * v = a->src[1];
        if (!(product ? row_vector(v, n) : n->op == GGML_OP_CONV_3D ? axis_vector(v, n, 3) : channel_vector(v, n))) return 0;
        out[0] = a;
        return 1;
    }
    if (n->op == GGML_OP_GROUP_NORM) {
        struct ggml_tensor * m = next();
        if (!in_place_on(m, n) || m->op != GGML_OP_MUL || !channel_vector(m->src[1], n)) return 0;
        out[0] = m;
        struct ggml_tensor * a = next();
        if (!in_place_on(a, m) || a->op != GGML_OP_ADD || !channel_vector(a->src[1], n)) return 1;
        out[1] = a;
        struct ggml_tensor * s = next();
        if (!in_place_on(s, a) || s->op != GGML_OP_UNARY || ggml_get_unary_op(s) != GGML_UNARY_OP_SILU) return 2;
        out[2] = s;
        return 3;
    }
    if (n->op == GGML_OP_RMS_NORM && n->op_params[1] != 0) {
        struct ggml_tensor * m = next();
        if (!in_place_on(m, n) || m->op != GGML_OP_MUL || !axis_vector(m->src[1], n, n->op_params[1])) return 0;
        out[0] = m;
        struct ggml_tensor * s = next();
        if (!in_place_on(s, m) || s->op != GGML_OP_UNARY || ggml_get_unary_op(s) != GGML_UNARY_OP_SILU) return 1;
        out[1] = s;
        return 2;
    }
    if (n->op == GGML_OP_NORM) {
        struct ggml_tensor * m = next();
        if (!in_place_on(m, n) || m->op != GGML_OP_MUL || !row_vector(m->src[1], n)) return 0;
        out[0] = m;
        struct ggml_tensor * a = next();
        if (!in_place_on(a, m) || a->op != GGML_OP_ADD || !row_vector(a->src[1], n)) return 1;
        out[1] = a;
        return 2;
    }
    return 0;
}

// fused[i]: the count of nodes node i computes (their pointers at fused_nodes[3*i...]), or -1 for a
// node another computes; all 0 when fusion is off. Returns the nodes merged into others.
static int plan_fusion(const struct ggml_cgraph * g, bool on, std::vector<int8_t> & fused,
                       std::vector<struct ggml_tensor *> & fused_nodes) {
    fused.assign((size_t)g->n_nodes, 0);
    fused_nodes.assign(3 * (size_t)g->n_nodes, nullptr);
    int merged = 0;
    for (int i = 0; on && i < g->n_nodes; i++) {
        if (fused[i] < 0) continue; // a node another computes starts no chain of its own
        struct ggml_tensor ** out = &fused_nodes[3 * (size_t)i];
        const int k = fused_after(g, i, out);
        fused[i] = (int8_t)k;
        for (int j = i + 1, found = 0; found < k; j++) {
            if (g->nodes[j] == out[found]) {
                fused[j] = -1;
                found++;
            }
        }
        merged += k;
    }
    return merged;
}

extern "C" int ggml_cpu_graph_fused_nodes(const struct ggml_cgraph * g) {
    std::vector<int8_t> fused;
    std::vector<struct ggml_tensor *> nodes;
    return plan_fusion(g, g_fusion.load(std::memory_order_relaxed), fused, nodes);
}

// The parts of a node are claimed one by one from a counter, so that a thread the system deschedules
// holds up only the part it is in. Most kinds cut their work by part ith of nth and need no barrier
// inside: they run as CHUNKS_PER_TASK chunks per task (fewer for small outputs, never fewer than the
// tasks), each computed exactly as the same part of a plain task split would be, so the results do not
// depend on which thread takes which chunk. 0: the parts are the node's tasks, one thread each, for
// the kinds with a barrier between phases (they claim their own units on demand where they can) and
// for callbacks.
static constexpr int CHUNKS_PER_TASK = 4;
static constexpr int64_t CHUNK_MIN_ELEMENTS = 4096;

static int node_n_chunks(const struct ggml_tensor * node, int n_tasks) {
    if (n_tasks <= 1) return 0;
    switch (node->op) {
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
        case GGML_OP_CONV_2D:
        case GGML_OP_CONV_3D:
        case GGML_OP_ACC:
        case GGML_OP_SET:
        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3:
        case GGML_OP_CUSTOM:
            return 0;
        default:
            break;
    }
    const int64_t by_size = ggml_nelements(node) / CHUNK_MIN_ELEMENTS;
    const int64_t most = (int64_t) CHUNKS_PER_TASK * n_tasks;
    return (int) (by_size < n_tasks ? n_tasks : by_size > most ? most : by_size);
}

// Runs the parts of node i this thread can still claim; the thread that finishes the last part asks
// the abort callback, then marks the node done.
static void run_node_parts(struct ggml_threadpool * tp, int ith, int i, int n_threads) {
    struct ggml_tensor * node = tp->cgraph->nodes[i];
    struct ggml_cplan * cplan = tp->cplan;
    ggml_node_progress & pr = tp->progress[i];
    const int n_tasks = node_n_tasks(node, n_threads);
    const int chunks = node_n_chunks(node, n_tasks);
    const int parts = chunks > 0 ? chunks : n_tasks;
    struct ggml_compute_params params;
    params.nth = parts;
    params.slot = ith;
    params.wsize = cplan->work_size;
    params.wdata = cplan->work_data;
    params.threadpool = tp;
    params.use_ref = cplan->use_ref;
    params.n_fused = tp->fused[i] > 0 ? tp->fused[i] : 0;
    params.fused = params.n_fused > 0 ? &tp->fused_nodes[3 * (size_t)i] : nullptr;
    tls_node_tasks = chunks > 0 ? 1 : n_tasks;
    tls_node_units = &pr.units;
    for (int c = pr.claimed.fetch_add(1, std::memory_order_relaxed); c < parts;
         c = pr.claimed.fetch_add(1, std::memory_order_relaxed)) {
        params.ith = c;
        compute_node(&params, node);
        if (pr.finished.fetch_add(1, std::memory_order_acq_rel) == parts - 1) {
            if (cplan->abort_callback && cplan->abort_callback(cplan->abort_callback_data)) {
                tp->abort_at.store(i, std::memory_order_relaxed);
            }
            tp->nodes_done.store(i + 1, std::memory_order_seq_cst);
            wake_sleepers(tp->nodes_done, tp->done_sleepers);
        }
    }
    tls_node_tasks = 1;
    tls_node_units = nullptr;
}

// Every thread walks the nodes and takes parts of each node that does work (a node that does none
// needs nothing); it goes on to the next node once the parts of this one are all finished (its results
// are then visible), not once every thread has arrived: a thread the system deschedules holds up only
// the part it is in, and when it comes back it skips the nodes finished meanwhile. Nodes finish in
// graph order. The abort request is raised with the node after which every thread stops.
static void graph_compute_thread(struct ggml_threadpool * tp, int ith) {
    struct ggml_cgraph * cgraph = tp->cgraph;
    const int n_threads = tp->n_threads_cur;
    const bool two = g_two_barriers.load(std::memory_order_relaxed);
    ops_blas_hold_back(tp->blas_held_back);

    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (two) {
            // the former schedule, kept for the per-node overhead benchmark: a barrier before every node
            barrier_wait(tp->graph_barrier, n_threads);
        }
        if (node_does_no_work(cgraph->nodes[i]) || tp->fused[i] < 0) {
            continue;
        }
        auto finished = [&] { return tp->nodes_done.load(std::memory_order_acquire) > i; };
        if (!finished()) {
            run_node_parts(tp, ith, i, n_threads);
            wait_on(tp->nodes_done, tp->done_sleepers, finished);
        }
        if (tp->abort_at.load(std::memory_order_relaxed) <= i) {
            break;
        }
    }
}

// Threads poll this long for the next graph (workers) or for the workers' end (the caller) before
// they sleep: graphs run back to back would otherwise pay a wake-up of every thread each time.
static constexpr auto POLL_TIME = std::chrono::microseconds(50);

static void worker_main(struct ggml_threadpool * tp, int ith) {
    uint64_t seen = 0;
    for (;;) {
        spin_until([&] {
            return tp->generation_seen.load(std::memory_order_acquire) != seen || tp->stop_seen.load(std::memory_order_acquire);
        }, POLL_TIME);
        {
            std::unique_lock<std::mutex> lock(tp->mutex);
            tp->cv_start.wait(lock, [&] { return tp->stop || (tp->generation != seen && !tp->paused); });
            if (tp->stop) {
                return;
            }
            seen = tp->generation;
            if (ith >= tp->n_threads_cur) {
                continue;
            }
        }
        graph_compute_thread(tp, ith);
        {
            std::lock_guard<std::mutex> lock(tp->mutex);
            tp->n_done++;
            tp->n_done_seen.store(tp->n_done, std::memory_order_release);
        }
        tp->cv_done.notify_one();
    }
}

extern "C" struct ggml_threadpool * ggml_threadpool_new(struct ggml_threadpool_params * params) {
    struct ggml_threadpool * tp = new ggml_threadpool();
    tp->n_threads_max = params->n_threads > 0 ? params->n_threads : 1;
    tp->paused = params->paused;
    for (int i = 1; i < tp->n_threads_max; i++) {
        try {
            tp->workers.emplace_back(worker_main, tp, i);
        } catch (const std::system_error & e) {
            // no room for another thread's stack (or the system's thread limit): the threads started
            // are stopped, and the graph fails as an allocation does
            GGML_LOG_ERROR("%s: memory ran out: %d of %d threads could be started (%s)\n", __func__, i,
                           tp->n_threads_max, e.what());
            ggml_threadpool_free(tp);
            throw std::bad_alloc();
        }
    }
    return tp;
}

extern "C" void ggml_threadpool_free(struct ggml_threadpool * tp) {
    if (tp == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(tp->mutex);
        tp->stop = true;
        tp->stop_seen.store(true, std::memory_order_release);
    }
    tp->cv_start.notify_all();
    for (auto & t : tp->workers) t.join();
    delete tp;
}

extern "C" int ggml_threadpool_get_n_threads(struct ggml_threadpool * tp) { return tp->n_threads_max; }

extern "C" void ggml_threadpool_pause(struct ggml_threadpool * tp) {
    std::lock_guard<std::mutex> lock(tp->mutex);
    tp->paused = true;
}

extern "C" void ggml_threadpool_resume(struct ggml_threadpool * tp) {
    {
        std::lock_guard<std::mutex> lock(tp->mutex);
        tp->paused = false;
    }
    tp->cv_start.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Planner

static int node_n_tasks(const struct ggml_tensor * node, int n_threads) {
    if (ggml_is_empty(node)) {
        return 1;
    }
    switch (node->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
        case GGML_OP_SUM:
        case GGML_OP_COUNT_EQUAL:
        case GGML_OP_DIAG:
        case GGML_OP_REPEAT_BACK:
            return 1;
        case GGML_OP_SAGE_ATTN:
        case GGML_OP_SOL_ATTN:
            fprintf(stderr, "%s: op not implemented: ", "ggml_get_n_tasks");
            fprintf(stderr, "%s\n", ggml_op_name(node->op));
            GGML_ABORT("fatal error");
        case GGML_OP_QUANTIZE_I8_CONVROT:
            return n_threads;
        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3:
        case GGML_OP_CUSTOM: {
            int n_tasks;
            memcpy(&n_tasks, (const char *) node->op_params + sizeof(void *), sizeof(int));
            return n_tasks == GGML_N_TASKS_MAX ? n_threads : (n_tasks < n_threads ? n_tasks : n_threads);
        }
        default:
            break;
    }
    return n_threads;
}

extern "C" struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph * cgraph, int n_threads, struct ggml_threadpool * threadpool) {
    if (n_threads <= 0) {
        n_threads = threadpool ? threadpool->n_threads_max : GGML_DEFAULT_N_THREADS;
    }
    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        node_n_tasks(cgraph->nodes[i], n_threads); // stops on a node the CPU cannot split
        const size_t w = ggml_cpu_op_work_size(cgraph->nodes[i], n_threads);
        if (w > work_size) work_size = w;
    }
    struct ggml_cplan cplan;
    memset(&cplan, 0, sizeof(cplan));
    cplan.threadpool = threadpool;
    cplan.n_threads = n_threads;
    cplan.work_size = work_size > 0 ? work_size + 64 : 0;
    cplan.work_data = nullptr;
    return cplan;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

static void compute_node(const struct ggml_compute_params * params, struct ggml_tensor * node) {
    switch (node->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return;
        case GGML_OP_DUP:
        case GGML_OP_CONT:
        case GGML_OP_CPY: ggml_compute_forward_dup(params, node); return;
        case GGML_OP_GET_ROWS: ggml_compute_forward_get_rows(params, node); return;
        case GGML_OP_SET_ROWS: ggml_compute_forward_set_rows(params, node); return;
        case GGML_OP_REPEAT: ggml_compute_forward_repeat(params, node); return;
        case GGML_OP_REPEAT_BACK: ggml_compute_forward_repeat_back(params, node); return;
        case GGML_OP_CONCAT: ggml_compute_forward_concat(params, node); return;
        case GGML_OP_PAD: ggml_compute_forward_pad(params, node); return;
        case GGML_OP_PAD_REFLECT_1D: ggml_compute_forward_pad_reflect_1d(params, node); return;
        case GGML_OP_ROLL: ggml_compute_forward_roll(params, node); return;
        case GGML_OP_ADD: ggml_compute_forward_add(params, node); return;
        case GGML_OP_SUB: ggml_compute_forward_sub(params, node); return;
        case GGML_OP_MUL: ggml_compute_forward_mul(params, node); return;
        case GGML_OP_DIV: ggml_compute_forward_div(params, node); return;
        case GGML_OP_ADD1: ggml_compute_forward_add1(params, node); return;
        case GGML_OP_ACC: ggml_compute_forward_acc(params, node); return;
        case GGML_OP_SET: ggml_compute_forward_set(params, node); return;
        case GGML_OP_SQR: ggml_compute_forward_sqr(params, node); return;
        case GGML_OP_SQRT: ggml_compute_forward_sqrt(params, node); return;
        case GGML_OP_LOG: ggml_compute_forward_log(params, node); return;
        case GGML_OP_SIN: ggml_compute_forward_sin(params, node); return;
        case GGML_OP_COS: ggml_compute_forward_cos(params, node); return;
        case GGML_OP_SCALE: ggml_compute_forward_scale(params, node); return;
        case GGML_OP_CLAMP: ggml_compute_forward_clamp(params, node); return;
        case GGML_OP_LEAKY_RELU: ggml_compute_forward_leaky_relu(params, node); return;
        case GGML_OP_FILL: ggml_compute_forward_fill(params, node); return;
        case GGML_OP_UNARY: ggml_compute_forward_unary(params, node); return;
        case GGML_OP_GLU: ggml_compute_forward_glu(params, node); return;
        case GGML_OP_SUM: ggml_compute_forward_sum(params, node); return;
        case GGML_OP_SUM_ROWS: ggml_compute_forward_sum_rows(params, node); return;
        case GGML_OP_MEAN: ggml_compute_forward_mean(params, node); return;
        case GGML_OP_CUMSUM: ggml_compute_forward_cumsum(params, node); return;
        case GGML_OP_ARGMAX: ggml_compute_forward_argmax(params, node); return;
        case GGML_OP_COUNT_EQUAL: ggml_compute_forward_count_equal(params, node); return;
        case GGML_OP_ARGSORT: ggml_compute_forward_argsort(params, node); return;
        case GGML_OP_TOP_K: ggml_compute_forward_top_k(params, node); return;
        case GGML_OP_TRI: ggml_compute_forward_tri(params, node); return;
        case GGML_OP_DIAG: ggml_compute_forward_diag(params, node); return;
        case GGML_OP_DIAG_MASK_INF: ggml_compute_forward_diag_mask_inf(params, node); return;
        case GGML_OP_DIAG_MASK_ZERO: ggml_compute_forward_diag_mask_zero(params, node); return;
        case GGML_OP_ARANGE: ggml_compute_forward_arange(params, node); return;
        case GGML_OP_TIMESTEP_EMBEDDING: ggml_compute_forward_timestep_embedding(params, node); return;
        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3:
        case GGML_OP_CUSTOM: ggml_compute_forward_custom(params, node); return;
        case GGML_OP_MUL_MAT:
            if (ggml_cpu_is_int8_product(node)) {
                ggml_compute_forward_mul_mat_i8(params, node);
                return;
            }
            ggml_compute_forward_mul_mat(params, node);
            return;
        case GGML_OP_MUL_MAT_ID: ggml_compute_forward_mul_mat_id(params, node); return;
        case GGML_OP_ADD_ID: ggml_compute_forward_add_id(params, node); return;
        case GGML_OP_OUT_PROD: ggml_compute_forward_out_prod(params, node); return;
        case GGML_OP_NORM: ggml_compute_forward_norm(params, node); return;
        case GGML_OP_RMS_NORM: ggml_compute_forward_rms_norm(params, node); return;
        case GGML_OP_GROUP_NORM: ggml_compute_forward_group_norm(params, node); return;
        case GGML_OP_L2_NORM: ggml_compute_forward_l2_norm(params, node); return;
        case GGML_OP_SOFT_MAX: ggml_compute_forward_soft_max(params, node); return;
        case GGML_OP_FLASH_ATTN_EXT: ggml_compute_forward_flash_attn_ext(params, node); return;
        case GGML_OP_ROPE: ggml_compute_forward_rope(params, node); return;
        case GGML_OP_IM2COL: ggml_compute_forward_im2col(params, node); return;
        case GGML_OP_IM2COL_3D: ggml_compute_forward_im2col_3d(params, node); return;
        case GGML_OP_CONV_2D: ggml_compute_forward_conv_2d(params, node); return;
        case GGML_OP_CONV_2D_DW: ggml_compute_forward_conv_2d_dw(params, node); return;
        case GGML_OP_CONV_3D: ggml_compute_forward_conv_3d(params, node); return;
        case GGML_OP_CONV_TRANSPOSE_1D: ggml_compute_forward_conv_transpose_1d(params, node); return;
        case GGML_OP_CONV_TRANSPOSE_2D: ggml_compute_forward_conv_transpose_2d(params, node); return;
        case GGML_OP_POOL_1D: ggml_compute_forward_pool_1d(params, node); return;
        case GGML_OP_POOL_2D: ggml_compute_forward_pool_2d(params, node); return;
        case GGML_OP_UPSCALE: ggml_compute_forward_upscale(params, node); return;
        case GGML_OP_QUANTIZE_I8_CONVROT: ggml_compute_forward_quantize_i8_convrot(params, node); return;
        case GGML_OP_SAGE_ATTN:
        case GGML_OP_SOL_ATTN:
            GGML_ABORT("op not implemented");
        default:
            GGML_ABORT("%s: op %s not implemented on the CPU", __func__, ggml_op_name(node->op));
    }
}

// OpenBLAS runs single-threaded inside our tasks. Its thread count is process-wide, so it is set to one
// only while graphs that may call it run (none do when the kernel table has its own large product),
// and the caller's count is given back when the last of them (graphs may run at once on several
// pools) ends.
//
// OpenBLAS takes a buffer for each call under way (128 MiB in Debian's build; one of those it holds
// when one is free, else newly mapped; it keeps them all) and, when the mapping fails, tries again for
// ever. So before a graph takes OpenBLAS, OpenBLAS is made to hold a buffer for every thread of it
// and of the graphs already on OpenBLAS (ops_blas_reserve), which is done only when the buffers still
// to be mapped fit in what the process's limits on its address space (RLIMIT_AS) and its data
// (RLIMIT_DATA) leave. Otherwise the graph's threads are held back from OpenBLAS: its large float
// products take the kernel table's own gemm_f32 (the same products, other roundings).
static constexpr int64_t BLAS_BUFFER_BYTES = int64_t{130} << 20;  // the buffer and the allocator's rounding
static constexpr int64_t BLAS_ROOM_MARGIN = int64_t{32} << 20;    // the graph's other mappings meanwhile
static constexpr int BLAS_MAX_BUFFERS = 64;                       // of the 128 OpenBLAS has places for
static constexpr int64_t BLAS_THREAD_STACK_BYTES = int64_t{8} << 20;  // each of OpenBLAS's own threads

static std::mutex g_blas_mutex;
static int g_blas_users = 0;
static int g_blas_saved = 0;
static int g_blas_threads = 0;   // threads of the graphs on OpenBLAS now
static int g_blas_reserved = 0;  // buffers OpenBLAS was made to hold
static int64_t g_blas_room_for_test = -1;
static bool g_blas_held_back_told = false;

static bool graph_may_use_blas(const struct ggml_cgraph * cgraph) {
    if (!ops_blas_in_use()) return false;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const enum ggml_op op = cgraph->nodes[i]->op;
        if (op == GGML_OP_MUL_MAT || op == GGML_OP_CONV_2D || op == GGML_OP_CONV_3D) return true;
    }
    return false;
}

// Bytes the process's limits leave for new private writable mappings, -1 when neither limits them.
static int64_t blas_room_bytes() {
    if (g_blas_room_for_test >= 0) return g_blas_room_for_test;
    struct rlimit as{}, data{};
    const bool as_limited = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
    const bool data_limited = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!as_limited && !data_limited) return -1;
    int64_t vm_kib = -1, data_kib = -1;
    if (FILE * f = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "VmSize:", 7) == 0) vm_kib = strtoll(line + 7, nullptr, 10);
            if (strncmp(line, "VmData:", 7) == 0) data_kib = strtoll(line + 7, nullptr, 10);
        }
        fclose(f);
    }
    // what cannot be read leaves no room: OpenBLAS is only taken where its buffers surely fit
    int64_t room = INT64_MAX;
    auto left = [&](const struct rlimit & l, int64_t used_kib) {
        const int64_t cap = l.rlim_cur > (rlim_t) INT64_MAX ? INT64_MAX : (int64_t) l.rlim_cur;
        const int64_t r = used_kib < 0 ? 0 : std::max<int64_t>(cap - used_kib * 1024, 0);
        room = std::min(room, r);
    };
    if (as_limited) left(as, vm_kib);
    if (data_limited) left(data, data_kib);
    return room;
}

// 1 when the graph's threads take OpenBLAS, 0 when the graph has no product for it, -1 when they are
// held back from it.
static int graph_blas_enter(const struct ggml_cgraph * cgraph, int n_threads) {
    if (!graph_may_use_blas(cgraph)) return 0;
    std::lock_guard<std::mutex> lock(g_blas_mutex);
    const int demand = g_blas_threads + n_threads;
    // Setting OpenBLAS's count (to one) starts its own threads, each with a stack and a buffer, where
    // they are gone (after a fork): they have to fit too while the count is not one already.
    const int count = g_blas_users == 0 ? ops_blas_threads() : 1;
    const int64_t for_threads = count > 1 ? (int64_t) (count - 1) * (BLAS_BUFFER_BYTES + BLAS_THREAD_STACK_BYTES) : 0;
    if (demand > g_blas_reserved || for_threads > 0) {
        // Without a way to make OpenBLAS hold its buffers, none is taken to be held. Taking `demand` at
        // once while the threads on OpenBLAS hold up to g_blas_threads of them maps at most
        // demand - g_blas_reserved + g_blas_threads new ones.
        const bool reserve = ops_blas_can_reserve();
        const int64_t missing = !reserve ? demand : demand > g_blas_reserved ? demand - g_blas_reserved + g_blas_threads : 0;
        const int64_t room = blas_room_bytes();
        const int64_t need = missing * BLAS_BUFFER_BYTES + for_threads + BLAS_ROOM_MARGIN;
        bool fits = room < 0 || room >= need;
        if (fits && reserve && demand > g_blas_reserved) {
            // without limits nothing can fail: the buffers are made held only so that a limit set later
            // (or in a forked child) finds them counted
            const int n = std::min(demand, BLAS_MAX_BUFFERS);
            const bool held = (room < 0 || n == demand) && ops_blas_reserve(n);
            if (held) g_blas_reserved = n;
            fits = room < 0 || (held && n == demand);
        }
        if (!fits) {
            if (!g_blas_held_back_told) {
                g_blas_held_back_told = true;
                GGML_LOG_INFO("ggml: OpenBLAS's buffers and threads (%lld MiB) do not fit in the %lld MiB the process's "
                              "memory limits leave; large float products take the library's own kernel\n",
                              (long long) (need >> 20), (long long) (std::max<int64_t>(room, 0) >> 20));
            }
            return -1;
        }
    }
    g_blas_threads += n_threads;
    if (g_blas_users++ == 0) {
        g_blas_saved = count;
        ops_blas_set_threads(1);
    }
    return 1;
}

// Giving a count above one back may make OpenBLAS start its threads (after a fork they are gone), each
// with a stack and a buffer, and OpenBLAS ends the process when it cannot: under memory limits the
// count is given back only when they fit, else OpenBLAS stays at one thread.
static void graph_blas_leave(int entered, int n_threads) {
    if (entered <= 0) return;
    std::lock_guard<std::mutex> lock(g_blas_mutex);
    g_blas_threads -= n_threads;
    if (--g_blas_users == 0) {
        const int64_t room = g_blas_saved > 1 ? blas_room_bytes() : -1;
        const int64_t need = (int64_t) (g_blas_saved - 1) * (BLAS_BUFFER_BYTES + BLAS_THREAD_STACK_BYTES) + BLAS_ROOM_MARGIN;
        if (room < 0 || room >= need) ops_blas_set_threads(g_blas_saved);
    }
}

extern "C" int ggml_cpu_blas_buffers_reserved(void) {
    std::lock_guard<std::mutex> lock(g_blas_mutex);
    return g_blas_reserved;
}

extern "C" void ggml_cpu_blas_room_for_test(int64_t bytes) {
    std::lock_guard<std::mutex> lock(g_blas_mutex);
    g_blas_room_for_test = bytes;
    g_blas_held_back_told = false;
}

extern "C" enum ggml_status ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan) {
    GGML_ASSERT(cplan);
    GGML_ASSERT(cplan->n_threads > 0);
    GGML_ASSERT(cplan->work_size == 0 || cplan->work_data != nullptr);

    struct ggml_threadpool * tp = cplan->threadpool;
    struct ggml_threadpool * own = nullptr;
    if (tp == nullptr || tp->n_threads_max < cplan->n_threads) {
        struct ggml_threadpool_params p = ggml_threadpool_params_default(cplan->n_threads);
        own = ggml_threadpool_new(&p);
        tp = own;
    }
    const int n_threads = cplan->n_threads;

    // Before the graph is published: a worker may pick it up as soon as the generation changes.
    const int blas = graph_blas_enter(cgraph, n_threads);
    {
        std::lock_guard<std::mutex> lock(tp->mutex);
        tp->cgraph = cgraph;
        tp->blas_held_back = blas < 0;
        tp->cplan = cplan;
        tp->n_threads_cur = n_threads;
        tp->abort_at.store(INT_MAX);
        if (tp->progress_size < cgraph->n_nodes) {
            tp->progress.reset(new ggml_node_progress[cgraph->n_nodes]);
            tp->progress_size = cgraph->n_nodes;
        }
        for (int i = 0; i < cgraph->n_nodes; i++) {
            tp->progress[i].claimed.store(0, std::memory_order_relaxed);
            tp->progress[i].finished.store(0, std::memory_order_relaxed);
            tp->progress[i].units.store(0, std::memory_order_relaxed);
        }
        plan_fusion(cgraph, g_fusion.load(std::memory_order_relaxed), tp->fused, tp->fused_nodes);
        tp->nodes_done.store(0, std::memory_order_relaxed);
        tp->n_done = 0;
        tp->n_done_seen.store(0, std::memory_order_relaxed);
        tp->paused = false;
        tp->generation++;
        tp->generation_seen.store(tp->generation, std::memory_order_release);
    }
    tp->cv_start.notify_all();
    graph_compute_thread(tp, 0);
    ops_blas_hold_back(false);
    spin_until([&] { return tp->n_done_seen.load(std::memory_order_acquire) >= n_threads - 1; }, POLL_TIME);
    {
        std::unique_lock<std::mutex> lock(tp->mutex);
        tp->cv_done.wait(lock, [&] { return tp->n_done >= n_threads - 1; });
    }
    graph_blas_leave(blas, n_threads);
    const bool aborted = tp->abort_at.load() != INT_MAX;
    if (own) {
        ggml_threadpool_free(own);
    }
    return aborted ? GGML_STATUS_ABORTED : GGML_STATUS_SUCCESS;
}

extern "C" enum ggml_status ggml_graph_compute_with_ctx(struct ggml_context * ctx, struct ggml_cgraph * cgraph, int n_threads) {
    struct ggml_cplan cplan = ggml_graph_plan(cgraph, n_threads, nullptr);
    if (cplan.work_size > 0) {
        cplan.work_data = (uint8_t *) ggml_new_buffer(ctx, cplan.work_size);
    }
    return ggml_graph_compute(cgraph, &cplan);
}

// ---------------------------------------------------------------------------------------------
// CPU type traits: activation quantisers and dot products

static void vec_dot_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    (void) bs; (void) bx; (void) by; (void) nrc;
    const float * a = (const float *) x;
    const float * b = (const float *) y;
    double sum = 0;
    for (int i = 0; i < n; i++) sum += (double) a[i] * b[i];
    *s = (float) sum;
}

static void vec_dot_f16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    (void) bs; (void) bx; (void) by; (void) nrc;
    const ggml_fp16_t * a = (const ggml_fp16_t *) x;
    const ggml_fp16_t * b = (const ggml_fp16_t *) y;
    double sum = 0;
    for (int i = 0; i < n; i++) sum += (double) ggml_fp16_to_fp32(a[i]) * ggml_fp16_to_fp32(b[i]);
    *s = (float) sum;
}

static void vec_dot_bf16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    (void) bs; (void) bx; (void) by; (void) nrc;
    const ggml_bf16_t * a = (const ggml_bf16_t *) x;
    const ggml_bf16_t * b = (const ggml_bf16_t *) y;
    double sum = 0;
    for (int i = 0; i < n; i++) sum += (double) ggml_bf16_to_fp32(a[i]) * ggml_bf16_to_fp32(b[i]);
    *s = (float) sum;
}

// Portable quantised dot product: both operands dequantised block by block.
template <enum ggml_type TX, enum ggml_type TY>
static void vec_dot_quant(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    (void) bs; (void) bx; (void) by; (void) nrc;
    static_assert(TX != TY || true, "");
    const int64_t blck = ggml_blck_size(TX);
    const size_t tsx = ggml_type_size(TX), tsy = ggml_type_size(TY);
    const int64_t blck_y = ggml_blck_size(TY);
    ggml_to_float_t to_x = ggml_get_type_traits(TX)->to_float;
    float bufx[QK_K], bufy[QK_K];
    double sum = 0;
    for (int64_t i = 0; i < n; i += blck) {
        to_x((const char *) x + (i / blck) * tsx, bufx, blck);
        // the partner may have a different block size (same for every pairing used here)
        for (int64_t j = 0; j < blck; j += blck_y) {
            const void * yb = (const char *) y + ((i + j) / blck_y) * tsy;
            if (TY == GGML_TYPE_Q8_0) dequantize_row_q8_0(yb, bufy + j, blck_y);
            else if (TY == GGML_TYPE_Q8_1) dequantize_row_q8_1(yb, bufy + j, blck_y);
            else dequantize_row_q8_K(yb, bufy + j, blck_y);
        }
        for (int64_t j = 0; j < blck; j++) sum += (double) bufx[j] * bufy[j];
    }
    *s = (float) sum;
}

static void from_float_f16(const float * x, void * y, int64_t k) { ggml_fp32_to_fp16_row(x, (ggml_fp16_t *) y, k); }
static void from_float_bf16(const float * x, void * y, int64_t k) { ggml_fp32_to_bf16_row(x, (ggml_bf16_t *) y, k); }
static void from_float_f32(const float * x, void * y, int64_t k) { memcpy(y, x, (size_t) k * sizeof(float)); }

static struct ggml_type_traits_cpu cpu_traits[GGML_TYPE_COUNT];
static std::once_flag cpu_traits_once;

static void init_cpu_traits() {
    for (int t = 0; t < GGML_TYPE_COUNT; t++) {
        cpu_traits[t] = {nullptr, nullptr, GGML_TYPE_COUNT, 1};
    }
    cpu_traits[GGML_TYPE_F32] = {from_float_f32, vec_dot_f32, GGML_TYPE_F32, 1};
    cpu_traits[GGML_TYPE_F16] = {from_float_f16, vec_dot_f16, GGML_TYPE_F16, 1};
    cpu_traits[GGML_TYPE_BF16] = {from_float_bf16, vec_dot_bf16, GGML_TYPE_BF16, 1};
    cpu_traits[GGML_TYPE_Q4_0] = {quantize_row_q4_0_ref, vec_dot_quant<GGML_TYPE_Q4_0, GGML_TYPE_Q8_0>, GGML_TYPE_Q8_0, 1};
    cpu_traits[GGML_TYPE_Q4_1] = {quantize_row_q4_1_ref, vec_dot_quant<GGML_TYPE_Q4_1, GGML_TYPE_Q8_1>, GGML_TYPE_Q8_1, 1};
    cpu_traits[GGML_TYPE_Q5_0] = {quantize_row_q5_0_ref, vec_dot_quant<GGML_TYPE_Q5_0, GGML_TYPE_Q8_0>, GGML_TYPE_Q8_0, 1};
    cpu_traits[GGML_TYPE_Q5_1] = {quantize_row_q5_1_ref, vec_dot_quant<GGML_TYPE_Q5_1, GGML_TYPE_Q8_1>, GGML_TYPE_Q8_1, 1};
    cpu_traits[GGML_TYPE_Q8_0] = {quantize_row_q8_0_ref, vec_dot_quant<GGML_TYPE_Q8_0, GGML_TYPE_Q8_0>, GGML_TYPE_Q8_0, 1};
    cpu_traits[GGML_TYPE_Q8_1] = {quantize_row_q8_1_ref, nullptr, GGML_TYPE_Q8_1, 1};
    cpu_traits[GGML_TYPE_Q2_K] = {quantize_row_q2_K_ref, vec_dot_quant<GGML_TYPE_Q2_K, GGML_TYPE_Q8_K>, GGML_TYPE_Q8_K, 1};
    cpu_traits[GGML_TYPE_Q3_K] = {quantize_row_q3_K_ref, vec_dot_quant<GGML_TYPE_Q3_K, GGML_TYPE_Q8_K>, GGML_TYPE_Q8_K, 1};
    cpu_traits[GGML_TYPE_Q4_K] = {quantize_row_q4_K_ref, vec_dot_quant<GGML_TYPE_Q4_K, GGML_TYPE_Q8_K>, GGML_TYPE_Q8_K, 1};
    cpu_traits[GGML_TYPE_Q5_K] = {quantize_row_q5_K_ref, vec_dot_quant<GGML_TYPE_Q5_K, GGML_TYPE_Q8_K>, GGML_TYPE_Q8_K, 1};
    cpu_traits[GGML_TYPE_Q6_K] = {quantize_row_q6_K_ref, vec_dot_quant<GGML_TYPE_Q6_K, GGML_TYPE_Q8_K>, GGML_TYPE_Q8_K, 1};
    cpu_traits[GGML_TYPE_Q8_K] = {quantize_row_q8_K_ref, nullptr, GGML_TYPE_Q8_K, 1};
    cpu_traits[GGML_TYPE_IQ4_NL] = {quantize_row_iq4_nl_ref, vec_dot_quant<GGML_TYPE_IQ4_NL, GGML_TYPE_Q8_0>, GGML_TYPE_Q8_0, 1};
    cpu_traits[GGML_TYPE_IQ4_XS] = {quantize_row_iq4_xs_ref, vec_dot_quant<GGML_TYPE_IQ4_XS, GGML_TYPE_Q8_K>, GGML_TYPE_Q8_K, 1};
    cpu_traits[GGML_TYPE_MXFP4] = {quantize_row_mxfp4_ref, vec_dot_quant<GGML_TYPE_MXFP4, GGML_TYPE_Q8_0>, GGML_TYPE_Q8_0, 1};
    cpu_traits[GGML_TYPE_NVFP4] = {nullptr, vec_dot_quant<GGML_TYPE_NVFP4, GGML_TYPE_Q8_0>, GGML_TYPE_Q8_0, 1};
    cpu_traits[GGML_TYPE_Q1_0] = {quantize_row_q1_0_ref, vec_dot_quant<GGML_TYPE_Q1_0, GGML_TYPE_Q8_0>, GGML_TYPE_Q8_0, 1};
    cpu_traits[GGML_TYPE_Q2_0] = {quantize_row_q2_0_ref, vec_dot_quant<GGML_TYPE_Q2_0, GGML_TYPE_Q8_0>, GGML_TYPE_Q8_0, 1};
    // 8-bit float storage types: no CPU quantiser and no dot product (products cast to BF16 first)
}

extern "C" const struct ggml_type_traits_cpu * ggml_get_type_traits_cpu(enum ggml_type type) {
    std::call_once(cpu_traits_once, init_cpu_traits);
    GGML_ASSERT((int) type >= 0 && type < GGML_TYPE_COUNT);
    return &cpu_traits[type];
}

extern "C" void ggml_cpu_init(void) {
    std::call_once(cpu_traits_once, init_cpu_traits);
}

// ---------------------------------------------------------------------------------------------
// Row conversions

extern "C" void ggml_cpu_fp32_to_fp32(const float * x, float * y, int64_t n) { memcpy(y, x, (size_t) n * sizeof(float)); }
extern "C" void ggml_cpu_fp32_to_i32(const float * x, int32_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) y[i] = (int32_t) x[i];
}
extern "C" void ggml_cpu_fp32_to_fp16(const float * x, ggml_fp16_t * y, int64_t n) { ggml_fp32_to_fp16_row(x, y, n); }
extern "C" void ggml_cpu_fp16_to_fp32(const ggml_fp16_t * x, float * y, int64_t n) { ggml_fp16_to_fp32_row(x, y, n); }
extern "C" void ggml_cpu_fp32_to_bf16(const float * x, ggml_bf16_t * y, int64_t n) { ggml_fp32_to_bf16_row(x, y, n); }
extern "C" void ggml_cpu_bf16_to_fp32(const ggml_bf16_t * x, float * y, int64_t n) { ggml_bf16_to_fp32_row(x, y, n); }

// ---------------------------------------------------------------------------------------------
// NUMA and feature probes

extern "C" void ggml_numa_init(enum ggml_numa_strategy numa) { (void) numa; }
extern "C" bool ggml_is_numa(void) { return false; }

#define X86_HAS(feature) ggml_cpu_x86_feature(feature)

extern "C" int ggml_cpu_has_sse3(void) { return X86_HAS("sse3"); }
extern "C" int ggml_cpu_has_ssse3(void) { return X86_HAS("ssse3"); }
extern "C" int ggml_cpu_has_avx(void) { return X86_HAS("avx"); }
extern "C" int ggml_cpu_has_avx_vnni(void) { return X86_HAS("avxvnni"); }
extern "C" int ggml_cpu_has_avx2(void) { return X86_HAS("avx2"); }
extern "C" int ggml_cpu_has_bmi2(void) { return X86_HAS("bmi2"); }
extern "C" int ggml_cpu_has_f16c(void) { return X86_HAS("f16c"); }
extern "C" int ggml_cpu_has_fma(void) { return X86_HAS("fma"); }
extern "C" int ggml_cpu_has_avx512(void) { return X86_HAS("avx512f"); }
extern "C" int ggml_cpu_has_avx512_vbmi(void) { return X86_HAS("avx512vbmi"); }
extern "C" int ggml_cpu_has_avx512_vnni(void) { return X86_HAS("avx512vnni"); }
extern "C" int ggml_cpu_has_avx512_bf16(void) { return X86_HAS("avx512bf16"); }
extern "C" int ggml_cpu_has_amx_int8(void) { return 0; }
extern "C" int ggml_cpu_has_neon(void) { return 0; }
extern "C" int ggml_cpu_has_arm_fma(void) { return 0; }
extern "C" int ggml_cpu_has_fp16_va(void) { return 0; }
extern "C" int ggml_cpu_has_dotprod(void) { return 0; }
extern "C" int ggml_cpu_has_matmul_int8(void) { return 0; }
extern "C" int ggml_cpu_has_sve(void) { return 0; }
extern "C" int ggml_cpu_get_sve_cnt(void) { return 0; }
extern "C" int ggml_cpu_has_sme(void) { return 0; }
extern "C" int ggml_cpu_has_sme2(void) { return 0; }
extern "C" int ggml_cpu_has_riscv_v(void) { return 0; }
extern "C" int ggml_cpu_get_rvv_vlen(void) { return 0; }
extern "C" int ggml_cpu_has_vsx(void) { return 0; }
extern "C" int ggml_cpu_has_vxe(void) { return 0; }
extern "C" int ggml_cpu_has_wasm_simd(void) { return 0; }
extern "C" int ggml_cpu_has_llamafile(void) { return 0; }

// ---------------------------------------------------------------------------------------------
// Host-memory scalar helpers

extern "C" struct ggml_tensor * ggml_new_i32(struct ggml_context * ctx, int32_t value) {
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    return ggml_set_i32(t, value);
}

extern "C" struct ggml_tensor * ggml_new_f32(struct ggml_context * ctx, float value) {
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    return ggml_set_f32(t, value);
}

extern "C" struct ggml_tensor * ggml_set_i32(struct ggml_tensor * t, int32_t value) {
    GGML_ASSERT(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); i++) ggml_set_i32_1d(t, (int) i, value);
    return t;
}

extern "C" struct ggml_tensor * ggml_set_f32(struct ggml_tensor * t, float value) {
    GGML_ASSERT(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); i++) ggml_set_f32_1d(t, (int) i, value);
    return t;
}

static char * host_elem_1d(const struct ggml_tensor * t, int i) {
    int64_t i0, i1, i2, i3;
    ggml_unravel_index(t, i, &i0, &i1, &i2, &i3);
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

static char * host_elem_nd(const struct ggml_tensor * t, int i0, int i1, int i2, int i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

static int32_t load_i32(enum ggml_type type, const char * p) {
    switch (type) {
        case GGML_TYPE_I8: return *(const int8_t *) p;
        case GGML_TYPE_I16: { int16_t v; memcpy(&v, p, 2); return v; }
        case GGML_TYPE_I32: { int32_t v; memcpy(&v, p, 4); return v; }
        default: return (int32_t) ggml_cpu_load_f32(type, p);
    }
}

static void store_i32(enum ggml_type type, char * p, int32_t v) {
    switch (type) {
        case GGML_TYPE_I8: *(int8_t *) p = (int8_t) v; return;
        case GGML_TYPE_I16: { int16_t x = (int16_t) v; memcpy(p, &x, 2); return; }
        case GGML_TYPE_I32: memcpy(p, &v, 4); return;
        default: ggml_cpu_store_f32(type, p, (float) v); return;
    }
}

extern "C" int32_t ggml_get_i32_1d(const struct ggml_tensor * t, int i) { return load_i32(t->type, host_elem_1d(t, i)); }
extern "C" void ggml_set_i32_1d(const struct ggml_tensor * t, int i, int32_t value) { store_i32(t->type, host_elem_1d(t, i), value); }
extern "C" int32_t ggml_get_i32_nd(const struct ggml_tensor * t, int i0, int i1, int i2, int i3) { return load_i32(t->type, host_elem_nd(t, i0, i1, i2, i3)); }
extern "C" void ggml_set_i32_nd(const struct ggml_tensor * t, int i0, int i1, int i2, int i3, int32_t value) { store_i32(t->type, host_elem_nd(t, i0, i1, i2, i3), value); }
extern "C" float ggml_get_f32_1d(const struct ggml_tensor * t, int i) { return ggml_cpu_load_f32(t->type, host_elem_1d(t, i)); }
extern "C" void ggml_set_f32_1d(const struct ggml_tensor * t, int i, float value) { ggml_cpu_store_f32(t->type, host_elem_1d(t, i), value); }
extern "C" float ggml_get_f32_nd(const struct ggml_tensor * t, int i0, int i1, int i2, int i3) { return ggml_cpu_load_f32(t->type, host_elem_nd(t, i0, i1, i2, i3)); }
extern "C" void ggml_set_f32_nd(const struct ggml_tensor * t, int i0, int i1, int i2, int i3, float value) { ggml_cpu_store_f32(t->type, host_elem_nd(t, i0, i1, i2, i3), value); }
