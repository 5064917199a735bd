// The Google key: reading the store and the legacy file, the sheet's rules, the service switch, the
// developer overrides and the status that shows only the last four characters.
#include <gtest/gtest.h>

#include "cloud/gemini.h"
#include "cloud/openai.h"
#include "cloud_fixture.h"
#include "shell/base/text.h"

using namespace talvora;
using cloud_test::Cloud;

namespace {

// At 31 characters this passes the sheet's length rule of 20 to 300, and it ends in WXYZ, the tail
// that status replies, placeholders and log lines are checked for below.
const std::string kGoogleKey = "AIzaSyTestKey0123456789abcdWXYZ";

class GeminiKey : public Cloud {
protected:
    // The base fixture is set up first; then the page hook is replaced, so "Get a Key…" records
    // the address instead of reaching a browser.
    void SetUp() override {
        Cloud::SetUp();
        OpenAI::openPage() = [this](const std::string& uri) { opened.push_back(uri); return browserTakes; };
    }
    void TearDown() override {
        // The hook is reached through a static call and its lambda holds this fixture's pointer,
        // so it is cleared before the fixture goes away.
        OpenAI::openPage() = nullptr;
        Cloud::TearDown();
    }
    // The one secret-store entry of the Google key, or "" when there is none.
    std::string entry() const {
        // Entries are keyed by a pair, and the first one whose first half contains "gemini" is
        // returned, so callers see the raw secret text without going through Gemini::stored().
        for (const auto& [name, secret] : secrets.entries)
            if (name.first.find("gemini") != std::string::npos) return secret;
        return "";
    }
    std::shared_ptr<Editor> e = Editor::create(nullptr);
    std::vector<std::string> opened;
    bool browserTakes = true;  // false: the desktop has no browser for web links
};

TEST_F(GeminiKey, TheLegacyFileIsReadAsARecordOrAsPlainText) {
    struct Case {
        const char* what;
        std::string file;
        // No value means that stored() must report no key at all.
        std::optional<Gemini::Key> want;
    };
    // A service other than "express" falls back to "gemini". Text around a bare key is trimmed,
    // but a key inside a record is taken as it is, so " k-123 " keeps its blanks. A record whose
    // key is empty does not count as a record: its trimmed text becomes the key.
    const std::vector<Case> cases = {
        {"a record for express", R"({"service":"express","key":"k-123"})", Gemini::Key{"k-123", "express"}},
        {"a record naming no service", R"({"service":"vertex","key":"k-123"})", Gemini::Key{"k-123", "gemini"}},
        {"a record without a service", R"({"key":" k-123 "})", Gemini::Key{" k-123 ", "gemini"}},
        {"a bare key with a line feed", kGoogleKey + "\n", Gemini::Key{kGoogleKey, "gemini"}},
        {"an empty key member: the whole text", R"( {"key": ""} )", Gemini::Key{R"({"key": ""})", "gemini"}},
        {"only blanks", " \n\t", std::nullopt},
    };
    for (const Case& c : cases) {
        writeFile(Gemini::keyFile(), c.file);
        const auto got = Gemini::stored();
        // Both sides must agree on having a value before either is dereferenced; past the next
        // line both are known to hold one.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->key, c.want->key) << c.what;
        EXPECT_EQ(got->service, c.want->service) << c.what;
    }
    std::filesystem::remove(Gemini::keyFile());
    EXPECT_FALSE(Gemini::stored());
    // The whole reply is compared, so without a key the status may not carry a tail, a service or
    // a kid.
    EXPECT_EQ(ask(e, {{"cmd", "nb.status"}}), (Dict{{"ok", true}, {"key", false}}));
}

TEST_F(GeminiKey, SavingWritesTheRecordToTheStoreAndRemovesTheLegacyFile) {
    // The old file is there before the save, so its absence afterwards shows that saving removed
    // it.
    writeFile(Gemini::keyFile(), "old-legacy-key-0000");
    ASSERT_TRUE(Gemini::save(kGoogleKey, "express"));
    EXPECT_FALSE(std::filesystem::exists(Gemini::keyFile()));
    // The entry is compared as raw text, which fixes the member order (service, then key) and the
    // absence of blanks.
    EXPECT_EQ(entry(), R"({"service":"express","key":")" + kGoogleKey + "\"}");
    const Dict st = ask(e, {{"cmd", "nb.status"}});
    // The kid is the first 12 characters of the key's hash, so a client can tell two keys apart
    // without seeing either.
    EXPECT_EQ(st, (Dict{{"ok", true}, {"key", true}, {"tail", "WXYZ"}, {"service", "express"},
                        {"kid", sha(kGoogleKey).substr(0, 12)}}));
    EXPECT_EQ(Gemini::kid(kGoogleKey), Gemini::kid(kGoogleKey));
    EXPECT_NE(Gemini::kid(kGoogleKey), Gemini::kid(kGoogleKey + "x"));
    // The first eight characters, "AIzaSyTe", must not appear anywhere in the reply, whatever the
    // member.
    EXPECT_EQ(st.dump().find(kGoogleKey.substr(0, 8)), std::string::npos);

