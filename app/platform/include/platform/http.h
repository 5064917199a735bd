// HTTP requests for the cloud clients.
//
// `start` sends one request and calls `done` exactly once, on the main queue: with the status, headers
// and body of the answer, or with a transport error (status 0) when no answer came. Cancelling a running
// task ends it with the error code `kHttpCancelled`. A task marked `fresh_connection` never reuses a
// pooled connection and is not pooled afterwards. Nothing is cached or written to disk; cookies are
// not kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvora::platform {

inline constexpr int kHttpCancelled = -999;
// The transport's codes for the failures that clients tell apart (libcurl's codes, negated).
inline constexpr int kHttpCannotResolve = -6;
inline constexpr int kHttpCannotConnect = -7;
inline constexpr int kHttpTimedOut = -28;
inline constexpr int kHttpSecureFailed = -35;
inline constexpr int kHttpEmptyAnswer = -52;  // the connection closed before an answer
inline constexpr int kHttpSendFailed = -55;
inline constexpr int kHttpConnectionLost = -56;
inline constexpr int kHttpTooLarge = -63;  // the answer's body outgrew the request's `max_body`

// The largest answer body a request takes unless it asks for another limit.
inline constexpr std::size_t kHttpBodyLimit = std::size_t(256) << 20;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Longest wait for a connection or for the next bytes of the answer.
    std::chrono::seconds idle_timeout{60};
    // Longest time the whole transfer may take.
    std::chrono::seconds total_timeout{900};
    bool fresh_connection = false;
    // Longest answer body (after any content decoding); a longer answer ends with kHttpTooLarge.
    std::size_t max_body = kHttpBodyLimit;
};

struct HttpError {
    int code = 0;         // kHttpCancelled for a cancelled task, else the transport's own negative code
    std::string message;  // a sentence for people
};

struct HttpResponse {
    long status = 0;  // 0 without an answer
    HttpHeaders headers;
    std::string body;
    std::optional<HttpError> error;
};

class HttpTask {
public:
    virtual ~HttpTask() = default;
    // Ends the task with kHttpCancelled unless it has already completed; callable from any thread.
    virtual void cancel() = 0;
};

class Http {
public:
    virtual ~Http() = default;
    virtual std::shared_ptr<HttpTask> start(HttpRequest request, std::function<void(HttpResponse)> done) = 0;
};

// The installed client; libcurl on a worker thread unless a test installed another (nullptr restores it).
void install_http(Http* http);
Http& http();

}  // namespace talvora::platform
