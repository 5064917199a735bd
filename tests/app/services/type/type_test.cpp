// The type commands over scripted fonts and a scripted recogniser: number reading, weights and traits,
// font matching, coverage walks, names and search, outline text and the recognised lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "services/type/type.h"
#include "shell/base/base64.h"
#include "shell/img.h"
#include "support/peak_memory.h"
#include "support/white_png.h"

namespace type_logic_test {

using namespace talvora;
using platform::FontFace;
using platform::FontMember;

struct ScriptedFonts final : platform::Fonts {
    std::map<std::string, std::vector<FontMember>> families;
    std::set<std::string> installed;  // PostScript names created as asked
    std::vector<uint32_t> covered;
    int resolved = 0;
    struct LayoutCall {
        std::string text;
        FontFace face;
        double size;
        bool ligatures;
        double kern;
    };
    std::vector<LayoutCall> layouts;
    platform::LineLayout line;
    std::optional<std::vector<platform::PathElement>> glyphPath;

    std::optional<std::vector<FontMember>> members(const std::string& family) override {
        const auto it = families.find(family);
        return it == families.end() ? std::nullopt : std::optional(it->second);
    }
    FontFace byPostScript(const std::string& ps) override {
        ++resolved;
        return {installed.count(ps) ? ps : "Fallback-Regular", "/fonts/" + ps, 0};
    }
    FontFace byFamily(const std::string& family) override {
        ++resolved;
        return {"family:" + family, "/fonts/" + family, 0};
    }
    std::vector<uint32_t> coverage(const FontFace&) override { return covered; }
    platform::LineLayout layout(const std::string& text, const FontFace& face, double size, bool ligatures, double kern) override {
        layouts.push_back({text, face, size, ligatures, kern});
        return line;
    }
    std::optional<std::vector<platform::PathElement>> outline(const FontFace&, uint32_t glyph, double) override {
        return glyph == 0 ? std::nullopt : glyphPath;
    }
};

struct ScriptedReader final : platform::TextRecognizer {
    std::optional<std::vector<std::string>> languages;
    platform::RecognitionResult result;
    std::vector<std::string> asked;
    std::optional<std::vector<std::string>> supportedLanguages() override { return languages; }
    platform::RecognitionResult recognize(int, int, std::span<const uint8_t>, const std::vector<std::string>& langs) override {
        asked = langs;
        return result;
    }
};

class TypeLogic : public ::testing::Test {
protected:
    ScriptedFonts fonts;
    ScriptedReader reader;
    void SetUp() override {
        TypeX::use(&fonts, &reader);
        // a family listed out of weight order, as a font manager may list it
        fonts.families["Face"] = {{"Face-Semibold", "Semibold", 8, 0},  {"Face-Bold", "Bold", 9, 0},
                                  {"Face-Italic", "Italic", 5, 0x01},   {"Face-Regular", "Regular", 5, 0},
                                  {"Face-Condensed", "Condensed", 5, 0x40}, {"Face-Light", "Light", 4, 0}};
        for (const auto& m : fonts.families["Face"]) fonts.installed.insert(m.ps);
    }
    void TearDown() override { TypeX::use(nullptr, nullptr); }
};

TEST(TypeNumbers, ReadNumbersAndNumericTexts) {
    struct Case {
        Dict in;
        std::optional<double> out;
    } cases[] = {{12, 12.0},         {-3.5, -3.5},          {"12", 12.0},       {"-3.5", -3.5},  {"1e3", 1000.0},
                 {"12px", {}},       {" 12", {}},           {"\t12", {}},       {"", {}},        {true, {}},
                 {nullptr, {}},      {Dict::array(), {}},   {"0x10", 16.0},     {"1,5", {}}};
    for (const auto& c : cases) EXPECT_EQ(TypeX::num(c.in), c.out) << c.in.dump();
}

TEST(TypeNumbers, WeightsAndTraits) {
    const std::pair<int64_t, int> weights[] = {{0, 100}, {2, 100}, {3, 200}, {4, 300}, {5, 400}, {6, 500}, {7, 500},
                                               {8, 600}, {9, 700}, {10, 800}, {11, 900}, {12, 900}, {15, 900}, {-1, 400}};
    for (const auto& [m, css] : weights) EXPECT_EQ(TypeX::cssWeight(m), css) << m;
    EXPECT_EQ(TypeX::traitsOf(0), std::make_pair(false, std::string("normal")));
    EXPECT_EQ(TypeX::traitsOf(0x21), std::make_pair(true, std::string("expanded")));
    EXPECT_EQ(TypeX::traitsOf(0x60), std::make_pair(false, std::string("condensed")));
}

TEST_F(TypeLogic, FontMatching) {
    struct Case {
        const char* name;
        Dict description;
        std::string ps;
    } cases[] = {
        {"exact PostScript name wins", {{"ps", "Face-Light"}, {"font", "Face"}, {"weight", 900}, {"italic", true}}, "Face-Light"},
        {"substituted PostScript name falls back to the family", {{"ps", "Nope"}, {"font", "Face"}}, "Face-Regular"},
        {"650 ties 600 and 700: the first listed", {{"font", "Face"}, {"weight", 650}}, "Face-Semibold"},
        {"italic costs more than any weight", {{"font", "Face"}, {"weight", 100}, {"italic", true}}, "Face-Italic"},
        {"stretch costs more than 400 of weight", {{"font", "Face"}, {"weight", 800}, {"stretch", "condensed"}}, "Face-Condensed"},
        {"a weight in a text", {{"font", "Face"}, {"weight", "700"}}, "Face-Bold"},
        {"a word is no weight", {{"font", "Face"}, {"weight", "bold"}}, "Face-Regular"},
        {"a huge weight", {{"font", "Face"}, {"weight", 1e300}}, "Face-Bold"},
        {"an unknown family", {{"font", "Nothing"}}, "family:Nothing"},
        {"the default family", Dict::object(), "family:Helvetica Neue"},
    };
    for (const auto& c : cases) EXPECT_EQ(TypeX::font(c.description).ps, c.ps) << c.name;
}

TEST_F(TypeLogic, StylesOfAFamily) {
    const Dict reply = TypeX::styles({{"font", "Face"}});
    ASSERT_TRUE(reply["ok"]);
    ASSERT_EQ(reply["styles"].size(), 6u);
    EXPECT_EQ(reply["styles"][4], (Dict{{"ps", "Face-Condensed"}, {"name", "Condensed"}, {"weight", 400}, {"italic", false},
                                        {"stretch", "condensed"}}));
    EXPECT_EQ(TypeX::styles(Dict::object()), fail("No such family"));
    EXPECT_EQ(TypeX::styles({{"font", 3}}), fail("No such family"));
}

TEST_F(TypeLogic, CoverageRanges) {
    for (uint32_t cp = 0; cp <= 0xFF; ++cp) fonts.covered.push_back(cp);
    fonts.covered.push_back(0xD800);
    fonts.covered.push_back(0x1F600);
    const Dict reply = TypeX::glyphs({{"ps", "Face-Bold"}});
    EXPECT_EQ(reply["ranges"], Dict::parse("[[32,126],[160,255],[128512,128512]]"));
    EXPECT_EQ(reply["count"], 95 + 96 + 1);
    EXPECT_EQ(reply["ps"], "Face-Bold");

    fonts.covered.clear();
    for (uint32_t cp = 0x20000; cp < 0x60000; ++cp) fonts.covered.push_back(cp);
    const Dict capped = TypeX::glyphs(Dict::object());
    EXPECT_EQ(capped["count"], 200000);
    EXPECT_EQ(capped["ranges"], Dict::parse("[[131072, 331071]]"));
    fonts.covered.clear();
    EXPECT_EQ(TypeX::glyphs(Dict::object())["ranges"], Dict::array());
}

TEST_F(TypeLogic, NamesAndSearch) {
    EXPECT_EQ(TypeX::names({{"cps", {65, "66", "x", 1114112, 55296}}})["names"],
              Dict::parse(R"(["LATIN CAPITAL LETTER A","LATIN CAPITAL LETTER B","",""])"));
    EXPECT_EQ(TypeX::names({{"cps", {-5, 1e300, 0x1F600}}})["names"], Dict::parse(R"(["","","GRINNING FACE"])"));
    Dict many = Dict::array();
    for (int i = 0; i < 6000; ++i) many.push_back(65);
    EXPECT_EQ(TypeX::names({{"cps", many}})["names"].size(), 5000u);
    EXPECT_EQ(TypeX::name(0xFEFF), "ZERO WIDTH NO-BREAK SPACE");

    for (uint32_t cp = 0x20; cp < 0x80; ++cp) fonts.covered.push_back(cp);
    EXPECT_EQ(TypeX::search({{"q", "  latin   capital  letter b  "}})["cps"], Dict::parse("[66]"));
    // upper-casing is the full mapping: ß becomes SS
    EXPECT_EQ(TypeX::search({{"q", "le\u00df-than"}})["cps"], Dict::parse("[60]"));
    fonts.resolved = 0;
    EXPECT_EQ(TypeX::search({{"q", "   "}}), (Dict{{"ok", true}, {"cps", Dict::array()}}));
    EXPECT_EQ(fonts.resolved, 0) << "no words, no font";
    // tabs belong to the word
    EXPECT_EQ(TypeX::search({{"q", "latin\tcapital"}})["cps"].size(), 0u);
    fonts.covered.clear();
    for (uint32_t cp = 0x4E00; cp < 0x9FFF; ++cp) fonts.covered.push_back(cp);
    const Dict cjk = TypeX::search({{"q", "ideograph"}});
    ASSERT_EQ(cjk["cps"].size(), 800u);
    EXPECT_EQ(cjk["cps"][0], 0x4E00);
    EXPECT_EQ(cjk["cps"][799], 0x4E00 + 799);
}

TEST(TypeOutlineText, SvgPathText) {
    using E = platform::PathElement;
    const std::vector<E> square = {{E::Move, {0, 0}}, {E::Line, {10, 0}}, {E::Line, {10, 10}}, {E::Line, {0, 10}}, {E::Close, {}}};
    EXPECT_EQ(TypeX::svg(square, 0, 0), "M0.000 0.000L10.000 0.000L10.000 -10.000L0.000 -10.000Z");
    EXPECT_EQ(TypeX::svg({{E::Move, {1.5, 2}}}, 10, 0), "M11.500 -2.000");
    EXPECT_EQ(TypeX::svg({{E::Quad, {1, 1, 2, 0.0004}}, {E::Cubic, {1, 2, 3, 4, 5, -6}}}, 0, 1),
              "Q1.000 -2.000 2.000 -1.000C1.000 -3.000 3.000 -5.000 5.000 5.000");
    EXPECT_EQ(TypeX::svg({{E::Move, {-0.0001, 1234567.0}}}, 0, 0), "M-0.000 -1234567.000");
}

TEST_F(TypeLogic, OutlineItems) {
    using E = platform::PathElement;
    fonts.line.runs = {{{"Face-Regular", "f", 0}, {{1, 0, 0}, {0, 5, 0}, {2, 7.25, 1}}}};
    fonts.line.width = 12.5;
    fonts.glyphPath = std::vector<E>{{E::Move, {1, 1}}, {E::Close, {}}};
    const Dict reply = TypeX::outline({{"items",
                                        {{{"s", "abc"}, {"size", 0}, {"liga", false}, {"kern", "2"}, {"font", "Face"}},
                                         {{"s", "x"}, {"size", "big"}, {"kern", 0}},
                                         {{"s", "y"}, {"size", -3}}}}});
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(reply["paths"][0], Dict::parse(R"(["M1.000 -1.000Z","M8.250 -2.000Z"])")) << "glyph 0 has no outline";
    EXPECT_EQ(reply["adv"], Dict::parse("[12.5, 12.5, 12.5]"));
    ASSERT_EQ(fonts.layouts.size(), 3u);
    EXPECT_EQ(fonts.layouts[0].size, 0.5);
    EXPECT_FALSE(fonts.layouts[0].ligatures);
    EXPECT_EQ(fonts.layouts[0].kern, 2);
    EXPECT_EQ(fonts.layouts[0].face.ps, "Face-Regular");
    EXPECT_EQ(fonts.layouts[1].size, 12);
    EXPECT_TRUE(fonts.layouts[1].ligatures);
    EXPECT_EQ(fonts.layouts[1].kern, 0);
    EXPECT_EQ(fonts.layouts[2].size, 0.5);

    EXPECT_EQ(TypeX::outline({{"items", Dict::array()}}), (Dict{{"ok", true}, {"paths", Dict::array()}, {"adv", Dict::array()}}));
    for (const Dict& bad : {Dict::object(), Dict{{"items", "abc"}}, Dict{{"items", {1, 2}}}, Dict{{"items", {{{"s", "a"}}, 3}}}})
        EXPECT_EQ(TypeX::outline(bad), fail("Nothing to outline")) << bad.dump();
}

TEST_F(TypeLogic, RecognisedLines) {
    const Bitmap picture{20, 10, std::vector<uint8_t>(20 * 10 * 4, 255)};
    const std::string png = base64Encode(*Img::png(picture));
    platform::RecognizedLine line;
    line.text = "Hello";
    line.confidence = 0.75;
    line.x = 0.1, line.y = 0.05, line.w = 0.5, line.h = 0.2;
    const double q[8] = {0.1, 0.05, 0.6, 0.05, 0.6, 0.25, 0.1, 0.25};
    std::copy(q, q + 8, line.quad);
    reader.result.lines = {line};
    reader.languages = std::vector<std::string>{"de-DE", "xx-XX", "fr-FR", "en-US"};
    const Dict reply = TypeX::ocr({{"png", png}});
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(reply["langs"], Dict::parse(R"(["en-US","fr-FR","de-DE"])"));
    EXPECT_EQ(reader.asked, (std::vector<std::string>{"en-US", "fr-FR", "de-DE"}));
    EXPECT_EQ(reply["items"][0], Dict::parse(R"({"text":"Hello","conf":0.75,"box":[0.1,0.05,0.5,0.2],
                                                  "quad":[[0.1,0.05],[0.6,0.05],[0.6,0.25],[0.1,0.25]]})"));
    reader.languages.reset();
    EXPECT_EQ(TypeX::ocr({{"png", png}})["langs"], Dict::parse(R"(["en-US"])"));
    reader.result = {{}, "The recogniser broke."};
    EXPECT_EQ(TypeX::ocr({{"png", png}}), (Dict{{"ok", false}, {"msg", "The recogniser broke."}}));
    for (const Dict& bad : {Dict::object(), Dict{{"png", 5}}, Dict{{"png", "data:image/png;base64," + png}},
                            Dict{{"png", png.substr(0, 8) + "\n" + png.substr(8)}}, Dict{{"png", base64Encode("text")}}})
        EXPECT_EQ(TypeX::ocr(bad), fail("No picture to read"));
}

}  // namespace type_logic_test