    // The store wins over a legacy file; forgetting removes both.
    writeFile(Gemini::keyFile(), "another-key-000000000");
    // The legacy file was written after the save and is newer, yet the store's key is the one
    // returned.
    EXPECT_EQ(Gemini::stored()->key, kGoogleKey);
    EXPECT_EQ(ask(e, {{"cmd", "nb.forget"}}), (Dict{{"ok", true}, {"key", false}}));
    EXPECT_EQ(entry(), "");
    EXPECT_FALSE(std::filesystem::exists(Gemini::keyFile()));
    EXPECT_NE(logText().find("Nano Banana: API key removed"), std::string::npos);

    // A store that refuses the write must make save() return false instead of reporting a key that
    // was not kept.
    secrets.refuse_writes = true;
    EXPECT_FALSE(Gemini::save(kGoogleKey, "gemini"));
}

TEST_F(GeminiKey, TheSheetChecksTheTypedKey) {
    struct Case {
        const char* what;
        // 0 saves, 1 cancels, 2 opens the key page, and -1 is a sheet closed without a button.
        int button;
        std::string service, text;
        Dict want;  // "ok" and "msg", or "service" of the status
    };
    // One length on each side of both limits: 20 and 300 are accepted, 19 and 301 are not.
    const std::string k19(19, 'a'), k20(20, 'b'), k300(300, 'c'), k301(301, 'd');
    const std::vector<Case> cases = {
        {"19 characters", 0, "gemini", k19, fail(Gemini::kNotKey)},
        {"20 characters", 0, "gemini", k20, Dict{{"service", "gemini"}}},
        {"300 characters, trimmed", 0, "express", "  " + k300 + "\r\n", Dict{{"service", "express"}}},
        {"301 characters", 0, "gemini", k301, fail(Gemini::kNotKey)},
        {"a blank inside", 0, "gemini", "AIzaSyTest Key0123456789", fail(Gemini::kNotKey)},
        {"a tab inside", 0, "gemini", "AIzaSyTest\tKey0123456789", fail(Gemini::kNotKey)},
        {"a double quote", 0, "gemini", "AIzaSyTest\"Key0123456789", fail(Gemini::kNotKey)},
        {"a non-ASCII letter", 0, "gemini", "AIzaSyTest\u00e9Key0123456789", fail(Gemini::kNotKey)},
        {"cancel", 1, "gemini", kGoogleKey, fail("")},
        {"dismissed", -1, "gemini", kGoogleKey, fail("")},
    };
    for (const Case& c : cases) {
        // Starting without a key lets the check after a refused answer prove that nothing was
        // written; a key left by the case before would hide that.
        Gemini::forget();
        const Dict r = Gemini::keySheetAnswer(c.button, c.service, c.text);
        // A successful answer is a full status with more members than the table gives, so only
        // "ok" and "service" are compared; refusals are compared whole.
        if (c.want.contains("service")) {
            EXPECT_EQ(r["ok"], true) << c.what;
            EXPECT_EQ(r["service"], c.want["service"]) << c.what;
        } else {
            EXPECT_EQ(r, c.want) << c.what;
            EXPECT_FALSE(Gemini::stored()) << c.what;
        }
    }
    Gemini::forget();
    // With no stored key to keep, a blank field is answered like a cancel, with an empty message
    // and not with kNotKey.
    EXPECT_EQ(Gemini::keySheetAnswer(0, "gemini", "   "), fail(""));

    // An empty field with a stored key keeps the key and takes the sheet's service.
    ASSERT_TRUE(Gemini::save(kGoogleKey, "express"));
    const Dict moved = Gemini::keySheetAnswer(0, "gemini", "");
    EXPECT_EQ(moved["service"], "gemini");
    EXPECT_EQ(Gemini::stored()->key, kGoogleKey);

    // The third button opens the page of the service chosen in the menu and ends with an empty
    // failure, as no key was entered. The recorded addresses must come in the order of the two
    // calls.
    EXPECT_EQ(Gemini::keySheetAnswer(2, "express", ""), fail(""));
    EXPECT_EQ(Gemini::keySheetAnswer(2, "gemini", ""), fail(""));
    EXPECT_EQ(opened, (std::vector<std::string>{Gemini::kExpressKeyPage, Gemini::kGeminiKeyPage}));

    secrets.refuse_writes = true;
    // Twenty-four letters pass the key rules, so the failure comes from the store, and the earlier
    // key must still be readable afterwards.
    EXPECT_EQ(Gemini::keySheetAnswer(0, "gemini", std::string(24, 'z')), fail(Gemini::kNotSaved));
    EXPECT_EQ(Gemini::stored()->key, kGoogleKey);

    const std::string log = logText();
    // The tail cccc belongs to the 300-character key saved in the loop, and WXYZ to the key that
    // was moved from express to gemini.
    EXPECT_NE(log.find("Nano Banana: express mode key saved (…cccc)"), std::string::npos) << log;
    EXPECT_NE(log.find("Nano Banana: Gemini API key saved (…WXYZ)"), std::string::npos) << log;
    EXPECT_EQ(log.find(kGoogleKey), std::string::npos);
}

