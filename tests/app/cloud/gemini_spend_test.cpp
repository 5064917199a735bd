// The sibling application's spend on the same Google key, read from fixture files in its folder of the
// data home, and the billing pages opened through the desktop's URL handler.
#include <gtest/gtest.h>

#include "cloud/gemini.h"
#include "cloud/openai.h"
#include "cloud_fixture.h"

using namespace talvora;
using cloud_test::Cloud;

namespace {

// Used both as our own key and as the sibling's, since spend counts only when the two are equal.
const std::string kSpendKey = "AIzaSySpendKey0123456789abEFGH";

// 2025-01-02T03:04:05Z in milliseconds since 1970.
constexpr double kMoment = 1735787045000.0;

class GeminiSpend : public Cloud {
protected:
    void SetUp() override {
        Cloud::SetUp();
        // The override serves as our own key, so no test here has to save one in the secret store.
        Gemini::devKey() = kSpendKey;
        OpenAI::openPage() = [this](const std::string& uri) { opened.push_back(uri); return browserTakes; };
    }
    void TearDown() override {
        OpenAI::openPage() = nullptr;
        Cloud::TearDown();
    }
    // Writes the key file and the spend file together, replacing both, so a case never reads a
    // file left by the one before.
    void sibling(const std::string& key, const std::string& spend) {
        writeFile(Gemini::siblingDir() / "google-key", key);
        writeFile(Gemini::siblingDir() / "spend.json", spend);
    }
    Dict ask(const Dict& request) { return command(e, request); }
    std::shared_ptr<Editor> e = Editor::create(nullptr);
    std::vector<std::string> opened;
    bool browserTakes = true;  // false: the desktop has no browser for web links
};

// Four entries can count: 1.5 at kMoment, 0.25 one second later, 0.125 two seconds later
// (04:04:07+01:00 is 03:04:07Z) and 2 on the next day. The others have a fraction of a second, a
// blank for the T, a day that does not exist, no zone, a number as the time, or a missing or
// non-numeric member. The large 100 amounts make a wrongly accepted entry obvious in the sum.
const std::string kItems = R"({"version": 2, "items": [
    {"when": "2025-01-02T03:04:05Z", "usd": 1.5},
    {"when": "2025-01-02T03:04:06Z", "usd": 0.25, "model": "m"},
    {"when": "2025-01-02T04:04:07+01:00", "usd": 0.125},
    {"when": "2025-01-02T03:04:09.5Z", "usd": 100},
    {"when": "2025-01-02 03:04:10Z", "usd": 100},
    {"when": "2025-02-30T03:04:10Z", "usd": 100},
    {"when": "2025-01-02T03:04:11", "usd": 100},
    {"when": 1735787052, "usd": 100},
    {"when": "2025-01-03T00:00:00Z"},
    {"when": "2025-01-03T00:00:00Z", "usd": "7"},
    {"usd": 100},
    {"when": "2025-01-03T00:00:01Z", "usd": 2}
]})";

TEST_F(GeminiSpend, OnlyChargesOfTheSameKeyAfterTheMomentAreAdded) {
    struct Case {
        const char* what;
        std::string key, spend;
        // The moment is in milliseconds, and a charge must be later than it to count.
        double since, usd;
    };
    // With kMoment the first charge falls exactly on the limit and is left out, giving 2.375; 1000
    // ms earlier it is in, giving 3.875. The line feed after a plain key is trimmed, but a blank
    // inside a JSON key is kept and makes it a different key. One item that is not an object voids
    // the whole list, so the valid charge beside it gives 0 and not 1.
    const std::vector<Case> cases = {
        {"plain key with a line feed; the charge at the moment does not count", kSpendKey + "\n", kItems, kMoment,
         0.25 + 0.125 + 2},
        {"one second earlier the first charge counts", kSpendKey, kItems, kMoment - 1000, 1.5 + 0.25 + 0.125 + 2},
        {"a JSON key", R"({"key": ")" + kSpendKey + R"("})", kItems, kMoment, 2.375},
        {"a JSON key with a trailing blank is another key", R"({"key": ")" + kSpendKey + R"( "})", kItems, 0, 0},
        {"another key", "AIzaSyOther", kItems, 0, 0},
        {"one number among the items", kSpendKey, R"({"items": [{"when": "2025-01-03T00:00:00Z", "usd": 1}, 3]})", 0, 0},
        {"items not a list", kSpendKey, R"({"items": {"when": "2025-01-03T00:00:00Z", "usd": 1}})", 0, 0},
        {"not JSON", kSpendKey, "items: 1", 0, 0},
        {"no items", kSpendKey, R"({"items": []})", 0, 0},
    };
    for (const Case& c : cases) {
        sibling(c.key, c.spend);
        EXPECT_DOUBLE_EQ(Gemini::others(c.since), c.usd) << c.what;
    }
    std::filesystem::remove(Gemini::siblingDir() / "spend.json");
    EXPECT_EQ(Gemini::others(0), 0) << "no spend file";
    // Both files are restored before the next one is taken away, so each zero has a single cause.
    sibling(kSpendKey, kItems);
    std::filesystem::remove(Gemini::siblingDir() / "google-key");
    EXPECT_EQ(Gemini::others(0), 0) << "no key file";
    sibling(kSpendKey, kItems);
    // The sibling's files are complete here; only our own key is missing, so there is nothing to
    // match them against.
    Gemini::devKey().reset();
    EXPECT_EQ(Gemini::others(0), 0) << "no key of our own";
    EXPECT_EQ(Gemini::siblingDir(), home / ".local/share/ZANDREL");
}

