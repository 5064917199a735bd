// The page's layer list: the arrival check of the size, layers and merged picture, the resolution, and
// the conversion of every entry into a layer of the document's size with its defaults.
#include "documents/saving/layer_list.h"

#include <gtest/gtest.h>

#include "saving_fixture.h"

using namespace talvora;
using saving_test::layer;
using saving_test::solid;

namespace {

const std::string kMerged = solid(2, 2, {0, 0, 0, 255});

// A small request that passes the arrival check. Each case changes one key of a fresh copy, so a
// refusal can only come from that key.
Dict base() { return Dict{{"w", 2}, {"h", 2}, {"layers", Dict::array({layer("A", 2, 2, {1, 2, 3, 255})})}, {"merged", kMerged}}; }

TEST(LayerList, ArrivalCheck) {
    struct Case {
        const char* what;
        const char* key;
        Dict value;  // null: the key is removed
        bool passes;
    };
    // The picture sizes are not compared here: "h 1" passes although the layer and the merged
    // picture are 2 × 2. Nor are pictures decoded, so any clean Base64 such as "AAAA" gets
    // through.
    const std::vector<Case> cases = {
        {"the sample", "w", 2, true},
        {"w at the top of the range", "w", 30000, true},
        {"w over it", "w", 30001, false},
        {"w 0", "w", 0, false},
        {"w negative", "w", -4, false},
        {"w as text", "w", "2", false},
        {"w missing", "w", nullptr, false},
        {"h 1", "h", 1, true},
        {"h missing", "h", nullptr, false},
        {"no layers", "layers", Dict::array(), false},
        {"a layer that is text", "layers", Dict::array({"layer"}), false},
        {"layers missing", "layers", nullptr, false},
        {"merged with a data-URL prefix", "merged", "data:image/png;base64," + kMerged, false},
        {"merged with a line break", "merged", kMerged.substr(0, 8) + "\n" + kMerged.substr(8), false},
        {"merged missing", "merged", nullptr, false},
        {"merged Base64 but no picture", "merged", "AAAA", true},
    };
    for (const Case& c : cases) {
        Dict args = base();
        if (c.value.is_null()) args.erase(c.key);
        else args[c.key] = c.value;
        EXPECT_EQ(LayerList::arrival(args).has_value(), c.passes) << c.what;
    }
    Dict fraction = base();
    // A fractional size is cut, not rounded: 12.7 becomes 12.
    fraction["w"] = 12.7;
    ASSERT_TRUE(LayerList::arrival(fraction));
    EXPECT_EQ(LayerList::arrival(fraction)->w, 12);
}

TEST(LayerList, Resolution) {
    // Values outside the accepted range fall back to 72 instead of being clamped: 1 and 10000 both
    // give 72, while 9999.5 is kept as it is. Text is not converted to a number.
    const std::vector<std::pair<Dict, double>> cases = {
        {300, 300}, {1, 72}, {10000, 72}, {9999.5, 9999.5}, {"300", 72}, {nullptr, 72}, {-5, 72}};
    for (const auto& [ppi, want] : cases) {
        Dict args = base();
        if (!ppi.is_null()) args["ppi"] = ppi;
        EXPECT_EQ(LayerList::ppi(args), want) << ppi;
    }
}

TEST(LayerList, EntriesBecomeCanvasSizedLayersWithTheirDefaults) {
    Dict args = base();
    args["w"] = 200, args["h"] = 100;
    Dict plain = layer("Plain", 100, 50, {10, 20, 30, 255});  // scaled to the canvas
    Dict set = layer("\u0001TV{\"g\":1}\u0001Set", 200, 100, {0, 0, 255, 128});
    set["visible"] = false, set["opacity"] = 0.5, set["blend"] = "multiply";
    set["mask"] = solid(200, 100, {255, 255, 255, 255}), set["maskOn"] = false;
    // Each optional field has the wrong type and the name is missing. The entry must still
    // convert, with defaults throughout; only an unreadable "png" is fatal.
    Dict odd = Dict{{"png", solid(200, 100, {9, 9, 9, 255})}, {"visible", "no"}, {"opacity", "half"}, {"blend", 3},
                    {"mask", "not base64!"}, {"maskOn", false}};
    Dict masked = layer("Masked", 200, 100, {1, 1, 1, 255});
    masked["mask"] = solid(200, 100, {255, 255, 255, 255});
    masked["maskOn"] = "yes";
    Dict noPicture = layer("NoPicture", 200, 100, {1, 1, 1, 255});
    noPicture["mask"] = "AAAA";  // Base64 but not a picture
    noPicture["opacity"] = 1.5;  // not clamped here
    args["layers"] = Dict::array({plain, set, odd, masked, noPicture});
    args["merged"] = solid(200, 100, {7, 7, 7, 255});

    auto in = LayerList::arrival(args);
    ASSERT_TRUE(in);
    auto out = LayerList::convert(*in);
    // The error text in the message is fetched only when the assertion fails, which is when the
    // variant holds a string.
    ASSERT_TRUE(std::holds_alternative<LayerList::Converted>(out)) << std::get<std::string>(out);
    const auto& c = std::get<LayerList::Converted>(out);
    ASSERT_EQ(c.layers.size(), 5u);
    for (const auto& l : c.layers) {
        EXPECT_EQ(l.rgba.size(), 200u * 100 * 4);
        EXPECT_EQ(l.section, PSD::kPixelLayer);
        EXPECT_FALSE(l.clip);
        EXPECT_EQ(l.fill, 1);
        EXPECT_FALSE(l.parent);
    }
    EXPECT_EQ(c.layers[0].name, "Plain");
    // The last pixel is the bottom right corner, so its colour shows that the 100 × 50 picture was
    // stretched over all of the 200 × 100 canvas.
    EXPECT_EQ(std::vector<uint8_t>(c.layers[0].rgba.end() - 4, c.layers[0].rgba.end()), (std::vector<uint8_t>{10, 20, 30, 255}));
    EXPECT_TRUE(c.layers[0].visible);
    EXPECT_EQ(c.layers[0].blend, "source-over");
    EXPECT_FALSE(c.layers[0].mask);

    EXPECT_EQ(c.layers[1].name, "\u0001TV{\"g\":1}\u0001Set");  // the name's settings pass unchanged
    EXPECT_FALSE(c.layers[1].visible);
    EXPECT_EQ(c.layers[1].opacity, 0.5);
    EXPECT_EQ(c.layers[1].blend, "multiply");
    ASSERT_TRUE(c.layers[1].mask);
    // A mask keeps one byte per pixel, a quarter of the layer's rgba size.
    EXPECT_EQ(c.layers[1].mask->size(), 200u * 100);
    EXPECT_EQ((*c.layers[1].mask)[0], 255);
    EXPECT_FALSE(c.layers[1].maskOn);

    EXPECT_EQ(c.layers[2].name, "Layer");
    EXPECT_TRUE(c.layers[2].visible);
    EXPECT_EQ(c.layers[2].opacity, 1);
    EXPECT_EQ(c.layers[2].blend, "source-over");
    // With the mask unreadable it is dropped, and the "maskOn" of false that came with it has
    // nothing to act on.
    EXPECT_FALSE(c.layers[2].mask);

    ASSERT_TRUE(c.layers[3].mask);
    // "yes" is not a boolean, so the mask stays switched on.
    EXPECT_TRUE(c.layers[3].maskOn);
    EXPECT_FALSE(c.layers[4].mask);
    EXPECT_EQ(c.layers[4].opacity, 1.5);
    ASSERT_EQ(c.merged.size(), 200u * 100 * 4);
    EXPECT_EQ(c.merged[0], 7);
}

TEST(LayerList, UnreadablePicturesEndTheConversion) {
    Dict named = base();
    named["layers"].push_back(Dict{{"name", "Second"}});
    Dict nameless = base();
    // Here the name is a number. In an error message a missing or unusable name shows as "?",
    // while a layer that converts is called "Layer".
    nameless["layers"].push_back(Dict{{"png", "AAAA"}, {"name", 5}});
    Dict badMerged = base();
    // Passes the arrival check, which looks only at the encoding, and fails when the picture is
    // decoded.
    badMerged["merged"] = "AAAA";
    const std::vector<std::pair<Dict, std::string>> cases = {
        {named, "A layer could not be read (Second)."},
        {nameless, "A layer could not be read (?)."},
        {badMerged, "The picture could not be read."},
    };
    for (const auto& [args, want] : cases) {
        auto in = LayerList::arrival(args);
        ASSERT_TRUE(in) << want;
        auto out = LayerList::convert(*in);
        ASSERT_TRUE(std::holds_alternative<std::string>(out)) << want;
        EXPECT_EQ(std::get<std::string>(out), want);
    }
}

}  // namespace
