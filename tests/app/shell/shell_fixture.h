// A shell on the platform's test doubles: globals under a scratch home, a test main queue, a fake
// desktop, no editors, the window commands defined and no feature tables.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/serial_queue.h"
#include "shell/bridge.h"
#include "shell/editor.h"
#include "shell/scheme.h"
#include "shell/window_commands.h"
#include "support/temp_dir.h"

namespace shell_test {

namespace fs = std::filesystem;

// SetUp points the process-wide globals at a scratch home and clears state left in the editor
// list, the extensions and the splash flag, then installs the window commands. Tests create
// editors, post requests through the fake page and drain the queue by hand to receive replies, so
// everything runs in a fixed order. TearDown undoes the shared state, which derived fixtures rely
// on by calling both base methods.
class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        home = sd_test::temp_dir("shell");
        talvora::GlobalsSource s;
        s.version = version();
        s.home = home.string();
        talvora::init_globals(s);
        talvora::Editor::all().clear();
        talvora::Editor::splashDone = false;
        talvora::Ext::reset();
        // Taken before install(), so that TearDown removes the window commands along with any that
        // a test adds.
        const auto before = talvora::Bridge::definedNames();
        definedBefore = {before.begin(), before.end()};
        talvora::WindowCommands::install();
        talvora::Scheme::webFolder() = home / "web";
        fs::create_directories(home / "web");
    }
    void TearDown() override {
        talvora::Editor::all().clear();
        // Work still queued runs while the scratch home exists, and the log is flushed before its
        // folder is removed.
        queue.run_pending();
        talvora::Log::flush();
        talvora::Ext::reset();
        // commands a case installed do not reach the next case of the same process
        for (const auto& name : talvora::Bridge::definedNames())
            if (!definedBefore.count(name)) talvora::Bridge::undefine(name);
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    // Called from SetUp and not from a constructor, so a derived fixture's override takes effect.
    virtual std::string version() const { return "dev"; }
    std::set<std::string> definedBefore;

    static talvora::platform::FakeWindow& win(const std::shared_ptr<talvora::Editor>& e) {
        // The cast is unchecked and holds only for windows made by the fake desktop.
        return static_cast<talvora::platform::FakeWindow&>(*e->window);
    }
    static talvora::platform::FakeWebView& page(const std::shared_ptr<talvora::Editor>& e) {
        return static_cast<talvora::platform::FakeWebView&>(*e->web);
    }

    // Posts a request from the editor's page and returns the reply text once delivered.
    std::optional<std::string> post(const std::shared_ptr<talvora::Editor>& e, std::optional<std::string> body) {
        std::optional<std::string> got;
        page(e).post(std::move(body), [&got](std::string text) { got = std::move(text); });
        // The reply has to arrive during this call, as the callback writes to a local. Without
        // one, the result is nullopt.
        queue.run_pending();
        return got;
    }
    talvora::Dict ask(const std::shared_ptr<talvora::Editor>& e, const talvora::Dict& request) {
        auto text = post(e, request.dump());
        // A missing reply becomes an empty Dict, so the caller's own checks must notice it.
        return text ? talvora::parse_json(*text) : talvora::Dict();
    }

    static std::string readFile(const fs::path& p) {
        // A file that cannot be opened reads as "", the same as an empty one.
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void writeFile(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the text can be read back on
        // return.
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string logText() {
        talvora::Log::flush();
        return readFile(talvora::globals().logFile);
    }

    fs::path home;
    talvora::platform::FakeMainQueue queue;
    talvora::platform::FakeDesktop desktop;
};

}  // namespace shell_test