namespace type_logic_test {

// Reads the dark bars of each band it is given as lines ("bar <height>"), in the band's own coordinates,
// as a recogniser does; remembers the bands' sizes.
struct BarReader final : platform::TextRecognizer {
    std::vector<std::pair<int, int>> bands;  // width, rows
    std::optional<std::vector<std::string>> supportedLanguages() override { return std::nullopt; }
    platform::RecognitionResult recognize(int w, int h, std::span<const uint8_t> rgba, const std::vector<std::string>&) override {
        bands.emplace_back(w, h);
        platform::RecognitionResult r;
        for (int y = 0; y < h;) {
            if (rgba[static_cast<size_t>(y) * w * 4] != 0) {
                ++y;
                continue;
            }
            int end = y;
            while (end < h && rgba[static_cast<size_t>(end) * w * 4] == 0) ++end;
            platform::RecognizedLine line;
            line.text = "bar " + std::to_string(end - y);
            line.confidence = 1;
            line.x = 0, line.w = 1, line.y = double(y) / h, line.h = double(end - y) / h;
            const double q[8] = {0, line.y, 1, line.y, 1, line.y + line.h, 0, line.y + line.h};
            std::copy(q, q + 8, line.quad);
            r.lines.push_back(line);
            y = end;
        }
        return r;
    }
};

// A white picture with black bars across it at the given rows: (top, height).
Bitmap barred(int w, int h, const std::vector<std::pair<int, int>>& bars) {
    Bitmap b{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 255)};
    for (const auto& [top, height] : bars)
        for (int y = top; y < top + height; ++y)
            for (int x = 0; x < w; ++x) std::memset(&b.rgba[(static_cast<size_t>(y) * w + x) * 4], 0, 3);
    return b;
}

