// The real application under a display: the GTK desktop started in this process with a test main
// queue on GLib, a delegate that opens no blank editor, and helpers to pump the loop and ask the page.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/driver.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/gtk_main_queue.h"
#include "shell/app_delegate.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/bridge.h"
#include "shell/gen_commands.h"
#include "shell/scheme.h"
#include "support/temp_dir.h"

namespace window_test {

// The visible top-level window of this type (a dialog, a file chooser), when there is one.
inline GtkWidget* visible_top_level(GType type) {
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
        g_object_unref(w);
        if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(w)) return w;
    }
    return nullptr;
}

using namespace talvora;
namespace fs = std::filesystem;

class RealWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
        home = sd_test::temp_dir("window");
        GlobalsSource s;
        s.version = "dev";
        s.home = home.string();
        init_globals(s);
        Editor::all().clear();
        Editor::splashDone = false;
        Scheme::webFolder() = webFolder();
        queue = std::make_unique<platform::GtkMainQueue>();
        static int run = 0;  // an application id of its own for every start within one process
        desktop = std::make_unique<platform::GtkDesktop>(
            platform::GtkDesktop::Options{"com.ossel.brume.windowtest" + std::to_string(++run), false, quitsWithLastWindow()});
        platform::install_desktop(desktop.get());
        delegate = std::make_unique<AppDelegate>();
        delegate->opened = true;  // no blank editor of its own
        ASSERT_TRUE(desktop->start(*delegate));
    }
    void TearDown() override {
        if (!desktop) return;
        expectNoPageRestart();
        Editor::all().clear();
        pump(std::chrono::milliseconds(50));
        delegate.reset();
        platform::install_desktop(nullptr);
        desktop.reset();
        queue.reset();
        Log::flush();
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // Whether closing the last editor window quits; off for tests that close and open windows freely.
    virtual bool quitsWithLastWindow() const { return false; }
    // The page the editors load: the small test page unless a test asks for another.
    virtual fs::path webFolder() const { return fs::path(SD_SOURCE_DIR) / "tests/app/platform/linux/page"; }

    static void pump(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    static bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Runs an asynchronous function body in the page and returns what it resolves to.
    Dict eval(const std::shared_ptr<Editor>& e, const std::string& body) {
        std::optional<platform::ScriptResult> got;
        e->web->call_async(body, Dict::object(), [&](platform::ScriptResult r) { got = std::move(r); });
        EXPECT_TRUE(pumpUntil([&] { return got.has_value(); })) << body << "\n" << logTail();
        if (!got) return Dict();
        EXPECT_TRUE(got->ok) << body << ": " << got->error << "\n" << logTail();
        return got->value;
    }
    // Waits until the page's expression is true, asking again while it is false. A call the page
    // does not answer, or answers with an error, fails the test at once with what was asked.
    bool waitFor(const std::shared_ptr<Editor>& e, const std::string& expression) {
        const std::string body = "try { return !!(" + expression + "); } catch (e) { return false; }";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            std::optional<platform::ScriptResult> got;
            e->web->call_async(body, Dict::object(), [&](platform::ScriptResult r) { got = std::move(r); });
            if (!pumpUntil([&] { return got.has_value(); }, std::chrono::seconds(10))) {
                ADD_FAILURE() << "the page gave no answer in 10 s to: " << expression << "\n" << logTail();
                return false;
            }
            if (!got->ok) {
                ADD_FAILURE() << "the page could not answer: " << expression << ": " << got->error << "\n" << logTail();
                return false;
            }
            if (got->value == Dict(true)) return true;
            pump(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "waited 30 s for: " << expression << "\n" << logTail();
        return false;
    }
    // Fails the test for every restart of an editor page since the last look, naming the reason
    // the web engine gave; a page that restarts hides whatever the test was looking at.
    void expectNoPageRestart() {
        const std::string text = logText();
        const std::string mark = "the editor page stopped (";
        std::string restarts;
        for (size_t at = text.find(mark, restartsLookedAt); at != std::string::npos; at = text.find(mark, at + 1)) {
            const size_t end = text.find('\n', at);
            restarts += "\n" + text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
        restartsLookedAt = text.size();
        if (!restarts.empty()) ADD_FAILURE() << "the page restarted during the test:" << restarts;
    }
    // The log's last lines, for failure messages (the page's restarts and the bridge's refusals are there).
    std::string logTail(size_t lines = 20) {
        const std::string text = logText();
        size_t at = text.size();
        for (size_t n = 0; n <= lines && at > 0; ++n) {
            const size_t newline = text.rfind('\n', at - 1);
            at = newline == std::string::npos ? 0 : newline;
        }
        return "log:\n" + text.substr(at);
    }
    // A screenshot of the whole display into `file`.
    static void screenshot(const fs::path& file) {
        pump(std::chrono::milliseconds(700));
        const std::string cmd = "import -window root '" + file.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::shared_ptr<Editor> openReady(std::shared_ptr<Job> job = nullptr) {
        auto e = Editor::create(std::move(job));
        EXPECT_TRUE(waitFor(e, "document.getElementById('status').textContent === 'ready'"));
        return e;
    }
    std::string logText() {
        Log::flush();
        std::ifstream in(globals().logFile);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path home;
    size_t restartsLookedAt = 0;  // how much of the log expectNoPageRestart has read
    std::unique_ptr<platform::GtkMainQueue> queue;
    std::unique_ptr<platform::GtkDesktop> desktop;
    std::unique_ptr<AppDelegate> delegate;
};

// The same with the application's real editor page.
class RealPage : public RealWindow {
protected:
    fs::path webFolder() const override { return fs::path(SD_SOURCE_DIR) / "app/page"; }
};

// Drawing with the real engine program and the default packs the build installs, for the life of the
// object: the globals' machine-wide models folder points at the packs and the page's engine commands
// are defined.
struct DefaultEngine {
    std::unique_ptr<Gen::Driver> driver;
    DefaultEngine(const fs::path& home, AppDelegate& delegate) {
        GlobalsSource s;
        s.version = "dev";
        s.home = home.string();
        s.sys_models_dir = DEFAULT_PACKS_DIR;
        init_globals(s);
        Gen::Options o;
        o.engine = SD_DRELM_GEN;
        o.work = globals().supportDir / "gen";
        driver = std::make_unique<Gen::Driver>(o);
        Gen::install(driver.get());
        GenCommands::install(delegate);
    }
    ~DefaultEngine() {
        Gen::install(nullptr);
        driver.reset();
    }
};

}  // namespace window_test
