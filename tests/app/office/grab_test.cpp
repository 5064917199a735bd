// Taking a slide's picture over a scripted office and an in-memory clipboard: the add-in's fields, the
// order in which the clipboard's formats are read, the crop, the layers of an earlier edit, and the
// user's clipboard put back on every way out.
#include "office/round_trip.h"
#include "app/office/zip_fixture.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_main_queue.h"
#include "platform/fake/fake_office.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/text.h"
#include "shell/img.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using office_test::zip_of;
using talvora::Job;
using talvora::office::OfficeControl;
using talvora::platform::FakeClipboard;
using talvora::platform::FakeOffice;
namespace texts = talvora::office::texts;
namespace GVML = talvora::office::GVML;
namespace DrawingFormat = talvora::office::DrawingFormat;

// Runs grab() against a FakeOffice that answers the add-in's macros and a FakeClipboard that holds
// the formats. officeCopies() scripts one answer and what the macro leaves on the clipboard; run()
// calls grab(), which empties the clipboard, calls the macro, fills the job from the answer's
// fields and the best format, and restores the user's text. The helpers above the fixture build
// small real files, so that decoding and rendering take place. The tests share one Job per fixture
// and reset it between cases where earlier results would show through.
const std::string kPrefix = "TALVORA_Fenk.ppam!Yusk_Brume.";
using Offers = std::vector<FakeClipboard::Offer>;

// Widening w to size_t before multiplying keeps the byte count, four per pixel, out of int
// arithmetic.
std::string pngOf(int w, int h) {
    talvora::Bitmap b{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 200)};
    return *talvora::Img::png(b);
}

// An uncompressed grey TIFF of w × 1 pixels.
std::string tiffOf(int w) {
    // The header: little-endian mark, the number 42, and offset 8 for the directory that follows
    // at once. The length is given because the literal contains zero bytes.
    std::string t("II*\0\x08\0\0\0", 8);
    auto u16 = [&](int v) { t += char(v & 0xFF), t += char((v >> 8) & 0xFF); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    const int n = 9;
    // The pixels start after the 8-byte header, the 2-byte entry count, nine entries of 12 bytes
    // and the 4-byte link to a next directory: 8 + 2 + 108 + 4 = 122. Adding a tag means raising
    // n, or this offset would point into the directory.
    const uint32_t data = 8 + 2 + n * 12 + 4;
    u16(n);
    // TIFF wants directory entries in ascending tag order, so a new tag has to go in its sorted
    // place.
    const int tags[n][2] = {{256, w}, {257, 1}, {258, 8}, {259, 1}, {262, 1}, {273, int(data)}, {277, 1}, {278, 1}, {279, w}};
    for (const auto& tag : tags) {
        // Field type 4 is a 32-bit value and 3 a 16-bit one. Writing a 16-bit value as 32 bits
        // still works, because in little-endian order it lands in the first two bytes of the value
        // field, where TIFF expects it.
        u16(tag[0]), u16(tag[0] == 256 || tag[0] == 257 || tag[0] == 273 || tag[0] == 279 ? 4 : 3), u32(1), u32(tag[1]);
    }
    // A zero link says that no further directory follows.
    u32(0);
    t += std::string(size_t(w), '\x80');
    return t;
}

// A one-page PDF of 100 × 50 points that draws nothing.
const std::string kPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 50]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

// A drawing package whose picture is `media` (by name) with a left crop and optionally an SVG version.
std::string gvml(const std::string& media, const std::string& bytes, int left, const std::string& svg = "") {
    const std::string svgBlip =
        svg.empty() ? "" : "<a:extLst><a:ext><asvg:svgBlip xmlns:asvg=\"s\" r:embed=\"rId2\"/></a:ext></a:extLst>";
    // The relationships list rId2 every time, but the picture refers to it only when svgBlip is
    // filled in, which is also when v.svg is packed. Targets are relative to the drawings folder,
    // hence the step up to media.
    std::vector<office_test::ZipEntry> e = {
        {"[Content_Types].xml", "<Types/>"},
        {"clipboard/drawings/drawing1.xml",
         "<a:graphic xmlns:a=\"a\" xmlns:r=\"r\"><pic:pic><pic:blipFill><a:blip r:embed=\"rId1\">" + svgBlip +
             "</a:blip><a:srcRect l=\"" + std::to_string(left) + "\"/></pic:blipFill></pic:pic></a:graphic>"},
        {"clipboard/drawings/_rels/drawing1.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Target=\"../media/" + media +
             "\"/><Relationship Id=\"rId2\" Target=\"../media/v.svg\"/></Relationships>"},
        {"clipboard/media/" + media, bytes}};
    if (!svg.empty()) e.push_back({"clipboard/media/v.svg", svg});
    return zip_of(e);
}

