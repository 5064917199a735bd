// Layered PDF files as written: number and text formatting, zlib streams, the objects' exact text, the
// placement of each layer's image, the layer switches, the file layout and atomic saving.
#include "documents/layered/layered_pdf.h"

#include "documents/layered/bytes.h"
#include "documents/layered/names.h"

#include "app/documents/layered/layered_pdf_test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace talvora::LayersFile {
namespace {

namespace fs = std::filesystem;
using test::ParsedPdf;
using test::pixel_layer;

// num() rounds to three decimals and then strips trailing zeros and a bare point: 1.23456 becomes
// 1.235, while 612.0004 rounds to 612.000 and is written as 612. The stripping must stop at the
// point, or 100 and 720 would lose digits of their whole part.
TEST(LayeredPdfText, NumbersDropTrailingZerosAndPoint) {
    const std::vector<std::pair<double, std::string>> cases = {
        {72, "72"},     {0.5, "0.5"},   {612.0004, "612"}, {1.23456, "1.235"}, {100, "100"},
        {0, "0"},       {0.0004, "0"},  {10.1, "10.1"},    {720, "720"},       {39.5, "39.5"},
        {0.24, "0.24"}, {-2.5, "-2.5"}, {1000.05, "1000.05"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(num(v), want) << v;
}

// Text is written as big-endian UTF-16 in hex after the mark FEFF, so an empty string is the mark
// alone. A code point above U+FFFF takes two units: for U+1F600, subtracting 0x10000 leaves
// 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
TEST(LayeredPdfText, TextStringsAreUtf16HexWithByteOrderMark) {
    EXPECT_EQ(pdfText(""), "<FEFF>");
    EXPECT_EQ(pdfText("Ab"), "<FEFF00410062>");
    EXPECT_EQ(pdfText("\xC3\xA9t\xC3\xA9"), "<FEFF00E9007400E9>");          // été
    EXPECT_EQ(pdfText("\xE8\x8D\x89"), "<FEFF8349>");                      // 草
    EXPECT_EQ(pdfText("a\xF0\x9F\x98\x80"), "<FEFF0061D83DDE00>");          // U+1F600 as its surrogates
}

TEST(LayeredPdfZlib, HeaderDataAndAdlerChecksum) {
    // A zlib stream ends with the Adler-32 of the uncompressed data, high byte first. The helper
    // needs at least four bytes of input, hence the size check before its first use.
    const auto tail = [](const Bytes& z) { return Bytes(z.end() - 4, z.end()); };
    const std::string wiki = "Wikipedia";
    const Bytes w = zlib(Bytes(wiki.begin(), wiki.end()));
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(w[0], 0x78);
    EXPECT_EQ(w[1], 0x9C);
    // The low half is 1 plus the sum of the bytes: the nine letters add up to 919, which gives
    // 920, or 0x0398. The high half adds up the running values of the low one.
    EXPECT_EQ(tail(w), (Bytes{0x11, 0xE6, 0x03, 0x98}));
    const Bytes empty = zlib({});
    EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 2), (Bytes{0x78, 0x9C}));
    // With no data the two sums keep their starting values, 1 for the low half and 0 for the high
    // half.
    EXPECT_EQ(tail(empty), (Bytes{0, 0, 0, 1}));
    // Longer than the 5,552 bytes after which the sums must be reduced.
    Bytes long_input(20000);
    // The pattern repeats every 256 bytes and shifts by one every 300, so it is repetitive enough
    // to compress, which the size comparison at the end relies on, yet not constant.
    for (size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<uint8_t>((i * 7 + i / 300) % 256);
    const Bytes z = zlib(long_input);
    EXPECT_EQ(tail(z), (Bytes{0x6F, 0x80, 0xE8, 0x07}));
    // The checksum alone would not show that the deflated data is right, so the stream is also
    // unpacked and compared with the input.
    EXPECT_EQ(PSD::inflate(z, long_input.size()), long_input);
    EXPECT_LT(z.size(), long_input.size());
}

// The lookup is case sensitive: "multiply" is a known mode, but "Multiply" falls back to Normal,
// just as the empty name and a group's "pass" do.
TEST(LayeredPdfBlend, PageNamesMapToPdfModesAndTheRestToNormal) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"multiply", "Multiply"},     {"screen", "Screen"},       {"overlay", "Overlay"},
        {"darken", "Darken"},         {"lighten", "Lighten"},     {"color-dodge", "ColorDodge"},
        {"color-burn", "ColorBurn"},  {"hard-light", "HardLight"}, {"soft-light", "SoftLight"},
        {"difference", "Difference"}, {"exclusion", "Exclusion"}, {"hue", "Hue"},
        {"saturation", "Saturation"}, {"color", "Color"},         {"luminosity", "Luminosity"},
        {"source-over", "Normal"},    {"pass", "Normal"},         {"", "Normal"},
        {"Multiply", "Normal"},
    };
    for (const auto& [page, want] : cases) EXPECT_EQ(pdfBlendName(page), want) << page;
}

