// The real editor window under a display: GTK 4 frames and tabs, WebKitGTK web views loading the page
// from the "drelm" scheme, the "yusk" bridge with replies, calls into the page, closing with unsaved
// changes. Each test starts the application in its own process (ctest label `gui`).
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <gtest/gtest-spi.h>
#include <webkit/webkit.h>

#include "real_window.h"

using namespace talvora;
namespace fs = std::filesystem;

using window_test::RealWindow;

namespace {

TEST_F(RealWindow, LoadsThePageFromTheSchemeAndRoundTripsCommands) {
    auto e = openReady();
    EXPECT_EQ(eval(e, "return location.href"), "drelm://app/index.html?splash=1");
    EXPECT_EQ(eval(e, "return getComputedStyle(document.body).backgroundColor"), "rgb(27, 27, 27)");  // style.css
    EXPECT_EQ(eval(e, "return Yusk.ready"), (Dict{{"ok", true}}));
    EXPECT_EQ(eval(e, "return Yusk.jobs"), Dict::array({Dict{{"ok", true}, {"mode", "none"}}}));
    EXPECT_TRUE(e->jobServed);
    EXPECT_EQ(eval(e, "return await send('not json')"), fail(talvora::Bridge::kMalformed));
    EXPECT_EQ(eval(e, "return JSON.parse(await window.webkit.messageHandlers.yusk.postMessage({cmd: 'ready'}))"),
              fail(talvora::Bridge::kMalformed));
    EXPECT_EQ(eval(e, "return await send({cmd: 'no.such'})"), fail("unknown request no.such"));
    EXPECT_EQ(eval(e, "return await send({cmd: 'log', msg: 'from the page'})"), (Dict{{"ok", true}}));
    const std::string log = logText();
    EXPECT_NE(log.find("  editor ready: no picture (-)\n"), std::string::npos);
    EXPECT_NE(log.find("  page: from the page\n"), std::string::npos);
    // The scheme's refusals reach the page as 404.
    EXPECT_EQ(eval(e, "return (await fetch('drelm://app/missing.js')).status"), 404);
    // The path reaches the scheme decoded once: an escaped escape stays an escape.
    EXPECT_EQ(eval(e, "return (await fetch('drelm://app/js/pa%67e.js')).status"), 200);
    EXPECT_EQ(eval(e, "return (await fetch('drelm://app/js/pa%2567e.js')).status"), 404);
    EXPECT_EQ(eval(e, "return (await fetch('drelm://app/%2e%2e/%2e%2e/window_test.cpp')).status"), 404);
}

TEST_F(RealWindow, NativeCallsReachYusk) {
    auto e = openReady();
    std::thread([e] { e->event(Dict{{"ev", "step"}, {"i", 3}, {"n", 20}}); }).join();
    ASSERT_TRUE(waitFor(e, "Yusk.events.length === 1"));
    EXPECT_EQ(eval(e, "return Yusk.events[0]"), (Dict{{"ev", "step"}, {"i", 3}, {"n", 20}}));

    // A new job: the page is told to fetch it and loads its picture from the scheme.
    auto job = std::make_shared<Job>();
    job->mode = "file";
    job->name = "Beach.png";
    job->image = "picture bytes";
    job->mime = "image/png";
    e->load(job);
    ASSERT_TRUE(waitFor(e, "Yusk.jobImage !== undefined"));
    EXPECT_EQ(eval(e, "return Yusk.jobImage"), "picture bytes");
    EXPECT_EQ(eval(e, "return Yusk.jobs[1].name"), "Beach.png");

    // A blob handed to the page.
    const std::string url = e->blob("blob bytes", "text/plain");
    EXPECT_EQ(eval(e, "const r = await fetch('" + url + "'); return [r.status, r.headers.get('Content-Type'), await r.text()]"),
              Dict::array({200, "text/plain", "blob bytes"}));
}

TEST_F(RealWindow, ASecondEditorOpensAsATab) {
    auto a = openReady();
    auto b = openReady();
    EXPECT_EQ(eval(b, "return location.href"), "drelm://app/index.html");
    EXPECT_EQ(a->window->tab_group(), (std::vector<platform::Window*>{a->window.get(), b->window.get()}));
    EXPECT_TRUE(b->window->is_selected_tab());
    EXPECT_FALSE(a->window->is_selected_tab());
    if (const char* shot = std::getenv("TALVORA_SCREENSHOT")) {  // a picture of the display, for people
        eval(b, "document.querySelector('h1').textContent = 'TALVORA - second tab'; return 1");
        pump(std::chrono::milliseconds(500));
        EXPECT_EQ(std::system(("import -window root '" + std::string(shot) + "'").c_str()), 0);
    }
    // Moving between pictures selects the other tab.
    delegate->cyclePicture(1);
    EXPECT_TRUE(a->window->is_selected_tab());
    // Closing one tab leaves the other in its window.
    b->window->close();
    EXPECT_EQ(Editor::all(), (std::vector<std::shared_ptr<Editor>>{a}));
    EXPECT_EQ(a->window->tab_group(), (std::vector<platform::Window*>{a->window.get()}));
}

// The web processes this test process started, directly or through WebKit's sandbox launcher.
int webProcesses() {
    std::map<long, long> parent;
    std::vector<long> web;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        const long pid = std::stol(name);
        parent[pid] = ppid;
        if (state != "Z" && stat.find("(WebKitWebProces") != std::string::npos) web.push_back(pid);
    }
    int n = 0;
    for (long pid : web)
        for (long p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == static_cast<long>(getpid())) {
                ++n;
                break;
            }
    return n;
}

