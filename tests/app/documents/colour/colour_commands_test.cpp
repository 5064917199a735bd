// The colour commands through the page bridge: "color.icc" answers at once, the others from a worker
// thread; the screen's profile is read when the command arrives.
#include "colour_test_util.h"
#include "shell_fixture.h"

namespace {

using namespace talvora;
using colour_test::kSRGB;

class ColourCommands : public shell_test::Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        Ext::provide(Ext::ColorX, ColorX::handlers());
        Ext::provide(Ext::CVX, ColorX::cvHandlers());
        ColorX::folderOverride() = std::vector<fs::path>{};
        editor = Editor::create(nullptr);
    }
    void TearDown() override {
        ColorX::screenSource() = nullptr;
        editor.reset();
        Shell::TearDown();
    }
    Dict askAndWait(const Dict& request) {
        std::optional<std::string> got;
        page(editor).post(request.dump(), [&got](std::string text) { got = std::move(text); });
        EXPECT_TRUE(queue.run_until([&] { return got.has_value(); })) << request.dump();
        return got ? parse_json(*got) : Dict();
    }
    std::shared_ptr<Editor> editor;
};

TEST_F(ColourCommands, AnswerThroughTheBridge) {
    // No screen profile: "screen" is Display P3 and the screen has no name.
    EXPECT_EQ(ask(editor, {{"cmd", "color.icc"}, {"id", "screen"}})["name"], "Display P3");
    const Dict list = askAndWait({{"cmd", "color.profiles"}});
    EXPECT_EQ(list["ok"], true);
    EXPECT_TRUE(list["profiles"].is_array());  // the process's one scan (empty here unless another test scanned)
    EXPECT_EQ(list["screen"], "");

    const std::string srgb = colour_test::get(kSRGB);
    int reads = 0;
    ColorX::screenSource() = [&] {
        ++reads;
        return std::optional<std::string>(srgb);
    };
    const std::string name = ColorX::description(ColorX::fromBytes(srgb));
    EXPECT_EQ(ask(editor, {{"cmd", "color.icc"}, {"id", "screen"}})["name"], name);
    EXPECT_EQ(askAndWait({{"cmd", "color.profiles"}})["screen"], name);
    const Dict converted = askAndWait({{"cmd", "color.convert"}, {"w", 1}, {"to", "screen"}, {"depth", "u8"},
                                       {"pixels", base64Encode("\x10\x20\x30")}});
    EXPECT_EQ(converted["space"], "RGB ");
    EXPECT_EQ(colour_test::bytesOf(converted), "\x10\x20\x30");
    EXPECT_EQ(askAndWait({{"cmd", "color.encodeCMYK"}}), fail(ColorX::kNoPicture));
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(ask(editor, {{"cmd", "color.icc"}, {"id", "SRGB"}}), fail(ColorX::kBadProfile));
}

}  // namespace
