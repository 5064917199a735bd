// The page's commands on the real desktop: the native menus built from the page's description and
// picking an item reaching the page, the About window opened once and kept, the clipboard, font
// families, web-view snapshots, and pastes of what another program or this one put on the clipboard. Each test starts the application in its own process (label `gui`).
#include "real_window.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/linux/gtk_private.h"
#include "platform/linux/gtk_services.h"
#include "shell/about_window.h"
#include "shell/app_delegate.h"
#include "shell/base/base64.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/native_menu.h"
#include "shell/scheme.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "support/display_clipboard.h"

using namespace talvora;
namespace fs = std::filesystem;

namespace {

class RealCommands : public window_test::RealWindow {
protected:
    void SetUp() override {
        NativeMenu::reset();
        RealWindow::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        services = std::make_unique<platform::GtkServices>(*desktop);
        delegate->hooks.about = [] { AboutWindow::show(); };
    }
    void TearDown() override {
        Editor::all().clear();
        NativeMenu::reset();
        pump(std::chrono::milliseconds(50));
        services.reset();
        RealWindow::TearDown();
    }

    // What the page asks, as the page would send it.
    Dict send(const std::shared_ptr<Editor>& e, const Dict& request) {
        return eval(e, "return await send(" + request.dump() + ")");
    }
    // The titles of the menu bar the key window shows.
    std::vector<std::string> shownTitles() const {
        std::vector<std::string> out;
        for (GtkWidget* p : desktop->menubar_popovers()) {
            std::string label;
            for (GtkWidget* c = gtk_widget_get_first_child(gtk_widget_get_parent(p)); c; c = gtk_widget_get_next_sibling(c))
                if (GTK_IS_LABEL(c)) label = gtk_label_get_text(GTK_LABEL(c));
            out.push_back(label);
        }
        return out;
    }
    static void screenshot(const char* variable) {
        if (const char* shot = std::getenv(variable)) RealWindow::screenshot(shot);
    }

