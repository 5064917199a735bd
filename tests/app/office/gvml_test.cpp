// The office clipboard drawing package read in memory: which part is the drawing, which file is the
// picture, the crop, the SVG version, and the packages that are refused.
#include "office/gvml.h"
#include "office/zip_package.h"
#include "app/office/zip_fixture.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

using office_test::zip_of;
using office_test::ZipEntry;
using talvora::office::GvmlPicture;
namespace GVML = talvora::office::GVML;

const std::string kBigPng = "\x89PNG\r\n\x1a\n" + std::string(5000, 'L');
const std::string kSmallPng = "\x89PNG\r\n\x1a\n" + std::string(50, 's');
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

std::string drawing(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a:graphic xmlns:a=\"a\" xmlns:r=\"r\"><pic:pic>"
           "<pic:blipFill>" + inner + "</pic:blipFill></pic:pic></a:graphic>";
}
std::string blip(const std::string& id, const std::string& extra = "") {
    return "<a:blip r:embed=\"" + id + "\">" + extra + "</a:blip>";
}
std::string rels(const std::vector<std::pair<std::string, std::string>>& idTargets) {
    std::string s = "<?xml version=\"1.0\"?><Relationships xmlns=\"x\">";
    for (const auto& [id, target] : idTargets)
        s += "<Relationship Id=\"" + id + "\" Type=\"t\"" + (target.empty() ? "" : " Target=\"" + target + "\"") + "/>";
    return s + "</Relationships>";
}

// The usual package: a drawing that refers to image2 (small) beside a larger image1.
std::vector<ZipEntry> usual(const std::string& drawingXml, const std::string& relsXml) {
    return {{"[Content_Types].xml", "<Types/>"},
            {"clipboard/drawings/drawing1.xml", drawingXml},
            {"clipboard/drawings/_rels/drawing1.xml.rels", relsXml},
            {"clipboard/media/image1.png", kBigPng},
            {"clipboard/media/image2.png", kSmallPng}};
}

TEST(Gvml, TheReferencedPictureWinsOverTheLargest) {
    const auto p = GVML::parse(zip_of(usual(drawing(blip("rId1")), rels({{"rId1", "../media/image2.png"}}))));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, kSmallPng);
    EXPECT_EQ(p->ext, "png");
    EXPECT_EQ(p->srcRect, (std::array<double, 4>{0, 0, 0, 0}));
    EXPECT_FALSE(p->svg);
}

TEST(Gvml, TheLargestMediaFileStandsInForAMissingReference) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"no relationship part",
         {{"clipboard/drawings/drawing1.xml", drawing(blip("rId1"))}, {"clipboard/media/image2.png", kSmallPng},
          {"clipboard/media/image1.png", kBigPng}}},
        {"a target not in the package", usual(drawing(blip("rId1")), rels({{"rId1", "../media/image9.png"}}))},
        {"a target outside the package", usual(drawing(blip("rId1")), rels({{"rId1", "../../../../etc/passwd"}}))},
        {"an absolute target", usual(drawing(blip("rId1")), rels({{"rId1", "/clipboard/media/image2.png"}}))},
        {"no blip", usual(drawing("<a:other/>"), rels({{"rId1", "../media/image2.png"}}))},
        {"an id of no relationship", usual(drawing(blip("rId7")), rels({{"rId1", "../media/image2.png"}}))},
        {"the last relationship of that id has no target",
         usual(drawing(blip("rId1")), rels({{"rId1", "../media/image2.png"}, {"rId1", ""}}))},
    };
    for (const auto& k : cases) {
        const auto p = GVML::parse(zip_of(k.entries));
        ASSERT_TRUE(p) << k.what;
        EXPECT_EQ(p->data, kBigPng) << k.what;
    }
    // A later relationship of the same id replaces an earlier one.
    const auto p = GVML::parse(
        zip_of(usual(drawing(blip("rId1")), rels({{"rId1", "../media/image1.png"}, {"rId1", "../media/image2.png"}}))));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, kSmallPng);
}

