#include "office/office_runner.h"

#include "shell/base/log.h"
#include "shell/connector/request.h"

#include "platform/process.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <mutex>
#include <thread>

namespace talvora::office {

namespace {

std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

struct Collected {
    std::mutex mutex;
    std::condition_variable cv;
    std::string out, err;
    bool exited = false;
    int status = -1;
};

// Makes `h` note the process's end in `c`.
void note_exit(platform::ProcessHandlers& h, const std::shared_ptr<Collected>& c) {
    h.on_exit = [c](int status) {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->status = status;
        c->exited = true;
        c->cv.notify_all();
    };
}

}  // namespace

int error_number(const std::string& msg) {
    const size_t open = msg.rfind('('), close = msg.rfind(')');
    if (open == std::string::npos || close == std::string::npos || open > close) return -1;
    std::string inner = msg.substr(open + 1, close - open - 1);
    size_t i = (!inner.empty() && (inner[0] == '-' || inner[0] == '+')) ? 1 : 0;
    if (i == inner.size() || inner.size() - i > 9) return -1;
    for (size_t k = i; k < inner.size(); ++k)
        if (inner[k] < '0' || inner[k] > '9') return -1;
    return std::stoi(inner);
}

std::string script_uri(const std::string& macro) {
    const size_t bang = macro.find(".ppam!");
    const size_t dot = macro.rfind('.');
    if (bang == std::string::npos || bang == 0 || dot < bang + 6 || dot + 1 == macro.size()) return "";
    std::string module = macro.substr(0, bang);
    for (char& c : module) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "vnd.sun.star.script:" + module + ".py$" + macro.substr(dot + 1) + "?language=Python&location=user";
}

RunnerOptions default_runner_options(const std::filesystem::path& office_dir) {
    RunnerOptions o;
    o.pipe = "talvora-" + std::to_string(::getuid());
    o.runner = office_dir / "talvora_office_runner.py";
    o.addin_dir = office_dir / "addin";
    return o;
}

platform::MacroResult run_runner(const RunnerOptions& options, const std::string& request, double timeout) {
    auto c = std::make_shared<Collected>();
    platform::ProcessHandlers h;
    h.on_output = [c](std::string b) {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->out += b;
    };
    h.on_error = [c](std::string b) {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->err += b;
    };
    note_exit(h, c);
    std::shared_ptr<platform::Process> p;
    try {
        p = platform::spawn_process(options.python, {options.runner.string()}, std::move(h));
    } catch (const std::exception& e) {
        return {"", -1, std::string("Could not run the office runner: ") + e.what()};
    }
    try {
        p->write(request);
    } catch (const std::exception&) {
        // The runner reports what it lacks.
    }
    p->close_input();
    std::unique_lock<std::mutex> lock(c->mutex);
    const auto limit = std::chrono::duration<double>(timeout > 0 ? timeout : 0);
    if (!c->cv.wait_for(lock, limit, [&] { return c->exited; })) {
        lock.unlock();
        p->terminate();
        return {"", -1712, "timed out"};
    }
    platform::MacroResult r;
    r.out = connector::utf8_repaired(c->out);
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    if (c->status != 0) {
        r.msg = trimmed(connector::utf8_repaired(c->err));
        r.err = error_number(r.msg);
    }
    return r;
}

namespace {

std::string module_file(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name + ".py";
}

std::optional<std::string> file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::filesystem::path profile_folder(const RunnerOptions& options) {
    const std::string key = "-env:UserInstallation=file://";
    for (const std::string& a : options.office_args)
        if (a.rfind(key, 0) == 0) return std::filesystem::path(a.substr(key.size())) / "user";
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) config = std::filesystem::path(home) / ".config";
    else return {};
    return config / "libreoffice" / "4" / "user";
}

bool addin_in_profile(const RunnerOptions& options, const std::string& name) {
    const std::filesystem::path profile = profile_folder(options);
    if (profile.empty()) return false;
    const auto shipped = file_text(options.addin_dir / "talvora_fenk.py");
    const auto there = file_text(profile / "Scripts" / "python" / module_file(name));
    return shipped && there && *shipped == *there;
}

platform::MacroResult install_addin(const RunnerOptions& options, const std::string& name, double timeout) {
    const nlohmann::json req = {{"pipe", options.pipe},
                                {"install", module_file(name)},
                                {"source", (options.addin_dir / "talvora_fenk.py").string()},
                                {"soffice", options.soffice.string()},
                                {"office_args", options.office_args}};
    return run_runner(options, req.dump(), timeout);
}

bool ensure_addin_installed(const RunnerOptions& options, const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::exists(options.soffice, ec) || !std::filesystem::exists(options.runner, ec)) return false;
    if (addin_in_profile(options, name)) return false;
    Log::w("LibreOffice's profile has no TALVORA add-in of this version - installing it");
    // Copies only: the thread may outlive the caller's objects when the program quits meanwhile.
    std::thread([options, name] {
        const platform::MacroResult r = install_addin(options, name, 180);
        Log::w(r.err == 0 ? "LibreOffice add-in installed into " + profile_folder(options).string()
                          : "LibreOffice add-in not installed: " + r.msg);
    }).detach();
    return true;
}

