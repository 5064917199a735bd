// Blend keys, the settings carried in layer names, and the pixel functions.
#include "documents/layered/model.h"
#include "documents/layered/names.h"
#include "documents/layered/pixels.h"

#include "app/documents/layered/layered_test_util.h"

#include <gtest/gtest.h>

#include <set>

namespace talvora::PSD {
namespace {

TEST(LayeredModel, BlendKeysBothWays) {
    std::set<std::string_view> seen;
    for (const auto& [page, k] : keys) {
        EXPECT_EQ(k.size(), 4u);
        EXPECT_EQ(key(page), k);
        EXPECT_EQ(blend(k), std::string(page));
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_EQ(key("multiply"), "mul ");
    EXPECT_EQ(key("plus-lighter"), "norm");
    EXPECT_EQ(blend("pass"), std::nullopt);
    EXPECT_EQ(blend("norm"), "source-over");
    EXPECT_EQ(blend("mul"), std::nullopt) << "keys keep their trailing blank";
}

TEST(LayeredModel, LayerDefaults) {
    const Layer layer{.name = "a", .rgba = {}};
    EXPECT_TRUE(layer.visible);
    EXPECT_EQ(layer.opacity, 1);
    EXPECT_EQ(layer.blend, "source-over");
    EXPECT_FALSE(layer.mask);
    EXPECT_TRUE(layer.maskOn);
    EXPECT_EQ(layer.section, kPixelLayer);
    EXPECT_FALSE(layer.clip);
    EXPECT_EQ(layer.fill, 1);
    EXPECT_FALSE(layer.parent);
    EXPECT_EQ(layer.density, 1);
    EXPECT_EQ(layer.feather, 0);
}

TEST(LayeredNames, MetaReadsTheSettingsPrefix) {
    struct Case {
        std::string name;
        nlohmann::json settings;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"Plain", nlohmann::json::object(), "Plain"},
        {"\x01TV{\"s\":1}\x01Sky \xC3\xA9", {{"s", 1}}, "Sky \xC3\xA9"},
        {"\x01TV{\"s\":1}no end", nlohmann::json::object(), "\x01TV{\"s\":1}no end"},
        {"\x01TV[1,2]\x01rest", nlohmann::json::object(), "rest"},
        {"\x01TVnot json\x01rest", nlohmann::json::object(), "rest"},
        {"\x01TV{}\x01", nlohmann::json::object(), ""},
        {"\x01T{\"s\":1}\x01x", nlohmann::json::object(), "\x01T{\"s\":1}\x01x"},
    };
    for (const auto& c : cases) {
        auto [settings, display] = meta(c.name);
        EXPECT_EQ(settings, c.settings) << c.name;
        EXPECT_EQ(display, c.display) << c.name;
    }
}

TEST(LayeredNames, TagRoundTripsThroughMeta) {
    const nlohmann::json settings = {{"s", 3}, {"b", "pass"}, {"c", true}, {"f", 0.25}, {"n", "a\x01z"}};
    const std::string prefix = tag(settings);
    EXPECT_EQ(prefix, "\x01TV{\"b\":\"pass\",\"c\":true,\"f\":0.25,\"n\":\"a\\u0001z\",\"s\":3}\x01");
    auto [back, display] = meta(prefix + "Group \xE2\x9C\x93");
    EXPECT_EQ(back, settings);
    EXPECT_EQ(display, "Group \xE2\x9C\x93");
    EXPECT_EQ(tag(nlohmann::json::object({{"x", std::string("\xFF")}})), "") << "text that is not UTF-8";
}

const auto px = test::hex;

TEST(LayeredPixels, Unpremultiply) {
    Bytes b = px({50, 50, 50, 100, 10, 20, 30, 0, 1, 2, 3, 255, 200, 100, 0, 128, 255, 255, 255, 1});
    unpremultiply(b);
    EXPECT_EQ(b, px({128, 128, 128, 100, 0, 0, 0, 0, 1, 2, 3, 255, 255, 199, 0, 128, 255, 255, 255, 1}));
}

TEST(LayeredPixels, BoundsAndMaskBoxes) {
    const int w = 7, h = 9;
    Bytes rgba(w * h * 4, 0);
    EXPECT_FALSE(bounds(rgba, w, h));
    rgba[(5 * w + 3) * 4 + 3] = 1;
    EXPECT_EQ(bounds(rgba, w, h), (Box{3, 5, 4, 6}));
    rgba[(1 * w + 6) * 4 + 3] = 255;
    EXPECT_EQ(bounds(rgba, w, h), (Box{3, 1, 7, 6}));
    EXPECT_FALSE(bounds(rgba, 0, h));

    Bytes mask(w * h, 255);
    EXPECT_EQ(maskBox(mask, w, h), std::make_pair(uint8_t(255), std::optional<Box>{}));
    std::fill(mask.begin(), mask.end(), 0);
    EXPECT_EQ(maskBox(mask, w, h), std::make_pair(uint8_t(0), std::optional<Box>{}));
    for (int y = 2; y < 5; ++y)
        for (int x = 1; x < 4; ++x) mask[y * w + x] = 255;
    EXPECT_EQ(maskBox(mask, w, h), std::make_pair(uint8_t(0), std::optional<Box>{Box{1, 2, 4, 5}}));
    const Bytes half = px({0, 255, 0, 255});
    EXPECT_EQ(maskBox(half, 2, 2).first, 255) << "a tie goes to 255";
    const Bytes greys = px({0, 128, 128, 128});
    EXPECT_EQ(maskBox(greys, 2, 2), std::make_pair(uint8_t(0), std::optional<Box>{Box{0, 0, 2, 2}}))
        << "other values count for neither side";
    EXPECT_EQ(maskBox({}, 0, 0), std::make_pair(uint8_t(255), std::optional<Box>{}));
}

TEST(LayeredPixels, PngRoundTripAndGreyMasks) {
    const int w = 5, h = 3;
    Bytes rgba(w * h * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 11);
    auto file = png(rgba, w, h);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(rgbaOfPicture(*file, w, h), rgba);
    EXPECT_FALSE(png(rgba, w, h + 1)) << "buffer too short";

    struct Case {
        Bytes pixel;
        uint8_t want;
    };
    const std::vector<Case> cases = {
        {px({255, 255, 255, 255}), 255}, {px({255, 255, 255, 0}), 0}, {px({255, 0, 0, 255}), 76},
        {px({0, 0, 0, 255}), 0},         {px({255, 255, 255, 128}), 128},
    };
    for (const auto& c : cases) {
        Bytes one;
        for (int i = 0; i < 4; ++i) one.insert(one.end(), c.pixel.begin(), c.pixel.end());
        auto picture = png(one, 2, 2);
        ASSERT_TRUE(picture);
        EXPECT_EQ(grey(*picture, 2, 2), Bytes(4, c.want)) << int(c.pixel[0]) << "," << int(c.pixel[3]);
    }
    const Bytes mask = px({0, 60, 200, 255});
    auto grey_file = pngOfGrey(mask, 2, 2);
    ASSERT_TRUE(grey_file);
    EXPECT_EQ(grey(*grey_file, 2, 2), mask);
    EXPECT_EQ(rgbaOfPicture(*grey_file, 2, 2), px({0, 0, 0, 255, 60, 60, 60, 255, 200, 200, 200, 255, 255, 255, 255, 255}));
    EXPECT_FALSE(rgbaOfPicture("not a picture", 2, 2));
    EXPECT_FALSE(grey("not a picture", 2, 2));
}

TEST(LayeredPixels, PicturesOfAnotherSizeAreScaledWithoutInterpolation) {
    Bitmap small{2, 2, px({10, 0, 0, 255, 20, 0, 0, 255, 30, 0, 0, 255, 40, 0, 0, 128})};
    const Bytes big = rgba(small, 4, 4);
    ASSERT_EQ(big.size(), 64u);
    const int want[4][4] = {{10, 10, 20, 20}, {10, 10, 20, 20}, {30, 30, 40, 40}, {30, 30, 40, 40}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(big[(y * 4 + x) * 4], want[y][x]) << x << "," << y;
    EXPECT_EQ(big[15 * 4 + 3], 128);
    EXPECT_EQ(rgba(small, 2, 2), small.rgba);
    EXPECT_EQ(rgba(small, 1, 1), px({40, 0, 0, 128}));

    Bytes ten(10 * 10 * 4, 0);
    for (size_t i = 0; i < ten.size(); i += 4) ten[i] = static_cast<uint8_t>(i / 4), ten[i + 3] = 255;
    auto file = png(ten, 10, 10);
    ASSERT_TRUE(file);
    auto twenty = rgbaOfPicture(*file, 20, 20);
    ASSERT_TRUE(twenty);
    ASSERT_EQ(twenty->size(), 20u * 20 * 4);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ((*twenty)[(y * 20 + x) * 4], (y / 2) * 10 + x / 2);
}

TEST(LayeredPixels, SrgbProfileIsAnIccProfile) {
    const std::string& icc = srgbICC();
    ASSERT_GE(icc.size(), 132u);
    EXPECT_EQ(icc.substr(36, 4), "acsp");
    EXPECT_EQ(icc.substr(16, 4), "RGB ");
    EXPECT_EQ(&icc, &srgbICC());
}

}  // namespace
}  // namespace talvora::PSD
