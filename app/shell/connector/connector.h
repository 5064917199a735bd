// The agent connector: a small HTTP/1.1 server on 127.0.0.1 through which programs on this computer use
// the editor's tools.
//
//   GET  /api/talvora/status              the page's status tool, answered with status 200
//   POST /api/talvora/call {name, input}  one tool of the page (or "talvora_open_file", run here)
//   GET  /api/talvora/hello               with "X-Talvora-Challenge: <64 hex digits>" and no token: the
//                                         proof that this server holds the token ({"ok", "proof"}), so
//                                         that a client checks whom it talks to before it sends the token
//
// One request per connection. The head (at most 64 KiB) must arrive within `head_time` of the connect
// and is judged alone: a Host header other than the loopback address or name (alone or with the
// listening port), any Origin header and a call without the JSON content type are refused with 403; a
// request without "Authorization: Bearer <token>" with 401, and with 403 while the token file is no
// longer private; all before any body byte is read. Head and body together are at most `max_bytes`
// (64 MiB); a connection that passes the cap, whose peer stops before the request is complete, that
// misses the head's deadline or is silent for `idle` while its body is incomplete is closed without an
// answer. A call whose body is not a JSON object, names no tool or nests deeper than 256 levels is
// refused with 400. Every refusal carries a sentence under "error". Request bodies and the token are
// never logged; only the listener's start and failure are.
//
// Connections: one thread (named "talvora.connect") reads, writes and times every connection, at most
// `max_connections` open at once. A new connection past that closes the one that has waited longest for
// its head, or is closed at once when every open one has a complete request. A connection holds only
// the bytes that arrived (a head, then the body once the head passed). Every call into a page, with its
// retries and its time-out answer, runs on the main queue. A forwarded call answers exactly once: the
// page's answer, its give-up answer or the time-out, whichever comes first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/base/reply.h"
#include "shell/connector/host.h"
#include "shell/connector/request.h"

namespace talvora {

struct ConnectorConfig {
    uint16_t port = 3927;  // 0: any free port (tests)
    size_t max_bytes = 67108864;
    std::chrono::milliseconds idle{60000};      // longest silence of a peer while its request is incomplete
    std::chrono::milliseconds head_time{10000};  // from the connect to the end of the head
    size_t max_connections = 32;                 // open at once
    std::string token;  // the secret every request must carry; empty: every request is refused
    // When set, checked at every request and about once a second (`token_file_private`): a token whose
    // file was seen open to others is retired for good, and a new one is written there privately.
    std::filesystem::path token_file;
};

namespace connector {

using Table = Dict;
using Send = std::function<void(std::string bytes)>;
using TableReply = std::function<void(Table)>;

// The longest head read.
inline constexpr size_t kMaxHead = 65536;
// How long a closing connection drains what the peer still sends, and how long an answer may take to send.
inline constexpr std::chrono::milliseconds kLinger{2000};
inline constexpr std::chrono::milliseconds kSendTime{30000};

// Waits of forwarded calls.
inline constexpr std::chrono::seconds kStatusWait{20};
inline constexpr std::chrono::seconds kCallWait{180};
inline constexpr std::chrono::seconds kLongWait{900};
inline constexpr std::chrono::seconds kCheckWait{15};
inline constexpr int kLastAttempt = 40;
inline constexpr std::chrono::milliseconds kRetryDelay{250};
inline constexpr std::chrono::milliseconds kOpenDelay{600};
inline constexpr std::chrono::milliseconds kCheckDelay{400};

// The script each forwarded call runs in the page, with `name` and `input` bound.
extern const char* const kPageScript;

// {"ok": false, "error": sentence}
Table error(const std::string& sentence);
// The response bytes: status line, the four headers, the table as compact JSON (the fixed fallback body
// when it cannot be written).
std::string answer(int status, const Table& table);
// The wait of a call of tool `name`.
std::chrono::milliseconds wait_for(const std::string& name);

}  // namespace connector

class Connector {
public:
    Connector(ConnectorHost& host, ConnectorConfig config = {});
    ~Connector();  // stops
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Listens on 127.0.0.1; logs "connector: listening on …" or the failure. False when it failed.
    bool start();
    // Why the last start failed, as words for a sentence ("port 3927 is not available (…)").
    std::string failure() const { return failure_; }
    // Stops listening and closes every open connection (their pending answers are dropped).
    void stop();
    bool listening() const { return listening_.load(); }
    // The port listened on (the configured one until then).
    uint16_t port() const { return port_.load(); }
    // The Host values accepted.
    std::set<std::string> hosts() const;
    // Connections open now.
    size_t connections() const { return open_.load(); }

