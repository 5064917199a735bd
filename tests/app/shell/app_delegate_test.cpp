// The application delegate: launch, the front editor, the menus, moving between pictures, reopening,
// the menu commands and quitting with the review; the projects tidy; the connector that cannot listen.
#include "shell/app_delegate.h"

#include "app/shell/connector/socket_client.h"
#include "shell/agent_connector.h"
#include "shell/connector/connector.h"
#include "shell_fixture.h"

using namespace talvora;
using shell_test::Shell;
using platform::MenuItem;

namespace {

class App : public Shell {
protected:
    void SetUp() override {
        // The base fixture comes up before the delegate and goes down after it, so the delegate
        // lives wholly within the fixture.
        Shell::SetUp();
        delegate = std::make_unique<AppDelegate>();
        desktop.events = delegate.get();
    }
    void TearDown() override {
        // desktop holds a plain pointer to the delegate, so it is cleared before the delegate is
        // destroyed; the other order would leave it dangling.
        desktop.events = nullptr;
        delegate.reset();
        Shell::TearDown();
    }
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(App, LaunchBuildsTheMenuLogsAndOpensABlankEditorLater) {
    std::vector<std::string> started;
    // Each recorder adds its name to one shared list, so the comparison below checks the order of
    // the starts as well as that each ran once.
    delegate->hooks.connectorStart = [&] { started.push_back("connector"); };
    delegate->hooks.keyboardStart = [&] { started.push_back("keyboard"); };
    delegate->hooks.genTidy = [&] { started.push_back("tidy"); };
    delegate->hooks.syncWatch = [&] { started.push_back("sync"); };
    delegate->did_finish_launching();
    EXPECT_TRUE(desktop.menu);
    EXPECT_EQ(started, (std::vector<std::string>{"connector", "keyboard", "tidy", "sync"}));
    EXPECT_NE(logText().find("  TALVORA dev started\n"), std::string::npos);
    EXPECT_TRUE(Editor::all().empty());
    // 1199 ms and then 1 ms pin the delay at exactly 1200 ms: nothing just before it, one editor
    // on it.
    queue.advance(std::chrono::milliseconds(1199));
    EXPECT_TRUE(Editor::all().empty());
    queue.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(Editor::all().size(), 1u);
}

TEST_F(App, AHandOverBeforeTheCheckStopsTheBlankEditor) {
    std::vector<std::string> handed;
    delegate->hooks.openURLs = [&](const std::vector<std::string>& urls) { handed = urls; };
    delegate->did_finish_launching();
    // The pictures arrive inside the 1200 ms wait. The hook only records them and opens no editor,
    // so the empty list below shows that the hand-over itself calls off the blank editor, not an
    // editor that is already there.
    delegate->open_urls({"file:///tmp/a.png"});
    EXPECT_EQ(handed, (std::vector<std::string>{"file:///tmp/a.png"}));
    queue.advance(std::chrono::milliseconds(1200));
    EXPECT_TRUE(Editor::all().empty());
}

TEST_F(App, ReopenMakesAnEditorOnlyWhenThereIsNone) {
    // No editor and the flag false: one is made. The second call finds that editor, with the flag
    // true, and the count stays at one.
    delegate->should_handle_reopen(false);
    EXPECT_EQ(Editor::all().size(), 1u);
    delegate->should_handle_reopen(true);
    EXPECT_EQ(Editor::all().size(), 1u);
}

TEST_F(App, FrontIsTheKeyThenTheMainThenTheLastEditor) {
    EXPECT_EQ(AppDelegate::front(), nullptr);
    auto a = Editor::create();
    auto b = Editor::create();
    // a is brought forward although b is newer, so the answer a cannot come from the fallback to
    // the last editor. The key and main flags are then cleared one at a time to uncover each next
    // rule.
    a->window->make_key_and_order_front();
    EXPECT_EQ(AppDelegate::front(), a);
    win(a).key = false;
    EXPECT_EQ(AppDelegate::front(), a);  // still main
    win(a).main = false;
    EXPECT_EQ(AppDelegate::front(), b);
}

TEST_F(App, MenusFollowTheTable) {
    // buildMenu returns plain data, so the whole menu bar can be compared as text without showing
    // it.
    const platform::Menu m = delegate->buildMenu();
    std::vector<std::string> titles;
    for (const auto& menu : m.menus) titles.push_back(menu.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"TALVORA", "File", "Edit", "View", "Window", "Help"}));
    EXPECT_EQ(m.windows_menu, "Window");
    EXPECT_EQ(m.help_menu, "Help");

