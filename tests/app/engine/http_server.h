// A loopback HTTP/1.1 server for the download tests: serves set bodies by path on 127.0.0.1 and a free
// port, one request per connection, with byte ranges ("Range: bytes=N-"). A route can ignore ranges,
// answer with another status, cut the connection after some bytes on its first answers, or send slowly.
// Started by the test and stopped by its destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

// Answers HTTP requests from a table of routes on a background thread, while the test edits the
// table and reads back what was asked. The constructor opens the socket and starts the thread,
// which takes one connection at a time: it reads the request head, records it, copies the matching
// route, sends the reply and closes. The table and the records share one mutex. Sending happens
// outside it, so a slow or cut answer never blocks the test's own calls.
struct Route {
    std::string body;
    int status = 200;         // other than 200: that status with an empty body
    bool ignoreRange = false;
    // The Content-Length still promises the full rest, so the client sees a broken transfer.
    // Counted from the start of the range: with a 100-byte body, cutAfter 30 and a request from
    // byte 50, bytes 50 to 79 go out.
    size_t cutAfter = 0;      // > 0: the first `cuts` answers end after this many body bytes
    int cuts = 1;
    int chunkDelayMs = 0;     // pause after every 16 KiB
};

class HttpServer {
public:
    HttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port; getsockname below reads back which one, for
        // url().
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the port is known and every member is built, including those declared
        // after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        stop_ = true;
        // Joined before the socket is closed, so serve() never polls a closed descriptor. An idle
        // thread notices stop_ within about 20 ms.
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void set(const std::string& path, Route r) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path] = std::move(r);
    }
    int requests(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A path never asked for gives 0. Requests answered with 404 are counted too.
        return counts_[path];
    }
    // The Range header of every request to `path` ("" when there was none).
    std::vector<std::string> ranges(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return ranges_[path];
    }
    std::string lastUserAgent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return agent_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }
    static bool sendAll(int c, const char* data, size_t n) {
        while (n > 0) {
            // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that hung up into an error return instead of a SIGPIPE that would end the test
            // program.
            const ssize_t k = ::send(c, data, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            data += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    static std::string header(const std::string& req, const std::string& name) {
        std::string lower = req;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The leading line break ties the match to the start of a header line, so "Range" is not
        // found inside "X-Range:". The search runs on a lower-case copy of equal length, and the
        // value is cut from the original with its case kept.
        std::string key = "\r\n" + name + ":";
        for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t at = lower.find(key);
        if (at == std::string::npos) return "";
        size_t v = at + key.size();
        while (v < req.size() && req[v] == ' ') ++v;
        return req.substr(v, req.find("\r\n", v) - v);
    }
    void answer(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<size_t>(n));
        }
        // "GET /a.bin HTTP/1.1" has its spaces at 3 and 10, which gives the six characters
        // "/a.bin".
        const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        const std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string range = header(req, "Range");
        Route r;
        bool cut = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_[path];
            ranges_[path].push_back(range);
            agent_ = header(req, "User-Agent");
            const auto it = routes_.find(path);
            if (it == routes_.end()) {
                r.status = 404;
            } else {
                r = it->second;
                if (it->second.cutAfter > 0 && it->second.cuts > 0) {
                    cut = true;
                    // Counted down in the stored route, not in the copy, so that later requests
                    // see it.
                    --it->second.cuts;
                }
            }
        }
        if (r.status != 200) {
            const std::string head = "HTTP/1.1 " + std::to_string(r.status) + " No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            sendAll(c, head.data(), head.size());
            return;
        }
        size_t from = 0;
        // For "bytes=40-" stoul reads 40 and stops at the dash. "bytes=0-" leaves 0 and so gets a
        // plain 200.
        if (!range.empty() && !r.ignoreRange && range.rfind("bytes=", 0) == 0) from = std::stoul(range.substr(6));
        const size_t total = r.body.size();
        std::string head;
        if (from > 0) {
            head = "HTTP/1.1 206 Partial\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(total - 1) +
                   "/" + std::to_string(total) + "\r\n";
        } else {
            head = "HTTP/1.1 200 OK\r\n";
        }
        head += "Content-Length: " + std::to_string(total - from) + "\r\nConnection: close\r\n\r\n";
        if (!sendAll(c, head.data(), head.size())) return;
        size_t end = total;
        if (cut) end = std::min(total, from + r.cutAfter);
        // Checking stop_ between pieces keeps the destructor from waiting for the rest of a slow
        // body.
        for (size_t at = from; at < end && !stop_;) {
            const size_t n = std::min<size_t>(16384, end - at);
            if (!sendAll(c, r.body.data() + at, n)) return;
            at += n;
            if (r.chunkDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.chunkDelayMs));
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::vector<std::string>> ranges_;
    std::string agent_;
};

}  // namespace engine_test
