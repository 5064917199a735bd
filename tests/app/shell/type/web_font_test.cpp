// Web fonts: the weight table and traits, which families are handed over, and the sfnt rebuild, read
// back by fontTools and fc-scan.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "shell/web_font.h"
#include "support/temp_dir.h"

namespace {

using namespace talvora;
namespace fs = std::filesystem;

uint32_t be32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}
uint32_t be16(const std::string& s, size_t at) { return uint32_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]); }

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (::pclose(p) != 0) out = "FAILED: " + out;
    }
    return out;
}

TEST(WebFontWeights, TableAndDefaults) {
    const int expected[] = {100, 100, 100, 200, 300, 400, 500, 500, 600, 700, 800, 900};
    for (int w = 0; w < 12; ++w) EXPECT_EQ(WebFont::css(w), expected[w]) << w;
    EXPECT_EQ(WebFont::css(12), 900);
    EXPECT_EQ(WebFont::css(15), 900);
    EXPECT_EQ(WebFont::css(-1), 400);
    // fontconfig's named weights land where their CSS names say.
    EXPECT_EQ(WebFont::css(WebFont::scaleOf(0)), 100);     // thin
    EXPECT_EQ(WebFont::css(WebFont::scaleOf(40)), 200);    // extra light
    EXPECT_EQ(WebFont::css(WebFont::scaleOf(50)), 300);    // light
    EXPECT_EQ(WebFont::css(WebFont::scaleOf(80)), 400);    // regular
    EXPECT_EQ(WebFont::css(WebFont::scaleOf(100)), 500);   // medium
    EXPECT_EQ(WebFont::css(WebFont::scaleOf(180)), 600);   // semibold
    EXPECT_EQ(WebFont::css(WebFont::scaleOf(200)), 700);   // bold
    EXPECT_EQ(WebFont::css(WebFont::scaleOf(205)), 800);   // extra bold
    EXPECT_EQ(WebFont::css(WebFont::scaleOf(210)), 900);   // black
    EXPECT_EQ(WebFont::css(WebFont::scaleOf(215)), 900);   // extra black
}

TEST(WebFontList, HandsOverFamiliesWithAHiddenMember) {
    using M = WebFont::Member;
    const std::map<std::string, std::vector<M>> fonts = {
        {"Mine", {{"Mine-Regular", 5, 0, "/root/.local/share/fonts/Mine.ttf"},
                  {"Mine-BoldItalicCond", 9, WebFont::kItalic | WebFont::kCondensed, "/root/.fonts/b.ttf"}}},
        {"Sys", {{"Sys-Regular", 5, 0, "/usr/share/fonts/truetype/sys/Sys.ttf"}}},
        {"Both", {{"Both-Light", 4, WebFont::kExpanded | WebFont::kCondensed, "/usr/share/fonts/Both-L.otf"},
                  {"Both-Wide", 12, WebFont::kExpanded, "/opt/fonts/Both-W.otf"}}},
        {"Fileless", {{"Fileless-Regular", -1, 0, ""}}},
        {"NoNames", {{"", 5, 0, "/opt/x.ttf"}}},
    };
    auto lookup = [&](const std::string& f) -> std::optional<std::vector<M>> {
        auto it = fonts.find(f);
        if (it == fonts.end()) return std::nullopt;
        return it->second;
    };
    const Dict got = WebFont::list({"Both", "Sys", "Unknown", "Mine", "Fileless", "NoNames"}, lookup);
    const Dict want = Dict::parse(R"([
      ["Both", [["Both-Light", 300, "normal", "condensed"], ["Both-Wide", 900, "normal", "expanded"]]],
      ["Mine", [["Mine-Regular", 400, "normal", "normal"], ["Mine-BoldItalicCond", 700, "italic", "condensed"]]],
      ["Fileless", [["Fileless-Regular", 400, "normal", "normal"]]]
    ])");
    EXPECT_EQ(got, want) << got.dump();
}