    // Every item as (title or separator, action, key, modifiers, delegate, hidden).
    auto row = [](const MenuItem& i) {
        if (i.separator) return std::string("---");
        // d marks an item sent to the delegate, r any other. Modifiers are one bit mask written as
        // a number, so two keys together still give a single field, and the hidden mark is added
        // only where it applies.
        return i.title + "|" + i.action + "|" + i.key + "|" + std::to_string(i.modifiers) + "|" +
               (i.to_delegate ? "d" : "r") + (i.hidden ? "|hidden" : "");
    };
    using namespace platform;
    // The masks are built from the platform's constants, so the table does not depend on their
    // numeric values.
    const auto num = [](unsigned v) { return std::to_string(v); };
    // One inner list for each menu, in the order of the titles above. Next Picture and Previous
    // Picture occur twice: the hidden pair gives the same actions a second key without a second
    // visible entry.
    const std::vector<std::vector<std::string>> expected = {
        {"About TALVORA|about:||0|d", "---", "Settings\u2026|settings:||0|d", "---",
         "Hide TALVORA|hide:|h|" + num(kCommand) + "|r",
         "Hide Others|hideOtherApplications:|h|" + num(kCommand | kOption) + "|r",
         "Show All|unhideAllApplications:||0|r", "---", "Quit TALVORA|terminate:|q|" + num(kCommand) + "|r"},
        {"New Tab|newEditor:|n|" + num(kCommand | kOption) + "|d", "Open\u2026|openDocument:|o|" + num(kCommand) + "|d",
         "Open Recent|||0|r", "---", "Close Picture|closeImage:|w|" + num(kCommand) + "|d",
         "Close All|closeAll:|w|" + num(kCommand | kOption) + "|d",
         "Close Window|closeWindow:|w|" + num(kCommand | kShift) + "|d"},
        {"Undo|undo:|z|" + num(kCommand) + "|d", "Redo|redo:|z|" + num(kCommand | kShift) + "|d", "---",
         "Cut|cut:|x|" + num(kCommand) + "|r", "Copy|copy:|c|" + num(kCommand) + "|r",
         "Paste|paste:|v|" + num(kCommand) + "|r", "Select All|selectAll:|a|" + num(kCommand) + "|r"},
        {"Enter Full Screen|toggleFullScreen:|f|" + num(kCommand | kControl) + "|r"},
        {"Next Picture|nextPicture:|`|" + num(kCommand) + "|d",
         "Previous Picture|previousPicture:|`|" + num(kCommand | kShift) + "|d",
         "Next Picture|nextPicture:|\u00a7|" + num(kCommand) + "|d|hidden",
         "Previous Picture|previousPicture:|\u00b1|" + num(kCommand | kShift) + "|d|hidden", "---",
         "Minimize|performMiniaturize:|m|" + num(kCommand) + "|r", "Maximize|performZoom:||0|r"},
        {"Keyboard Shortcuts|shortcuts:|/|" + num(kCommand) + "|d"},
    };
    // This has to stop the test on a mismatch, because the loop indexes m.menus by the size of
    // expected and would read past the end of a shorter list.
    ASSERT_EQ(m.menus.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        std::vector<std::string> got;
        for (const auto& item : m.menus[i].submenu) got.push_back(row(item));
        EXPECT_EQ(got, expected[i]) << m.menus[i].title;
    }
}