// A side in points is pixels × 72 / ppi, so 3000 pixels at 300 ppi give 720 and 7 pixels at 96 ppi
// give 5.25. pdf() treats a resolution of 0.5 or NaN like 1 ppi, which is why three of the 10 × 10
// cases share the box of 720 points. savePdf() is stricter and refuses NaN.
TEST(LayeredPdfPage, PageSizeFollowsPixelsAndResolution) {
    struct Case {
        int w, h;
        double ppi;
        std::string box;
    };
    const std::vector<Case> cases = {
        {100, 50, 72, "[0 0 100 50]"}, {3000, 1500, 300, "[0 0 720 360]"}, {10, 10, 0.5, "[0 0 720 720]"},
        {10, 10, 1, "[0 0 720 720]"},  {10, 10, NAN, "[0 0 720 720]"},     {50, 30, 144, "[0 0 25 15]"},
        {7, 3, 96, "[0 0 5.25 2.25]"},
    };
    for (const Case& c : cases) {
        const ParsedPdf p(pdf(c.w, c.h, {}, c.ppi, "t"));
        // Object 3 is the page. The space after the closing bracket is part of the search because
        // another key follows the box.
        EXPECT_NE(p.object(3).find("/MediaBox " + c.box + " "), std::string::npos) << c.ppi << ": " << p.object(3);
    }
}

// PDF measures y upwards from the bottom of the page, while a layer's box counts rows from the top
// and excludes its right and bottom edges. The offset is therefore the canvas height minus the
// box's bottom: 100 - 21 = 79 for the dot and 100 - 93 = 7 for the bar. At 144 ppi each number is
// halved, so 79 becomes 39.5. An image fills a unit square, so the scale in the matrix is the
// box's size in points.
TEST(LayeredPdfPage, EachImageIsPlacedAtItsBoxFromTheBottomLeft) {
    struct Case {
        double ppi;
        std::string line;
    };
    // One visible pixel at (10, 20) of a 100 × 100 picture, and a 6 × 3 box at (4, 90).
    const std::vector<Case> cases = {
        {72, "/OC /oc0 BDC q /gs0 gs 1 0 0 1 10 79 cm /im0 Do Q EMC\n"
             "/OC /oc1 BDC q /gs1 gs 6 0 0 3 4 7 cm /im1 Do Q EMC\n"},
        {144, "/OC /oc0 BDC q /gs0 gs 0.5 0 0 0.5 5 39.5 cm /im0 Do Q EMC\n"
              "/OC /oc1 BDC q /gs1 gs 3 0 0 1.5 2 3.5 cm /im1 Do Q EMC\n"},
    };
    std::vector<PSD::Layer> layers = {pixel_layer("Dot", 100, 100, {10, 20, 11, 21}, 255),
                                      pixel_layer("Bar", 100, 100, {4, 90, 10, 93}, 200)};
    for (const Case& c : cases) {
        const ParsedPdf p(pdf(100, 100, layers, c.ppi, "t"));
        EXPECT_EQ(p.stream_text(4), c.line);
        // The images are cropped to the box instead of covering the 100 × 100 canvas. Their pixel
        // size does not depend on the resolution; only the matrix does.
        EXPECT_NE(p.object(7).find("/Width 1 /Height 1 "), std::string::npos) << p.object(7);
        EXPECT_NE(p.object(11).find("/Width 6 /Height 3 "), std::string::npos) << p.object(11);
    }
}

