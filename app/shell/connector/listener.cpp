// The connector's listener and connections: POSIX sockets on 127.0.0.1, one thread per connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "shell/base/log.h"
#include "shell/connector/connector.h"

namespace talvora {

using namespace connector;

namespace {

constexpr size_t kReadSize = 1048576;
constexpr int kLingerMs = 2000;  // how long a closing connection drains what the peer still sends

std::string errno_text(int err) { return std::strerror(err); }

void name_thread() { pthread_setname_np(pthread_self(), "talvora.connect"); }

}  // namespace

// One connection: its socket and the slot its answer arrives in.
struct Connector::Conn {
    std::mutex mutex;
    std::condition_variable cv;
    int fd = -1;
    std::optional<std::string> answer;
    bool stopping = false;
    std::atomic<bool> done{false};
    std::thread thread;

    void close_fd() {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void wake() {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        cv.notify_all();
    }
};

Connector::Connector(ConnectorHost& host, ConnectorConfig config)
    : core_(std::make_shared<Core>(Core{&host})), config_(config), port_(config.port) {}

Connector::~Connector() { stop(); }

bool Connector::start() {
    if (listening_ || listen_fd_ >= 0) return listening_;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Log::w("connector: could not listen (" + errno_text(errno) + ")");
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        const int err = errno;
        ::close(fd);
        Log::w("connector: port " + std::to_string(config_.port) + " not available (" + errno_text(err) +
               ") - without it");
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(fd);
        Log::w("connector: could not listen (" + errno_text(err) + ")");
        return false;
    }
    listen_fd_ = fd;
    stopping_ = false;
    listening_ = true;
    Log::w("connector: listening on 127.0.0.1:" + std::to_string(port_.load()));
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
}

void Connector::stop() {
    if (listen_fd_ < 0) return;
    stopping_ = true;
    listening_ = false;
    const char byte = 0;
    [[maybe_unused]] const ssize_t w = ::write(wake_[1], &byte, 1);
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    listen_fd_ = -1;
    wake_[0] = wake_[1] = -1;
    reap(true);
}

void Connector::reap(bool all) {
    std::vector<std::shared_ptr<Conn>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (all || (*it)->done) {
                finished.push_back(*it);
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (all) c->wake();
        if (c->thread.joinable()) c->thread.join();
    }
}

void Connector::accept_loop() {
    name_thread();
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stopping_ || (fds[1].revents & POLLIN)) break;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors and the like: wait a little rather than spin.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) ::poll(nullptr, 0, 50);
            continue;
        }
        reap(false);
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        std::lock_guard<std::mutex> lock(mutex_);
        conns_.push_back(conn);
        conn->thread = std::thread([this, conn] { serve(conn); });
    }
}

void Connector::serve(const std::shared_ptr<Conn>& conn) {
    name_thread();
    const int fd = conn->fd;
    std::string buffer;
    size_t scanned = 0;           // where the search for the end of the head goes on
    std::optional<ReqHead> head;  // parsed once the empty line has arrived
    bool unusable = false;        // the head came but is no request: read on until the peer stops
    std::optional<Req> req;

    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(config_.idle.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || stopping_) break;  // error, silence past the idle time, or stopping
        const size_t have = buffer.size();
        buffer.resize(have + kReadSize);
        const ssize_t n = ::recv(fd, buffer.data() + have, kReadSize, 0);
        buffer.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (buffer.size() > config_.max_bytes) break;
        if (!head && !unusable) {
            if (const auto end = find_head_end(buffer, scanned)) {
                head = parse_head(std::string_view(buffer).substr(0, *end - 4), *end);
                unusable = !head;
            } else {
                scanned = buffer.size() < 3 ? 0 : buffer.size() - 3;
            }
        }
        if (head && buffer.size() - head->body_start >= head->body_length) {
            req = std::move(head->req);
            req->body = buffer.substr(head->body_start, head->body_length);
            break;
        }
        if (n == 0) break;  // the peer finished before the request was complete
    }
    buffer.clear();
    buffer.shrink_to_fit();

    if (req) {
        std::weak_ptr<Conn> weak = conn;
        handle(*req, [weak](std::string bytes) {
            if (auto c = weak.lock()) {
                std::lock_guard<std::mutex> lock(c->mutex);
                if (!c->answer) c->answer = std::move(bytes);
                c->cv.notify_all();
            }
        });
        req.reset();
        std::string out;
        {
            std::unique_lock<std::mutex> lock(conn->mutex);
            conn->cv.wait(lock, [&] { return conn->answer || conn->stopping; });
            if (conn->answer) out = std::move(*conn->answer);
        }
        size_t sent = 0;
        while (sent < out.size() && !stopping_) {
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (sent == out.size() && !out.empty()) {
            // Finish our side, then drain what the peer still sends so that closing does not reset the
            // connection before the answer is read.
            ::shutdown(fd, SHUT_WR);
            char sink[65536];
            for (int waited = 0; waited < kLingerMs && !stopping_; waited += 100) {
                pollfd p{fd, POLLIN, 0};
                const int r = ::poll(&p, 1, 100);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) break;
                if (r == 0) continue;
                if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
            }
        }
    }
    conn->close_fd();
    conn->done = true;
}

}  // namespace talvora
