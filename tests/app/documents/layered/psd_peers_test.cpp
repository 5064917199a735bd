// Photoshop files we write, read by independent programs: psd-tools lists the layers, ImageMagick
// flattens the file's merged picture.
#include "documents/layered/names.h"
#include "documents/layered/pixels.h"
#include "documents/layered/psd_writer.h"
#include "shell/img.h"

#include "app/documents/layered/layered_test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace talvora::PSD {
namespace {

namespace fs = std::filesystem;

using test::runPeer;

constexpr int kW = 40, kH = 30;

// A layer holding a colour ramp in the box, alpha `a`.
Layer box_layer(std::string name, Box b, uint8_t a, uint8_t tint) {
    Layer l{.name = std::move(name), .rgba = Bytes(size_t(kW) * kH * 4, 0)};
    for (int y = b.top; y < b.bottom; ++y)
        for (int x = b.left; x < b.right; ++x) {
            uint8_t* p = &l.rgba[(size_t(y) * kW + x) * 4];
            p[0] = static_cast<uint8_t>(x * 6), p[1] = static_cast<uint8_t>(y * 8), p[2] = tint, p[3] = a;
        }
    return l;
}

// Bottom-most first: a background, a group (pass-through) holding a hidden layer and a 40 % multiply
// layer, and a top layer with a name outside ASCII and a mask. Sections travel in the names' settings,
// as the saving command hands them over.
struct Sample {
    std::vector<Layer> layers;
    Bytes merged;
    const std::string top_name = "\xC3\x89" "bauche \xE2\x9C\x93 \xE8\x8D\x89\xE7\xA8\xBF";  // Ébauche ✓ 草稿

    explicit Sample(bool transparent) {
        layers.push_back(box_layer("Background", {0, 0, kW, kH}, 255, 30));
        layers.push_back(Layer{.name = tag({{"s", 3}}), .rgba = {}});
        layers.push_back(box_layer("Hidden", {5, 5, 15, 12}, 255, 200));
        layers.back().visible = false;
        layers.push_back(box_layer("Multiply", {8, 10, 30, 25}, 180, 90));
        layers.back().opacity = 0.4;
        layers.back().blend = "multiply";
        layers.push_back(Layer{.name = tag({{"s", 1}, {"b", "pass"}}) + "Group", .rgba = {}});
        layers.push_back(box_layer(top_name, {20, 2, 38, 18}, 255, 250));
        Bytes mask(size_t(kW) * kH, 255);
        for (int y = 4; y < 9; ++y)
            for (int x = 22; x < 30; ++x) mask[size_t(y) * kW + x] = 0;
        layers.back().mask = mask;
        // The merged picture is handed over by the caller; any picture serves here.
        merged.resize(size_t(kW) * kH * 4);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                uint8_t* p = &merged[(size_t(y) * kW + x) * 4];
                p[0] = static_cast<uint8_t>(x * 6 + y), p[1] = static_cast<uint8_t>(y * 8), p[2] = static_cast<uint8_t>(x ^ y);
                p[3] = transparent ? static_cast<uint8_t>(std::min(255, x * 7 + y * 3)) : 255;
            }
    }
};

class PsdPeers : public ::testing::Test {
protected:
    void SetUp() override {
        dir = sd_test::temp_dir("psd-peers");
    }
    fs::path dir;
};

