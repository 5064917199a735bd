// The page's window and job commands: "job", "ready", "log", "doc.state", "close", "window.close" and
// "close.all".
#include "shell_fixture.h"

using namespace talvora;
using shell_test::Shell;

namespace {

class Commands : public Shell {};

const Dict kOk{{"ok", true}};

TEST_F(Commands, JobRequestRepliesAtOnceOrWhenTheReadEnds) {
    auto e = Editor::create();
    EXPECT_EQ(ask(e, {{"cmd", "job"}}), (Dict{{"ok", true}, {"mode", "none"}}));
    EXPECT_TRUE(e->jobServed);

    e->reading = Dict{{"stage", "read"}, {"n", 5}};
    page(e).scripts.clear();
    std::vector<std::string> replies;
    for (int i = 0; i < 2; ++i)
        page(e).post(std::string(R"({"cmd":"job"})"), [&](std::string t) { replies.push_back(t); });
    queue.run_pending();
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(page(e).scripts.back(), R"(Yusk.opening && Yusk.opening({"n":5,"stage":"read"}))");
    ASSERT_EQ(e->waiters.size(), 2u);
    // The read ends: every waiter gets the job reply once.
    auto job = std::make_shared<Job>();
    job->mode = "file";
    job->name = "A.png";
    job->image = "x";
    e->reading.reset();
    e->adopt(job);
    for (auto& w : e->waiters) w(e->jobReply());
    e->waiters.clear();
    queue.run_pending();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(parse_json(replies[0])["image"], "drelm://app/job/image");
    EXPECT_EQ(parse_json(replies[1])["name"], "A.png");
}

TEST_F(Commands, ReadyAndLogWriteLogLines) {
    auto e = Editor::create();
    EXPECT_EQ(ask(e, {{"cmd", "ready"}}), kOk);
    auto job = std::make_shared<Job>();
    job->mode = "file";
    job->name = "Cat.png";
    job->px = {640.4, 479.6};
    job->basis = "file";
    e->job = job;
    EXPECT_EQ(ask(e, {{"cmd", "ready"}}), kOk);
    EXPECT_EQ(ask(e, {{"cmd", "log"}, {"msg", "hello"}}), kOk);
    EXPECT_EQ(ask(e, {{"cmd", "log"}, {"msg", 3}}), kOk);
    EXPECT_EQ(ask(e, {{"cmd", "log"}}), kOk);
    const std::string log = logText();
    const size_t a = log.find("  editor ready: no picture (-)\n");
    const size_t b = log.find("  editor ready: Cat.png (640x480 file)\n");
    const size_t c = log.find("  page: hello\n");
    EXPECT_NE(a, std::string::npos);
    EXPECT_NE(b, std::string::npos);
    EXPECT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(log.find("page: 3"), std::string::npos);
}

TEST_F(Commands, DocumentStateSetsDirtyTheMarkAndTheTitles) {
    auto e = Editor::create();
    EXPECT_EQ(ask(e, {{"cmd", "doc.state"}, {"dirty", true}, {"open", true}, {"name", "Poster"}}), kOk);
    EXPECT_TRUE(e->dirty);
    EXPECT_TRUE(win(e).edited);
    EXPECT_TRUE(e->docOpen);
    EXPECT_EQ(e->docName, "Poster");
    EXPECT_EQ(win(e).title, "Poster - TALVORA");
    // Without "open" only the unsaved-changes flag changes (false when missing).
    ask(e, {{"cmd", "doc.state"}});
    EXPECT_FALSE(e->dirty);
    EXPECT_FALSE(win(e).edited);
    EXPECT_TRUE(e->docOpen);
    EXPECT_EQ(e->docName, "Poster");
    ask(e, {{"cmd", "doc.state"}, {"open", "yes"}});
    EXPECT_TRUE(e->docOpen);
    ask(e, {{"cmd", "doc.state"}, {"open", false}, {"name", "Ignored"}});
    EXPECT_FALSE(e->docOpen);
    EXPECT_EQ(e->docName, "");
    EXPECT_EQ(win(e).title, "TALVORA");
}

TEST_F(Commands, CloseEmptiesTheLastWindowAndClosesOthersWithoutAsking) {
    auto a = Editor::create();
    a->job = std::make_shared<Job>();
    a->applied = true;
    a->docOpen = true;
    desktop.running_apps = {globals().PPT_ID};
    EXPECT_EQ(ask(a, {{"cmd", "close"}}), (Dict{{"ok", true}, {"emptied", true}}));
    EXPECT_FALSE(a->job);
    EXPECT_FALSE(win(a).closed);
    EXPECT_EQ(desktop.activated_apps, (std::vector<std::string>{globals().PPT_ID}));

    auto b = Editor::create();
    b->dirty = true;
    page(b).scripts.clear();
    std::vector<std::string> order;
    page(b).post(std::string(R"({"cmd":"close"})"), [&](std::string t) {
        order.push_back(t);
        order.push_back(win(b).closed ? "closed" : "open");
    });
    queue.run_pending();
    EXPECT_EQ(order, (std::vector<std::string>{R"({"ok":true})", "open"}));  // the reply first
    EXPECT_TRUE(win(b).closed);
    EXPECT_TRUE(b->force);
    EXPECT_TRUE(page(b).scripts.empty());  // the page was not asked again
    EXPECT_EQ(Editor::all().size(), 1u);
}

TEST_F(Commands, WindowCloseReviewsTheTabsOfItsWindow) {
    auto a = Editor::create();
    auto b = Editor::create();  // tab of a
    win(a).miniaturized = win(b).miniaturized = true;
    auto other = Editor::create();
    win(a).miniaturized = win(b).miniaturized = false;
    a->dirty = b->dirty = true;
    other->dirty = true;
    EXPECT_EQ(ask(b, {{"cmd", "window.close"}}), kOk);
    ASSERT_EQ(page(a).calls.size(), 1u);
    EXPECT_EQ(page(a).calls[0].args, (Dict{{"why", "close"}}));
    page(a).resolve(true);
    page(b).resolve(true);
    EXPECT_TRUE(win(a).closed);
    EXPECT_TRUE(win(b).closed);
    EXPECT_FALSE(win(other).closed);
    EXPECT_TRUE(page(other).calls.empty());
    EXPECT_EQ(Editor::all(), (std::vector<std::shared_ptr<Editor>>{other}));
}

TEST_F(Commands, WindowCloseCancelledKeepsEverything) {
    auto a = Editor::create();
    a->dirty = true;
    ask(a, {{"cmd", "window.close"}});
    page(a).resolve(false);
    EXPECT_FALSE(win(a).closed);
}

TEST_F(Commands, CloseAllKeepsOneEmptyWindow) {
    auto a = Editor::create();
    auto b = Editor::create();
    auto c = Editor::create();
    b->dirty = true;
    c->job = std::make_shared<Job>();
    a->window->make_key_and_order_front();
    EXPECT_EQ(ask(c, {{"cmd", "close.all"}}), kOk);
    ASSERT_EQ(page(b).calls.size(), 1u);
    page(b).resolve(true);
    // The review brought b to the front, so b is kept.
    EXPECT_EQ(Editor::all(), (std::vector<std::shared_ptr<Editor>>{b}));
    EXPECT_FALSE(b->job);
    EXPECT_FALSE(b->dirty);
    EXPECT_EQ(page(b).scripts.back(), "Yusk.clearDoc && Yusk.clearDoc()");
    EXPECT_TRUE(win(a).closed && win(c).closed);
}

}  // namespace
