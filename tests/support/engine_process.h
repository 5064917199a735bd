// The engine program drelm-gen (the path SD_DRELM_GEN, defined by the test program) as a child
// process with its three standard streams on pipes.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pictures.h"

namespace sd_test {

class Engine {
public:
    explicit Engine(const std::vector<std::string>& args) {
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(err), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(SD_DRELM_GEN));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(SD_DRELM_GEN, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_  = in[1];
        out_ = out[0];
        err_ = err[0];
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Engine() {
        close_input();
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    void write(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // The next event line (without "\n"), or "" after a minute or at the end of the output.
    std::string line() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof(chunk));
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // The first event whose "ev" is not `skipped` (reading past those that are); null at the end of
    // the output or after a minute without a line.
    nlohmann::json event_after(const std::string& skipped) {
        for (std::string l; !(l = line()).empty();) {
            nlohmann::json ev = nlohmann::json::parse(l, nullptr, false);
            if (!ev.is_object() || ev.value("ev", "") != skipped) return ev;
        }
        return nullptr;
    }
    nlohmann::json event() { return event_after(""); }

    // Exit status after the program ends (-1 when it does not within a minute).
    int wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // What is left on the standard output, and the error output, once the program has ended.
    std::string rest_of_output() {
        char chunk[4096];
        for (ssize_t n; (n = ::read(out_, chunk, sizeof(chunk))) > 0;) buffer_.append(chunk, static_cast<size_t>(n));
        return std::exchange(buffer_, "");
    }
    // The most memory the program has had resident (VmHWM), in bytes; 0 when unknown.
    uint64_t peak_resident_bytes() const { return status_bytes("VmHWM:"); }
    // A byte count of the program's /proc status ("VmRSS:", "VmSize:", ...); 0 when unknown.
    uint64_t status_bytes(const std::string& key) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string l; std::getline(status, l);) {
            if (l.rfind(key, 0) == 0) return std::stoull(l.substr(key.size())) * 1024;
        }
        return 0;
    }
    pid_t pid() const { return pid_; }
    std::string errors() {
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = ::read(err_, chunk, sizeof(chunk))) > 0;) text.append(chunk, static_cast<size_t>(n));
        return text;
    }

private:
    pid_t pid_  = -1;
    int in_     = -1;
    int out_    = -1;
    int err_    = -1;
    int status_ = -1;
    std::string buffer_;
};

// A drawing job from noise: `steps` Euler steps at guidance `cfg` with a short prompt.
inline nlohmann::json draw_job(const std::string& id, const std::string& out, int w, int h, int steps = 2,
                               double cfg = 2.5) {
    return {{"id", id},  {"no_init", true}, {"w", w},         {"h", h},           {"prompt", "a red circle"},
            {"steps", steps}, {"cfg", cfg},   {"sampler", "euler"}, {"negative", "blurry"}, {"out", out}};
}

// The events of a drawing job: on an engine not loaded yet (`kind` not empty) the load and "ready"
// naming the model kind; then "start", one "step" per step and "done" (with "work" progress of the
// other phases anywhere after "start"); the picture at `out` has the asked size and is not one
// flat colour.
inline void expect_drawn(Engine& e, const std::string& id, const std::string& kind, const std::string& out, int w,
                         int h, int steps = 2) {
    if (!kind.empty()) {
        const nlohmann::json ready = e.event_after("load");
        ASSERT_EQ(ready.value("ev", ""), "ready") << ready.dump() << e.errors();
        EXPECT_EQ(ready["model"], kind);
    }
    EXPECT_EQ(e.event()["ev"], "start");
    for (int i = 1; i <= steps; ++i) {
        const nlohmann::json step = e.event_after("work");
        ASSERT_EQ(step.value("ev", ""), "step") << step.dump() << e.errors();
        EXPECT_EQ(step["i"], i);
    }
    const nlohmann::json done = e.event_after("work");
    ASSERT_EQ(done.value("ev", ""), "done") << done.dump() << e.errors();
    EXPECT_EQ(done["id"], id);
    LoadedPicture drawn;
    ASSERT_TRUE(load_picture(out, 3, drawn));
    ASSERT_EQ(drawn.width(), w);
    ASSERT_EQ(drawn.height(), h);
    const sd_image_t px = drawn.image();
    const auto [lo, hi] = std::minmax_element(px.data, px.data + static_cast<size_t>(w) * h * 3);
    EXPECT_GT(*hi - *lo, 8) << "a flat picture";
}

// The reply to a job whose engine does not load: "error" for the job, with the message "the draw
// model could not be loaded: " followed by a cause that starts with `cause` and holds `detail`.
inline void expect_load_refused(Engine& e, const std::string& id, const std::string& cause,
                                const std::string& detail) {
    const nlohmann::json reply = e.event_after("load");
    EXPECT_EQ(reply.value("ev", ""), "error") << reply.dump();
    EXPECT_EQ(reply.value("id", ""), id);
    const std::string msg = reply.value("msg", "");
    EXPECT_EQ(msg.rfind("the draw model could not be loaded: " + cause, 0), 0u) << msg;
    EXPECT_NE(msg.find(detail), std::string::npos) << msg;
}

}  // namespace sd_test
