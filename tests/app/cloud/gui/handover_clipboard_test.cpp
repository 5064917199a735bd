// The hand-over's prompt on the display's real clipboard: another program (xclip) reads it as text.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cloud/handover/vavore_zadu.h"
#include "platform/fake/fake_folder_watch.h"
#include "platform/linux/gtk_clipboard.h"
#include "shell_fixture.h"

namespace {

class HandoverClipboard : public shell_test::Shell {
protected:
    std::string version() const override { return "1.0"; }

    template <class F>
    static bool pump_until(F done, std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(2000);
        }
        return true;
    }

    // What `xclip -o -selection clipboard` prints while this loop serves the clipboard.
    static std::optional<std::string> xclipOut() {
        const char* argv[] = {"/usr/bin/xclip", "-o", "-selection", "clipboard", nullptr};
        GSubprocess* p = g_subprocess_newv(
            argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), nullptr);
        if (!p) return std::nullopt;
        struct Out {
            bool done = false;
            GBytes* out = nullptr;
        } o;
        g_subprocess_communicate_async(
            p, nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer data) {
                auto* o = static_cast<Out*>(data);
                g_subprocess_communicate_finish(G_SUBPROCESS(src), res, &o->out, nullptr, nullptr);
                o->done = true;
            },
            &o);
        const bool ended = pump_until([&] { return o.done; });
        if (ended) pump_until([&] { return !g_subprocess_get_identifier(p); }, std::chrono::seconds(5));
        std::optional<std::string> r;
        if (ended && o.out && g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0) {
            gsize n = 0;
            const char* d = static_cast<const char*>(g_bytes_get_data(o.out, &n));
            r = std::string(d ? d : "", n);
        }
        if (o.out) g_bytes_unref(o.out);
        if (!ended) g_subprocess_force_exit(p);
        g_object_unref(p);
        return r;
    }
};

TEST_F(HandoverClipboard, ThePromptIsOnTheDisplaysClipboard) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
    static const bool started = gtk_init_check();
    ASSERT_TRUE(started);
    talvora::platform::GtkClipboard board;
    talvora::platform::install_clipboard(&board);
    talvora::platform::FakeFolderWatch watch(home / "Downloads");
    talvora::VavoreZadu::reset();

    const std::string prompt = "A lighthouse at dusk, \xE2\x80\x9Cwarm\xE2\x80\x9D light \xE2\x9C\x93";
    auto e = talvora::Editor::create(nullptr);
    const talvora::Dict reply = talvora::VavoreZadu::start(*e, talvora::Dict::array(), prompt, std::nullopt, std::nullopt);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(xclipOut(), prompt);

    talvora::VavoreZadu::reset();
    gdk_clipboard_set_content(gdk_display_get_clipboard(gdk_display_get_default()), nullptr);
    talvora::platform::install_clipboard(nullptr);
}

}  // namespace
