// Opening pictures into editors: reads off the main thread with progress and waiting job requests, the
// open, paste and recent commands, opening several files with one alert, and hand-overs.
#include <stb/stb_image_write.h>

#include "platform/fake/fake_defaults.h"
#include "shell/agent_connector.h"
#include "shell/app_delegate.h"
#include "shell/connector/host.h"
#include "shell/handover.h"
#include "shell/open_files.h"
#include "shell/opening.h"
#include "shell/recent.h"
#include "../shell_fixture.h"
#include "shell/base/base64.h"

using namespace talvora;
using shell_test::Shell;

namespace {

std::string png(int w, int h) {
    std::string out;
    std::vector<unsigned char> px(static_cast<size_t>(w * h * 3), 90);
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
        },
        &out, w, h, 3, px.data(), w * 3);
    return out;
}

std::string b64(const std::string& bytes) { return base64Encode(bytes); }

class Opening : public Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        Recent::use(&defaults, &desktopRecent);
        delegate = std::make_unique<AppDelegate>();
    }
    void TearDown() override {
        delegate.reset();
        Recent::use(nullptr, nullptr);
        Shell::TearDown();
    }
    // Waits for reads on the reading queue and the main-queue work they post.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            Editor::readQ().drain();
            queue.run_pending();
        }
    }
    fs::path picture(const std::string& name, int w = 6, int h = 4) {
        const fs::path p = home / "pics" / name;
        writeFile(p, png(w, h));
        return p;
    }

    platform::FakeDefaults defaults;
    platform::FakeRecentDocuments desktopRecent;
    std::unique_ptr<AppDelegate> delegate;
};

}  // namespace

TEST_F(Opening, ReadShowsProgressAnswersWaitersAndRecordsTheFile) {
    auto e = Editor::create(nullptr);
    ask(e, {{"cmd", "job"}});  // the page has asked once: statuses now reach it
    const fs::path a = picture("a.png", 7, 5);
    std::optional<std::optional<std::string>> result;
    e->read(a, [&](std::optional<std::string> r) { result = r; });
    ASSERT_TRUE(e->reading);
    EXPECT_EQ((*e->reading)["name"], "a.png");
    EXPECT_EQ((*e->reading)["step"], "read");
    EXPECT_EQ(win(e).title, "a.png - TALVORA");
    // A job request during the read waits for it.
    std::optional<std::string> waited;
    page(e).post(Dict{{"cmd", "job"}}.dump(), [&](std::string t) { waited = t; });
    settle();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_FALSE(e->reading);
    ASSERT_TRUE(e->job);
    EXPECT_EQ(e->job->px.w, 7);
    ASSERT_TRUE(waited);
    EXPECT_EQ(parse_json(*waited)["name"], "a.png");
    EXPECT_TRUE(e->waiters.empty());
    bool sawOpening = false;
    for (const auto& s : page(e).scripts) sawOpening |= s.starts_with("Yusk.opening && Yusk.opening(");
    EXPECT_TRUE(sawOpening);
    EXPECT_EQ(Recent::list(), std::vector<std::string>{a.string()});
    EXPECT_NE(logText().find("open a.png: read in "), std::string::npos);
}

TEST_F(Opening, FailedReadTellsThePageAndTheCaller) {
    auto e = Editor::create(nullptr);
    ask(e, {{"cmd", "job"}});
    writeFile(home / "pics" / "note.png", "not a picture");
    std::optional<std::optional<std::string>> result;
    e->read(home / "pics" / "note.png", [&](std::optional<std::string> r) { result = r; });
    settle();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, "note.png is not a picture TALVORA can open.");
    EXPECT_EQ(win(e).title, "TALVORA");
    EXPECT_FALSE(e->job);
    EXPECT_NE(page(e).scripts.back().find("\"done\":true"), std::string::npos);

    // An editor closed during its read: the result is dropped, the caller hears no failure.
    auto f = Editor::create(nullptr);
    std::optional<std::optional<std::string>> closed;
    f->read(picture("b.png"), [&](std::optional<std::string> r) { closed = r; });
    f->force = true;
    win(f).close();
    settle();
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);
    EXPECT_NE(logText().find("open b.png: its tab was closed first"), std::string::npos);
}

