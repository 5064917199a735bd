// The system's fonts and text recognition against independent programs: members against fc-list,
// coverage against fontTools' character map, names against Python's unicodedata, outlines against
// fontTools' glyph outlines at HarfBuzz's positions, and recognised words against the tesseract program.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/linux/type/system_type.h"
#include "services/type/type.h"
#include "shell/base/base64.h"
#include "shell/img.h"
#include "support/command_output.h"
#include "support/pango_text.h"
#include "support/temp_dir.h"

namespace system_type_test {

using namespace talvora;
namespace fs = std::filesystem;

std::string run(const std::string& command) { return sd_test::command_output(command); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}


class SystemType : public ::testing::Test {
protected:
    platform::SystemFonts fonts;
    platform::TesseractRecognizer reader;
    void SetUp() override { TypeX::use(&fonts, &reader); }
    void TearDown() override { TypeX::use(nullptr, nullptr); }
};

TEST_F(SystemType, MembersAreFcListsFaces) {
    for (const char* family : {"DejaVu Sans", "Nimbus Sans", "URW Bookman"}) {
        const auto listed = lines(run(std::string("fc-list '") + family + "' postscriptname | sed 's/^:postscriptname=//' | sort -u"));
        if (listed.empty()) continue;
        const auto members = fonts.members(family);
        ASSERT_TRUE(members) << family;
        std::set<std::string> ours;
        for (const auto& m : *members) ours.insert(m.ps);
        EXPECT_EQ(ours, std::set<std::string>(listed.begin(), listed.end())) << family;
    }
    EXPECT_FALSE(fonts.members("No Such Family Here"));
    EXPECT_FALSE(fonts.members(""));
}

TEST_F(SystemType, StylesMapWeightsAndTraits) {
    const Dict reply = TypeX::styles({{"font", "Nimbus Sans"}});
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    std::map<std::string, Dict> byPs;
    for (const auto& s : reply["styles"]) byPs[s["ps"]] = s;
    const std::tuple<const char*, int, bool> expected[] = {
        {"NimbusSans-Regular", 400, false}, {"NimbusSans-Bold", 700, false}, {"NimbusSans-Italic", 400, true},
        {"NimbusSans-BoldItalic", 700, true}};
    for (const auto& [ps, weight, italic] : expected) {
        ASSERT_TRUE(byPs.count(ps)) << ps << " in " << reply.dump();
        EXPECT_EQ(byPs[ps]["weight"], weight) << ps;
        EXPECT_EQ(byPs[ps]["italic"], italic) << ps;
        EXPECT_EQ(byPs[ps]["stretch"], "normal") << ps;
    }
    // light, book and condensed faces where the system has them
    const Dict dejavu = TypeX::styles({{"font", "DejaVu Sans"}});
    for (const auto& s : dejavu["styles"]) {
        if (s["ps"] == "DejaVuSans-ExtraLight") {
            EXPECT_EQ(s["weight"], 200);
        }
        if (s["ps"] == "DejaVuSans") {
            EXPECT_EQ(s["weight"], 400);
        }
        if (s["ps"] == "DejaVuSansCondensed-Bold") {
            EXPECT_EQ(s["weight"], 700);
            EXPECT_EQ(s["stretch"], "condensed");
        }
    }
    EXPECT_EQ(TypeX::font({{"ps", "DejaVuSans-Bold"}}).ps, "DejaVuSans-Bold");
    EXPECT_EQ(TypeX::font({{"font", "DejaVu Sans"}, {"weight", 700}}).ps, "DejaVuSans-Bold");
}

TEST_F(SystemType, CoverageIsTheFontsCharacterMap) {
    const platform::FontFace face = fonts.byPostScript("DejaVuSans");
    ASSERT_EQ(face.ps, "DejaVuSans");
    const std::string script = "from fontTools.ttLib import TTFont\n"
                               "f = TTFont('" + face.file + "', fontNumber=" + std::to_string(face.index) + ")\n"
                               "cps = sorted(c for c in f.getBestCmap() if c >= 32 and not 127 <= c <= 159 and not 0xD800 <= c <= 0xDFFF)\n"
                               "print(len(cps)); print(' '.join(map(str, cps)))\n";
    const auto out = lines(run("/usr/bin/python3 -c \"" + script + "\""));
    ASSERT_EQ(out.size(), 2u);
    std::vector<uint32_t> ours;
    TypeX::codePoints(face, 200000, [&](uint32_t cp) { return ours.push_back(cp), true; });
    std::ostringstream joined;
    for (size_t i = 0; i < ours.size(); ++i) joined << (i ? " " : "") << ours[i];
    EXPECT_EQ(std::to_string(ours.size()), out[0]);
    EXPECT_EQ(joined.str(), out[1]);
    const Dict glyphs = TypeX::glyphs({{"ps", "DejaVuSans"}});
    EXPECT_EQ(glyphs["count"].get<size_t>(), ours.size());
    EXPECT_EQ(glyphs["ranges"][0][0], 32);
}

TEST_F(SystemType, NamesAreUnicodeNames) {
    // code points named alike in Unicode 14 and 15
    const std::vector<int> cps = {0x41, 0xE9, 0x3A9, 0x5D0, 0x627, 0x915, 0x20AC, 0x2603, 0x4E00, 0xAC00, 0x1F600, 0xFB01};
    std::string list;
    for (int cp : cps) list += (list.empty() ? "" : ",") + std::to_string(cp);
    const auto expected = lines(run("/usr/bin/python3 -c \"import unicodedata\nfor c in [" + list + "]: print(unicodedata.name(chr(c)))\""));
    Dict arg = Dict::array();
    for (int cp : cps) arg.push_back(cp);
    const Dict names = TypeX::names({{"cps", arg}})["names"];
    ASSERT_EQ(names.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(names[i], expected[i]) << cps[i];
}

// fontTools' outline of one glyph in "%.3f %.3f" text, scaled to `size` and moved to (dx, dy), y down;
// quadratic runs with implied points split as the TrueType rule says.
std::string fontToolsPath(const platform::FontFace& face, uint32_t glyph, double size, double dx, double dy) {
    std::ostringstream py;
    py.precision(17);
    py << "from fontTools.ttLib import TTFont\n"
          "from fontTools.pens.recordingPen import RecordingPen\n"
          "from fontTools.pens.basePen import decomposeQuadraticSegment\n"
          "f = TTFont('" << face.file << "')\n"
          "s = " << size << " / f['head'].unitsPerEm\n"
          "dx, dy = float(" << dx << "), float(" << dy << ")\n"
          "gs = f.getGlyphSet(); pen = RecordingPen(); gs[f.getGlyphName(" << glyph << ")].draw(pen)\n"
          "P = lambda p: '%.3f %.3f' % (1.0 * (p[0] * s) + 0.0 * (p[1] * s) + dx, 0.0 * (p[0] * s) + -1.0 * (p[1] * s) + -dy)\n"
          "out = ''\n"
          "for op, pts in pen.value:\n"
          "    if op == 'moveTo': out += 'M' + P(pts[0])\n"
          "    elif op == 'lineTo': out += 'L' + P(pts[0])\n"
          "    elif op == 'qCurveTo':\n"
          "        for a, b in decomposeQuadraticSegment(pts): out += 'Q' + P(a) + ' ' + P(b)\n"
          "    elif op == 'curveTo': out += 'C' + ' '.join(P(p) for p in pts)\n"
          "    elif op == 'closePath': out += 'Z'\n"
          "print(out)\n";
    const fs::path script = sd_test::process_dir() / "outline.py";
    std::ofstream(script) << py.str();
    const auto out = lines(run("/usr/bin/python3 " + script.string()));
    return out.empty() ? "" : out[0];
}

TEST_F(SystemType, OutlinesOfWaveFi) {
    const Dict item = {{"s", "Wave fi"}, {"size", 100}, {"ps", "DejaVuSans"}};
    const platform::FontFace face = TypeX::font(item);
    ASSERT_EQ(face.ps, "DejaVuSans");
    const platform::LineLayout line = fonts.layout("Wave fi", face, 100, true, 0);
    ASSERT_EQ(line.runs.size(), 1u);
    const auto& g = line.runs[0].glyphs;
    // "fi" is one ligature glyph with ligatures on, two glyphs without
    ASSERT_EQ(g.size(), 6u);
    EXPECT_EQ(fonts.layout("Wave fi", face, 100, false, 0).runs[0].glyphs.size(), 7u);
    const Dict reply = TypeX::outline({{"items", {item}}});
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    const Dict& paths = reply["paths"][0];
    ASSERT_EQ(paths.size(), 5u) << "the space has no outline";
    size_t k = 0;
    for (const auto& glyph : g) {
        const std::string expected = fontToolsPath(face, glyph.glyph, 100, glyph.x, glyph.y);
        if (expected.empty()) continue;
        ASSERT_LT(k, paths.size());
        EXPECT_EQ(paths[k++], expected) << "glyph " << glyph.glyph;
    }
    // the pair "Wa" is kerned: the a sits left of where the W's advance alone would put it
    const double plainW = fonts.layout("W", face, 100, true, 0).width;
    EXPECT_LT(g[1].x, plainW - 0.5);
    // extra spacing widens the line by that much after every glyph
    const double spaced = fonts.layout("Wave fi", face, 100, true, 2).width;
    EXPECT_NEAR(spaced - line.width, 2 * 6, 1e-9);
    EXPECT_EQ(reply["adv"][0], line.width);
}

// The outlines written as an SVG file and rendered by rsvg-convert cover Pango's pixels of the same line;
// a line set without its kerning, or in another face, does not.
TEST_F(SystemType, OutlinesRenderedByRsvgAreWherePangoSetsTheText) {
    if (run("command -v rsvg-convert >/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "needs rsvg-convert";
    const int w = 460, h = 140;
    const double ox = 20, oy = 100;
    // the items' outlines one after the other on one baseline, each after the previous one's advance
    const auto render = [&](const std::vector<std::string>& pieces, const char* face, const char* name) {
        Dict items = Dict::array();
        for (const auto& piece : pieces) items.push_back({{"s", piece}, {"size", 100}, {"ps", face}});
        const Dict reply = TypeX::outline({{"items", items}});
        EXPECT_TRUE(reply["ok"]) << reply.dump();
        std::ostringstream svg;
        svg << "<svg xmlns='http://www.w3.org/2000/svg' width='" << w << "' height='" << h << "'>";
        double x = ox;
        for (size_t i = 0; i < pieces.size(); ++i) {
            svg << "<g transform='translate(" << x << " " << oy << ")'>";
            for (const auto& d : reply["paths"][i]) svg << "<path d='" << d.get<std::string>() << "'/>";
            svg << "</g>";
            x += reply["adv"][i].get<double>();
        }
        svg << "</svg>";
        const fs::path file = sd_test::process_dir() / (std::string(name) + ".svg"), png = file.string() + ".png";
        std::ofstream(file) << svg.str();
        run("rsvg-convert -b white -o '" + png.string() + "' '" + file.string() + "'");
        const auto picture = Img::cg(sd_test::file_bytes(png));
        std::vector<uint8_t> ink;
        if (!picture || picture->w != w || picture->h != h) return ink;
        for (size_t p = 0; p < size_t(w) * size_t(h); ++p) ink.push_back(uint8_t(255 - picture->rgba[p * 4]));
        return ink;
    };
    const auto compare = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        double diff = 0;
        size_t both = 0, either = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            diff += std::abs(int(a[i]) - int(b[i]));
            both += a[i] >= 128 && b[i] >= 128;
            either += a[i] >= 128 || b[i] >= 128;
        }
        return std::pair{diff / double(a.size()), either ? double(both) / double(either) : 0.0};
    };
    const auto pango = sd_test::pango_text_coverage("Wave fi", "DejaVu Sans", 100, ox, oy, w, h);
    const auto ours = render({"Wave fi"}, "DejaVuSans", "wave");
    ASSERT_EQ(ours.size(), pango.size());
    const auto [mean, overlap] = compare(ours, pango);
    std::printf("rsvg-convert against Pango: mean %.3f/255, overlap %.4f\n", mean, overlap);
    EXPECT_LT(mean, 0.5);  // measured 0.035
    EXPECT_GT(overlap, 0.99);
    // the W set apart from the rest (after its own advance) misses the kerning of "Wa"; another face differs too
    for (const auto& [pieces, face] : {std::pair{std::vector<std::string>{"W", "ave fi"}, "DejaVuSans"},
                                       std::pair{std::vector<std::string>{"Wave fi"}, "DejaVuSans-Bold"}}) {
        const auto [otherMean, otherOverlap] = compare(render(pieces, face, "other"), pango);
        std::printf("%zu piece(s) in %s against Pango: mean %.3f/255, overlap %.4f\n", pieces.size(), face, otherMean,
                    otherOverlap);
        EXPECT_GT(otherMean, 5 * mean) << face;
        EXPECT_LT(otherOverlap, 0.9) << face;
    }
}

TEST_F(SystemType, FallbackFontsForOtherScripts) {
    const platform::FontFace face = fonts.byPostScript("NimbusSans-Regular");
    if (face.ps != "NimbusSans-Regular") GTEST_SKIP() << "Nimbus Sans is not installed";
    const platform::LineLayout line = fonts.layout("A\u4e2d", face, 20, true, 0);
    ASSERT_EQ(line.runs.size(), 2u);
    EXPECT_EQ(line.runs[0].font.ps, "NimbusSans-Regular");
    EXPECT_NE(line.runs[1].font.ps, "NimbusSans-Regular");
    EXPECT_FALSE(fonts.layout("bad \xff utf-8", face, 20, true, 0).runs.size());
}

TEST_F(SystemType, ReadsTwoLinesLikeTheTesseractProgram) {
    if (!fs::exists("/usr/bin/tesseract") || !fs::exists("/usr/bin/convert")) GTEST_SKIP() << "tesseract or ImageMagick missing";
    const fs::path png = sd_test::process_dir() / "two_lines.png";
    run("/usr/bin/convert -background white -fill black -font DejaVu-Sans -pointsize 40 "
        "label:'Quiet harbour lights\\nSeven brown boxes' -bordercolor white -border 30 " + png.string());
    ASSERT_TRUE(fs::exists(png));
    const Dict reply = TypeX::ocr({{"png", base64Encode(sd_test::file_bytes(png))}});
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    ASSERT_EQ(reply["items"].size(), 2u) << reply.dump();
    EXPECT_EQ(reply["items"][0]["text"], "Quiet harbour lights");
    EXPECT_EQ(reply["items"][1]["text"], "Seven brown boxes");
    for (const auto& item : reply["items"]) {
        EXPECT_GT(item["conf"].get<double>(), 0.5);
        EXPECT_LE(item["conf"].get<double>(), 1.0);
        for (const auto& p : item["quad"]) {
            EXPECT_GE(p[0].get<double>(), 0);
            EXPECT_LE(p[0].get<double>(), 1);
            EXPECT_GE(p[1].get<double>(), 0);
            EXPECT_LE(p[1].get<double>(), 1);
        }
    }
    EXPECT_LT(reply["items"][0]["box"][1].get<double>(), reply["items"][1]["box"][1].get<double>());
    // the same words as the program's own table of words, each line where the program's line box is
    const auto picture = Img::cg(sd_test::file_bytes(png));
    ASSERT_TRUE(picture);
    const double W = picture->w, H = picture->h;
    std::vector<std::string> words;
    std::vector<std::array<double, 4>> lineBoxes;
    for (const auto& row : lines(run("/usr/bin/tesseract " + png.string() + " - tsv 2>/dev/null"))) {
        const auto tab = row.rfind('\t');
        if (tab != std::string::npos && row.compare(0, 2, "5\t") == 0) words.push_back(row.substr(tab + 1));
        if (row.compare(0, 2, "4\t") == 0) {
            std::istringstream cols(row);
            double skip, l, t, w, h;
            cols >> skip >> skip >> skip >> skip >> skip >> skip >> l >> t >> w >> h;
            lineBoxes.push_back({l, t, w, h});
        }
    }
    ASSERT_EQ(lineBoxes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Dict& item = reply["items"][i];
        const double scale[4] = {W, H, W, H};
        for (size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(item["box"][k].get<double>() * scale[k], lineBoxes[i][k], 3) << "line " << i << " box " << k;
        // corners: top left, top right, bottom right, bottom left
        const Dict& q = item["quad"];
        EXPECT_LT(q[0][0].get<double>(), q[1][0].get<double>());
        EXPECT_LT(q[3][0].get<double>(), q[2][0].get<double>());
        EXPECT_LT(q[0][1].get<double>(), q[3][1].get<double>());
        EXPECT_LT(q[1][1].get<double>(), q[2][1].get<double>());
        EXPECT_NEAR(q[0][0].get<double>() * W, lineBoxes[i][0], 3);
        EXPECT_NEAR(q[0][1].get<double>() * H, lineBoxes[i][1], 3);
        EXPECT_NEAR(q[2][0].get<double>() * W, lineBoxes[i][0] + lineBoxes[i][2], 3);
        EXPECT_NEAR(q[2][1].get<double>() * H, lineBoxes[i][1] + lineBoxes[i][3], 3);
    }
    std::string ours;
    for (const auto& item : reply["items"]) ours += (ours.empty() ? "" : " ") + item["text"].get<std::string>();
    std::string theirs;
    for (const auto& w : words) theirs += (theirs.empty() ? "" : " ") + w;
    EXPECT_EQ(ours, theirs);
    // the languages: English always, then those of the six others whose data the program lists
    const auto installed = lines(run("/usr/bin/tesseract --list-langs 2>/dev/null"));
    Dict langs = Dict::array({"en-US"});
    for (const auto& [code, tag] : std::vector<std::pair<std::string, std::string>>{
             {"ara", "ar-SA"}, {"fra", "fr-FR"}, {"deu", "de-DE"}, {"spa", "es-ES"}, {"ita", "it-IT"}, {"por", "pt-BR"}})
        if (std::find(installed.begin(), installed.end(), code) != installed.end()) langs.push_back(tag);
    EXPECT_EQ(reply["langs"], langs);
}

}  // namespace system_type_test