TEST_F(RealWindow, EditorsShareOneWebProcessAndEachHearsItsOwnPage) {
    auto a = openReady();
    auto b = openReady();
    auto c = openReady();
    EXPECT_EQ(webProcesses(), 1);
    // each page's messages reach its own editor, and events reach only the page they are sent to
    EXPECT_EQ(eval(b, "return await send({cmd: 'log', msg: 'from b'})"), (Dict{{"ok", true}}));
    std::thread([b] { b->event(Dict{{"ev", "step"}, {"i", 1}, {"n", 2}}); }).join();
    ASSERT_TRUE(waitFor(b, "Yusk.events.length === 1"));
    EXPECT_EQ(eval(a, "return Yusk.events.length"), 0);
    EXPECT_EQ(eval(c, "return Yusk.events.length"), 0);
    // closing the first view leaves the others working, and a new one still joins their process
    a->window->close();
    pump(std::chrono::milliseconds(100));
    auto d = openReady();
    EXPECT_EQ(eval(d, "return await send({cmd: 'log', msg: 'from d'})"), (Dict{{"ok", true}}));
    EXPECT_EQ(eval(c, "return Yusk.ready"), (Dict{{"ok", true}}));
    EXPECT_EQ(webProcesses(), 1);
    const std::string log = logText();
    EXPECT_NE(log.find("  page: from b\n"), std::string::npos);
    EXPECT_NE(log.find("  page: from d\n"), std::string::npos);
}

// The web view in the widget tree under `w`.
WebKitWebView* webViewUnder(GtkWidget* w) {
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
    for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (WebKitWebView* v = webViewUnder(c)) return v;
    }
    return nullptr;
}

// The page's process ended on purpose: the editor starts the page again, the log names the reason
// the web engine gave, and the check every window test's teardown makes fails the test with it.
TEST_F(RealWindow, APageThatRestartsFailsTheTestWithTheReason) {
    auto e = openReady();
    GtkWidget* window = window_test::visible_top_level(GTK_TYPE_WINDOW);
    ASSERT_NE(window, nullptr);
    WebKitWebView* view = webViewUnder(window);
    ASSERT_NE(view, nullptr);
    expectNoPageRestart();
    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(pumpUntil([&] { return logText().find("the editor page stopped (") != std::string::npos; }));
    EXPECT_TRUE(waitFor(e, "document.getElementById('status').textContent === 'ready'"));
    EXPECT_NONFATAL_FAILURE(expectNoPageRestart(), "the page restarted during the test:\nthe editor page stopped "
                                                   "(the web process was ended by the application) - reloading");
}

TEST_F(RealWindow, ClosingWithUnsavedChangesAsksThePage) {
    auto e = openReady();
    EXPECT_EQ(eval(e, "return await send({cmd: 'doc.state', dirty: true, open: true, name: 'Poster'})"),
              (Dict{{"ok", true}}));
    EXPECT_TRUE(e->dirty);
    e->window->perform_close();
    ASSERT_TRUE(waitFor(e, "Yusk.closeRequests === 1"));
    EXPECT_EQ(Editor::all().size(), 1u);

    // The page closes its window through the review; a page that declines keeps it open.
    eval(e, "Yusk.confirmAnswer = false; return await send({cmd: 'window.close'})");
    ASSERT_TRUE(waitFor(e, "Yusk.confirmWhy.length === 1"));
    pump(std::chrono::milliseconds(200));
    EXPECT_EQ(Editor::all().size(), 1u);
    eval(e, "Yusk.confirmAnswer = true; return await send({cmd: 'window.close'})");
    EXPECT_TRUE(pumpUntil([] { return Editor::all().empty(); }));
    EXPECT_EQ(eval(e, "return Yusk.confirmWhy"), Dict::array({"close", "close"}));
}

