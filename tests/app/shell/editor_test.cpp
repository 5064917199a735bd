// Editor windows: creation, titles, the first page address, tab hosts, blank editors, jobs, the
// closing decision, the review of unsaved changes, and window and page events.
#include "shell_fixture.h"

using namespace talvora;
using shell_test::Shell;

namespace {

class Editors : public Shell {
protected:
    std::shared_ptr<Job> fileJob(const std::string& name) {
        auto j = std::make_shared<Job>();
        j->mode = "file";
        j->name = name;
        return j;
    }
};

TEST_F(Editors, CreationRegistersShowsAndLoadsThePage) {
    auto e = Editor::create();
    ASSERT_EQ(Editor::all().size(), 1u);
    EXPECT_EQ(Editor::all().front(), e);
    EXPECT_TRUE(win(e).is_key());
    EXPECT_TRUE(win(e).is_visible());
    EXPECT_EQ(page(e).loads.size(), 1u);
    EXPECT_EQ(desktop.activations, 1);
    EXPECT_EQ(e->scheme->editor.lock(), e);
    EXPECT_FALSE(e->dirty || e->force || e->applied || e->docOpen || e->jobServed || e->grabbing);
}

TEST_F(Editors, FirstPageAddressCarriesTheSplashUnlessThePreferencesTurnItOff) {
    struct Case {
        std::optional<std::string> prefs;
        bool splash;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true},           {R"({"splash":false})", false}, {R"({"splash":true})", true},
        {R"({"splash":"false"})", true}, {R"({"splash":0})", true},       {R"({"other":1})", true},
        {R"([false])", true},           {"not json", true},               {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefs.value_or("(no file)"));
        std::error_code ec;
        fs::remove(prefsFile(), ec);
        if (c.prefs) writeFile(prefsFile(), *c.prefs);
        Editor::splashDone = false;
        EXPECT_EQ(Editor::firstPageAddress(),
                  c.splash ? "drelm://app/index.html?splash=1" : "drelm://app/index.html");
        EXPECT_TRUE(Editor::splashDone);
        // Every later editor of the run loads the plain address.
        EXPECT_EQ(Editor::firstPageAddress(), "drelm://app/index.html");
    }
    Editor::splashDone = false;
    std::error_code ec;
    fs::remove(prefsFile(), ec);
    auto first = Editor::create();
    auto second = Editor::create();
    EXPECT_EQ(page(first).loads, (std::vector<std::string>{"drelm://app/index.html?splash=1"}));
    EXPECT_EQ(page(second).loads, (std::vector<std::string>{"drelm://app/index.html"}));
}

TEST_F(Editors, TitlesNameTheJobExceptForSlides) {
    auto blank = Editor::create();
    EXPECT_EQ(win(blank).title, "TALVORA");
    EXPECT_EQ(win(blank).tab_title, "TALVORA");
    auto file = Editor::create(fileJob("Beach.png"));
    EXPECT_EQ(win(file).title, "Beach.png - TALVORA");
    EXPECT_EQ(win(file).tab_title, "Beach.png");
    auto empty = Editor::create(fileJob(""));
    EXPECT_EQ(win(empty).title, "TALVORA");
    auto slide = Editor::create(std::make_shared<Job>());  // "ppt", named "Picture"
    EXPECT_EQ(win(slide).title, "TALVORA");
    // Until the page's state report names the document.
    ask(slide, {{"cmd", "doc.state"}, {"dirty", false}, {"open", true}, {"name", "Deck slide 3"}});
    EXPECT_EQ(win(slide).title, "Deck slide 3 - TALVORA");
    EXPECT_EQ(win(slide).tab_title, "Deck slide 3");
}