// Of the seven records three are drawn: the first and the last two. The record with "s" 3 is
// skipped although it has pixels, the wrong-sized one because its buffer holds 7 rows instead of
// 6, and the transparent one because no pixel gives it a box. An "s" of 0.5 or the text "1" does
// not make a group record.
TEST(LayeredPdfObjects, GroupRecordsAreSkippedAndObjectsNumberedByDrawnLayer) {
    const int w = 8, h = 6;
    std::vector<PSD::Layer> layers = {
        pixel_layer("Bottom", w, h, {0, 0, w, h}, 255),
        PSD::Layer{.name = PSD::tag({{"s", 1}}) + "Group", .rgba = {}},
        pixel_layer(PSD::tag({{"s", 3}}) + "Also a group record", w, h, {1, 1, 3, 3}, 255),
        pixel_layer("Wrong size", w, h + 1, {0, 0, w, h}, 255),
        pixel_layer("Transparent", w, h, {0, 0, w, h}, 0),
        pixel_layer(PSD::tag({{"s", 0.5}}) + "Section rounds to 0", w, h, {2, 2, 4, 4}, 255),
        pixel_layer(PSD::tag({{"s", "1"}}) + "Section as text", w, h, {2, 2, 4, 4}, 255),
    };
    const ParsedPdf p(pdf(w, h, layers, 72, "Doc"));
    // Four fixed objects (catalog, page tree, page, content), four for each of the three drawn
    // layers and the document information: 4 + 3 × 4 + 1 = 17. /Size is one more because it counts
    // the free entry 0.
    ASSERT_EQ(p.count(), 17u);
    EXPECT_NE(p.trailer().find("/Size 18 /Root 1 0 R /Info 17 0 R >>"), std::string::npos) << p.trailer();
    // Drawn layer k, counted from 0 without gaps for skipped records, owns objects 4k + 5 (layer
    // switch), 4k + 6 (soft mask), 4k + 7 (image) and 4k + 8 (graphics state). The resource names
    // oc, im and gs carry the same k, so the content stream and the page dictionary must number
    // layers alike.
    EXPECT_EQ(p.object(3), "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 8 6] /Resources << /XObject << /im0 7 0 R "
                           "/im1 11 0 R /im2 15 0 R >> /ExtGState << /gs0 8 0 R /gs1 12 0 R /gs2 16 0 R >> "
                           "/Properties << /oc0 5 0 R /oc1 9 0 R /oc2 13 0 R >> >> /Contents 4 0 R >>");
    EXPECT_EQ(p.object(2), "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    EXPECT_EQ(p.object(5), "<< /Type /OCG /Name " + pdfText("Bottom") + " >>");
    EXPECT_EQ(p.object(9), "<< /Type /OCG /Name " + pdfText("Section rounds to 0") + " >>");
    EXPECT_EQ(p.object(13), "<< /Type /OCG /Name " + pdfText("Section as text") + " >>");
    EXPECT_EQ(p.object(17), "<< /Title " + pdfText("Doc") + " /Producer (TALVORA) /Creator (TALVORA Layers) >>");
    for (int k = 0; k < 3; ++k) {
        const int soft = 4 * k + 6, image = 4 * k + 7;
        // Comparing rfind(text, 0) with 0 tests for a prefix, as the search may only match at the
        // start.
        EXPECT_EQ(p.object(soft).rfind("<< /Type /XObject /Subtype /Image /Width ", 0), 0u);
        EXPECT_NE(p.object(soft).find(" /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /Length "),
                  std::string::npos);
        EXPECT_NE(p.object(image).find(" /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /SMask " +
                                       std::to_string(soft) + " 0 R /Length "),
                  std::string::npos)
            << p.object(image);
    }
}

// The layer list's groups (flags and parents in the names' settings) as nested optional content: each
// group's members drawn inside its marked content, listed under it in the viewer's order, its opacity
// scaling theirs, a hidden group switched off.
TEST(LayeredPdfObjects, GroupsNestTheirMembersContentAndListEntries) {
    // Records run bottom-most first and a group follows its members. "p" is the zero-based index
    // of the parent in this vector, so inserting or moving a record means changing these numbers:
    // Leaf and Inner point to 4 (Outer), Deep points to 3 (Inner).
    const int w = 4, h = 4;
    const PSD::Bytes none(size_t(w) * h * 4, 0);
    std::vector<PSD::Layer> layers = {
        pixel_layer("Back", w, h, {0, 0, 4, 4}, 255),
        pixel_layer(PSD::tag({{"p", 4}}) + "Leaf", w, h, {0, 0, 2, 2}, 255),
        pixel_layer(PSD::tag({{"p", 3}}) + "Deep", w, h, {2, 2, 4, 4}, 255),
        PSD::Layer{.name = PSD::tag({{"g", 1}, {"p", 4}}) + "Inner", .visible = false, .opacity = 0.5, .rgba = none},
        PSD::Layer{.name = PSD::tag({{"b", "pass"}, {"g", 1}}) + "Outer", .opacity = 0.5, .rgba = none},
        pixel_layer("Top", w, h, {1, 1, 3, 3}, 255),
    };
    // Leaf gets its own opacity so that its product with Outer's differs from the group's value
    // alone. Deep lies in both groups, so both of their opacities apply to it.
    layers[1].opacity = 0.8;
    const ParsedPdf p(pdf(w, h, layers, 72, "t"));
    // The marked content as a tree: oc<n> a drawn layer, og<n>{...} a group around its members.
    std::string tree;
    std::istringstream lines(p.stream_text(4));
    // A drawn layer's line carries its own EMC at the end, so a line that is just EMC can only
    // close a group. Index 5 is the first character after "/OC /", and the name runs to the next
    // space.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("/OC /og", 0) == 0) tree += line.substr(5, line.find(' ', 5) - 5) + "{ ";
        else if (line == "EMC") tree += "} ";
        else if (line.rfind("/OC /oc", 0) == 0) tree += line.substr(5, line.find(' ', 5) - 5) + " ";
    }
    // Groups are numbered in record order, so Inner is og0 and Outer og1, though Outer's content
    // opens first. A group takes one object, for its switch, as it has no image or graphics state
    // of its own.
    EXPECT_EQ(tree, "oc0 og1{ oc1 og0{ oc2 } } oc3 ");
    // Objects: Back 5-8, Leaf 9-12, Deep 13-16, Inner 17, Outer 18, Top 19-22.
    EXPECT_EQ(p.object(17), "<< /Type /OCG /Name " + pdfText("Inner") + " >>");
    EXPECT_EQ(p.object(18), "<< /Type /OCG /Name " + pdfText("Outer") + " >>");
    EXPECT_EQ(p.object(12), "<< /Type /ExtGState /ca 0.4 /CA 0.4 /BM /Normal >>");     // 0.8 × 0.5
    EXPECT_EQ(p.object(16), "<< /Type /ExtGState /ca 0.25 /CA 0.25 /BM /Normal >>");   // 0.5 × 0.5
    EXPECT_EQ(p.object(22), "<< /Type /ExtGState /ca 1 /CA 1 /BM /Normal >>");
    EXPECT_NE(p.object(3).find("/Properties << /oc0 5 0 R /oc1 9 0 R /oc2 13 0 R /og0 17 0 R /og1 18 0 R /oc3 19 0 R >>"),
              std::string::npos)
        << p.object(3);
    // /OCGs follows the record order, while /Order runs from the top down with a group's members
    // in brackets right after it. Deep stays in /ON although its group is hidden: only Inner is
    // switched off, so turning Inner on in a viewer brings Deep back.
    EXPECT_EQ(p.object(1), "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [5 0 R 9 0 R 13 0 R 17 0 R 18 0 R 19 0 R] "
                           "/D << /Name (Layers) /Order [19 0 R 18 0 R [17 0 R [13 0 R] 9 0 R] 5 0 R] "
                           "/ON [5 0 R 9 0 R 13 0 R 18 0 R 19 0 R] /OFF [17 0 R] >> >> /PageMode /UseOC >>");
}

