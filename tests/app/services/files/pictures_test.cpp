// The picture file commands: listing a folder's pictures (extensions, hidden files, the cap, the natural
// order), reading a picture into a blob and releasing it by the address the page was given, collecting
// the tabs' flattened pictures, and TIFF export checked with tiffinfo and exiftool.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "commands_fixture.h"
#include "services/files/files.h"
#include "services/files/pictures.h"
#include "shell/base/base64.h"
#include "shell/img.h"
#include "support/peak_memory.h"
#include "support/run_peer.h"
#include "support/unprivileged.h"

using namespace talvora;

namespace {

std::string pngOf(int w, int h, uint8_t alpha = 255) {
    Bitmap b{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 90)};
    for (size_t i = 3; i < b.rgba.size(); i += 4) b.rgba[i] = alpha;
    return *Img::png(b);
}

class PictureCommands : public shell_test::Commands {
protected:
    void SetUp() override {
        Commands::SetUp();
        Ext::provide(Ext::FileX, FileX::handlers());
        dir = home / "pics";
        fs::create_directories(dir);
        e = Editor::create();
    }
    Dict send(const Dict& request) { return askAndWait(e, request); }
    static std::vector<std::string> rels(const Dict& reply) {
        std::vector<std::string> out;
        for (const Dict& f : reply.at("files")) out.push_back(f.at("rel"));
        return out;
    }
    fs::path written(const Dict& reply, const std::string& name) {
        const auto data = base64Decode(reply.at("data").get<std::string>());
        EXPECT_TRUE(data.has_value());
        writeFile(home / name, data.value_or(""));
        return home / name;
    }

    fs::path dir;
    std::shared_ptr<Editor> e;
};

