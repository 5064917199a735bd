// The compositor's layer rules (opacity, fill, masks, visibility, clipping, groups), its refusals, and
// the merged picture stored in a Photoshop file.
#include "documents/layered/compose.h"
#include "documents/layered/psd_writer.h"

#include "app/documents/layered/layered_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace talvora::PSD {
namespace {

using test::hex;
using Px = std::array<int, 4>;

// Layers of a row of pixels, one RGBA each.
Layer row(std::vector<Px> pixels, std::string blend = "source-over") {
    Layer l;
    l.name = "layer";
    l.blend = std::move(blend);
    for (const Px& p : pixels) {
        for (int v : p) l.rgba.push_back(static_cast<uint8_t>(v));
    }
    return l;
}

Layer group(std::string blend = "pass") {
    Layer g;
    g.name = "group";
    g.section = kOpenGroup;
    g.blend = std::move(blend);
    return g;
}

// Layers as the reader hands them over: members before their group, each pointing at it.
std::vector<Layer> in_group(std::vector<Layer> members, Layer g, std::vector<Layer> below = {}) {
    std::vector<Layer> out = std::move(below);
    const int at = static_cast<int>(out.size() + members.size());
    for (Layer& m : members) {
        m.parent = at;
        out.push_back(std::move(m));
    }
    out.push_back(std::move(g));
    return out;
}

std::vector<Px> pixels_of(const Bytes& rgba) {
    std::vector<Px> out;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) out.push_back({rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]});
    return out;
}

void expect_near(const std::vector<Px>& got, const std::vector<Px>& want, int tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_LE(std::abs(got[i][c] - want[i][c]), tolerance)
                << "pixel " << i << " channel " << c << ": " << got[i][c] << " vs " << want[i][c];
        }
    }
}

std::vector<Px> composed(const std::vector<Layer>& layers, int w) {
    auto out = composite(layers, w, 1);
    EXPECT_TRUE(out) << compositeProblem(layers, w, 1).value_or("");
    return out ? pixels_of(*out) : std::vector<Px>{};
}

const Px kClear{0, 0, 0, 0};

struct Case {
    const char* what;
    std::vector<Layer> layers;
    std::vector<Px> want;
    int tolerance = 1;  // the rounding of premultiplying and back
};

Layer with(Layer l, auto change) {
    change(l);
    return l;
}