TEST_F(Editors, NewEditorsJoinTheWindowTheUserWorksIn) {
    auto a = Editor::create();
    auto b = Editor::create();  // a tab of a's window, after a
    EXPECT_EQ(a->window->tab_group(), (std::vector<platform::Window*>{a->window.get(), b->window.get()}));

    // With every editor window in the Dock a new editor opens a window of its own.
    win(a).miniaturized = win(b).miniaturized = true;
    EXPECT_EQ(Editor::tabHost(), nullptr);
    auto c = Editor::create();
    EXPECT_EQ(c->window->tab_group(), (std::vector<platform::Window*>{c->window.get()}));
    win(a).miniaturized = win(b).miniaturized = false;

    // Two visible windows: the key one hosts.
    b->window->make_key_and_order_front();
    EXPECT_EQ(Editor::tabHost(), b);
    c->window->make_key_and_order_front();
    EXPECT_EQ(Editor::tabHost(), c);
    auto d = Editor::create();
    EXPECT_EQ(c->window->tab_group(), (std::vector<platform::Window*>{c->window.get(), d->window.get()}));

    // No key window: the main one; neither: the last visible one (background tabs are not visible).
    for (auto* w : desktop.windows) w->key = false;
    b->window->make_key_and_order_front();
    for (auto* w : desktop.windows) w->key = false;
    EXPECT_EQ(Editor::tabHost(), b);
    for (auto* w : desktop.windows) w->main = false;
    EXPECT_EQ(Editor::tabHost(), d);
}

TEST_F(Editors, EmptyOneFindsABlankEditorOtherThanTheExcepted) {
    auto a = Editor::create();
    auto b = Editor::create();
    auto busy = Editor::create();
    EXPECT_EQ(Editor::emptyOne(nullptr), busy);  // the key one first
    busy->reading = Dict{{"stage", "read"}};
    EXPECT_EQ(Editor::emptyOne(nullptr), a);  // else the first
    EXPECT_EQ(Editor::emptyOne(a.get()), b);
    b->grabbing = true;
    EXPECT_EQ(Editor::emptyOne(a.get()), nullptr);
    a->job = fileJob("x");
    b->grabbing = false;
    b->docOpen = true;
    EXPECT_EQ(Editor::emptyOne(nullptr), nullptr);
    b->docOpen = false;
    b->dirty = true;
    EXPECT_EQ(Editor::emptyOne(nullptr), nullptr);
    EXPECT_FALSE(b->isEmpty());
    b->dirty = false;
    EXPECT_TRUE(b->isEmpty());
    EXPECT_EQ(Editor::emptyOne(b.get()), nullptr);
}

TEST_F(Editors, LoadAdoptAndClearResetTheJobState) {
    auto e = Editor::create();
    e->dirty = e->applied = true;
    e->lastAppliedHash = "abc";
    e->grabError = "old";
    e->docOpen = true;
    e->docName = "Doc";
    win(e).edited = true;
    page(e).scripts.clear();
    e->load(fileJob("One.png"));  // the page has not asked yet: nothing sent
    EXPECT_TRUE(page(e).scripts.empty());
    EXPECT_FALSE(e->dirty || e->applied || win(e).edited);
    EXPECT_TRUE(e->lastAppliedHash.empty());
    EXPECT_FALSE(e->grabError);
    EXPECT_TRUE(e->docOpen);  // left as it was
    EXPECT_EQ(win(e).title, "One.png - TALVORA");
    e->jobServed = true;
    e->load(fileJob("Two.png"));
    EXPECT_EQ(page(e).scripts, (std::vector<std::string>{"Yusk.fetchJob && Yusk.fetchJob()"}));
    e->clearJob();
    EXPECT_FALSE(e->job || e->docOpen);
    EXPECT_TRUE(e->docName.empty());
    EXPECT_EQ(win(e).title, "TALVORA");
    EXPECT_TRUE(e->jobServed);
}

TEST_F(Editors, SlideJobsFetchTheirPictureAndAnswerWaitingJobRequests) {
    auto e = Editor::create();
    e->adopt(std::make_shared<Job>());
    EXPECT_TRUE(e->grabbing);
    std::optional<std::string> first;
    page(e).post(std::string(R"({"cmd":"job"})"), [&first](std::string t) { first = t; });
    EXPECT_NE(std::find(page(e).scripts.begin(), page(e).scripts.end(),
                        "Yusk.busySay && Yusk.busySay('Getting the picture from PowerPoint\u2026')"),
              page(e).scripts.end());
    EXPECT_EQ(e->waiters.size(), 1u);
    Editor::pptQ().drain();
    ASSERT_TRUE(queue.run_until([&] { return first.has_value(); }));
    const Dict reply = parse_json(*first);
    EXPECT_EQ(reply["mode"], "none");
    EXPECT_EQ(reply["error"], reply["note"]);
    EXPECT_FALSE(e->grabbing);
    EXPECT_TRUE(e->waiters.empty());
}

