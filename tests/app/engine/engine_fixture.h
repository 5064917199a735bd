// Shared pieces of the engine driver's tests: a scratch home with its models folders, pack folders
// written from a list of files, an event recorder that tests can wait on, and the log's text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/driver.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "support/temp_dir.h"

namespace engine_test {

namespace fs = std::filesystem;
using talvora::Dict;

struct PackFile {
    std::string name;
    int64_t bytes;
    std::string role;
};

inline void writeBytes(const fs::path& p, int64_t n, char fill = 'x') {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << std::string(static_cast<size_t>(n), fill);
}

inline std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline Dict manifestOf(const std::vector<PackFile>& files, Dict extra = Dict::object()) {
    Dict m = extra;
    m["files"] = Dict::array();
    for (const auto& f : files) {
        Dict e{{"name", f.name}, {"bytes", f.bytes}};
        if (!f.role.empty()) e["role"] = f.role;
        m["files"].push_back(e);
    }
    return m;
}

// A pack folder holding `files` at their listed sizes and the manifest.
inline void writePack(const fs::path& folder, const std::vector<PackFile>& files, Dict extra = Dict::object()) {
    fs::create_directories(folder);
    for (const auto& f : files) writeBytes(folder / f.name, f.bytes);
    std::ofstream(folder / "model.json") << manifestOf(files, extra).dump();
}

// A scratch home: the support folder below it, the machine-wide models folder in "sys", removable
// disks under "media". The globals point there for the test's life.
struct Home {
    fs::path root;
    explicit Home(const std::string& tag) {
        root = sd_test::temp_dir(tag);
        fs::remove_all(root);
        fs::create_directories(root);
        talvora::GlobalsSource s;
        s.version = "dev";
        s.home = root.string();
        s.sys_models_dir = (root / "sys").string();
        s.usb_root = (root / "media").string();
        talvora::init_globals(s);
    }
    ~Home() {
        talvora::Log::flush();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string log() const {
        talvora::Log::flush();
        return readText(talvora::globals().logFile);
    }
};

// Collects events from sinks (called on the driver's queue) and lets the test wait for them.
class Events {
public:
    talvora::Gen::Sink sink(const std::string& tag = "") {
        return [this, tag](const Dict& ev) {
            std::lock_guard<std::mutex> lock(mutex_);
            Dict e = ev;
            if (!tag.empty()) e["_sink"] = tag;
            list_.push_back(e);
            cv_.notify_all();
        };
    }
    bool waitFor(const std::function<bool(const std::vector<Dict>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return done(list_); });
    }
    // Waits for the final event ("done" or "error") of sink `tag`.
    Dict last(const std::string& tag = "", std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        Dict found;
        waitFor(
            [&](const std::vector<Dict>& l) {
                for (const auto& e : l)
                    if ((tag.empty() || e.value("_sink", "") == tag) &&
                        (e.value("ev", "") == "done" || e.value("ev", "") == "error")) {
                        found = e;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }
    std::vector<Dict> of(const std::string& tag) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Dict> out;
        for (const auto& e : list_)
            if (e.value("_sink", "") == tag) out.push_back(e);
        return out;
    }
    std::vector<Dict> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Dict> list_;
};

}  // namespace engine_test