std::vector<Case> layer_cases() {
    const Px grey{200, 100, 50, 255};
    std::vector<Case> cases;
    cases.push_back({"one layer comes back as it is",
                     {row({{10, 20, 30, 255}, {200, 100, 50, 128}, kClear})},
                     {{10, 20, 30, 255}, {200, 100, 50, 128}, kClear}});
    cases.push_back({"opacity 0.5 and fill 0.5 draw at alpha 0.25",
                     {with(row({{100, 150, 200, 255}}), [](Layer& l) { l.opacity = 0.5, l.fill = 0.5; })},
                     {{100, 150, 200, 64}}});
    cases.push_back({"opacity 0 draws nothing", {with(row({grey}), [](Layer& l) { l.opacity = 0; })}, {kClear}, 0});
    cases.push_back({"a hidden layer is left out",
                     {row({grey}), with(row({{0, 0, 255, 255}}), [](Layer& l) { l.visible = false; })},
                     {grey}, 0});
    cases.push_back({"a layer without pixels draws nothing", {row({grey}), row({})}, {grey}, 0});
    cases.push_back({"a layer of transparent pixels (its box off the canvas) leaves the picture alone",
                     {row({grey, grey}), row({kClear, kClear}, "difference")},
                     {grey, grey}, 0});
    cases.push_back({"\"pass\" on a pixel layer draws normally",
                     {row({grey}), row({{0, 0, 255, 255}}, "pass")},
                     {{0, 0, 255, 255}}, 0});
    // A mask of 0 hides, 255 shows; the reader fills a mask's canvas outside its box with the default
    // colour, so a box of 0 in a default of 255 hides that box alone, and the other way round.
    const Bytes hide_middle = hex({255, 0, 255});
    const Bytes show_middle = hex({0, 255, 0});
    const Layer opaque = row({grey, grey, grey});
    cases.push_back({"default 255 outside a box of 0", {with(opaque, [&](Layer& l) { l.mask = hide_middle; })},
                     {grey, kClear, grey}, 0});
    cases.push_back({"default 0 outside a box of 255", {with(opaque, [&](Layer& l) { l.mask = show_middle; })},
                     {kClear, grey, kClear}, 0});
    cases.push_back({"a disabled mask hides nothing",
                     {with(opaque, [&](Layer& l) { l.mask = hide_middle, l.maskOn = false; })},
                     {grey, grey, grey}, 0});
    cases.push_back({"density 0.5 lets 0 hide down to 127 of 255, density 0 hides nothing",
                     {with(row({grey, grey, kClear}), [](Layer& l) { l.mask = hex({0, 64, 0}), l.density = 0.5; }),
                      with(row({kClear, kClear, grey}), [](Layer& l) { l.mask = hex({0, 0, 0}), l.density = 0; })},
                     {{200, 100, 50, 127}, {200, 100, 50, 159}, grey}});
    cases.push_back({"a mask scales partial alpha: 128 × 128 / 255 = 64",
                     {with(row({{200, 100, 50, 128}}), [](Layer& l) { l.mask = hex({128}); })},
                     {{200, 100, 50, 64}}, 2});  // 50 premultiplied at alpha 64 is 13, which comes back as 52
    // Clipping: L2 and L3 show only where L1 has alpha; L3 is not clipped by L2.
    const Px red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
    const Layer base = row({blue, kClear, blue});
    const Layer red_clipped = with(row({red, red, kClear}), [](Layer& l) { l.clip = true; });
    const Layer green_clipped = with(row({kClear, green, green}), [](Layer& l) { l.clip = true; });
    const auto hidden = [](Layer l) {
        l.visible = false;
        return l;
    };
    cases.push_back({"a clipping group: each clipped layer by the base alone", {base, red_clipped, green_clipped},
                     {red, kClear, green}, 0});
    // Red at alpha 128 / 255 over blue at the same: alpha 191.75, red 0.502 and blue 0.25 premultiplied.
    cases.push_back({"a clipped layer scaled by a partial base",
                     {row({{0, 0, 255, 128}}), with(row({red}), [](Layer& l) { l.clip = true; })},
                     {{170, 0, 85, 192}}});
    cases.push_back({"a hidden base hides every clipped layer above it",
                     {row({grey, grey, grey}), hidden(base), red_clipped, green_clipped},
                     {grey, grey, grey}, 0});
    cases.push_back({"a hidden clipped layer in the middle leaves the others drawn",
                     {base, hidden(red_clipped), green_clipped},
                     {blue, kClear, green}, 0});
    cases.push_back({"an unclipped layer ends the clipping group",
                     {base, red_clipped, row({kClear, {9, 9, 9, 255}, kClear})},
                     {red, {9, 9, 9, 255}, blue}, 0});
    cases.push_back({"the masked base's alpha is the clip",
                     {with(row({grey, grey}), [](Layer& l) { l.mask = hex({255, 0}); }),
                      with(row({{0, 255, 0, 255}, {0, 255, 0, 255}}), [](Layer& l) { l.clip = true; })},
                     {{0, 255, 0, 255}, kClear}, 0});
    cases.push_back({"the first layer of a list is never clipped",
                     {with(row({grey}), [](Layer& l) { l.clip = true; })},
                     {grey}, 0});
    cases.push_back({"a clipped layer at the bottom of a group's children is drawn unclipped",
                     in_group({with(row({grey, grey}), [](Layer& l) { l.clip = true; })}, group(),
                              {row({{0, 0, 255, 255}, kClear})}),
                     {grey, grey}, 0});
    // Groups.
    cases.push_back({"a group's fill is not used; its buffer keeps full alpha",
                     in_group({row({grey})}, with(group("source-over"), [](Layer& l) { l.fill = 0.5; })),
                     {grey}});
    cases.push_back({"a group's opacity scales the whole group",
                     in_group({row({grey}), row({grey})}, with(group("source-over"), [](Layer& l) { l.opacity = 0.5; })),
                     {{200, 100, 50, 128}}});
    cases.push_back({"a group's mask hides its children",
                     in_group({row({grey, grey})}, with(group(), [](Layer& l) { l.mask = hex({0, 255}); })),
                     {kClear, grey}, 0});
    cases.push_back({"a hidden group hides its children", in_group({row({grey})}, hidden(group())),
                     {kClear}, 0});
    cases.push_back({"a group without children is transparent", {row({grey}), group("source-over")}, {grey}, 0});
    cases.push_back({"a group without children clips everything above it away",
                     {row({grey}), group("source-over"), with(row({red}), [](Layer& l) { l.clip = true; })},
                     {grey}, 0});
    cases.push_back({"a parent that is not a group, or not a layer, leaves a layer at the top level",
                     {row({grey, grey}), with(row({{1, 2, 3, 255}, kClear}), [](Layer& l) { l.parent = 0; }),
                      with(row({kClear, {4, 5, 6, 255}}), [](Layer& l) { l.parent = 99; })},
                     {{1, 2, 3, 255}, {4, 5, 6, 255}}, 0});
    return cases;
}