TEST_F(Editors, ClosingDecisionTable) {
    struct Case {
        bool force, docOpen, dirty;
        int editors;
        bool closes;
    };
    const std::vector<Case> cases = {
        {true, true, true, 1, true},    {false, false, false, 1, true}, {false, true, false, 2, true},
        {false, true, false, 1, false}, {false, false, true, 1, false}, {false, true, true, 2, false},
        {false, false, true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "force " << c.force << " open " << c.docOpen << " dirty " << c.dirty
                                          << " editors " << c.editors);
        Editor::all().clear();
        auto e = Editor::create();
        if (c.editors > 1) Editor::create();
        e->force = c.force;
        e->docOpen = c.docOpen;
        e->dirty = c.dirty;
        page(e).scripts.clear();
        e->window->perform_close();
        EXPECT_EQ(win(e).closed, c.closes);
        EXPECT_EQ(page(e).scripts.empty(), c.closes);
        if (!c.closes) {
            EXPECT_EQ(page(e).scripts, (std::vector<std::string>{"Yusk.requestClose && Yusk.requestClose()"}));
        }
    }
}

TEST_F(Editors, ClosingAWindowUnregistersTheEditorAndReturnsToThePresentation) {
    auto a = Editor::create();
    auto b = Editor::create();
    desktop.running_apps = {globals().PPT_ID};
    a->applied = true;
    a->window->close();
    EXPECT_TRUE(page(a).handlers_removed);
    EXPECT_EQ(Editor::all(), (std::vector<std::shared_ptr<Editor>>{b}));
    EXPECT_EQ(desktop.activated_apps, (std::vector<std::string>{globals().PPT_ID}));
    desktop.running_apps.clear();
    b->applied = true;
    b->window->close();  // the presentation application does not run: nothing further
    EXPECT_TRUE(Editor::all().empty());
    EXPECT_EQ(desktop.activated_apps.size(), 1u);
}

TEST_F(Editors, FullScreenAndPageProcessEvents) {
    auto e = Editor::create();
    page(e).scripts.clear();
    e->window->set_fullscreen(true);
    e->window->set_fullscreen(false);
    EXPECT_EQ(page(e).scripts, (std::vector<std::string>{"Yusk.screenSync && Yusk.screenSync(true)",
                                                         "Yusk.screenSync && Yusk.screenSync(false)"}));
    e->jobServed = true;
    e->web_view_process_terminated("the web process exceeded its memory limit");
    EXPECT_EQ(page(e).reloads, 1);
    EXPECT_TRUE(e->jobServed);
    EXPECT_NE(logText().find("  the editor page stopped (the web process exceeded its memory limit) - reloading\n"),
              std::string::npos);
}

// The reloaded page learns once, with its job, that it restarted and whether unsaved changes went.
TEST_F(Editors, APageThatRestartedIsToldWhatWasLost) {
    auto e = Editor::create();
    const struct { bool dirty; const char* said; } cases[] = {
        {true, "The editor page stopped unexpectedly and was started again: the changes not yet saved were lost."},
        {false, "The editor page stopped unexpectedly and was started again."},
    };
    for (const auto& c : cases) {
        ask(e, {{"cmd", "doc.state"}, {"dirty", c.dirty}, {"open", true}, {"name", "Poster"}});
        e->web_view_process_terminated("the web process crashed");
        EXPECT_FALSE(e->dirty);
        EXPECT_FALSE(win(e).edited);
        EXPECT_EQ(ask(e, {{"cmd", "job"}}), (Dict{{"ok", true}, {"mode", "none"}, {"restarted", c.said}}));
        EXPECT_EQ(ask(e, {{"cmd", "job"}}), (Dict{{"ok", true}, {"mode", "none"}}));
    }
}

// ---- the review of unsaved changes

