// The hand-over's prompt on the display's real clipboard: another program (xclip) reads it as text.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cloud/handover/vavore_zadu.h"
#include "platform/fake/fake_folder_watch.h"
#include "platform/linux/gtk_clipboard.h"
#include "shell_fixture.h"
#include "support/display_clipboard.h"

namespace {

class HandoverClipboard : public shell_test::Shell {
protected:
    std::string version() const override { return "1.0"; }
};

TEST_F(HandoverClipboard, ThePromptIsOnTheDisplaysClipboard) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
    // GTK has to be initialised before the default display is used, and the static keeps it to one
    // call per process.
    static const bool started = gtk_init_check();
    ASSERT_TRUE(started);
    talvora::platform::GtkClipboard board;
    // The application gets a pointer to a local object, so it is taken back at the end of the
    // test, before the object goes out of scope.
    talvora::platform::install_clipboard(&board);
    talvora::platform::FakeFolderWatch watch(home / "Downloads");
    talvora::VavoreZadu::reset();

    // The escapes are UTF-8 for curly quotes and a check mark, so the comparison also covers text
    // beyond ASCII.
    const std::string prompt = "A lighthouse at dusk, \xE2\x80\x9Cwarm\xE2\x80\x9D light \xE2\x9C\x93";
    auto e = talvora::Editor::create(nullptr);
    const talvora::Dict reply = talvora::VavoreZadu::start(*e, talvora::Dict::array(), prompt, std::nullopt, std::nullopt);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(sd_test::xclip_out(""), prompt);

    talvora::VavoreZadu::reset();
    // Drops the prompt from the display's clipboard, so that it does not stay there for whatever
    // runs next.
    gdk_clipboard_set_content(gdk_display_get_clipboard(gdk_display_get_default()), nullptr);
    talvora::platform::install_clipboard(nullptr);
}

}  // namespace