TEST(Compose, LayerRules) {
    for (const Case& c : layer_cases()) {
        SCOPED_TRACE(c.what);
        expect_near(composed(c.layers, static_cast<int>(c.want.size())), c.want, c.tolerance);
    }
}

// A background, and a group holding a multiply layer over it: drawn straight into the parent the layer
// multiplies the background; drawn through its own buffer it multiplies nothing (transparent), so the
// group shows the layer as it is, drawn with the group's mode.
TEST(Compose, PassThroughAndIsolatedGroups) {
    const Layer background = row({{200, 100, 50, 255}, {200, 100, 50, 255}});
    const Layer multiply = row({{128, 255, 0, 255}, kClear}, "multiply");
    const Px multiplied{100, 100, 0, 255};  // 200 × 128 / 255, 100 × 255 / 255, 50 × 0
    const Px plain{128, 255, 0, 255};
    const Px untouched{200, 100, 50, 255};

    const auto pass = composed(in_group({multiply}, group("pass"), {background}), 2);
    expect_near(pass, {multiplied, untouched}, 1);
    // The same as the layers at the level of the group, exactly.
    EXPECT_EQ(pass, composed({background, multiply}, 2));

    expect_near(composed(in_group({multiply}, group("source-over"), {background}), 2), {plain, untouched}, 1);
    // Opacity 0.99 sends a pass-through group through a buffer, drawn with the normal mode.
    expect_near(composed(in_group({multiply}, with(group("pass"), [](Layer& l) { l.opacity = 0.99; }), {background}), 2),
                {{129, 253, 1, 255}, untouched}, 1);
    // A mask does the same, and so does a clipped layer above.
    expect_near(composed(in_group({multiply}, with(group("pass"), [](Layer& l) { l.mask = hex({255, 255}); }), {background}), 2),
                {plain, untouched}, 1);
    auto clipped_above = in_group({multiply}, group("pass"), {background});
    clipped_above.push_back(with(row({kClear, kClear}), [](Layer& l) { l.clip = true; }));
    expect_near(composed(clipped_above, 2), {plain, untouched}, 1);

    // An isolated group with the multiply mode over the background equals its normal layer drawn with
    // multiply at the top level.
    const Layer normal = row({{128, 255, 0, 255}, kClear});
    expect_near(composed(in_group({normal}, group("multiply"), {background}), 2), {multiplied, untouched}, 1);
    // Normal layers give the same through a buffer as straight (up to rounding).
    const Layer half = row({{10, 200, 90, 100}, {255, 255, 255, 30}});
    expect_near(composed(in_group({half, half}, group("source-over"), {background}), 2),
                composed({background, half, half}, 2), 2);
    // Nested pass-through groups still reach the background.
    std::vector<Layer> nested{background, multiply, group("pass"), group("pass")};
    nested[1].parent = 2;
    nested[2].parent = 3;
    EXPECT_EQ(composed(nested, 2), pass);
}

