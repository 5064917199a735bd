// Keyboard layouts: the key map's filter, the reverse map's preferences, re-typing Arabic-layout text on
// the Latin layout with its scores and confidence, and the three page commands and the change event.
#include <gtest/gtest.h>

#include "../shell_fixture.h"
#include "platform/fake/fake_keyboard.h"
#include "shell/keyboard.h"

namespace {

using namespace talvora;
using platform::fake_layout;
using Keys = std::map<int, std::pair<std::string, std::string>>;

// The Arabic layout's letter keys (by the key of the US letter in the same place); digits type
// Arabic-Indic digits; the B key types the two scalars lam alef.
Keys arabic_keys() {
    const char* lower[] = {"ض", "ص", "ث", "ق", "ف", "غ", "ع", "ه", "خ", "ح", "ج", "د",   // 16..27
                           "ش", "س", "ي", "ب", "ل", "ا", "ت", "ن", "م", "ك", "ط", "ذ",   // 30..41
                           "\\", "ئ", "ء", "ؤ", "ر", "لا", "ى", "ة", "و", "ز", "ظ"};       // 43..53
    Keys k;
    int codes[35];
    for (int i = 0; i < 12; ++i) codes[i] = 16 + i, codes[12 + i] = 30 + i;
    for (int i = 0; i < 11; ++i) codes[24 + i] = 43 + i;
    for (int i = 0; i < 35; ++i) k[codes[i]] = {lower[i], ""};
    k[48].second = "لآ";
    k[25].second = "؛";
    const char* digits[] = {"١", "٢", "٣", "٤", "٥", "٦", "٧", "٨", "٩", "٠"};
    for (int i = 0; i < 10; ++i) k[2 + i] = {digits[i], ""};
    k[57] = {" ", " "};
    return k;
}

class Keyboard : public shell_test::Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        kb.layouts = {fake_layout("English (US)", "us", {"en"}, platform::us_keys()),
                      fake_layout("Arabic", "ara", {"ar"}, arabic_keys())};
        kb.selected = 0;
        kb.ascii = 0;
        spell.dictionaries["en_US"] = {"hello", "world", "bag", "cat", "the", "garden"};
        KeyboardX::use(&kb, &spell);
        Ext::provide(Ext::KeyboardX, KeyboardX::handlers());
    }
    void TearDown() override {
        KeyboardX::use(nullptr, nullptr);
        Shell::TearDown();
    }
    platform::FakeKeyboard kb;
    platform::FakeSpellChecker spell;
};

TEST(KeyMap, KeepsOnlyPrintableResultsOfTheFirst64Keys) {
    Keys keys = {
        {0, {"a", "A"}},
        {1, {"\t", "\x7f"}},        // control characters
        {2, {"", "x"}},             // a dead key, unshifted
        {3, {"abcd", "abcde"}},     // four UTF-16 units at most
        {4, {"😀😀", "😀😀😀"}},       // a supplementary scalar is two units
        {5, {"\xff", " "}},         // not UTF-8; space is printable
        {6, {"a\x1f", "é"}},        // one control scalar spoils the result
        {63, {"z", "Z"}},
        {64, {"q", "Q"}},           // beyond the mapped keys
    };
    auto map = KeyboardX::keymap(fake_layout("t", "t", {}, keys));
    ASSERT_TRUE(map);
    const KeyboardX::KeyMap want = {{0, "a"}, {1, "A"}, {5, "x"}, {6, "abcd"}, {8, "😀😀"},
                                    {11, " "}, {13, "é"}, {126, "z"}, {127, "Z"}};
    EXPECT_EQ(*map, want);
    platform::KeyboardSource none{"x", "x", {"ar"}, nullptr};
    EXPECT_FALSE(KeyboardX::keymap(none));
}

TEST(KeyMap, ReversePrefersUnshiftedThenLowerKeys) {
    const KeyboardX::KeyMap map = {{21, "x"}, {6, "x"}, {9, "y"}, {40, "y"}, {7, "z"}, {11, "z"}};
    const auto r = KeyboardX::reverse(map);
    EXPECT_EQ(r.at("x"), 6);   // unshifted code 3 over shifted code 10 ... and code 10 unshifted
    EXPECT_EQ(r.at("y"), 40);  // unshifted code 20 over shifted code 4
    EXPECT_EQ(r.at("z"), 7);   // both shifted: lower code wins
}