TEST_F(App, RecentPicturesSubmenu) {
    std::vector<fs::path> twenty;
    // Twenty paths overrun the limit: p0 to p14 are kept in the order given, p15 to p19 are
    // dropped.
    for (int i = 0; i < 20; ++i) twenty.push_back("/pics/p" + std::to_string(i) + ".png");
    auto items = AppDelegate::recentItems(twenty);
    ASSERT_EQ(items.size(), 17u);  // 15 pictures, a separator, the clear item
    EXPECT_EQ(items[0].title, "p0.png");
    // The title is only the file name, so the full path travels in represented; two pictures of
    // the same name in different folders could not be told apart otherwise.
    EXPECT_EQ(items[0].represented, "/pics/p0.png");
    EXPECT_EQ(items[0].action, "openRecent:");
    EXPECT_EQ(items[14].title, "p14.png");
    EXPECT_TRUE(items[15].separator);
    EXPECT_EQ(items[16].title, "Clear Menu");
    EXPECT_TRUE(items[16].enabled);

    // An empty list still gives three rows, with a disabled placeholder first and a disabled Clear
    // Menu last.
    items = AppDelegate::recentItems({});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "No Recent Pictures");
    EXPECT_FALSE(items[0].enabled);
    EXPECT_FALSE(items[2].enabled);
}

TEST_F(App, NextPictureVisitsTabsInOrderThenOtherWindowsAndWraps) {
    auto a = Editor::create();
    auto b = Editor::create();  // tab of a
    // With a and b miniaturized, the new editor c does not join them as a tab. The flags are put
    // back afterwards so that all three windows take part in the cycle.
    win(a).miniaturized = win(b).miniaturized = true;
    auto c = Editor::create();  // a window of its own
    win(a).miniaturized = win(b).miniaturized = false;
    a->window->make_key_and_order_front();
    std::vector<Editor*> visited;
    // Four steps over three editors starting from a: b, c, a, b. The third step is the wrap, and
    // the fourth shows that the order repeats.
    for (int i = 0; i < 4; ++i) {
        delegate->perform("nextPicture:", "");
        visited.push_back(AppDelegate::front().get());
    }
    EXPECT_EQ(visited, (std::vector<Editor*>{b.get(), c.get(), a.get(), b.get()}));
    // Going to a tab must also select it in its window, not only make it the front editor.
    EXPECT_TRUE(win(b).is_selected_tab());
    // Backwards from b comes a, and from a the cycle wraps to c, the exact reverse of the forward
    // order.
    delegate->perform("previousPicture:", "");
    EXPECT_EQ(AppDelegate::front(), a);
    delegate->perform("previousPicture:", "");
    EXPECT_EQ(AppDelegate::front(), c);
}

TEST_F(App, NextPictureWithOneWindowOrAnotherKeyWindowDoesNothing) {
    auto a = Editor::create();
    // front() would give a whether or not the command did something, so the count of times the
    // window was brought forward is compared instead.
    const int fronted = win(a).fronted;
    delegate->cyclePicture(1);
    EXPECT_EQ(win(a).fronted, fronted);
    // A second editor gives the cycle somewhere to go, so only the foreign key window can be what
    // holds it back.
    auto b = Editor::create();
    desktop.other_key = true;  // the About window, say
    delegate->cyclePicture(1);
    EXPECT_TRUE(desktop.other_key);
}