// A large picture is read in bands of bounded size, each line once and in the whole picture's place, a line
// across two bands included; a PNG is decoded a band at a time, another kind whole when it is small enough.
TEST(TextInBands, LinesAcrossBandsAreReadOnceInTheirPlace) {
    const int w = 4096, h = 2600;
    // Bands of 1,024 rows overlapping by 256: the bars sit inside bands, across their ends and in the overlaps.
    const std::vector<std::pair<int, int>> bars = {{10, 11}, {700, 12}, {1010, 30}, {1500, 13}, {2050, 14}, {2580, 15}};
    const Bitmap picture = barred(w, h, bars);
    for (const auto& [kind, bytes] : {std::pair{"PNG", *Img::png(picture)}, std::pair{"WebP", *Img::encode(picture, ImageType::WEBP)}}) {
        BarReader reader;
        const auto got = TypeX::recognizeInBands(reader, bytes, {"en-US"});
        ASSERT_TRUE(std::holds_alternative<std::vector<platform::RecognizedLine>>(got)) << kind;
        const auto& lines = std::get<std::vector<platform::RecognizedLine>>(got);
        ASSERT_EQ(lines.size(), bars.size()) << kind;
        for (size_t i = 0; i < bars.size(); ++i) {
            EXPECT_EQ(lines[i].text, "bar " + std::to_string(bars[i].second)) << kind << " " << i;
            EXPECT_NEAR(lines[i].y * h, bars[i].first, 1e-6) << kind << " " << i;
            EXPECT_NEAR(lines[i].h * h, bars[i].second, 1e-6) << kind << " " << i;
            EXPECT_NEAR(lines[i].quad[5] * h, bars[i].first + bars[i].second, 1e-6) << kind << " " << i;
        }
        ASSERT_GT(reader.bands.size(), 2u) << kind;
        for (const auto& [bw, rows] : reader.bands) {
            EXPECT_EQ(bw, w);
            EXPECT_LE(int64_t(bw) * rows, TypeX::kOcrBandPixels + TypeX::kOcrOverlap * w) << kind;
        }
    }
}