TEST_F(GeminiKey, TheSheetOnTheEditorWindow) {
    // Opens the sheet and answers "Save" with the field's text and the menu's item (-1: as it opened).
    auto sheet = [&](const std::string& text, int choice = -1) {
        std::vector<std::string> got;
        // The reply comes through the queue: the first run shows the sheet, the answer is given,
        // and the second run delivers the result to the callback.
        page(e).post(Dict{{"cmd", "nb.key"}}.dump(), [&got](std::string t) { got.push_back(std::move(t)); });
        queue.run_pending();
        EXPECT_EQ(desktop.sheets.size(), 1u);
        // The alert is copied before the sheet is answered, so the caller can still inspect it.
        // Each call expects exactly one open sheet, so an answered one must have left the list.
        const platform::Alert alert = desktop.sheets.at(0).alert;
        desktop.answer_sheet(0, text, choice);
        queue.run_pending();
        EXPECT_EQ(got.size(), 1u);
        // Without a reply an empty Dict is returned, so the test fails on its checks and not on
        // reading got[0].
        return std::pair{alert, got.empty() ? Dict() : parse_json(got[0])};
    };
    const std::vector<std::string> services = {"Google Cloud (express mode key)",
                                               "Gemini API (Google AI Studio) - paid per picture"};
    auto [first, saved] = sheet(kGoogleKey);
    EXPECT_EQ(first.message, "Your Google key for Nano Banana");
    ASSERT_TRUE(first.choice);
    EXPECT_EQ(first.choice->items, services);
    EXPECT_EQ(first.choice->selected, 0);  // no key: express mode shown
    EXPECT_EQ(saved["service"], "express");
    EXPECT_EQ(first.field->placeholder, "Paste the key (AIza…)");
    EXPECT_TRUE(first.field->secure);
    ASSERT_EQ(first.buttons.size(), 3u);
    EXPECT_EQ(first.buttons[2].title, "Get a Key…");
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(first.informative.rfind("Free to try: Google Cloud express mode", 0), 0u);
    EXPECT_EQ(saved["tail"], "WXYZ");
    // A stored express key, the menu switched to the Gemini API, the field left empty: the same key, now "gemini".
    auto [second, moved] = sheet("", 1);
    EXPECT_EQ(second.message, "Change your Google key for Nano Banana");
    EXPECT_EQ(second.field->placeholder, "Paste a new key - or leave empty to keep …WXYZ");
    EXPECT_EQ(second.choice->selected, 0);
    EXPECT_EQ(moved, (Dict{{"ok", true}, {"key", true}, {"tail", "WXYZ"}, {"service", "gemini"},
                           {"kid", Gemini::kid(kGoogleKey)}}));
    EXPECT_EQ(Gemini::stored()->key, kGoogleKey);
    // A stored Gemini API key opens with the second item.
    auto [third, kept] = sheet("");
    EXPECT_EQ(third.choice->selected, 1);
    EXPECT_EQ(kept["service"], "gemini");
}

