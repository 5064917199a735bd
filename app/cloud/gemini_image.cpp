// "nb.run": one Gemini image request, its attempts (again on a new connection after an early network
// failure, again without the picture settings Google refused, the next model when the key may not use
// one), the answer with its picture and token usage, and the error replies.
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <regex>

#include "cloud/aix.h"
#include "cloud/cloud_text.h"
#include "cloud/gemini.h"
#include "platform/main_queue.h"
#include "shell/base/base64.h"
#include "shell/base/log.h"
#include "shell/img.h"

namespace talvora::Gemini {

using CloudText::formsUrl;
using CloudText::percentEncoded;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kEarly = std::chrono::seconds(8);
constexpr auto kRetryPause = std::chrono::milliseconds(800);

std::map<std::string, std::shared_ptr<platform::HttpTask>>& tasks() {
    static std::map<std::string, std::shared_ptr<platform::HttpTask>> t;  // main queue only
    return t;
}

struct NbCommand {
    std::string id, service, key, base;
    std::vector<std::string> models;
    Dict parts = Dict::array();
    size_t imageCount = 0;
    std::vector<std::string> skipped;
    bool retried = false;
    Clock::time_point start;
    Reply pageReply;

    void reply(Dict d) const {
        if (!skipped.empty()) d["skipped"] = skipped;
        pageReply(d);
    }
};

struct NbAttempt {
    size_t index = 0;
    Dict settings = Dict::object();
    Clock::time_point sent;
    std::string label;
};

void sendAttempt(const std::shared_ptr<NbCommand>& c, size_t index, Dict settings, bool freshConnection);

std::string nbText(const Dict& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The text form of a JSON number or text; "" for anything else.
std::string textForm(const Dict& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return "";
}

bool listOf(const Dict& v, bool (Dict::*is)() const) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!(e.*is)()) return false;
    return true;
}

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(AIX::now() - t).count();
}

std::string countText(const Dict& usage, const char* name) {
    auto it = usage.find(name);
    return it != usage.end() && it->is_number() ? it->dump() : "-";
}

void answered(const std::shared_ptr<NbCommand>& c, const NbAttempt& a, const Dict& json, long long ms) {
    tasks().erase(c->id);
    Dict candidate = Dict::object();
    auto cands = json.find("candidates");
    if (cands != json.end() && listOf(*cands, &Dict::is_object) && !cands->empty()) candidate = (*cands)[0];
    std::string data, mime = "image/png", text;
    bool picture = false;
    auto content = candidate.find("content");
    if (content != candidate.end() && content->is_object()) {
        auto parts = content->find("parts");
        if (parts != content->end() && listOf(*parts, &Dict::is_object)) {
            for (const auto& part : *parts) {
                auto thought = part.find("thought");
                if (thought != part.end() && thought->is_boolean() && thought->get<bool>()) continue;
                auto inl = part.find("inlineData");
                if (inl == part.end()) inl = part.find("inline_data");
                if (inl != part.end() && inl->is_object() && inl->contains("data") && (*inl)["data"].is_string()) {
                    data = (*inl)["data"].get<std::string>();
                    picture = true;
                    auto m = inl->find("mimeType");
                    if (m == inl->end()) m = inl->find("mime_type");
                    if (m != inl->end() && m->is_string()) mime = m->get<std::string>();
                    continue;
                }
                auto t = part.find("text");
                if (t != part.end() && t->is_string()) text += t->get<std::string>();
            }
        }
    }
    const std::string finish = nbText(candidate, "finishReason");
    std::string block;
    auto feedback = json.find("promptFeedback");
    if (feedback != json.end() && feedback->is_object()) block = nbText(*feedback, "blockReason");
    auto meta = json.find("usageMetadata");
    const Dict metadata = meta != json.end() && meta->is_object() ? *meta : Dict::object();

    Dict fields{{"model", c->models[a.index]}, {"service", c->service}};
    const Dict used = usage(metadata);
    if (!used.empty()) fields["usage"] = used;
    if (const std::string v = nbText(json, "modelVersion"); !v.empty()) fields["modelVersion"] = v;
    const std::string counts = "(tokens: " + countText(metadata, "promptTokenCount") + " in, " +
                               countText(metadata, "candidatesTokenCount") + " out";

    const auto bytes = picture ? base64Decode(data) : std::nullopt;
    const auto bitmap = bytes ? Img::cg(*bytes) : std::nullopt;
    if (bitmap) {
        const std::string thinking =
            metadata.contains("thoughtsTokenCount") ? ", " + textForm(metadata["thoughtsTokenCount"]) + " thinking" : "";
        Log::w("Nano Banana: " + a.label + " - " + std::to_string(bitmap->w) + "x" + std::to_string(bitmap->h) +
               " picture from " + std::to_string(c->imageCount) + " sent, in " + std::to_string(ms) + " ms " + counts +
               thinking + ")");
        fields.update(Dict{{"ok", true}, {"b64", data}, {"mime", mime}, {"w", bitmap->w}, {"h", bitmap->h},
                           {"text", CloudText::firstChars(text, 600)}, {"ms", ms}, {"sized", !a.settings.empty()}});
        return c->reply(fields);
    }
    const std::string reason = !block.empty() ? block : finish;
    Log::w("Nano Banana: " + a.label + " - no picture (" + reason + ") in " + std::to_string(ms) + " ms " + counts + ")");
    fields.update(Dict{{"ok", false}, {"finish", reason}, {"blocked", !block.empty()},
                       {"text", CloudText::firstChars(text, 600)}, {"msg", CloudText::firstChars(text, 300)}});
    c->reply(fields);
}

