// Shared scaffolding of the tensor-library benchmarks: the thread count (BENCH_THREADS, default 4),
// a host context, and a graph run repeatedly on a persistent thread pool.
#pragma once

#include "ggml.h"
#include "ggml-cpu.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char ** environ;

namespace bench_ggml {

inline int threads(int fallback = 4) {
    const char * e = std::getenv("BENCH_THREADS");
    return e ? std::atoi(e) : fallback;
}

// Starts this program again with `vars` ("NAME=value" set, a bare "NAME" removed) in place of the same
// names in its environment and returns what it wrote on stdout; false if it could not start or did not
// exit with 0.
inline bool run_self(const std::vector<std::string> & vars, std::string & out) {
    std::vector<char *> env;
    for (char ** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string & v : vars) {
            const std::string name = v.substr(0, v.find('='));
            replaced |= std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=';
        }
        if (!replaced) env.push_back(*e);
    }
    for (const std::string & v : vars)
        if (v.find('=') != std::string::npos) env.push_back(const_cast<char *>(v.c_str()));
    env.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char exe[] = "/proc/self/exe";
    char * argv[] = {exe, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out.clear();
    char buf[256];
    ssize_t got;
    while (rc == 0 && (got = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)got);
    close(fds[0]);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Ctx {
    ggml_context * ctx;
    explicit Ctx(size_t bytes) {
        ggml_init_params p = {bytes, nullptr, false};
        ctx = ggml_init(p);
    }
    ~Ctx() { ggml_free(ctx); }
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;
};

// Runs the graph of `out` repeatedly on a persistent thread pool; plan and work buffer prepared once.
struct Runner {
    ggml_cgraph * g;
    ggml_cplan plan;
    ggml_threadpool * pool;
    std::vector<uint8_t> work;
    Runner(ggml_context * ctx, ggml_tensor * out, int n_threads) {
        g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, out);
        ggml_threadpool_params tp = ggml_threadpool_params_default(n_threads);
        pool = ggml_threadpool_new(&tp);
        plan = ggml_graph_plan(g, n_threads, pool);
        work.resize(plan.work_size + 1);
        plan.work_data = work.data();
    }
    ~Runner() { ggml_threadpool_free(pool); }
    Runner(const Runner &) = delete;
    Runner & operator=(const Runner &) = delete;
    void run() { ggml_graph_compute(g, &plan); }
};

}  // namespace bench_ggml
