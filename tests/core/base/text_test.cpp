#include "core/base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cwchar>
#include <stdexcept>
#include <string>

namespace {

TEST(TextTests, PrefixSuffixAndContains) {
    struct Case {
        std::string text, part;
        bool starts, ends, has;
    };
    const Case cases[] = {
        {"model.safetensors", "model", true, false, true},
        {"model.safetensors", ".safetensors", false, true, true},
        {"abc", "", true, true, true},
        {"", "", true, true, true},
        {"ab", "abc", false, false, false},
        {"abc", "abc", true, true, true},
        {"abcabc", "ca", false, false, true},
        {"abc", "B", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.part);
        EXPECT_EQ(starts_with(c.text, c.part), c.starts);
        EXPECT_EQ(ends_with(c.text, c.part), c.ends);
        EXPECT_EQ(contains(c.text, c.part), c.has);
    }
}

TEST(TextTests, TrimUsesPosixWhiteSpaceOnly) {
    struct Case {
        std::string text, l, r, both;
    };
    const Case cases[] = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"\t\n\v\f\r x \r\f\v\n\t", "x \r\f\v\n\t", "\t\n\v\f\r x", "x"},
        {"", "", "", ""},
        {" \t ", "", "", ""},
        {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},  // bytes >= 0x80 are not white space
        {std::string("\0x", 2), std::string("\0x", 2), std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ltrim(c.text), c.l);
        EXPECT_EQ(rtrim(c.text), c.r);
        EXPECT_EQ(trim(c.text), c.both);
    }
}

TEST(TextTests, SplitKeepsEmptyPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_string("", ','), V{""});
    EXPECT_EQ(split_string("a", ','), V{"a"});
    EXPECT_EQ(split_string("a,,b", ','), (V{"a", "", "b"}));
    EXPECT_EQ(split_string("a,b,", ','), (V{"a", "b", ""}));
    EXPECT_EQ(split_string(",", ','), (V{"", ""}));
    EXPECT_EQ(split_string(" a ; b ", ';'), (V{" a ", " b "}));
}

TEST(TextTests, ReplaceAllChars) {
    std::string s = "a\\b\\c";
    replace_all_chars(s, '\\', '/');
    EXPECT_EQ(s, "a/b/c");
}

TEST(FormatTests, FormatsAnyLength) {
    EXPECT_EQ(sd_format("%d-%s", 7, "x"), "7-x");
    EXPECT_EQ(sd_format("%s", ""), "");
    for (size_t n : {127u, 128u, 129u, 10000u}) {
        const std::string s(n, 'z');
        EXPECT_EQ(sd_format("%s", s.c_str()), s);
        EXPECT_EQ(sd_format("<%s>", s.c_str()), "<" + s + ">");
    }
}

TEST(FormatTests, FormatErrorGivesEmptyText) {
    const wchar_t bad[] = {static_cast<wchar_t>(0x00e9), 0};  // not encodable in the "C" locale
    EXPECT_EQ(sd_format("x %ls", bad), "");
    const std::string longer(300, 'a');
    EXPECT_EQ(sd_format("%s %ls", longer.c_str(), bad), "");
}

TEST(NumberTests, RoundUpTo) {
    struct Case {
        int value, multiple, expected;
    };
    const Case cases[] = {
        {64, 16, 64}, {65, 16, 80}, {65, 0, 65},  {65, -8, 65}, {0, 8, 0},
        {-5, 4, 0},   {-8, 4, -8},  {1, 1, 1},    {7, 3, 9},
        {2147483647, 16, 2147483647},  // the next multiple does not fit: saturates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " " + std::to_string(c.multiple));
        EXPECT_EQ(round_up_to(c.value, c.multiple), c.expected);
    }
}

TEST(StrictParse, Float) {
    struct Accept {
        const char* text;
        float value;
    };
    const Accept accepted[] = {
        {"1e3", 1000.0f}, {" -0.5 ", -0.5f}, {"0", 0.0f},     {"+2.25\n", 2.25f},
        {"0x1p3", 8.0f},  {".5", 0.5f},     {"3.", 3.0f},     {"\t1E-3\t", 1e-3f},
    };
    for (const Accept& a : accepted) {
        SCOPED_TRACE(a.text);
        float out = -123.0f;
        EXPECT_TRUE(parse_strict_float(a.text, out));
        EXPECT_FLOAT_EQ(out, a.value);
    }
    float out = 0.0f;
    EXPECT_TRUE(parse_strict_float("INF", out));
    EXPECT_TRUE(std::isinf(out) && out > 0);
    EXPECT_TRUE(parse_strict_float("-Infinity", out));
    EXPECT_TRUE(std::isinf(out) && out < 0);
    EXPECT_TRUE(parse_strict_float(" nan ", out));
    EXPECT_TRUE(std::isnan(out));

    const std::string rejected[] = {"",   "   ", "abc", "1.2.3", "1e40", "-1e40", "1e-50",
                                    "1 2", "1.0f", "e3",  "--1",   "0x",   std::string("1\0", 2)};
    for (const std::string& text : rejected) {
        SCOPED_TRACE(text);
        float untouched = 42.0f;
        EXPECT_FALSE(parse_strict_float(text, untouched));
        EXPECT_EQ(untouched, 42.0f);
    }
}

