// A stand-in for the engine program in the driver's tests. It speaks the engine's command line and job
// lines and answers with event lines, but draws nothing: "out" gets a few fixed bytes. What it does is
// chosen by the configuration object and by the member "fake" of each job:
//   config "record": path       write the configuration text there at start
//   config "jobs": path         append every input line there
//   config "split": true        write every event in three pieces, with pauses between them
//   job "fake": "crash"         write two lines to the error output, the last an error, and exit with status 3
//   job "fake": "killed"        write a line to the error output and end by SIGKILL
//   job "fake": "log-exit"      write an error, then a log line ("<file>:<line> - …") that is none, then
//                               other words, and exit with status 1
//   job "fake": "quiet-exit"    write a log line that is no error and exit with status 1
//   job "fake": "hang"          send "start", then wait for a cancel or end of input; a cancel answers it and
//                               every job line read meanwhile with "stopped"
//   job "fake": "park"          send "start" and never answer
//   job "fake": "stubborn"      like "hang" but ignore the cancel
//   job "fake": "close-input"   close the standard input, say so with a "work" event, wait to be ended
//   job "fake": "broadcast"     send an event without "id" before finishing
//   job "fake": "fail"          answer "error" with "nothing was drawn"
//   job "emit": [events]        write these events as they are first
//   job "stderr": text          write this text to the error output first
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

bool g_split = false;
std::string g_loaded;
std::string g_pending;  // input read but not yet taken as lines
std::string g_jobs;     // where input lines are recorded

void put(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(1, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void emit(const json& ev) {
    const std::string line = ev.dump() + "\n";
    if (!g_split) return put(line);
    const size_t a = line.size() / 3, b = 2 * line.size() / 3;
    put(line.substr(0, a));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    put(line.substr(a, b - a));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    put(line.substr(b));
}

// The next input line; false at end of input. With `wait_ms` >= 0 gives up after that long ("" line).
bool next_line(std::string& line, int wait_ms = -1) {
    for (;;) {
        const size_t nl = g_pending.find('\n');
        if (nl != std::string::npos) {
            line = g_pending.substr(0, nl);
            g_pending.erase(0, nl + 1);
            if (!g_jobs.empty()) std::ofstream(g_jobs, std::ios::app) << line << "\n";
            return true;
        }
        if (wait_ms >= 0) {
            pollfd p{0, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) == 0) {
                line.clear();
                return true;
            }
        }
        char buf[4096];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) return false;
        g_pending.append(buf, static_cast<size_t>(n));
    }
}

std::string str(const json& j, const char* key, const std::string& fallback = "") {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void load(const std::string& name) {
    if (g_loaded == name) return;
    emit({{"ev", "load"}, {"name", name}, {"p", 0}});
    emit({{"ev", "load"}, {"p", 0.5}});
    g_loaded = name;
    emit({{"ev", "ready"}, {"name", name}, {"model", "fake"}, {"ms", 7}});
}

// Waits for a cancel, which drops the jobs read meanwhile; false when the input ended first.
bool wait_for_cancel(bool obey) {
    std::string line;
    std::vector<std::string> queued;
    for (;;) {
        if (!next_line(line)) return false;
        const json j = json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        if (str(j, "op") == "cancel") {
            if (!obey) continue;
            for (const auto& id : queued) emit({{"ev", "error"}, {"id", id}, {"msg", "stopped"}});
            return true;
        }
        if (str(j, "op") != "warm") queued.push_back(str(j, "id", "job"));
        if (j.is_object() && str(j, "fake") == "crash") {
            std::fputs("loading the model\nerror: out of memory\n", stderr);
            std::fflush(stderr);
            std::exit(3);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--config") {
        std::fputs("drelm-gen: --config '{...}' is needed\n", stderr);
        return 2;
    }
    const json config = json::parse(argv[2], nullptr, false);
    if (!config.is_object()) {
        std::fputs("drelm-gen: --config '{...}' is needed\n", stderr);
        return 2;
    }
    if (const std::string record = str(config, "record"); !record.empty()) std::ofstream(record) << argv[2];
    g_split = config.value("split", false);
    g_jobs = str(config, "jobs");
    std::fputs("fake engine: ready for jobs\n", stderr);

    std::string line;
    while (next_line(line)) {
        const json job = json::parse(line, nullptr, false);
        if (!job.is_object()) continue;
        const std::string op = str(job, "op");
        const std::string id = str(job, "id", "job");
        const std::string fake = str(job, "fake");
        if (op == "cancel") continue;
        if (const auto e = job.find("emit"); e != job.end() && e->is_array())
            for (const auto& ev : *e) emit(ev);
        if (const std::string err = str(job, "stderr"); !err.empty()) {
            std::fputs(err.c_str(), stderr);
            std::fflush(stderr);
        }
        if (op == "warm") {
            load(str(job, "engine", "draw"));
            continue;
        }
        if (fake == "crash") {
            std::fputs("loading the model\nerror: out of memory\n", stderr);
            std::fflush(stderr);
            return 3;
        }
        if (fake == "killed") {
            std::fputs("loading the model\n", stderr);
            std::fflush(stderr);
            std::raise(SIGKILL);
        }
        if (fake == "log-exit") {
            std::fputs("error: model_loader.cpp:120 - the file ends inside tensor 'x'\n"
                       "diffusion_engine_build.cpp:95  - in mode 'immediately', LoRAs will cause extra memory usage "
                       "with mmap\n"
                       "[====>     ] 40%\n",
                       stderr);
            std::fflush(stderr);
            return 1;
        }
        if (fake == "quiet-exit") {
            std::fputs("diffusion_engine_build.cpp:95  - in mode 'immediately', LoRAs will cause extra memory usage "
                       "with mmap\n",
                       stderr);
            std::fflush(stderr);
            return 1;
        }
        if (fake == "close-input") {
            ::close(0);
            emit({{"ev", "work"}, {"id", id}, {"p", 0}});
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (op != "upscale") load(str(job, "engine", "draw"));
        emit({{"ev", "start"}, {"id", id}});
        if (fake == "hang" || fake == "stubborn") {
            if (!wait_for_cancel(fake == "hang")) return 0;
            emit({{"ev", "error"}, {"id", id}, {"msg", "stopped"}});
            continue;
        }
        if (fake == "park") continue;
        if (fake == "fail") {
            emit({{"ev", "error"}, {"id", id}, {"msg", "nothing was drawn"}});
            continue;
        }
        const int steps = job.value("steps", 2);
        for (int i = 1; i <= steps; ++i) emit({{"ev", "step"}, {"id", id}, {"i", i}, {"n", steps}, {"s", 0.01}});
        if (fake == "broadcast") emit({{"ev", "work"}, {"p", 0.5}});
        const std::string out = str(job, "out");
        std::ofstream(out, std::ios::binary) << "\x89PNG fake picture of " << id;
        json done{{"ev", "done"}, {"id", id}, {"out", out}, {"ms", 12}};
        if (op == "upscale") done["w"] = 256, done["h"] = 192;
        emit(done);
    }
    return 0;
}