// LibreOffice's clipboard drawing: one frame of 2 cm × 1 cm showing the picture uncropped.
std::string flatDrawing(const std::string& png) {
    // The frame has neither a style nor a clip, so the picture comes out uncropped and the job
    // gets no frame.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document><office:body><office:drawing><draw:page>"
           "<draw:frame svg:width=\"2cm\" svg:height=\"1cm\"><draw:image draw:mime-type=\"image/png\">"
           "<office:binary-data>" + talvora::base64Encode(png) +
           "</office:binary-data></draw:image></draw:frame></draw:page></office:drawing></office:body></office:document>";
}

// The office and the clipboard are replaced by in-memory fakes, and the user's clipboard starts
// with one text item. expectUserClipboard() compares against that same text, so the two must
// change together.
class Grab : public ::testing::Test {
protected:
    void SetUp() override {
        talvora::GlobalsSource s;
        s.home = sd_test::temp_dir("grab-home").string();
        talvora::init_globals(s);
        // The version matches the "dev" given to control below, so the add-in counts as loaded and
        // the grab goes on to its own macro.
        office.answers[kPrefix + "Yusk_Version"] = {"OK|dev", 0, ""};
        // The user's clipboard before the grab.
        board.items = {{{"text/plain", std::string("the user's text")}}};
        job.pres = "file:///deck.odp";
        job.slide = "2";
        job.shape = "3";
    }
    // The office answers `answer` and leaves `copy` on the clipboard.
    void officeCopies(const std::string& answer, std::vector<Offers> copy) {
        office.answers[kPrefix + "Yusk_Grab"] = {answer, 0, ""};
        // The lambda keeps its own copy of the offers, since the argument is gone by the time the
        // macro is called. It notes what was on the clipboard first and replaces it second; the
        // other order would record the office's own copy. Returning nullopt leaves the answer to
        // the entry scripted above.
        office.on_call = [this, copy](const FakeOffice::Call& c) -> std::optional<talvora::platform::MacroResult> {
            if (c.what == kPrefix + "Yusk_Grab") {
                clipboardAtCall = board.items;
                board.items = copy;
            }
            return std::nullopt;
        };
    }
    std::string run() { return talvora::office::grab(job, control); }
    // A failed ASSERT leaves this helper but not the test that called it, so the size checks guard
    // just the indexing below them.
    void expectUserClipboard() {
        ASSERT_EQ(board.items.size(), 1u);
        ASSERT_EQ(board.items[0].size(), 1u);
        EXPECT_EQ(board.items[0][0].type, "text/plain");
        EXPECT_EQ(board.items[0][0].bytes, std::string("the user's text"));
    }
    std::string log() {
        // Buffered lines have to reach the file before it is read.
        talvora::Log::flush();
        return sd_test::file_bytes(talvora::globals().logFile);
    }
    fs::path project(const std::string& id, const std::string& manifest) {
        const fs::path dir = talvora::globals().projectsDir / id;
        fs::create_directories(dir);
        std::ofstream(dir / "manifest.json") << manifest;
        return dir;
    }

    talvora::platform::FakeMainQueue queue;
    FakeClipboard board;
    FakeOffice office;
    // Built from office, so it has to stay declared after it.
    OfficeControl control{office, "dev", {kPrefix}};
    Job job;
    std::vector<std::vector<FakeClipboard::Offer>> clipboardAtCall;
};

