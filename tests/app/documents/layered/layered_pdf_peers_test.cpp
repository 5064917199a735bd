// Layered PDFs we write, read by independent programs: qpdf checks the syntax and streams, pdfinfo gives
// the page size, pdftoppm renders the page (compared with layers composited here and with our merged
// picture), and pikepdf lists
// the layer switches, soft masks, blend modes and every stream's zlib framing.
#include "documents/layered/compose.h"
#include "documents/layered/layered_pdf.h"
#include "documents/layered/names.h"
#include "documents/layered/pixels.h"

#include "app/documents/layered/layered_pdf_test_util.h"
#include "app/documents/layered/layered_test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/temp_dir.h"

namespace talvora::LayersFile {
namespace {

namespace fs = std::filesystem;
using PSD::test::run_peer;
using test::pixel_layer;

constexpr int kPdfW = 48, kPdfH = 32;

// Bottom-most first: an opaque background, a partly transparent layer at 70 %, a group record (not
// drawn), a hidden layer, a multiply layer at 80 % and a masked layer with a name outside ASCII. Sharp
// colours change by up to 31 a pixel; smooth layers are flat with gentle alpha and mask ramps (for
// renders that resample the images).
struct PdfSample {
    std::vector<PSD::Layer> layers;
    const std::string masked_name = "Calque \xC3\xA9t\xC3\xA9 \xE8\x8D\x89";  // Calque été 草

    explicit PdfSample(bool smooth) {
        const auto layer = [&](std::string name, PSD::Box b, uint8_t a, int tint) {
            PSD::Layer l = pixel_layer(std::move(name), kPdfW, kPdfH, b, a);
            if (smooth) {
                for (int y = b.top; y < b.bottom; ++y)
                    for (int x = b.left; x < b.right; ++x) {
                        uint8_t* p = &l.rgba[(size_t(y) * kPdfW + x) * 4];
                        p[0] = uint8_t(60 + tint), p[1] = uint8_t(200 - tint), p[2] = uint8_t(90 + 2 * tint);
                    }
            }
            layers.push_back(std::move(l));
            return &layers.back();
        };
        layer("Background", {0, 0, kPdfW, kPdfH}, 255, 0);
        PSD::Layer* veil = layer("Veil", {5, 4, 30, 20}, 0, 40);
        for (int y = 4; y < 20; ++y)
            for (int x = 5; x < 30; ++x)
                veil->rgba[(size_t(y) * kPdfW + x) * 4 + 3] = uint8_t(smooth ? 100 + x / 4 : 40 + x * 6 + y);
        veil->opacity = 0.7;
        layers.push_back(PSD::Layer{.name = PSD::tag({{"s", 1}}) + "Group", .rgba = {}});
        layer("Hidden", {0, 0, kPdfW, kPdfH}, 255, 90)->visible = false;
        PSD::Layer* shade = layer("Shade", {20, 10, 44, 28}, 255, 20);
        shade->blend = "multiply";
        shade->opacity = 0.8;
        PSD::Layer* masked = layer(masked_name, {2, 18, 40, 31}, 200, 60);
        PSD::Bytes mask(size_t(kPdfW) * kPdfH, 255);
        for (int y = 0; y < kPdfH; ++y)
            for (int x = 0; x < 12; ++x) mask[size_t(y) * kPdfW + x] = uint8_t(smooth ? 255 - (12 - x) * 3 : x * 20);
        masked->mask = mask;
    }

