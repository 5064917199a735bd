// The connector's listener and connections: POSIX sockets on 127.0.0.1, one thread that waits on all of
// them with epoll. Nothing here blocks: every socket is non-blocking and every wait has a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "shell/base/log.h"
#include "shell/connector/connector.h"

namespace talvora {

using namespace connector;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
constexpr size_t kReadSize = 65536;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// After a connection that read or wrote more than this, freed memory is given back to the system.
constexpr size_t kTrimAbove = 1048576;

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// Answers handed over from other threads, and the pipe that wakes the loop for them. Senders hold it
// weakly: once the connector stops, their answers go nowhere.
struct Connector::Mailbox {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, std::string>> answers;
    int pipe[2] = {-1, -1};

    ~Mailbox() {
        for (int fd : pipe)
            if (fd >= 0) ::close(fd);
    }
    void post(uint64_t id, std::string bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            answers.emplace_back(id, std::move(bytes));
        }
        wake();
    }
    void wake() {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(pipe[1], &byte, 1);  // a full pipe already wakes
    }
};

// One connection, touched by the loop thread only.
struct Connector::Conn {
    enum class Phase {
        Head,      // reading the head
        Unusable,  // the head is no request: counting what the peer still sends, keeping none of it
        Body,      // the head passed its checks; reading Content-Length bytes
        Waiting,   // handed to `handle`, waiting for its answer
        Writing,   // sending the answer
        Draining,  // answer sent and our side finished; reading until the peer closes
    };
    uint64_t id = 0;
    int fd = -1;
    Phase phase = Phase::Head;
    std::string buffer;   // the head's bytes, then the body's
    size_t scanned = 0;   // where the search for the end of the head goes on
    size_t received = 0;  // every byte read, kept or not
    ReqHead head;
    Clock::time_point opened;
    Clock::time_point deadline;
    std::string out;
    size_t sent = 0;
    bool large = false;  // read or wrote more than kTrimAbove
};

Connector::Connector(ConnectorHost& host, ConnectorConfig config)
    : core_(std::make_shared<Core>(Core{&host})),
      config_(std::move(config)),
      token_(config_.token),
      port_(config_.port) {}

Connector::~Connector() { stop(); }

bool Connector::start() {
    if (listening_ || listen_fd_ >= 0) return listening_;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        failure_ = "it could not listen (" + errno_text(errno) + ")";
        Log::w("connector: could not listen (" + errno_text(errno) + ")");
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        const int err = errno;
        ::close(fd);
        failure_ = "port " + std::to_string(config_.port) + " is not available (" + errno_text(err) + ")";
        Log::w("connector: port " + std::to_string(config_.port) + " not available (" + errno_text(err) +
               ") - without it");
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto mailbox = std::make_shared<Mailbox>();
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0 || ::pipe2(mailbox->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        if (ep >= 0) ::close(ep);
        ::close(fd);
        failure_ = "it could not listen (" + errno_text(err) + ")";
        Log::w("connector: could not listen (" + errno_text(err) + ")");
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ev.data.u64 = kWakeId;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, mailbox->pipe[0], &ev);
    port_ = ntohs(addr.sin_port);
    listen_fd_ = fd;
    epoll_fd_ = ep;
    mailbox_ = std::move(mailbox);
    stopping_ = false;
    listening_ = true;
    Log::w("connector: listening on 127.0.0.1:" + std::to_string(port_.load()));
    thread_ = std::thread([this] { run(); });
    return true;
}

void Connector::stop() {
    if (listen_fd_ < 0) return;
    stopping_ = true;
    listening_ = false;
    mailbox_->wake();
    if (thread_.joinable()) thread_.join();
    while (!conns_.empty()) close_conn(conns_.begin()->first);
    ::close(listen_fd_);
    ::close(epoll_fd_);
    listen_fd_ = epoll_fd_ = -1;
    mailbox_.reset();  // answers still on their way are dropped
}