TEST(NaturalOrder, DigitRunsByValueLettersWithoutCase) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    const std::vector<Case> cases = {
        {"img2.png", "img10.png", -1}, {"a2", "a10", -1},     {"a10", "a2", 1},      {"A1", "a2", -1},
        {"abc", "ABD", -1},            {"x007", "x7", 0},     {"x", "x1", -1},       {"trip/day1.jpg", "trip/day12.jpg", -1},
        {"b", "a10", 1},               {"99999999999999999999", "100000000000000000000", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(FileX::naturalCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST_F(PictureCommands, ListingCountsPicturesOnly) {
    for (const std::string& ext : FileX::imageExts()) writeFile(dir / ("p." + ext), "x");
    EXPECT_EQ(FileX::imageExts().size(), 16u);
    writeFile(dir / "SHOUT.JPG", "x");
    writeFile(dir / "notes.txt", "x");
    writeFile(dir / "png", "x");  // a name without an extension
    writeFile(dir / ".hidden.png", "x");
    writeFile(dir / "trip" / "day1.jpg", "x");
    writeFile(dir / ".secret" / "inside.png", "x");
    fs::create_directories(dir / "folder.png");
    fs::create_symlink(dir / "p.png", dir / "link.png");

    const Dict flat = send({{"cmd", "file.list"}, {"dir", dir.string()}});
    ASSERT_EQ(flat.at("ok"), true) << flat;
    EXPECT_EQ(flat.at("more"), false);
    std::vector<std::string> want = {"p.avif", "p.bmp", "p.exr", "p.gif", "p.heic", "p.heif", "p.ico", "p.jp2", "p.jpeg",
                                     "p.jpg",  "p.png", "p.psd", "p.tga", "p.tif", "p.tiff", "p.webp", "SHOUT.JPG"};
    EXPECT_EQ(rels(flat), want);
    const Dict first = flat.at("files")[0];
    EXPECT_EQ(first, (Dict{{"path", (dir / "p.avif").string()}, {"name", "p.avif"}, {"rel", "p.avif"}, {"size", 1}}));

    const Dict deep = send({{"cmd", "file.list"}, {"dir", dir.string()}, {"recursive", true}});
    want.push_back("trip/day1.jpg");
    EXPECT_EQ(rels(deep), want);
    EXPECT_EQ(deep.at("files").back().at("path"), (dir / "trip" / "day1.jpg").string());
}

TEST_F(PictureCommands, ListingSortsNaturallyAndKeepsWalkOrderOfEqualNames) {
    for (const char* n : {"img10.png", "img2.png", "img1.png", "Img3.png", "a/img2.png", "img02.png"}) writeFile(dir / n, "x");
    const Dict r = send({{"cmd", "file.list"}, {"dir", dir.string()}, {"recursive", true}});
    auto got = rels(r);
    // img2 and img02 are equal to the order; which comes first is the walk's.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "a/img2.png");
    EXPECT_EQ(got[1], "img1.png");
    EXPECT_TRUE((got[2] == "img2.png" && got[3] == "img02.png") || (got[2] == "img02.png" && got[3] == "img2.png"));
    EXPECT_EQ(got[4], "Img3.png");
    EXPECT_EQ(got[5], "img10.png");
}

TEST_F(PictureCommands, ListingStopsAtTheCap) {
    for (size_t i = 0; i < FileX::kListCap; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".png"));
    Dict r = FileX::list({{"dir", dir.string()}});
    EXPECT_EQ(r.at("files").size(), FileX::kListCap);
    EXPECT_EQ(r.at("more"), false);
    EXPECT_EQ(r.at("files")[0].at("rel"), "f0.png");
    EXPECT_EQ(r.at("files")[FileX::kListCap - 1].at("rel"), "f4999.png");
    std::ofstream(dir / "extra.png");
    std::ofstream(dir / "extra.txt");  // not a picture: does not count towards "more"
    r = FileX::list({{"dir", dir.string()}});
    EXPECT_EQ(r.at("files").size(), FileX::kListCap);
    EXPECT_EQ(r.at("more"), true);
}

// Past the cap the first pictures in the order shown are listed, not the first the folder happens to
// hold: names made in reverse, so that the walk meets the last ones first.
TEST_F(PictureCommands, ListingPastTheCapKeepsTheFirstInOrder) {
    const size_t n = FileX::kListCap + 100;
    for (size_t i = n; i-- > 0;) std::ofstream(dir / ("img" + std::to_string(i) + ".png"));
    const Dict r = FileX::list({{"dir", dir.string()}});
    ASSERT_EQ(r.at("files").size(), FileX::kListCap);
    EXPECT_EQ(r.at("more"), true);
    for (size_t i = 0; i < FileX::kListCap; ++i)
        ASSERT_EQ(r.at("files")[i].at("rel"), "img" + std::to_string(i) + ".png") << i;
}

TEST_F(PictureCommands, ListingFailures) {
    writeFile(dir / "file.png", "x");
    const std::vector<std::pair<Dict, const char*>> cases = {
        {Dict{{"cmd", "file.list"}}, FileX::kNoFolder},
        {Dict{{"cmd", "file.list"}, {"dir", 3}}, FileX::kNoFolder},
        {Dict{{"cmd", "file.list"}, {"dir", "pics"}}, FileX::kNoFolder},
        {Dict{{"cmd", "file.list"}, {"dir", (dir / "gone").string()}}, FileX::kFolderGone},
        {Dict{{"cmd", "file.list"}, {"dir", (dir / "file.png").string()}}, FileX::kFolderGone},
    };
    for (const auto& [req, msg] : cases) EXPECT_EQ(send(req), fail(msg)) << req;
}

TEST_F(PictureCommands, ListingAFolderThatCannotBeOpened) {
    fs::create_directories(dir / "closed");
    fs::permissions(dir / "closed", fs::perms::none);
    const auto why = sd_test::run_unprivileged([&]() -> std::optional<std::string> {
        // the folder around it still lists for the same user: only the closed one is refused
        const Dict open = send({{"cmd", "file.list"}, {"dir", dir.string()}});
        if (open.value("ok", false) != true) return "open folder: " + open.dump();
        const Dict r = send({{"cmd", "file.list"}, {"dir", (dir / "closed").string()}});
        if (r == fail(FileX::kFolderUnreadable)) return std::nullopt;
        return r.dump();
    });
    EXPECT_FALSE(why) << *why;
    fs::permissions(dir / "closed", fs::perms::owner_all);
}

TEST_F(PictureCommands, ReadingHandsOutABlobThePageReleasesByItsAddress) {
    const std::string png = pngOf(3, 2);
    writeFile(dir / "shot.png", png);
    const Dict r = send({{"cmd", "file.read"}, {"path", (dir / "shot.png").string()}});
    ASSERT_EQ(r.at("ok"), true) << r;
    EXPECT_EQ(r.at("name"), "shot.png");
    EXPECT_EQ(r.at("ppi"), 0);
    const std::string url = r.at("url");
    ASSERT_EQ(url.rfind("drelm://app/tmp/", 0), 0u) << url;
    // The address the page's release test looks for serves the file's own bytes.
    auto served = page(e).request(url.substr(std::string("drelm://app").size()));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(std::string(served.body->data(), served.body->size()), png);
    EXPECT_EQ(*served.header("Content-Type"), "image/png");

    // An address without "/tmp/" releases nothing; the page's own address releases the blob.
    EXPECT_EQ(send({{"cmd", "file.release"}, {"url", "drelm://app/mem/" + url.substr(16)}}), Dict({{"ok", true}}));
    EXPECT_EQ(send({{"cmd", "file.release"}, {"url", 5}}), Dict({{"ok", true}}));
    EXPECT_EQ(e->blobs.size(), 1u);
    EXPECT_EQ(send({{"cmd", "file.release"}, {"url", url}}), Dict({{"ok", true}}));
    EXPECT_TRUE(e->blobs.empty());
    EXPECT_EQ(page(e).request(url.substr(std::string("drelm://app").size())).status, 404);
}

TEST_F(PictureCommands, ReadingFailures) {
    writeFile(dir / "notes.txt", "just text");
    writeFile(dir / "fake.bmp", "not a bitmap");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(dir / "notes.txt").string(), "notes.txt is not a picture TALVORA can open."},
        {(dir / "fake.bmp").string(), "fake.bmp is not a picture TALVORA can open."},
        {"pics/shot.png", "shot.png could not be read."},
        {(dir / "missing.png").string(), "missing.png could not be read."},
        {dir.string() + "/", "pics could not be read."},  // a folder
        {"/dev/zero", "zero could not be read."},         // never read: not a regular file
        {"", " could not be read."},
    };
    for (const auto& [path, msg] : cases) EXPECT_EQ(send({{"cmd", "file.read"}, {"path", path}}), fail(msg)) << path;
    EXPECT_TRUE(e->blobs.empty());
}