TEST(StrictParse, Int) {
    struct Accept {
        const char* text;
        int value;
    };
    const Accept accepted[] = {{" 42 ", 42},          {"-7", -7},  {"+3", 3},
                               {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
                               {"007", 7},            {"0\n", 0}};
    for (const Accept& a : accepted) {
        SCOPED_TRACE(a.text);
        int out = -123;
        EXPECT_TRUE(parse_strict_int(a.text, out));
        EXPECT_EQ(out, a.value);
    }
    for (const char* text : {"", " ", "4.0", "42abc", "3000000000", "-2147483649", "2147483648",
                             "99999999999999999999999", "0x10", "1e3", "- 1", "abc"}) {
        SCOPED_TRACE(text);
        int untouched = 42;
        EXPECT_FALSE(parse_strict_int(text, untouched));
        EXPECT_EQ(untouched, 42);
    }
}

TEST(StrictParse, Bool) {
    struct Accept {
        const char* text;
        bool value;
    };
    const Accept accepted[] = {{"  TRUE ", true}, {"Off", false}, {"1", true},  {"0", false},
                               {"yes", true},    {"NO", false},  {"on", true}, {"\tfalse\n", false}};
    for (const Accept& a : accepted) {
        SCOPED_TRACE(a.text);
        bool out = !a.value;
        EXPECT_TRUE(parse_strict_bool(a.text, out));
        EXPECT_EQ(out, a.value);
    }
    for (const char* text : {"y", "2", "", "tru e", "truee", "enabled", "-1"}) {
        SCOPED_TRACE(text);
        bool untouched = true;
        EXPECT_FALSE(parse_strict_bool(text, untouched));
        EXPECT_TRUE(untouched);
    }
}

TEST(Unicode, RoundTripsValidText) {
    struct Case {
        std::string utf8;
        std::u32string utf32;
    };
    const Case cases[] = {
        {"", U""},
        {"a", U"a"},
        {"\xc3\xa9", U"\u00e9"},
        {"\xe2\x82\xac", U"\u20ac"},
        {"\xf0\x9f\x98\x80", U"\U0001F600"},
        {"\xef\xbb\xbfx", U"\uFEFFx"},  // byte-order mark kept as a code point
        {"\xf4\x8f\xbf\xbf", U"\U0010FFFF"},
        {"\xed\x9f\xbf", U"\uD7FF"},
        {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_to_utf32(c.utf8), c.utf32);
        EXPECT_EQ(utf32_to_utf8(c.utf32), c.utf8);
    }
}

TEST(Unicode, InvalidInputThrowsRangeError) {
    for (const char* bad : {"\xff", "\x80", "a\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xf0\x80\x80\x80",
                            "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
                            "\xe2\x82", "\xc3", "\xc3\x41", "\xe2\x28\xa1"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(bad)));
        EXPECT_THROW(utf8_to_utf32(bad), std::range_error);
    }
    for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
        EXPECT_THROW(utf32_to_utf8(std::u32string(1, bad)), std::range_error);
    }
}

TEST(Unicode, ValueToUtf32KeepsTheValue) {
    EXPECT_EQ(unicode_value_to_utf32(0x41), U"A");
    EXPECT_EQ(unicode_value_to_utf32(-1), std::u32string(1, char32_t{0xFFFFFFFF}));
}

// A refusal's two amounts read differently whenever they differ: one decimal in each one's unit,
// more decimals or a smaller unit only when the texts would match.
TEST(MemoryAmounts, TheTwoFiguresOfARefusalDiffer) {
    const uint64_t kib = 1024, mib = kib << 10, gib = mib << 10;
    const struct {
        uint64_t first, second;
        const char *want_first, *want_second;
    } cases[] = {
        {3 * gib + gib / 2, 2 * gib, "3.5 GiB", "2.0 GiB"},
        {15 * gib + 900 * mib, 300 * mib, "15.9 GiB", "300.0 MiB"},
        {4 * mib, 3 * mib, "4.0 MiB", "3.0 MiB"},
        {1024 * 1025, mib, "1.001 MiB", "1.000 MiB"},
        {3267000000, 3 * gib, "3.04 GiB", "3.00 GiB"},
        {3 * gib + 10 * mib, 3 * gib, "3.01 GiB", "3.00 GiB"},
        {3 * gib + 2 * mib, 3 * gib, "3.002 GiB", "3.000 GiB"},
        {3 * gib + 100 * kib, 3 * gib, "3072.1 MiB", "3072.0 MiB"},
        {gib + 1, gib, "1073741825 bytes", "1073741824 bytes"},
        {mib + 600, mib, "1.001 MiB", "1.000 MiB"},
        {mib + 100, mib, "1024.1 KiB", "1024.0 KiB"},
        {5, 4, "5 bytes", "4 bytes"},
        {gib, gib, "1073741824 bytes", "1073741824 bytes"},  // equal amounts stay equal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " and " + std::to_string(c.second));
        const auto [first, second] = memory_amounts(c.first, c.second);
        EXPECT_EQ(first, c.want_first);
        EXPECT_EQ(second, c.want_second);
    }
}

}  // namespace
