// The agent connector in the window tests: a free loopback port for it, and a client command run on a
// thread of its own while the test's main loop keeps turning (the connector answers on that loop).
#pragma once

#include "real_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace window_test {

// A port free on the loopback address just now.
inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Runs `command` while `pump_until` (the fixture's pumpUntil) turns the main loop here; its standard output.
using PumpUntil = bool (*)(const std::function<bool()>&, std::chrono::seconds);
inline std::string run_pumping(PumpUntil pump_until, const std::string& command, std::chrono::seconds limit) {
    std::string out;
    std::atomic<bool> finished{false};
    std::thread client([&] {
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        finished = true;
    });
    const bool done = pump_until([&] { return finished.load(); }, limit);
    client.join();
    EXPECT_TRUE(done) << command;
    return out;
}

}  // namespace window_test