TEST_F(Grab, FailuresEndWithTheirSentenceAndTheClipboardAsItWas) {
    // The text after "ERR|" is the sentence shown, and an empty one falls back to kNoPicture. An
    // answer of no known form is quoted after kUnexpected, whose first four characters, as many as
    // "ERR|" has, are dropped.
    struct Case {
        std::string answer, sentence;
    } cases[] = {
        {"ERR|Slide 2 has no picture 3.", "Slide 2 has no picture 3."},
        {"ERR|", texts::kNoPicture},
        {"OK", "OK"},
        {"something else", std::string(texts::kUnexpected).substr(4) + "something else"},
    };
    for (const auto& k : cases) {
        // A good picture lies on the clipboard in every case, so an empty job.image proves that
        // the answer decided and not the lack of a picture.
        officeCopies(k.answer, {{{"image/png", pngOf(2, 2)}}});
        EXPECT_EQ(run(), k.sentence) << k.answer;
        expectUserClipboard();
        EXPECT_TRUE(job.image.empty()) << k.answer;
    }
    // The office saw the arguments in order and a cleared clipboard.
    EXPECT_EQ(office.calls.back().args, (std::vector<std::string>{"file:///deck.odp", "2", "3"}));
    EXPECT_TRUE(clipboardAtCall.empty());

    // A missing add-in: its sentence, and the clipboard was never touched.
    FakeOffice bare;
    // This office has no scripted answers, so the version query finds no add-in.
    OfficeControl none(bare, "dev", {kPrefix});
    // Taken just before the call. Comparing the contents would miss a clipboard that was cleared
    // and put back; the counter does not.
    const int changes = board.changes;
    EXPECT_EQ(talvora::office::grab(job, none), std::string(talvora::office::texts::kNotLoaded).substr(4));
    EXPECT_EQ(board.changes, changes);
}

TEST_F(Grab, TheAnswersFieldsFillTheJob) {
    // Set before the grab to show that the answer's fields are added to info and do not replace
    // it.
    job.info["kept"] = "yes";
    officeCopies("OK|name=Logo\tloose piece\t\tquery=a=b&c=d\tpw=720\tox=10\tsw=100",
                 {{{GVML::type, gvml("image1.png", pngOf(4, 2), 0)}}});
    EXPECT_EQ(run(), "");
    EXPECT_EQ(job.name, "Logo");
    EXPECT_EQ(job.info.at("query"), "a=b&c=d");
    EXPECT_EQ(job.info.at("kept"), "yes");
    EXPECT_EQ(job.info.count("loose piece"), 0u);
    // The six are kept, name, query, pw, ox and sw. The piece without "=" and the empty piece
    // between two tabs add nothing, and query is split at its first "=", so its value keeps the
    // others.
    EXPECT_EQ(job.info.size(), 6u);
    expectUserClipboard();
    // With the numbers sent, (720 / 2 - 100 / 2 - 10) / 720 = 300 / 720, which is the 0.4167 in
    // the log line.
    EXPECT_NE(log().find("grab: Logo 4x2 png, srcRect l=0.0000 t=0.0000 r=0.0000 b=0.0000, crop-model left=0.4167"),
              std::string::npos);
    // Without a name the picture is called "Picture".
    job = Job();
    officeCopies("OK|", {{{GVML::type, gvml("image1.png", pngOf(4, 2), 0)}}});
    EXPECT_EQ(run(), "");
    EXPECT_EQ(job.name, "Picture");
}