TEST(KeyMap, RetypesTheLongestKnownPieces) {
    const auto arabic = *KeyboardX::keymap(fake_layout("a", "a", {"ar"}, arabic_keys()));
    const auto latin = *KeyboardX::keymap(fake_layout("u", "u", {"en"}, platform::us_keys()));
    const auto r = KeyboardX::reverse(arabic);
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"اثممخ", "hello"},
        {"لاشل", "bag"},              // lam alef is one key: not "ghag"
        {"لآ", "B"},                  // a shifted two-scalar key
        {"اثممخ 123, ok!", "hello 123, ok!"},  // what the layout does not type is copied
        {"١٢ ؛", "12 P"},
        {"", ""},
        {"ضd", "qd"},
    };
    for (const auto& c : cases) EXPECT_EQ(KeyboardX::retype(c.in, r, latin), c.out) << c.in;
    // A layout key the Latin map lacks stays as typed.
    auto partial = latin;
    partial.erase(16 * 2);
    EXPECT_EQ(KeyboardX::retype("ضث", r, partial), "ضe");
}

TEST(KeyMap, WordsAreLetterRunsOfTwoOrMore) {
    EXPECT_EQ(KeyboardX::words("a bc, déf1gh مرحبا x"),
              (std::vector<std::string>{"bc", "déf", "gh", "مرحبا"}));
    EXPECT_TRUE(KeyboardX::words("1 2 ! a").empty());
}

TEST_F(Keyboard, ShareOfSpelledWords) {
    EXPECT_DOUBLE_EQ(KeyboardX::share("hello world", "en"), 1.0);
    EXPECT_DOUBLE_EQ(KeyboardX::share("hello wrld x", "en"), 0.5);
    EXPECT_DOUBLE_EQ(KeyboardX::share("1 2 3", "en"), 0.0);
    EXPECT_DOUBLE_EQ(KeyboardX::share("hello", "ar"), -1.0);  // no Arabic dictionary
    spell.dictionaries["en"] = {};  // an exact match is chosen before a regional one
    EXPECT_DOUBLE_EQ(KeyboardX::share("hello", "en"), 0.0);
}

TEST_F(Keyboard, FixReTypesAndJudgesConfidence) {
    struct Case {
        const char* in;
        const char* fixed;
        double en, ar;
        bool sure;
    } cases[] = {
        {"", "", 0, -1, false},                   // no words
        {"اثممخ صخقمي", "hello world", 1, -1, true},  // no Arabic dictionary counts as below 0.5
        {"hello world", "hello world", 1, -1, true},  // nothing the layout types: copied
        {"ؤشف", "cat", 1, -1, false},             // one word under four letters is never sure
        {"لاشل", "bag", 1, -1, false},
        {"لاشل ؤشف", "bag cat", 1, -1, true},
        {"اثممخ صخقمي ١٢", "hello world 12", 1, -1, true},
        {"اثممخ", "hello", 1, -1, true},
        {"اثممخ صخقمي ؤ", "hello world c", 1, -1, true},
        {"اثممخ ،", "hello ،", 1, -1, false},      // Arabic left over
        {"ثممخ صخقمي", "ello world", 0.5, -1, false},  // English below 0.6
    };
    for (const auto& c : cases) {
        const Dict got = KeyboardX::fix(c.in);
        EXPECT_EQ(got["ok"], true) << c.in;
        EXPECT_EQ(got["fixed"], c.fixed) << c.in;
        EXPECT_DOUBLE_EQ(got["en"].get<double>(), c.en) << c.in;
        EXPECT_DOUBLE_EQ(got["ar"].get<double>(), c.ar) << c.in;
        EXPECT_EQ(got["sure"], c.sure) << c.in;
        EXPECT_EQ(got["layout"], "Arabic") << c.in;
    }
    // With an Arabic dictionary that knows the words, the text was meant in Arabic.
    spell.dictionaries["ar"] = {"اثممخ", "صخقمي"};
    const Dict meant = KeyboardX::fix("اثممخ صخقمي");
    EXPECT_DOUBLE_EQ(meant["ar"].get<double>(), 1.0);
    EXPECT_EQ(meant["sure"], false);
    spell.dictionaries.clear();
    const Dict noEnglish = KeyboardX::fix("اثممخ");
    EXPECT_DOUBLE_EQ(noEnglish["en"].get<double>(), -1.0);
    EXPECT_EQ(noEnglish["sure"], false);
}

