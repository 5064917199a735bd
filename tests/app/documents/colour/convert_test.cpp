// "color.convert": black-point scaling against an independent computation (PIL ImageCms for the Lab
// legs) and LittleCMS's own compensation, and the command's edge cases.
#include <nlohmann/json.hpp>

#include <chrono>

#include "colour_test_util.h"
#include "documents/colour/arguments.h"
#include "support/peak_memory.h"

namespace talvora::ColorX {
namespace {

using namespace colour_test;

// sRGB bytes converted with "u8" to the generic CMYK profile.
std::string toCMYK(const std::string& rgb, const std::string& intent, bool bpc) {
    const Dict reply = convert(Dict{{"w", rgb.size() / 3}, {"pixels", base64Encode(rgb)}, {"depth", "u8"},
                                    {"from", kSRGB}, {"to", "generic-cmyk"}, {"intent", intent}, {"bpc", bpc}},
                               std::nullopt);
    EXPECT_TRUE(reply["ok"].get<bool>()) << reply;
    EXPECT_EQ(reply["ch"], 4);
    return reply["ok"].get<bool>() ? bytesOf(reply) : std::string();
}

class ColourBlackPoint : public ::testing::Test {
protected:
    void SetUp() override {
        dir = sd_test::temp_dir("colour-bpc");
        rgb = testRGB();
        put(dir / "in.rgb", rgb);
    }
    fs::path dir;
    std::string rgb;
};

// The peer's scaling of the same colours: "bpcf" (double-precision legs) or "bpc" (8-bit ImageCms legs).
std::string peerScaling(const fs::path& dir, const char* mode, nlohmann::json* blacks) {
    const std::string out = peer(std::string(mode) + " " + q(kSRGB) + " " + q(kGenericCMYK) + " " + q(dir / "in.rgb") +
                                 " " + std::to_string(kW) + " " + std::to_string(kH) + " " + q(dir / "peer.cmyk"));
    EXPECT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    if (out.rfind("FAILED", 0) == 0) return {};
    *blacks = nlohmann::json::parse(out);
    return get(dir / "peer.cmyk");
}

TEST_F(ColourBlackPoint, RelativeWithCompensationEqualsTheIndependentScaling) {
    const std::string ours = toCMYK(rgb, "relative", true);
    nlohmann::json blacks;
    const std::string exact = peerScaling(dir, "bpcf", &blacks);
    EXPECT_NEAR(blackY(profile(kSRGB, std::nullopt), "relative"), blacks["ys"].get<double>(), 1e-6);
    EXPECT_NEAR(blackY(profile("generic-cmyk", std::nullopt), "relative"), blacks["yd"].get<double>(), 1e-6);
    EXPECT_GT(blacks["yd"].get<double>(), 0.005);  // the printer's black is not zero: scaling happens
    const int diff = maxDiff(ours, exact);
    std::printf("relative+bpc against the independent scaling (double legs): max %d/255\n", diff);
    EXPECT_LE(diff, 1);

    // With 8-bit Lab legs (PIL ImageCms) the Lab quantisation shows in dark and saturated colours.
    const std::string eight = peerScaling(dir, "bpc", &blacks);
    EXPECT_NEAR(blackY(profile("generic-cmyk", std::nullopt), "relative"), blacks["yd"].get<double>(), 2e-3);
    const int diff8 = maxDiff(ours, eight);
    size_t within2 = 0;
    for (size_t i = 0; i < ours.size() && ours.size() == eight.size(); ++i)
        within2 += std::abs(int(static_cast<unsigned char>(ours[i])) - int(static_cast<unsigned char>(eight[i]))) <= 2;
    std::printf("relative+bpc against the 8-bit ImageCms scaling: max %d/255, %zu of %zu samples within 2\n", diff8,
                within2, ours.size());
    EXPECT_LE(diff8, 8);
    EXPECT_GE(within2 * 100, ours.size() * 95);  // measured 96.6 %

    const int plain = maxDiff(ours, toCMYK(rgb, "relative", false));
    std::printf("relative+bpc against relative alone: max %d/255\n", plain);
    EXPECT_GT(plain, 20);
}

TEST_F(ColourBlackPoint, LittleCmsOwnCompensationIsClose) {
    const std::string out = peer("plain " + q(kSRGB) + " " + q(kGenericCMYK) + " " + q(dir / "in.rgb") + " " +
                                 std::to_string(kW) + " " + std::to_string(kH) + " " + q(dir / "lcms.cmyk") + " 1 1");
    ASSERT_EQ(out, "");
    const int diff = maxDiff(toCMYK(rgb, "relative", true), get(dir / "lcms.cmyk"));
    std::printf("relative+bpc against LittleCMS's own compensation: max %d/255\n", diff);
    EXPECT_LE(diff, 8);  // measured 5
    // tificc (LittleCMS's own compensation, -b) agrees with the same transform through PIL.
    ASSERT_EQ(peer("tiff " + q(dir / "in.rgb") + " " + std::to_string(kW) + " " + std::to_string(kH) + " " +
                   q(dir / "in.tif")),
              "");
    ASSERT_EQ(run("tificc -t1 -b -i " + q(kSRGB) + " -o " + q(kGenericCMYK) + " " + q(dir / "in.tif") + " " +
                  q(dir / "tificc.tif") + " >/dev/null 2>&1 && echo done"),
              "done\n");
    ASSERT_EQ(peer("raw " + q(dir / "tificc.tif") + " " + q(dir / "tificc.cmyk")), "");
    EXPECT_LE(maxDiff(get(dir / "tificc.cmyk"), get(dir / "lcms.cmyk")), 1);
}

TEST_F(ColourBlackPoint, PerceptualAndAbsoluteIgnoreCompensation) {
    for (const char* intent : {"perceptual", "absolute"})
        EXPECT_EQ(toCMYK(rgb, intent, true), toCMYK(rgb, intent, false)) << intent;
    // Same black points (sRGB to sRGB): a direct conversion.
    const Profile s = profile("srgb", std::nullopt);
    const std::vector<float> px = {0.1f, 0.5f, 0.9f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(xform(px, 2, s, s, "relative", true), xform(px, 2, s, s, "relative", false));
    // An unknown intent converts perceptually, yet takes the Lab path of compensation.
    const Profile cmyk = profile("generic-cmyk", std::nullopt);
    const auto odd = xform(px, 2, s, cmyk, "vivid", true), perceptual = xform(px, 2, s, cmyk, "perceptual", false);
    ASSERT_TRUE(odd && perceptual);
    EXPECT_NE(*odd, *perceptual);
    EXPECT_EQ(xform(px, 2, s, cmyk, "vivid", false), perceptual);
}

Dict request(Dict extra) {
    Dict r{{"w", 2}, {"pixels", floats({0.2f, 0.4f, 0.6f, 1.0f, 1.0f, 1.0f})}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

TEST(ColourConvert, EdgeCases) {
    const std::string five = floats(std::vector<float>(15, 0.5f));
    const std::string rgba = base64Encode(std::string("\x10\x80\xF0\x07\xFF\x00\x00\x80", 8));
    struct Case {
        const char* what;
        Dict args;
        Dict want;  // keys the reply must hold with these values
    } cases[] = {
        {"h 0", {{"w", 5}, {"h", 0}, {"pixels", five}}, {{"ok", true}, {"ch", 3}, {"space", "RGB "}}},
        {"h 1", {{"w", 5}, {"h", 1}, {"pixels", five}}, {{"ok", true}, {"ch", 3}}},
        {"h -3", {{"w", 5}, {"h", -3}, {"pixels", five}}, {{"ok", true}, {"ch", 3}}},
        {"w fraction", {{"w", 5.9}, {"pixels", five}}, {{"ok", true}}},
        {"no w", {{"pixels", five}}, fail(kNoPixels)},
        {"w text", {{"w", "5"}, {"pixels", five}}, fail(kNoPixels)},
        {"no pixels", {{"w", 5}}, fail(kNoPixels)},
        {"pixels not Base64", {{"w", 1}, {"pixels", "AAA A"}}, fail(kNoPixels)},
        {"data address", {{"w", 1}, {"pixels", "data:x;base64," + five}}, fail(kNoPixels)},
        {"bad from", request({{"from", "SRGB"}}), fail(kBadProfile)},
        {"bad to", request({{"to", "nope"}}), fail(kBadProfile)},
        {"f32 extra bytes", {{"w", 1}, {"pixels", base64Encode(std::string(15, '\0'))}}, {{"ok", true}}},
        {"f32 one byte short", {{"w", 1}, {"pixels", base64Encode(std::string(11, '\0'))}}, fail(kTooFewPixels)},
        {"f32 mismatch", {{"w", 1}, {"ch", 4}, {"pixels", floats({0, 0, 0, 0})}},
         fail("The pixels do not match the source profile (4 channels, the profile has 3).")},
        {"u8 ch 2", {{"w", 1}, {"depth", "u8"}, {"ch", 2}, {"pixels", base64Encode("abc")}}, fail(kTooFewPixels)},
        {"u8 short", {{"w", 2}, {"depth", "u8"}, {"pixels", base64Encode("abcde")}}, fail(kTooFewPixels)},
        {"u8 from CMYK", {{"w", 1}, {"depth", "u8"}, {"from", "generic-cmyk"}, {"pixels", base64Encode("abc")}},
         fail(kNoConversion)},
        {"u8 from grey", {{"w", 1}, {"depth", "u8"}, {"from", "gray"}, {"pixels", base64Encode("abc")}},
         fail(kNoConversion)},
        {"u8 to grey", {{"w", 2}, {"depth", "u8"}, {"to", "gray"}, {"pixels", base64Encode("abcdef")}},
         {{"ok", true}, {"ch", 1}, {"space", "GRAY"}}},
        {"u8 RGBA to P3", {{"w", 2}, {"depth", "u8"}, {"ch", 4}, {"to", "p3"}, {"pixels", rgba}},
         {{"ok", true}, {"ch", 4}}},
        {"u8 RGBA to CMYK", {{"w", 2}, {"depth", "u8"}, {"ch", 4}, {"to", "generic-cmyk"}, {"pixels", rgba}},
         {{"ok", true}, {"ch", 4}, {"space", "CMYK"}}},
        {"back", request({{"to", "generic-cmyk"}, {"back", "srgb"}}), {{"ok", true}, {"ch", 3}, {"space", "RGB "}}},
        {"back to Lab", request({{"back", "lab"}}), {{"ok", true}, {"ch", 3}, {"space", "Lab "}}},
    };
    for (const Case& c : cases) {
        const Dict got = convert(c.args, std::nullopt);
        for (auto& [k, v] : c.want.items()) EXPECT_EQ(got.value(k, Dict()), v) << c.what << ": " << got;
    }
}

TEST(ColourConvert, PixelsOfTheReplies) {
    // u8 RGBA keeps every alpha byte as sent; CMYK answers four inks without alpha.
    const std::string rgba("\x10\x80\xF0\x07\xFF\x00\x00\x80", 8);
    const Dict p3 = convert(Dict{{"w", 2}, {"depth", "u8"}, {"ch", 4}, {"to", "p3"}, {"pixels", base64Encode(rgba)}},
                            std::nullopt);
    const std::string out = bytesOf(p3);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[3], '\x07');
    EXPECT_EQ(out[7], '\x80');
    const Dict cmyk = convert(
        Dict{{"w", 2}, {"depth", "u8"}, {"ch", 4}, {"to", "generic-cmyk"}, {"pixels", base64Encode(rgba)}}, std::nullopt);
    const std::vector<float> f = *xform({16 / 255.f, 128 / 255.f, 240 / 255.f, 1, 0, 0}, 2, profile("srgb", {}),
                                        profile("generic-cmyk", {}), "perceptual", true);
    const std::string inks = bytesOf(cmyk);
    ASSERT_EQ(inks.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(static_cast<unsigned char>(inks[i]), Args::unit8(f[i])) << i;

    // A back id that names no profile answers as without it.
    EXPECT_EQ(convert(request({{"to", "generic-cmyk"}, {"back", "/no/such.icc"}}), std::nullopt),
              convert(request({{"to", "generic-cmyk"}}), std::nullopt));
    // Back: sRGB → CMYK → sRGB stays near the colours sent.
    const auto round = floatsOf(convert(request({{"to", "generic-cmyk"}, {"back", "srgb"}, {"intent", "relative"}}),
                                        std::nullopt));
    ASSERT_EQ(round.size(), 6u);
    EXPECT_NEAR(round[0], 0.2f, 0.06f);
    EXPECT_NEAR(round[5], 1.0f, 0.02f);
    // Lab out in the encoded form: white is (1, 128/255, 128/255).
    const auto lab = floatsOf(convert(request({{"to", "lab"}, {"intent", "relative"}}), std::nullopt));
    EXPECT_NEAR(lab[3], 1.0f, 1e-3f);
    EXPECT_NEAR(lab[4], 128.0f / 255.0f, 1e-3f);
    EXPECT_NEAR(lab[5], 128.0f / 255.0f, 1e-3f);
}

TEST(ColourConvert, ByteRounding) {
    const struct {
        double v;
        int want;
    } cases[] = {{1.002, 255}, {-0.01, 0}, {0.5, 128}, {0.498, 127}, {1.0, 255}, {0.0, 0}, {0.5 / 255.0, 1}};
    for (const auto& c : cases) EXPECT_EQ(Args::unit8(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace talvora::ColorX

namespace talvora::ColorX {
namespace {

// A request just below the bridge's 64 MiB (4.2 million pixels of 32-bit RGB, 63.75 MiB of Base64) is converted a
// strip at a time: the memory of the whole run stays near the answer's own size, and the answer has the
// bits a conversion of all the pixels at once gives.
TEST(ColourConvert, ARequestNearTheCapIsConvertedInStrips) {
    const size_t w = 2048, h = 2040, n = w * h;
    std::vector<float> pixels(n * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float((i * 7919) % 1000) / 999.0f;
    Dict args{{"w", w}, {"h", h}, {"to", "p3"}, {"intent", "relative"}};
    args["pixels"] = floats(pixels);
    ASSERT_GT(args["pixels"].get_ref<const std::string&>().size(), size_t(60) << 20);
    sd_test::reset_peak();
    const double before = sd_test::peak_tree_mb();
    const auto start = std::chrono::steady_clock::now();
    const Dict got = convert(args, std::nullopt);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const double peak = sd_test::peak_tree_mb();
    std::printf("%zu pixels converted in %lld ms, peak %.0f MB (%.0f MB before)\n", n,
                static_cast<long long>(ms.count()), peak, before);
    ASSERT_EQ(got["ok"], true) << got.value("error", "");
    // The answer's Base64 (64 MB) and a few strips.
    EXPECT_LT(peak - before, 100.0);
    args = Dict();
    const std::vector<float> all = *xform(pixels, n, profile("srgb", std::nullopt), profile("p3", std::nullopt), "relative", true);
    const std::vector<float> strips = floatsOf(got);
    ASSERT_EQ(strips.size(), all.size());
    EXPECT_EQ(std::memcmp(strips.data(), all.data(), all.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace talvora::ColorX