// A PNG of 16384 × 16384 white pixels (a few MB), made here a row at a time: text recognition reads it in
// bands, and the memory of the whole run stays a small part of its 1 GB of pixels.
TEST(TextInBands, AHugeWhitePngIsReadWithinItsBudget) {
    const uint32_t side = 16384;
    const std::string png = sd_test::white_png(side, side);
    ASSERT_LT(png.size(), 4u << 20);

    BarReader reader;
    TypeX::use(nullptr, &reader);
    sd_test::reset_peak();
    const double before = sd_test::peak_tree_mb();
    const auto start = std::chrono::steady_clock::now();
    const Dict reply = TypeX::ocr({{"png", base64Encode(png)}});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const double peak = sd_test::peak_tree_mb();
    TypeX::use(nullptr, nullptr);
    std::printf("16384 x 16384 white PNG (%zu KB): %zu bands in %lld ms, peak %.0f MB (%.0f MB before)\n",
                png.size() / 1024, reader.bands.size(), static_cast<long long>(ms.count()), peak, before);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["items"], Dict::array());
    EXPECT_LT(peak - before, 128.0);
    int64_t rows = 0;
    for (const auto& [bw, n] : reader.bands) rows += n;
    EXPECT_GE(rows, int64_t(side));  // every row was read
}

// Pictures of another kind are weighed by their header: past the decoding budget they are refused unread.
TEST(TextInBands, OtherKindsPastTheDecodingBudgetAreRefusedUnread) {
    // A BMP header that claims 16384 × 16384 pixels.
    std::string bmp = "BM" + std::string(52, '\0');
    const auto put = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bmp[at + k] = static_cast<char>(v >> (8 * k));
    };
    put(18, 16384);
    put(22, 16384);
    BarReader reader;
    EXPECT_EQ(std::get<std::string>(TypeX::recognizeInBands(reader, bmp, {"en-US"})),
              "The picture is too large to read text in (16384 × 16384 pixels); read a part of it.");
    EXPECT_TRUE(reader.bands.empty());
}

}  // namespace type_logic_test