// A hidden layer keeps its switch, image and drawing commands, so a viewer can turn it on; only
// its place in /OFF hides it.
TEST(LayeredPdfObjects, HiddenLayersAreDrawnAndSwitchedOffTopLayerListedFirst) {
    const int w = 4, h = 4;
    std::vector<PSD::Layer> layers = {pixel_layer("A", w, h, {0, 0, 4, 4}, 255),
                                      pixel_layer("B", w, h, {1, 1, 3, 3}, 255),
                                      pixel_layer("C", w, h, {0, 0, 2, 2}, 255)};
    layers[1].visible = false;
    const ParsedPdf p(pdf(w, h, layers, 72, "t"));
    EXPECT_EQ(p.object(1), "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [5 0 R 9 0 R 13 0 R] /D << "
                           "/Name (Layers) /Order [13 0 R 9 0 R 5 0 R] /ON [5 0 R 13 0 R] /OFF [9 0 R] >> >> "
                           "/PageMode /UseOC >>");
    EXPECT_NE(p.stream_text(4).find("/OC /oc1 BDC q /gs1 gs 2 0 0 2 1 1 cm /im1 Do Q EMC\n"), std::string::npos);
}

// Opacity is clamped to 0 to 1 and written with num(), so 1.5 gives 1, -0.2 gives 0 and one third
// gives 0.333. The same value goes to /ca (filling, which covers images) and /CA (stroking).
TEST(LayeredPdfObjects, GraphicsStatesClampOpacityAndNameTheBlendMode) {
    struct Case {
        double opacity;
        std::string blend, want;
    };
    const std::vector<Case> cases = {
        {1.5, "source-over", "<< /Type /ExtGState /ca 1 /CA 1 /BM /Normal >>"},
        {-0.2, "multiply", "<< /Type /ExtGState /ca 0 /CA 0 /BM /Multiply >>"},
        {0.25, "color-dodge", "<< /Type /ExtGState /ca 0.25 /CA 0.25 /BM /ColorDodge >>"},
        {0.4, "not-a-mode", "<< /Type /ExtGState /ca 0.4 /CA 0.4 /BM /Normal >>"},
        {1.0 / 3, "luminosity", "<< /Type /ExtGState /ca 0.333 /CA 0.333 /BM /Luminosity >>"},
    };
    std::vector<PSD::Layer> layers;
    for (const Case& c : cases) {
        layers.push_back(pixel_layer("L", 3, 3, {0, 0, 3, 3}, 255));
        layers.back().opacity = c.opacity;
        layers.back().blend = c.blend;
    }
    const ParsedPdf p(pdf(3, 3, layers, 72, "t"));
    // The graphics state is the last of a layer's four objects, hence 4k + 8.
    for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(p.object(static_cast<int>(4 * k + 8)), cases[k].want);
}

