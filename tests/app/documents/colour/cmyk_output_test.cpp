// "color.encodeCMYK": CMYK TIFF and JPEG files read by tiffinfo, ImageMagick, exiftool and PIL, their
// pixels against tificc's direct conversion of the same picture.
#include "colour_test_util.h"
#include "documents/colour/arguments.h"
#include "shell/img.h"

namespace talvora::ColorX {
namespace {

using namespace colour_test;

class ColourCMYKFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = sd_test::temp_dir("colour-cmyk");
        rgb = testRGB();
        Bitmap b{kW, kH, {}};
        for (size_t p = 0; p < rgb.size() / 3; ++p) {
            b.rgba.insert(b.rgba.end(), {uint8_t(rgb[p * 3]), uint8_t(rgb[p * 3 + 1]), uint8_t(rgb[p * 3 + 2]), 255});
        }
        png = *Img::png(b);
        put(dir / "in.rgb", rgb);
        EXPECT_EQ(peer("tiff " + q(dir / "in.rgb") + " " + std::to_string(kW) + " " + std::to_string(kH) + " " +
                       q(dir / "in.tif")),
                  "");
    }
    // Writes the reply's file and answers its path.
    fs::path encode(const Dict& extra, const char* name) {
        Dict args{{"png", base64Encode(png)}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        const Dict reply = encodeCMYK(args, std::nullopt);
        EXPECT_TRUE(reply["ok"].get<bool>()) << reply;
        if (!reply["ok"].get<bool>()) return {};
        const std::string file = bytesOf(reply, "data");
        EXPECT_EQ(reply["bytes"], file.size());
        EXPECT_EQ(reply["profile"], description(profile(extra.value("cmyk", std::string("generic-cmyk")), {})));
        put(dir / name, file);
        return dir / name;
    }
    // The inks of a CMYK file, read by PIL.
    std::string inks(const fs::path& file) {
        EXPECT_EQ(peer("raw " + q(file) + " " + q(file.string() + ".cmyk")), "");
        return get(file.string() + ".cmyk");
    }
    // tificc's direct conversion of the picture (perceptual; -b for LittleCMS's compensation).
    std::string tificc(const std::string& flags) {
        const fs::path out = dir / "tificc.tif";
        EXPECT_EQ(run("tificc -c0 " + flags + " -i " + q(kSRGB) + " -o " + q(kGenericCMYK) + " " + q(dir / "in.tif") + " " +
                      q(out) + " >/dev/null 2>&1 && echo done"),
                  "done\n");
        return inks(out);
    }
    fs::path dir;
    std::string rgb, png;
};

TEST_F(ColourCMYKFile, DefaultsGiveAnLzwTiffOfTheGenericProfile) {
    const fs::path tif = encode(Dict::object(), "default.tif");
    const std::string info = run("tiffinfo " + q(tif) + " 2>&1");
    for (const char* want : {"Photometric Interpretation: separated", "Compression Scheme: LZW",
                             "Resolution: 72, 72 pixels/inch", "Software: TALVORA", "ICC Profile: <present>",
                             "Samples/Pixel: 4", "Bits/Sample: 8", "InkSet: 1"})
        EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
    EXPECT_EQ(run("exiftool -s3 -ICC_Profile:ProfileDescription " + q(tif)), description(profile("generic-cmyk", {})) + "\n");
    const std::string im = run("/usr/bin/identify -verbose " + q(tif) + " 2>&1");
    EXPECT_NE(im.find("Colorspace: CMYK"), std::string::npos) << im;
    EXPECT_NE(im.find("Resolution: 72x72"), std::string::npos);
    // The lattice's trilinear interpolation errs by a few levels near the gamut's folds.
    const std::string ours = inks(tif), theirs = tificc("-t0");
    const int diff = maxDiff(ours, theirs);
    const double share = shareWithin(ours, theirs, 2);
    std::printf("TIFF through the lattice against tificc: max %d/255, %.2f %% within 2\n", diff, share * 100);
    EXPECT_LE(diff, 5);  // measured 4
    EXPECT_GE(share, 0.99);
}

TEST_F(ColourCMYKFile, RelativeWithCompensationAndResolution) {
    const fs::path tif = encode(Dict{{"intent", "relative"}, {"ppi", 300}}, "relative.tif");
    EXPECT_NE(run("tiffinfo " + q(tif) + " 2>&1").find("Resolution: 300, 300 pixels/inch"), std::string::npos);
    // Against the direct conversion of the same scaling (the lattice's interpolation only).
    const Dict direct = convert(Dict{{"w", rgb.size() / 3}, {"pixels", base64Encode(rgb)}, {"depth", "u8"},
                                     {"from", kSRGB}, {"to", "generic-cmyk"}, {"intent", "relative"}},
                                std::nullopt);
    const std::string ours = inks(tif);
    const int diff = maxDiff(ours, bytesOf(direct));
    const double share = shareWithin(ours, bytesOf(direct), 2);
    std::printf("relative+bpc TIFF against the direct conversion: max %d/255, %.2f %% within 2\n", diff, share * 100);
    EXPECT_LE(diff, 4);  // measured 3
    EXPECT_GE(share, 0.99);
    const int lcms = maxDiff(ours, tificc("-t1 -b"));
    std::printf("relative+bpc TIFF against tificc -b: max %d/255\n", lcms);
    EXPECT_LE(lcms, 8);
    for (const auto& [ppi, want] : {std::pair{0, "1, 1"}, {-5, "1, 1"}})
        EXPECT_NE(run("tiffinfo " + q(encode(Dict{{"ppi", ppi}}, "low.tif")) + " 2>&1").find(std::string("Resolution: ") + want),
                  std::string::npos)
            << ppi;
}

TEST_F(ColourCMYKFile, Jpeg) {
    const fs::path jpg = encode(Dict{{"fmt", "jpeg"}, {"ppi", 300}}, "out.jpg");
    const std::string im = run("/usr/bin/identify -verbose " + q(jpg) + " 2>&1");
    EXPECT_NE(im.find("Colorspace: CMYK"), std::string::npos) << im;
    EXPECT_NE(im.find("Quality: 100"), std::string::npos);
    EXPECT_NE(im.find("Resolution: 300x300"), std::string::npos);
    EXPECT_EQ(run("exiftool -s3 -ICC_Profile:ProfileDescription " + q(jpg)), description(profile("generic-cmyk", {})) + "\n");
    const int diff = maxDiff(inks(jpg), tificc("-t0"));
    std::printf("JPEG (quality 1) against tificc: max %d/255\n", diff);
    EXPECT_LE(diff, 12);
    for (const auto& [quality, want] : {std::pair{0.0, "Quality: 5\n"}, {3.0, "Quality: 100\n"}, {0.5, "Quality: 50\n"}})
        EXPECT_NE(run("/usr/bin/identify -verbose " + q(encode(Dict{{"fmt", "jpeg"}, {"quality", quality}}, "q.jpg")))
                      .find(want),
                  std::string::npos)
            << quality;
    // Only "jpeg" itself names JPEG.
    EXPECT_NE(run("tiffinfo " + q(encode(Dict{{"fmt", "JPEG"}}, "caps.tif")) + " 2>&1").find("separated"),
              std::string::npos);
}

// A photograph (scikit-image's coffee cup, 400 × 600) through the lattice against tificc's direct
// conversion of the same pixels; an embedded Display P3 profile is not used (the values are taken as
// sRGB), and a grey PNG converts as the RGB picture of the same values.
TEST_F(ColourCMYKFile, PhotographAndTaggedPictures) {
    const fs::path dir = sd_test::temp_dir("colour-photo");
    const std::string coffee = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
    if (!fs::exists(coffee)) GTEST_SKIP() << coffee << " is not installed";
    put(dir / "p3.icc", *bytes(profile("p3", {})));
    // the photograph as raw RGB and as an RGB TIFF for tificc; the same pixels tagged with P3; a grey
    // version and its RGB twin
    ASSERT_EQ(run("/usr/bin/python3 -c \"import sys; from PIL import Image; d = sys.argv[2]; "
                  "i = Image.open(sys.argv[1]).convert('RGB'); i.save(d + '/photo.tif'); i.save(d + '/photo.png'); "
                  "i.save(d + '/tagged.png', icc_profile=open(d + '/p3.icc', 'rb').read()); "
                  "g = i.convert('L'); g.save(d + '/grey.png'); g.convert('RGB').save(d + '/grey-rgb.png'); "
                  "print(Image.open(d + '/tagged.png').mode, 'icc_profile' in Image.open(d + '/tagged.png').info)\" " +
                  q(coffee) + " " + q(dir)),
              "RGB True\n");
    const auto inksOf = [&](const std::string& name) {
        const Dict reply = encodeCMYK(Dict{{"png", base64Encode(get(dir / (name + ".png")))}}, std::nullopt);
        EXPECT_TRUE(reply["ok"].get<bool>()) << name;
        put(dir / (name + ".cmyk.tif"), bytesOf(reply, "data"));
        return inks(dir / (name + ".cmyk.tif"));
    };
    const std::string photo = inksOf("photo");
    ASSERT_EQ(run("tificc -c0 -t0 -i " + q(kSRGB) + " -o " + q(kGenericCMYK) + " " + q(dir / "photo.tif") + " " +
                  q(dir / "tificc.tif") + " >/dev/null 2>&1 && echo done"),
              "done\n");
    const std::string theirs = inks(dir / "tificc.tif");
    // "color.convert" converts each pixel directly: exactly tificc's inks
    const std::string rgbBytes = run("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                     "sys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())\" " + q(dir / "photo.png"));
    const Dict direct = convert(Dict{{"w", rgbBytes.size() / 3}, {"pixels", base64Encode(rgbBytes)}, {"depth", "u8"},
                                     {"from", kSRGB}, {"to", "generic-cmyk"}},
                                std::nullopt);
    EXPECT_EQ(maxDiff(bytesOf(direct), theirs), 0);
    // the lattice's trilinear interpolation falls short where an ink saturates between two lattice points
    // (yellow of the orange tones: 252 for 255)
    const int diff = maxDiff(photo, theirs);
    const double share = shareWithin(photo, theirs, 2);
    std::printf("photograph through the lattice against tificc: max %d/255, %.3f %% within 2\n", diff, share * 100);
    EXPECT_LE(diff, 8);  // measured 6
    EXPECT_GE(share, 0.999);  // measured 99.96 %
    EXPECT_EQ(inksOf("tagged"), photo);
    EXPECT_EQ(inksOf("grey"), inksOf("grey-rgb"));
}