TEST_F(Opening, SeveralFilesOneAlertAndNoLeftoverWindow) {
    auto empty = Editor::create(nullptr);
    writeFile(home / "pics" / "c.png", "broken");
    std::optional<std::vector<std::string>> failures;
    talvora::Opening::openFiles({picture("a.png"), picture("b.png"), home / "pics" / "c.png"}, nullptr,
                                [&](const std::vector<std::string>& f) { failures = f; });
    settle();
    ASSERT_TRUE(failures);
    ASSERT_EQ(failures->size(), 1u);
    EXPECT_EQ(Editor::all().size(), 2u);  // the third file's new window closed again
    EXPECT_EQ(Editor::all().front(), empty);
    EXPECT_EQ(empty->job->name, "a.png");
    EXPECT_NE(logText().find("opened 2 picture(s), 1 could not be read"), std::string::npos);

    talvora::Opening::tell(*failures);
    ASSERT_EQ(desktop.sheets.size(), 1u);
    EXPECT_EQ(desktop.sheets[0].alert.message, "A file could not be opened");
}

TEST_F(Opening, OpenCommandLayersTabsAndCancel) {
    auto e = Editor::create(nullptr);
    // Cancelled.
    std::optional<std::string> r1;
    page(e).post(Dict{{"cmd", "open"}, {"layer", true}}.dump(), [&](std::string t) { r1 = t; });
    ASSERT_EQ(desktop.panels.size(), 1u);
    EXPECT_EQ(desktop.panels[0].panel.message, "Choose one or more pictures - each becomes a layer");
    desktop.answer_panel({});
    queue.run_pending();
    EXPECT_EQ(parse_json(*r1), (Dict{{"ok", false}}));

    // As layers with a folder: blobs in the file manager's order, files that are not pictures skipped.
    picture("f/b10.png");
    picture("f/b9.png");
    writeFile(home / "pics" / "f" / "x.tif", "nope");
    std::optional<std::string> r2;
    page(e).post(Dict{{"cmd", "open"}, {"layer", true}, {"folders", true}}.dump(), [&](std::string t) { r2 = t; });
    EXPECT_EQ(desktop.panels[0].panel.confirm, "Add");
    desktop.answer_panel({(home / "pics" / "f").string()});
    settle();  // read on the reading queue
    const Dict d2 = parse_json(*r2);
    ASSERT_EQ(d2["files"].size(), 2u);
    EXPECT_EQ(d2["files"][0]["name"], "b9.png");
    EXPECT_EQ(d2["name"], "b9.png");
    const std::string url = d2["url"];
    EXPECT_EQ(page(e).request(url.substr(std::string("drelm://app").size())).status, 200);

    // Nothing usable.
    std::optional<std::string> r3;
    page(e).post(Dict{{"cmd", "open"}, {"one", true}}.dump(), [&](std::string t) { r3 = t; });
    desktop.answer_panel({(home / "pics" / "f" / "x.tif").string()});
    settle();
    EXPECT_EQ(parse_json(*r3), fail(kNotAPicture));

    // Each to a tab of its own: the first into this blank editor.
    std::optional<std::string> r4;
    page(e).post(Dict{{"cmd", "open"}}.dump(), [&](std::string t) { r4 = t; });
    desktop.answer_panel({picture("one.png").string(), picture("two.png").string()});
    settle();
    ASSERT_TRUE(r4);
    EXPECT_EQ(parse_json(*r4), (Dict{{"ok", true}, {"tabs", true}, {"opened", 2}, {"failed", Dict::array()}}));
    EXPECT_EQ(e->job->name, "one.png");
    EXPECT_EQ(Editor::all().size(), 2u);
}

