// The engine on a busy machine: the default model's 64x64 20-step drawing job through the real
// program, with its default thread count and with 1, 2, 4 and all threads, while N busy loops run
// pinned to the engine's cores (N = 0, cores/2, cores; at normal and at idle priority). The peer of
// every row is its 1-thread run. The engine's cores are this program's (give them with taskset).
//
// Usage: bench_busy_threads [repeats]   (each cell is the best of `repeats` runs, default 1)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<int> own_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cores.push_back(c);
        }
    }
    return cores;
}

// Starts one busy loop per entry of `cores`, each pinned to its core; `idle` runs them under
// SCHED_IDLE, where they should cost the engine nothing.
std::vector<pid_t> start_loops(const std::vector<int>& cores, bool idle) {
    std::vector<pid_t> pids;
    for (int core : cores) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(core, &one);
            ::sched_setaffinity(0, sizeof(one), &one);
            if (idle) {
                sched_param param{};
                ::sched_setscheduler(0, SCHED_IDLE, &param);
            }
            for (;;) asm volatile("" ::: "memory");
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

void stop_loops(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

// Runs one drawing job in a fresh engine (`threads` 0: its default) and returns the job's own
// milliseconds from its "done" event, or -1 when it gave none.
double draw_ms(int threads) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
    std::string config = "{\"model\":\"" SD_DEFAULT_MODELS "/drelm-default-sd1.safetensors\"";
    if (threads > 0) config += ",\"threads\":" + std::to_string(threads);
    config += "}";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const int quiet = ::open("/dev/null", O_WRONLY);  // the engine's log lines
        if (quiet >= 0) ::dup2(quiet, 2);
        for (int fd : {in[0], in[1], out[0], out[1], quiet}) ::close(fd);
        const char* argv[] = {SD_DRELM_GEN, "--config", config.c_str(), nullptr};
        ::execv(argv[0], const_cast<char**>(argv));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const std::string picture = "/tmp/drelm-bench-busy-" + std::to_string(::getpid()) + ".png";
    const std::string job = "{\"id\":\"a\",\"no_init\":true,\"w\":64,\"h\":64,\"prompt\":\"a red circle on a blue "
                            "background\",\"seed\":42,\"steps\":20,\"cfg\":7,\"sampler\":\"euler\",\"out\":\"" +
                            picture + "\"}\n";
    const bool sent = ::write(in[1], job.data(), job.size()) == static_cast<ssize_t>(job.size());
    std::string text;
    double ms = -1;
    char buf[4096];
    while (sent) {
        const ssize_t n = ::read(out[0], buf, sizeof(buf));
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        size_t eol;
        bool finished = false;
        while ((eol = text.find('\n')) != std::string::npos) {
            const std::string line = text.substr(0, eol);
            text.erase(0, eol + 1);
            if (line.find("\"ev\":\"error\"") != std::string::npos) {
                std::fprintf(stderr, "engine: %s\n", line.c_str());
                finished = true;
            } else if (line.find("\"ev\":\"done\"") != std::string::npos) {
                const size_t at = line.find("\"ms\":");
                if (at != std::string::npos) ms = std::atof(line.c_str() + at + 5);
                finished = true;
            }
        }
        if (finished) break;
    }
    ::close(in[1]);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    ::unlink(picture.c_str());
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const std::vector<int> cores = own_cores();
    const int n = static_cast<int>(cores.size());
    std::vector<int> counts = {0, 1, 2, 4, n};
    std::printf("default model, 64x64, 20 Euler steps, guidance 7, on %d cores; seconds (best of %d)\n", n, repeats);
    std::printf("%-22s %8s %8s %8s %8s %8s   %-12s %s\n", "busy loops", "default", "1", "2", "4", "all",
                "default/best", "slowest/1");
    struct Row {
        int loops;
        bool idle;
    };
    const Row rows[] = {{0, false}, {n / 2, false}, {n, false}, {n / 2, true}, {n, true}};
    for (const Row& row : rows) {
        const std::vector<int> on(cores.begin(), cores.begin() + row.loops);
        const std::vector<pid_t> loops = start_loops(on, row.idle);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<double> s;
        for (int t : counts) {
            double best = -1;
            for (int r = 0; r < repeats; ++r) {
                const double ms = draw_ms(t);
                if (ms >= 0 && (best < 0 || ms < best)) best = ms;
            }
            s.push_back(best / 1000.0);
        }
        stop_loops(loops);
        const double best_fixed = *std::min_element(s.begin() + 1, s.end());
        const double slowest    = *std::max_element(s.begin() + 1, s.end());
        char label[64];
        std::snprintf(label, sizeof(label), "%d %s", row.loops, row.loops == 0 ? "" : row.idle ? "idle" : "normal");
        std::printf("%-22s %8.2f %8.2f %8.2f %8.2f %8.2f   %-12.2f %.2f\n", label, s[0], s[1], s[2], s[3], s[4],
                    s[0] / best_fixed, slowest / s[1]);
        std::fflush(stdout);
    }
    return 0;
}
