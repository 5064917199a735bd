#include "core/base/regex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Matches = std::vector<sd::Regex::Match>;

Matches matches_of(const std::string& pattern, const std::string& text) {
    sd::Regex re;
    std::string err;
    EXPECT_TRUE(re.compile(pattern, &err)) << err;
    Matches m;
    EXPECT_TRUE(re.find_matches(text, m, &err)) << err;
    return m;
}

TEST(Regex, SuccessiveMatchesAndEmptyMatchRules) {
    struct Case {
        std::string pattern, text;
        Matches expected;
    };
    const std::vector<Case> cases = {
        {"a*", "baa", {{0, 0}, {1, 3}}},
        {"a*", "", {{0, 0}}},
        {"x", "", {}},
        {"", "\xC3\xA9", {{0, 0}, {2, 2}}},
        {"\\p{L}+", "ab cd", {{0, 2}, {3, 5}}},
        {"(?i:'s|'t)", "IT'S it't", {{2, 4}, {7, 9}}},
        {"\\s+(?!\\S)|\\s+", "a   b", {{1, 3}, {3, 4}}},
        {"\\p{N}", "x12", {{1, 2}, {2, 3}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches_of(c.pattern, c.text), c.expected) << c.pattern << " on " << c.text;
    }
}

TEST(Regex, InvalidUtf8InputIsRefused) {
    sd::Regex re;
    ASSERT_TRUE(re.compile("."));
    for (const std::string& bad : {std::string("\xC0\x80", 2), std::string("\x80"),
                                  std::string("\xED\xA0\x80"), std::string("ab\xE2\x82"),
                                  std::string("\xF4\x90\x80\x80")}) {
        Matches m{{1, 2}};
        std::string err;
        EXPECT_FALSE(re.find_matches(bad, m, &err));
        EXPECT_EQ(err, "regex input is not valid UTF-8");
        EXPECT_TRUE(m.empty());
    }
}

TEST(Regex, CompileFailuresKeepPreviousPattern) {
    sd::Regex re;
    std::string err;
    ASSERT_TRUE(re.compile("b+", &err));
    EXPECT_FALSE(re.compile("(ab", &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(re.compile(std::string("\xFF"), &err));
    EXPECT_EQ(err, "regex pattern is not valid UTF-8");
    Matches m;
    ASSERT_TRUE(re.find_matches("abbc", m, &err));
    EXPECT_EQ(m, (Matches{{1, 3}}));
}

TEST(Regex, UncompiledAndMovedFrom) {
    sd::Regex empty;
    Matches m;
    std::string err;
    EXPECT_FALSE(empty.find_matches("x", m, &err));
    EXPECT_EQ(err, "regex has not been compiled");

    sd::Regex a;
    ASSERT_TRUE(a.compile("x"));
    sd::Regex b = std::move(a);
    EXPECT_FALSE(a.find_matches("x", m, &err));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(err, "regex has not been compiled");
    ASSERT_TRUE(b.find_matches("xx", m, &err));
    EXPECT_EQ(m.size(), 2u);
    // Without an error text the result alone reports the failure.
    EXPECT_FALSE(a.find_matches("x", m));  // NOLINT(bugprone-use-after-move)
}

TEST(Regex, ConcurrentCompileAndSearch) {
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &ok] {
            sd::Regex re;
            Matches m;
            ok[t] = re.compile("\\p{L}+") && re.find_matches("one two three", m) && m.size() == 3;
        });
    }
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_EQ(v, 1);
}

}  // namespace