TEST_F(Opening, PasteFilesFirstThenData) {
    auto e = Editor::create(nullptr);
    for (int i = 0; i < 8; ++i) desktop.pasteboard.files.push_back(picture("p" + std::to_string(i) + ".png").string());
    desktop.pasteboard.files[0] = (home / "gone.png").string();
    desktop.pasteboard.change_count = 1;  // another program copied since the page's own copy
    Dict d = ask(e, {{"cmd", "paste"}});
    EXPECT_EQ(d["ok"], true);
    EXPECT_EQ(d["name"], "p1.png");
    EXPECT_EQ(d["more"].size(), 4u);  // the first six looked at: one gone, one main, four more
    EXPECT_EQ(d["fromUs"], false);

    desktop.pasteboard = {};
    desktop.pasteboard.png = png(3, 3);
    desktop.pasteboard.change_count = 5;
    Editor::lastCopyChange = 5;
    d = ask(e, {{"cmd", "paste"}});
    EXPECT_EQ(d["fromUs"], true) << d.dump();
    EXPECT_FALSE(d.contains("name"));

    desktop.pasteboard = {};
    desktop.pasteboard.tiff = "not a tiff";
    EXPECT_EQ(ask(e, {{"cmd", "paste"}}), (Dict{{"ok", false}}));
    Editor::lastCopyChange = 0;
}

TEST_F(Opening, PictureDataOpensInAnotherEditor) {
    auto e = Editor::create(nullptr);
    EXPECT_EQ(ask(e, {{"cmd", "open.data"}, {"png", "@@@"}}), fail(talvora::Opening::kBadPictureData));
    EXPECT_EQ(ask(e, {{"cmd", "open.data"}, {"png", b64("hello")}}), fail(talvora::Opening::kBadPictureData));
    EXPECT_EQ(Editor::all().size(), 1u);
    EXPECT_EQ(ask(e, {{"cmd", "open.data"}, {"png", "data:image/png;base64," + b64(png(9, 2))}, {"ppi", 300}}),
              (Dict{{"ok", true}}));
    ASSERT_EQ(Editor::all().size(), 2u);
    const auto& other = Editor::all()[1];
    EXPECT_FALSE(e->job);
    EXPECT_EQ(other->job->name, "Untitled");
    EXPECT_EQ(other->job->px.w, 9);
    EXPECT_EQ(other->job->ppi, 300);
}

TEST_F(Opening, RecentCommands) {
    auto e = Editor::create(nullptr);
    EXPECT_EQ(ask(e, {{"cmd", "recent.open"}, {"path", (home / "nope.png").string()}}),
              fail(talvora::Opening::kNotThere));
    const fs::path a = picture("r.png");
    std::optional<std::string> r;
    page(e).post(Dict{{"cmd", "recent.open"}, {"path", a.string()}}.dump(), [&](std::string t) { r = t; });
    settle();
    ASSERT_TRUE(r);
    const Dict d = parse_json(*r);
    EXPECT_EQ(d["ok"], true);
    EXPECT_EQ(d["files"][0]["name"], "r.png");
    EXPECT_EQ(ask(e, {{"cmd", "recent.list"}})["files"].size(), 1u);
    EXPECT_EQ(ask(e, {{"cmd", "recent.clear"}}), (Dict{{"ok", true}, {"files", Dict::array()}}));
    EXPECT_TRUE(Recent::list().empty());
    EXPECT_EQ(desktopRecent.clears, 1);
}

