// The web view of an editor window: loads the page from the "drelm" scheme, carries the page's
// messages to "yusk" (one reply each) and evaluates scripts in the page.
//
// All calls and callbacks happen on the main thread. `evaluate` never reports; `call_async` reports
// the value the asynchronous function body resolves to, or the error that stopped it, exactly once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"

namespace talvora::platform {

// One answer of the page scheme: status, header fields in order, the whole body.
struct SchemeResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<const Bytes> body;

    const std::string* header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return &v;
        return nullptr;
    }
};

class SchemeHandler {
public:
    virtual ~SchemeHandler() = default;
    // `path` is the request address's path, percent-decoded once. Answers synchronously.
    virtual SchemeResponse answer(const std::string& path) = 0;
};

struct ScriptResult {
    bool ok = false;
    nlohmann::json value;  // the resolved value as JSON (null for undefined) when ok
    std::string error;     // why the script failed when not ok
};

class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    // A message posted to "yusk": its body when it is a string, nothing otherwise. `reply` takes the
    // reply text and must be called exactly once, on the main thread.
    virtual void web_view_did_receive(std::optional<std::string> body, std::function<void(std::string)> reply) = 0;
    // The page's process ended; `reason` says why, as the web engine gave it ("the web process
    // crashed").
    virtual void web_view_process_terminated(const std::string& reason) = 0;
};

class WebView {
public:
    virtual ~WebView() = default;
    // Loads an address with the default cache policy and a 60-second time-out.
    virtual void load(const std::string& url) = 0;
    virtual void reload() = 0;
    // Evaluates a script in the page; its result and errors are ignored.
    virtual void evaluate(const std::string& script) = 0;
    // Runs an asynchronous function body in the page's content world and main frame with named
    // arguments, reporting the value it resolves to.
    virtual void call_async(const std::string& body, const nlohmann::json& args,
                            std::function<void(ScriptResult)> done) = 0;
    // After this the page can post no more messages.
    virtual void remove_message_handlers() = 0;
};

}  // namespace talvora::platform
