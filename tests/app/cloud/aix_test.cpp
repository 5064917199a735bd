// The request plumbing: model-name cleaning, the test address, the command table and cancelling.
#include <gtest/gtest.h>

#include "cloud/openai.h"
#include "cloud_fixture.h"

using namespace talvora;
using cloud_test::Cloud;

namespace {

TEST(AIXClean, KeepsLettersNumbersAndTheFourMarks) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"gpt-image-1.5_x:y", "gpt-image-1.5_x:y"},
        {"gpt image/1?#\"'", "gptimage1"},
        {"   ", ""},
        {"mod\xC3\xA8le\x01\n", "mod\xC3\xA8le"},
        {"a\xFF" "b", "ab"},
        {"\xD9\xA3x", "\xD9\xA3x"},  // an Arabic-Indic digit is a number
    };
    for (const auto& c : cases) EXPECT_EQ(AIX::clean(c.in), c.out) << c.in;
    EXPECT_EQ(AIX::models(Dict{{"models", {"a b", " ", 3, "/", "c"}}}), (std::vector<std::string>{"ab", "c"}));
    EXPECT_TRUE(AIX::models(Dict{{"models", "a"}}).empty());
}

TEST(AIXIds, FreshIdsAreUpperCaseVersion4Uuids) {
    const std::string a = AIX::freshUUID(), b = AIX::freshUUID();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
    EXPECT_EQ(AIX::requestId(Dict{{"id", "x1"}}), "x1");
    EXPECT_EQ(AIX::requestId(Dict{{"id", 5}}).size(), 36u);
}

class AIXDev : public Cloud {};

TEST_F(AIXDev, TheTestAddressIsPlainHttpOnTheLoopbackWithAPort) {
    struct Case {
        Dict url;
        std::optional<std::string> base;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"http://127.0.0.1:8080/x/", "http://127.0.0.1:8080/x/"},
        {"https://127.0.0.1:8080", std::nullopt},
        {"http://127.0.0.2:8080", std::nullopt},
        {"http://127.0.0.1:80@evil.example", std::nullopt},
        {"http://127.0.0.1:", std::nullopt},
        {"http://127.0.0.1:1/a b", std::nullopt},
        {"http://localhost:8080", std::nullopt},
        {8080, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AIX::devBase(Dict{{"devURL", c.url}}), c.base) << c.url.dump();
    auto e = Editor::create(nullptr);
    EXPECT_EQ(run(e, {{"cmd", "aix.devkey"}, {"key", "sk-dev-key-for-tests-1234"}}),
              (Dict{{"ok", true}, {"key", true}, {"tail", "1234"}}));
    EXPECT_EQ(run(e, {{"cmd", "aix.devkey"}}), (Dict{{"ok", true}, {"key", false}}));
    EXPECT_EQ(run(e, {{"cmd", "aix.cancel"}, {"id", "nothing"}}), (Dict{{"ok", true}}));
}

class AIXRelease : public Cloud {
protected:
    std::string version() const override { return "1.4.2"; }
};

TEST_F(AIXRelease, HooksOfDeveloperBuildsAreRefused) {
    EXPECT_FALSE(AIX::devBase(Dict{{"devURL", "http://127.0.0.1:8080"}}));
    auto e = Editor::create(nullptr);
    EXPECT_EQ(run(e, {{"cmd", "aix.devkey"}, {"key", "sk-dev-key-for-tests-1234"}}), fail("not here"));
    EXPECT_FALSE(OpenAI::devKey());
    EXPECT_EQ(run(e, {{"cmd", "aix.openai.status"}}), (Dict{{"ok", true}, {"key", false}}));
}

class AIXCancel : public Cloud {
protected:
    platform::FakeHttp http;
};

TEST_F(AIXCancel, CancelWithoutAnIdStopsEveryRequestOnceAndReachesOtherClients) {
    std::vector<std::optional<std::string>> others;
    AIX::otherStops() = [&others](const std::optional<std::string>& id) { others.push_back(id); };
    std::vector<std::string> done;
    for (const char* id : {"a", "b"}) {
        platform::HttpRequest r;
        r.url = "http://127.0.0.1:1/";
        AIX::send(id, r, [&done, id](const Dict& json, long, const std::optional<platform::HttpError>& error, bool stopped) {
            EXPECT_TRUE(json.is_object());
            EXPECT_TRUE(error);
            done.push_back(std::string(id) + (stopped ? " stopped" : " done"));
        });
    }
    // Registered on the main queue; the fake's answers are queued behind the registrations.
    AIX::cancel(std::nullopt);
    queue.run_pending();
    EXPECT_EQ(done, (std::vector<std::string>{"a stopped", "b stopped"}));
    EXPECT_EQ(others, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(AIX::running(), 0u);
    AIX::otherStops() = nullptr;
}

TEST_F(AIXCancel, TransportCancelsCountAsStoppedAndBodiesThatAreNoObjectsAsEmpty) {
    int calls = 0;
    http.answer = [&calls](const platform::HttpRequest&) {
        ++calls;
        if (calls == 1) return platform::HttpResponse{0, {}, "", platform::HttpError{platform::kHttpCancelled, "cancelled"}};
        return platform::HttpResponse{418, {}, calls == 2 ? "[1,2]" : "plain text", std::nullopt};
    };
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i)
        AIX::send("x", {}, [&seen](const Dict& json, long status, const std::optional<platform::HttpError>&, bool stopped) {
            seen.push_back(json.dump() + " " + std::to_string(status) + (stopped ? " stopped" : ""));
        });
    queue.run_pending();
    EXPECT_EQ(seen, (std::vector<std::string>{"{} 0 stopped", "{} 418", "{} 418"}));
}

class AIXTransport : public Cloud {};

TEST_F(AIXTransport, AnAnswerLongerThanTheRequestTakesEndsWithoutItsBody) {
    const std::string text(5000, 'x');
    cloud_test::Providers p(home / "peer", Dict{{"answers", {{{"path", "/big"}, {"text", text}}, {{"path", "/fits"}, {"text", text}}}}});
    std::vector<platform::HttpResponse> got;
    for (const char* path : {"/big", "/fits"}) {
        platform::HttpRequest r;
        r.url = p.url() + path;
        r.max_body = std::string(path) == "/big" ? 4999 : 5000;
        platform::http().start(r, [&got](platform::HttpResponse answer) { got.push_back(std::move(answer)); });
        pump([&] { return got.size() == (std::string(path) == "/big" ? 1u : 2u); });
    }
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0].error);
    EXPECT_EQ(got[0].error->code, platform::kHttpTooLarge);
    EXPECT_EQ(got[0].status, 0);
    EXPECT_TRUE(got[0].body.empty());
    EXPECT_FALSE(got[1].error);
    EXPECT_EQ(got[1].status, 200);
    EXPECT_EQ(got[1].body, text);
}

}  // namespace
