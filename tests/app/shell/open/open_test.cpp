// Opening pictures without a window: reading files into jobs, folder scans and their order, the open and
// paste replies, hand-over addresses and their checks, recent pictures.
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/fake_defaults.h"
#include "shell/handover.h"
#include "shell/job.h"
#include "shell/open_files.h"
#include "shell/recent.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace talvora;

namespace {

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string png(int w, int h) {
    std::string out;
    std::vector<unsigned char> px(static_cast<size_t>(w * h * 3), 128);
    stbi_write_png_to_func([](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
    }, &out, w, h, 3, px.data(), w * 3);
    return out;
}

// A PNG with a pHYs chunk of `per_metre` pixels per metre, placed right after IHDR.
std::string png_with_phys(int w, int h, uint32_t per_metre) {
    std::string p = png(w, h);
    std::string chunk = std::string("\0\0\0\x09pHYs", 8);
    for (int i = 0; i < 2; ++i)
        for (int s = 24; s >= 0; s -= 8) chunk += static_cast<char>((per_metre >> s) & 0xff);
    chunk += '\x01';
    chunk += std::string("\0\0\0\0", 4);  // CRC (not checked by the reader)
    p.insert(33, chunk);                  // 8 signature + 25 IHDR
    return p;
}

}  // namespace

TEST(JobFile, ReadsPicturesWithSizeResolutionAndProgress) {
    const fs::path dir = sd_test::temp_dir("jobfile");
    write(dir / "a.png", png_with_phys(7, 5, 11811));  // 300 ppi
    std::vector<std::tuple<std::string, int64_t, int64_t>> steps;
    auto [job, err] = Job::file(dir / "a.png", [&](const std::string& s, int64_t k, int64_t n) {
        steps.emplace_back(s, k, n);
    });
    ASSERT_TRUE(job) << *err;
    EXPECT_EQ(job->px.w, 7);
    EXPECT_EQ(job->px.h, 5);
    EXPECT_NEAR(job->ppi, 300, 0.01);
    EXPECT_EQ(job->mime, "image/png");
    EXPECT_EQ(job->name, "a.png");
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps.front(), std::make_tuple(std::string("read"), int64_t(0), int64_t(job->image.size())));
    EXPECT_EQ(steps[steps.size() - 2], std::make_tuple(std::string("read"), int64_t(job->image.size()),
                                                       int64_t(job->image.size())));
    EXPECT_EQ(steps.back(), std::make_tuple(std::string("picture"), int64_t(0), int64_t(0)));
    const Dict web = job->web();
    EXPECT_EQ(web["image"], "drelm://app/job/image");
    EXPECT_NEAR(web["ppi"].get<double>(), 300, 0.01);

    // Other formats reach the page as PNG.
    std::vector<uint8_t> rgba(320 * 240 * 4, 200);
    uint8_t* webp = nullptr;
    const size_t n = WebPEncodeLosslessRGBA(rgba.data(), 320, 240, 320 * 4, &webp);
    write(dir / "b.webp", std::string(reinterpret_cast<char*>(webp), n));
    WebPFree(webp);
    auto [wj, werr] = Job::file(dir / "b.webp");
    ASSERT_TRUE(wj);
    EXPECT_EQ(wj->px.w, 320);
    EXPECT_EQ(wj->px.h, 240);
    EXPECT_EQ(wj->mime, "image/png");
    EXPECT_EQ(wj->image.substr(1, 3), "PNG");
    EXPECT_EQ(wj->ppi, 0);  // none stored
    fs::remove_all(dir);
}

TEST(JobFile, RefusesWhatItCannotOpenWithASentence) {
    const fs::path dir = sd_test::temp_dir("jobfail");
    write(dir / "t.tif", std::string("II*\0rest", 8));
    write(dir / "bad.png", png(4, 4).substr(0, 12));
    write(dir / "note.txt", "hello");
    write(dir / "empty.jpg", "");
    fs::create_directories(dir / "proj");
    write(dir / "proj" / "manifest.json", "{}");
    const struct {
        fs::path path;
        const char* expect;
    } cases[] = {
        {dir / "t.tif", "t.tif is not a picture TALVORA can open."},
        {dir / "bad.png", "bad.png is not a picture TALVORA can open."},
        {dir / "note.txt", "note.txt is not a picture TALVORA can open."},
        {dir / "empty.jpg", "empty.jpg is not a picture TALVORA can open."},
        {dir / "gone.png", "gone.png could not be read."},
        {dir / "proj", "proj could not be read."},
    };
    for (const auto& c : cases) {
        auto [job, err] = Job::file(c.path);
        EXPECT_FALSE(job) << c.path;
        ASSERT_TRUE(err) << c.path;
        EXPECT_EQ(*err, c.expect);
    }
    fs::remove_all(dir);
}

