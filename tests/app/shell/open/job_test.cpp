// The job record and its page view, and opening files as jobs: reading in 8 MiB pieces with progress,
// plain pictures of every kind, saved projects unpacked from layered TIFF files, and Photoshop layers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "documents/layered/compose.h"
#include "documents/layered/layered_tiff.h"
#include "documents/layered/psd_writer.h"
#include "shell/img.h"
#include "shell/job.h"
#include "../shell_fixture.h"
#include "app/documents/layered/layered_test_util.h"
#include "app/documents/layered/psd_fixture.h"

namespace fs = std::filesystem;
using namespace talvora;

namespace {

using Steps = std::vector<std::tuple<std::string, int64_t, int64_t>>;

Bitmap solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    Bitmap p{w, h, {}};
    for (int i = 0; i < w * h; ++i) p.rgba.insert(p.rgba.end(), {r, g, b, a});
    return p;
}

class JobTest : public shell_test::Shell {
protected:
    void TearDown() override {
        JobReaders::shared() = JobReaders::standard();
        Shell::TearDown();
    }
    fs::path put(const std::string& name, const std::string& bytes) {
        writeFile(home / "in" / name, bytes);
        return home / "in" / name;
    }
    static Job::Step recorder(Steps& steps) {
        return [&steps](const std::string& s, int64_t k, int64_t n) { steps.emplace_back(s, k, n); };
    }
};

// ---- the record and its page view ----

TEST_F(JobTest, PageViewHoldsExactlyTheFieldsOfItsKind) {
    auto fileJob = [] {
        Job j;
        j.mode = "file";
        j.name = "a.png";
        j.srcDir = "/p";
        j.srcPath = "/p/a.png";
        return j;
    };
    // The view of fileJob() with more entries.
    auto fileView = [](Dict more) {
        Dict v{{"ok", true}, {"mode", "file"},  {"name", "a.png"},         {"image", "drelm://app/job/image"},
               {"tool", ""}, {"srcDir", "/p"}, {"srcPath", "/p/a.png"}};
        v.update(more);
        return v;
    };
    const Dict manifest{{"w", 4}};
    const struct {
        const char* what;
        std::function<void(Job&)> fill;
        Dict expect;
    } cases[] = {
        {"blank",
         [](Job&) {},
         {{"ok", true}, {"mode", "ppt"}, {"name", "Picture"}, {"image", "drelm://app/job/image"}, {"tool", ""},
          {"slideW", 0.0}, {"slideH", 0.0}, {"ptW", 0.0}, {"ptH", 0.0}, {"ptBaseW", 0.0}, {"svg", false},
          {"theme", Dict::array()}, {"fontMajor", ""}, {"fontMinor", ""}, {"where", "Slide ? of the deck"}}},
        {"slide, shape basis, project, frame, notes",
         [&](Job& j) {
             j.info = {{"slideW", "960"},  {"slideH", "540.5"},   {"sw", "200"},        {"sh", "100"},
                       {"pw", "1"},        {"ph", "2"},           {"theme", ",,A,,B,"}, {"fontMajor", "Aptos"},
                       {"slideIndex", "3"}, {"pres", "Deck.pptx"}, {"fontMinor", "Body"}};
             j.basis = "shape";
             j.px = {640, 320};
             j.svg = true;
             j.frame = std::array<double, 4>{0.1, 0.2, 0.5, 0.6};
             j.projectID = "P1";
             j.project = manifest;
             j.tool = "crop";
             j.notes = {"One.", "Two."};
         },
         {{"ok", true},
          {"mode", "ppt"},
          {"name", "Picture"},
          {"image", "drelm://app/job/image"},
          {"tool", "crop"},
          {"slideW", 960.0},
          {"slideH", 540.5},
          {"ptW", 200.0},
          {"ptH", 100.0},
          {"ptBaseW", 640.0},
          {"svg", true},
          {"project",
           {{"id", "P1"}, {"manifest", manifest}, {"base", "drelm://app/project/"}, {"hasOriginal", false}}},
          {"theme", {"A", "B"}},
          {"fontMajor", "Aptos"},
          {"fontMinor", "Body"},
          {"where", "Slide 3 of Deck.pptx"},
          {"frame", {0.1, 0.2, 0.5, 0.6}},
          {"note", "One. Two."}}},
        {"word: no srcPath",
         [](Job& j) {
             j.mode = "word";
             j.info = {{"doc", "Report.docx"}};
             j.srcPath = "/w/p.png";
             j.srcDir = "/w";
         },
         {{"ok", true},
          {"mode", "word"},
          {"name", "Picture"},
          {"image", "drelm://app/job/image"},
          {"tool", ""},
          {"where", "Picture from Word: Report.docx"},
          {"srcDir", "/w"}}},
        {"scrivo without a drawing name",
         [](Job& j) { j.mode = "scrivo"; },
         {{"ok", true},
          {"mode", "scrivo"},
          {"name", "Picture"},
          {"image", "drelm://app/job/image"},
          {"tool", ""},
          {"where", "Picture from Scrivo: the drawing"}}},
        {"file with ppi, layers, project and follow-up",
         [&](Job& j) {
             j = fileJob();
             j.ppi = 300;
             j.psd = Dict{{"v", 1}};
             j.projectID = "layers-X";
             j.project = manifest;
             j.hasOriginal = true;
             j.then = Dict{{"do", "fill"}};
         },
         fileView({{"ppi", 300.0},
                   {"psd", {{"manifest", {{"v", 1}}}, {"base", "drelm://app/psd/"}}},
                   {"project",
                    {{"id", "layers-X"}, {"manifest", manifest}, {"base", "drelm://app/project/"}, {"hasOriginal", true}}},
                   {"then", {{"do", "fill"}}}})},
        {"file: ppi 0 and a project without its folder name",
         [&](Job& j) {
             j = fileJob();
             j.project = manifest;
         },
         fileView(Dict::object())},
    };
    for (const auto& c : cases) {
        Job j;
        c.fill(j);
        EXPECT_EQ(j.web(), c.expect) << c.what << "\n" << j.web().dump(1);
    }
}

