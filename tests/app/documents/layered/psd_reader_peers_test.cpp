// Photoshop files written by other programs, read by our reader: ag-psd (PackBits and ZIP channels,
// blend modes, a mask, a pass-through group) and ImageMagick (plain layers with offsets and its own
// flattening as the merged picture). Layer count, names, boxes, and the layers against the merged picture.
#include "documents/layered/names.h"
#include "documents/layered/pixels.h"
#include "documents/layered/psd_reader.h"

#include "app/documents/layered/layered_test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace talvora::PSD {
namespace {

namespace fs = std::filesystem;
using sd_test::run_peer;

Bytes bytes_of_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads with the debug switch set; the difference it printed, or −1 when it printed none.
Read read_noting_difference(const Bytes& file, double& difference) {
    // A whole file another program wrote is never taken for a damaged one.
    EXPECT_FALSE(damage(file)) << damage(file)->why;
    ::setenv(kDebugVariable, "1", 1);
    ::testing::internal::CaptureStdout();
    Read got = read(file);
    const std::string line = ::testing::internal::GetCapturedStdout();
    ::unsetenv(kDebugVariable);
    const std::string head = "  (layers vs saved picture: ";
    difference = line.rfind(head, 0) == 0 ? std::stod(line.substr(head.size())) : -1;
    return got;
}

nlohmann::json box_json(const std::optional<Box>& b) {
    if (!b) return nullptr;
    return {b->left, b->top, b->right, b->bottom};
}

const fs::path kPeers = fs::path(SD_SOURCE_DIR) / "tests/peers/psd";

TEST(PsdReaderPeers, AgPsdFilesWithBlendModesMasksAndGroups) {
    if (!fs::exists(kPeers / "node_modules/ag-psd")) {
        GTEST_SKIP() << "ag-psd is not installed (scripts/setup.sh runs npm ci in tests/peers/psd)";
    }
    const fs::path dir = sd_test::temp_dir("psd-ag");
    const std::string out = run_peer("node '" + (kPeers / "write_psd.mjs").string() + "' '" + dir.string() + "' 2>&1");
    ASSERT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    const auto want = nlohmann::json::parse(out);
    for (const char* name : {"layers-rle.psd", "layers-zip.psd"}) {
        SCOPED_TRACE(name);
        double difference = -1;
        const Read got = read_noting_difference(bytes_of_file(dir / name), difference);
        ASSERT_TRUE(std::holds_alternative<Doc>(got)) << std::get<Flat>(got).why;
        const Doc& doc = std::get<Doc>(got);
        EXPECT_EQ(doc.w, want["width"]);
        EXPECT_EQ(doc.h, want["height"]);
        // The merged picture was composited by the peer script on its own: ours must agree with it.
        EXPECT_GE(difference, 0) << "no difference printed";
        EXPECT_LE(difference, 1.0);
        std::cout << name << ": layers vs saved picture " << difference << "\n";
        ASSERT_EQ(doc.layers.size(), want["layers"].size());
        for (size_t i = 0; i < doc.layers.size(); ++i) {
            const Layer& l = doc.layers[i];
            const auto& w = want["layers"][i];
            const auto [settings, display] = meta(l.name);
            SCOPED_TRACE(display);
            EXPECT_EQ(display, w["name"]);
            const bool group = w["box"].is_null();
            EXPECT_EQ(l.section != kPixelLayer, group);
            if (group) {
                EXPECT_EQ(settings["b"], "pass");
            } else {
                EXPECT_EQ(key(l.blend), w["blend"]);
                EXPECT_EQ(box_json(bounds(l.rgba, doc.w, doc.h)), w["box"]);
            }
            const std::string parent = l.parent ? meta(doc.layers[size_t(*l.parent)].name).second : "";
            EXPECT_EQ(parent, w["parent"].is_null() ? "" : w["parent"].get<std::string>());
        }
        // The masked layer shows only through its mask's window.
        const Layer& masked = doc.layers[3];
        ASSERT_TRUE(masked.mask);
        EXPECT_EQ(maskBox(*masked.mask, doc.w, doc.h).second, (Box{16, 18, 28, 24}));
        EXPECT_EQ(maskBox(*masked.mask, doc.w, doc.h).first, 0);
        EXPECT_NEAR(doc.layers[1].opacity, 0.75, 0.5 / 255);
    }
}

// ImageMagick 6.9.11 writes a layered PSD from a list whose first picture is the merged one. It stores
// each blend key byte-reversed ("mron" for "norm"), so such a file opens flat with that key named; with
// the keys put back the layers read, despite the layer section's length being one byte off.
TEST(PsdReaderPeers, ImageMagickLayers) {
    if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is missing (scripts/setup.sh installs it)";
    const fs::path dir = sd_test::temp_dir("psd-im");
    const fs::path file = dir / "im.psd";
    const std::string made = run_peer(
        "/usr/bin/convert -size 40x30 gradient:'#ff0000-#0000ff' -set label Ground "
        "\\( -size 10x8 xc:'rgba(0,255,0,0.5)' -set page +5+6 -set label Green \\) "
        "\\( -size 12x10 xc:yellow -set page +20+10 -set label Gelb \\) "
        "\\( -clone 0--1 -background none -flatten \\) -insert 0 -depth 8 '" + file.string() + "' 2>&1");
    ASSERT_EQ(made, "");
    Bytes bytes = bytes_of_file(file);
    double difference = -1;
    const Read as_written = read_noting_difference(bytes, difference);
    std::vector<size_t> reversed;
    for (size_t i = 0; i + 8 <= bytes.size(); ++i) {
        if (std::string_view(reinterpret_cast<const char*>(&bytes[i]), 8) == "8BIMmron") reversed.push_back(i + 4);
    }
    if (!reversed.empty()) {
        EXPECT_EQ(std::get<Flat>(as_written).why, "a layer uses the mron blend mode");
        for (size_t at : reversed) std::copy_n("norm", 4, bytes.begin() + static_cast<ptrdiff_t>(at));
    }
    const Read got = read_noting_difference(bytes, difference);
    ASSERT_TRUE(std::holds_alternative<Doc>(got)) << std::get<Flat>(got).why;
    const Doc& doc = std::get<Doc>(got);
    EXPECT_EQ(doc.w, 40);
    EXPECT_EQ(doc.h, 30);
    const std::vector<std::pair<std::string, Box>> want = {
        {"Ground", {0, 0, 40, 30}}, {"Green", {5, 6, 15, 14}}, {"Gelb", {20, 10, 32, 20}}};
    ASSERT_EQ(doc.layers.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(doc.layers[i].name, want[i].first);
        EXPECT_EQ(bounds(doc.layers[i].rgba, doc.w, doc.h), want[i].second) << want[i].first;
    }
    // ImageMagick's own flattening is the merged picture; the check ran and found it close to ours.
    std::cout << "ImageMagick: layers vs saved picture " << difference << "\n";
    EXPECT_GE(difference, 0);
    EXPECT_LE(difference, 2.0);
}

}  // namespace
}  // namespace talvora::PSD