// The settings tag in front of a name is not shown to the reader. When nothing remains after it,
// or the name is empty, the layer is called by its position counted from 1: the second and third
// records become "Layer 2" and "Layer 3".
TEST(LayeredPdfObjects, GroupNamesAreDisplayNamesOrNumberedFallbacks) {
    std::vector<PSD::Layer> layers = {
        pixel_layer(PSD::tag({{"c", 1}}) + "Trees", 2, 2, {0, 0, 2, 2}, 255),
        pixel_layer(PSD::tag({{"c", 1}}), 2, 2, {0, 0, 2, 2}, 255),
        pixel_layer("", 2, 2, {0, 0, 2, 2}, 255),
        pixel_layer("Ciel \xC3\xA9toil\xC3\xA9 \xF0\x9F\x8C\x9F", 2, 2, {0, 0, 2, 2}, 255),  // Ciel étoilé 🌟
    };
    const ParsedPdf p(pdf(2, 2, layers, 72, "t"));
    const std::vector<std::string> want = {pdfText("Trees"), pdfText("Layer 2"), pdfText("Layer 3"),
                                           "<FEFF004300690065006C002000E90074006F0069006C00E90020D83CDF1F>"};
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(p.object(static_cast<int>(4 * k + 5)), "<< /Type /OCG /Name " + want[k] + " >>");
    }
}

// The colour image keeps the stored values without multiplying them by alpha: the second pixel
// stays 40, 50, 60 at alpha 128. The soft mask holds alpha × mask / 255, so 128 under a mask of
// 128 gives 64. The third pixel has alpha 0 and falls outside the box, which leaves a width of 2.
// A mask that is switched off changes nothing.
TEST(LayeredPdfImages, ColourIsStraightAndSoftMaskTakesTheEnabledMask) {
    const int w = 3, h = 1;
    PSD::Layer base{.name = "M", .rgba = {10, 20, 30, 255, 40, 50, 60, 128, 70, 80, 90, 0}};
    struct Case {
        std::optional<Bytes> mask;
        bool on;
        Bytes alpha;
        int width;
    };
    // The box comes from the layer's own alpha, so it covers the first two pixels whatever the mask.
    const std::vector<Case> cases = {
        {std::nullopt, true, {255, 128}, 2},
        {Bytes{128, 128, 255}, true, {128, 64}, 2},
        {Bytes{128, 128, 255}, false, {255, 128}, 2},
        {Bytes{0, 255, 255}, true, {0, 128}, 2},
        {Bytes{1, 2}, true, {255, 128}, 2},  // a mask of the wrong size is not applied
    };
    for (const Case& c : cases) {
        PSD::Layer layer = base;
        layer.mask = c.mask;
        layer.maskOn = c.on;
        const ParsedPdf p(pdf(w, h, std::vector<PSD::Layer>{layer}, 72, "t"));
        // The first drawn layer has its soft mask in object 6 and its colours in object 7, with
        // one and three bytes a pixel.
        EXPECT_EQ(p.stream(6, size_t(c.width)), c.alpha);
        EXPECT_EQ(p.stream(7, size_t(c.width) * 3), (Bytes{10, 20, 30, 40, 50, 60}));
    }
}