TEST_F(JobTest, KeyKindAndNumbers) {
    Job j;
    EXPECT_EQ(j.key(), "||");
    EXPECT_EQ(j.kind(), "picture");
    j.pres = "D";
    j.slide = "2";
    j.shape = "7";
    EXPECT_EQ(j.key(), "D|2|7");
    j.info = {{"kind", "fill"}, {"a", "12.5"}, {"b", "12pt"}, {"c", ""}, {"e", "-3"}, {"f", "1,5"}, {"g", " 4"}};
    EXPECT_EQ(j.kind(), "fill");
    const struct {
        const char* key;
        double value;
    } numbers[] = {{"a", 12.5}, {"b", 0}, {"c", 0}, {"missing", 0}, {"e", -3}, {"f", 0}, {"g", 0}};
    for (const auto& n : numbers) EXPECT_EQ(j.d(n.key), n.value) << n.key;
}

// ---- reading ----

TEST_F(JobTest, ReadsInPiecesOf8MiBWithProgress) {
    const struct {
        int64_t size;
        std::vector<int64_t> done;
    } cases[] = {
        {20 << 20, {0, 8388608, 16777216, 20971520}},
        {10 << 20, {0, 8388608, 10485760}},
        {8 << 20, {0, 8388608}},
        {0, {0}},
    };
    for (const auto& c : cases) {
        std::string bytes(static_cast<size_t>(c.size), '\0');
        for (size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i * 7);
        const fs::path p = put("big.bin", bytes);
        Steps steps;
        auto got = Job::readFile(p, recorder(steps));
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == bytes);
        ASSERT_EQ(steps.size(), c.done.size()) << c.size;
        for (size_t i = 0; i < steps.size(); ++i)
            EXPECT_EQ(steps[i], std::make_tuple(std::string("read"), c.done[i], c.size)) << c.size << " " << i;
        EXPECT_TRUE(*Job::readFile(p) == bytes);  // at once without a progress function
    }
    EXPECT_FALSE(Job::readFile(home / "in" / "nothing.bin"));
    EXPECT_FALSE(Job::readFile(home / "in"));  // a folder
    // A named pipe answers at once as unreadable: nothing waits for a writer.
    ASSERT_EQ(::mkfifo((home / "in" / "pipe.png").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Job::readFile(home / "in" / "pipe.png"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(JobTest, OpensEveryPictureKindForThePage) {
    const Bitmap red = solid(64, 48, 200, 30, 40);
    const std::string png = *Img::png(red);
    put("p.png", png);
    put("j.JPG", *Img::encode(red, ImageType::JPEG, 0.9));
    const std::string tool = "cd '" + (home / "in").string() +
                             "' && /usr/bin/heif-enc -q 90 -o h.heic p.png >/dev/null 2>&1 && "
                             "/usr/bin/python3 -c \"from PIL import Image; Image.open('p.png').save('t.tif', "
                             "dpi=(150, 150))\"";
    ASSERT_EQ(std::system(tool.c_str()), 0) << "heif-enc (libheif-examples) and PIL make the fixtures";
    put("wrong.png", readFile(home / "in" / "t.tif"));  // a TIFF named .png opens as a plain picture
    const struct {
        const char* name;
        const char* mime;
        bool asIs;
        double ppi;
    } cases[] = {
        {"p.png", "image/png", true, 0},    {"j.JPG", "image/jpeg", true, 0},     {"h.heic", "image/png", false, 0},
        {"t.tif", "image/png", false, 150}, {"wrong.png", "image/png", true, 150},
    };
    int tiffAsked = 0;
    JobReaders::shared().tiff = [&](std::string_view) {
        ++tiffAsked;
        return TiffLayers{};
    };
    for (const auto& c : cases) {
        const fs::path p = home / "in" / c.name;
        Steps steps;
        auto [job, err] = Job::file(p, recorder(steps));
        ASSERT_TRUE(job) << c.name << ": " << err.value_or("");
        EXPECT_FALSE(err);
        EXPECT_EQ(job->mode, "file");
        EXPECT_EQ(job->name, c.name);
        EXPECT_EQ(job->mime, c.mime) << c.name;
        EXPECT_EQ(job->px.w, 64) << c.name;
        EXPECT_EQ(job->px.h, 48) << c.name;
        EXPECT_NEAR(job->ppi, c.ppi, 0.01) << c.name;
        EXPECT_EQ(job->srcDir, (home / "in").string());
        EXPECT_EQ(job->srcPath, p.string());
        EXPECT_FALSE(job->imageURL);
        EXPECT_FALSE(job->psd);
        if (c.asIs) EXPECT_TRUE(job->image == readFile(p)) << c.name;
        else EXPECT_EQ(job->image.substr(1, 3), "PNG") << c.name;
        EXPECT_EQ(steps.back(), std::make_tuple(std::string("picture"), int64_t(0), int64_t(0)));
        const Dict web = job->web();
        EXPECT_EQ(web["mode"], "file");
        EXPECT_EQ(web["srcPath"], p.string());
    }
    EXPECT_EQ(tiffAsked, 1);  // only the file named .tif is searched for layers
}

TEST_F(JobTest, SavedProjectInALayeredTiffBecomesAProjectFolder) {
    const Dict manifest{{"w", 320},
                        {"h", 200.7},
                        {"layers", {{{"gen", {{"vars", {1, 2}}}}}, {{"name", "b"}}, {{"gen", {{"vars", {3}}}}}}},
                        {"refs", {"r1.png"}}};
    const std::map<std::string, std::string> files{
        {"../../up/layer0.png", "L0"}, {"original.png", "O"}, {".hidden", "H"}, {"with blank.png", "B"},
        {"sub/ref_1.png", "R"}};
    int asked = 0;
    JobReaders::shared().tiff = [&](std::string_view bytes) {
        ++asked;
        EXPECT_EQ(bytes, "not decoded");
        return TiffLayers{std::make_pair(manifest, files), std::nullopt};
    };
    const fs::path p = put("Saved.TIF", "not decoded");
    Steps steps;
    auto [job, err] = Job::file(p, recorder(steps));
    ASSERT_TRUE(job) << err.value_or("");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(job->mode, "file");
    EXPECT_EQ(job->mime, "image/tiff");
    EXPECT_EQ(job->imageURL, p);
    EXPECT_TRUE(job->image.empty());  // the page reads the TIFF on its first request
    EXPECT_EQ(job->px.w, 320);
    EXPECT_EQ(job->px.h, 200);
    ASSERT_TRUE(job->projectID);
    EXPECT_TRUE(std::regex_match(*job->projectID,
                                 std::regex("layers-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << *job->projectID;
    EXPECT_EQ(job->project, manifest);
    EXPECT_TRUE(job->hasOriginal);
    const fs::path folder = globals().projectsDir / *job->projectID;
    std::set<std::string> names;
    for (const auto& f : fs::directory_iterator(folder)) names.insert(f.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"layer0.png", "original.png", "ref_1.png", "manifest.json"}));
    EXPECT_EQ(readFile(folder / "layer0.png"), "L0");
    EXPECT_EQ(parse_json(readFile(folder / "manifest.json")), manifest);
    EXPECT_EQ(readFile(folder / "manifest.json"), manifest.dump());  // compact
    EXPECT_FALSE(fs::exists(home / "up"));
    const Steps expect{{"read", 0, 11}, {"read", 11, 11}, {"layers", 0, 0}, {"unpack", 1, 5},
                       {"unpack", 2, 5}, {"unpack", 3, 5}, {"unpack", 4, 5}, {"unpack", 5, 5}};
    EXPECT_EQ(steps, expect);
    EXPECT_NE(logText().find("open Saved.TIF: TALVORA Layers - 3 layer(s) with their settings, 3 generation(s), 1 "
                             "reference picture(s), 5 file(s), 0 MB read in "),
              std::string::npos)
        << logText();
    EXPECT_EQ(job->web()["project"]["id"], *job->projectID);

    // A second opening makes a folder of its own.
    auto again = Job::file(p).first;
    ASSERT_TRUE(again && again->projectID);
    EXPECT_NE(*again->projectID, *job->projectID);
}

// ---- Photoshop documents ----

struct PsdFixture {
    int w = 6, h = 4;
    std::vector<PSD::Layer> layers;
    std::string file;  // a real Photoshop file whose merged picture is the flat fallback
    PsdFixture() {
        for (int i = 0; i < 4; ++i) {
            PSD::Layer l;
            l.name = "L" + std::to_string(i);
            l.rgba.assign(size_t(w * h * 4), uint8_t(40 * i + 10));
            layers.push_back(l);
        }
        layers[1].blend = "multiply";
        layers[2].visible = false;
        layers[2].opacity = 0.4;
        layers[3].mask = PSD::Bytes(size_t(w * h), 128);
        layers[3].maskOn = false;
        const PSD::Bytes merged(size_t(w * h * 4), 200);
        const PSD::Bytes bytes = PSD::write(w, h, layers, merged);
        file.assign(bytes.begin(), bytes.end());
    }
};

// Layers of our own files whose merged picture is their composite: a gradient, a multiplied half, a
// hidden layer and a masked one.
struct OwnLayers {
    int w = 16, h = 8;
    std::vector<PSD::Layer> layers;
    PSD::Bytes merged;
    OwnLayers() {
        const char* blends[] = {"source-over", "multiply", "screen", "difference"};
        for (int i = 0; i < 4; ++i) {
            PSD::Layer l;
            l.name = "Layer " + std::string(1, char('A' + i));
            l.blend = blends[i];
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const bool on = i == 0 || x >= w / 2;
                    l.rgba.insert(l.rgba.end(), {uint8_t(x * 15), uint8_t(y * 30), uint8_t(60 * i), uint8_t(on ? 255 : 0)});
                }
            layers.push_back(l);
        }
        layers[2].visible = false;
        layers[3].opacity = 0.5;
        layers[3].mask = PSD::Bytes(size_t(w * h), 0);
        for (int x = 0; x < w * h; x += 2) (*layers[3].mask)[size_t(x)] = 255;
        merged = *PSD::composite(layers, w, h);
    }
};

TEST_F(JobTest, PhotoshopLayersBecomeTheLayersManifestAndFiles) {
    PsdFixture fx;
    fx.layers[1].rgba.resize(5);  // cannot be encoded: left out, its index not reused
    JobReaders::shared().psd = [&](std::string_view bytes) {
        EXPECT_EQ(bytes, fx.file);
        return PSD::Read(PSD::Doc{fx.w, fx.h, fx.layers});
    };
    const fs::path p = put("Art.PSD", fx.file);
    auto [job, err] = Job::file(p);
    ASSERT_TRUE(job) << err.value_or("");
    EXPECT_EQ(job->px.w, 6);
    EXPECT_EQ(job->mime, "image/png");
    ASSERT_TRUE(job->psd);
    const Dict expect{
        {"v", 1},
        {"w", 6},
        {"h", 4},
        {"layers",
         {{{"file", "layer0.png"}, {"name", "L0"}, {"named", true}, {"visible", true}, {"opacity", 1.0},
           {"blend", "source-over"}, {"kind", "pixel"}},
          {{"file", "layer2.png"}, {"name", "L2"}, {"named", true}, {"visible", false}, {"opacity", 0.4},
           {"blend", "source-over"}, {"kind", "pixel"}},
          {{"file", "layer3.png"}, {"name", "L3"}, {"named", true}, {"visible", true}, {"opacity", 1.0},
           {"blend", "source-over"}, {"kind", "pixel"}, {"mask", "mask3.png"}, {"maskOn", false}}}}};
    EXPECT_EQ(*job->psd, expect) << job->psd->dump(1);
    std::set<std::string> files;
    for (const auto& [name, bytes] : job->psdFiles) {
        files.insert(name);
        auto decoded = Img::cg(bytes);
        ASSERT_TRUE(decoded) << name;
        EXPECT_EQ(decoded->w, 6);
        EXPECT_EQ(decoded->h, 4);
    }
    EXPECT_EQ(files, (std::set<std::string>{"layer0.png", "layer2.png", "layer3.png", "mask3.png"}));
    EXPECT_EQ(Img::cg(job->psdFiles["layer2.png"])->rgba[0], 90);
    EXPECT_EQ(Img::cg(job->psdFiles["mask3.png"])->rgba[0], 128);
    EXPECT_TRUE(job->notes.empty());
    EXPECT_EQ(job->web()["psd"]["base"], "drelm://app/psd/");
    EXPECT_NE(logText().find("open Art.PSD: 3 layer(s) from the PSD"), std::string::npos);
}

// A Photoshop file cut short, through the real reader: never the picture it was, silently. Cut in its
// merged picture, its layers open whole; cut in the pixels of its layers, those before the cut open as
// written and the others empty, named in what the page is told; cut in its records (or earlier), with
// nothing of its pictures left, it is refused with a sentence that says it is damaged.
TEST_F(JobTest, CutPhotoshopFilesSayTheyAreDamaged) {
    PsdFixture fx;
    const std::string& whole = fx.file;
    // The file ends in its merged picture (written last), in the top layer's pixels, and near its start.
    const struct {
        const char* name;
        size_t length;
        std::vector<std::string> empty;  // layers opened empty; none: refused
        bool refused;
    } cases[] = {
        {"merged.psd", whole.size() - 10, {}, false},
        {"layer.psd", 0, {"L3"}, false},
        {"start.psd", whole.size() / 20, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t length = c.length;
        // Inside the top layer's channel data: the longest cut that leaves only it without its pixels.
        for (size_t n = whole.size(); length == 0 && n-- > 0;) {
            std::vector<std::string> emptied;
            PSD::read(std::span(reinterpret_cast<const uint8_t*>(whole.data()), n), PSD::kReadLimit, &emptied);
            if (emptied == std::vector<std::string>{"L3"}) length = n;
        }
        ASSERT_GT(length, 0u);
        const fs::path p = put(c.name, whole.substr(0, length));
        auto [job, message] = Job::file(p);
        if (c.refused) {
            EXPECT_FALSE(job);
            ASSERT_TRUE(message);
            EXPECT_EQ(message->rfind(std::string(c.name) + " cannot be opened: it is damaged (the file ends too soon", 0), 0u) << *message;
            EXPECT_NE(message->find("neither its layers nor its merged picture can be read."), std::string::npos) << *message;
            continue;
        }
        ASSERT_TRUE(job) << message.value_or("");
        ASSERT_TRUE(job->psd);
        EXPECT_EQ((*job->psd)["layers"].size(), 4u);
        const std::string said = job->web().value("damaged", "");
        EXPECT_EQ(said.rfind("\u201c" + std::string(c.name) + "\u201d is damaged: the file ends too soon, inside its ", 0), 0u) << said;
        EXPECT_NE(said.find("What could be read is shown."), std::string::npos) << said;
        if (c.empty.empty()) {
            EXPECT_NE(said.find("Its layers are whole."), std::string::npos) << said;
        } else {
            EXPECT_NE(said.find("The pixels of 1 of its 4 layers are missing (\u201cL3\u201d): they open empty."), std::string::npos) << said;
        }
        // The layers before the cut as written; the cut one empty.
        for (int i = 0; i < 4; ++i) {
            auto png = Img::cg(job->psdFiles["layer" + std::to_string(i) + ".png"]);
            ASSERT_TRUE(png);
            const bool emptied = !c.empty.empty() && i == 3;
            const uint8_t v = emptied ? 0 : uint8_t(40 * i + 10);  // every sample of the fixture's layers
            EXPECT_EQ(png->rgba[3], v) << i;
            if (!emptied) {
                EXPECT_EQ(png->rgba[0], v) << i;
            }
        }
        EXPECT_NE(logText().find("open " + std::string(c.name) + " damaged: the file ends too soon"), std::string::npos);
    }
}

TEST_F(JobTest, PhotoshopFilesThatOpenFlat) {
    PsdFixture fx;
    const fs::path p = put("f.psd", fx.file);
    // The reader's reason becomes a note.
    JobReaders::shared().psd = [](std::string_view) { return PSD::Read(PSD::Flat{"it is CMYK"}); };
    auto job = Job::file(p).first;
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->psd);
    EXPECT_EQ(job->notes, std::vector<std::string>{"This Photoshop file opens as one flat picture: it is CMYK."});
    EXPECT_EQ(job->web()["note"], "This Photoshop file opens as one flat picture: it is CMYK.");
    EXPECT_NE(logText().find("open f.psd flat: it is CMYK"), std::string::npos);
    // The flat picture is the document's own merged picture.
    auto flat = Img::cg(job->image);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->w, 6);
    EXPECT_EQ(flat->rgba[0], 200);

    // No layer can be encoded: the flat picture, no layers and no note.
    for (auto& l : fx.layers) l.rgba.clear();
    JobReaders::shared().psd = [&](std::string_view) { return PSD::Read(PSD::Doc{fx.w, fx.h, fx.layers}); };
    job = Job::file(p).first;
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->psd);
    EXPECT_TRUE(job->notes.empty());
    EXPECT_TRUE(job->psdFiles.empty());
}

// Photoshop files that open flat for each reason the reader gives, through the real reader: the note,
// the log line, and the flat picture at the file's size (also in the colour modes and depths the
// picture toolkit does not decode). The size claim of 200 canvases of 6 MB each is never allocated.
TEST_F(JobTest, PhotoshopFilesOpenFlatForEachReason) {
    using PSD::test::FixFile;
    using PSD::test::FixRecord;
    auto fix = [](int w, int h, int records, const std::function<void(FixFile&)>& change = {}) {
        FixFile f;
        f.w = w, f.h = h;
        for (int i = 0; i < records; ++i) f.records.push_back(FixRecord::solid("A", {0, 0, 1, 1}, 1, 2, 3, 255));
        for (uint8_t v : {40, 80, 120}) f.merged.push_back(PSD::Bytes(size_t(w) * size_t(h), v));
        if (change) change(f);
        const PSD::Bytes b = f.bytes();
        return std::string(b.begin(), b.end());
    };
    auto channel0 = [](PSD::Bytes data) {
        return [data](FixFile& f) { f.records[0].channels[1].data = data; };
    };
    using PSD::test::hex;
    auto magick = [&](const std::string& name, const std::string& options) {
        const fs::path p = home / "in" / name;
        fs::create_directories(p.parent_path());
        const std::string out = sd_test::run_peer("/usr/bin/convert -size 12x5 gradient:'#ff8000-#2040c0' " + options +
                                                  " '" + p.string() + "' 2>&1");
        return out.empty() ? readFile(p) : std::string();
    };
    if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is missing (scripts/setup.sh installs it)";
    const struct {
        const char* name;
        std::string bytes;
        int w, h;
        std::string reason;
        int red = 40, green = 80;  // of the first pixel: the assembled files' merged picture, else orange
    } cases[] = {
        {"many.psd", fix(4, 3, 201), 4, 3, "it has 201 layers"},
        {"wide.psd", fix(30001, 1, 1), 30001, 1, "of its size"},
        {"claim.psd", fix(1300, 1200, 200), 1300, 1200, "its layers are too big to open one by one (200 layers of 1300 x 1200)"},
        {"deep.psd", magick("deep.psd", "-depth 16"), 12, 5, "it is 16-bit", 255, 128},
        {"cmyk.psd", magick("cmyk.psd", "-colorspace CMYK -depth 8"), 12, 5, "it is CMYK", 255, 128},
        {"grey.psd", magick("grey.psd", "-colorspace Gray -depth 8"), 12, 5, "it is greyscale", 145, 145},
        {"packed.psd", fix(4, 3, 1, channel0(hex({0, 4, 1, 2, 3}))), 4, 3, "a layer uses an unknown compression"},
        {"zip.psd", fix(4, 3, 1, channel0(hex({0, 2, 0x78, 0x9C, 0xFF, 0xFF, 0xFF}))), 4, 3, "a layer's pixels could not be unpacked"},
        {"zip-cut.psd", fix(4, 3, 1, channel0(hex({0, 2, 0x78, 0x9C}))), 4, 3, "a layer's pixels are damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        const fs::path p = put(c.name, c.bytes);
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        auto [job, err] = Job::file(p);
        getrusage(RUSAGE_SELF, &after);
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024) << "kilobytes more at the peak";
        ASSERT_TRUE(job) << err.value_or("");
        EXPECT_FALSE(job->psd);
        EXPECT_EQ(job->notes, std::vector<std::string>{"This Photoshop file opens as one flat picture: " + c.reason + "."});
        EXPECT_NE(logText().find("open " + std::string(c.name) + " flat: " + c.reason + "\n"), std::string::npos) << logText();
        const auto flat = Img::cg(job->image);
        ASSERT_TRUE(flat);
        EXPECT_EQ(flat->w, c.w);
        EXPECT_EQ(flat->h, c.h);
        EXPECT_NEAR(flat->rgba[0], c.red, 1);
        EXPECT_NEAR(flat->rgba[1], c.green, 1);
    }
}

TEST_F(JobTest, PhotoshopLayersOfALayeredTiff) {
    PsdFixture fx;
    const fs::path p = put("l.tiff", "");
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"from PIL import Image; Image.new('RGBA', (6, 4), (9, 8, 7, "
                           "255)).save('" + p.string() + "')\"")
                              .c_str()),
              0);
    std::string handed;
    JobReaders::shared().tiff = [](std::string_view) { return TiffLayers{std::nullopt, std::string("LAYR")}; };
    JobReaders::shared().psdOfTiff = [&](std::string_view layr, const PSD::Bytes& rgba, int w, int h) {
        EXPECT_EQ(layr, "LAYR");
        EXPECT_EQ(w, 6);
        EXPECT_EQ(h, 4);
        EXPECT_EQ(rgba.size(), 96u);
        EXPECT_EQ(rgba[0], 9);
        return std::optional<std::string>("REBUILT");
    };
    JobReaders::shared().psd = [&](std::string_view bytes) {
        handed = std::string(bytes);
        return PSD::Read(PSD::Doc{fx.w, fx.h, fx.layers});
    };
    auto job = Job::file(p).first;
    ASSERT_TRUE(job);
    EXPECT_EQ(handed, "REBUILT");
    ASSERT_TRUE(job->psd);
    EXPECT_EQ((*job->psd)["layers"].size(), 4u);
    EXPECT_NE(logText().find("open l.tiff: 4 layer(s) from the layered TIFF"), std::string::npos);

    JobReaders::shared().psd = [](std::string_view) { return PSD::Read(PSD::Flat{"it has layer effects"}); };
    job = Job::file(p).first;
    ASSERT_TRUE(job);
    EXPECT_EQ(job->notes,
              std::vector<std::string>{"This layered TIFF opens as one flat picture: it has layer effects."});
    EXPECT_EQ(logText().find("flat: it has layer effects"), std::string::npos);  // not logged
}

