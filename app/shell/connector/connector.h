// The agent connector: a small HTTP/1.1 server on 127.0.0.1 through which programs on this computer use
// the editor's tools.
//
//   GET  /api/talvora/status              the page's status tool, answered with status 200
//   POST /api/talvora/call {name, input}  one tool of the page (or "talvora_open_file", run here)
//
// One request per connection, at most `max_bytes` (64 MiB) for head and body together; a connection that
// passes the cap, or whose peer stops before the request is complete, is closed without an answer, and
// so is one that sends nothing for `idle` while its request is incomplete. A Host header other than the
// loopback address or name (alone or with the listening port), any Origin header and a call without the
// JSON content type are refused with 403; a request without "Authorization: Bearer <token>" with 401; a
// call whose body is not a JSON object, or names no tool, with 400; each with a sentence under "error".
// Request bodies and the token are never logged; only the listener's start and failure are.
//
// Threads: the listener and each connection run on threads of their own (named "talvora.connect"); every
// call into a page, with its retries and its time-out answer, runs on the main queue. A forwarded call
// answers exactly once: the page's answer, its give-up answer or the time-out, whichever comes first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
    std::chrono::milliseconds idle{60000};  // longest silence of a peer while its request is incomplete
    std::string token;  // the secret every request must carry; empty: every request is refused
};

namespace connector {

using Table = Dict;
using Send = std::function<void(std::string bytes)>;
using TableReply = std::function<void(Table)>;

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
    // Stops listening and closes every open connection (their pending answers are dropped).
    void stop();
    bool listening() const { return listening_.load(); }
    // The port listened on (the configured one until then).
    uint16_t port() const { return port_.load(); }
    // The Host values accepted.
    std::set<std::string> hosts() const;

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
    void accept_loop();
    void serve(const std::shared_ptr<Conn>& conn);
    void reap(bool all);

    std::shared_ptr<Core> core_;
    ConnectorConfig config_;
    std::atomic<bool> listening_{false};
    std::atomic<uint16_t> port_;
    std::atomic<bool> stopping_{false};
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // a pipe that wakes the accepting thread at stop
    std::thread accept_thread_;
    std::mutex mutex_;  // guards conns_
    std::vector<std::shared_ptr<Conn>> conns_;
};

// The page commands of the connector, for the bridge's merged table.
using ConnectorReply = std::function<void(const Dict&)>;
using ConnectorHandler = std::function<void(const Dict& args, ConnectorReply reply, void* editor)>;

namespace ConnectorX {

inline constexpr uint16_t PORT = 3927;
inline constexpr size_t MAX = 67108864;

// Starts the application's connector (once, after launch); it lives for the rest of the process. Unless
// `config` has a token, makes one and writes it to the token file; when that fails, logs why and does
// not listen.
void start(ConnectorHost& host, ConnectorDesktop& desktop, ConnectorConfig config = {});
// Installs a connector and desktop for the page commands without starting anything (tests; null clears).
void install(Connector* connector, ConnectorDesktop* desktop);
Connector* current();

// "connector.install" and "connector.info".
const std::map<std::string, ConnectorHandler>& handlers();

}  // namespace ConnectorX

}  // namespace talvora