struct Header {
    uint32_t version, n, range, selector, shift;
};
Header header(const std::string& s) { return {be32(s, 0), be16(s, 4), be16(s, 6), be16(s, 8), be16(s, 10)}; }

TEST(WebFontSfnt, OffsetTableForTableCounts) {
    struct Case {
        uint32_t n, selector, range, shift;
    } cases[] = {{1, 0, 16, 0}, {2, 1, 32, 0}, {9, 3, 128, 16}, {16, 4, 256, 0}, {17, 4, 256, 16}};
    for (const auto& c : cases) {
        std::vector<uint32_t> tags;
        for (uint32_t i = 0; i < c.n; ++i) tags.push_back(0x61616100 + i);
        auto bytes = WebFont::assemble(tags, [](uint32_t) { return std::string("abcd"); });
        ASSERT_TRUE(bytes);
        const Header h = header(*bytes);
        EXPECT_EQ(h.version, 0x00010000u);
        EXPECT_EQ(h.n, c.n);
        EXPECT_EQ(h.selector, c.selector) << c.n;
        EXPECT_EQ(h.range, c.range) << c.n;
        EXPECT_EQ(h.shift, c.shift) << c.n;
        EXPECT_EQ(bytes->size(), 12 + 16 * c.n + 4 * c.n);
    }
}