TEST_F(App, PageMenuCommandsEvaluateInTheFrontPage) {
    delegate->perform("undo:", "");  // no editor: nothing happens
    auto e = Editor::create();
    // Scripts the page was given while the editor came up are dropped, so that what follows comes
    // from the commands.
    page(e).scripts.clear();
    // The settings script decides in the page itself: if the preferences function is not there
    // yet, it shows a toast instead of failing.
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"settings:", "Yusk.SH && Yusk.SH.preferences ? Yusk.SH.preferences() : Yusk.toast('Preferences are not ready yet')"},
        {"closeImage:", "Yusk.cmd.closeImage()"},
        {"closeAll:", "Yusk.cmd.closeAll()"},
        {"closeWindow:", "Yusk.cmd.closeWindow()"},
        {"undo:", "Yusk.nativeMenu('undo')"},
        {"redo:", "Yusk.nativeMenu('redo')"},
        {"shortcuts:", "Yusk.shortcutsDialog()"},
    };
    for (const auto& [action, script] : commands) {
        delegate->perform(action, "");
        // back() on an empty list is undefined, so the test stops here. No two rows share a
        // script, so a command that did nothing would leave the previous one last and fail the
        // comparison.
        ASSERT_FALSE(page(e).scripts.empty()) << action;
        EXPECT_EQ(page(e).scripts.back(), script) << action;
    }
    // Both actions add an editor to the one already open, which makes three.
    delegate->perform("newEditor:", "");
    delegate->perform("newWindowForTab:", "");
    EXPECT_EQ(Editor::all().size(), 3u);
}

TEST_F(App, CloseCommandsFallBackToTheKeyWindow) {
    desktop.other_key = true;  // a window that is no editor's
    auto e = Editor::create();
    // The flag is set again after each step that may move the key state, so that the key window is
    // no editor's when the command arrives.
    desktop.other_key = true;
    page(e).scripts.clear();
    // An editor is open, yet its page must not be told to close a picture while another window is
    // key: that window is closed and the page gets no script.
    delegate->perform("closeImage:", "");
    EXPECT_EQ(desktop.other_closed, 1);
    EXPECT_TRUE(page(e).scripts.empty());
    e->window->close();
    desktop.other_key = true;
    // The same fallback with no editor left at all.
    delegate->perform("closeWindow:", "");
    EXPECT_EQ(desktop.other_closed, 2);
}

TEST_F(App, MenuHooksReachTheirServices) {
    std::vector<std::string> calls;
    delegate->hooks.about = [&] { calls.push_back("about"); };
    delegate->hooks.openDocument = [&] { calls.push_back("open"); };
    delegate->hooks.clearRecent = [&] { calls.push_back("clear"); };
    delegate->hooks.openRecent = [&](const std::string& p) { calls.push_back("recent " + p); };
    for (const char* a : {"about:", "openDocument:", "clearRecent:"}) delegate->perform(a, "");
    // The second argument of perform carries the path of the chosen item, and openRecent: hands it
    // to its hook unchanged. The other three hooks take no argument.
    delegate->perform("openRecent:", "/pics/a.png");
    EXPECT_EQ(calls, (std::vector<std::string>{"about", "open", "clear", "recent /pics/a.png"}));
}

TEST_F(App, QuittingReviewsUnsavedPicturesFirst) {
    int stops = 0;
    delegate->hooks.genStop = [&] { ++stops; };
    auto clean = Editor::create();
    auto dirty = Editor::create();
    dirty->dirty = true;
    // The request reaches the delegate through desktop.events. The page answers later, so the
    // application stays up until resolve is called, and only the editor with unsaved changes is
    // asked.
    desktop.terminate();
    EXPECT_FALSE(desktop.terminated);
    ASSERT_EQ(page(dirty).calls.size(), 1u);
    EXPECT_TRUE(page(clean).calls.empty());
    EXPECT_EQ(page(dirty).calls[0].args, (Dict{{"why", "quit"}}));
    page(dirty).resolve(false);  // cancelled: keeps running
    EXPECT_FALSE(desktop.terminated);
    EXPECT_FALSE(delegate->quitting);

    // After the cancelled attempt quitting is still false, so a new request asks the page afresh.
    desktop.terminate();
    page(dirty).resolve(true);  // confirmed: quits without a second question
    EXPECT_TRUE(delegate->quitting);
    EXPECT_TRUE(desktop.terminated);
    EXPECT_TRUE(page(dirty).calls.empty());
    // genStop has run once over both attempts together.
    EXPECT_EQ(stops, 1);
}

