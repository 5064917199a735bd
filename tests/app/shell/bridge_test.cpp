// The page bridge: decoding, the dispatch order, developer-only commands, the feature tables, reply
// delivery and the calls into the page.
#include <cmath>
#include <regex>

#include "shell_fixture.h"

using namespace talvora;
using shell_test::Shell;

namespace {

class Bridge : public Shell {};

TEST_F(Bridge, MalformedRequestsGetOneFixedFailure) {
    auto e = Editor::create();
    const std::vector<std::optional<std::string>> bodies = {
        std::nullopt,         // a body posted as an object, not a string
        std::string("not json"), std::string("[1,2]"), std::string("{}"), std::string(R"({"cmd":7})"),
        std::string(R"({"cmd":null})"), std::string(R"("job")"), std::string(""),
    };
    for (const auto& body : bodies) {
        auto text = post(e, body);
        ASSERT_TRUE(text) << body.value_or("(object)");
        EXPECT_EQ(parse_json(*text), fail(talvora::Bridge::kMalformed)) << body.value_or("(object)");
    }
}

TEST_F(Bridge, RequestsNestedTooDeeplyAreRefusedWithASentence) {
    auto e = Editor::create();
    std::string deep = R"({"cmd":"open","args":)";
    for (int i = 0; i < 100000; ++i) deep += '[';
    for (int i = 0; i < 100000; ++i) deep += ']';
    deep += '}';
    auto text = post(e, deep);
    ASSERT_TRUE(text);
    EXPECT_EQ(parse_json(*text), fail(kJsonTooDeep));
}

TEST_F(Bridge, UnknownCommandsNameThemselves) {
    auto e = Editor::create();
    EXPECT_EQ(ask(e, {{"cmd", "no.such"}}), fail("unknown request no.such"));
    // A command of the fixed order whose service is not built yet falls through the same way.
    EXPECT_EQ(ask(e, {{"cmd", "gen.run"}}), fail("unknown request gen.run"));
    // Names match exactly.
    EXPECT_EQ(ask(e, {{"cmd", "Ready"}}), fail("unknown request Ready"));
}

TEST_F(Bridge, BuiltinsComeBeforeTablesAndTheEarliestTableWins) {
    auto e = Editor::create();
    std::vector<std::string> served;
    auto handler = [&served](std::string who) {
        return [&served, who](const Dict&, Reply reply, Editor&) {
            served.push_back(who);
            reply(Dict{{"ok", true}, {"by", who}});
        };
    };
    Ext::provide(Ext::ColorX, {{"ready", handler("color")}, {"shared", handler("color")}});
    Ext::provide(Ext::FileX, {{"shared", handler("file")}});
    Ext::provide(Ext::MicX, {{"shared", handler("mic")}, {"mic.only", handler("mic")}});
    EXPECT_EQ(ask(e, {{"cmd", "ready"}}), (Dict{{"ok", true}}));  // the built-in, not the table
    EXPECT_EQ(ask(e, {{"cmd", "shared"}})["by"], "file");
    EXPECT_EQ(ask(e, {{"cmd", "mic.only"}})["by"], "mic");
    EXPECT_EQ(served, (std::vector<std::string>{"file", "mic"}));
}

TEST_F(Bridge, TableHandlersGetTheWholeRequestAndTheirEditor) {
    auto e = Editor::create();
    Dict seen;
    Editor* who = nullptr;
    Ext::provide(Ext::VisionX, {{"look", [&](const Dict& args, Reply reply, Editor& ed) {
                                     seen = args;
                                     who = &ed;
                                     reply(Dict{{"ok", true}});
                                 }}});
    ask(e, {{"cmd", "look"}, {"x", 3}});
    EXPECT_EQ(seen, (Dict{{"cmd", "look"}, {"x", 3}}));
    EXPECT_EQ(who, e.get());
}

TEST_F(Bridge, FirstDefinedBuiltinInTheFixedOrderServes) {
    auto e = Editor::create();
    const auto& order = talvora::Bridge::builtinOrder();
    ASSERT_EQ(order.size(), 70u);  // 67 entries, three of which answer to two names
    EXPECT_STREQ(order.front().name, "job");
    EXPECT_STREQ(order.back().name, "close.all");
    talvora::Bridge::define("gen.run", [](Editor&, const Dict&, const Reply& r) { r(Dict{{"ok", true}, {"drew", 1}}); });
    Ext::provide(Ext::AIX, {{"gen.run", [](const Dict&, Reply r, Editor&) { r(fail("table")); }}});
    EXPECT_EQ(ask(e, {{"cmd", "gen.run"}})["drew"], 1);
    talvora::Bridge::undefine("gen.run");
}

TEST_F(Bridge, TheListOfAnsweredCommandsHoldsFilledSlotsInOrderAndEveryTableName) {
    const auto nothing = [](Editor&, const Dict&, const Reply& r) { r(Dict{{"ok", true}}); };
    talvora::Bridge::define("close.all", nothing);
    talvora::Bridge::define("dev.snap", nothing);
    talvora::Bridge::define("job", nothing);
    talvora::Bridge::undefine("gen.run");  // a slot no feature filled: a page asking for it is told it is unknown
    const Handler h = [](const Dict&, Reply r, Editor&) { r(Dict{{"ok", true}}); };
    Ext::provide(Ext::ColorX, {{"color.x", h}, {"job", h}});
    Ext::provide(Ext::MicX, {{"mic.y", h}});
    const Dict listed = talvora::Bridge::answeredCommands();
    std::vector<Dict> mine;
    for (const Dict& b : listed["builtin"]) {
        EXPECT_NE(b["name"], "gen.run");
        if (b["name"] == "job" || b["name"] == "dev.snap" || b["name"] == "close.all") mine.push_back(b);
    }
    EXPECT_EQ(Dict(mine), Dict::parse(R"([{"name": "job", "dev": false}, {"name": "dev.snap", "dev": true},
        {"name": "close.all", "dev": false}])"));
    EXPECT_EQ(listed["tables"], Dict::parse(R"(["color.x", "job", "mic.y"])"));
}

class OrdinaryBuild : public Shell {
protected:
    std::string version() const override { return "1.4.0"; }
};

TEST_F(OrdinaryBuild, DeveloperCommandsEndAtTheTableLookup) {
    auto e = Editor::create();
    talvora::Bridge::define("dev.snap", [](Editor&, const Dict&, const Reply& r) { r(Dict{{"ok", true}}); });
    EXPECT_EQ(ask(e, {{"cmd", "dev.snap"}}), fail("unknown request dev.snap"));
    Ext::provide(Ext::FileX, {{"dev.snap", [](const Dict&, Reply r, Editor&) { r(Dict{{"ok", true}, {"t", 1}}); }}});
    EXPECT_EQ(ask(e, {{"cmd", "dev.snap"}})["t"], 1);
    talvora::Bridge::undefine("dev.snap");
}

TEST_F(Bridge, DeveloperCommandsRunInADevelopmentBuild) {
    auto e = Editor::create();
    talvora::Bridge::define("dev.snap", [](Editor&, const Dict&, const Reply& r) { r(Dict{{"ok", true}, {"dev", 1}}); });
    EXPECT_EQ(ask(e, {{"cmd", "dev.snap"}})["dev"], 1);
    talvora::Bridge::undefine("dev.snap");
}

TEST_F(Bridge, UnserialisableRepliesReachThePageAsEmptyObject) {
    auto e = Editor::create();
    Ext::provide(Ext::FileX, {{"nan", [](const Dict&, Reply r, Editor&) { r(Dict{{"ok", true}, {"v", NAN}}); }},
                              {"badtext", [](const Dict&, Reply r, Editor&) { r(Dict{{"ok", true}, {"v", "\xff\xfe"}}); }}});
    EXPECT_EQ(post(e, R"({"cmd":"nan"})"), std::optional<std::string>("{}"));
    EXPECT_EQ(post(e, R"({"cmd":"badtext"})"), std::optional<std::string>("{}"));
}

TEST_F(Bridge, RepliesAreDeliveredOnTheMainQueueAfterWorkQueuedBefore) {
    auto e = Editor::create();
    std::vector<std::string> events;
    Ext::provide(Ext::FileX, {{"order", [&](const Dict&, Reply r, Editor&) {
                                   platform::main_queue().post([&] { events.push_back("queued first"); });
                                   r(Dict{{"ok", true}});
                                   platform::main_queue().post([&] { events.push_back("queued after"); });
                               }}});
    page(e).post(std::string(R"({"cmd":"order"})"), [&](std::string) { events.push_back("reply"); });
    EXPECT_TRUE(events.empty());  // never delivered inside the dispatch
    queue.run_pending();
    EXPECT_EQ(events, (std::vector<std::string>{"queued first", "reply", "queued after"}));
}

TEST_F(Bridge, RepliesFromOtherThreadsArriveOnTheMainThread) {
    auto e = Editor::create();
    Ext::provide(Ext::FileX, {{"slow", [](const Dict&, Reply r, Editor&) {
                                  std::thread([r] { r(Dict{{"ok", true}, {"late", true}}); }).detach();
                              }}});
    std::optional<std::string> got;
    bool onMain = false;
    page(e).post(std::string(R"({"cmd":"slow"})"), [&](std::string t) {
        got = t;
        onMain = queue.is_main_thread();
    });
    ASSERT_TRUE(queue.run_until([&] { return got.has_value(); }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(parse_json(*got)["late"], true);
}

TEST_F(Bridge, StatusWaitsForTheJobRequestButEventsDoNot) {
    auto e = Editor::create();
    page(e).scripts.clear();
    e->say(Dict{{"stage", "read"}});
    std::thread([e] { e->event(Dict{{"ev", "step"}, {"i", 1}}); }).join();
    queue.run_pending();
    EXPECT_EQ(page(e).scripts, (std::vector<std::string>{R"(Yusk.GEN && Yusk.GEN.onEvent({"ev":"step","i":1}))"}));
    e->jobServed = true;
    e->say(Dict{{"stage", "read"}});
    EXPECT_EQ(page(e).scripts.back(), R"(Yusk.opening && Yusk.opening({"stage":"read"}))");
}

TEST_F(Bridge, BlobsGetFreshUuidAddressesServedWithTheirType) {
    auto e = Editor::create();
    const std::string a = e->blob("PNGDATA", "image/png");
    const std::string b = e->blob("other", "text/plain");
    const std::regex form(R"(drelm://app/tmp/[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(e->blobs.size(), 2u);
    auto r = page(e).request(a.substr(std::string("drelm://app").size()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(std::string(r.body->data(), r.body->size()), "PNGDATA");
    EXPECT_EQ(*r.header("Content-Type"), "image/png");
}

}  // namespace
