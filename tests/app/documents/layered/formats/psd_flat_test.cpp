// The flat picture of Photoshop files whose layers do not open: files ImageMagick writes in every colour
// mode and depth it has (CMYK also through a profile the file carries), against the picture it wrote;
// bitmap and 32-bit files assembled here; our own transparent files; and damaged or oversized files,
// which give nothing.
#include "documents/layered/compose.h"
#include "documents/layered/psd_flat.h"
#include "documents/layered/psd_reader.h"
#include "documents/layered/psd_writer.h"

#include "app/documents/layered/layered_test_util.h"
#include "app/documents/layered/psd_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace talvora::PSD {
namespace {

namespace fs = std::filesystem;
using namespace test;

Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#define SRGB_ICC "/usr/share/color/icc/colord/sRGB.icc"
#define CMYK_ICC "/usr/share/color/icc/ghostscript/default_cmyk.icc"

TEST(PsdFlat, ImageMagickFilesOfEveryModeAgainstThePictureItWrote) {
    if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is missing (scripts/setup.sh installs it)";
    if (!fs::exists(SRGB_ICC) || !fs::exists(CMYK_ICC)) GTEST_SKIP() << "colord's and Ghostscript's profiles are missing";
    const fs::path dir = sd_test::temp_dir("psd-flat");
    const struct {
        const char* name;
        const char* make;  // ImageMagick options between the picture and the file
        const char* back = "-colorspace sRGB";  // and from the written picture to sRGB
        int tolerance = 1;
    } cases[] = {
        {"cmyk.psd", "-colorspace CMYK -depth 8"},
        // Through a CMYK profile, which the file carries; back through it by LittleCMS in ImageMagick.
        {"cmyk-profile.psd", "-profile " SRGB_ICC " -profile " CMYK_ICC " -depth 8", "-intent Perceptual -profile " SRGB_ICC, 1},
        {"cmyk16.psd", "-colorspace CMYK -depth 16"},
        {"grey.psd", "-colorspace Gray -depth 8"},
        {"grey16.psd", "-colorspace Gray -depth 16"},
        {"indexed.psd", "-colors 16 -type Palette -depth 8"},
        {"rgb16.psd", "-depth 16"},
        {"large.psb", "-depth 8"},
        {"large16.psb", "-depth 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name, want = dir / "want.rgba";
        const std::string format = fs::path(c.name).extension() == ".psb" ? "PSB:" : "";
        // The picture ImageMagick wrote, converted to sRGB in memory (its reader refuses its own indexed files).
        ASSERT_EQ(run_peer("/usr/bin/convert -size 23x9 gradient:'#ff8000-#2040c0' " + std::string(c.make) + " -write '" +
                           format + file.string() + "' " + c.back + " -alpha off -depth 8 'rgba:" + want.string() +
                           "' 2>&1"),
                  "");
        const auto got = flatPicture(file_bytes(file));
        ASSERT_TRUE(got);
        // Whole, in every mode and depth and as a large document: not taken for a damaged file.
        const auto damaged = damage(file_bytes(file));
        EXPECT_FALSE(damaged) << damaged->why;
        ASSERT_EQ(got->w, 23);
        ASSERT_EQ(got->h, 9);
        const Bytes expected = file_bytes(want);
        ASSERT_EQ(got->rgba.size(), expected.size());
        int off = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            if (std::abs(int(got->rgba[i]) - int(expected[i])) > c.tolerance && off++ < 4) {
                ADD_FAILURE() << "byte " << i << ": " << int(got->rgba[i]) << " vs ImageMagick " << int(expected[i]);
            }
        }
        EXPECT_EQ(off, 0);
    }
}

TEST(PsdFlat, BitmapAnd32BitFiles) {
    // 10 × 1 bitmap: bits 1 are black, rows padded to whole bytes.
    FixFile bitmap;
    bitmap.w = 10, bitmap.h = 1, bitmap.depth = 1, bitmap.mode = 0, bitmap.channels = 1;
    bitmap.merged = {hex({0b10100000, 0b01000000})};
    const auto b = flatPicture(bitmap.bytes());
    ASSERT_TRUE(b);
    Bytes grey;
    for (size_t i = 0; i < b->rgba.size(); i += 4) grey.push_back(b->rgba[i]);
    EXPECT_EQ(grey, hex({0, 255, 0, 255, 255, 255, 255, 255, 255, 0}));

    // 32-bit greyscale: linear light through the sRGB curve (0.5 is 188), clamped.
    FixFile floats;
    floats.w = 4, floats.h = 1, floats.depth = 32, floats.mode = 1, floats.channels = 1;
    W plane;
    for (float v : {0.0f, 0.5f, 1.0f, 2.0f}) plane.u32(std::bit_cast<uint32_t>(v));
    floats.merged = {plane.d};
    const auto f = flatPicture(floats.bytes());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rgba, hex({0, 0, 0, 255, 188, 188, 188, 255, 255, 255, 255, 255, 255, 255, 255, 255}));
}