TEST(ColourCMYK, PixelsAndFailures) {
    // A transparent picture is white; 0 and 255 fall on the lattice's ends.
    Bitmap clear{2, 1, {0, 0, 0, 0, 255, 255, 255, 255}};
    const Dict reply = encodeCMYK(Dict{{"png", base64Encode(*Img::png(clear))}}, std::nullopt);
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply;
    const auto white = xform({1, 1, 1, 0, 0, 0}, 2, profile("srgb", {}), profile("generic-cmyk", {}), "perceptual", true);
    const std::string png = *Img::png(Bitmap{2, 1, {255, 255, 255, 255, 0, 0, 0, 255}});
    put(sd_test::temp_dir("colour-px") / "a.tif", bytesOf(reply, "data"));
    const std::string inks = run("/usr/bin/python3 -c \"from PIL import Image; import sys; "
                                 "sys.stdout.write(' '.join(map(str, Image.open(sys.argv[1]).tobytes())))\" " +
                                 q(sd_test::temp_dir("colour-px") / "a.tif"));
    std::string want;
    for (int i = 0; i < 8; ++i) want += (i ? " " : "") + std::to_string(Args::unit8((*white)[size_t(i % 4)]));
    EXPECT_EQ(inks, want);
    const Dict ends = encodeCMYK(Dict{{"png", base64Encode(png)}}, std::nullopt);
    put(sd_test::temp_dir("colour-px") / "b.tif", bytesOf(ends, "data"));
    std::string endsWant;
    for (int i = 0; i < 8; ++i) endsWant += (i ? " " : "") + std::to_string(Args::unit8((*white)[size_t(i)]));
    EXPECT_EQ(run("/usr/bin/python3 -c \"from PIL import Image; import sys; "
                  "sys.stdout.write(' '.join(map(str, Image.open(sys.argv[1]).tobytes())))\" " +
                  q(sd_test::temp_dir("colour-px") / "b.tif")),
              endsWant);

    const std::string ok = base64Encode(png);
    const struct {
        Dict args;
        const char* msg;
    } cases[] = {
        {Dict::object(), kNoPicture},
        {{{"png", 5}}, kNoPicture},
        {{{"png", "not base64!"}}, kNoPicture},
        {{{"png", base64Encode("not a picture")}}, kNoPicture},
        {{{"png", ok}, {"cmyk", "srgb"}}, kBadCMYKProfile},
        {{{"png", ok}, {"from", "nope"}}, kBadCMYKProfile},
        {{{"png", ok}, {"cmyk", "/no/such.icc"}}, kBadCMYKProfile},
        {{{"png", ok}, {"from", "generic-cmyk"}}, kNoCMYKConversion},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeCMYK(c.args, std::nullopt), fail(c.msg)) << c.args;
}

}  // namespace
}  // namespace talvora::ColorX