// Files that are not read whole: 600 MB of zeros named as a PNG is refused on its first bytes, a file
// past the opening limit on its size, a pipe at once; the memory of the whole run stays far below the
// files' sizes and no blob is made.
TEST_F(PictureCommands, ReadingRefusesLargeFilesThatAreNotPicturesBeforeReadingThem) {
    const auto sparse = [&](const char* name, const std::string& head, uint64_t size) {
        writeFile(dir / name, head);
        EXPECT_EQ(::truncate((dir / name).c_str(), static_cast<off_t>(size)), 0) << name;
        return (dir / name).string();
    };
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    const std::string png = pngOf(2, 2);
    struct Case {
        std::string path, msg;
    };
    const std::vector<Case> cases = {
        {sparse("zeros.png", "", 600ull << 20), "zeros.png is not a picture TALVORA can open."},
        {sparse("zeros.jpg", std::string(3, '\0'), 600ull << 20), "zeros.jpg is not a picture TALVORA can open."},
        {sparse("huge.png", png, FileX::kMaxReadBytes + 1), "huge.png is larger than 1 GB, too large to open here."},
        {sparse("page.pdf", png, 1 << 20), "page.pdf is not a picture TALVORA can open."},
        {(dir / "pipe.png").string(), "pipe.png could not be read."},
        // a PNG's signature before 600 MB of zeros: its header names no size
        {sparse("signed.png", png.substr(0, 8), 600ull << 20), "signed.png is not a picture TALVORA can open."},
    };
    for (const Case& c : cases) {
        sd_test::reset_peak();
        const double before = sd_test::peak_tree_mb();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(send({{"cmd", "file.read"}, {"path", c.path}}), fail(c.msg)) << c.path;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        const double peak = sd_test::peak_tree_mb();
        std::printf("%s: refused in %lld ms, peak %.0f MB (%.0f MB before)\n", c.path.c_str(),
                    static_cast<long long>(ms.count()), peak, before);
        EXPECT_LT(peak - before, 32.0) << c.path;
    }
    EXPECT_TRUE(e->blobs.empty());
    // A JPEG without a frame header, and a JPEG named as a PNG (decoded and handed over as a PNG).
    writeFile(dir / "frameless.jpg", std::string("\xff\xd8\xff\xe0\x00\x10", 6) + std::string(16, 'J'));
    EXPECT_EQ(send({{"cmd", "file.read"}, {"path", (dir / "frameless.jpg").string()}}),
              fail("frameless.jpg is not a picture TALVORA can open."));
    Bitmap b{3, 2, std::vector<uint8_t>(3 * 2 * 4, 255)};
    writeFile(dir / "photo.png", *Img::encode(b, ImageType::JPEG));
    const Dict renamed = send({{"cmd", "file.read"}, {"path", (dir / "photo.png").string()}});
    ASSERT_EQ(renamed.value("ok", false), true) << renamed;
    auto served = page(e).request(renamed["url"].get<std::string>().substr(std::string("drelm://app").size()));
    EXPECT_EQ(Img::kind(std::string_view(served.body->data(), served.body->size())), PictureKind::Png);
    EXPECT_EQ(send({{"cmd", "file.release"}, {"url", renamed["url"]}}), Dict({{"ok", true}}));
    // The same bytes with the name of a kind that has no signature are left to the decoder, which refuses them.
    writeFile(dir / "small.tga", std::string(64, '\0'));
    EXPECT_EQ(send({{"cmd", "file.read"}, {"path", (dir / "small.tga").string()}}),
              fail("small.tga is not a picture TALVORA can open."));
}