TEST_F(GeminiKey, SwitchingTheServiceKeepsTheKey) {
    EXPECT_EQ(ask(e, {{"cmd", "nb.service"}, {"service", "express"}}), fail("No key"));
    ASSERT_TRUE(Gemini::save(kGoogleKey, "gemini"));
    // A key is stored by now, yet an unknown name, a number and an empty string are all answered
    // with the same "No key" failure.
    for (const Dict& bad : {Dict("vertex"), Dict(3), Dict("")})
        EXPECT_EQ(ask(e, {{"cmd", "nb.service"}, {"service", bad}}), fail("No key")) << bad.dump();
    const Dict r = ask(e, {{"cmd", "nb.service"}, {"service", "express"}});
    EXPECT_EQ(r["service"], "express");
    EXPECT_EQ(Gemini::stored()->key, kGoogleKey);
    EXPECT_NE(logText().find("Nano Banana: the key …WXYZ is now used as express mode"), std::string::npos);
    secrets.refuse_writes = true;
    EXPECT_EQ(ask(e, {{"cmd", "nb.service"}, {"service", "gemini"}}), fail(Gemini::kNotSaved));
}

TEST_F(GeminiKey, DeveloperOverridesComeFirstAndSurviveForget) {
    ASSERT_TRUE(Gemini::save(kGoogleKey, "gemini"));
    // The override is taken unchecked: its 12 characters are below the sheet's minimum, and
    // "anything" is no known service.
    Dict r = ask(e, {{"cmd", "nb.devkey"}, {"key", "dev-key-1234"}, {"service", "anything"}});
    EXPECT_EQ(r["tail"], "1234");
    EXPECT_EQ(r["service"], "anything");
    // While an override is set, switching changes the override's service only; stored() reports
    // express and the saved record still says gemini.
    r = ask(e, {{"cmd", "nb.service"}, {"service", "express"}});
    EXPECT_EQ(r["service"], "express");
    EXPECT_EQ(Gemini::stored()->service, "express");
    EXPECT_NE(entry().find("\"gemini\""), std::string::npos);  // the stored record is untouched
    // Forgetting removes the saved record but leaves the override, so a key is still reported.
    // Once the override is cleared with an empty key, nothing is left.
    EXPECT_EQ(ask(e, {{"cmd", "nb.forget"}})["key"], true);
    EXPECT_EQ(ask(e, {{"cmd", "nb.devkey"}, {"key", ""}}), (Dict{{"ok", true}, {"key", false}}));
    r = ask(e, {{"cmd", "nb.devsave"}, {"key", kGoogleKey}, {"service", "express"}});
    EXPECT_EQ(r["service"], "express");
    EXPECT_EQ(r["tail"], "WXYZ");
}

class GeminiKeyRelease : public GeminiKey {
protected:
    // The developer commands depend on the version the application reports; with this one they are
    // unknown requests.
    std::string version() const override { return "2.0.1"; }
};

TEST_F(GeminiKeyRelease, TheDeveloperCommandsAreNotServed) {
    EXPECT_EQ(ask(e, {{"cmd", "nb.devkey"}, {"key", "dev-key-1234"}}), fail("unknown request nb.devkey"));
    EXPECT_EQ(ask(e, {{"cmd", "nb.devsave"}, {"key", kGoogleKey}}), fail("unknown request nb.devsave"));
    // Even an override set directly, past the refused command, must not count in this version.
    Gemini::devKey() = "dev-key-1234";
    EXPECT_FALSE(Gemini::stored());
}

}  // namespace