TEST_F(App, QuittingWithNothingUnsavedTerminatesAtOnce) {
    Editor::create();
    // No page is asked, so the application ends within this very call.
    desktop.terminate();
    EXPECT_TRUE(desktop.terminated);
}

TEST(ProjectsTidy, RemovesOldProjectsAndLayerFolders) {
    const fs::path dir = sd_test::temp_dir("tidy");
    // One instant serves both the file times and the tidy, so the ages are exact however slowly
    // the test runs.
    const auto now = fs::file_time_type::clock::now();
    const auto days = [](int n) { return std::chrono::hours(24 * n); };
    auto project = [&](const std::string& name, int age) {
        fs::create_directories(dir / name);
        std::ofstream(dir / name / "manifest.json") << "{}";
        // A project's age is that of its manifest: the folder itself was made a moment ago, yet
        // the one whose manifest is 200 days old goes. At 100 days it stays.
        fs::last_write_time(dir / name / "manifest.json", now - days(age));
    };
    project("old", 200);
    project("recent", 100);
    // Without a manifest a folder is left alone, even at 400 days.
    fs::create_directories(dir / "nomanifest");
    fs::last_write_time(dir / "nomanifest", now - days(400));
    // A layers- folder goes by its own time and far sooner than a project: three days is enough
    // here, while the one day old entry stays.
    fs::create_directories(dir / "layers-a");
    fs::last_write_time(dir / "layers-a", now - days(3));
    std::ofstream(dir / "layers-b.png") << "x";
    fs::last_write_time(dir / "layers-b.png", now - days(1));
    tidyProjects(dir, now);
    EXPECT_FALSE(fs::exists(dir / "old"));
    EXPECT_TRUE(fs::exists(dir / "recent"));
    EXPECT_TRUE(fs::exists(dir / "nomanifest"));
    EXPECT_FALSE(fs::exists(dir / "layers-a"));
    EXPECT_TRUE(fs::exists(dir / "layers-b.png"));
    tidyProjects(dir / "missing", now);  // a listing error is an empty list
    fs::remove_all(dir);
}

// The connector as the application starts it: when it cannot listen, the user is told in the window,
// not only in the log.
TEST_F(App, AConnectorPortHeldByAnotherProgramIsSaidInTheWindow) {
    // A real port is taken first, so the connector's attempt to listen fails with the system's own
    // error text, which the sheet and the log both quote.
    test::HeldPort holder;
    ASSERT_NE(holder.port(), 0);
    const std::string port = std::to_string(holder.port());
    ::setenv("TALVORA_CONNECTOR_PORT", port.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    fs::create_directories(home / "run");

    // install puts the real start into the hooks. The test calls that hook directly instead of
    // launching, so no other service starts.
    AgentConnector::install(*delegate, home / "resources");
    auto e = Editor::create();
    delegate->hooks.connectorStart();
    // The port and the environment are given back before the checks, so an ASSERT that ends the
    // test early leaves neither behind for later tests.
    holder.close();
    ::unsetenv("TALVORA_CONNECTOR_PORT");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(ConnectorX::current(), nullptr);

    // The message is due at exactly 1500 ms, after the 1200 ms at which launch opens its blank
    // editor, so that there is a window to attach the sheet to.
    queue.advance(std::chrono::milliseconds(1499));
    EXPECT_TRUE(desktop.sheets.empty()) << "not before the first editor is up";
    queue.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(desktop.sheets.size(), 1u);
    EXPECT_EQ(desktop.sheets[0].window, e->window.get());
    EXPECT_EQ(desktop.sheets[0].alert.message, "The connector for assistants is off");
    EXPECT_EQ(desktop.sheets[0].alert.informative,
              "Assistants cannot use TALVORA: its connector is off because port " + port +
                  " is not available (Address already in use). Another program may hold the port: quit it, then "
                  "restart TALVORA.");
    EXPECT_NE(logText().find("connector: port " + port + " not available (Address already in use) - without it"),
              std::string::npos);
    // The sheet is answered so that none is left open when the fixture goes down.
    desktop.answer_sheet(0);
}

}  // namespace