TEST_F(PictureCommands, ReadingATiffGivesAPngAndItsResolution) {
    const Dict t = FileX::tiff({{"png", base64Encode(pngOf(4, 4))}, {"ppi", 300}});
    const fs::path file = written(t, "scan.tif");
    const Dict r = send({{"cmd", "file.read"}, {"path", file.string()}});
    ASSERT_EQ(r.at("ok"), true) << r;
    EXPECT_EQ(r.at("ppi"), 300);
    const auto& blob = e->blobs.begin()->second;
    EXPECT_EQ(blob.second, "image/png");
    EXPECT_EQ(Img::kind(blob.first), PictureKind::Png);
}

TEST_F(PictureCommands, OpenImagesCollectsTheTabsThatShowADocument) {
    EXPECT_EQ(send({{"cmd", "file.openImages"}}), (Dict{{"ok", true}, {"images", Dict::array()}}));
    EXPECT_TRUE(page(e).calls.empty());

    e->docOpen = true;
    auto second = Editor::create(), third = Editor::create(), idle = Editor::create();
    second->docOpen = third->docOpen = true;
    std::optional<std::string> got;
    page(e).post(Dict{{"cmd", "file.openImages"}}.dump(), [&got](std::string t) { got = std::move(t); });
    queue.run_pending();
    ASSERT_EQ(page(e).calls.size(), 1u);
    EXPECT_EQ(page(e).calls[0].body, FileX::kFlatScript);
    EXPECT_TRUE(page(idle).calls.empty());
    page(third).resolve(Dict{{"png", "THIRD"}, {"w", 3}});
    page(e).reject("TypeError: no canvas");
    queue.run_pending();
    EXPECT_FALSE(got.has_value());  // the second tab has not answered yet
    page(second).resolve(nullptr);  // no flattening function: left out without a word
    queue.run_until([&] { return got.has_value(); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(parse_json(*got), (Dict{{"ok", true}, {"images", Dict::array({Dict{{"png", "THIRD"}, {"w", 3}}})}}));
    const std::string log = logText();
    EXPECT_NE(log.find("  image processor: a tab could not hand its picture: TypeError: no canvas\n"), std::string::npos);
    EXPECT_EQ(log.find("image processor", log.find("image processor") + 1), std::string::npos);
}

// The TIFF export as tiffinfo and exiftool read it.
class TiffExport : public PictureCommands {
protected:
    void SetUp() override {
        PictureCommands::SetUp();
        if (!fs::exists("/usr/bin/tiffinfo") || !fs::exists("/usr/bin/exiftool"))
            GTEST_SKIP() << "tiffinfo (libtiff-tools) and exiftool (libimage-exiftool-perl) are needed";
    }
    std::string info(const Dict& args, const std::string& name = "out.tif") {
        Dict req = args;
        req["cmd"] = "file.tiff";
        if (!req.contains("png")) req["png"] = base64Encode(pngOf(6, 4));
        const Dict r = send(req);
        EXPECT_EQ(r.at("ok"), true) << r;
        if (r.at("ok") != true) return "";
        last = written(r, name);
        return sd_test::run_peer("/usr/bin/tiffinfo '" + last.string() + "' 2>&1");
    }
    std::string exif(const std::string& what) {
        return sd_test::run_peer("/usr/bin/exiftool -s -s -s " + what + " '" + last.string() + "' 2>&1");
    }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
    fs::path last;
};

const char* kXmp = R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/">
<dc:title><rdf:Alt><rdf:li xml:lang="x-default">Harbour at dusk</rdf:li></rdf:Alt></dc:title>
</rdf:Description></rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>)";

TEST_F(TiffExport, CompressionResolutionAndTheTextFields) {
    std::string t = info({});
    EXPECT_TRUE(has(t, "Image Width: 6 Image Length: 4")) << t;
    EXPECT_TRUE(has(t, "Compression Scheme: LZW")) << t;
    EXPECT_TRUE(has(t, "Resolution: 72, 72 pixels/inch")) << t;
    EXPECT_TRUE(has(t, "Samples/Pixel: 3")) << t;
    EXPECT_FALSE(has(t, "Software")) << t;
    EXPECT_FALSE(has(t, "ICC Profile")) << t;  // no "icc": the device's RGB, untagged

    t = info({{"lzw", false}, {"ppi", 0}, {"author", "Ada Lovelace"}, {"copyright", "(c) 2026 Ada"}});
    EXPECT_TRUE(has(t, "Compression Scheme: None")) << t;
    EXPECT_TRUE(has(t, "Resolution: 1, 1 pixels/inch")) << t;
    EXPECT_TRUE(has(t, "Artist: Ada Lovelace")) << t;
    EXPECT_TRUE(has(t, "Copyright: (c) 2026 Ada")) << t;

    t = info({{"ppi", 300}, {"lzw", "no"}, {"author", ""}, {"png", base64Encode(pngOf(6, 4, 128))}});
    EXPECT_TRUE(has(t, "Resolution: 300, 300 pixels/inch")) << t;
    EXPECT_TRUE(has(t, "Compression Scheme: LZW")) << t;  // a text is not false
    EXPECT_TRUE(has(t, "Samples/Pixel: 4")) << t;
    EXPECT_TRUE(has(t, "Extra Samples: 1<unassoc-alpha>")) << t;
    EXPECT_FALSE(has(t, "Artist")) << t;
}

TEST_F(TiffExport, TheXmpPacketAndTheSoftwareField) {
    std::string t = info({{"xmp", kXmp}});
    EXPECT_TRUE(has(t, "Software: TALVORA")) << t;
    EXPECT_EQ(exif("-XMP:Title"), "Harbour at dusk\n");
    EXPECT_TRUE(has(sd_test::run_peer("/usr/bin/exiftool -XMP:all '" + last.string() + "' 2>&1"), "Harbour at dusk"));

    // XMP that is not well-formed is dropped; the software field still follows the text.
    for (const char* broken : {"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><unclosed>", "plain words", "<other/>"}) {
        t = info({{"xmp", broken}});
        EXPECT_TRUE(has(t, "Software: TALVORA")) << broken;
        EXPECT_EQ(exif("-XMP:all"), "") << broken;
    }
}

TEST_F(TiffExport, TheColourSpaceTag) {
    info({{"icc", "p3"}});
    EXPECT_EQ(exif("-ICC_Profile:ProfileDescription"), "Display P3\n");
    info({{"icc", "adobergb"}});
    EXPECT_TRUE(has(exif("-ICC_Profile:ProfileDescription"), "sRGB")) << exif("-ICC_Profile:ProfileDescription");
    info({{"icc", ""}});
    EXPECT_EQ(exif("-ICC_Profile:ProfileDescription"), "");
}

TEST_F(PictureCommands, TiffWithoutAPicture) {
    for (const Dict& png : {Dict(), Dict(4), Dict("!!"), Dict(base64Encode("not a picture"))}) {
        Dict req = {{"cmd", "file.tiff"}};
        if (!png.is_null()) req["png"] = png;
        EXPECT_EQ(send(req), fail("no picture")) << png;
    }
}

}  // namespace
