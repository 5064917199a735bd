// "bfl.image": submission, polling on main-queue timers, the picture download and the check of the
// addresses the provider hands back.
#include <charconv>
#include <memory>
#include <regex>

#include "cloud/aix.h"
#include "cloud/bfl.h"
#include "cloud/cloud_text.h"
#include "platform/main_queue.h"
#include "shell/base/base64.h"
#include "shell/base/log.h"
#include "shell/img.h"

namespace talvora::BFL {

namespace {

// `stop` marks only ids that are live, and `finish` erases an id from both sets together, so no
// mark outlives its task. Between two polls nothing is registered in AIX, so a stop that arrives
// in that pause is remembered only here.
struct Ids {
    std::set<std::string> live, stopped;  // main queue only
};

Ids& ids() {
    static Ids s;
    return s;
}

// State of one picture from submission to reply. The callbacks and timers share it through
// `TaskPtr`, which keeps it alive while one of them is pending. The three amounts stay null unless
// the submission answer gives numbers, and `transient` counts failed polls in a row.
struct FluxTask {
    std::string id, what, model, key, pollUrl;
    Dict args;
    Reply reply;
    std::chrono::steady_clock::time_point start;
    Dict cost = nullptr, inMP = nullptr, outMP = nullptr;
    int transient = 0;
};
using TaskPtr = std::shared_ptr<FluxTask>;

std::string fluxText(const Dict& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A JSON value as people read it: text as it is, anything else as JSON.
std::string printed(const Dict& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

struct Address {
    std::string scheme, host;
};

// Splits an absolute http(s) address; nothing when it is not one.
std::optional<Address> address(const std::string& url) {
    // The whole text must match. The host may hold only letters, digits, dots and dashes, so an
    // address with a user name or a bracketed IPv6 host gives nothing. The host keeps its letter
    // case; `trusted` lowers it before comparing.
    static const std::regex shape(
        "^(https?)://([A-Za-z0-9.-]+)(:[0-9]{1,5})?(/[A-Za-z0-9._~:/?#@!$&'()*+,;=%-]*)?$");
    std::smatch m;
    if (!std::regex_match(url, m, shape)) return std::nullopt;
    return Address{m[1].str(), m[2].str()};
}

// Common end of every submitted task. Callers return right after it, so the page gets one reply
// per task. The reply is already built when this is posted, so a stop that arrives in between no
// longer changes it.
void finish(const TaskPtr& t, Dict reply) {
    platform::main_queue().post([t, reply = std::move(reply)] {
        ids().live.erase(t->id);
        ids().stopped.erase(t->id);
        t->reply(reply);
    });
}

bool stoppedNow(const TaskPtr& t) { return ids().stopped.count(t->id) > 0; }

void stoppedEnd(const TaskPtr& t) {
    Log::w("FLUX: " + t->what + " stopped");
    finish(t, Dict{{"ok", false}, {"stopped", true}});
}

Dict netReply(const platform::HttpError& error) { return Dict{{"ok", false}, {"net", true}, {"msg", error.message}}; }

// Counts from before the submission, so waiting and polling are included; it follows the clock
// that tests can replace.
long long msOf(const TaskPtr& t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(AIX::now() - t->start).count();
}

std::string creditsText(const Dict& cost) {
    if (!cost.is_number()) return "?";
    const double v = cost.get<double>();
    char buf[64];
    // Writes the shortest text that reads back as the same number. A whole number comes out
    // without a point and gets one below: 4 becomes "4.0", while 3.5 stays "3.5".
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// Declared early because `pollAnswer` schedules `poll`, and `poll` hands its answer to
// `pollAnswer`.
void poll(const TaskPtr& t);

void fetch(const TaskPtr& t, const std::string& url) {
    // Built by hand instead of with `request`, so the user's key is not sent along with the
    // download. The idle limit is 300 seconds here instead of the usual 60.
    platform::HttpRequest r;
    r.url = url;
    r.idle_timeout = std::chrono::seconds(300);
    AIX::sendRaw(t->id, std::move(r), [t](const platform::HttpResponse& response, bool) {
        if (stoppedNow(t)) return stoppedEnd(t);
        if (response.error) return finish(t, netReply(*response.error));
        const std::string& b = response.body;
        // Status 200 is not enough: the body must also decode as a picture, so an error page sent
        // with 200 ends as not fetched.
        const auto bitmap = response.status == 200 && !b.empty() ? Img::cg(b) : std::nullopt;
        if (!bitmap) {
            Log::w("FLUX: " + t->what + " - the picture could not be fetched (HTTP " + std::to_string(response.status) + ")");
            return finish(t, fail(kNotFetched));
        }
        // The type comes from the first bytes, not from the answer's headers. A body that decoded
        // but starts with neither signature is reported as WebP.
        const std::string mime = b.rfind("\x89PNG", 0) == 0 ? "image/png" : b.rfind("\xFF\xD8", 0) == 0 ? "image/jpeg"
                                                                                                       : "image/webp";
        Log::w("FLUX: " + t->what + " - " + std::to_string(bitmap->w) + "x" + std::to_string(bitmap->h) + " in " +
               std::to_string(msOf(t)) + " ms, " + creditsText(t->cost) + " credits");
        finish(t, Dict{{"ok", true}, {"b64", base64Encode(b)}, {"mime", mime}, {"w", bitmap->w}, {"h", bitmap->h},
                       {"ms", msOf(t)}, {"model", t->model}, {"cost", t->cost}, {"inMP", t->inMP}, {"outMP", t->outMP}});
    });
}

void pollAnswer(const TaskPtr& t, const Dict& json, long status, const std::optional<platform::HttpError>& error,
                bool cancelled) {
    // Checked before the error, because a cancelled request can carry an error too and would
    // otherwise be counted as transient and polled again.
    if (cancelled || stoppedNow(t)) return stoppedEnd(t);
    // Network errors, 5xx and 429 may pass. The first and second in a row each wait 1.5 seconds
    // and poll again; the third ends the task with that error.
    if (error || status > 499 || status == 429) {
        if (++t->transient < 3) {
            platform::main_queue().post_after(kAfterTransient, [t] { poll(t); });
            return;
        }
        return finish(t, error ? netReply(*error) : errorReply(json, status));
    }
    // An answer that got through starts the count afresh, so failures spread over a long task do
    // not add up.
    t->transient = 0;
    if (status != 200) {
        Log::w("FLUX: " + t->what + " - result HTTP " + std::to_string(status));
        return finish(t, errorReply(json, status));
    }
    const std::string word = fluxText(json, "status");
    if (word == "Ready") {
        std::string sample;
        auto result = json.find("result");
        if (result != json.end() && result->is_object()) sample = fluxText(*result, "sample");
        // The picture's address comes from the provider, so it is fetched only after `trusted`
        // accepts it; a missing or refused one ends as no picture.
        if (address(sample) && trusted(sample, t->args)) return fetch(t, sample);
        return finish(t, fail(kNoPicture));
    }
    // The two words are told apart for the page as "request" and "content". The page gets the
    // reasons as a list; the joined text is only for the log.
    if (word == "Request Moderated" || word == "Content Moderated") {
        std::vector<std::string> reasons;
        auto details = json.find("details");
        if (details != json.end() && details->is_object()) {
            auto list = details->find("Moderation Reasons");
            if (list != details->end() && list->is_array())
                for (const auto& r : *list)
                    if (r.is_string()) reasons.push_back(r.get<std::string>());
        }
        std::string joined;
        for (const auto& r : reasons) joined += (joined.empty() ? "" : ", ") + r;
        Log::w("FLUX: " + t->what + " - " + word + " " + joined);
        return finish(t, Dict{{"ok", false}, {"moderated", word == "Request Moderated" ? "request" : "content"},
                              {"reasons", reasons}, {"cost", t->cost}});
    }
    if (word == "Error" || word == "Failed" || word == "Task not found") {
        Log::w("FLUX: " + t->what + " - " + word);
        std::string msg = word;
        auto details = json.find("details");
        if (details != json.end() && !details->is_null()) {
            // The details can be of any JSON type. Text is shown as it is and anything else as
            // JSON, cut to 300 characters; empty text leaves the status word alone.
            const std::string text = printed(*details);
            if (!text.empty()) msg += ": " + CloudText::firstChars(text, 300);
        }
        return finish(t, Dict{{"ok", false}, {"msg", msg}, {"failed", word}});
    }
    // Any other word, even a missing one, counts as still working. The time limit in `poll` is
    // what ends a task whose status never settles.
    platform::main_queue().post_after(kNextPoll, [t] { poll(t); });
}

void poll(const TaskPtr& t) {
    if (stoppedNow(t)) return stoppedEnd(t);
    // The limit is tested only before a poll is sent, so an answer already under way may still
    // arrive later and be used.
    if (AIX::now() - t->start > kTaskLimit) {
        Log::w("FLUX: " + t->what + " - not ready in 6 min");
        return finish(t, Dict{{"ok", false}, {"timeout", true}, {"secs", kTaskLimit.count()}, {"cost", t->cost}});
    }
    // Each poll runs under the task's own id, so `AIX::cancel` with that id reaches whichever
    // request is running at the moment.
    AIX::send(t->id, request(t->pollUrl, t->key, nullptr),
              [t](const Dict& json, long status, const std::optional<platform::HttpError>& error, bool cancelled) {
                  pollAnswer(t, json, status, error, cancelled);
              });
}

void submitted(const TaskPtr& t, const Dict& json, long status, const std::optional<platform::HttpError>& error,
               bool cancelled) {
    if (cancelled || stoppedNow(t)) return stoppedEnd(t);
    // Unlike a failed poll, a failed submission is not tried again.
    if (error) {
        Log::w("FLUX: " + t->what + " - no answer (" + error->message + ")");
        return finish(t, netReply(*error));
    }
    if (status != 200) {
        const Dict reply = errorReply(json, status);
        Log::w("FLUX: " + t->what + " - HTTP " + std::to_string(status) + " " +
               CloudText::firstChars(reply["msg"].get<std::string>(), 200));
        return finish(t, reply);
    }
    // A missing amount, or one that is not a number, leaves the field null, and null is what the
    // page then gets.
    for (auto [name, into] : {std::pair{"cost", &t->cost}, {"input_mp", &t->inMP}, {"output_mp", &t->outMP}})
        if (json.contains(name) && json[name].is_number()) *into = json[name];
    std::string url = fluxText(json, "polling_url");
    // Without a usable polling address, one is built from the task id: "abc-1" gives the base plus
    // "v1/get_result?id=abc-1". A missing id reads as empty text, fails the pattern and leaves the
    // address empty, which ends as no task below.
    if (!address(url)) {
        // The provider's task id goes into the address only when it is a plain identifier.
        static const std::regex plainId("^[A-Za-z0-9_-]{1,128}$");
        const std::string id = fluxText(json, "id");
        url = std::regex_match(id, plainId) ? base(t->args) + "v1/get_result?id=" + id : "";
    }
    // Each poll carries the user's key, so the address must pass `trusted` first, the built one
    // included. A well-formed address on a foreign host does not fall back to the task id; the
    // task ends.
    if (address(url) && trusted(url, t->args)) {
        t->pollUrl = url;
        platform::main_queue().post_after(kFirstPoll, [t] { poll(t); });
        return;
    }
    Log::w("FLUX: " + t->what + " - no polling address in the answer");
    finish(t, fail(kNoTask));
}

// Makes the log label of a task, such as "flux-2-pro 1024x768 with 2 pictures + mask". A missing
// size shows as "-", and the prompt is left out.
std::string describe(const std::string& model, const Dict& body) {
    auto dim = [&body](const char* name) { return body.contains(name) ? printed(body[name]) : std::string("-"); };
    std::string d = model + " " + dim("width") + "x" + dim("height");
    size_t pictures = 0;
    for (const auto& [k, v] : body.items())
        if (k.rfind("input_image", 0) == 0 || k == "image") ++pictures;
    if (pictures) d += " with " + std::to_string(pictures) + " picture" + (pictures == 1 ? "" : "s");
    if (body.contains("mask")) d += " + mask";
    if (body.contains("mode") && body["mode"].is_string()) d += " (" + body["mode"].get<std::string>() + ")";
    return d;
}

// Takes either a ready "body", from which only the names in `fields` are copied with their values
// unchanged, or the simple form with a prompt, pictures and numbers. Both ask for PNG unless the
// ready body names a format.
Dict bodyOf(const Dict& args) {
    Dict body = Dict::object();
    auto given = args.find("body");
    if (given != args.end() && given->is_object()) {
        for (const auto& [k, v] : given->items())
            if (fields().count(k)) body[k] = v;
        if (!body.contains("output_format")) body["output_format"] = "png";
        return body;
    }
    body["prompt"] = fluxText(args, "prompt");
    body["output_format"] = "png";
    auto images = args.find("images");
    if (images != args.end() && images->is_array()) {
        int k = 0;
        for (const auto& img : *images) {
            if (!img.is_string()) continue;
            // Only text entries are counted, so a skipped one leaves no gap in the numbering. The
            // first becomes "input_image", the second "input_image_2" and the eighth
            // "input_image_8"; the rest are left out.
            if (++k > 8) break;
            body[k == 1 ? std::string("input_image") : "input_image_" + std::to_string(k)] = img;
        }
    }
    for (const char* name : {"width", "height", "seed"}) {
        auto it = args.find(name);
        if (it == args.end() || !it->is_number()) continue;
        const double v = it->get<double>();
        // The range is checked before the cast, which would be undefined for a number too large
        // for the type. Fractions are cut, so 1024.7 becomes 1024, and anything below 1, a seed of
        // 0 included, is not sent.
        if (v >= 1 && v < 9e15) body[name] = static_cast<long long>(v);
    }
    return body;
}

}  // namespace

// `image` accepts only these names, letter for letter, and puts them into the address after "v1/",
// slashes included.
const std::set<std::string>& models() {
    static const std::set<std::string> m = {"flux-2-pro",        "flux-2-max",       "flux-2-flex",
                                            "flux-2-pro-preview", "flux-tools/outpainting-v1", "flux-pro-1.0-fill",
                                            "flux-tools/erase-v1"};
    return m;
}

const std::set<std::string>& fields() {
    static const std::set<std::string> f = [] {
        std::set<std::string> s = {"prompt", "input_image", "image", "mask", "width", "height", "seed",
                                   "reference_offset_x", "reference_offset_y", "auto_crop", "mode", "steps",
                                   "guidance", "output_format", "prompt_upsampling", "dilate_pixels"};
        // The upper end matches the limit of eight pictures in `bodyOf`; change both together.
        for (int k = 2; k <= 8; ++k) s.insert("input_image_" + std::to_string(k));
        return s;
    }();
    return f;
}

size_t live() { return ids().live.size(); }

// Both results end in "/", so callers append "v1/..." directly.
std::string base(const Dict& args) {
    if (auto dev = AIX::devBase(args)) return *dev;
    return kHost;
}

platform::HttpRequest request(const std::string& url, const std::optional<std::string>& key, const Dict* body) {
    platform::HttpRequest r;
    r.url = url;
    r.idle_timeout = AIX::kRequestIdle;
    r.headers.emplace_back("accept", "application/json");
    if (key) r.headers.emplace_back("x-key", *key);
    if (body) {
        r.method = "POST";
        r.headers.emplace_back("Content-Type", "application/json");
        const std::string text = toJSON(*body);
        // A body with fields cannot be written as "{}", so that text means it could not be turned
        // into JSON; it is then not sent.
        if (text != "{}" || body->empty()) r.body = text;
    }
    return r;
}

Dict errorReply(const Dict& json, long status) {
    std::string text;
    auto detail = json.find("detail");
    if (detail != json.end() && detail->is_string()) {
        text = detail->get<std::string>();
    } else if (detail != json.end() && detail->is_array() && !detail->empty() &&
               std::all_of(detail->begin(), detail->end(), [](const Dict& d) { return d.is_object(); })) {
        // Each entry gives its message, led by the last part of its location: ["body", "width"]
        // with "too large" becomes "width: too large". Entries without a text message are skipped,
        // and the rest are joined with "; ".
        for (const auto& d : *detail) {
            if (!d.contains("msg") || !d["msg"].is_string()) continue;
            std::string item;
            auto loc = d.find("loc");
            if (loc != d.end() && loc->is_array() && !loc->empty()) item = printed(loc->back()) + ": ";
            item += d["msg"].get<std::string>();
            text += (text.empty() ? "" : "; ") + item;
        }
    } else if (json.contains("message") && json["message"].is_string()) {
        text = json["message"].get<std::string>();
    }
    // Keeps "msg" from being left empty by an answer that explains nothing. `submitted` reads
    // "msg" as text without checking, so this reply must go on carrying it.
    if (text.empty()) text = CloudText::reasonPhrase(status);
    return Dict{{"ok", false}, {"http", status}, {"msg", CloudText::firstChars(text, 600)}};
}

bool trusted(const std::string& url, const Dict& args) {
    const auto a = address(url);
    if (!a) return false;
    // Plain HTTP to the local machine passes only when the same arguments name a valid test
    // address in a developer build.
    if (AIX::devBase(args) && a->scheme == "http" && a->host == "127.0.0.1") return true;
    if (a->scheme != "https") return false;
    std::string host = a->host;
    for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string domain : {kApiDomain, kDeliveryDomain}) {
        if (host == domain) return true;
        // Accepts subdomains. The character before the domain must be a dot, so "cdn." in front of
        // it passes and "my" glued to it does not.
        if (host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
            host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

// Only sets marks and cancels no request itself. The task ends at its next check, when an answer
// arrives or the next poll is due. An unknown id is ignored.
void stop(const std::optional<std::string>& id) {
    platform::main_queue().post([id] {
        Ids& s = ids();
        if (!id) {
            s.stopped.insert(s.live.begin(), s.live.end());
        } else if (s.live.count(*id)) {
            s.stopped.insert(*id);
        }
    });
}

void image(const Dict& args, const Reply& reply) {
    auto t = std::make_shared<FluxTask>();
    t->id = AIX::requestId(args);
    // The checks from here to the address reply directly, before the id becomes live, so they need
    // no `finish`.
    const auto key = stored();
    if (!key) return reply(Dict{{"ok", false}, {"nokey", true}, {"msg", kNoKey}});
    t->key = *key;
    t->model = fluxText(args, "model");
    if (!models().count(t->model)) return reply(fail("Unknown FLUX model"));
    const std::string url = base(args) + "v1/" + t->model;
    if (!address(url)) return reply(fail("Bad address"));
    const Dict body = bodyOf(args);
    t->what = describe(t->model, body);
    t->args = args;
    t->reply = reply;
    t->start = AIX::now();
    // Must be posted before the submission: an id that became live after its task had finished
    // would never be erased.
    platform::main_queue().post([id = t->id] { ids().live.insert(id); });
    // `request` writes the body out as text at once, so passing a pointer to the local is enough.
    AIX::send(t->id, request(url, t->key, &body),
              [t](const Dict& json, long status, const std::optional<platform::HttpError>& error, bool cancelled) {
                  submitted(t, json, status, error, cancelled);
              });
}

}  // namespace talvora::BFL