TEST(OpenFiles, NaturalOrder) {
    const struct {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {{"b9.png", "b10.png", true}, {"a.JPG", "b9.png", true}, {"B1", "a2", false},
                 {"x010", "x9", false},       {"x01", "x1", false},     {"x1", "x01", false},
                 {"ab", "abc", true},         {"abc", "ab", false},      {"IMG_2", "img_10", true}};
    for (const auto& c : cases) EXPECT_EQ(natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(OpenFiles, FolderScanSortsSkipsAndCaps) {
    const fs::path dir = sd_test::temp_dir("scan");
    for (const char* n : {"b10.png", "b9.png", "a.JPG", ".hidden.png", "notes.txt", "c/x.webp", ".git/y.png"})
        write(dir / "f" / n, "x");
    const auto got = scan_folder(dir / "f");
    std::vector<std::string> names;
    for (const auto& p : got) names.push_back(fs::relative(p, dir / "f").string());
    EXPECT_EQ(names, (std::vector<std::string>{"a.JPG", "b9.png", "b10.png", "c/x.webp"}));

    // One file and one folder: the file first, then the folder's scan.
    write(dir / "lone.gif", "x");
    const auto files = expand_chosen({dir / "lone.gif", dir / "f"}, true);
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[0], dir / "lone.gif");
    // Without the folders flag a folder stays an item.
    EXPECT_EQ(expand_chosen({dir / "f"}, false).size(), 1u);

    for (int i = 0; i < 2500; ++i) write(dir / "big" / ("p" + std::to_string(i) + ".png"), "");
    const auto capped = scan_folder(dir / "big");
    ASSERT_EQ(capped.size(), 2000u);
    EXPECT_EQ(capped.front().filename(), "p0.png");
    EXPECT_EQ(capped.back().filename(), "p1999.png");
    EXPECT_EQ(expand_chosen({dir / "big", dir / "big"}, true).size(), 4000u);
    EXPECT_TRUE(scan_folder(dir / "missing").empty());
    fs::remove_all(dir);
}

TEST(OpenFiles, RepliesAndAlerts) {
    EXPECT_EQ(tabs_reply(2, {}), (Dict{{"ok", true}, {"tabs", true}, {"opened", 2}, {"failed", Dict::array()}}));
    EXPECT_EQ(tabs_reply(2, {"x", "y"})["ok"], false);
    EXPECT_EQ(open_panel_message(true, false, nullptr), "Choose one or more pictures - each becomes a layer");
    EXPECT_EQ(open_panel_message(false, false, nullptr), "Choose one or more pictures - each opens in a tab of its own");
    EXPECT_EQ(open_panel_message(true, true, nullptr), "");
    const std::string m = "pick";
    EXPECT_EQ(open_panel_message(false, true, &m), "pick");

    const AlertText one = failures_alert({"a could not be read."});
    EXPECT_EQ(one.message, "A file could not be opened");
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back("m" + std::to_string(i));
    const AlertText many = failures_alert(ten);
    EXPECT_EQ(many.message, "10 files could not be opened");
    EXPECT_EQ(many.informative, "m0\nm1\nm2\nm3\nm4\nm5\nm6\nm7");

    OpenBatch batch(3);
    batch.succeeded();
    batch.failed("c.png could not be read.");
    EXPECT_FALSE(batch.finished());
    batch.succeeded();
    EXPECT_TRUE(batch.finished());
    EXPECT_EQ(batch.log_line(), "opened 2 picture(s), 1 could not be read");
    EXPECT_EQ(OpenBatch(0).log_line(), "");
}

TEST(Handover, AddressesAndWhatTheyAskFor) {
    const auto a = parse_address("osselbrume://edit?pres=Deck%201.pptx&slide=3&shape=7&tool=edit&slide=9");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "edit");
    EXPECT_EQ(a->value("pres"), "Deck 1.pptx");
    EXPECT_EQ(a->value("slide"), "3");  // the first item of a name
    EXPECT_EQ(a->value("missing"), "");
    EXPECT_EQ(slide_key(*a), "Deck 1.pptx|3|7");
    EXPECT_EQ(tool_value(*a), "");
    const auto job = slide_job(*a);
    EXPECT_EQ(job->mode, "ppt");
    EXPECT_EQ(slide_key(*job), "Deck 1.pptx|3|7");

    const struct {
        const char* address;
        bool dev;
        Handover kind;
    } cases[] = {
        {"talvora://word?file=/tmp/a.png", false, Handover::Word},
        {"osselbrume://scrivo?file=/tmp/a.png", false, Handover::Scrivo},
        {"talvora://test?js=1", true, Handover::Test},
        {"talvora://test?js=1", false, Handover::Forward},
        {"talvora://", false, Handover::Forward},
        {"talvora:nothing", false, Handover::Forward},
        {"Talvora://edit", false, Handover::Ignore},
        {"https://edit", false, Handover::Ignore},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_address(c.address);
        ASSERT_TRUE(parsed) << c.address;
        EXPECT_EQ(handover_of(*parsed, c.dev), c.kind) << c.address;
    }
    EXPECT_FALSE(parse_address("talvora://edit?pres=%zz"));
    EXPECT_FALSE(parse_address("no scheme here"));

    EXPECT_EQ(tool_start_script("brush\"');x"), "Yusk.startWith([\"brush\\\"');x\"][0])");
}

TEST(Handover, PenToolLinksAreChecked) {
    const fs::path tmp = "/tmp/ossel-scrivo";
    fs::create_directories(tmp);
    const fs::path inside = tmp / ("p-" + std::to_string(::getpid()) + ".png");
    write(inside, "x");
    const fs::path outside = sd_test::temp_dir("scrivo-out") / "x.png";
    write(outside, "x");
    const fs::path link = tmp / ("link-" + std::to_string(::getpid()) + ".png");
    fs::remove(link);
    fs::create_symlink(outside, link);
    auto addr = [](const std::string& back, const fs::path& file) {
        return *parse_address("talvora://scrivo?back=" + back + "&file=" + file.string());
    };
    EXPECT_TRUE(scrivo_link_ok(addr("http://127.0.0.1:4010/back", inside)));
    EXPECT_FALSE(scrivo_link_ok(addr("https://127.0.0.1:4010/back", inside)));
    EXPECT_FALSE(scrivo_link_ok(addr("http://localhost:4010/back", inside)));
    EXPECT_FALSE(scrivo_link_ok(addr("http://127.0.0.2/back", inside)));
    EXPECT_FALSE(scrivo_link_ok(addr("http://127.0.0.1/back", outside)));
    EXPECT_FALSE(scrivo_link_ok(addr("http://127.0.0.1/back", link)));  // points out of the folder
    EXPECT_FALSE(scrivo_link_ok(addr("http://127.0.0.1/back", tmp / ".." / "etc" / "passwd")));

    Job job;
    fill_document_job(job, Handover::Scrivo,
                      addr("http://127.0.0.1/b", inside));
    EXPECT_EQ(job.mode, "scrivo");
    EXPECT_EQ(job.wordFile, inside.string());
    EXPECT_EQ(job.linkBack, "http://127.0.0.1/b");
    EXPECT_EQ(job.name, "Picture");
    EXPECT_EQ(document_unreadable(Handover::Word, std::nullopt), "The picture from Word could not be read.");
    fs::remove(inside);
    fs::remove(link);
}

TEST(Recent, KeepsTwentyMostRecentFirstAndHidesGoneFiles) {
    platform::FakeDefaults defaults;
    platform::FakeRecentDocuments desktop;
    Recent::use(&defaults, &desktop);
    const fs::path dir = sd_test::temp_dir("recent");
    std::vector<fs::path> files;
    for (int i = 0; i < 21; ++i) {
        files.push_back(dir / ("d" + std::to_string(i % 4)) / ("p" + std::to_string(i) + ".png"));
        write(files.back(), "x");
        Recent::add(files.back());
    }
    Recent::add(files[20]);  // again: one entry, at the front
    auto list = Recent::list();
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front(), files[20].string());
    EXPECT_EQ(list.back(), files[1].string());  // the oldest fell off

    for (int i : {20, 19, 5}) fs::remove(files[i]);
    const Dict web = Recent::web();
    ASSERT_EQ(web.size(), 15u);
    EXPECT_EQ(web[0]["path"], files[18].string());
    EXPECT_EQ(web[0]["name"], "p18.png");
    EXPECT_EQ(web[0]["dir"], "d2");

    Recent::add("relative/x.png");  // not a file location
    EXPECT_EQ(Recent::list().size(), 17u);
    defaults.values[Recent::key] = Dict::array({"/a", 3});
    EXPECT_TRUE(Recent::list().empty());
    Recent::clear();
    EXPECT_FALSE(defaults.values.count(Recent::key));
    EXPECT_EQ(desktop.clears, 1);
    Recent::use(nullptr, nullptr);
    fs::remove_all(dir);
}