bool earlyCode(int code) {
    using namespace platform;
    return code == kHttpConnectionLost || code == kHttpEmptyAnswer || code == kHttpSendFailed ||
           code == kHttpCannotConnect || code == kHttpSecureFailed || code == kHttpCannotResolve || code == kHttpTimedOut;
}

void transportFailed(const std::shared_ptr<NbCommand>& c, const NbAttempt& a, const platform::HttpError& error) {
    if (error.code == platform::kHttpCancelled) {
        tasks().erase(c->id);
        Log::w("Nano Banana: " + a.label + " stopped");
        return c->reply(AIX::stoppedReply());
    }
    const auto since = AIX::now() - a.sent;
    if (!c->retried && since < kEarly && earlyCode(error.code)) {
        c->retried = true;
        Log::w("Nano Banana: " + a.label + " - " + error.message + " at once - sent again on a new connection");
        platform::main_queue().post_after(kRetryPause, [c, a] {
            if (!tasks().count(c->id)) {
                Log::w("Nano Banana: " + a.label + " stopped");
                return c->reply(AIX::stoppedReply());
            }
            sendAttempt(c, a.index, a.settings, true);
        });
        return;
    }
    tasks().erase(c->id);
    const long long secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    const bool timeout = error.code == platform::kHttpTimedOut;
    Log::w("Nano Banana: " + a.label + " - no answer (" + error.message + ")" +
           (timeout ? " after " + std::to_string(secs) + " s" : ""));
    c->reply(Dict{{"ok", false}, {"net", true}, {"timeout", timeout}, {"secs", secs}, {"msg", error.message}});
}