    std::unique_ptr<platform::GtkServices> services;
};
Dict pageMenus(bool saveEnabled) {
    return Dict::array(
        {{{"label", "File"},
          {"sub", Dict::array({{{"id", "new"}, {"label", "New"}, {"key", "cmd+n"}},
                               {{"sep", true}},
                               {{"id", "save"}, {"label", "Save"}, {"key", "cmd+s"}, {"en", saveEnabled}}})}},
         {{"label", "View"},
          {"sub", Dict::array({{{"id", "grid"}, {"label", "Grid"}, {"key", "f5"}, {"on", !saveEnabled}},
                               {{"id", "bigger"}, {"label", "Bigger"}, {"key", "cmd+shift+="}}})}},
         {{"label", "Help"}, {"sub", Dict::array({{{"id", "guide"}, {"label", "Guide"}}})}}});
}

TEST_F(RealCommands, TheMenuBarMirrorsThePageAndPickingReachesIt) {
    auto e = openReady();
    EXPECT_EQ(send(e, {{"cmd", "menu.set"}, {"menus", pageMenus(true)}}), (Dict{{"ok", true}}));
    ASSERT_TRUE(pumpUntil([&] { return desktop->menu_titles().size() == 5; }));
    EXPECT_EQ(desktop->menu_titles(), (std::vector<std::string>{"TALVORA", "File", "View", "Window", "Help"}));
    // The window shows it (its menu bar follows the one model of the application).
    ASSERT_TRUE(pumpUntil([&] { return shownTitles().size() == 5; }));
    EXPECT_EQ(shownTitles(), desktop->menu_titles());
    auto save = desktop->item_info(NativeMenu::kPick, "save");
    ASSERT_TRUE(save);
    EXPECT_TRUE(save->enabled);
    EXPECT_EQ(save->accel, "<Primary>s");
    EXPECT_EQ(desktop->item_info(NativeMenu::kPick, "grid")->accel, "F5");
    EXPECT_EQ(desktop->item_info(NativeMenu::kPick, "bigger")->accel, "<Primary>plus");
    EXPECT_FALSE(desktop->item_info(NativeMenu::kPick, "grid")->checked);
    // The application's own accelerators are gone with its menus; the window menu's stay.
    EXPECT_TRUE(desktop->accelerators("closeImage:").empty());
    EXPECT_FALSE(desktop->accelerators("nextPicture:").empty());
    EXPECT_EQ(desktop->accelerators("toggleFullScreen:"), std::vector<std::string>{"F11"});

    // New states only: the same items change in place.
    EXPECT_EQ(send(e, {{"cmd", "menu.set"}, {"menus", pageMenus(false)}}), (Dict{{"ok", true}}));
    ASSERT_TRUE(pumpUntil([&] { return !desktop->item_info(NativeMenu::kPick, "save")->enabled; }));
    EXPECT_EQ(desktop->item_info(NativeMenu::kPick, "save")->name, save->name);
    EXPECT_TRUE(desktop->item_info(NativeMenu::kPick, "grid")->checked);

    // Picking an item calls the page with its id.
    eval(e, "Yusk.invoked = []; Yusk.menuInvoke = (p) => { Yusk.invoked.push(p); return 'none'; }; return 1");
    desktop->activate_item(NativeMenu::kPick, "grid");
    ASSERT_TRUE(waitFor(e, "Yusk.invoked.length === 1"));
    EXPECT_EQ(eval(e, "return Yusk.invoked[0]"), (Dict{{"id", "grid"}}));
    // A disabled item cannot be picked.
    desktop->activate_item(NativeMenu::kPick, "save");
    pump(std::chrono::milliseconds(200));
    EXPECT_EQ(eval(e, "return Yusk.invoked.length"), 1);
    // A new label rebuilds the menus with new items.
    Dict renamed = pageMenus(true);
    renamed[0]["sub"][2]["label"] = "Save As";
    send(e, {{"cmd", "menu.set"}, {"menus", renamed}});
    ASSERT_TRUE(pumpUntil([&] { return desktop->item_info(NativeMenu::kPick, "save")->name != save->name; }));
    EXPECT_TRUE(desktop->item_info(NativeMenu::kPick, "save")->enabled);
}

TEST_F(RealCommands, ANewStructureWaitsWhileAMenuIsOpen) {
    auto e = openReady();
    eval(e, "Yusk.pushes = 0; Yusk.nativeMenuPush = () => { Yusk.pushes++; }; return 1");
    send(e, {{"cmd", "menu.set"}, {"menus", pageMenus(true)}});
    ASSERT_TRUE(pumpUntil([&] { return desktop->item_info(NativeMenu::kPick, "save").has_value(); }));
    const std::string before = desktop->item_info(NativeMenu::kPick, "save")->name;
    ASSERT_TRUE(pumpUntil([&] { return shownTitles().size() == 5; }));
    auto menus = desktop->menubar_popovers();
    gtk_popover_popup(GTK_POPOVER(menus[1]));  // File
    ASSERT_TRUE(pumpUntil([] { return NativeMenu::tracking(); }));
    ASSERT_TRUE(waitFor(e, "Yusk.pushes === 1"));  // the page is asked for its current states
    // States change in place while the menu is open; a new structure waits.
    send(e, {{"cmd", "menu.set"}, {"menus", pageMenus(false)}});
    ASSERT_TRUE(pumpUntil([&] { return !desktop->item_info(NativeMenu::kPick, "save")->enabled; }));
    Dict renamed = pageMenus(true);
    renamed[0]["sub"][0]["label"] = "New Picture";
    send(e, {{"cmd", "menu.set"}, {"menus", renamed}});
    pump(std::chrono::milliseconds(200));
    EXPECT_EQ(desktop->item_info(NativeMenu::kPick, "save")->name, before);
    gtk_popover_popdown(GTK_POPOVER(menus[1]));
    ASSERT_TRUE(pumpUntil([&] { return desktop->item_info(NativeMenu::kPick, "save")->name != before; }));
    EXPECT_FALSE(NativeMenu::tracking());
    EXPECT_TRUE(desktop->item_info(NativeMenu::kPick, "save")->enabled);
}

TEST_F(RealCommands, TheAboutWindowOpensOnceAndIsKept) {
    auto e = openReady();
    EXPECT_EQ(send(e, {{"cmd", "about"}}), (Dict{{"ok", true}}));
    ASSERT_TRUE(pumpUntil([&] { return services->about_state().visible; }));
    void* first = services->about_state().window;
    EXPECT_TRUE(services->about_state().drifting);
    EXPECT_EQ(send(e, {{"cmd", "about"}}), (Dict{{"ok", true}}));
    pump(std::chrono::milliseconds(100));
    int abouts = 0;
    for (GList* w = gtk_application_get_windows(desktop->application()); w; w = w->next)
        abouts += std::string(gtk_window_get_title(GTK_WINDOW(w->data)) ? gtk_window_get_title(GTK_WINDOW(w->data)) : "") ==
                  "About TALVORA";
    EXPECT_EQ(abouts, 1);
    EXPECT_EQ(services->about_state().window, first);
    EXPECT_EQ(gtk_widget_get_width(gtk_window_get_child(GTK_WINDOW(first))), 560);
    screenshot("TALVORA_SCREENSHOT_ABOUT");
    // Closing hides it and stops the drift; the next request shows the same window again.
    services->close_about();
    ASSERT_TRUE(pumpUntil([&] { return !services->about_state().visible; }));
    EXPECT_FALSE(services->about_state().drifting);
    delegate->perform("about:", "");
    ASSERT_TRUE(pumpUntil([&] { return services->about_state().visible; }));
    EXPECT_EQ(services->about_state().window, first);
    EXPECT_TRUE(services->about_state().drifting);
}

TEST_F(RealCommands, CopiesReachTheDisplaysClipboard) {
    auto e = openReady();
    const std::string png = "\x89PNG\r\n\x1a\nnot really a picture";
    const long before = services->clipboard_change_count();
    EXPECT_EQ(send(e, {{"cmd", "copy"}, {"png", base64Encode(png)}}), (Dict{{"ok", true}}));
    EXPECT_GT(Editor::lastCopyChange, before);
    GdkClipboard* board = gdk_display_get_clipboard(gdk_display_get_default());
    struct Read {
        std::optional<std::string> bytes;
    } read;
    const char* types[] = {"image/png", nullptr};
    gdk_clipboard_read_async(board, types, G_PRIORITY_DEFAULT, nullptr,
                             +[](GObject* source, GAsyncResult* result, gpointer data) {
                                 auto* r = static_cast<Read*>(data);
                                 GInputStream* in = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, nullptr);
                                 if (!in) {
                                     r->bytes = "";
                                     return;
                                 }
                                 // Our own content is written by this thread's main loop: read without blocking.
                                 GOutputStream* out = g_memory_output_stream_new_resizable();
                                 g_output_stream_splice_async(
                                     out, in,
                                     GOutputStreamSpliceFlags(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                              G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                                     G_PRIORITY_DEFAULT, nullptr,
                                     +[](GObject* o, GAsyncResult* res, gpointer d) {
                                         g_output_stream_splice_finish(G_OUTPUT_STREAM(o), res, nullptr);
                                         auto* mem = G_MEMORY_OUTPUT_STREAM(o);
                                         static_cast<Read*>(d)->bytes =
                                             std::string(static_cast<const char*>(g_memory_output_stream_get_data(mem)),
                                                         g_memory_output_stream_get_data_size(mem));
                                         g_object_unref(o);
                                     },
                                     r);
                                 g_object_unref(in);
                             },
                             &read);
    ASSERT_TRUE(pumpUntil([&] { return read.bytes.has_value(); }));
    EXPECT_EQ(*read.bytes, png);

    EXPECT_EQ(send(e, {{"cmd", "clipboard.text"}, {"text", "<svg xmlns='http://www.w3.org/2000/svg'/>"}, {"svg", true}}),
              (Dict{{"ok", true}}));
    std::optional<std::string> text;
    gdk_clipboard_read_text_async(board, nullptr,
                                  +[](GObject* source, GAsyncResult* result, gpointer data) {
                                      char* t = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
                                      *static_cast<std::optional<std::string>*>(data) = t ? t : "";
                                      g_free(t);
                                  },
                                  &text);
    ASSERT_TRUE(pumpUntil([&] { return text.has_value(); }));
    EXPECT_EQ(*text, "<svg xmlns='http://www.w3.org/2000/svg'/>");
    GdkContentFormats* formats = gdk_clipboard_get_formats(board);
    EXPECT_TRUE(gdk_content_formats_contain_mime_type(formats, "image/svg+xml"));
}

// Ends the process with a sentence when the main loop has not come back in time: a read that waits on
// the loop it runs on never returns, and the test would otherwise hang rather than fail.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what)
        : thread_([this, limit, what = std::move(what)] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "%s did not finish: the main loop is stuck\n", what.c_str());
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Picture-like bytes larger than a pipe holds, so that a paste needs several reads.
std::string bigPng() {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    uint32_t x = 12345;
    while (bytes.size() < 300000) {
        x = x * 1103515245u + 12345u;
        bytes += static_cast<char>(x >> 24);
    }
    return bytes;
}

class RealPaste : public RealCommands {
protected:
    // Pastes and gives what arrived: the reply's "ok" and "fromUs", and the pasted bytes read back from
    // the page's blob, in Base64.
    Dict paste(const std::shared_ptr<Editor>& e) {
        Watchdog dog(std::chrono::seconds(60), "the paste");
        return eval(e,
                    "const r = await send({cmd: 'paste'});"
                    "if (!r.ok) return r;"
                    "const b = new Uint8Array(await (await fetch(r.url)).arrayBuffer());"
                    "let s = ''; for (const c of b) s += String.fromCharCode(c);"
                    "return {ok: r.ok, fromUs: r.fromUs, data: btoa(s)};");
    }
};

TEST_F(RealPaste, PastesAPictureAnotherProgramPutOnTheClipboard) {
    if (::access(sd_test::kXclip, X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "xclip needs an X display";
    auto e = openReady();
    const std::string png = bigPng();
    const fs::path file = home / "clip.png";
    std::ofstream(file, std::ios::binary) << png;
    const pid_t pid = sd_test::xclip_serve("image/png", file);
    ASSERT_GT(pid, 0) << "xclip did not start";
    GdkClipboard* board = gdk_display_get_clipboard(gdk_display_get_default());
    const bool offered = pumpUntil([&] {
        return !gdk_clipboard_is_local(board) &&
               gdk_content_formats_contain_mime_type(gdk_clipboard_get_formats(board), "image/png");
    });
    Dict got;
    if (offered) got = paste(e);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(offered) << "the clipboard never offered xclip's picture";
    EXPECT_EQ(got["ok"], true) << got;
    EXPECT_EQ(got["fromUs"], false);
    EXPECT_EQ(got.value("data", ""), base64Encode(png));
}

TEST_F(RealPaste, PastesWhatItCopiedItself) {
    auto e = openReady();
    const std::string png = bigPng();
    EXPECT_EQ(send(e, {{"cmd", "copy"}, {"png", base64Encode(png)}}), (Dict{{"ok", true}}));
    const Dict got = paste(e);
    EXPECT_EQ(got["ok"], true) << got;
    EXPECT_EQ(got["fromUs"], true);
    EXPECT_EQ(got.value("data", ""), base64Encode(png));
}

TEST_F(RealCommands, FontsAndSnapshots) {
    auto e = openReady();
    Dict fonts = send(e, {{"cmd", "fonts"}});
    EXPECT_EQ(fonts["ok"], true);
    ASSERT_TRUE(fonts["fonts"].is_array());
    EXPECT_FALSE(fonts["fonts"].empty());  // the machine has fonts
    // the families and those with Arabic letters are fontconfig's own lists, by each font's first family name
    const auto fcList = [](const std::string& pattern) {
        std::istringstream in(sd_test::command_output("fc-list '" + pattern + "' --format '%{family[0]}\\n' | LC_ALL=C sort -u"));
        Dict names = Dict::array();
        for (std::string l; std::getline(in, l);)
            if (!l.empty() && l[0] != '.') names.push_back(l);
        return names;
    };
    EXPECT_EQ(fonts["fonts"], fcList(":"));
    EXPECT_EQ(fonts["arabic"], fcList(":lang=ar:charset=627 644 628"));
    EXPECT_EQ(fonts["web"], Dict::array());

    const fs::path shot = fs::path("/tmp") / ("talvora-snap-" + std::to_string(::getpid()) + ".png");
    EXPECT_EQ(send(e, {{"cmd", "dev.snap"}, {"path", shot.string()}, {"rect", {0, 0, 200, 100}}}), (Dict{{"ok", true}}));
    std::ifstream in(shot, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    std::error_code ec;
    fs::remove(shot, ec);
}

}  // namespace
