#include "engine/driver.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#include "engine/status.h"
#include "platform/machine.h"
#include "shell/base/globals.h"
#include "shell/base/layout.h"
#include "shell/base/log.h"
#include "shell/base/platform_words.h"

namespace talvora::Gen {

std::string uuid() {
    static std::mutex mutex;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t a = rng(), b = rng();
    char s[40];
    std::snprintf(s, sizeof s, "%08X-%04X-4%03X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return s;
}

namespace {

std::optional<std::string> text(const Dict& d, const char* key) {
    if (!d.is_object()) return std::nullopt;
    const auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Dict errorEvent(const std::string& id, const std::string& msg) {
    return Dict{{"id", id}, {"ev", "error"}, {"msg", local_words(msg)}};
}

std::string gb(double bytes) {
    char s[32];
    std::snprintf(s, sizeof s, "%.1f GB", bytes / 1e9);
    return s;
}

// The engine options of a manifest: its "engine" object with every file that has a role set to its path.
Dict engineOptions(const Dict& m, const fs::path& folder) {
    Dict options = Dict::object();
    if (const auto e = m.find("engine"); e != m.end() && e->is_object()) options = *e;
    for (const auto& f : files(m))
        if (!f.role.empty()) options[f.role] = (folder / f.name).string();
    return options;
}

// Keeps the last `n` code points of UTF-8 text.
void keepLast(std::string& s, size_t n) {
    size_t count = 0;
    size_t i = s.size();
    while (i > 0) {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++count == n) {
            s.erase(0, i);
            return;
        }
    }
}

std::atomic<Driver*> g_installed{nullptr};

}  // namespace

std::string repairUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        if (ok && len > 1) {
            uint32_t cp = c & (0x7F >> len);
            for (size_t k = 1; k < len && ok; ++k) {
                ok = (p[i + k] & 0xC0) == 0x80;
                cp = (cp << 6) | (p[i + k] & 0x3F);
            }
            const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string lastLine(const std::string& s) {
    size_t end = s.size();
    while (end > 0) {
        const size_t nl = s.rfind('\n', end - 1);
        const size_t begin = nl == std::string::npos ? 0 : nl + 1;
        if (end > begin) return s.substr(begin, end - begin);
        if (nl == std::string::npos) break;
        end = nl;
    }
    return {};
}

namespace {

// The error in a line of the engine's error output, or nothing when the line is no error of its own.
std::optional<std::string> engineError(std::string_view line) {
    static const std::regex tag(R"(^[A-Za-z0-9_.+-]+\.[A-Za-z]+:\s*[0-9]+\s* - )");
    for (const std::string_view mark : {std::string_view("error: "), std::string_view("drelm-gen: ")}) {
        if (line.substr(0, mark.size()) != mark) continue;
        line.remove_prefix(mark.size());
        std::match_results<std::string_view::const_iterator> m;
        if (std::regex_search(line.begin(), line.end(), m, tag)) line.remove_prefix(static_cast<size_t>(m.length(0)));
        if (!line.empty()) return std::string(line);
    }
    return std::nullopt;
}

}  // namespace

std::string endMessage(const std::string& errTail, int status, int signal) {
    if (signal != 0) {
        const char* name = ::strsignal(signal);
        std::string s = "The drawing engine stopped: it was killed by signal " + std::to_string(signal);
        if (name && *name) s += std::string(" (") + name + ")";
        if (signal == SIGKILL) s += " - the computer may have run out of memory";
        return s;
    }
    size_t end = errTail.size();
    while (end > 0) {
        const size_t nl = errTail.rfind('\n', end - 1);
        const size_t begin = nl == std::string::npos ? 0 : nl + 1;
        std::string_view line(errTail.data() + begin, end - begin);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (const auto error = engineError(line)) return "The drawing engine stopped (" + *error + ")";
        if (nl == std::string::npos) break;
        end = nl;
    }
    return "The drawing engine stopped: it ended with exit code " + std::to_string(status);
}

Options defaultOptions() {
    Options o;
    const fs::path exe = running_program();
    o.engine           = (exe.empty() ? fs::path(".") : exe.parent_path()) / "drelm-gen";
#ifdef TALVORA_BUILD_ENGINE
    // From the build tree, the build's engine; an installed program uses its own only.
    if (!platform::is_executable(o.engine) && !this_installation()) o.engine = TALVORA_BUILD_ENGINE;
#endif
    o.work = globals().supportDir / "gen";
    return o;
}

fs::path buildPacksDir() {
#ifdef TALVORA_BUILD_PACKS
    return TALVORA_BUILD_PACKS;
#else
    return {};
#endif
}

fs::path work() { return driver().options().work; }

Configuration configuration() {
    Configuration c;
    const fs::path drawDir = draw.dir();
    const bool drawComplete = complete(drawDir);
    const Dict dm = drawComplete ? manifest(drawDir).value_or(Dict::object()) : Dict::object();
    c.object = engineOptions(dm, drawDir);
    if (const auto n = text(dm, "name")) c.drawName = *n;

    const fs::path upDir = up.dir();
    if (const auto um = manifest(upDir)) {
        const auto d = um->find("defaults");
        if (d != um->end() && d->is_object() && d->contains("tile")) c.object["upscale_tile"] = (*d)["tile"];
    }

    Dict models = Dict::object();
    for (const auto& p : others()) {
        const fs::path d = p.dir();
        if (!complete(d)) continue;
        const Dict m = manifest(d).value_or(Dict::object());
        Dict options = engineOptions(m, d);
        if (text(m, "llm_from") == std::optional<std::string>("draw"))
            if (const auto llm = file(draw, "llm")) options["llm"] = llm->string();
        models[p.key] = options;
    }
    for (const auto& [k, v] : models.items()) c.keys.insert(k);
    if (!models.empty()) c.object["models"] = models;
    if (drawComplete) c.keys.insert("draw");
    return c;
}

Driver::Driver(Options options) : options_(std::move(options)) {}

Driver::~Driver() {
    q.sync([this] {
        cancelIdle();
        if (proc_) {
            stopping_ = true;
            proc_->close_input();
            proc_->terminate();
        }
    });
    for (auto& p : started_) p->wait_exit();
    std::vector<std::thread> waiters;
    q.sync([&] { waiters.swap(waiters_); });
    for (auto& t : waiters) t.join();
    q.drain();
}

bool Driver::hasProcess() const { return proc_ && proc_->running(); }
int Driver::pid() const { return proc_ ? proc_->pid() : -1; }

void Driver::run(Dict job, Sink sink) {
    q.async([this, job = std::move(job), sink = std::move(sink)]() mutable { runNow(std::move(job), std::move(sink)); });
}
void Driver::warm(const std::string& key) {
    q.async([this, key] { warmNow(key); });
}

void Driver::cancel() {
    q.async([this] {
        if (proc_ && proc_->running()) write("{\"op\":\"cancel\"}\n");
    });
}

void Driver::free(std::function<void(bool)> done) {
    q.async([this, done = std::move(done)] {
        if (!hasProcess()) return done(true);
        if (!sinks_.empty()) return done(false);
        cancelIdle();
        stopping_ = true;
        proc_->close_input();
        proc_->terminate();
        Log::w("drawing engine ended to free its memory (for the upscaler)");
        waiters_.emplace_back([this, p = proc_, g = gen_, done] {
            p->wait_exit();
            q.async([this, g, done] {
                ended(g, -1);
                done(true);
            });
        });
    });
}

void Driver::stop() {
    q.async([this] {
        cancelIdle();
        if (!hasProcess()) return;
        stopping_ = true;
        proc_->close_input();
        proc_->terminate();
    });
}

bool Driver::write(const std::string& line) {
    if (!proc_) return false;
    try {
        proc_->write(line);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void Driver::dropProcess() {
    if (proc_) {
        proc_->close_input();
        proc_->terminate();
    }
    proc_.reset();
    ++gen_;  // whatever the old process still sends is no longer ours
    ready_ = false;
    loadAsked_.reset();
    loadedKey_.reset();
}

void Driver::start() {
    if (hasProcess()) return;
    if (!platform::machine().can_draw()) throw Failure("Drawing from words needs a Mac with Apple silicon (M1 or later).");
    if (!platform::is_executable(options_.engine))
        throw Failure("The drawing engine is missing from TALVORA.app - reinstall it.");
    // An engine that has exited but whose end was not handled yet: its jobs hear of it first.
    if (proc_) ended(gen_, proc_->exit_status());
    const Configuration c = configuration();
    startedWith_ = c.keys;
    const uint64_t g = gen_ + 1;
    platform::ProcessHandlers h;
    h.on_output = [this, g](std::string bytes) { q.async([this, g, b = std::move(bytes)] { feed(g, b); }); };
    h.on_error = [this, g](std::string bytes) { q.async([this, g, b = std::move(bytes)] { error(g, b); }); };
    h.on_exit = [this, g](int status) { q.async([this, g, status] { ended(g, status); }); };
    auto p = platform::spawn_process(options_.engine, {"--config", toJSON(c.object)}, std::move(h));
    gen_ = g;
    proc_ = p;
    started_.push_back(p);
    ready_ = false;
    buf_.clear();
    errTail_.clear();
    Log::w("drawing engine started (pid " + std::to_string(p->pid()) + ") - " +
           (c.drawName.empty() ? std::string("no drawing model") : c.drawName));
}

void Driver::runNow(Dict job, Sink sink) {
    cancelIdle();
    const std::string id = text(job, "id").value_or(uuid());
    const bool upscale = text(job, "op") == std::optional<std::string>("upscale");
    const std::string key = text(job, "engine").value_or("draw");
    const Pack* p = &up;
    if (!upscale) {
        if (!drawKeys().count(key)) return sink(errorEvent(id, "That drawing engine is no longer in TALVORA - pick another engine."));
        p = &pack(key);
    }
    if (!complete(p->dir())) return sink(errorEvent(id, "The " + p->what + " is not on this Mac yet."));
    if (!upscale && key == "zimage" && !complete(draw.dir()))
        return sink(errorEvent(id, "Z-Image-Turbo reads the words with the drawing model's text reader - copy the "
                                   "drawing model to this Mac first."));
    try {
        if (upscale) {
            start();
        } else {
            if (!startedWith_.count(key) && hasProcess() && sinks_.empty()) {
                Log::w("drawing engine restarted for the " + key + " model");
                dropProcess();
            }
            const bool loaded = ready_ && loadedKey_ == key;
            if (!loaded && loadAsked_ != key) {
                const auto freeing = ready_ ? loadedKey_ : std::nullopt;
                if (const auto problem = gpuRoomProblem(key, freeing)) return sink(errorEvent(id, *problem));
            }
            start();
            loadAsked_ = key;
        }
    } catch (const std::exception& e) {
        return sink(errorEvent(id, e.what()));
    }
    sinks_[id] = sink;
    setBusy(true);
    if (!upscale) {
        drawIds_.insert(id);
        if (!ready_) sink(Dict{{"ev", "load"}, {"p", 0}});
    }
    if (proc_ && !write(toJSON(job) + "\n")) {
        finish(id);
        sink(errorEvent(id, "The drawing engine is not answering."));
    }
}

void Driver::warmNow(const std::string& key) {
    const auto loaded = ready_ ? loadedKey_ : std::nullopt;
    if (!drawKeys().count(key) || !complete(pack(key).dir()) || loaded == key) return;
    if (loadAsked_ != key && gpuRoomProblem(key, loaded)) return;
    if (!startedWith_.count(key) && proc_) return;
    try {
        start();
    } catch (const std::exception&) {
        return;
    }
    loadAsked_ = key;
    write(toJSON(Dict{{"op", "warm"}, {"engine", key}}) + "\n");
}

void Driver::finish(const std::string& id) {
    sinks_.erase(id);
    drawIds_.erase(id);
    if (sinks_.empty()) setBusy(false);
}

void Driver::feed(uint64_t g, const std::string& bytes) {
    if (g != gen_ || bytes.empty()) return;
    buf_ += bytes;
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        const Dict ev = parse_json(line);
        if (!ev.is_object()) continue;
        const std::string kind = text(ev, "ev").value_or("");
        if (kind == "ready") {
            ready_ = true;
            loadedKey_ = text(ev, "name").value_or("draw");
            const auto ms = ev.find("ms");
            Log::w(*loadedKey_ + " model loaded in " + (ms == ev.end() ? std::string("?") : ms->dump()) + " ms");
        } else if (kind == "load") {
            const auto pv = ev.find("p");
            if (!(pv != ev.end() && pv->is_number() && pv->get<double>() != 0)) ready_ = false;
        }
        if (const auto id = text(ev, "id")) {
            if (const auto it = sinks_.find(*id); it != sinks_.end()) {
                const Sink s = it->second;  // the sink may outlive its entry
                s(ev);
            }
            if (kind == "done" || kind == "error") finish(*id);
        } else {
            const std::set<std::string> ids = drawIds_;
            for (const auto& d : ids)
                if (const auto it = sinks_.find(d); it != sinks_.end()) it->second(ev);
        }
    }
    if (sinks_.empty()) scheduleIdle();
}

void Driver::error(uint64_t g, const std::string& bytes) {
    if (g != gen_ || bytes.empty()) return;
    errTail_ += repairUtf8(bytes);
    keepLast(errTail_, 1500);
}

void Driver::ended(uint64_t g, int status) {
    if (g != gen_ || !proc_) return;
    const std::string last = lastLine(errTail_);
    std::string line = "drawing engine ended (status " + std::to_string(status) + ")";
    if (!stopping_ && !last.empty()) line += ": " + last;
    Log::w(line);
    std::string msg = "stopped";
    // The engine's own last words or how it ended; never a log line that happened to come last.
    if (!stopping_) msg = endMessage(errTail_, status, proc_->end_signal());
    const auto sinks = std::move(sinks_);
    sinks_.clear();
    drawIds_.clear();
    proc_.reset();
    ready_ = false;
    stopping_ = false;
    loadAsked_.reset();
    loadedKey_.reset();
    buf_.clear();
    setBusy(false);
    for (const auto& [id, s] : sinks) s(errorEvent(id, msg));
}

void Driver::cancelIdle() {
    if (idle_) idle_->cancel();
    idle_.reset();
    ++idleToken_;
}

void Driver::scheduleIdle() {
    cancelIdle();
    const uint64_t token = idleToken_;
    idle_ = platform::timer().after(options_.idle, [this, token] {
        q.async([this, token] {
            if (token != idleToken_) return;
            idle_.reset();
            if (!sinks_.empty() || !hasProcess()) return;
            Log::w("drawing engine idle - freeing its memory");
            stopping_ = true;
            proc_->terminate();
        });
    });
}

void Driver::setBusy(bool on) {
    if (on == activity_) return;
    activity_ = on;
    if (options_.activity) options_.activity(on);
}

double Driver::modelBytes(const std::string& key) const {
    double total = 0;
    if (const auto m = manifest(pack(key).dir()))
        for (const auto& f : files(*m)) total += static_cast<double>(f.bytes);
    if (key == "zimage")
        if (const auto m = manifest(draw.dir()))
            for (const auto& f : files(*m))
                if (f.role == "llm") {
                    total += static_cast<double>(f.bytes);
                    break;
                }
    return total;
}

std::optional<std::string> Driver::gpuRoomProblem(const std::string& key,
                                                  const std::optional<std::string>& freeing) const {
    const platform::Machine& m = platform::machine();
    auto used = m.gpu_allocated();
    if (!used) return std::nullopt;
    double u = *used;
    if (freeing) u = std::max(0.0, u - modelBytes(*freeing));
    double budget = 0.8 * m.physical_memory();
    if (const auto w = m.wired_limit_mb(); w && *w > 0) budget = static_cast<double>(*w) * 1048576.0;
    const double need = modelBytes(key) + 3e9;
    if (budget >= u + need) return std::nullopt;
    Log::w("graphics memory: " + gb(u) + " of " + gb(budget) + " in use, the drawing model needs " + gb(need) +
           " - not loaded");
    return "The graphics memory is nearly full (" + gb(u) + " of " + gb(budget) + " in use) and drawing needs about " +
           gb(need) +
           " of it. Quit apps that use a lot of graphics (another copy of TALVORA, games, a browser with many tabs), "
           "then try again.";
}

Dict Driver::status() { return engineStatus(*this); }

Driver& driver() {
    if (Driver* d = g_installed.load()) return *d;
    // What the driver uses at its end must be made before it, so that it is destroyed after it.
    Log::q();
    platform::timer();
    platform::machine();
    static Driver fallback(defaultOptions());
    return fallback;
}

void install(Driver* d) { g_installed = d; }

}  // namespace talvora::Gen
