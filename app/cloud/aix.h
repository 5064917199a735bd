// The page's cloud commands for OpenAI and Gemini text, and the request plumbing the cloud clients
// share: one registry of running requests keyed by the page's request id, cancellation by id, the
// test address of developer builds and model-name cleaning.
//
// Every request goes through `send`, which delivers exactly one `Done` on the main queue. The
// registry is touched only on the main queue. A request cancelled through `cancel` ends with
// stopped true, also when the cancel reached it before it was registered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "shell/base/reply.h"
#include "shell/bridge.h"

namespace talvora::AIX {

// Idle and whole-transfer limits of every cloud request.
inline constexpr std::chrono::seconds kRequestIdle{60};
inline constexpr std::chrono::seconds kResourceLimit{900};

using Done = std::function<void(const Dict& json, long status, const std::optional<platform::HttpError>& error,
                                bool stopped)>;

// The command table ("aix.*").
HandlerTable handlers();

void send(const std::string& id, platform::HttpRequest request, Done done);
// Like `send`, with the whole answer (for downloads whose body is not JSON).
using RawDone = std::function<void(const platform::HttpResponse& response, bool stopped)>;
void sendRaw(const std::string& id, platform::HttpRequest request, RawDone done);

// The clock of the cloud clients' time limits and durations; tests install a virtual one.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
Clock& clock();
std::chrono::steady_clock::time_point now();
// Cancels the running requests under `id`, or all of them without one.
void cancel(const std::optional<std::string>& id);
// Called by `cancel` with the same id, for clients that keep requests of their own.
std::function<void(const std::optional<std::string>&)>& otherStops();
// Number of registered requests (tests).
size_t running();

// The test base address of a developer build from "devURL" ("http://127.0.0.1:<port>[/...]"), ending in
// "/"; nothing otherwise.
std::optional<std::string> devBase(const Dict& args);
// Keeps letters, numbers and the characters of `extra` ('-', '.', '_' and ':' by default).
std::string clean(const std::string& text, const std::string& extra = "-._:");
// "models" cleaned, empty names dropped, order kept.
std::vector<std::string> models(const Dict& args);
// Sets a client's test key to the non-empty text "key", or clears it.
void takeDevKey(std::optional<std::string>& slot, const Dict& args);
// "id" when it is text, else a fresh UUID.
std::string requestId(const Dict& args);
// A random UUID in upper-case text form.
std::string freshUUID();

// Shared replies.
Dict stoppedReply();
Dict noAnswerReply(const platform::HttpError& error);

}  // namespace talvora::AIX