// Our own files: the merged picture comes back with the white matte taken out, so within 2 of what was
// written where the alpha is at least 128 (the matte's rounding, divided by the alpha), and black where
// it is 0.
TEST(PsdFlat, OurTransparentFileComesBackUnmatted) {
    constexpr int w = 16, h = 8;
    Bytes merged(size_t(w) * h * 4);
    for (int i = 0; i < w * h; ++i) {
        uint8_t* p = &merged[size_t(i) * 4];
        p[0] = uint8_t(i * 2), p[1] = uint8_t(255 - i), p[2] = 90, p[3] = i < 8 ? 0 : uint8_t(128 + i % 128);
    }
    // One layer: the layer count is negative, which makes the fourth channel the transparency.
    std::vector<Layer> one(1);
    one[0].rgba.assign(size_t(w) * h * 4, 255);
    const auto got = flatPicture(write(w, h, one, merged));
    ASSERT_TRUE(got);
    for (size_t i = 0; i < merged.size(); ++i) {
        const uint8_t a = merged[i | 3];
        const int want = a == 0 && i % 4 != 3 ? 0 : merged[i];
        EXPECT_LE(std::abs(int(got->rgba[i]) - want), 2) << "byte " << i;
    }
}

TEST(PsdFlat, DamagedOrOversizedFilesGiveNothing) {
    FixFile ok;
    ok.merged = {Bytes(16, 10), Bytes(16, 20), Bytes(16, 30)};
    const Bytes good = ok.bytes();
    ASSERT_TRUE(flatPicture(good));
    // Every cut short of the whole file.
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(flatPicture(std::span(good.data(), n))) << n;

    const struct {
        const char* what;
        std::function<void(FixFile&)> change;
    } cases[] = {
        {"Lab", [](FixFile& f) { f.mode = 9; }},
        {"fewer channels than the mode has", [](FixFile& f) { f.channels = 2; }},
        {"ZIP", [](FixFile& f) { f.mergedCompression = 2; }},
        {"12-bit", [](FixFile& f) { f.depth = 12; }},
        {"a bitmap of 8 bits", [](FixFile& f) { f.mode = 0, f.channels = 1; }},
        {"indexed without its colour table", [](FixFile& f) { f.mode = 2, f.channels = 1; }},
        {"width 30,001", [](FixFile& f) { f.w = 30001; }},
    };
    for (const auto& c : cases) {
        FixFile f = ok;
        c.change(f);
        EXPECT_FALSE(flatPicture(f.bytes())) << c.what;
    }
    // A picture of more pixels than allowed is refused before it is decoded: 30,000 × 30,000 claimed.
    FixFile huge;
    huge.w = huge.h = 30000;
    EXPECT_FALSE(flatPicture(huge.bytes()));
    EXPECT_FALSE(flatPicture(good, 15));
    EXPECT_TRUE(flatPicture(good, 16));

    // PackBits: twelve rows (three channels of four) of a repeat of 4; then a literal longer than its
    // row's data, and a row count past the end of the file.
    W rle;
    for (int i = 0; i < 12; ++i) rle.u16(2);
    for (int i = 0; i < 12; ++i) rle.bytes(hex({0xFD, 7}));
    FixFile packed = ok;
    packed.merged = {rle.d};
    packed.mergedCompression = 1;
    Bytes bytes = packed.bytes();
    const auto plain = flatPicture(bytes);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->rgba[0], 7);
    EXPECT_EQ(plain->rgba[3], 255);
    Bytes literal = bytes;
    literal[literal.size() - 2] = 5;
    EXPECT_FALSE(flatPicture(literal));
    Bytes past = bytes;
    past[past.size() - 2 * 12 - 1] = 200;  // the last row's count
    EXPECT_FALSE(flatPicture(past));
}

// Random byte changes of a file with layers and a PackBits merged picture: a picture of the claimed size
// or nothing, never a read outside the file.
TEST(PsdFlat, RandomDamageGivesAPictureOrNothing) {
    constexpr int w = 20, h = 12;
    Bytes merged(size_t(w) * h * 4);
    for (size_t i = 0; i < merged.size(); ++i) merged[i] = uint8_t(i % 4 == 3 ? 100 + i % 150 : i * 7);
    std::vector<Layer> one(1);
    one[0].rgba = merged;
    const Bytes file = write(w, h, one, merged);
    Lcg next{0x2545F4914F6CDD1Dull};
    int decoded = 0;
    for (int round = 0; round < 2000; ++round) {
        Bytes b = file;
        for (int k = 1 + int(next() % 3); k > 0; --k) b[next() % b.size()] = static_cast<uint8_t>(next());
        if (const auto got = flatPicture(b)) {
            ASSERT_EQ(got->rgba.size(), size_t(got->w) * size_t(got->h) * 4);
            ++decoded;
        }
    }
    EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace talvora::PSD