class Review : public Editors {
protected:
    std::optional<bool> result;
    void start(std::vector<std::shared_ptr<Editor>> editors) {
        result.reset();
        Editor::review(std::move(editors), "close", [this](bool ok) { result = ok; });
    }
};

TEST_F(Review, AsksOnlyDirtyEditorsInOrder) {
    auto a = Editor::create();
    auto b = Editor::create();
    auto c = Editor::create();
    b->dirty = true;
    start({a, b, c});
    EXPECT_TRUE(page(a).calls.empty());
    ASSERT_EQ(page(b).calls.size(), 1u);
    EXPECT_EQ(page(b).calls[0].body, "return await Yusk.confirmClose(why)");
    EXPECT_EQ(page(b).calls[0].args, (Dict{{"why", "close"}}));
    EXPECT_TRUE(win(b).is_key());  // brought to the front for its question
    EXPECT_FALSE(result);
    page(b).resolve(true);
    EXPECT_EQ(result, std::optional<bool>(true));
    EXPECT_TRUE(page(c).calls.empty());
}

TEST_F(Review, AFalseAnswerEndsTheReviewAndOnlyTrueOrNonZeroContinue) {
    const std::vector<std::pair<Dict, bool>> answers = {
        {true, true}, {1, true}, {2.5, true}, {false, false}, {0, false}, {nullptr, false}, {"yes", false},
        {Dict::object(), false},
    };
    for (const auto& [answer, continues] : answers) {
        SCOPED_TRACE(answer.dump());
        Editor::all().clear();
        auto a = Editor::create();
        auto b = Editor::create();
        a->dirty = b->dirty = true;
        start({a, b});
        page(a).resolve(answer);
        EXPECT_EQ(page(b).calls.size(), continues ? 1u : 0u);
        if (!continues) {
            EXPECT_EQ(result, std::optional<bool>(false));
        }
    }
}

TEST_F(Review, SkipsEditorsThatBecameCleanOrClosedBeforeTheirTurn) {
    auto a = Editor::create();
    auto b = Editor::create();
    auto c = Editor::create();
    a->dirty = b->dirty = c->dirty = true;
    start({a, b, c});
    b->dirty = false;
    c->force = true;
    c->window->close();
    page(a).resolve(true);
    EXPECT_TRUE(page(b).calls.empty());
    EXPECT_TRUE(page(c).calls.empty());
    EXPECT_EQ(result, std::optional<bool>(true));
}

TEST_F(Review, AFailingPageFallsBackToTheSheet) {
    auto a = Editor::create();
    auto b = Editor::create();
    a->dirty = b->dirty = true;
    a->docName = "Poster";
    start({a, b});
    page(a).reject("TypeError: Yusk.confirmClose is not a function");
    ASSERT_EQ(desktop.sheets.size(), 1u);
    const platform::Alert& alert = desktop.sheets[0].alert;
    EXPECT_EQ(desktop.sheets[0].window, a->window.get());
    EXPECT_TRUE(alert.warning);
    EXPECT_EQ(alert.message, "Do you want to close \u201cPoster\u201d without saving?");
    EXPECT_EQ(alert.informative, "Its changes are not saved, and TALVORA could not offer to save them.");
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0].title, "Cancel");
    EXPECT_EQ(alert.buttons[1].title, "Don\u2019t Save");
    EXPECT_EQ(alert.buttons[1].key, "d");
    EXPECT_NE(logText().find("Yusk.confirmClose could not answer: TypeError"), std::string::npos);
    desktop.answer_sheet(1);  // Don't Save: on to the next editor
    ASSERT_EQ(page(b).calls.size(), 1u);
    page(b).reject("page stopped");
    EXPECT_EQ(desktop.sheets[0].alert.message, "Do you want to close \u201cthis picture\u201d without saving?");
    desktop.answer_sheet(0);  // Cancel
    EXPECT_EQ(result, std::optional<bool>(false));
}

TEST_F(Review, NothingDirtyCompletesAtOnce) {
    auto a = Editor::create();
    start({a});
    EXPECT_EQ(result, std::optional<bool>(true));
    start({});
    EXPECT_EQ(result, std::optional<bool>(true));
}

}  // namespace