TEST(Compose, RefusesWhatItCannotDraw) {
    const Layer ok = row({{1, 2, 3, 255}, {1, 2, 3, 255}});
    struct Bad {
        const char* what;
        std::vector<Layer> layers;
        int w, h;
        size_t limit;
        std::string why;
    };
    std::vector<Layer> deep{ok};
    for (int i = 0; i < 1002; ++i) {
        deep.push_back(group());
        if (i > 0) deep[i].parent = i + 1;
    }
    deep[0].parent = 1;
    std::vector<Layer> buffered = in_group({ok}, group("source-over"));
    const std::vector<Bad> cases = {
        {"no width", {ok}, 0, 1, kCompositeLimit, "the canvas is not 1 to 30,000 pixels a side"},
        {"too tall", {}, 1, 30001, kCompositeLimit, "the canvas is not 1 to 30,000 pixels a side"},
        {"pixels of another size", {row({{1, 2, 3, 255}})}, 2, 1, kCompositeLimit, "a layer's pixels do not match the canvas size"},
        {"a mask of another size", {with(ok, [](Layer& l) { l.mask = hex({255}); })}, 2, 1, kCompositeLimit,
         "a layer mask does not match the canvas size"},
        {"groups 1,002 deep", deep, 2, 1, kCompositeLimit, "its groups are nested too deeply"},
        {"the canvas alone passes the limit", {ok}, 2, 1, 7, "its layers are too big to composite"},
        {"a group's buffer passes the limit", buffered, 2, 1, 15, "its layers are too big to composite"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compositeProblem(c.layers, c.w, c.h, c.limit), c.why);
        EXPECT_EQ(composite(c.layers, c.w, c.h, c.limit), std::nullopt);
    }
    // The same layers within the limits, and a canvas of the largest side with no layers.
    EXPECT_EQ(compositeProblem(buffered, 2, 1, 16), std::nullopt);
    EXPECT_EQ(compositeProblem(std::vector<Layer>{ok}, 2, 1, 8), std::nullopt);
    EXPECT_EQ(compositeProblem(std::vector<Layer>(deep.begin(), deep.begin() + 1000), 2, 1), std::nullopt);
    // A group that is its own parent is never reached.
    std::vector<Layer> cycle{ok, group()};
    cycle[1].parent = 1;
    cycle[0].parent = 1;
    EXPECT_EQ(composite(cycle, 2, 1), Bytes(8, 0));
}

// The header's channel count sits at byte 12; the merged picture follows at `at`.
Bytes file_with(int channels, const Bytes& merged) {
    Bytes f(26, 0);
    f[13] = static_cast<uint8_t>(channels);
    f[12] = static_cast<uint8_t>(channels >> 8);
    f.insert(f.end(), merged.begin(), merged.end());
    return f;
}