TEST_F(Grab, TheClipboardIsReadInItsOrder) {
    // The two pictures differ in size, so the size in the job tells which format was taken.
    const std::string png = pngOf(6, 3), other = pngOf(5, 5);
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"6\" height=\"3\"/>";
    using F = std::optional<std::array<double, 4>>;
    // Each row offers one or more formats, and the first usable one in the grab's own order must
    // win. The order of the offers does not count: in the PDF row the PNG is listed first and
    // still loses. That page is 100 × 50 points and is rendered 1600 wide, so 1600 × 50 / 100 =
    // 800 high. A left crop of 10000 is 10 %, which gives the frame 0.1, 0, 0.9, 1. An empty
    // origExt goes with a rendering of the shape, as there is no original file to name.
    struct Case {
        const char* what;
        std::vector<Offers> copy;
        std::string basis, mime, origExt;
        double w, h;
        F frame;
        const char* note;
    } cases[] = {
        {"the package's picture first", {{{GVML::type, gvml("image1.png", png, 10000)}, {DrawingFormat::type, flatDrawing(other)}, {"image/png", other}}},
         "picture", "image/png", "png", 6, 3, F({0.1, 0, 0.9, 1}), nullptr},
        {"its graphic", {{{GVML::type, gvml("image1.png", png, 0, svg)}, {"image/png", other}}},
         "picture", "image/svg+xml", "svg", 0, 0, F(), texts::kGraphicNote},
        {"LibreOffice's drawing next", {{{DrawingFormat::type, flatDrawing(png)}, {"image/png", other}}},
         "picture", "image/png", "png", 6, 3, F(), nullptr},
        {"a metafile is no bitmap: the rendering", {{{GVML::type, gvml("image1.emf", "EMF bytes", 0)}, {"image/png", other}}},
         "shape", "image/png", "", 5, 5, F(), texts::kDrawingNote},
        {"a picture that does not decode", {{{GVML::type, gvml("image1.png", "not a png", 0)}, {"image/png", other}}},
         "shape", "image/png", "", 5, 5, F(), texts::kDrawingNote},
        {"PDF before PNG", {{{"image/png", other}, {"application/pdf", kPdf}}},
         "shape", "image/png", "", 1600, 800, F(), texts::kDrawingNote},
        {"PNG before TIFF", {{{"image/tiff", tiffOf(7)}, {"image/png", other}}},
         "shape", "image/png", "", 5, 5, F(), texts::kDrawingNote},
        {"TIFF last", {{{"image/tiff", tiffOf(7)}}}, "shape", "image/png", "", 7, 1, F(), texts::kDrawingNote},
        {"a PDF that does not render", {{{"application/pdf", "%PDF-1.4 broken"}, {"image/tiff", tiffOf(7)}}},
         "shape", "image/png", "", 7, 1, F(), texts::kDrawingNote},
    };
    for (const auto& k : cases) {
        // A fresh job, because the notes are compared as a whole list and those of the previous
        // row would spoil it.
        job = Job();
        officeCopies("OK|name=P", k.copy);
        ASSERT_EQ(run(), "") << k.what;
        EXPECT_EQ(job.basis, k.basis) << k.what;
        EXPECT_EQ(job.mime, k.mime) << k.what;
        EXPECT_EQ(job.origExt, k.origExt) << k.what;
        EXPECT_EQ(job.px.w, k.w) << k.what;
        EXPECT_EQ(job.px.h, k.h) << k.what;
        EXPECT_EQ(job.frame, k.frame) << k.what;
        EXPECT_EQ(job.notes, k.note ? std::vector<std::string>{k.note} : std::vector<std::string>{}) << k.what;
        // The graphic is kept as its SVG text with no pixel size, so it is compared byte for byte
        // and not decoded as a bitmap.
        if (k.mime == "image/svg+xml") {
            EXPECT_EQ(job.image, svg);
            EXPECT_TRUE(job.svg);
        } else {
            const auto b = talvora::Img::cg(job.image);
            ASSERT_TRUE(b) << k.what;
            EXPECT_EQ(b->w, k.w) << k.what;
        }
        expectUserClipboard();
    }
    EXPECT_NE(log().find("grab: P is a graphic (SVG 0 KB)"), std::string::npos);
    EXPECT_NE(log().find("grab: P is not a bitmap - using a 5x5 render of the shape"), std::string::npos);
}

TEST_F(Grab, NothingUsableOnTheClipboard) {
    // The three clipboards hold no picture format at all, formats whose bytes cannot be read, and
    // a type that is offered without any bytes.
    for (const std::vector<Offers>& copy : std::vector<std::vector<Offers>>{
             {{{"text/plain", std::string("words")}}},
             {{{GVML::type, std::string("not a package")}, {"image/png", std::string("not a png")}}},
             {{{"image/png", std::nullopt}}}}) {
        job = Job();
        officeCopies("OK|name=P", copy);
        EXPECT_EQ(run(), texts::kNoPicture);
        // The name is there although the grab failed, so the answer's fields are taken over before
        // the clipboard is judged.
        EXPECT_EQ(job.name, "P");
        expectUserClipboard();
    }
}

TEST_F(Grab, SizesOfTheShapesRendering) {
    // The results fit four times the longer side, kept between 1600 and 5000: 500 gives 2000, 2000
    // would give 8000 and stops at 5000, and 100 would give 400 and is raised to 1600. Zero and
    // negative sizes end at the lower limit too.
    const struct {
        double sw, sh, side;
    } cases[] = {{100, 50, 1600}, {2000, 10, 5000}, {500, 450, 2000}, {0, 0, 1600}, {-3, -9, 1600}};
    for (const auto& k : cases) EXPECT_EQ(talvora::office::renderSide(k.sw, k.sh), k.side) << k.sw << "x" << k.sh;
    using F = std::optional<std::array<double, 4>>;
    // The crop is left, top, right, bottom; the frame is left, top, width, height as fractions. In
    // the last row the width is 1 + 0.05 - 0.05 = 1 and the height 1 - 0.25 - 0.25 = 0.5. No crop
    // gives no frame instead of a full one.
    const struct {
        std::array<double, 4> crop;
        F frame;
    } crops[] = {{{0, 0, 0, 0}, F()},
                 {{10000, 0, 0, 0}, F({0.1, 0, 0.9, 1})},
                 {{-5000, 25000, 5000, 25000}, F({-0.05, 0.25, 1, 0.5})}};
    for (const auto& k : crops) EXPECT_EQ(talvora::office::frameOfCrop(k.crop), k.frame);
}

