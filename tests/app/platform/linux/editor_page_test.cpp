// The application with its real editor page: pictures handed over on the command line appear in the
// page, a second one opens as a tab, and the page's state reaches the native side.
#include "real_window.h"

#include <stb/stb_image_write.h>

using namespace talvora;
namespace fs = std::filesystem;

namespace {

class EditorPage : public window_test::RealPage {
protected:

    fs::path picture(const std::string& name, int w, int h) {
        std::vector<unsigned char> px(size_t(w) * h * 3);
        for (size_t i = 0; i < px.size(); i += 3) px[i] = 200, px[i + 1] = 40, px[i + 2] = 40;
        const fs::path p = home / name;
        stbi_write_png(p.c_str(), w, h, 3, px.data(), w * 3);
        return p;
    }
    Dict status(const std::shared_ptr<Editor>& e) { return eval(e, "return await Yusk.MCP.call('talvora_status', {})"); }
};

TEST_F(EditorPage, HandedOverPicturesAppearInThePageAndTabs) {
    const fs::path a = picture("red.png", 120, 80);
    delegate->open_urls({a.string()});
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() == 1 && Editor::all()[0]->job; }));
    auto e = Editor::all()[0];
    ASSERT_TRUE(waitFor(e, "window.Yusk && Yusk.MCP"));
    ASSERT_TRUE(waitFor(e, "true"));
    Dict s;
    ASSERT_TRUE(pumpUntil([&] {
        s = status(e);
        return s.value("open", false);
    }));
    EXPECT_EQ(s["name"], "red.png") << s.dump();
    EXPECT_EQ(s["width"], 120) << s.dump();
    EXPECT_EQ(s["height"], 80) << s.dump();

    // A second picture joins the window as a tab.
    delegate->open_urls({"file://" + picture("two.png", 40, 30).string()});
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() == 2 && Editor::all()[1]->job; }));
    EXPECT_EQ(Editor::all()[1]->window->tab_group().size(), 2u);
    EXPECT_EQ(Editor::all()[1]->job->name, "two.png");
    EXPECT_NE(logText().find("open red.png: read in "), std::string::npos);
}

// The page's fixed texts and its shortcut list name this system's keys, from the application's table.
TEST_F(EditorPage, TextsUseThisSystemsWords) {
    auto e = Editor::create(nullptr);
    ASSERT_TRUE(waitFor(e, "document.body.dataset.ready === '1' && "
                           "!document.querySelector('[data-cmd=open]').title.includes('\u2318')"));
    EXPECT_EQ(eval(e, "return document.querySelector('[data-cmd=open]').title"), "Open a picture (Ctrl+O)");
    EXPECT_EQ(eval(e, "return document.querySelector('.opt-hand').textContent"), "Drag to pan; Ctrl + wheel zooms.");
    const Dict shortcuts = eval(e,
                                "Yusk.shortcutsDialog();"
                                "return [...document.querySelectorAll('#shortcuts-table td')].map((t) => t.textContent)");
    ASSERT_TRUE(shortcuts.is_array());
    std::string all;
    for (const auto& t : shortcuts) all += t.get<std::string>() + "\n";
    EXPECT_NE(all.find("Ctrl+O"), std::string::npos) << all;
    EXPECT_NE(all.find("Ctrl + wheel"), std::string::npos) << all;
    EXPECT_EQ(all.find("\u2318"), std::string::npos) << all;
    EXPECT_EQ(eval(e, "return [...document.querySelectorAll('[title]')].filter((n) => n.title.includes('\u2318')).length"), 0);
}

}  // namespace
