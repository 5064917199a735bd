// Named profiles, "color.icc", the scan of the profile folders and its cache.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <set>

#include "colour_test_util.h"

namespace talvora::ColorX {
namespace {

using namespace colour_test;

TEST(ColourProfiles, NamedIdsResolveToTheChosenProfiles) {
    const auto pil = nlohmann::json::parse(peer("describe " + kSRGB + " " + kGenericCMYK +
                                                " /usr/share/color/icc/colord/AdobeRGB1998.icc"
                                                " /usr/share/color/icc/colord/AppleRGB.icc"));
    struct Case {
        const char* id;
        const char* space;
        std::string name;
    } cases[] = {
        {"srgb", "RGB ", pil[0]["name"]}, {"", "RGB ", pil[0]["name"]},
        {"p3", "RGB ", "Display P3"},      {"adobergb", "RGB ", pil[2]["name"]},
        {"applergb", "RGB ", pil[3]["name"]}, {"generic-cmyk", "CMYK", pil[1]["name"]},
        {"gray", "GRAY", "Generic Gray Gamma 2.2 Profile"}, {"lab", "Lab ", "Generic Lab Profile"},
        {"screen", "RGB ", "Display P3"},  {kSRGB.c_str(), "RGB ", pil[0]["name"]},
    };
    for (const Case& c : cases) {
        const Profile p = profile(c.id, std::nullopt);
        ASSERT_TRUE(p) << c.id;
        EXPECT_EQ(space(p), c.space) << c.id;
        EXPECT_EQ(channels(p), std::string(c.space) == "CMYK" ? 4 : std::string(c.space) == "GRAY" ? 1 : 3);
        if (!c.name.empty()) EXPECT_EQ(description(p), c.name) << c.id;
        EXPECT_FALSE(description(p).empty()) << c.id;
    }
    for (const char* bad : {"SRGB", "P3", "srgb.icc", "profiles/x.icc", "/no/such/file.icc", "/etc/hostname"})
        EXPECT_FALSE(profile(bad, std::nullopt)) << bad;
}

// The grey profile has gamma 2.2, the built P3 its primaries: P3 green lies outside sRGB.
TEST(ColourProfiles, BuiltProfilesHaveTheirCurvesAndPrimaries) {
    const Profile gray = profile("gray", std::nullopt), lab = profile("lab", std::nullopt);
    const auto mid = xform({0.5f}, 1, gray, lab, "relative", false);
    ASSERT_TRUE(mid);
    const double Y = std::pow(0.5, 2.2), L = 116.0 * std::cbrt(Y) - 16.0;
    EXPECT_NEAR((*mid)[0] * 100.0, L, 0.05);
    const auto green = xform({0.0f, 1.0f, 0.0f}, 1, profile("p3", std::nullopt), profile("srgb", std::nullopt),
                             "relative", false);
    ASSERT_TRUE(green);
    EXPECT_LT((*green)[0], -0.1f);  // red below zero: out of the sRGB gamut
    EXPECT_GT((*green)[1], 1.0f);
    // P3's primaries and white in the profile's D50 colorimetry, brought back to D65 with the Bradford
    // transform, have the published chromaticities
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    const auto p3 = bytes(profile("p3", std::nullopt));
    ASSERT_TRUE(p3);
    cmsHPROFILE own = cmsOpenProfileFromMem(p3->data(), cmsUInt32Number(p3->size()));
    cmsHTRANSFORM t = cmsCreateTransform(own, TYPE_RGB_DBL, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    ASSERT_TRUE(t);
    using M3 = std::array<std::array<double, 3>, 3>;
    const M3 brad = {{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    const auto apply = [](const M3& m, std::array<double, 3> v) {
        std::array<double, 3> o{};
        for (int i = 0; i < 3; ++i) o[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
        return o;
    };
    const auto inverse = [](const M3& m) {
        const double d = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        M3 r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r[j][i] = (m[(i + 1) % 3][(j + 1) % 3] * m[(i + 2) % 3][(j + 2) % 3] -
                           m[(i + 1) % 3][(j + 2) % 3] * m[(i + 2) % 3][(j + 1) % 3]) / d;
        return r;
    };
    const auto cone50 = apply(brad, {0.9642, 1.0, 0.8249}), cone65 = apply(brad, {0.3127 / 0.3290, 1.0, 0.3583 / 0.3290});
    const struct {
        double rgb[3], x, y;
    } primaries[] = {{{1, 0, 0}, 0.680, 0.320}, {{0, 1, 0}, 0.265, 0.690}, {{0, 0, 1}, 0.150, 0.060},
                     {{1, 1, 1}, 0.3127, 0.3290}};
    for (const auto& p : primaries) {
        cmsCIEXYZ out;
        cmsDoTransform(t, p.rgb, &out, 1);
        auto cone = apply(brad, {out.X, out.Y, out.Z});
        for (int i = 0; i < 3; ++i) cone[i] *= cone65[i] / cone50[i];
        const auto d65 = apply(inverse(brad), cone);
        const double sum = d65[0] + d65[1] + d65[2];
        EXPECT_NEAR(d65[0] / sum, p.x, 1e-3) << p.rgb[0] << p.rgb[1] << p.rgb[2];
        EXPECT_NEAR(d65[1] / sum, p.y, 1e-3) << p.rgb[0] << p.rgb[1] << p.rgb[2];
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(own);
    cmsCloseProfile(xyz);
}

TEST(ColourProfiles, ScreenProfileComesFromTheScreenElseP3) {
    const auto p3 = bytes(profile("p3", std::nullopt));
    EXPECT_EQ(bytes(profile("screen", std::nullopt)), p3);
    EXPECT_EQ(bytes(profile("screen", std::string("not a profile"))), p3);
    const std::string srgb = get(kSRGB);
    EXPECT_EQ(description(profile("screen", srgb)), description(profile(kSRGB, std::nullopt)));
}

TEST(ColourProfiles, IccCommand) {
    const Dict plain = icc(Dict::object(), std::nullopt);
    ASSERT_TRUE(plain["ok"].get<bool>()) << plain;
    EXPECT_EQ(plain["space"], "RGB ");  // the blank kept
    EXPECT_EQ(plain["name"], description(profile("srgb", std::nullopt)));
    EXPECT_EQ(base64Decode(plain["icc"].get<std::string>()), bytes(profile("srgb", std::nullopt)));
    EXPECT_EQ(icc(Dict{{"id", 3}}, std::nullopt), plain);
    const Dict screen = icc(Dict{{"id", "screen"}}, std::nullopt);
    EXPECT_EQ(screen["name"], "Display P3");
    EXPECT_EQ(icc(Dict{{"id", "generic-cmyk"}}, std::nullopt)["space"], "CMYK");
    for (const char* bad : {"SRGB", "P3", "relative/path.icc"})
        EXPECT_EQ(icc(Dict{{"id", bad}}, std::nullopt), fail(kBadProfile)) << bad;
}

TEST(ColourProfiles, NaturalOrder) {
    EXPECT_TRUE(naturalLess("Profile 9", "Profile 10"));
    EXPECT_FALSE(naturalLess("Profile 10", "Profile 9"));
    EXPECT_TRUE(naturalLess("apple", "Banana"));
    EXPECT_TRUE(naturalLess("Apple", "banana"));
    EXPECT_FALSE(naturalLess("abc", "ABC"));
    EXPECT_TRUE(naturalLess("a", "ab"));
    EXPECT_TRUE(naturalLess("x 007", "x 8"));
}

class ColourScan : public ::testing::Test {
protected:
    void SetUp() override {
        root = sd_test::temp_dir("colour-scan");
        a = root / "library", b = root / "home";
        writeProfile(a / "shared.icc", "Shared");
        writeProfile(b / "shared.icc", "Shared");           // same name and space: the first folder wins
        writeProfile(b / "shared-gray.icc", "Shared", "gray");  // same name, other space: listed
        writeProfile(a / "CAPS.ICM", "Capital extension");
        writeProfile(a / "sub/deeper/nested.icc", "Nested");
        writeProfile(a / "p10.icc", "Profile 10");
        writeProfile(a / "p9.icc", "Profile 9");
        writeProfile(a / "Untitled Look.icc", nullptr);  // no description: the file name
        writeProfile(a / "other.icc2", "Wrong extension");
        writeProfile(a / ".hidden.icc", "Hidden");
        writeProfile(a / ".hid/inside.icc", "Inside hidden");
        writeProfile(a / "abstract.icc", "Abstract", "rgb", cmsSigAbstractClass);
        put(a / "short.icc", std::string(19, 'x'));
        put(a / "junk.icc", std::string(200, 'x'));
        ::mkfifo((a / "pipe.icc").c_str(), 0600);  // never opened: the scan does not wait for a writer
    }
    fs::path root, a, b;
};

TEST_F(ColourScan, ListsEachProfileOnceSorted) {
    const Dict list = scan({a, root / "missing", b});
    std::vector<std::string> names;
    for (const Dict& e : list) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Capital extension", "Nested", "Profile 9", "Profile 10", "Shared",
                                               "Shared", "Untitled Look"}));
    std::map<std::string, Dict> byPath;
    for (const Dict& e : list) byPath[e["id"]] = e;
    EXPECT_TRUE(byPath.count((a / "shared.icc").string()));
    EXPECT_FALSE(byPath.count((b / "shared.icc").string()));
    EXPECT_EQ(byPath[(b / "shared-gray.icc").string()]["space"], "GRAY");
    EXPECT_EQ(byPath[(a / "CAPS.ICM").string()], (Dict{{"id", (a / "CAPS.ICM").string()}, {"name", "Capital extension"},
                                                       {"space", "RGB"}, {"cls", "mntr"}}));
    EXPECT_FALSE(profile((a / "pipe.icc").string(), std::nullopt));
    // The entry's space is trimmed, "color.icc" keeps the blank.
    EXPECT_EQ(icc(Dict{{"id", (a / "CAPS.ICM").string()}}, std::nullopt)["space"], "RGB ");
}

// The system's folders: every listed description equals PIL's, each (space, name) once, in order.
TEST_F(ColourScan, SystemFoldersAgreeWithPil) {
    std::vector<fs::path> folders = systemFolders();
    folders.push_back(a);
    const Dict list = scan(folders);
    ASSERT_GT(list.size(), 20u);
    std::string files;
    std::set<std::string> keys;
    for (size_t i = 0; i < list.size(); ++i) {
        files += q(list[i]["id"].get<std::string>()) + " ";
        EXPECT_TRUE(keys.insert(list[i]["space"].get<std::string>() + "|" + list[i]["name"].get<std::string>()).second);
        if (i) EXPECT_FALSE(naturalLess(list[i]["name"], list[i - 1]["name"]));
    }
    const std::string out = peer("describe " + files);
    ASSERT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    const auto pil = nlohmann::json::parse(out);
    ASSERT_EQ(pil.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string stem = fs::path(list[i]["id"].get<std::string>()).stem().string();
        const std::string theirs = pil[i]["name"].is_string() ? pil[i]["name"].get<std::string>() : "";
        const std::string want = theirs.empty() ? stem : theirs;
        EXPECT_EQ(list[i]["name"], want) << list[i]["id"];
        EXPECT_EQ(list[i]["cls"], pil[i]["cls"]) << list[i]["id"];
    }
}

TEST_F(ColourScan, FirstScanIsKept) {
    // The scan is once per process: when another test of this process scanned first, its list stays.
    folderOverride() = std::vector<fs::path>{a};
    const Dict first = profiles();
    ASSERT_TRUE(first["ok"].get<bool>());
    const bool ours = first["profiles"] == scan({a});
    writeProfile(a / "later.icc", "Added later");
    EXPECT_EQ(profiles(), first);
    if (ours) EXPECT_EQ(scan({a}).size(), first["profiles"].size() + 1);
}

TEST(ColourTables, CommandNames) {
    std::vector<std::string> names;
    for (const auto& [name, h] : handlers()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"color.convert", "color.encodeCMYK", "color.icc", "color.profiles"}));
    EXPECT_TRUE(cvHandlers().empty());
}

}  // namespace
}  // namespace talvora::ColorX