// With no drawn layer only the four fixed objects and the document information remain. The lists
// and dictionaries are still written, but empty, and so is the content stream.
TEST(LayeredPdfFile, NoDrawableLayerStillGivesAOnePageFile) {
    const ParsedPdf p(pdf(10, 10, std::vector<PSD::Layer>{PSD::Layer{.name = "Empty", .rgba = {}}}, 72, "t"));
    ASSERT_EQ(p.count(), 5u);
    EXPECT_EQ(p.object(1), "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [] /D << /Name (Layers) /Order [] "
                           "/ON [] /OFF [] >> >> /PageMode /UseOC >>");
    EXPECT_EQ(p.object(3), "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /XObject << >> "
                           "/ExtGState << >> /Properties << >> >> /Contents 4 0 R >>");
    EXPECT_EQ(p.stream_text(4), "");
    EXPECT_NE(p.trailer().find("/Size 6 /Root 1 0 R /Info 5 0 R >>"), std::string::npos);
}

TEST(LayeredPdfFile, LayoutHeaderCrossReferenceAndTrailer) {
    const std::string title = "Title \xF0\x9F\x98\x80";
    const Bytes file = pdf(5, 5, std::vector<PSD::Layer>{pixel_layer("A", 5, 5, {1, 1, 4, 4}, 200)}, 72, title);
    const std::string s(file.begin(), file.end());
    ASSERT_GE(s.size(), 19u);
    // The second line is a comment made of bytes above 127, which tells programs that guess the
    // file type to treat the file as binary. The literal spells four letters in UTF-8, so the line
    // has eight such bytes and the header 19 in all.
    EXPECT_EQ(s.substr(0, 19), "%PDF-1.6\n%\xC3\xA2\xC3\xA3\xC3\x8F\xC3\x93\n");
    const ParsedPdf p(file);  // checks every offset and the 20-byte lines
    EXPECT_EQ(p.count(), 9u);
    EXPECT_EQ(p.object(9), "<< /Title <FEFF005400690074006C00650020D83DDE00> /Producer (TALVORA) /Creator (TALVORA "
                           "Layers) >>");
    // The table lists entry 0, the head of the free list, and the nine objects. The search
    // includes the table's first lines because "startxref" also ends in "xref". The position found
    // is the number that must follow startxref.
    const size_t xref = s.rfind("xref\n0 10\n0000000000 65535 f \n");
    ASSERT_NE(xref, std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 7), "\n%%EOF\n");
    EXPECT_NE(s.find("trailer\n<< /Size 10 /Root 1 0 R /Info 9 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n"),
              std::string::npos);
    // Every stream's /Length counts its bytes; streams are zlib streams.
    for (int n : {4, 6, 7}) {
        // /Length counts the compressed bytes between the stream keywords. The space after the
        // number keeps a length of 12 from matching 120.
        const auto [dict, data] = p.split_stream(n);
        EXPECT_NE(dict.find("/Length " + std::to_string(data.size()) + " "), std::string::npos) << dict;
        ASSERT_GE(data.size(), 2u);
        EXPECT_EQ(data.substr(0, 2), "\x78\x9C");
    }
}

// A directory iterator gives names in no fixed order, so they are sorted to make the lists
// comparable.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// These tests compare the folder's whole listing to catch stray files, so each one needs a folder
// that starts empty.
class LayeredPdfSave : public ::testing::Test {
protected:
    void SetUp() override { dir = sd_test::temp_dir("layered-pdf-save"); }
    fs::path dir;
};

