// "nb.clip" handing the page the clipboard's text or picture, the one cloud command the shell itself serves.
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include "shell/app_delegate.h"
#include "shell/base/base64.h"
#include "shell/cloud_commands.h"
#include "shell/img.h"
#include "shell_fixture.h"

using namespace talvora;
using shell_test::Shell;

namespace {

std::string greyPng(int w, int h) {
    std::string out;
    std::vector<unsigned char> px(size_t(w) * size_t(h), 90);
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size); },
        &out, w, h, 1, px.data(), w);
    return out;
}

TEST(CloudClip, TextUpToTheLimitWinsElseAPictureUpToItsPixelLimit) {
    const std::string picture = greyPng(30, 20);
    struct Case {
        const char* what;
        std::optional<std::string> text;
        std::optional<std::string> png;
        bool wantText, wantPng;
    };
    for (const Case& c : {
             Case{"short text and a picture", std::string("a cat"), picture, true, false},
             Case{"4,000 characters and a picture", std::string(4000, 'x'), picture, false, true},
             Case{"3,999 two-byte characters", [] {
                      std::string s;
                      for (int i = 0; i < 3999; ++i) s += "\u0642";
                      return s;
                  }(), std::nullopt, true, false},
             Case{"a picture only", std::nullopt, picture, false, true},
             Case{"nothing", std::nullopt, std::nullopt, false, false},
             Case{"a picture that cannot be read", std::nullopt, std::string("not a png"), false, false},
         }) {
        platform::Pasteboard board;
        board.text = c.text;
        board.png = c.png;
        board.change_count = 7;
        const Dict r = CloudCommands::clip(board);
        EXPECT_EQ(r["ok"], true) << c.what;
        EXPECT_EQ(r["n"], 7) << c.what;
        EXPECT_EQ(r.contains("text"), c.wantText) << c.what;
        ASSERT_EQ(r.contains("png"), c.wantPng) << c.what;
        if (c.wantPng) {
            const auto back = Img::cg(base64Decode(r["png"].get<std::string>()).value_or(""));
            ASSERT_TRUE(back) << c.what;
            EXPECT_EQ(back->w, 30);
            EXPECT_EQ(back->h, 20);
        }
    }
}

TEST(CloudClip, APictureOfFortyMillionPixelsIsNotHandedOver) {
    platform::Pasteboard board;
    board.png = greyPng(8000, 5000);
    EXPECT_FALSE(CloudCommands::clip(board).contains("png"));
}

class CloudCommandsTest : public Shell {};

TEST_F(CloudCommandsTest, TheShellServesOnlyTheClipboardAndLeavesTheRestToTheCloudClients) {
    AppDelegate delegate;
    auto e = Editor::create(nullptr);
    // No stand-in answers for the cloud clients: without them these are names the dispatcher does not serve.
    for (const char* cmd : {"nb.run", "nb.status", "nb.key", "nb.billing", "nb.service", "nb.cancel", "nb.others",
                            "nb.spend", "sn.start", "sn.folder", "sn.stop"})
        EXPECT_EQ(ask(e, {{"cmd", cmd}}), fail(std::string("unknown request ") + cmd)) << cmd;
    desktop.pasteboard.text = "a red circle";
    desktop.pasteboard.change_count = 3;
    EXPECT_EQ(ask(e, {{"cmd", "nb.clip"}}), (Dict{{"ok", true}, {"n", 3}, {"text", "a red circle"}}));
}

}  // namespace