void refused(const std::shared_ptr<NbCommand>& c, const NbAttempt& a, const platform::HttpResponse& response,
             const Dict& json) {
    const long status = response.status;
    auto e = json.find("error");
    const Dict error = e != json.end() && e->is_object() ? *e : Dict::object();
    std::string statusText = error.contains("status") ? textForm(error["status"]) : "";
    if (!error.contains("status") && error.contains("code")) statusText = textForm(error["code"]);
    std::string reason;
    auto details = error.find("details");
    if (details != error.end() && listOf(*details, &Dict::is_object))
        for (const auto& d : *details)
            if (d.contains("reason") && d["reason"].is_string()) reason = d["reason"].get<std::string>();
    std::string message = nbText(error, "message");
    if (message.empty()) message = CloudText::reasonPhrase(status);

    static const std::regex settingsNamed("imageConfig|image_config|imageSize|image_size|aspectRatio|aspect_ratio");
    static const std::regex modelClosed(
        "not found|not supported|does not exist|is not available|unknown model|invalid model", std::regex::icase);
    if (status == 400 && !a.settings.empty() && std::regex_search(message, settingsNamed)) {
        Log::w("Nano Banana: " + a.label + " - Google refused the shape / size settings (" +
               CloudText::firstChars(message, 160) + ") - again without them");
        platform::main_queue().post([c, a] { sendAttempt(c, a.index, Dict::object(), false); });
        return;
    }
    if (a.index + 1 < c->models.size() && (status == 404 || (status == 400 && std::regex_search(message, modelClosed)))) {
        Log::w("Nano Banana: " + a.label + " - not open to this key (" + CloudText::firstChars(message, 120) +
               ") - trying " + c->models[a.index + 1]);
        c->skipped.push_back(c->models[a.index]);
        platform::main_queue().post([c, a] { sendAttempt(c, a.index + 1, a.settings, false); });
        return;
    }
    tasks().erase(c->id);
    const auto wait = retryAfter(response, error);
    Log::w("Nano Banana: " + a.label + " - HTTP " + std::to_string(status) + " " + statusText + " " + reason + " " +
           CloudText::firstChars(message, 200) +
           (wait ? " (Google: wait " + std::to_string(std::llround(*wait)) + " s)" : ""));
    Dict out{{"ok", false}, {"http", status}, {"status", statusText}, {"reason", reason},
             {"msg", message}, {"service", c->service}};
    if (wait) out["retryAfter"] = *wait;
    c->reply(out);
}

void sendAttempt(const std::shared_ptr<NbCommand>& c, size_t index, Dict settings, bool freshConnection) {
    NbAttempt a;
    a.index = index;
    a.settings = std::move(settings);
    const std::string& model = c->models[index];
    a.label = model;
    if (a.settings.contains("imageSize")) a.label += " " + a.settings["imageSize"].get<std::string>();
    if (c->service == "express") a.label += " (express mode)";

    std::string url = c->base + model + ":generateContent";
    if (!formsUrl(url)) return c->reply(fail("Bad address"));
    if (c->service == "express") url += "?key=" + percentEncoded(c->key);

    Dict config{{"responseModalities", {"TEXT", "IMAGE"}}};
    if (!a.settings.empty()) config["imageConfig"] = a.settings;
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    const bool big = a.settings.contains("imageSize") && a.settings["imageSize"] == "4K";
    request.idle_timeout = big ? timeouts().big : timeouts().normal;
    request.total_timeout = timeouts().transfer;
    request.fresh_connection = freshConnection;
    request.headers.emplace_back("Content-Type", "application/json");
    if (c->service != "express") request.headers.emplace_back("x-goog-api-key", c->key);
    request.body = toJSON(Dict{{"contents", {{{"role", "user"}, {"parts", c->parts}}}}, {"generationConfig", config}});

    a.sent = AIX::now();
    tasks()[c->id] = platform::http().start(std::move(request), [c, a](platform::HttpResponse response) {
        const long long ms = msSince(c->start);
        if (response.error) return transportFailed(c, a, *response.error);
        Dict json = parse_json(response.body);
        if (!json.is_object()) json = Dict::object();
        if (response.status == 200) return answered(c, a, json, ms);
        refused(c, a, response, json);
    });
}

std::optional<double> wholeNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v < 0 ? 0.0 : v;
}

}  // namespace

Timeouts& timeouts() {
    static Timeouts t;
    return t;
}

size_t running() { return tasks().size(); }

void cancel() {
    auto all = std::move(tasks());
    tasks().clear();
    for (auto& [id, task] : all) task->cancel();
}

