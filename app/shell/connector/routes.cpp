// The connector's checks and routes, forwarding into the page, and the open-file tool.
#include "shell/connector/connector.h"

#include <pwd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/platform_words.h"
#include "shell/connector/token.h"

namespace talvora {

namespace fs = std::filesystem;
using namespace connector;

namespace connector {

const char* const kPageScript =
    "if (!window.Yusk || !Yusk.MCP) return {ok: false, notReady: true}; return await Yusk.MCP.call(name, input);";

namespace {

const char* const kFallbackBody = R"({"ok":false,"error":"The answer could not be written as JSON"})";
const char* const kUsage = "Use GET /api/talvora/status or POST /api/talvora/call {name, input}";
const char* const kLate = "TALVORA did not finish in time - it may still be working; ask talvora_status again";
const char* const kNoToken =
    "TALVORA's connector token is missing or wrong: send \"Authorization: Bearer\" with the token from its "
    "connector-token file";
const char* const kNotJSON = "The request is not JSON: send {\"name\": tool, \"input\": {...}}";
const char* const kNoName = "The request names no tool: send {\"name\": tool, \"input\": {...}}";
const char* const kTooDeep =
    "The request nests arrays and objects deeper than 256 levels: send a flatter {\"name\": tool, \"input\": {...}}";
const char* const kNoChallenge = "Send X-Talvora-Challenge with 64 hexadecimal digits";
const char* const kHelloPath = "/api/talvora/hello";

constexpr std::array<const char*, 13> kPictureExtensions = {"png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff",
                                                             "heic", "heif", "webp", "psd", "pdf", "avif"};

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trim_blanks(const std::string& text) {
    const size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

// "~" and "~/…" become the home folder, "~user/…" that user's home; anything else stays.
std::string expand_tilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const size_t slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = globals().home.string();
    } else {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return path;
        home = found->pw_dir;
    }
    if (home.empty()) return path;
    return slash == std::string::npos ? home : home + path.substr(slash);
}

std::string string_member(const Dict& table, const char* key) {
    const auto it = table.find(key);
    return it != table.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Table error(const std::string& sentence) { return Table{{"ok", false}, {"error", sentence}}; }

std::string answer(int status, const Table& table) {
    std::string body = toJSON(table);
    // toJSON gives "{}" for what it cannot write; only a truly empty table may go out as "{}".
    if (body == "{}" && !(table.is_object() && table.empty())) body = kFallbackBody;
    const char* reason = status == 200   ? " OK"
                         : status == 400 ? " Bad Request"
                         : status == 401 ? " Unauthorized"
                                         : " Forbidden";
    std::string out = "HTTP/1.1 " + std::to_string(status) + reason + "\r\n";
    out += "Content-Type: application/json\r\n";
    if (status == 401) out += "WWW-Authenticate: Bearer\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

std::chrono::milliseconds wait_for(const std::string& name) {
    const bool long_work =
        name.find("prompt") != std::string::npos || name.find("generative") != std::string::npos;
    return long_work ? std::chrono::milliseconds(kLongWait) : std::chrono::milliseconds(kCallWait);
}

}  // namespace connector

namespace {

// One forwarded call, touched on the main thread only.
struct Call {
    std::shared_ptr<ConnectorPage> page;
    Dict arguments;  // {"name": tool, "input": table}, bound to the script's parameters
    bool answered = false;
    TableReply reply;

    void finish(Table table) {
        if (answered) return;
        answered = true;
        // Move the reply out first: it may hold the last reference to this call.
        TableReply r = std::move(reply);
        reply = nullptr;
        r(std::move(table));
    }
};

void attempt(const std::shared_ptr<Call>& call, int n) {
    call->page->call_async(kPageScript, call->arguments, [call, n](PageAnswer result) {
        auto retry = [call, n] {
            platform::main_queue().post_after(kRetryDelay, [call, n] { attempt(call, n + 1); });
        };
        if (result.failed) {
            if (n >= kLastAttempt) {
                call->finish(error("The page did not answer (" + result.error + ")"));
            } else {
                retry();
            }
            return;
        }
        Table table = result.value.is_object() ? std::move(result.value) : error("No answer from the page");
        const auto ready = table.find("notReady");
        if (ready != table.end() && *ready == true && n < kLastAttempt) {
            retry();
            return;
        }
        call->finish(std::move(table));
    });
}

void ask_on_main(ConnectorHost& host, const std::string& name, Dict input, std::chrono::milliseconds wait,
                 TableReply reply) {
    auto call = std::make_shared<Call>();
    call->page = host.front_page();
    if (!call->page) call->page = host.new_editor_page();
    if (!input.is_object()) input = Dict::object();
    call->arguments = Dict{{"name", name}, {"input", std::move(input)}};
    call->reply = std::move(reply);
    if (!call->page) {
        call->finish(error("The page did not answer (no editor could be opened)"));
        return;
    }
    platform::main_queue().post_after(wait, [call] { call->finish(error(kLate)); });
    attempt(call, 0);
}

void check_open(const std::shared_ptr<Connector::Core>& core, const std::string& stem, int n, TableReply reply) {
    ask_on_main(*core->host, "talvora_status", Dict::object(), kCheckWait,
                [core, stem, n, reply = std::move(reply)](Table status) mutable {
                    const auto open = status.find("open");
                    const bool shown = open != status.end() && *open == true &&
                                       string_member(status, "name").rfind(stem, 0) == 0;
                    if (shown || n >= kLastAttempt) {
                        reply(std::move(status));
                        return;
                    }
                    platform::main_queue().post_after(kCheckDelay, [core, stem, n, reply = std::move(reply)] {
                        check_open(core, stem, n + 1, reply);
                    });
                });
}

}  // namespace

std::set<std::string> Connector::hosts() const {
    const std::string p = std::to_string(port());
    return {"127.0.0.1", "127.0.0.1:" + p, "localhost", "localhost:" + p};
}

void Connector::ask(const std::string& name, Dict input, std::chrono::milliseconds wait, TableReply reply) {
    std::shared_ptr<Core> core = core_;
    platform::main_queue().post([core, name, input = std::move(input), wait, reply = std::move(reply)]() mutable {
        ask_on_main(*core->host, name, std::move(input), wait, std::move(reply));
    });
}

void Connector::openFile(const Dict& input, TableReply reply) {
    const std::string trimmed = trim_blanks(string_member(input, "path"));
    const std::string expanded = expand_tilde(trimmed);
    std::error_code ec;
    const fs::path file(expanded);
    if (expanded.empty() || expanded[0] != '/' || !fs::exists(file, ec) || fs::is_directory(file, ec)) {
        reply(error("No such file: " + trimmed));
        return;
    }
    std::string ext = file.extension().string();
    if (!ext.empty()) ext = lower(ext.substr(1));
    if (std::find(kPictureExtensions.begin(), kPictureExtensions.end(), ext) == kPictureExtensions.end()) {
        reply(error("Not a picture file TALVORA opens (." + ext + ")"));
        return;
    }
    std::shared_ptr<Core> core = core_;
    const std::string stem = file.stem().string();
    platform::main_queue().post([core, file, stem, reply = std::move(reply)]() mutable {
        core->host->open_file(file, [core, file, stem, reply = std::move(reply)](std::optional<std::string> failure) {
            if (failure) {
                // Answered as the failure it is, not with the status of whatever picture is shown.
                reply(error("TALVORA could not open " + file.string() + ": " + *failure));
                return;
            }
            platform::main_queue().post_after(kOpenDelay, [core, stem, reply] { check_open(core, stem, 0, reply); });
        });
    });
}

namespace {

// The save tool writes where its "path" or "dir" says; a relative one has no meaning for a program that
// is not in any folder of ours. Nothing when the input may go to the page (a leading "~" expanded in it).
std::optional<std::string> save_refusal(Dict& input) {
    for (const char* key : {"path", "dir"}) {
        const auto it = input.find(key);
        if (it == input.end() || !it->is_string()) continue;
        const std::string trimmed = trim_blanks(it->get<std::string>());
        if (trimmed.empty()) continue;
        const std::string expanded = expand_tilde(trimmed);
        if (expanded[0] != '/')
            return "talvora_save needs a full path, starting with / or ~ (\"" + trimmed + "\" is relative)";
        *it = expanded;
    }
    return std::nullopt;
}

}  // namespace

std::string Connector::token() const {
    std::lock_guard<std::mutex> lock(token_mutex_);
    return token_;
}

std::optional<std::string> Connector::check_token() const {
    if (config_.token_file.empty()) return std::nullopt;
    const fs::path& file = config_.token_file;
    std::lock_guard<std::mutex> lock(token_mutex_);
    if (auto loose = token_file_private(file)) {
        // Whoever could read the file may hold the token: it is never accepted again.
        const std::optional<std::string> fresh = new_token();
        token_ = fresh.value_or("");
        token_unwritten_ = true;
        if (fresh && !write_token(file, *fresh)) {
            token_unwritten_ = false;
            Log::w("connector: its token file " + file.string() + " was open to others - a new token replaces it");
            return "TALVORA's connector token file " + file.string() +
                   " was open to others (it, or its folder, was changed), so its token was replaced: the new one "
                   "is in the same file";
        }
        Log::w("connector: its token file " + file.string() + " was open to others and no new token could be written");
        return *loose;
    }
    // A new token that could not be written before goes into the file once it is private again.
    if (token_unwritten_ && !token_.empty() && !write_token(file, token_)) token_unwritten_ = false;
    return std::nullopt;
}

std::optional<std::pair<int, Table>> Connector::screen(const Req& req) const {
    if (const std::string* host = req.header("host")) {
        if (!hosts().count(lower(*host)))
            return std::pair{403, error(local_words("Only programs on this Mac may use TALVORA (Host ") + *host + " refused)")};
    }
    if (req.header("origin")) return std::pair{403, error("Web pages may not use TALVORA")};
    if (auto refused = check_token()) return std::pair{403, error(*refused)};
    // The challenge is answered without the token: it is how a client learns that it may send it.
    if (req.method == "GET" && req.path == kHelloPath) return std::nullopt;
    if (!authorized(req.header("authorization"), token())) return std::pair{401, error(kNoToken)};
    if (req.method == "POST" && req.path == "/api/talvora/call") {
        const std::string* type = req.header("content-type");
        if (lower(type ? *type : std::string()).rfind("application/json", 0) != 0)
            return std::pair{403, error("Send JSON (Content-Type: application/json)")};
    }
    return std::nullopt;
}

void Connector::handle(const Req& req, Send send) {
    auto reply = [send](int status, const Table& table) { send(answer(status, table)); };
    if (auto refusal = screen(req)) {
        reply(refusal->first, refusal->second);
        return;
    }
    if (req.method == "GET" && req.path == kHelloPath) {
        const std::string* challenge = req.header("x-talvora-challenge");
        const std::string token = this->token();
        if (token.empty()) {
            reply(401, error(kNoToken));
        } else if (!challenge || !valid_challenge(*challenge)) {
            reply(400, error(kNoChallenge));
        } else {
            reply(200, Table{{"ok", true}, {"proof", proof(token, lower(*challenge))}});
        }
        return;
    }
    if (req.method == "GET" && req.path == "/api/talvora/status") {
        ask("talvora_status", Dict::object(), kStatusWait, [reply](Table t) { reply(200, t); });
        return;
    }
    if (req.method == "POST" && req.path == "/api/talvora/call") {
        if (json_too_deep(req.body)) {
            reply(400, error(kTooDeep));
            return;
        }
        Dict body = parse_json(req.body);
        if (!body.is_object()) {
            reply(400, error(kNotJSON));
            return;
        }
        const auto named = body.find("name");
        if (named == body.end() || !named->is_string() || named->get_ref<const std::string&>().empty()) {
            reply(400, error(kNoName));
            return;
        }
        const std::string name = named->get<std::string>();
        const auto in = body.find("input");
        Dict input = in != body.end() && in->is_object() ? std::move(*in) : Dict::object();
        if (name == "talvora_open_file") {
            openFile(input, [reply](Table t) { reply(200, t); });
            return;
        }
        if (name == "talvora_save") {
            if (auto refusal = save_refusal(input)) {
                reply(200, error(*refusal));
                return;
            }
        }
        ask(name, std::move(input), wait_for(name), [reply](Table t) { reply(200, t); });
        return;
    }
    reply(200, error(kUsage));
}

}  // namespace talvora
