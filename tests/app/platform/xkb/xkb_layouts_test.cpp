// The rule set's real layouts: what their keys type, their names and languages, and the re-typing of
// Arabic-layout text on the US layout scored with the installed Hunspell dictionaries.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fake/fake_keyboard.h"
#include "platform/fake/fake_main_queue.h"
#include "platform/linux/xkb/xkb_layouts.h"
#include "shell/keyboard.h"

namespace {

using namespace talvora;
using namespace talvora::platform;

bool have_rules() { return std::filesystem::exists("/usr/share/X11/xkb/rules/evdev.xml"); }

TEST(XkbLayouts, ParsesTheRulesLists) {
    EXPECT_EQ(parse_layouts("us,ara", ","), (std::vector<LayoutName>{{"us", ""}, {"ara", ""}}));
    EXPECT_EQ(parse_layouts("us,ara,fr", "intl,,azerty"),
              (std::vector<LayoutName>{{"us", "intl"}, {"ara", ""}, {"fr", "azerty"}}));
    EXPECT_EQ(parse_layouts("de", ""), (std::vector<LayoutName>{{"de", ""}}));
    EXPECT_TRUE(parse_layouts("", "").empty());
    EXPECT_EQ(two_letter("ara"), "ar");
    EXPECT_EQ(two_letter("syc"), "syc");
}

TEST(XkbLayouts, KeysNamesAndLanguages) {
    if (!have_rules()) GTEST_SKIP() << "xkb-data is not installed";
    const KeyboardSource us = xkb_source({"us", ""});
    ASSERT_TRUE(us.translate);
    EXPECT_EQ(us.name, "English (US)");
    EXPECT_EQ(us.langs, std::vector<std::string>{"en"});
    EXPECT_EQ(us.translate(30, false), "a");
    EXPECT_EQ(us.translate(30, true), "A");
    EXPECT_EQ(us.translate(2, true), "!");
    EXPECT_EQ(us.translate(57, false), " ");
    EXPECT_TRUE(types_ascii(us));

    const KeyboardSource ara = xkb_source({"ara", ""});
    ASSERT_TRUE(ara.translate);
    EXPECT_EQ(ara.id, "ara");
    EXPECT_EQ(ara.name, "Arabic");
    EXPECT_EQ(ara.langs.front(), "ar");
    EXPECT_EQ(ara.translate(35, false), "ا");   // H
    EXPECT_EQ(ara.translate(48, false), "\uFEFB");  // B: the lam alef ligature
    EXPECT_FALSE(types_ascii(ara));

    const KeyboardSource fr = xkb_source({"fr", ""});
    EXPECT_TRUE(types_ascii(fr));
    EXPECT_EQ(fr.translate(16, false), "a");  // AZERTY
    EXPECT_EQ(fr.translate(26, false), "");   // the circumflex dead key types nothing by itself
    const auto frMap = *KeyboardX::keymap(fr);
    EXPECT_EQ(frMap.count(26 * 2), 0u);
    EXPECT_EQ(frMap.count(1 * 2), 0u);  // Escape: a control character

    EXPECT_FALSE(xkb_source({"no-such-layout", ""}).translate);
}

TEST(XkbLayouts, HunspellDictionaries) {
    HunspellChecker spell;
    const auto langs = spell.languages();
    if (std::find(langs.begin(), langs.end(), "en_US") == langs.end())
        GTEST_SKIP() << "no en_US Hunspell dictionary (hunspell-en-us)";
    EXPECT_TRUE(spell.correct("hello", "en_US"));
    EXPECT_FALSE(spell.correct("helo", "en_US"));
    EXPECT_FALSE(spell.correct("hello", "xx"));
    HunspellChecker none(std::vector<std::string>{"/nonexistent"});
    EXPECT_TRUE(none.languages().empty());
}

TEST(XkbLayouts, RetypesArabicLayoutTextOnTheUSLayout) {
    if (!have_rules()) GTEST_SKIP() << "xkb-data is not installed";
    FakeMainQueue queue;
    FakeKeyboard kb;
    kb.layouts = {xkb_source({"us", ""}), xkb_source({"ara", ""})};
    kb.selected = 1;
    kb.ascii = 0;
    HunspellChecker spell;
    const auto langs = spell.languages();
    if (std::find(langs.begin(), langs.end(), "en_US") == langs.end())
        GTEST_SKIP() << "no en_US Hunspell dictionary (hunspell-en-us)";
    KeyboardX::use(&kb, &spell);
    // "hello world: the garden bag" typed with the Arabic layout selected (Shift-K types the Arabic
    // comma, B the lam alef ligature).
    const Dict got = KeyboardX::fix("اثممخ صخقمي، فاث لشقيثى \uFEFBشل");
    EXPECT_EQ(got["fixed"], "hello worldK the garden bag") << got.dump();
    EXPECT_DOUBLE_EQ(got["en"].get<double>(), 0.8);  // "worldK" is no word
    EXPECT_EQ(got["layout"], "Arabic");
    EXPECT_EQ(got["sure"], !std::count(langs.begin(), langs.end(), "ar") || got["ar"].get<double>() < 0.5);
    EXPECT_EQ(KeyboardX::state()["rtl"], true);
    KeyboardX::use(nullptr, nullptr);
}

}  // namespace