void Connector::watch(Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Connector::close_conn(uint64_t id) {
    const auto it = conns_.find(id);
    if (it == conns_.end()) return;
    const bool big = it->second->large;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
    ::close(it->second->fd);
    conns_.erase(it);
    open_ = conns_.size();
    if (big) ::malloc_trim(0);  // a large body's pages go back to the system, not to the next request
}

void Connector::accept_new() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory: the waiting connection stays queued, and the listener is
                // not watched for a moment (it would wake the loop at once, again and again).
                epoll_event ev{};
                ev.data.u64 = kListenId;
                ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
                accept_resumes_ = Clock::now() + kAcceptPause;
            }
            return;
        }
        if (conns_.size() >= std::max<size_t>(config_.max_connections, 1)) {
            // Full: the oldest connection still waiting for its head gives way; with none, the new one.
            Conn* oldest = nullptr;
            for (auto& [id, c] : conns_)
                if ((c->phase == Conn::Phase::Head || c->phase == Conn::Phase::Unusable) &&
                    (!oldest || c->opened < oldest->opened))
                    oldest = c.get();
            if (!oldest) {
                ::close(fd);
                continue;
            }
            close_conn(oldest->id);
        }
        auto conn = std::make_unique<Conn>();
        conn->id = next_id_++;
        conn->fd = fd;
        conn->opened = Clock::now();
        conn->deadline = conn->opened + std::min(config_.head_time, config_.idle);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = conn->id;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        Conn& c = *conn;
        conns_.emplace(c.id, std::move(conn));
        open_ = conns_.size();
        readable(c);  // what a quick client sent with its connect is read before anyone can push it out
    }
}

void Connector::run() {
    pthread_setname_np(pthread_self(), "talvora.connect");
    std::vector<epoll_event> events(64);
    while (!stopping_) {
        // Sleep until the nearest deadline.
        int timeout = -1;
        const auto now = Clock::now();
        // The token file is looked at even while no request comes, so that a token exposed for a moment
        // is retired before someone who copied it can use it later.
        if (!config_.token_file.empty()) {
            if (now - token_checked_ >= std::chrono::seconds(1)) {
                (void)check_token();
                token_checked_ = now;
            }
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                           token_checked_ + std::chrono::seconds(1) - now).count());
        }
        if (accept_resumes_) {
            if (*accept_resumes_ <= now) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = kListenId;
                ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
                accept_resumes_.reset();
            } else {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*accept_resumes_ - now);
                const int ms = static_cast<int>(left.count());
                if (timeout < 0 || ms < timeout) timeout = ms;
            }
        }
        for (const auto& [id, c] : conns_) {
            if (c->phase == Conn::Phase::Waiting) continue;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(c->deadline - now).count();
            const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
            if (timeout < 0 || ms < timeout) timeout = ms;
        }
        const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) break;
        if (stopping_) break;
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kListenId) {
                accept_new();
                continue;
            }
            if (id == kWakeId) {
                char sink[256];
                while (::read(mailbox_->pipe[0], sink, sizeof sink) > 0) {
                }
                std::vector<std::pair<uint64_t, std::string>> answers;
                {
                    std::lock_guard<std::mutex> lock(mailbox_->mutex);
                    answers.swap(mailbox_->answers);
                }
                for (auto& [to, bytes] : answers) {
                    const auto it = conns_.find(to);
                    if (it != conns_.end() && it->second->phase == Conn::Phase::Waiting)
                        start_answer(*it->second, std::move(bytes));
                }
                continue;
            }
            const auto it = conns_.find(id);
            if (it == conns_.end()) continue;  // closed earlier in this round
            Conn& c = *it->second;
            if (c.phase == Conn::Phase::Writing) {
                writable(c);
            } else if (c.phase == Conn::Phase::Waiting) {
                if (events[i].events & (EPOLLHUP | EPOLLERR)) close_conn(id);  // nobody left to answer
            } else {
                readable(c);
            }
        }
        // Deadlines passed: closed without an answer (or with the answer only partly sent).
        const auto after = Clock::now();
        std::vector<uint64_t> late;
        for (const auto& [cid, c] : conns_)
            if (c->phase != Conn::Phase::Waiting && c->deadline <= after) late.push_back(cid);
        for (uint64_t cid : late) close_conn(cid);
    }
}