bool LibreOffice::is_running() {
    auto done = std::make_shared<Collected>();
    platform::ProcessHandlers h;
    note_exit(h, done);
    try {
        auto p = platform::spawn_process("/usr/bin/pgrep", {"-x", "-u", std::to_string(::getuid()), options_.process_name},
                                        std::move(h));
        p->close_input();
        p->wait_exit();
    } catch (const std::exception&) {
        return false;
    }
    return done->status == 0;
}

platform::MacroResult LibreOffice::run_macro(const std::string& macro, const std::vector<std::string>& args,
                                              double timeout) {
    const std::string uri = script_uri(macro);
    if (uri.empty()) return {"", -50, "error: The add-in has no such macro. (-50)"};
    const nlohmann::json req = {{"pipe", options_.pipe}, {"macro", uri}, {"args", args}};
    return call(req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), timeout);
}

platform::MacroResult LibreOffice::reload_addin(const std::string& name, double timeout) {
    std::string module = name;
    for (char& c : module) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    module += ".py";
    // Both editions install the same module; its file name decides the prefix it answers under.
    const nlohmann::json req = {{"pipe", options_.pipe},
                                {"reload", module},
                                {"source", (options_.addin_dir / "talvora_fenk.py").string()}};
    return call(req.dump(), timeout);
}

void LibreOffice::activate() {
    if (!is_running()) return;
    const nlohmann::json req = {{"pipe", options_.pipe}, {"activate", true}};
    call(req.dump(), 15);
}

bool LibreOffice::ask_to_accept() {
    auto done = std::make_shared<Collected>();
    platform::ProcessHandlers h;
    note_exit(h, done);
    std::vector<std::string> args = options_.office_args;
    args.push_back("--accept=pipe,name=" + options_.pipe + ";urp;");
    try {
        platform::spawn_process(options_.soffice, args, std::move(h))->close_input();
    } catch (const std::exception&) {
        return false;
    }
    // It ends at once when it has handed the acceptor to the running office; when it has become the
    // office itself (none was running after all), it accepts on the pipe too and is left running.
    std::unique_lock<std::mutex> lock(done->mutex);
    done->cv.wait_for(lock, std::chrono::seconds(10), [&] { return done->exited; });
    return true;
}

platform::MacroResult LibreOffice::call(const std::string& request, double timeout) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(timeout > 0 ? timeout : 0));
    platform::MacroResult r = run_runner(options_, request, timeout);
    if (r.err != kNotAccepting || !ask_to_accept()) return r;
    // The office opens the pipe shortly after it was asked.
    for (int attempt = 0; attempt < 10 && r.err == kNotAccepting; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double left = std::chrono::duration<double>(until - clock::now()).count();
        if (left <= 0) return {"", -1712, "timed out"};
        r = run_runner(options_, request, left);
    }
    return r;
}

}  // namespace talvora::office