TEST_F(PsdPeers, PsdToolsReadsOurLayers) {
    if (runPeer("/usr/bin/python3 -c 'import psd_tools' 2>&1").rfind("FAILED", 0) == 0) {
        GTEST_SKIP() << "python3-psd-tools is missing (scripts/setup.sh installs it)";
    }
    for (bool transparent : {false, true}) {
        SCOPED_TRACE(transparent ? "transparent merged picture" : "opaque merged picture");
        const Sample s(transparent);
        const fs::path file = dir / "layers.psd";
        ASSERT_EQ(save(file, kW, kH, s.layers, s.merged), std::nullopt);
        const std::string out = runPeer("/usr/bin/python3 '" SD_SOURCE_DIR
                                         "/tests/app/documents/layered/psd_tools_layers.py' '" + file.string() + "' 2>&1");
        ASSERT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
        const auto got = nlohmann::json::parse(out);
        EXPECT_EQ(got["warnings"], nlohmann::json::array());
        EXPECT_EQ(got["size"], nlohmann::json::array({kW, kH}));
        EXPECT_EQ(got["channels"], transparent ? 4 : 3);
        EXPECT_EQ(got["count"], transparent ? -6 : 6);

        struct Want {
            std::string name, kind;
            std::optional<Box> box;
            bool visible;
            int opacity;
            std::string blend;
            nlohmann::json parent;
        };
        const std::vector<Want> want = {
            {"Background", "pixel", Box{0, 0, kW, kH}, true, 255, "norm", nullptr},
            {"Group", "group", std::nullopt, true, 255, "pass", nullptr},
            {"Hidden", "pixel", Box{5, 5, 15, 12}, false, 255, "norm", "Group"},
            {"Multiply", "pixel", Box{8, 10, 30, 25}, true, 102, "mul ", "Group"},
            {s.top_name, "pixel", Box{20, 2, 38, 18}, true, 255, "norm", nullptr},
        };
        const auto& layers = got["layers"];
        ASSERT_EQ(layers.size(), want.size()) << layers.dump();
        for (size_t i = 0; i < want.size(); ++i) {
            const auto& g = layers[i];
            const Want& w = want[i];
            SCOPED_TRACE(w.name);
            EXPECT_EQ(g["name"], w.name);
            EXPECT_EQ(g["kind"], w.kind);
            if (w.box) EXPECT_EQ(g["bbox"], nlohmann::json::array({w.box->left, w.box->top, w.box->right, w.box->bottom}));
            EXPECT_EQ(g["visible"], w.visible);
            EXPECT_EQ(g["opacity"], w.opacity);
            EXPECT_EQ(g["blend"], w.blend);
            EXPECT_EQ(g["parent"], w.parent);
            EXPECT_EQ(g["luni"], true);
        }
    }
}

// ImageMagick would take the white matte back out of the stored colours by default; with that turned
// off it gives the stored merged picture as it is: ours matted over white, alpha unchanged.
TEST_F(PsdPeers, ImageMagickFlattensToOurMergedPictureMattedOverWhite) {
    if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is missing (scripts/setup.sh installs it)";
    for (bool transparent : {false, true}) {
        SCOPED_TRACE(transparent ? "transparent merged picture" : "opaque merged picture");
        const Sample s(transparent);
        const fs::path file = dir / "flat.psd";
        const fs::path png_file = dir / "flat.png";
        ASSERT_EQ(save(file, kW, kH, s.layers, s.merged), std::nullopt);
        const std::string out =
            runPeer("/usr/bin/convert -define psd:alpha-unblend=off '" + file.string() + "[0]' -depth 8 'png32:" +
                     png_file.string() + "' 2>&1");
        ASSERT_EQ(out, "");
        // ImageMagick reads the pixel layers too, without complaint: it shows the short names (non-ASCII
        // as "_") and the boxes, and leaves out the group records.
        const std::string listed = runPeer("/usr/bin/identify -format '%l|%g\\n' '" + file.string() + "' 2>&1");
        EXPECT_EQ(listed, "|40x30+0+0\nBackground|40x30+0+0\nHidden|10x7+5+5\nMultiply|22x15+8+10\n"
                          "_bauche _ __|18x16+20+2\n");
        std::ifstream in(png_file, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const auto flat = Img::cg(bytes.str());
        ASSERT_TRUE(flat);
        ASSERT_EQ(flat->w, kW);
        ASSERT_EQ(flat->h, kH);
        int differing = 0;
        for (size_t i = 0; i < s.merged.size(); i += 4) {
            const unsigned a = s.merged[i + 3];
            for (size_t c = 0; c < 4; ++c) {
                const unsigned v = s.merged[i + c];
                const unsigned want = c == 3 || a == 255 ? v : (v * a + 255 * (255 - a) + 127) / 255;
                if (flat->rgba[i + c] != want && differing++ < 5) {
                    ADD_FAILURE() << "pixel " << i / 4 << " channel " << c << ": " << int(flat->rgba[i + c])
                                  << " != " << want;
                }
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

}  // namespace
}  // namespace talvora::PSD