void Connector::readable(Conn& c) {
    // One read per wake-up: a busy peer does not keep the others waiting.
    char scratch[kReadSize];
    const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
        close_conn(c.id);
        return;
    }
    if (n == 0) {  // the peer finished: before its request was complete, or after reading our answer
        close_conn(c.id);
        return;
    }
    const size_t got = static_cast<size_t>(n);
    c.received += got;
    c.large = c.large || c.received > kTrimAbove;
    const auto now = Clock::now();
    switch (c.phase) {
        case Conn::Phase::Draining:
            return;
        case Conn::Phase::Unusable:
            if (c.received > config_.max_bytes) close_conn(c.id);
            return;
        case Conn::Phase::Head: {
            c.buffer.append(scratch, got);
            if (c.received > config_.max_bytes) {
                close_conn(c.id);
                return;
            }
            const auto end = find_head_end(c.buffer, c.scanned);
            if (!end) {
                if (c.buffer.size() >= std::min(kMaxHead, config_.max_bytes)) {
                    close_conn(c.id);
                    return;
                }
                c.scanned = c.buffer.size() < 3 ? 0 : c.buffer.size() - 3;
                c.deadline = std::min(c.opened + config_.head_time, now + config_.idle);
                return;
            }
            auto head = parse_head(std::string_view(c.buffer).substr(0, *end - 4), *end);
            if (!head) {
                c.phase = Conn::Phase::Unusable;
                std::string().swap(c.buffer);
                c.deadline = std::min(c.opened + config_.head_time, now + config_.idle);
                return;
            }
            c.head = std::move(*head);
            head_arrived(c);
            return;
        }
        case Conn::Phase::Body: {
            const size_t want = c.head.body_start + c.head.body_length;
            if (c.buffer.size() < want) c.buffer.append(scratch, std::min(got, want - c.buffer.size()));
            if (c.buffer.size() >= want) {
                complete(c);
                return;
            }
            c.deadline = now + config_.idle;
            return;
        }
        case Conn::Phase::Waiting:
        case Conn::Phase::Writing:
            return;
    }
}

void Connector::head_arrived(Conn& c) {
    if (auto refusal = screen(c.head.req)) {
        // Refused on its head: answered at once, and no body byte is read.
        std::string().swap(c.buffer);
        c.phase = Conn::Phase::Waiting;
        start_answer(c, answer(refusal->first, refusal->second));
        return;
    }
    if (c.head.body_start + c.head.body_length > config_.max_bytes) {
        close_conn(c.id);  // past the cap: no answer, as when the bytes themselves pass it
        return;
    }
    c.phase = Conn::Phase::Body;
    c.deadline = Clock::now() + config_.idle;
    const size_t want = c.head.body_start + c.head.body_length;
    if (c.buffer.size() >= want) complete(c);
}

void Connector::complete(Conn& c) {
    Req req = std::move(c.head.req);
    // The body moves out of the buffer rather than being copied: a large one is held once.
    c.buffer.erase(0, c.head.body_start);
    c.buffer.resize(c.head.body_length);
    req.body = std::move(c.buffer);
    std::string().swap(c.buffer);
    c.phase = Conn::Phase::Waiting;
    watch(c, 0);  // nothing more is read from a connection waiting for its answer
    std::weak_ptr<Mailbox> mailbox = mailbox_;
    const uint64_t id = c.id;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    handle(req, [mailbox, id, answered](std::string bytes) {
        if (answered->exchange(true)) return;
        if (auto m = mailbox.lock()) m->post(id, std::move(bytes));
    });
}

void Connector::start_answer(Conn& c, std::string bytes) {
    c.out = std::move(bytes);
    c.sent = 0;
    c.large = c.large || c.out.size() > kTrimAbove;
    c.phase = Conn::Phase::Writing;
    c.deadline = Clock::now() + kSendTime;
    watch(c, EPOLLOUT);
    writable(c);
}

void Connector::writable(Conn& c) {
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the loop waits until it can send
        if (n <= 0) {
            close_conn(c.id);
            return;
        }
        c.sent += static_cast<size_t>(n);
    }
    // Finish our side, then drain what the peer still sends so that closing does not reset the
    // connection before the answer is read.
    std::string().swap(c.out);
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Conn::Phase::Draining;
    c.deadline = Clock::now() + kLinger;
    watch(c, EPOLLIN);
}

}  // namespace talvora
