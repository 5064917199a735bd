// Photoshop files we write, read by independent programs: psd-tools lists the layers and composites
// them, ImageMagick decodes the file's merged picture and flattens the layers.
#include "documents/layered/compose.h"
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
#include <iterator>
#include <sstream>

#include "support/run_peer.h"
#include "support/temp_dir.h"

namespace talvora::PSD {
namespace {

namespace fs = std::filesystem;
using sd_test::run_peer;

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

    explicit Sample(bool transparent, bool masked = true) {
        layers.push_back(box_layer("Background", {0, 0, kW, kH}, transparent ? 160 : 255, 30));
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
        if (masked) layers.back().mask = mask;
        // The flattened picture the page would hand over: the same layers composited (their group is
        // pass-through, so its members draw as if at the top level).
        merged = composite(layers, kW, kH).value();
    }
};

Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fails for every byte of `got` further than `limit` from `want` (the first few reported by pixel).
void expect_within(const Bytes& got, const Bytes& want, int limit) {
    ASSERT_EQ(got.size(), want.size());
    int off = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::abs(int(got[i]) - int(want[i])) > limit && off++ < 5) {
            ADD_FAILURE() << "pixel (" << i / 4 % kW << ", " << i / 4 / kW << ") channel " << i % 4 << ": "
                          << int(got[i]) << " vs ours " << int(want[i]);
        }
    }
    EXPECT_EQ(off, 0);
}

class PsdPeers : public ::testing::Test {
protected:
    void SetUp() override {
        dir = sd_test::temp_dir("psd-peers");
    }
    fs::path dir;
};

TEST_F(PsdPeers, PsdToolsReadsOurLayers) {
    if (run_peer("/usr/bin/python3 -c 'import psd_tools' 2>&1").rfind("FAILED", 0) == 0) {
        GTEST_SKIP() << "python3-psd-tools is missing (scripts/setup.sh installs it)";
    }
    for (bool transparent : {false, true}) {
        SCOPED_TRACE(transparent ? "transparent merged picture" : "opaque merged picture");
        const Sample s(transparent);
        const fs::path file = dir / "layers.psd";
        ASSERT_EQ(save(file, kW, kH, s.layers, s.merged), std::nullopt);
        const fs::path composited = dir / "psd-tools.rgba";
        const std::string out = run_peer("/usr/bin/python3 '" SD_SOURCE_DIR
                                         "/tests/app/documents/layered/psd_tools_layers.py' '" + file.string() +
                                         "' '" + composited.string() + "' 2>&1");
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
            // Only the top layer has a mask: hiding 8 × 5 pixels, shown elsewhere.
            const nlohmann::json mask = nlohmann::json::parse(R"({"bbox": [22, 4, 30, 9], "default": 255, "disabled": false})");
            EXPECT_EQ(g["mask"], i + 1 == want.size() ? mask : nlohmann::json());
        }
        // psd-tools draws the layers itself (group, hidden layer, opacity, multiply, mask): within the
        // rounding of its floating-point blending.
        expect_within(file_bytes(composited), s.merged, 2);
    }
}

