// Symbol pictures: the fit of desktop icons, the two own drawings, the cache and unknown names.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "shell/img.h"
#include "shell/sym.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace talvora;

class SymTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = sd_test::temp_dir("sym");
        saved = Sym::iconRoots();
        Sym::iconRoots() = {dir / "icons"};
        Sym::reset();
    }
    void TearDown() override {
        Sym::iconRoots() = saved;
        Sym::reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void icon(const std::string& rel, const std::string& text) {
        const fs::path p = dir / "icons" / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        Sym::reset();
    }
    static int alpha(const Bitmap& b, int x, int y) { return b.rgba[(size_t(y) * b.w + x) * 4 + 3]; }
    static Bitmap decoded(const std::string& png) {
        auto b = Img::cg(png);
        EXPECT_TRUE(b);
        return b ? *b : Bitmap{};
    }
    fs::path dir;
    std::vector<fs::path> saved;
};

// A 40 × 20 icon in a 16 × 16 canvas style: a solid rectangle filling the whole view box.
const char* kWide = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20" viewBox="0 0 40 20">
<rect x="0" y="0" width="40" height="20" fill="#2e3436"/></svg>)";

TEST(SymFit, PlacesAndScalesIconsInTheSquare) {
    struct Case {
        double w, h;
        bool hier;
        double scale, x, y;
    } cases[] = {
        {40, 20, false, 1, 28, 38},                 // fits: own size, centred
        {200, 100, false, 92.16 / 200, 1.92, 24.96},  // larger side brought down to 0.96 × 96
        {50, 120, false, 92.16 / 120, 28.8, 1.92},
        {92.16, 10, false, 1, 1.92, 43},           // exactly the limit: untouched
        {100, 100, true, 0.8448, 5.76, 5.76},        // hierarchical: 0.88 × 96
    };
    for (const auto& c : cases) {
        const auto p = Sym::fit(c.w, c.h, 96, c.hier);
        EXPECT_NEAR(p.scale, c.scale, 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(p.x, c.x, 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(p.y, c.y, 1e-9) << c.w << "x" << c.h;
        EXPECT_LE(std::max(c.w, c.h) * p.scale, (c.hier ? 0.88 : 0.96) * 96 + 1e-9);
    }
    EXPECT_DOUBLE_EQ(Sym::pointSize(96, false), 76.8);
    EXPECT_DOUBLE_EQ(Sym::pointSize(100, true), 62);
    const Rgba l = Sym::lighter({0, 0.5, 1, 1});
    EXPECT_NEAR(l.r, 0.42, 1e-12);
    EXPECT_NEAR(l.g, 0.71, 1e-12);
    EXPECT_NEAR(l.b, 1, 1e-12);
}

TEST(SymCustom, LineWidthFollowsTheColour) {
    for (const double side : {24.0, 96.0, 50.0}) {
        for (const auto& [color, width] : {std::pair{Rgba{}, 1.75}, std::pair{Rgba{1, 0, 0, 1}, 1.55},
                                           std::pair{Rgba{0, 0, 0, 0.5}, 1.55}}) {
            cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
            cairo_t* cr = cairo_create(s);
            Sym::custom(cr, "yusk.stamp", side, color);
            EXPECT_NEAR(cairo_get_line_width(cr), width * side / 24, 1e-12) << side;
            cairo_destroy(cr);
            cairo_surface_destroy(s);
        }
    }
}

TEST_F(SymTest, StampIsDrawnOnTheGridWithYUp) {
    auto png = Sym::png("yusk.stamp");
    ASSERT_TRUE(png);
    const Bitmap b = decoded(*png);
    ASSERT_EQ(b.w, 96);
    ASSERT_EQ(b.h, 96);
    // u = 4. The filled base (5.5, 3.3, 13, 1.7) lies near the bottom: rows 76..82.8 from the top.
    EXPECT_EQ(alpha(b, 48, 79), 255);
    EXPECT_EQ(alpha(b, 48, 88), 0);
    // The head: a circle of radius 12 around (48, 24) from the top, stroked, hollow inside.
    EXPECT_GT(alpha(b, 48, 12), 200);
    EXPECT_EQ(alpha(b, 48, 24), 0);
    EXPECT_EQ(alpha(b, 2, 2), 0);
    EXPECT_EQ(b.rgba[(79 * 96 + 48) * 4], 0);  // black
}

TEST_F(SymTest, GradientFadesFromLeftToRightInsideItsFrame) {
    auto b = Sym::image("yusk.gradient", 96, Rgba{0, 0, 1, 1});
    ASSERT_TRUE(b);
    // The inner rectangle spans x 18.4..77.6; sample along the middle row.
    const int left = alpha(*b, 24, 48), mid = alpha(*b, 48, 48), right = alpha(*b, 72, 48);
    EXPECT_GT(left, mid);
    EXPECT_GT(mid, right);
    EXPECT_GT(left, 200);
    EXPECT_LT(right, 40);
    EXPECT_EQ(b->rgba[(48 * 96 + 24) * 4 + 2], 255);  // blue
    EXPECT_EQ(alpha(*b, 48, 2), 0);                   // outside the frame
    // Another "yusk." name: an empty picture, still a picture.
    auto other = Sym::image("yusk.other", 32);
    ASSERT_TRUE(other);
    for (size_t i = 3; i < other->rgba.size(); i += 4) ASSERT_EQ(other->rgba[i], 0);
}

TEST_F(SymTest, UnknownNamesGiveNothingAndAreNotCached) {
    EXPECT_FALSE(Sym::png("no-such-icon-anywhere"));
    EXPECT_TRUE(Sym::cache().empty());
    EXPECT_FALSE(Sym::png("../etc/passwd"));
    // Installed later, the same name is found: the miss was not remembered.
    icon("hicolor/scalable/apps/no-such-icon-anywhere.svg", kWide);
    EXPECT_TRUE(Sym::png("no-such-icon-anywhere"));
}

TEST_F(SymTest, SecondSizeReturnsThePictureCachedAtTheFirst) {
    auto a = Sym::png("yusk.stamp", 96);
    auto b = Sym::png("yusk.stamp", 24);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(decoded(*b).w, 96);
    EXPECT_EQ(Sym::cache().size(), 1u);
}

TEST_F(SymTest, DesktopIconIsFittedTintedAndSymbolicPreferred) {
    icon("hicolor/scalable/apps/thing.svg", kWide);
    icon("Adwaita/symbolic/ui/thing-symbolic.svg", kWide);
    icon("hicolor/48x48/apps/dotted-name.png", "not a png");
    EXPECT_EQ(Sym::lookup("thing")->filename(), "thing-symbolic.svg");
    EXPECT_EQ(Sym::lookup("dotted.name")->filename(), "dotted-name.png");
    auto broken = Sym::png("dotted.name");  // an unreadable icon file: a known name, nothing drawn
    ASSERT_TRUE(broken);
    EXPECT_EQ(decoded(*broken).w, 96);
    Sym::cache().clear();

    // 40 × 20 scaled to the point size 76.8 on its larger side: 76.8 × 38.4, centred.
    auto b = Sym::image("thing", 96, Rgba{1, 0, 0, 1});
    ASSERT_TRUE(b);
    EXPECT_EQ(alpha(*b, 48, 48), 255);
    EXPECT_EQ(b->rgba[(48 * 96 + 48) * 4], 255);  // tinted red
    EXPECT_EQ(b->rgba[(48 * 96 + 48) * 4 + 1], 0);
    EXPECT_EQ(alpha(*b, 12, 48), 255);   // x from 9.6
    EXPECT_EQ(alpha(*b, 8, 48), 0);
    EXPECT_EQ(alpha(*b, 48, 31), 255);   // y from 28.8
    EXPECT_EQ(alpha(*b, 48, 27), 0);
    EXPECT_EQ(alpha(*b, 48, 68), 0);     // below 67.2
}

}  // namespace

namespace {

// The desktop's own icon theme: a symbolic Adwaita icon drawn in black inside the square.
TEST(SymSystem, DrawsAnIconOfTheInstalledTheme) {
    talvora::Sym::reset();
    const auto file = talvora::Sym::lookup("edit-copy");
    if (!file) GTEST_SKIP() << "no icon theme with edit-copy installed (adwaita-icon-theme)";
    EXPECT_NE(file->filename().string().find("-symbolic"), std::string::npos) << *file;
    auto png = talvora::Sym::png("edit-copy");
    ASSERT_TRUE(png);
    auto b = talvora::Img::cg(*png);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->w, 96);
    size_t inked = 0;
    bool edgeClear = true;
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x) {
            const uint8_t* p = &b->rgba[(size_t(y) * 96 + x) * 4];
            if (p[3] > 128) {
                ++inked;
                EXPECT_LT(p[0], 40);
            }
            // The icon fills at most the point size 76.8 centred: a margin of 9.6 pixels stays clear.
            if ((x < 9 || x > 86 || y < 9 || y > 86) && p[3]) edgeClear = false;
        }
    EXPECT_GT(inked, 300u);
    EXPECT_TRUE(edgeClear);
    talvora::Sym::reset();
}

}  // namespace