TEST(Gvml, TheCrop) {
    struct Case {
        std::string crop;
        std::array<double, 4> want;
    } cases[] = {
        {"<a:srcRect l=\"12500\" r=\"-3000\"/>", {12500, 0, -3000, 0}},
        {"<a:srcRect t=\"1\" b=\"99999\" l=\"-5\" r=\"7\"></a:srcRect>", {-5, 1, 7, 99999}},
        {"<a:srcRect/>", {0, 0, 0, 0}},
        {"<a:srcRect l=\"abc\" t=\"2.5\"/>", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        // Only the first crop element counts.
        {"<a:srcRect l=\"10\"/><a:srcRect l=\"20\" t=\"30\"/>", {10, 0, 0, 0}},
    };
    for (const auto& k : cases) {
        const auto p = GVML::parse(zip_of(usual(drawing(blip("rId1") + k.crop), rels({{"rId1", "../media/image2.png"}}))));
        ASSERT_TRUE(p) << k.crop;
        EXPECT_EQ(p->srcRect, k.want) << k.crop;
    }
}

TEST(Gvml, TheSvgVersion) {
    const std::string svgBlip = "<a:extLst><a:ext><asvg:svgBlip xmlns:asvg=\"s\" r:embed=\"rId2\"/></a:ext></a:extLst>";
    auto entries = usual(drawing(blip("rId1", svgBlip)),
                         rels({{"rId1", "../media/image2.png"}, {"rId2", "../media/image3.svg"}}));
    entries.push_back({"clipboard/media/image3.svg", kSvg});
    auto p = GVML::parse(zip_of(entries));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, kSmallPng);
    EXPECT_EQ(p->ext, "png");
    EXPECT_EQ(p->svg, kSvg);
    // An SVG target that is missing or leaves the package gives none.
    for (const std::string target : {"../media/none.svg", "../../../x.svg"}) {
        p = GVML::parse(zip_of(usual(drawing(blip("rId1", svgBlip)),
                                     rels({{"rId1", "../media/image2.png"}, {"rId2", target}}))));
        ASSERT_TRUE(p) << target;
        EXPECT_FALSE(p->svg) << target;
    }
}

TEST(Gvml, TheDrawingPartAndItsAbsence) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::optional<std::string> data;
    } cases[] = {
        {"media only", {{"clipboard/media/image1.png", kBigPng}, {"clipboard/theme/theme1.xml", "<t/>"}}, std::nullopt},
        {"only the relationship part",
         {{"clipboard/drawings/_rels/drawing1.xml.rels", rels({{"rId1", "../media/image1.png"}})},
          {"clipboard/media/image1.png", kBigPng}},
         std::nullopt},
        {"a drawing but no media", {{"clipboard/drawings/drawing1.xml", drawing(blip("rId1"))}}, std::nullopt},
        {"the first drawing part is taken",
         {{"a/drawings/drawing2.xml", drawing(blip("rA"))}, {"a/drawings/drawing1.xml", drawing(blip("rB"))},
          {"a/drawings/_rels/drawing2.xml.rels", rels({{"rA", "../media/small.png"}})},
          {"a/drawings/_rels/drawing1.xml.rels", rels({{"rB", "../media/big.png"}})},
          {"a/media/small.png", kSmallPng}, {"a/media/big.png", kBigPng}},
         kSmallPng},
        {"a drawing part that is not UTF-8",
         {{"clipboard/drawings/drawing1.xml", "<a:blip r:embed=\"\xFF\"/>"}, {"clipboard/media/image1.png", kBigPng}},
         std::nullopt},
    };
    for (const auto& k : cases) {
        const auto p = GVML::parse(zip_of(k.entries));
        EXPECT_EQ(p.has_value(), k.data.has_value()) << k.what;
        if (p && k.data) {
            EXPECT_EQ(p->data, *k.data) << k.what;
        }
    }
}

