// LibreOffice's clipboard drawing read into the picture record: a capture from LibreOffice Impress, and
// written variations of it (SVG beside a PNG, the package form, other units, missing parts).
#include "office/gvml.h"
#include "shell/base/base64.h"
#include "app/office/zip_fixture.h"

#include "shell/img.h"

#include <gtest/gtest.h>

namespace {

using talvora::office::GvmlPicture;
namespace DrawingFormat = talvora::office::DrawingFormat;

// Feeds hand-written drawings to DrawingFormat::parse and checks the picture bytes, the extension,
// the crop and the SVG that come back. flat() builds the XML around one frame, inline_image()
// supplies the Base64 picture inside it, and zip_of() wraps the same XML as a package. Crops are
// expected as left, top, right, bottom in thousandths of a percent, although fo:clip lists top,
// right, bottom, left. This checksum serves the test that adds a chunk to a PNG, since a PNG chunk
// ends with the CRC-32 of its type and data.
uint32_t talvora_test_crc32(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

const std::string kDataDir = SD_TEST_DATA_DIR "/office/";
// The signature alone makes this a PNG; the 40 letters after it hold no header, so no pixel size
// can be read and the crop has to be worked out from the frame.
const std::string kFlatPng = "\x89PNG\r\n\x1a\n" + std::string(40, 'p');
const std::string kFlatSvg = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2\" height=\"1\"/>";

// The gr0 style with its 9 cm clip is a decoy. The frame names gr1, so a parser that took the
// first clip in the document would report a crop in the cases that expect none.
std::string flat(const std::string& clip, const std::string& frame_size, const std::string& images) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document><office:styles>"
           "<style:style style:name=\"gr0\" style:family=\"graphic\"><style:graphic-properties fo:clip=\"rect(9cm, 9cm, 9cm, 9cm)\"/></style:style>"
           "</office:styles><office:automatic-styles>"
           "<style:style style:name=\"gr1\" style:family=\"graphic\"><style:graphic-properties " + clip +
           "/></style:style></office:automatic-styles><office:body><office:drawing><draw:page>"
           "<draw:frame draw:style-name=\"gr1\" " + frame_size + ">" + images +
           "</draw:frame></draw:page></office:drawing></office:body></office:document>";
}
// The declared type is image/png whatever the bytes are, so a test that passes an SVG through here
// shows that the format is told from the content.
std::string inline_image(const std::string& bytes) {
    const std::string b64 = talvora::base64Encode(bytes);
    std::string out = "<draw:image draw:mime-type=\"image/png\"><office:binary-data>";
    for (size_t at = 0; at < b64.size(); at += 20) out += b64.substr(at, 20) + '\n';  // wrapped as LibreOffice does
    out += "</office:binary-data></draw:image>";
    return out;
}

TEST(DrawingFormatTest, ACaptureFromImpress) {
    // At 96 pixels per inch, 200 pixels are 5.2917 cm, so 0.5 cm on the left is 9.449 % or 9449,
    // and 0.25 cm on the right is 4724. From the 2.6458 cm height, 0.1 cm at the top gives 3780.
    const auto p = DrawingFormat::parse(sd_test::file_bytes(kDataDir + "impress-cropped-picture.xml"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, sd_test::file_bytes(kDataDir + "impress-cropped-picture.png"));
    EXPECT_EQ(p->ext, "png");
    // Left 0.5 cm and right 0.25 cm, top 0.1 cm of the picture's own 200 × 100 pixels at 96 per inch
    // (5.29 cm × 2.65 cm; the frame shows it scaled).
    EXPECT_EQ(p->srcRect, (std::array<double, 4>{9449, 3780, 4724, 0}));
    EXPECT_FALSE(p->svg);
}

// With no readable pixel size the frame counts as what is left after cropping, so the full side is
// the frame plus both cuts. In the first case the width is 8 + 2 + 0 = 10 cm, and the 2 cm cut on
// the left is 20000; the height is 3 + 1 + 1 = 5 cm, and each 1 cm cut is 20000. A negative cut
// widens the picture: 1.5 - 0.5 = 1 cm, so the top is -50000. A clip that cannot be read, or a
// missing frame height, gives no crop but still a picture.
TEST(DrawingFormatTest, CropsInOtherUnits) {
    struct Case {
        std::string clip, size;
        std::array<double, 4> want;
    } cases[] = {
        {"fo:clip=\"rect(10mm, 0mm, 10mm, 20mm)\"", "svg:width=\"8cm\" svg:height=\"3cm\"", {20000, 20000, 0, 20000}},
        {"fo:clip=\"rect(0in 1in 0in 1in)\"", "svg:width=\"3in\" svg:height=\"1in\"", {20000, 0, 20000, 0}},
        {"fo:clip=\"rect(-0.5cm, 0cm, 0cm, 0cm)\"", "svg:width=\"1cm\" svg:height=\"1.5cm\"", {0, -50000, 0, 0}},
        {"fo:clip=\"rect(auto, auto, auto, auto)\"", "svg:width=\"1cm\" svg:height=\"1cm\"", {0, 0, 0, 0}},
        {"fo:clip=\"rect(1cm, 1cm)\"", "svg:width=\"1cm\" svg:height=\"1cm\"", {0, 0, 0, 0}},
        {"fo:clip=\"rect(1furlong, 0cm, 0cm, 0cm)\"", "svg:width=\"1cm\" svg:height=\"1cm\"", {0, 0, 0, 0}},
        {"draw:red=\"0%\"", "svg:width=\"1cm\" svg:height=\"1cm\"", {0, 0, 0, 0}},
        {"fo:clip=\"rect(1cm, 1cm, 1cm, 1cm)\"", "svg:width=\"1cm\"", {0, 0, 0, 0}},
    };
    for (const auto& k : cases) {
        const auto p = DrawingFormat::parse(flat(k.clip, k.size, inline_image(kFlatPng)));
        ASSERT_TRUE(p) << k.clip;
        EXPECT_EQ(p->data, kFlatPng);
        EXPECT_EQ(p->srcRect, k.want) << k.clip << " " << k.size;
    }
}

TEST(DrawingFormatTest, TheCropOfAScaledPictureIsMeasuredOnThePicture) {
    // 40 × 20 pixels: 1.0583 cm × 0.5292 cm at 96 per inch (or 2 cm × 1 cm at 50.8 per inch as stored).
    talvora::Bitmap b{40, 20, std::vector<uint8_t>(40 * 20 * 4, 255)};
    const std::string png = *talvora::Img::png(b);
    std::string stored = png;
    {
        // A pHYs chunk of 2000 pixels per metre after the header chunk.
        const std::string body = std::string("pHYs") + std::string("\0\0\x07\xD0\0\0\x07\xD0\x01", 9);
        // The CRC covers the chunk's type and its nine data bytes, but not the length field put in
        // front of them afterwards.
        const uint32_t crc = talvora_test_crc32(body);
        std::string chunk = std::string("\0\0\0\x09", 4) + body;
        // PNG stores its numbers with the highest byte first.
        for (int i = 3; i >= 0; --i) chunk += char((crc >> (8 * i)) & 0xFF);
        // The header chunk ends at byte 33: 8 for the signature, then 4 length, 4 type, 13 data
        // and 4 CRC.
        stored.insert(33, chunk);
    }
    // The picture's own size is the measure here, not the frame. In the second case the stored
    // density makes the picture 2 cm × 1 cm, so 0.2 cm on the left is 10000 and 0.5 cm at the top
    // is 50000. Adding the cut to the 1 cm frame would give 0.2 / 1.2, about 16667, on the left.
    const struct {
        std::string picture, clip, size;
        std::array<double, 4> want;
    } cases[] = {
        // Shown four times its size with 10 % cut on the left and 20 % at the bottom.
        {png, "fo:clip=\"rect(0cm, 0cm, 0.105833cm, 0.105833cm)\"", "svg:width=\"3.81cm\" svg:height=\"1.6933cm\"",
         {10000, 0, 0, 20000}},
        {stored, "fo:clip=\"rect(0.5cm, 0cm, 0cm, 0.2cm)\"", "svg:width=\"1cm\" svg:height=\"0.3cm\"",
         {10000, 50000, 0, 0}},
    };
    for (const auto& k : cases) {
        const auto p = DrawingFormat::parse(flat(k.clip, k.size, inline_image(k.picture)));
        ASSERT_TRUE(p) << k.clip;
        EXPECT_EQ(p->srcRect, k.want) << k.clip;
    }
}

TEST(DrawingFormatTest, AnSvgBesideItsPicture) {
    const std::string size = "svg:width=\"1cm\" svg:height=\"1cm\"";
    // The SVG comes first in the frame, yet the PNG must become the main data and the SVG its
    // companion. When the SVG is alone, as further down, it is the main data itself and no
    // companion is set.
    auto p = DrawingFormat::parse(flat("", size, inline_image(kFlatSvg) + inline_image(kFlatPng)));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, kFlatPng);
    EXPECT_EQ(p->ext, "png");
    EXPECT_EQ(p->svg, kFlatSvg);
    p = DrawingFormat::parse(flat("", size, inline_image(kFlatSvg)));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, kFlatSvg);
    EXPECT_EQ(p->ext, "svg");
    EXPECT_FALSE(p->svg);
}