TEST_F(Grab, LayersComeBackOnlyForThePictureLastApplied) {
    const std::string png = pngOf(4, 4);
    // The manifest's applied value is compared with the hash of the picture just grabbed, so it
    // must be made from the very bytes that gvml() packs below.
    const std::string hash = talvora::sha(png);
    const fs::path same = project("p-same", R"({"applied":")" + hash + R"(","layers":[{},{}]})");
    std::ofstream(same / "original.png") << png;
    project("p-other", R"({"applied":"0123","layers":[{}]})");
    project("p-none", R"({"layers":[{}]})");
    project("p-broken", "{not json");
    project("p-list", "[1,2]");
    project("p-nolayers", R"({"applied":")" + hash + R"("})");
    // A wrong or absent hash keeps the id, leaves the layers out and adds the note. An unreadable,
    // non-object or absent manifest also keeps the id, but adds no note. Ids that contain a slash,
    // begin with a dot or are empty are dropped before any folder is used. With an SVG the job's
    // image is the graphic, so p-same no longer matches, and a manifest without layers is restored
    // with a count of 0.
    struct Case {
        std::string project;
        bool svg;
        std::optional<std::string> id;
        bool restored, note;
    } cases[] = {
        {"p-same", false, "p-same", true, false},
        {"p-other", false, "p-other", false, true},
        {"p-none", false, "p-none", false, true},
        {"p-same", true, "p-same", false, true},
        {"p-broken", false, "p-broken", false, false},
        {"p-list", false, "p-list", false, false},
        {"p-missing", false, "p-missing", false, false},
        {"p-nolayers", false, "p-nolayers", true, false},
        {"../p-same", false, std::nullopt, false, false},
        {"p-same/x", false, std::nullopt, false, false},
        {".hidden", false, std::nullopt, false, false},
        {"", false, std::nullopt, false, false},
    };
    for (const auto& k : cases) {
        job = Job();
        const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
        officeCopies("OK|name=P\tproject=" + k.project, {{{GVML::type, gvml("image1.png", png, 0, k.svg ? svg : "")}}});
        ASSERT_EQ(run(), "") << k.project;
        EXPECT_EQ(job.projectID, k.id) << k.project;
        EXPECT_EQ(job.project.has_value(), k.restored) << k.project;
        // Only p-same was given an original.png, so p-nolayers is restored without one.
        EXPECT_EQ(job.hasOriginal, k.restored && k.project == "p-same") << k.project;
        const bool noted = std::find(job.notes.begin(), job.notes.end(), texts::kChangedNote) != job.notes.end();
        EXPECT_EQ(noted, k.note) << k.project;
    }
    EXPECT_NE(log().find("grab: P - its layers were restored (2)"), std::string::npos);
    EXPECT_NE(log().find("grab: P - its layers were restored (0)"), std::string::npos);
}

TEST_F(Grab, LinkedPicturesAreNoted) {
    // Only the exact value "1" switches a note on: "true" and "1" with a space after it do not.
    const struct {
        std::string fields;
        std::vector<std::string> notes;
    } cases[] = {
        {"linked=1\tzlink=1", {texts::kLinkedNote, texts::kZlinkNote}},
        {"linked=1\tzlink=0", {texts::kLinkedNote}},
        {"linked=true\tzlink=1 ", {}},
        {"zlink=1", {texts::kZlinkNote}},
    };
    for (const auto& k : cases) {
        job = Job();
        officeCopies("OK|" + k.fields, {{{"image/png", pngOf(2, 2)}}});
        ASSERT_EQ(run(), "") << k.fields;
        // A lone PNG counts as a rendering of the shape, so that note comes first and the link
        // notes follow it.
        std::vector<std::string> want = {texts::kDrawingNote};
        want.insert(want.end(), k.notes.begin(), k.notes.end());
        EXPECT_EQ(job.notes, want) << k.fields;
    }
}

}  // namespace
