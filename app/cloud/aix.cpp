/*
 * Starts HTTP requests for the cloud clients, keeps each running one under its id and hands back
 * the answer with a flag that tells whether it was stopped. `send` is a layer over `sendRaw` that
 * first turns the body into a JSON object. `sendRaw` and `cancel` post their work to the main
 * queue, where they share the registry: `cancel` sets a stop mark, and the completion of the
 * request reads and clears it. Small helpers check and tidy what the page passes in, and
 * `handlers` ties the "aix." commands to the OpenAI and Gemini clients.
 */
#include "cloud/aix.h"

#include <openssl/rand.h>
#include <utf8proc.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "cloud/gemini.h"
#include "cloud/openai.h"
#include "platform/main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"

namespace talvora::AIX {

namespace {

struct Registry {
    std::map<std::string, std::shared_ptr<platform::HttpTask>> tasks;
    std::set<std::string> stopped;
};

Registry& registry() {
    static Registry r;  // main queue only
    return r;
}

}  // namespace

// There is one slot, so installing a function replaces the one before it; while it is empty,
// `cancel` skips it.
std::function<void(const std::optional<std::string>&)>& otherStops() {
    static std::function<void(const std::optional<std::string>&)> stops;
    return stops;
}

size_t running() { return registry().tasks.size(); }

void sendRaw(const std::string& id, platform::HttpRequest request, RawDone done) {
    // A longer limit is cut to 900 seconds; a shorter one stays as the caller set it.
    if (request.total_timeout > kResourceLimit) request.total_timeout = kResourceLimit;
    platform::main_queue().post([id, request = std::move(request), done = std::move(done)]() mutable {
        Registry& r = registry();
        auto finish = [id, done](platform::HttpResponse response) {
            Registry& reg = registry();
            // The entry goes before `done` runs, so `running` no longer counts this request inside
            // the callback.
            reg.tasks.erase(id);
            // `erase` reads and clears the mark in one step; a mark left behind would stop the
            // next request under the same id.
            bool stopped = reg.stopped.erase(id) > 0;
            if (!stopped) stopped = response.error && response.error->code == platform::kHttpCancelled;
            done(response, stopped);
        };
        auto task = platform::http().start(std::move(request), finish);
        if (r.stopped.count(id)) task->cancel();
        r.tasks[id] = task;
    });
}

void send(const std::string& id, platform::HttpRequest request, Done done) {
    sendRaw(id, std::move(request), [done = std::move(done)](const platform::HttpResponse& response, bool stopped) {
        // Parsing happens here, on the main queue: answers are small and the clients wait for them.
        Dict json = parse_json(response.body);
        // Callers look up names in the answer, so an array, a number or bare text is replaced by
        // an empty object.
        if (!json.is_object()) json = Dict::object();
        done(json, response.status, response.error, stopped);
    });
}

Clock& clock() {
    static Clock c;
    return c;
}

std::chrono::steady_clock::time_point now() {
    if (auto& c = clock()) return c();
    return std::chrono::steady_clock::now();
}

void cancel(const std::optional<std::string>& id) {
    if (auto& stops = otherStops()) stops(id);
    platform::main_queue().post([id] {
        Registry& r = registry();
        for (auto& [key, task] : r.tasks) {
            if (id && key != *id) continue;
            // The mark is set before the cancel, so the completion reports stopped whatever error
            // the task ends with.
            r.stopped.insert(key);
            task->cancel();
        }
    });
}

std::optional<std::string> devBase(const Dict& args) {
    if (!is_dev_build()) return std::nullopt;
    auto it = args.find("devURL");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    std::string url = it->get<std::string>();
    const std::string head = "http://127.0.0.1:";
    if (url.rfind(head, 0) != 0) return std::nullopt;
    size_t i = head.size(), digits = 0;
    while (i < url.size() && url[i] >= '0' && url[i] <= '9') ++i, ++digits;
    // One to five digits must be followed by "/" or the end: ":8080" and ":8080/x" pass, ":8080x"
    // and ":" do not. Only the number of digits is checked, not the port's value.
    if (digits == 0 || digits > 5 || (i < url.size() && url[i] != '/')) return std::nullopt;
    for (unsigned char c : url)
        if (c <= ' ' || c >= 0x7F) return std::nullopt;
    if (url.back() != '/') url += '/';
    return url;
}

// Walks the text one code point at a time and copies the bytes of those it keeps. "gpt-4.1 mini"
// becomes "gpt-4.1mini". Combining marks are neither letters nor numbers, so they are dropped, and
// `extra` can only allow ASCII characters.
std::string clean(const std::string& text, const std::string& extra) {
    std::string out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = utf8proc_ssize_t(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // an invalid byte: dropped
            ++p;
            --left;
            continue;
        }
        const auto cat = utf8proc_category(cp);
        const bool keep = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                          (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) ||
                          (cp < 0x80 && cp > 0 && extra.find(char(cp)) != std::string::npos);
        if (keep) out.append(reinterpret_cast<const char*>(p), size_t(n));
        p += n;
        left -= n;
    }
    return out;
}