TEST(WebFontSfnt, RecordsSortedPaddedAndSummed) {
    const std::map<uint32_t, std::string> tables = {
        {0x676C7966, std::string("\x01\x02\x03\x04\x05", 5)},  // glyf
        {0x68656164, std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x02", 8)},  // head: sum wraps
        {0x636D6170, ""},  // cmap, empty
        {0x43464620, std::string()},  // CFF that cannot be read
    };
    auto bytes = WebFont::assemble({0x68656164, 0x676C7966, 0x636D6170, 0x43464620},
                                   [&](uint32_t tag) -> std::optional<std::string> {
                                       if (tag == 0x43464620) return std::nullopt;
                                       return tables.at(tag);
                                   });
    ASSERT_TRUE(bytes);
    const std::string& s = *bytes;
    EXPECT_EQ(s.substr(0, 4), "OTTO");  // the CFF tag counts even though its table was left out
    ASSERT_EQ(be16(s, 4), 3u);
    const size_t first = 12 + 16 * 3;
    // cmap (empty), glyf, head in tag order.
    EXPECT_EQ(be32(s, 12), 0x636D6170u);
    EXPECT_EQ(be32(s, 16), 0u);
    EXPECT_EQ(be32(s, 20), first);
    EXPECT_EQ(be32(s, 24), 0u);
    EXPECT_EQ(be32(s, 28), 0x676C7966u);
    EXPECT_EQ(be32(s, 32), 0x06020304u);
    EXPECT_EQ(be32(s, 36), first);
    EXPECT_EQ(be32(s, 40), 5u);
    EXPECT_EQ(be32(s, 44), 0x68656164u);
    EXPECT_EQ(be32(s, 48), 0x00000001u);
    EXPECT_EQ(be32(s, 52), first + 8);
    EXPECT_EQ(s.substr(first, 8), std::string("\x01\x02\x03\x04\x05\0\0\0", 8));
    EXPECT_EQ(s.size(), first + 16);

    EXPECT_EQ(WebFont::sum(""), 0u);
    // A whole head table: its checksum leaves out checkSumAdjustment, as readers verify it.
    std::string head(54, '\0');
    head[3] = 1;                                   // version 1.0 -> word 0x00000001
    head[8] = '\x12', head[11] = '\x34';           // checkSumAdjustment 0x12000034
    head[12] = '\x5F', head[13] = '\x0F', head[14] = '\x3C', head[15] = '\xF5';  // magic
    auto withHead = WebFont::assemble({0x68656164}, [&](uint32_t) { return head; });
    ASSERT_TRUE(withHead);
    EXPECT_EQ(be32(*withHead, 16), 0x00000001u + 0x5F0F3CF5u);
    EXPECT_FALSE(WebFont::assemble({}, [](uint32_t) { return std::string("x"); }));
    EXPECT_FALSE(WebFont::assemble({1, 2}, [](uint32_t) { return std::nullopt; }));
}

// A font installed on this machine, rebuilt from its tables and read back by independent readers.
class WebFontSystem : public ::testing::Test {
protected:
    void SetUp() override {
        // A TrueType member of an installed family, as fontconfig names it.
        auto ms = WebFont::members("DejaVu Sans");
        if (!ms || ms->empty()) GTEST_SKIP() << "no DejaVu Sans font installed (fonts-dejavu-core)";
        for (const auto& m : *ms)
            if (m.postscript == "DejaVuSans") font = m;
        if (font.postscript.empty()) font = ms->front();
        dir = sd_test::temp_dir("webfont");
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    WebFont::Member font;
    fs::path dir;
};

TEST_F(WebFontSystem, RebuiltFileIsReadByFontToolsAndFcScan) {
    auto bytes = WebFont::sfnt(font.postscript);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(be32(*bytes, 0), 0x00010000u);
    const fs::path file = dir / "rebuilt.ttf";
    std::ofstream(file, std::ios::binary) << *bytes;

    const std::string scan = run("fc-scan --format '%{postscriptname}' '" + file.string() + "' 2>&1");
    EXPECT_EQ(scan, font.postscript);

    if (run("/usr/bin/python3 -c 'import fontTools' 2>&1").rfind("FAILED", 0) == 0) {
        GTEST_SKIP() << "python3-fonttools is missing: the rebuilt file was checked with fc-scan only";
    }
    // fontTools reads every table, verifies each recorded checksum (checkChecksums=2 raises on a
    // mismatch) and names the font as the original does.
    const std::string py =
        "import sys\n"
        "from fontTools.ttLib import TTFont\n"
        "f = TTFont(sys.argv[1], checkChecksums=2)\n"
        "o = TTFont(sys.argv[2], fontNumber=0)\n"
        "assert sorted(f.keys()) == sorted(o.keys()), (sorted(f.keys()), sorted(o.keys()))\n"
        "for t in f.keys():\n"
        "    if t != 'GlyphOrder': f[t]\n"
        "assert f.reader.tables['glyf'].length == o.reader.tables['glyf'].length\n"
        "print(f['name'].getDebugName(6), len(f.getGlyphOrder()) == len(o.getGlyphOrder()))\n";
    std::ofstream(dir / "check.py") << py;
    const std::string out = run("/usr/bin/python3 '" + (dir / "check.py").string() + "' '" + file.string() +
                                "' '" + font.file + "' 2>&1");
    EXPECT_EQ(out, font.postscript + " True\n");
}

TEST_F(WebFontSystem, DataIsCachedAndMissesAreNot) {
    WebFont::cache().clear();
    auto a = WebFont::data(font.postscript);
    ASSERT_TRUE(a);
    ASSERT_EQ(WebFont::cache().count(font.postscript), 1u);
    WebFont::cache()[font.postscript] = "cached";  // a second request does not rebuild
    EXPECT_EQ(WebFont::data(font.postscript), "cached");
    EXPECT_FALSE(WebFont::data("NoSuchFont-Regular"));
    EXPECT_FALSE(WebFont::data(font.postscript.substr(0, font.postscript.size() - 1)));  // no substitutes
    EXPECT_EQ(WebFont::cache().size(), 1u);
    WebFont::cache().clear();
    // The installed family is listed only when a member lies outside the system folder.
    const Dict listed = WebFont::list({"DejaVu Sans"});
    EXPECT_EQ(listed.size(), font.file.rfind(WebFont::visible, 0) == 0 ? 0u : 1u) << listed.dump();
}

}  // namespace