TEST(Compose, MergedPictureDecodes) {
    struct Case {
        const char* what;
        int channels;
        bool alpha;
        Bytes data;  // after the compression field
        uint16_t compression;
        Bytes want;  // two pixels
    };
    const Bytes raw4 = hex({191, 255, 191, 255, 191, 255, 128, 0});  // planes R, G, B, A of two pixels
    const std::vector<Case> cases = {
        {"3 channels: opaque", 3, true, hex({1, 2, 3, 4, 5, 6}), 0, hex({1, 3, 5, 255, 2, 4, 6, 255})},
        {"4 channels with alpha: the matte over white comes out", 4, true, raw4, 0,
         hex({127, 127, 127, 128, 0, 0, 0, 0})},
        {"4 channels without alpha: the fourth is ignored", 4, false, raw4, 0,
         hex({191, 191, 191, 255, 255, 255, 255, 255})},
        // PackBits rows: 5 channels, one row each; all five counts come first, the fifth row is never read.
        {"PackBits, 5 channels", 5, true, hex({0, 2, 0, 2, 0, 2, 0, 2, 0, 9, 0xFF, 10, 0xFF, 20, 0xFF, 30, 0xFF, 255}), 1,
         hex({10, 20, 30, 255, 10, 20, 30, 255})},
        {"PackBits, a short row keeps zeros", 3, true, hex({0, 2, 0, 2, 0, 2, 0, 7, 0, 8, 0, 9}), 1,
         hex({7, 8, 9, 255, 0, 0, 0, 255})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes body = hex({0, c.compression});
        body.insert(body.end(), c.data.begin(), c.data.end());
        const Bytes f = file_with(c.channels, body);
        R r(f, 26);
        EXPECT_EQ(mergedImage(r, 2, 1, c.alpha), c.want);
    }
}

TEST(Compose, MergedPictureFaults) {
    struct Case {
        const char* what;
        int channels;
        Bytes body;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"compression 2", 3, hex({0, 2, 1, 2, 3, 4, 5, 6}), kSavedPictureCompression},
        {"two channels", 2, hex({0, 0, 1, 2, 3, 4}), kSavedPictureChannels},
        {"raw planes cut short", 3, hex({0, 0, 1, 2, 3, 4, 5}), kEndsTooSoon},
        {"row counts cut short", 3, hex({0, 1, 0, 2, 0, 2}), kEndsTooSoon},
        {"a row past the end", 3, hex({0, 1, 0, 2, 0, 2, 0, 9, 0xFF, 1}), kSavedPictureDamaged},
        {"a literal past its row", 3, hex({0, 1, 0, 1, 0, 1, 0, 1, 5, 1, 2}), kPixelsDamaged},
        {"no compression field", 3, {}, kEndsTooSoon},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes f = file_with(c.channels, c.body);
        R r(f, 26);
        try {
            mergedImage(r, 2, 1, true);
            ADD_FAILURE() << "no error";
        } catch (const Bad& e) {
            EXPECT_EQ(e.why, c.why);
        }
    }
    // A canvas bigger than a Photoshop file holds is refused before anything is allocated.
    const Bytes f = file_with(3, hex({0, 1}));
    R r(f, 26);
    EXPECT_THROW(mergedImage(r, kMaxSide + 1, 1, false), Bad);
}

// What the writer stores decodes back: opaque pixels exactly, translucent ones up to the rounding of
// the white matte, the transparency only in the four-channel file.
TEST(Compose, MergedPictureOfOurOwnFile) {
    for (bool translucent : {false, true}) {
        SCOPED_TRACE(translucent ? "translucent" : "opaque");
        const int w = 64, h = 3;
        Bytes merged(size_t(w) * h * 4);
        for (size_t i = 0; i < merged.size(); i += 4) {
            const size_t px = i / 4;
            merged[i] = static_cast<uint8_t>(px * 4), merged[i + 1] = static_cast<uint8_t>(255 - px * 3);
            merged[i + 2] = static_cast<uint8_t>(px * 29);
            merged[i + 3] = translucent && px % 2 ? static_cast<uint8_t>(160 + px % 96) : 255;
        }
        const Bytes f = write(w, h, {}, merged);
        R r(f, 26);
        for (int section = 0; section < 3; ++section) r.skip(r.u32());  // colour mode, resources, layers
        const Bytes got = mergedImage(r, w, h, translucent);
        ASSERT_EQ(got.size(), merged.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_LE(std::abs(int(got[i]) - int(merged[i])), merged[i | 3] == 255 ? 0 : 1) << "byte " << i;
        }
        EXPECT_EQ(r.p, static_cast<int64_t>(f.size()));
    }
}

TEST(Compose, MatteOverWhite) {
    Bytes px = hex({200, 100, 0, 128, 10, 20, 30, 0, 1, 2, 3, 255});
    matteOverWhite(px);
    EXPECT_EQ(px, hex({227, 177, 127, 128, 255, 255, 255, 0, 1, 2, 3, 255}));
}

}  // namespace
}  // namespace talvora::PSD