Dict usage(const Dict& metadata) {
    Dict out = Dict::object();
    if (!metadata.is_object()) return out;
    for (const char* name : {"promptTokenCount", "candidatesTokenCount", "totalTokenCount", "thoughtsTokenCount",
                             "cachedContentTokenCount", "toolUsePromptTokenCount"}) {
        auto it = metadata.find(name);
        if (it != metadata.end() && it->is_number()) out[name] = it->get<long long>();
    }
    if (auto it = metadata.find("trafficType"); it != metadata.end() && it->is_string()) out["trafficType"] = *it;
    for (const char* name : {"promptTokensDetails", "candidatesTokensDetails", "cacheTokensDetails"}) {
        auto it = metadata.find(name);
        if (it == metadata.end() || !listOf(*it, &Dict::is_object)) continue;
        Dict list = Dict::array();
        for (const auto& e : *it) {
            auto count = e.find("tokenCount");
            list.push_back(Dict{{"modality", nbText(e, "modality")},
                                {"tokenCount", count != e.end() && count->is_number() ? count->get<long long>() : 0}});
        }
        out[name] = list;
    }
    return out;
}

std::optional<double> retryAfter(const platform::HttpResponse& response, const Dict& error) {
    for (const auto& [name, value] : response.headers) {
        if (response.status == 0 || strcasecmp(name.c_str(), "Retry-After") != 0) continue;
        const size_t a = value.find_first_not_of(" \t");
        if (a == std::string::npos) break;
        const std::string rest = value.substr(a, value.find_last_not_of(" \t") - a + 1);
        if (auto n = wholeNumber(rest)) return n;
        std::tm tm{};
        const char* end = strptime(rest.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        if (end && *end == '\0') {
            const double secs = std::difftime(timegm(&tm), std::time(nullptr));
            return secs < 0 ? 0.0 : secs;
        }
        break;
    }
    auto details = error.find("details");
    if (details != error.end() && listOf(*details, &Dict::is_object)) {
        for (const auto& d : *details) {
            auto delay = d.find("retryDelay");
            if (delay == d.end() || !delay->is_string()) continue;
            std::string t = delay->get<std::string>();
            const size_t a = t.find_first_not_of("s ");
            t = a == std::string::npos ? "" : t.substr(a, t.find_last_not_of("s ") - a + 1);
            if (auto n = wholeNumber(t)) return n;
        }
    }
    return std::nullopt;
}

void run(const Dict& args, const Reply& reply) {
    auto c = std::make_shared<NbCommand>();
    c->id = AIX::requestId(args);
    c->pageReply = reply;
    std::optional<std::string> dev;
    if (AIX::devBase(args)) dev = args.at("devURL").get<std::string>();
    const auto key = stored();
    if (!key) return reply(Dict{{"ok", false}, {"nokey", true}, {"msg", kNoKey}});
    c->key = key->key;
    c->service = key->service;

    std::vector<std::string> names;
    auto models = args.find("models");
    if (models != args.end() && listOf(*models, &Dict::is_string))
        for (const auto& m : *models) names.push_back(m.get<std::string>());
    else
        names.push_back(nbText(args, "model"));
    for (const auto& n : names)
        if (std::string m = AIX::clean(n, "-."); !m.empty()) c->models.push_back(std::move(m));
    if (c->models.empty()) return reply(fail("No model"));

    // A developer service that names no service has no address: nothing is sent.
    const auto base = host(c->service);
    if (!base) return reply(fail("Bad address"));
    c->base = dev ? *dev + (c->service == "express" ? kExpressPath : "") : *base;

    c->parts.push_back(Dict{{"text", nbText(args, "prompt")}});
    auto images = args.find("images");
    if (images != args.end() && listOf(*images, &Dict::is_object)) {
        c->imageCount = images->size();
        for (const auto& entry : *images) {
            if (!entry.contains("b64") || !entry["b64"].is_string()) continue;
            const std::string mime = entry.contains("mime") && entry["mime"].is_string() ? entry["mime"].get<std::string>()
                                                                                        : "image/jpeg";
            c->parts.push_back(Dict{{"inlineData", {{"mimeType", mime}, {"data", entry["b64"]}}}});
        }
    }
    Dict settings = Dict::object();
    if (const std::string v = nbText(args, "aspect"); !v.empty()) settings["aspectRatio"] = v;
    if (const std::string v = nbText(args, "size"); !v.empty()) settings["imageSize"] = v;
    c->start = AIX::now();
    sendAttempt(c, 0, settings, false);
}

}  // namespace talvora::Gemini