TEST(Gvml, TheExtensionIsLowerCase) {
    const auto p = GVML::parse(zip_of({{"clipboard/drawings/drawing1.xml", drawing(blip("rId1"))},
                                       {"clipboard/drawings/_rels/drawing1.xml.rels", rels({{"rId1", "../media/Pic.PNG"}})},
                                       {"clipboard/media/Pic.PNG", kSmallPng}}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ext, "png");
}

TEST(Gvml, UnsafeOrBrokenPackagesAreRefused) {
    const auto good = usual(drawing(blip("rId1")), rels({{"rId1", "../media/image2.png"}}));
    ASSERT_TRUE(GVML::parse(zip_of(good)));
    auto with = [&](ZipEntry extra) {
        auto e = good;
        e.push_back(std::move(extra));
        return zip_of(e);
    };
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not a package", "this is not a zip file"},
        {"empty", ""},
        {"an entry that climbs out", with({"../outside.png", kBigPng})},
        {"an entry that climbs out further in", with({"clipboard/media/../../../x.png", kBigPng})},
        {"an absolute entry", with({"/tmp/x.png", kBigPng})},
        {"a backslash", with({"clipboard\\media\\x.png", kBigPng})},
        {"a drive letter", with({"C:/x.png", kBigPng})},
        {"a drive letter after \"..\"", with({"clipboard/../C:/x.png", kBigPng})},
        {"a drive letter after \".\"", with({"./C:x.png", kBigPng})},
        {"a symbolic link", with({"clipboard/media/link.png", "/etc/passwd", true})},
        {"two entries of one name", with({"clipboard/./media/image2.png", kBigPng})},
        {"sizes that add up past the limit", zip_of(good, 0x7FFFFFFF)},
    };
    for (const auto& k : cases) EXPECT_FALSE(GVML::parse(k.bytes)) << k.what;
    // The same additions under a harmless name are read.
    EXPECT_TRUE(GVML::parse(with({"clipboard/media/extra.png", kBigPng})));
    EXPECT_TRUE(GVML::parse(with({"clipboard/media/./sub/../other.png", kBigPng})));

    std::vector<ZipEntry> many = good;
    for (int i = 0; i < int(talvora::office::ZipPackage::kMaxEntries); ++i) many.push_back({"f/" + std::to_string(i), ""});
    EXPECT_FALSE(GVML::parse(zip_of(many))) << "too many entries";

    // A picture whose recorded size is smaller than what it unpacks to cannot be read.
    const auto lying = zip_of({{"clipboard/drawings/drawing1.xml", drawing(blip("rId1"))},
                               {"clipboard/media/image1.png", kBigPng}},
                              100);
    EXPECT_FALSE(GVML::parse(lying));

    // A package of a few bytes that claims 100 MB per entry is read with no more memory than it holds:
    // a child with 48 MB of address space to spare reads it.
    const auto claiming = zip_of({{"clipboard/drawings/drawing1.xml", drawing(blip("rId1"))},
                                  {"clipboard/media/image1.png", kBigPng}},
                                 100u << 20);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long vm_kb = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stol(line.substr(7));
        const rlimit limit{rlim_t(vm_kb + (48 << 10)) << 10, rlim_t(vm_kb + (48 << 10)) << 10};
        if (vm_kb == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        try {
            ::_exit(GVML::parse(claiming) ? 1 : 0);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read; 2: ran out of memory; 3: no limit could be set";
}

TEST(Gvml, PatternsAndSizes) {
    EXPECT_EQ(GVML::first("a(b+)c", "xxabbbc"), std::string("bbb"));
    EXPECT_EQ(GVML::first("ab+c", "xxabbbc"), std::string("abbbc"));
    EXPECT_EQ(GVML::first("a(x)?b", "ab"), std::nullopt);  // the group took no part
    EXPECT_EQ(GVML::first("(unclosed", "unclosed"), std::nullopt);
    EXPECT_EQ(GVML::first("z", "abc"), std::nullopt);
    EXPECT_EQ(GVML::first("t(.)", "\xC3\xA9t\xC3\xA9"), std::string("\xC3\xA9"));
    EXPECT_EQ(GVML::all("<b>", "<b><i><b>"), (std::vector<std::string>{"<b>", "<b>"}));
    EXPECT_TRUE(GVML::all("[", "[[").empty());
    EXPECT_TRUE(GVML::all("q", "abc").empty());
    // A search that runs away ends with no match.
    EXPECT_EQ(GVML::first("(a+)+$", std::string(40, 'a') + "b"), std::nullopt);

    const auto dir = sd_test::temp_dir("gvml-size");
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "f.bin", std::ios::binary) << std::string(1234, 'x');
    EXPECT_EQ(GVML::size(dir / "f.bin"), 1234);
    EXPECT_EQ(GVML::size(dir / "missing"), 0);
}

TEST(ZipPackageNames, Normalise) {
    using talvora::office::ZipPackage;
    EXPECT_EQ(ZipPackage::normalise("a/drawings/../media/x.png"), std::string("a/media/x.png"));
    EXPECT_EQ(ZipPackage::normalise("./a//b/./c"), std::string("a/b/c"));
    EXPECT_EQ(ZipPackage::normalise("a/../.."), std::nullopt);
    EXPECT_EQ(ZipPackage::normalise("a/.."), std::nullopt);
    EXPECT_EQ(ZipPackage::normalise("/a"), std::nullopt);
    EXPECT_EQ(ZipPackage::normalise(""), std::nullopt);
    EXPECT_EQ(ZipPackage::normalise("a\\b"), std::nullopt);
    // A drive letter stays refused wherever "." and ".." put it, so a resolved name resolves to itself.
    for (const char* name : {"C:/x", "c:", "./c:x", "a/../w:style", "a/b/../../C:/x"})
        EXPECT_EQ(ZipPackage::normalise(name), std::nullopt) << name;
    EXPECT_EQ(ZipPackage::normalise("a/c:/x"), std::string("a/c:/x"));
}

}  // namespace