    // The token accepted now (it changes when its file was seen open to others).
    std::string token() const;
    // Looks at the token file: one seen open to others retires the token. Nothing when the token stands,
    // else the sentence a refused request gets.
    std::optional<std::string> check_token() const;

    // The checks a request's head alone decides: the status and table of a refusal, or nothing.
    std::optional<std::pair<int, connector::Table>> screen(const connector::Req& head) const;
    // The checks and routes of one request; `send` gets the response bytes once, from any thread.
    void handle(const connector::Req& req, connector::Send send);
    // Forwards a call of tool `name` to the front editor's page (a new editor's when none is open);
    // `reply` gets one table on the main thread.
    void ask(const std::string& name, Dict input, std::chrono::milliseconds wait, connector::TableReply reply);
    // The natively run tool "talvora_open_file".
    void openFile(const Dict& input, connector::TableReply reply);

    // What forwarded calls keep alive while they wait on the main queue.
    struct Core {
        ConnectorHost* host;
    };

private:
    struct Conn;
    struct Mailbox;
    void run();
    void accept_new();
    void readable(Conn& c);
    void head_arrived(Conn& c);
    void complete(Conn& c);
    void start_answer(Conn& c, std::string bytes);
    void writable(Conn& c);
    void watch(Conn& c, uint32_t events);
    void close_conn(uint64_t id);

    std::shared_ptr<Core> core_;
    ConnectorConfig config_;
    mutable std::mutex token_mutex_;
    mutable std::string token_;           // under `token_mutex_`
    mutable bool token_unwritten_ = false;  // the token in use is not in its file yet
    std::chrono::steady_clock::time_point token_checked_{};  // the loop thread's own
    std::atomic<bool> listening_{false};
    std::atomic<uint16_t> port_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> open_{0};
    std::string failure_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    std::shared_ptr<Mailbox> mailbox_;  // answers from other threads, and the pipe that wakes the loop
    std::thread thread_;
    // The loop thread's own.
    std::map<uint64_t, std::unique_ptr<Conn>> conns_;
    uint64_t next_id_ = 2;
    std::optional<std::chrono::steady_clock::time_point> accept_resumes_;  // while out of descriptors
};

// The page commands of the connector, for the bridge's merged table.
using ConnectorReply = std::function<void(const Dict&)>;
using ConnectorHandler = std::function<void(const Dict& args, ConnectorReply reply, void* editor)>;

namespace ConnectorX {

inline constexpr uint16_t PORT = 3927;
inline constexpr size_t MAX = 67108864;

// Starts the application's connector (once, after launch); it lives for the rest of the process. Unless
// `config` has a token, makes one and writes it to the token file (checked again at every request);
// when that fails, logs why and does not listen. Nothing when it listens, else the sentence that tells
// the user why assistants cannot reach TALVORA (also given by "connector.info" as "error").
std::optional<std::string> start(ConnectorHost& host, ConnectorDesktop& desktop, ConnectorConfig config = {});
// Installs a connector and desktop for the page commands without starting anything (tests; null clears).
void install(Connector* connector, ConnectorDesktop* desktop);
Connector* current();

// "connector.install" and "connector.info".
const std::map<std::string, ConnectorHandler>& handlers();

}  // namespace ConnectorX

}  // namespace talvora