TEST_F(Opening, HandOvers) {
    // The same slide twice: one editor, brought forward; a tool other than "edit" starts in the page.
    delegate->open_urls({"osselbrume://edit?pres=D&slide=2&shape=5"});
    ASSERT_EQ(Editor::all().size(), 1u);
    auto slide = Editor::all()[0];
    EXPECT_EQ(slide->job->mode, "ppt");
    delegate->open_urls({"talvora://edit?pres=D&slide=2&shape=5&tool=lasso"});
    EXPECT_EQ(Editor::all().size(), 1u);
    EXPECT_EQ(page(slide).scripts.back(), "Yusk.startWith([\"lasso\"][0])");

    // The same document twice: one editor.
    const fs::path w = picture("w.png");
    delegate->open_urls({"talvora://word?file=" + w.string() + "&doc=Report.docx&name=Chart"});
    ASSERT_EQ(Editor::all().size(), 2u);
    auto word = Editor::all()[1];
    EXPECT_EQ(word->job->mode, "word");
    EXPECT_EQ(word->job->name, "Chart");
    EXPECT_EQ(word->job->info["doc"], "Report.docx");
    delegate->open_urls({"talvora://word?file=" + w.string()});
    EXPECT_EQ(Editor::all().size(), 2u);
    EXPECT_NE(logText().find("word: Chart from Report.docx"), std::string::npos);

    // A pen-tool link that fails its checks opens nothing.
    delegate->open_urls({"talvora://scrivo?back=http://example.com/&file=" + w.string()});
    EXPECT_EQ(Editor::all().size(), 2u);
    ASSERT_EQ(desktop.sheets.size(), 1u);
    EXPECT_EQ(desktop.sheets[0].alert.message, "A file could not be opened");
    EXPECT_EQ(desktop.sheets[0].alert.informative, kScrivoRefused);

    // Files handed over: into the empty editor, or new ones; unreadable ones told in one alert.
    // Meanwhile the slide's picture could not be taken (no office here): beside the other windows its tab
    // closed, and an alert said why.
    delegate->open_urls({"file://" + picture("h.png").string(), (home / "missing.png").string()});
    settle();
    EXPECT_TRUE(std::find(Editor::all().begin(), Editor::all().end(), slide) == Editor::all().end());
    EXPECT_EQ(Editor::all().size(), 2u);
    EXPECT_EQ(Editor::all()[1]->job->name, "h.png");
    ASSERT_EQ(desktop.sheets.size(), 3u);
    std::vector<std::string> told;
    for (const auto& sheet : desktop.sheets) told.push_back(sheet.alert.informative);
    EXPECT_NE(std::find(told.begin(), told.end(), "There is no presentation application on this computer to take the picture from."),
              told.end());

    // The test host runs a script in a development build.
    delegate->open_urls({"talvora://test?js=return%201"});
    auto front = AppDelegate::front();
    ASSERT_FALSE(page(front).calls.empty());
    EXPECT_EQ(page(front).calls.back().body, "return 1");
    page(front).resolve(1);
    EXPECT_NE(logText().find("test: 1"), std::string::npos);
}

// An assistant opening picture after picture: each gets a window of its own until the bound, every
// later one is answered with a sentence and opens nothing; a closed window makes room again, and an
// empty window is filled even at the bound.
TEST_F(Opening, AssistantsOpenWindowsOnlyUpToTheBound) {
    const std::unique_ptr<ConnectorHost> host = AgentConnector::editorHost();
    std::vector<std::optional<std::string>> answers;
    for (int i = 0; i < 20; ++i) {
        std::optional<std::optional<std::string>> got;
        host->open_file(picture("p" + std::to_string(i) + ".png"), [&](std::optional<std::string> f) { got = f; });
        settle();
        ASSERT_TRUE(got) << i;
        answers.push_back(*got);
    }
    for (size_t i = 0; i < answers.size(); ++i) {
        if (i < AgentConnector::kMaxWindows)
            EXPECT_FALSE(answers[i]) << i << ": " << answers[i].value_or("");
        else
            EXPECT_EQ(answers[i], AgentConnector::tooManyWindows()) << i;
    }
    EXPECT_EQ(AgentConnector::tooManyWindows(),
              "8 windows are open already, as many as an assistant may fill; close one, then open the picture again");
    ASSERT_EQ(Editor::all().size(), AgentConnector::kMaxWindows);
    EXPECT_TRUE(desktop.sheets.empty()) << "the assistant is answered, the user is not asked";

    // Closing a window makes room for one more.
    auto closing = Editor::all().front();
    closing->force = true;
    win(closing).close();
    closing.reset();
    settle();
    ASSERT_EQ(Editor::all().size(), AgentConnector::kMaxWindows - 1);
    std::optional<std::optional<std::string>> got;
    host->open_file(picture("again.png"), [&](std::optional<std::string> f) { got = f; });
    settle();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(Editor::all().size(), AgentConnector::kMaxWindows);
    EXPECT_EQ(Editor::all().back()->job->name, "again.png");

    // An empty window (the user opened one) is filled even past the bound.
    auto empty = Editor::create(nullptr);
    got.reset();
    host->open_file(picture("into-empty.png"), [&](std::optional<std::string> f) { got = f; });
    settle();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(Editor::all().size(), AgentConnector::kMaxWindows + 1);
    ASSERT_TRUE(empty->job);
    EXPECT_EQ(empty->job->name, "into-empty.png");
}