TEST_F(RealWindow, QuittingAsksThePageOfAnUnsavedPicture) {
    int stops = 0;
    delegate->hooks.genStop = [&] { ++stops; };
    auto e = openReady();
    eval(e, "Yusk.confirmAnswer = false; return await send({cmd: 'doc.state', dirty: true})");
    desktop->activate_action("terminate:");
    ASSERT_TRUE(waitFor(e, "Yusk.confirmWhy.length === 1"));
    pump(std::chrono::milliseconds(100));
    EXPECT_FALSE(delegate->quitting);
    EXPECT_EQ(stops, 0);
    eval(e, "Yusk.confirmAnswer = true; return 1");
    desktop->terminate();
    EXPECT_TRUE(pumpUntil([&] { return delegate->quitting; }));
    EXPECT_EQ(eval(e, "return Yusk.confirmWhy"), Dict::array({"quit", "quit"}));
    EXPECT_EQ(stops, 1);
}

TEST_F(RealWindow, TheMenuBecomesActionsWithAccelerators) {
    // Launch installed the menu.
    EXPECT_EQ(desktop->accelerators("nextPicture:"), (std::vector<std::string>{"<Control>grave", "<Control>section"}));
    EXPECT_EQ(desktop->accelerators("previousPicture:"),
              (std::vector<std::string>{"<Shift><Control>grave", "<Shift><Control>plusminus"}));
    EXPECT_EQ(desktop->accelerators("closeImage:"), (std::vector<std::string>{"<Control>w"}));
    EXPECT_EQ(desktop->accelerators("toggleFullScreen:"), (std::vector<std::string>{"F11"}));
    EXPECT_EQ(desktop->accelerators("terminate:"), (std::vector<std::string>{"<Control>q"}));
    EXPECT_TRUE(desktop->has_action("clearRecent:"));
    EXPECT_TRUE(desktop->has_action("copy:"));
    for (const char* macOnly : {"hide:", "hideOtherApplications:", "unhideAllApplications:"})
        EXPECT_FALSE(desktop->has_action(macOnly)) << macOnly;
    // A delegate action from the menu reaches the page of the front editor.
    auto e = openReady();
    eval(e, "window.asked = 0; Yusk.shortcutsDialog = () => { window.asked++; }; return 1");
    desktop->activate_action("shortcuts:");
    EXPECT_TRUE(waitFor(e, "window.asked === 1"));
}

TEST(Accelerators, KeyEquivalentsBecomeGtkAccelerators) {
    using namespace platform;
    EXPECT_EQ(gtk_accelerator("w", kCommand), "<Primary>w");
    EXPECT_EQ(gtk_accelerator("w", kCommand | kShift), "<Primary><Shift>w");
    EXPECT_EQ(gtk_accelerator("n", kCommand | kOption), "<Primary><Alt>n");
    EXPECT_EQ(gtk_accelerator("`", kCommand), "<Primary>grave");
    EXPECT_EQ(gtk_accelerator("\u00a7", kCommand), "<Primary>section");
    EXPECT_EQ(gtk_accelerator("\u00b1", kCommand | kShift), "<Primary><Shift>plusminus");
    EXPECT_EQ(gtk_accelerator("/", kCommand), "<Primary>slash");
    EXPECT_EQ(gtk_accelerator("f", kCommand | kControl), "F11");
    EXPECT_EQ(gtk_accelerator("", kCommand), "");
}


// The desktop's convention: the application quits when its last editor window closes.
class LastWindow : public RealWindow {
protected:
    bool quitsWithLastWindow() const override { return true; }
};

TEST_F(LastWindow, ClosingTheLastEditorWindowQuits) {
    int stops = 0;
    delegate->hooks.genStop = [&] { ++stops; };
    auto a = openReady();
    auto b = openReady();
    b->window->close();
    pump(std::chrono::milliseconds(200));
    EXPECT_EQ(stops, 0) << "a window is still open";
    a->window->close();
    EXPECT_TRUE(pumpUntil([&] { return stops == 1; }, std::chrono::seconds(10)));
    pump(std::chrono::milliseconds(100));
    EXPECT_EQ(stops, 1);
}

}  // namespace
