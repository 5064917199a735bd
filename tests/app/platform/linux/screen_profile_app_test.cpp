// The screen's colour profile from the X root window's "_ICC_PROFILE": absent under a bare Xvfb (the
// colour commands then use Display P3), the bytes a colour manager sets otherwise.
#include "real_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fstream>
#include <sstream>

#include "documents/colour/colour.h"

using namespace talvora;

namespace {

class ScreenProfile : public window_test::RealWindow {
protected:
    void SetUp() override {
        RealWindow::SetUp();
        if (IsSkipped()) return;
        x = XOpenDisplay(std::getenv("DISPLAY"));
        if (!x) GTEST_SKIP() << "needs an X display";
        atom = XInternAtom(x, "_ICC_PROFILE", False);
    }
    void TearDown() override {
        if (x) {
            XDeleteProperty(x, DefaultRootWindow(x), atom);
            XCloseDisplay(x);
        }
        ColorX::screenSource() = nullptr;
        RealWindow::TearDown();
    }
    Display* x = nullptr;
    Atom atom = 0;
};

TEST_F(ScreenProfile, ComesFromTheRootWindow) {
    XDeleteProperty(x, DefaultRootWindow(x), atom);
    XSync(x, False);
    EXPECT_FALSE(desktop->screen_icc_profile());
    ColorX::screenSource() = [this] { return desktop->screen_icc_profile(); };
    EXPECT_EQ(ColorX::icc(Dict{{"id", "screen"}}, ColorX::screenICC())["name"], "Display P3");

    std::ifstream in("/usr/share/color/icc/colord/sRGB.icc", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string srgb = bytes.str();
    ASSERT_FALSE(srgb.empty());
    XChangeProperty(x, DefaultRootWindow(x), atom, XA_CARDINAL, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(srgb.data()), int(srgb.size()));
    XSync(x, False);
    EXPECT_EQ(desktop->screen_icc_profile(), srgb);
    EXPECT_EQ(ColorX::icc(Dict{{"id", "screen"}}, ColorX::screenICC())["name"],
              ColorX::description(ColorX::fromBytes(srgb)));
}

}  // namespace