TEST(DrawingFormatTest, ThePackageForm) {
    // The picture is an entry of the package instead of inline data. The frame rule applies again:
    // 1 cm cut from 3 + 1 = 4 cm is 25000.
    const std::string content = flat("fo:clip=\"rect(0cm, 0cm, 0cm, 1cm)\"", "svg:width=\"3cm\" svg:height=\"1cm\"",
                                     "<draw:image xlink:href=\"Pictures/pic.png\" xlink:type=\"simple\"/>");
    auto p = DrawingFormat::parse(office_test::zip_of({{"mimetype", "application/vnd.oasis.opendocument.graphics"},
                                                       {"content.xml", content},
                                                       {"Pictures/pic.png", kFlatPng}}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, kFlatPng);
    EXPECT_EQ(p->srcRect, (std::array<double, 4>{25000, 0, 0, 0}));
    // A picture address that leaves the package is not followed.
    const std::string outside = flat("", "svg:width=\"3cm\" svg:height=\"1cm\"",
                                     "<draw:image xlink:href=\"../../etc/passwd\"/>");
    EXPECT_FALSE(DrawingFormat::parse(office_test::zip_of({{"content.xml", outside}, {"Pictures/pic.png", kFlatPng}})));
    // The package rules of the office package apply.
    EXPECT_FALSE(DrawingFormat::parse(office_test::zip_of({{"content.xml", content}, {"../Pictures/pic.png", kFlatPng}})));
}

TEST(DrawingFormatTest, NothingToTake) {
    const std::string size = "svg:width=\"1cm\" svg:height=\"1cm\"";
    // Each input breaks one thing and must yield no picture at all. The UTF-8 case is a complete,
    // valid drawing followed by C0 80, an overlong form that UTF-8 forbids, so stray bytes at the
    // end are enough to refuse it. The unclosed frame holds a whole picture and is refused all the
    // same.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no frame", "<office:document><draw:page/></office:document>"},
        {"a frame without a picture", flat("", size, "<draw:text-box/>")},
        {"bad Base64", flat("", size, "<draw:image><office:binary-data>@@@@</office:binary-data></draw:image>")},
        {"an unclosed frame", "<draw:frame svg:width=\"1cm\">" + inline_image(kFlatPng)},
        {"not UTF-8", flat("", size, inline_image(kFlatPng)) + "\xC0\x80"},
        {"a package without content", office_test::zip_of({{"Pictures/pic.png", kFlatPng}})},
        {"a broken package", std::string("PK\x03\x04 broken", 11)},
    };
    for (const auto& k : cases) EXPECT_FALSE(DrawingFormat::parse(k.bytes)) << k.what;
}

}  // namespace