TEST_F(Keyboard, FixPicksTheBestLayoutAndTheFirstOnATie) {
    Keys other = arabic_keys();
    other[35] = {"ل", ""};  // H on this one types lam: "اثممخ" re-types differently
    other[34] = {"ا", ""};
    kb.layouts.push_back(fake_layout("Arabic (other)", "ara(o)", {"ar", "fa"}, other));
    kb.layouts.push_back(fake_layout("Arabic (same)", "ara(s)", {"ar"}, arabic_keys()));
    kb.layouts.push_back(fake_layout("Persian", "ir", {"fa"}, arabic_keys()));
    EXPECT_EQ(KeyboardX::fix("اثممخ")["layout"], "Arabic");  // tie with "same": the first stays
    kb.layouts.erase(kb.layouts.begin() + 1);                // without the first, "other" scores lower
    EXPECT_EQ(KeyboardX::fix("اثممخ")["layout"], "Arabic (same)");
}

TEST_F(Keyboard, FixFailures) {
    kb.ascii = -1;
    EXPECT_EQ(KeyboardX::fix("x"), fail("no English layout"));
    kb.ascii = 0;
    kb.layouts[0].translate = nullptr;
    EXPECT_EQ(KeyboardX::fix("x"), fail("no English layout"));
    kb.layouts[0] = fake_layout("English (US)", "us", {"en"}, platform::us_keys());
    kb.layouts[1].translate = nullptr;  // Arabic without key data
    EXPECT_EQ(KeyboardX::fix("x"), fail("no Arabic layout on this Mac"));
    kb.layouts.pop_back();
    EXPECT_EQ(KeyboardX::fix("x"), fail("no Arabic layout on this Mac"));
}

TEST_F(Keyboard, PageCommands) {
    auto e = Editor::create();
    EXPECT_EQ(ask(e, {{"cmd", "kbd.state"}}),
              (Dict{{"ok", true}, {"name", "English (US)"}, {"id", "us"}, {"lang", "en"}, {"rtl", false}}));
    kb.selected = 1;
    EXPECT_EQ(ask(e, {{"cmd", "kbd.state"}})["rtl"], true);
    for (const auto& [lang, rtl] : {std::pair{"he", true}, {"fa", true}, {"ur", true}, {"AR", false}, {"en", false}}) {
        kb.layouts[1].langs = {lang, "ar"};
        EXPECT_EQ(KeyboardX::state()["rtl"], rtl) << lang;
    }
    kb.layouts[1].langs = {};
    EXPECT_EQ(KeyboardX::state()["lang"], "");
    kb.selected = -1;
    EXPECT_EQ(KeyboardX::state(), (Dict{{"ok", true}, {"name", ""}, {"id", ""}, {"lang", ""}, {"rtl", false}}));

    EXPECT_EQ(ask(e, {{"cmd", "kbd.latin"}}), (Dict{{"ok", true}, {"name", "English (US)"}}));
    EXPECT_EQ(kb.selections, std::vector<std::string>{"us"});
    kb.refuse = true;
    EXPECT_EQ(ask(e, {{"cmd", "kbd.latin"}}), (Dict{{"ok", false}, {"name", "English (US)"}}));
    kb.ascii = -1;
    EXPECT_EQ(ask(e, {{"cmd", "kbd.latin"}}), (Dict{{"ok", false}, {"name", ""}}));
    kb.ascii = 0;
    kb.layouts[1].langs = {"ar"};

    const Dict fixed = ask(e, {{"cmd", "kbd.fix"}, {"text", "اثممخ صخقمي"}});
    EXPECT_EQ(fixed["fixed"], "hello world");
    EXPECT_EQ(fixed["sure"], true);
    for (const Dict& odd : {Dict{{"cmd", "kbd.fix"}}, Dict{{"cmd", "kbd.fix"}, {"text", 5}}}) {
        const Dict got = ask(e, odd);
        EXPECT_EQ(got["ok"], true);
        EXPECT_EQ(got["fixed"], "");
        EXPECT_EQ(got["sure"], false);
    }
}

TEST_F(Keyboard, LayoutChangesReachEveryPageWhileActive) {
    auto a = Editor::create();
    auto b = Editor::create();
    page(a).scripts.clear();
    page(b).scripts.clear();
    KeyboardX::start();
    kb.active = false;
    kb.switch_to(1);
    EXPECT_TRUE(page(a).scripts.empty());
    kb.active = true;
    kb.switch_to(0);
    kb.switch_to(1);
    const std::string want =
        "window.Yusk && Yusk.emit && Yusk.emit('keyboard', "
        R"({"id":"ara","lang":"ar","name":"Arabic","ok":true,"rtl":true}))";
    for (const auto& e : {a, b}) {
        ASSERT_EQ(page(e).scripts.size(), 2u);
        EXPECT_EQ(page(e).scripts[1], want);
    }
}

}  // namespace
