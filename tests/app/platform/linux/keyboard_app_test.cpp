// Keyboard layouts on the X server: after setxkbmap us,ara the page reads the layout through
// "kbd.state", and switching the XKB group reaches every page as a "keyboard" event.
#include "real_window.h"

#include <cstdlib>

#include "platform/linux/x11_keyboard.h"
#include "platform/linux/xkb/xkb_layouts.h"
#include "shell/keyboard.h"

using namespace talvora;

namespace {

// Without a window manager no window of the test becomes active; the event's filter is tested
// headless, so here the application counts as active.
struct ActiveKeyboard : platform::X11Keyboard {
    bool application_active() const override { return true; }
};

class KeyboardApp : public window_test::RealWindow {
protected:
    void SetUp() override {
        RealWindow::SetUp();
        if (IsSkipped()) return;
        if (!std::getenv("DISPLAY") || std::system("command -v setxkbmap >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs an X display and setxkbmap";
        ASSERT_EQ(std::system("setxkbmap -layout us,ara 2>/dev/null"), 0);
        Ext::reset();
        KeyboardX::use(&keyboard, &spelling);
        Ext::provide(Ext::KeyboardX, KeyboardX::handlers());
    }
    void TearDown() override {
        KeyboardX::use(nullptr, nullptr);
        Ext::reset();
        if (std::getenv("DISPLAY")) (void)std::system("setxkbmap -layout us 2>/dev/null");
        RealWindow::TearDown();
    }
    Dict ask(const std::shared_ptr<Editor>& e, const std::string& cmd) {
        return eval(e, "return await send({cmd: '" + cmd + "'})");
    }
    ActiveKeyboard keyboard;
    platform::HunspellChecker spelling;
};

TEST_F(KeyboardApp, LayoutSwitchReachesThePage) {
    auto e = openReady();
    pump(std::chrono::milliseconds(100));
    EXPECT_EQ(ask(e, "kbd.state"),
              (Dict{{"ok", true}, {"name", "English (US)"}, {"id", "us"}, {"lang", "en"}, {"rtl", false}}));
    eval(e, "window.Yusk = window.Yusk || {}; window.kbd = []; Yusk.emit = (n, s) => kbd.push([n, s]); return 1");
    KeyboardX::start();

    auto layouts = keyboard.enabled();
    ASSERT_EQ(layouts.size(), 2u);
    ASSERT_TRUE(keyboard.select(layouts[1]));
    ASSERT_TRUE(waitFor(e, "window.kbd.length > 0"));
    EXPECT_EQ(eval(e, "return kbd[kbd.length - 1]"),
              Dict::parse(R"(["keyboard", {"ok": true, "name": "Arabic", "id": "ara", "lang": "ar", "rtl": true}])"));

    // Back to the Latin layout from the page.
    EXPECT_EQ(ask(e, "kbd.latin"), (Dict{{"ok", true}, {"name", "English (US)"}}));
    ASSERT_TRUE(waitFor(e, "kbd.length > 1 && kbd[kbd.length - 1][1].id === 'us'"));
    EXPECT_EQ(keyboard.current()->id, "us");
}

}  // namespace