// Groups as the page hands them over (a flag and the parent's index in each name, the group above its
// members, no end markers): psd-tools finds the nesting, the modes and the closed group, and our reader
// gives the same structure back.
TEST_F(PsdPeers, NestedGroupsOfTheLayerListReadBackByPsdToolsAndOurReader) {
    if (run_peer("/usr/bin/python3 -c 'import psd_tools' 2>&1").rfind("FAILED", 0) == 0) {
        GTEST_SKIP() << "python3-psd-tools is missing (scripts/setup.sh installs it)";
    }
    const Bytes none(size_t(kW) * kH * 4, 0);
    std::vector<Layer> layers = {
        box_layer("Back", {0, 0, kW, kH}, 255, 30),
        box_layer(tag({{"i", 1}, {"p", 4}}) + "Leaf", {2, 2, 20, 12}, 255, 120),
        box_layer(tag({{"i", 2}, {"p", 3}}) + "Deep", {10, 8, 30, 20}, 200, 220),
        Layer{.name = tag({{"b", "source-over"}, {"g", 1}, {"i", 3}, {"p", 4}, {"x", 1}}) + "Inner", .rgba = none},
        Layer{.name = tag({{"b", "pass"}, {"g", 1}, {"i", 4}}) + "Outer", .rgba = none},
        box_layer("Top", {25, 15, 40, 30}, 255, 60),
    };
    const Bytes merged = composite(layers, kW, kH).value();
    const fs::path file = dir / "nested.psd";
    ASSERT_EQ(save(file, kW, kH, layers, merged), std::nullopt);
    const std::string out = run_peer("/usr/bin/python3 '" SD_SOURCE_DIR "/tests/app/documents/layered/psd_tools_layers.py' '" +
                                     file.string() + "' 2>&1");
    ASSERT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    const auto got = nlohmann::json::parse(out);
    EXPECT_EQ(got["warnings"], nlohmann::json::array());
    EXPECT_EQ(got["count"], 8);  // six layers and two end markers
    std::vector<std::tuple<std::string, std::string, std::string, nlohmann::json>> seen;
    for (const auto& l : got["layers"]) seen.emplace_back(l["name"], l["kind"], l["blend"], l["parent"]);
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, std::string, nlohmann::json>>{
                        {"Back", "pixel", "norm", nullptr},
                        {"Outer", "group", "pass", nullptr},
                        {"Leaf", "pixel", "norm", "Outer"},
                        {"Inner", "group", "norm", "Outer"},
                        {"Deep", "pixel", "norm", "Inner"},
                        {"Top", "pixel", "norm", nullptr},
                    }));

    const Read back = read(file_bytes(file));
    ASSERT_TRUE(std::holds_alternative<Doc>(back)) << std::get<Flat>(back).why;
    const Doc& doc = std::get<Doc>(back);
    std::vector<std::tuple<std::string, int, std::optional<int>>> structure;
    for (const Layer& l : doc.layers) structure.emplace_back(meta(l.name).second, l.section, l.parent);
    EXPECT_EQ(structure, (std::vector<std::tuple<std::string, int, std::optional<int>>>{{"Back", kPixelLayer, std::nullopt},
                                                                                         {"Leaf", kPixelLayer, 4},
                                                                                         {"Deep", kPixelLayer, 3},
                                                                                         {"Inner", kClosedGroup, 4},
                                                                                         {"Outer", kOpenGroup, std::nullopt},
                                                                                         {"Top", kPixelLayer, std::nullopt}}));
    EXPECT_EQ(meta(doc.layers[4].name).first["b"], "pass");
}

// ImageMagick would take the white matte back out of the stored colours by default; with that turned
// off it gives the stored merged picture as it is: ours matted over white, alpha unchanged.
TEST_F(PsdPeers, ImageMagickDecodesOurMergedPictureMattedOverWhite) {
    if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is missing (scripts/setup.sh installs it)";
    for (bool transparent : {false, true}) {
        SCOPED_TRACE(transparent ? "transparent merged picture" : "opaque merged picture");
        const Sample s(transparent);
        const fs::path file = dir / "flat.psd";
        const fs::path png_file = dir / "flat.png";
        ASSERT_EQ(save(file, kW, kH, s.layers, s.merged), std::nullopt);
        const std::string out =
            run_peer("/usr/bin/convert -define psd:alpha-unblend=off '" + file.string() + "[0]' -depth 8 'png32:" +
                     png_file.string() + "' 2>&1");
        ASSERT_EQ(out, "");
        // ImageMagick reads the pixel layers too, without complaint: it shows the short names (non-ASCII
        // as "_") and the boxes, and leaves out the group records.
        const std::string listed = run_peer("/usr/bin/identify -format '%l|%g\\n' '" + file.string() + "' 2>&1");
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

// ImageMagick flattens the layers of the file itself (the hidden one left out, the multiply layer at
// 40 %), to our merged picture within its 16-bit rounding. The top layer carries no mask here:
// ImageMagick 6.9.11 weakens layer masks (one of 255 everywhere lets about a fifth of the layer through);
// psd-tools checks the mask instead.
TEST_F(PsdPeers, ImageMagickFlattensOurLayersToOurMergedPicture) {
    if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is missing (scripts/setup.sh installs it)";
    for (bool transparent : {false, true}) {
        SCOPED_TRACE(transparent ? "transparent merged picture" : "opaque merged picture");
        const Sample s(transparent, false);
        const fs::path file = dir / "layers.psd";
        const fs::path flat = dir / "flattened.rgba";
        ASSERT_EQ(save(file, kW, kH, s.layers, s.merged), std::nullopt);
        const std::string out = run_peer("/usr/bin/convert '" + file.string() +
                                         "[1--1]' -background none -layers flatten -depth 8 'rgba:" + flat.string() +
                                         "' 2>&1");
        ASSERT_EQ(out, "");
        expect_within(file_bytes(flat), s.merged, 2);
    }
}

}  // namespace
}  // namespace talvora::PSD