    // The visible layers over white paper, with the normal and multiply modes, as straight RGB.
    std::vector<double> composite() const {
        std::vector<double> out(size_t(kPdfW) * kPdfH * 3, 1.0);
        for (const PSD::Layer& l : layers) {
            if (!l.visible || l.rgba.size() != out.size() / 3 * 4) continue;
            for (size_t i = 0; i < size_t(kPdfW) * kPdfH; ++i) {
                unsigned alpha = l.rgba[i * 4 + 3];
                if (l.mask && l.maskOn) alpha = alpha * (*l.mask)[i] / 255;
                const double a = alpha / 255.0 * l.opacity;
                for (int c = 0; c < 3; ++c) {
                    const double src = l.rgba[i * 4 + c] / 255.0, dst = out[i * 3 + c];
                    const double blended = l.blend == "multiply" ? src * dst : src;
                    out[i * 3 + c] = (1 - a) * dst + a * blended;
                }
            }
        }
        return out;
    }
};

// The pixels of a binary PPM (P6, maxval 255).
struct Ppm {
    int w = 0, h = 0;
    std::string rgb;
};
std::optional<Ppm> read_ppm(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int maxval = 0;
    Ppm p;
    if (!(in >> magic >> p.w >> p.h >> maxval) || magic != "P6" || maxval != 255) return std::nullopt;
    in.get();
    p.rgb.resize(size_t(p.w) * p.h * 3);
    if (!in.read(p.rgb.data(), static_cast<std::streamsize>(p.rgb.size()))) return std::nullopt;
    return p;
}

class LayeredPdfPeers : public ::testing::Test {
protected:
    void SetUp() override {
        dir = sd_test::temp_dir("layered-pdf-peers");
        file = dir / "layers.pdf";
        ASSERT_EQ(savePdf(file, kPdfW, kPdfH, sample.layers, 144, "Layered \xF0\x9F\x98\x80"), std::nullopt);
    }
    static void need(const char* program) {
        if (!fs::exists(program)) GTEST_SKIP() << program << " is missing (scripts/setup.sh installs it)";
    }
    fs::path dir, file;
    PdfSample sample{false};
};

TEST_F(LayeredPdfPeers, QpdfFindsNoErrors) {
    need("/usr/bin/qpdf");
    const std::string out = run_peer("/usr/bin/qpdf --check '" + file.string() + "' 2>&1");
    EXPECT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    EXPECT_NE(out.find("No syntax or stream encoding errors found"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

TEST_F(LayeredPdfPeers, PdfinfoGivesPixelsTimes72OverPpi) {
    need("/usr/bin/pdfinfo");
    struct Case {
        int w, h;
        double ppi;
        std::string size;
    };
    const std::vector<Case> cases = {{kPdfW, kPdfH, 144, "24 x 16"}, {300, 150, 300, "72 x 36"},
                                     {100, 40, 72, "100 x 40"},     {7, 3, 96, "5.25 x 2.25"}};
    for (const Case& c : cases) {
        const fs::path f = dir / "size.pdf";
        ASSERT_EQ(savePdf(f, c.w, c.h, {}, c.ppi, "t"), std::nullopt);
        const std::string out = run_peer("/usr/bin/pdfinfo '" + f.string() + "' 2>&1");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("Page size: +([0-9.]+ x [0-9.]+) pts"))) << out;
        EXPECT_EQ(m[1].str(), c.size) << c.ppi;
        EXPECT_TRUE(std::regex_search(out, std::regex("\nPages: +1\n"))) << out;
    }
}

// The page rendered by pdftoppm against the layers composited here. Its renderer resamples images
// bilinearly up to four times their size (so a render at the pictures' own resolution shifts colours by
// up to one pixel's step, which the smooth sample keeps below the tolerance) and repeats pixels from
// four times on, so a render at 4 × ppi shows every sharp pixel as a 4 × 4 block. It also widens each
// image by one device pixel to the right and below: the inner 2 × 2 of each block is compared, and at
// 1 × the pixels just right of and below a drawn layer's box are left out.
TEST_F(LayeredPdfPeers, PdftoppmRendersOurCompositeWithinTwo) {
    need("/usr/bin/pdftoppm");
    struct Case {
        bool smooth;
        double ppi;
        int zoom;
    };
    for (const Case c : {Case{true, 144, 1}, Case{true, 72, 1}, Case{false, 144, 4}, Case{false, 300, 4}}) {
        SCOPED_TRACE(std::string(c.smooth ? "smooth" : "sharp") + " at " + num(c.ppi) + " ppi, zoom " +
                     std::to_string(c.zoom));
        const PdfSample s(c.smooth);
        const fs::path f = dir / "render.pdf";
        ASSERT_EQ(savePdf(f, kPdfW, kPdfH, s.layers, c.ppi, "t"), std::nullopt);
        const std::string out = run_peer("/usr/bin/pdftoppm -r " + num(c.ppi * c.zoom) + " -singlefile '" + f.string() +
                                         "' '" + (dir / "render").string() + "' 2>&1");
        ASSERT_EQ(out, "");
        const auto got = read_ppm(dir / "render.ppm");
        ASSERT_TRUE(got);
        ASSERT_EQ(got->w, kPdfW * c.zoom);
        ASSERT_EQ(got->h, kPdfH * c.zoom);
        std::vector<bool> widened(size_t(kPdfW) * kPdfH, false);
        for (const PSD::Layer& l : s.layers) {
            const auto box = l.visible && !l.rgba.empty() ? PSD::bounds(l.rgba, kPdfW, kPdfH) : std::nullopt;
            if (!box || c.zoom > 1) continue;
            for (int y = box->top; y <= std::min(box->bottom, kPdfH - 1); ++y)
                for (int x = box->left; x <= std::min(box->right, kPdfW - 1); ++x)
                    if (x == box->right || y == box->bottom) widened[size_t(y) * kPdfW + x] = true;
        }
        int compared = 0;
        const std::vector<double> want = s.composite();
        // Our own merged picture of the same layers, on white paper.
        PSD::Bytes ours = PSD::composite(s.layers, kPdfW, kPdfH).value();
        PSD::matteOverWhite(ours);
        int worst = 0, worst_ours = 0, reported = 0;
        for (int y = 0; y < got->h; ++y)
            for (int x = 0; x < got->w; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    const bool inner = c.zoom == 1 || (x % c.zoom != 0 && x % c.zoom != c.zoom - 1 &&
                                                       y % c.zoom != 0 && y % c.zoom != c.zoom - 1);
                    const size_t pixel = size_t(y / c.zoom) * kPdfW + x / c.zoom;
                    if (!inner || widened[pixel]) continue;
                    ++compared;
                    const size_t at = pixel * 3 + ch;
                    const int w = static_cast<int>(std::lround(want[at] * 255));
                    const int g = static_cast<uint8_t>(got->rgb[(size_t(y) * got->w + x) * 3 + ch]);
                    const int o = ours[pixel * 4 + size_t(ch)];
                    worst = std::max(worst, std::abs(w - g));
                    worst_ours = std::max(worst_ours, std::abs(o - g));
                    if ((std::abs(w - g) > 2 || std::abs(o - g) > 2) && reported++ < 5) {
                        ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << ch << ": " << g
                                      << " rendered, " << w << " composited here, " << o << " merged by us";
                    }
                }
        EXPECT_LE(worst, 2);
        EXPECT_LE(worst_ours, 2);
        EXPECT_GT(compared, kPdfW * kPdfH * 3 * 3 / 4);
    }
}

TEST_F(LayeredPdfPeers, PikepdfListsGroupsSoftMasksBlendModesAndZlibStreams) {
    if (run_peer("/usr/bin/python3 -c 'import pikepdf' 2>&1").rfind("FAILED", 0) == 0) {
        GTEST_SKIP() << "python3-pikepdf is missing (scripts/setup.sh installs it)";
    }
    const std::string out = run_peer("/usr/bin/python3 '" SD_SOURCE_DIR
                                     "/tests/app/documents/layered/layered_pdf_peer.py' '" + file.string() + "' 2>&1");
    ASSERT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    const auto got = nlohmann::json::parse(out);
    const std::string m = sample.masked_name;
    using J = nlohmann::json;
    EXPECT_EQ(got["page_mode"], "/UseOC");
    EXPECT_EQ(got["ocg_types"], J::array({"/OCG"}));
    EXPECT_EQ(got["ocgs"], J::array({"Background", "Veil", "Hidden", "Shade", m}));
    EXPECT_EQ(got["order"], J::array({m, "Shade", "Hidden", "Veil", "Background"}));
    EXPECT_EQ(got["on"], J::array({"Background", "Veil", "Shade", m}));
    EXPECT_EQ(got["off"], J::array({"Hidden"}));
    EXPECT_EQ(got["info_title"], "Layered \xF0\x9F\x98\x80");

    struct Want {
        std::string name;
        int w, h;
        std::string blend;
        double ca;
    };
    const std::vector<Want> want = {{"Background", kPdfW, kPdfH, "/Normal", 1},
                                    {"Veil", 25, 16, "/Normal", 0.7},
                                    {"Hidden", kPdfW, kPdfH, "/Normal", 1},
                                    {"Shade", 24, 18, "/Multiply", 0.8},
                                    {m, 38, 13, "/Normal", 1}};
    const auto& layers = got["layers"];
    ASSERT_EQ(layers.size(), want.size()) << layers.dump();
    for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(want[k].name);
        const auto& l = layers[k];
        EXPECT_EQ(l["name"], want[k].name);
        EXPECT_EQ(l["size"], J::array({want[k].w, want[k].h}));
        EXPECT_EQ(l["colour_space"], "/DeviceRGB");
        EXPECT_EQ(l["smask"], true);
        EXPECT_EQ(l["smask_size"], l["size"]);
        EXPECT_EQ(l["smask_space"], "/DeviceGray");
        EXPECT_EQ(l["blend"], want[k].blend);
        EXPECT_DOUBLE_EQ(l["ca"].get<double>(), want[k].ca);
        EXPECT_DOUBLE_EQ(l["CA"].get<double>(), want[k].ca);
    }
    // The content stream and two images a layer; each a zlib stream whose Adler-32 fits its data.
    const auto& streams = got["streams"];
    EXPECT_EQ(streams.size(), 1 + 2 * want.size());
    for (const auto& s : streams) {
        SCOPED_TRACE(s.dump());
        EXPECT_EQ(s["header"], "789c");
        EXPECT_EQ(s["adler_ok"], true);
        EXPECT_EQ(s["filter"], "/FlateDecode");
    }
}

}  // namespace
}  // namespace talvora::LayersFile