// pdf() must give the same bytes for the same input, since the saved file is compared with a
// second run. The listing shows that saving leaves no temporary file beside the result.
TEST_F(LayeredPdfSave, WritesTheWholeFile) {
    const std::vector<PSD::Layer> layers = {pixel_layer("A", 6, 4, {1, 1, 5, 3}, 255)};
    ASSERT_EQ(savePdf(dir / "out.pdf", 6, 4, layers, 300, "Picture"), std::nullopt);
    const Bytes want = pdf(6, 4, layers, 300, "Picture");
    EXPECT_EQ(contents(dir / "out.pdf"), std::string(want.begin(), want.end()));
    EXPECT_EQ(listing(dir), std::vector<std::string>{"out.pdf"});
}

// Each case must be refused with its exact message and before a file appears. A mask size of 0
// stands for a layer without a mask.
TEST_F(LayeredPdfSave, RefusesSizesMasksAndResolutionsOutsideItsLimits) {
    struct Case {
        int w, h;
        double ppi;
        size_t mask;
        std::string why;
    };
    const std::string sides = "A layered PDF holds pictures of 1 to 30,000 pixels a side.";
    const std::string masks = "A layer mask does not match the canvas size.";
    const std::string res = "The resolution must be a positive number of pixels per inch.";
    const std::vector<Case> cases = {
        {0, 10, 72, 0, sides},      {10, 0, 72, 0, sides},      {-5, 10, 72, 0, sides},
        {30001, 1, 72, 0, sides},   {1, 30001, 72, 0, sides},   {4, 4, 72, 15, masks},
        {4, 4, 0, 16, res},         {4, 4, -72, 16, res},       {4, 4, NAN, 16, res},
        {4, 4, INFINITY, 16, res},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // The layer fits a 4 × 4 canvas: 16 pixels of four bytes. In the 4 × 4 cases only the mask
        // (15 values instead of 16) or the resolution is wrong, so the message shows which check
        // refused it.
        PSD::Layer layer{.name = "A", .rgba = Bytes(16 * 4, 255), .mask = Bytes(c.mask, 255)};
        // An empty mask is still a mask, and of the wrong size, so it has to be removed for the
        // cases that test the sides.
        if (c.mask == 0) layer.mask.reset();
        EXPECT_EQ(savePdf(dir / "refused.pdf", c.w, c.h, std::vector<PSD::Layer>{layer}, c.ppi, "t"), c.why);
    }
    EXPECT_TRUE(listing(dir).empty());
    // The largest side still allowed is written (one drawn pixel keeps the file small).
    ASSERT_EQ(savePdf(dir / "wide.pdf", 30000, 1, std::vector<PSD::Layer>{}, 72, "t"), std::nullopt);
    // At 72 ppi one pixel is one point, so the page box shows the pixel size unchanged.
    EXPECT_NE(contents(dir / "wide.pdf").find("/MediaBox [0 0 30000 1]"), std::string::npos);
}

TEST_F(LayeredPdfSave, AFolderThatCannotBeWrittenLeavesNoFileBehind) {
    const std::vector<PSD::Layer> layers = {pixel_layer("A", 6, 4, {0, 0, 6, 4}, 255)};
    // A folder that does not exist, and a "folder" that is a file.
    std::ofstream(dir / "plain") << "x";
    for (const fs::path& target : {dir / "missing" / "out.pdf", dir / "plain" / "out.pdf"}) {
        const auto why = savePdf(target, 6, 4, layers, 72, "t");
        ASSERT_TRUE(why) << target;
        EXPECT_FALSE(why->empty());
    }
    // The failed saves neither created the missing folder nor left anything beside the plain file.
    EXPECT_EQ(listing(dir), std::vector<std::string>{"plain"});

    // A read-only folder holding an older file: the older file stays as it was, nothing is added.
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    std::ofstream(locked / "old.pdf") << "older";
    // Write permission is taken from the folder for everyone, while read and execute stay so that
    // it can still be listed and the file in it reached.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The superuser is not bound by permission bits, so the save has to run without those rights
    // for the refusal to occur.
    const auto why = sd_test::run_unprivileged([&] { return savePdf(locked / "old.pdf", 6, 4, layers, 72, "t"); });
    // The rights come back before the assertions: a failing ASSERT returns at once and would leave
    // a folder that cannot be emptied.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_TRUE(why);
    // The first letter is left out so that the text matches with or without a capital.
    EXPECT_NE(why->find("ermission denied"), std::string::npos) << *why;
    EXPECT_EQ(contents(locked / "old.pdf"), "older");
    EXPECT_EQ(listing(locked), std::vector<std::string>{"old.pdf"});
}

}  // namespace
}  // namespace talvora::LayersFile
