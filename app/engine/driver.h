// The engine driver: owns the drawing engine process (at most one), starts it when a job or a warm-up
// first needs it with a configuration built from the installed packs, writes job lines to its input,
// reads its event lines and hands each event to the sink of the job it belongs to. It also warms the
// engine up, cancels, frees the engine's memory, ends it after an idle time and at quit, and tells every
// waiting job when the engine ended.
//
// All state belongs to the serial queue `q` ("yusk.gen"); every entry point hands its work to it and
// returns at once. Sinks are called on `q`, once per event, while their job is pending; a sink must not
// wait for `q`. The process, the machine facts and the idle timer come from the platform layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/packs.h"
#include "platform/process.h"
#include "platform/timer.h"
#include "shell/base/reply.h"
#include "shell/base/serial_queue.h"

namespace talvora::Gen {

// The driver's error: one whole sentence for the user.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& sentence) : std::runtime_error(sentence) {}
    std::string errorDescription() const { return what(); }
};

using Sink = std::function<void(const Dict& event)>;

struct Options {
    fs::path engine;                          // the engine program
    fs::path work;                            // the work folder: one folder per job
    std::chrono::milliseconds idle{600'000};  // idle time after which the engine is ended
    // Called with true while jobs are pending and false when the last one ends (keep the machine awake).
    std::function<void(bool)> activity;
};

// The default options: the engine beside the application's program (in the build tree, the engine the
// build made), the work folder supportDir/gen.
Options defaultOptions();
// The machine-wide models folder of the build tree, where the build puts the default drawing and
// upscaling packs (give it to the globals as the machine-wide models folder when run from the build).
fs::path buildPacksDir();

// The "--config" object of the packs installed now, and the engine keys it configures.
struct Configuration {
    Dict object = Dict::object();
    std::set<std::string> keys;
    std::string drawName;  // the drawing manifest's "name", or empty
};
Configuration configuration();

// A fresh random UUID text (upper-case, 8-4-4-4-12).
std::string uuid();

// The last non-empty line of `text` (lines end at line feeds), or empty.
std::string lastLine(const std::string& text);
// What the user reads when the engine ended unasked: "The drawing engine stopped (<its last error>)",
// its last error being the last line of its error output that it marked "error: " (without that mark
// and the log line's "<file>:<line> - " tag) or that it wrote in its own name ("drelm-gen: …"); when a
// signal ended it, or it said no such thing, how it ended: "The drawing engine stopped: it was killed by
// signal 9 (Killed) …" or "…: it ended with exit code 3". The other lines of its error output are what
// it was doing, not what went wrong, and never become the reason.
std::string endMessage(const std::string& errTail, int status, int signal);
// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

class Driver {
public:
    explicit Driver(Options options);
    // Ends a running engine and waits for every process it started.
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Entry points: each queues its work on `q` and returns.
    void run(Dict job, Sink sink);
    void warm(const std::string& key = "draw");
    void cancel();
    void free(std::function<void(bool noEngineLeft)> done);
    void stop();

    // On `q` only.
    Dict status();
    const std::string& errTail() const { return errTail_; }
    bool ready() const { return ready_; }
    const std::optional<std::string>& loadedKey() const { return loadedKey_; }
    const std::optional<std::string>& loadAsked() const { return loadAsked_; }
    const std::set<std::string>& startedWith() const { return startedWith_; }
    bool hasProcess() const;
    int pid() const;
    size_t pending() const { return sinks_.size(); }
    bool busy() const { return activity_; }
    bool idleArmed() const { return idle_ != nullptr; }
    // Bytes of the model files of `key` (the Z-Image engine also reads the drawing pack's "llm").
    double modelBytes(const std::string& key) const;
    // Nothing when there is room for the model of `key`, else the sentence saying why it is not loaded.
    std::optional<std::string> gpuRoomProblem(const std::string& key, const std::optional<std::string>& freeing) const;

    const Options& options() const { return options_; }
    SerialQueue q{"yusk.gen"};

private:
    struct Running;
    void runNow(Dict job, Sink sink);
    void warmNow(const std::string& key);
    void start();
    void feed(uint64_t gen, const std::string& bytes);
    void error(uint64_t gen, const std::string& bytes);
    void ended(uint64_t gen, int status);
    void scheduleIdle();
    void cancelIdle();
    void setBusy(bool on);
    void finish(const std::string& id);
    void dropProcess();
    bool write(const std::string& line);

    Options options_;
    std::shared_ptr<platform::Process> proc_;
    uint64_t gen_ = 0;  // number of the current process
    std::vector<std::shared_ptr<platform::Process>> started_;  // every process, to wait for at the end
    std::vector<std::thread> waiters_;                          // threads waiting for a freed engine
    bool ready_ = false;
    bool stopping_ = false;
    std::optional<std::string> loadAsked_;
    std::optional<std::string> loadedKey_;
    std::set<std::string> startedWith_;
    std::string buf_;
    std::string errTail_;
    std::map<std::string, Sink> sinks_;
    std::set<std::string> drawIds_;
    bool activity_ = false;
    std::shared_ptr<platform::TimerItem> idle_;
    uint64_t idleToken_ = 0;
};

// The application's driver: the one installed, else one made with the default options on first use.
Driver& driver();
void install(Driver* d);

// The free functions of the application's driver.
inline void run(Dict job, Sink sink) { driver().run(std::move(job), std::move(sink)); }
inline void warm(const std::string& key = "draw") { driver().warm(key); }
inline void cancel() { driver().cancel(); }
inline void free(std::function<void(bool)> done) { driver().free(std::move(done)); }
inline void stop() { driver().stop(); }
fs::path work();

}  // namespace talvora::Gen