TEST_F(JobTest, OurOwnPhotoshopAndLayeredTiffFilesOpenWithTheirLayers) {
    const OwnLayers own;
    const PSD::Bytes psd = PSD::write(own.w, own.h, own.layers, own.merged);
    const PSD::Bytes tiff = *LayersFile::tiff(own.w, own.h, own.layers, own.merged, 144);
    const struct {
        const char* name;
        const PSD::Bytes* bytes;
        const char* log;
    } cases[] = {{"own.psd", &psd, "open own.psd: 4 layer(s) from the PSD"},
                 {"own.tif", &tiff, "open own.tif: 4 layer(s) from the layered TIFF"}};
    for (const auto& c : cases) {
        const fs::path p = put(c.name, std::string(c.bytes->begin(), c.bytes->end()));
        auto [job, err] = Job::file(p);
        ASSERT_TRUE(job) << c.name << ": " << err.value_or("");
        EXPECT_TRUE(job->notes.empty()) << c.name << ": " << job->notes.front();
        ASSERT_TRUE(job->psd) << c.name;
        const Dict& layers = (*job->psd)["layers"];
        ASSERT_EQ(layers.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(layers[i]["name"], own.layers[size_t(i)].name);
            EXPECT_EQ(layers[i]["blend"], own.layers[size_t(i)].blend);
            EXPECT_EQ(layers[i]["visible"], own.layers[size_t(i)].visible);
            EXPECT_NEAR(layers[i]["opacity"].get<double>(), own.layers[size_t(i)].opacity, 0.002);
        }
        EXPECT_EQ(layers[3]["mask"], "mask3.png");
        EXPECT_EQ(layers[3]["maskOn"], true);
        EXPECT_FALSE(layers[2].contains("mask"));
        auto top = Img::cg(job->psdFiles.at("layer1.png"));
        ASSERT_TRUE(top);
        EXPECT_EQ(top->rgba[3], 0);                           // left half transparent
        EXPECT_EQ(top->rgba[size_t((own.w - 1) * 4)], 225);  // x 15
        EXPECT_NE(logText().find(c.log), std::string::npos) << c.name;
    }

    // With the layer archive the TIFF reopens as a project instead.
    const std::string manifest = R"({"v":1,"w":16,"h":8,"layers":[{"file":"l0.png"}]})";
    const std::string png = *Img::png(solid(16, 8, 1, 2, 3));
    const auto archive = *LayersFile::archive(manifest, {{"l0.png", PSD::Bytes(png.begin(), png.end())}});
    const PSD::Bytes saved = *LayersFile::tiff(own.w, own.h, own.layers, own.merged, 144, archive);
    const fs::path p = put("saved.tiff", std::string(saved.begin(), saved.end()));
    auto [job, err] = Job::file(p);
    ASSERT_TRUE(job) << err.value_or("");
    ASSERT_TRUE(job->projectID);
    EXPECT_FALSE(job->psd);
    EXPECT_EQ(job->mime, "image/tiff");
    EXPECT_EQ(job->px.w, 16);
    EXPECT_NEAR(job->ppi, 144, 0.01);
    EXPECT_EQ(readFile(globals().projectsDir / *job->projectID / "l0.png"), png);
    EXPECT_EQ(parse_json(readFile(globals().projectsDir / *job->projectID / "manifest.json")), parse_json(manifest));
}

}  // namespace