std::vector<std::string> models(const Dict& args) {
    std::vector<std::string> out;
    auto it = args.find("models");
    if (it == args.end() || !it->is_array()) return out;
    for (const auto& m : *it) {
        if (!m.is_string()) continue;
        // Cleaning comes before the empty check, so a name made only of spaces is dropped too.
        // Duplicates stay.
        std::string c = clean(m.get<std::string>());
        if (!c.empty()) out.push_back(std::move(c));
    }
    return out;
}

std::string freshUUID() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // Sets the version 4 and variant bits of a random UUID and leaves the other bits alone: 0xAB
    // becomes 0x4B here, and 0xFF becomes 0xBF in the next line.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 dashes and the closing zero.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

void takeDevKey(std::optional<std::string>& slot, const Dict& args) {
    auto it = args.find("key");
    if (it != args.end() && it->is_string() && !it->get<std::string>().empty())
        slot = it->get<std::string>();
    else
        slot.reset();
}

std::string requestId(const Dict& args) {
    auto it = args.find("id");
    // An empty text counts as an id and is returned as it is.
    if (it != args.end() && it->is_string()) return it->get<std::string>();
    return freshUUID();
}

Dict stoppedReply() { return Dict{{"ok", false}, {"stopped", true}}; }

Dict noAnswerReply(const platform::HttpError& error) { return Dict{{"ok", false}, {"net", true}, {"msg", error.message}}; }

HandlerTable handlers() {
    HandlerTable t;
    t["aix.openai.status"] = [](const Dict&, Reply reply, Editor&) { reply(OpenAI::status()); };
    t["aix.openai.key"] = [](const Dict&, Reply reply, Editor& editor) { OpenAI::ask(editor, reply); };
    t["aix.openai.forget"] = [](const Dict&, Reply reply, Editor&) {
        OpenAI::forget();
        Log::w("GPT Image: the OpenAI key was removed");
        reply(OpenAI::status());
    };
    t["aix.openai.image"] = [](const Dict& args, Reply reply, Editor&) { OpenAI::image(args, reply); };
    t["aix.openai.text"] = [](const Dict& args, Reply reply, Editor&) { OpenAI::text(args, reply); };
    t["aix.gemini.text"] = [](const Dict& args, Reply reply, Editor&) { GeminiText::run(args, reply); };
    t["aix.cancel"] = [](const Dict& args, Reply reply, Editor&) {
        auto it = args.find("id");
        // A missing id, or one that is not text, cancels every registered request.
        cancel(it != args.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt);
        reply(Dict{{"ok", true}});
    };
    t["aix.devkey"] = [](const Dict& args, Reply reply, Editor&) {
        if (!is_dev_build()) return reply(fail("not here"));
        takeDevKey(OpenAI::devKey(), args);
        reply(OpenAI::status());
    };
    return t;
}

}  // namespace talvora::AIX
