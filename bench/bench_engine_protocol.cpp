// The engine program's own overhead: events per second for a queue of 1,000 drawing jobs that fail
// at once (their engine is not installed), through the real program and its pipes, beside a Python
// peer doing the same JSON-lines work (tools/json_lines_peer.py) in the same run.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the program with `argv`, feeds it `input` on one thread and counts answer lines on another;
// the seconds from the first byte written to the `expected`-th line read.
double run(const std::vector<const char*>& argv, const std::string& input, int expected, int* answered) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        std::vector<char*> args;
        for (const char* a : argv) args.push_back(const_cast<char*>(a));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Let the program start before the clock runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    });
    int lines = 0;
    char buf[65536];
    while (lines < expected) {
        const ssize_t n = ::read(out[0], buf, sizeof(buf));
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    ::close(in[1]);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    *answered = lines;
    return seconds;
}

}  // namespace

int main() {
    constexpr int kJobs = 1000;
    std::string input;
    for (int i = 0; i < kJobs; ++i) {
        input += "{\"id\":\"job-" + std::to_string(i) +
                 "\",\"prompt\":\"a small red boat on a quiet lake\",\"no_init\":true,\"w\":512,\"h\":512,"
                 "\"steps\":4,\"out\":\"/tmp/drelm-bench-out.png\"}\n";
    }
    struct Peer {
        const char* name;
        std::vector<const char*> argv;
    };
    const Peer peers[] = {
        {"drelm-gen", {SD_DRELM_GEN, "--config", "{}"}},
        {"python3 json-lines peer", {"/usr/bin/python3", SD_TOOLS_DIR "/json_lines_peer.py"}},
    };
    std::printf("queue of %d drawing jobs that fail at once (events per second, best of 3)\n", kJobs);
    for (const Peer& p : peers) {
        double best = 0;
        int answered = 0;
        for (int round = 0; round < 3; ++round) {
            const double s = run(p.argv, input, kJobs, &answered);
            if (answered == kJobs && s > 0 && (best == 0 || s < best)) best = s;
        }
        if (best == 0) {
            std::printf("  %-26s failed (%d of %d answers)\n", p.name, answered, kJobs);
            continue;
        }
        std::printf("  %-26s %10.0f events/s  (%.1f ms for the queue)\n", p.name, kJobs / best, best * 1000);
    }
    return 0;
}