TEST_F(GeminiSpend, TheCommandReadsSinceAsANumberOnly) {
    sibling(kSpendKey, kItems);
    // Without "since" the count starts at 0, so all four valid charges are in: 3.875.
    EXPECT_EQ(ask({{"cmd", "nb.others"}}), (Dict{{"ok", true}, {"usd", 1.5 + 0.25 + 0.125 + 2}}));
    // The same moment as a string is ignored, not converted: the sum is 3.875, as if nothing had
    // been given.
    EXPECT_EQ(ask({{"cmd", "nb.others"}, {"since", "1735787045000"}}), (Dict{{"ok", true}, {"usd", 3.875}}));
    EXPECT_EQ(ask({{"cmd", "nb.others"}, {"since", kMoment}}), (Dict{{"ok", true}, {"usd", 2.375}}));
    // nb.spend gives the same answer as nb.others.
    EXPECT_EQ(ask({{"cmd", "nb.spend"}, {"since", kMoment}}), (Dict{{"ok", true}, {"usd", 2.375}}));
    EXPECT_EQ(logText().find(kSpendKey), std::string::npos);
}

TEST_F(GeminiSpend, BillingPagesFollowTheStoredKeysService) {
    struct Case {
        const char* what;
        std::optional<std::string> stored;  // the developer key's service; none: no key
        Dict args;
        std::string page, words;
    };
    // A key's own service beats the one in the request; the request decides only when there is no
    // key. A missing page means billing. Service names are compared exactly, so "Express" falls
    // back to gemini.
    const std::vector<Case> cases = {
        {"a gemini key overrides the service asked for", "gemini", {{"page", "spend"}, {"service", "express"}},
         "gemini:spend", "Google AI Studio spend"},
        {"an express key, no page: billing", "express", {{"service", "gemini"}}, "express:billing", "Google Cloud billing"},
        {"an express key, spend", "express", {{"page", "spend"}}, "express:spend", "Google Cloud spend"},
        {"no key: the argument decides", std::nullopt, {{"service", "express"}, {"page", "billing"}}, "express:billing",
         "Google Cloud billing"},
        {"no key, no service", std::nullopt, {}, "gemini:billing", "Google AI Studio billing"},
        {"no key, a service of another spelling", std::nullopt, {{"service", "Express"}}, "gemini:billing",
         "Google AI Studio billing"},
    };
    for (const Case& c : cases) {
        if (c.stored) {
            Gemini::devKey() = kSpendKey;
            Gemini::devService() = *c.stored;
        } else {
            // Only the key is cleared; the service stays at express from the case before. The
            // gemini pages expected below thus also show that a service without a key is ignored.
            Gemini::devKey().reset();
        }
        opened.clear();
        Dict request = c.args;
        request["cmd"] = "nb.billing";
        EXPECT_EQ(ask(request), (Dict{{"ok", true}})) << c.what;
        // Pages are looked up as service, colon, page, and exactly one address may have been
        // opened.
        EXPECT_EQ(opened, (std::vector<std::string>{Gemini::billingPages().at(c.page)})) << c.what;
        EXPECT_NE(logText().find("Nano Banana: " + c.words + " page opened in the browser"), std::string::npos)
            << c.what << "\n" << logText();
    }
    // Two services times two pages; for express both entries lead to the same address.
    EXPECT_EQ(Gemini::billingPages().size(), 4u);
    EXPECT_EQ(Gemini::billingPages().at("express:billing"), Gemini::billingPages().at("express:spend"));
    opened.clear();
    // A page that is given but unknown is refused, and that includes the empty string, although a
    // missing page means billing.
    for (const Dict& args : {Dict{{"page", "usage"}}, Dict{{"page", ""}}, Dict{{"page", "../billing"}}}) {
        Dict request = args;
        request["cmd"] = "nb.billing";
        EXPECT_EQ(ask(request), fail("Bad address")) << args.dump();
    }
    EXPECT_TRUE(opened.empty());
}

}  // namespace

// A desktop without a browser for web links: the reply says so and hands the address over for copying.
TEST_F(GeminiSpend, WithoutABrowserTheReplyGivesTheAddressToCopy) {
    // With no key and no service in the request the gemini page is chosen, which is the address
    // looked up below.
    Gemini::devKey().reset();
    browserTakes = false;
    const std::string url = Gemini::billingPages().at("gemini:spend");
    const Dict reply = ask({{"cmd", "nb.billing"}, {"page", "spend"}});
    // The default is true, so a reply without the member fails the check too.
    EXPECT_EQ(reply.value("ok", true), false);
    EXPECT_EQ(reply.value("url", ""), url);
    EXPECT_EQ(reply.value("msg", ""), "No web browser opened the page. Copy its address into a browser: " + url);
    // The browser was tried once with the right address before the reply fell back to the text for
    // copying.
    EXPECT_EQ(opened, (std::vector<std::string>{url}));
    EXPECT_EQ(logText().find("page opened in the browser"), std::string::npos) << logText();
    EXPECT_NE(logText().find("could not be opened: no browser took " + url), std::string::npos) << logText();
}
