// "save.layers": the layered TIFF and its companion PDF, checked by libtiff's tiffinfo and tiffdump, qpdf
// and pdfinfo; the routes (full path, folder with its replace questions, development path, chooser), the
// companion's name rule, the project archive only with a manifest, the log line and the recent list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "documents/layered/layered_tiff.h"
#include "documents/layered/psd_reader.h"
#include "documents/saving/layered_saving.h"
#include "saving_fixture.h"
#include "support/run_peer.h"

using namespace talvora;
using platform::FakeFiles;
using saving_test::solid;

namespace {

// The value of one "Key:   value" line of pdfinfo's output.
std::string pdfField(const std::string& info, const std::string& key) {
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        // The colon is part of the comparison, so that asking for "Pages" cannot match a longer
        // key that starts the same way.
        if (line.rfind(key + ":", 0) != 0) continue;
        const std::string value = line.substr(key.size() + 1);
        // For a line with nothing but blanks the search returns npos; taking the smaller of that
        // and the length yields an empty string instead of an exception from substr.
        return value.substr(std::min(value.find_first_not_of(' '), value.size()));
    }
    return "";
}

class LayeredSave : public saving_test::Saving {
protected:
    void SetUp() override {
        // The base fixture is set up first, before home is used for the output folder.
        Saving::SetUp();
        LayeredSaving::install();
        out = home / "out";
        fs::create_directories(out);
        e = Editor::create();
    }

    // Two layers on a 40 × 20 canvas (the second one half transparent, scaled from 20 × 10), with `more`.
    static Dict request(const Dict& more) {
        Dict r = {{"cmd", "save.layers"},
                  {"w", 40},
                  {"h", 20},
                  {"ppi", 300},
                  {"layers", Dict::array({Dict{{"png", solid(40, 20, {200, 30, 30, 255})}, {"name", "Back"}},
                                          Dict{{"png", solid(20, 10, {30, 30, 200, 128})},
                                               {"name", "Top"},
                                               {"opacity", 0.5},
                                               {"blend", "multiply"}}})},
                  {"merged", solid(40, 20, {120, 30, 110, 255})}};
        // Entries of more replace the defaults of the same key, so a test can change a field as
        // well as add a route.
        for (const auto& [k, v] : more.items()) r[k] = v;
        return r;
    }
    // Posts and pumps until the reply comes; nothing when it waits for a sheet or chooser.
    std::optional<Dict> send(const Dict& req) {
        // A reply left from an earlier request would end the pump at once and be taken for this
        // one's.
        got.reset();
        page(e).post(req.dump(), [this](std::string t) { got = std::move(t); });
        return pump();
    }
    std::optional<Dict> pump() {
        // Stops at a reply, an open sheet or an open file chooser. A sheet or chooser that a test
        // leaves unanswered would also end the next wait early, so each has to be answered before
        // the following request.
        queue.run_until([&] { return got.has_value() || !desktop.sheets.empty() || !files.saves.empty(); });
        queue.run_pending();
        // An empty result means that the request is still waiting for the user; the tests compare
        // with nullopt to show that a question was asked.
        return got ? std::optional<Dict>(parse_json(*got)) : std::nullopt;
    }
    std::optional<Dict> answerSheet(int button) {
        // In these tests button 0 agrees to the replacement and button 1 declines it.
        desktop.answer_sheet(button);
        return pump();
    }
    static bool exists(const fs::path& p) { return fs::exists(p); }

    std::shared_ptr<Editor> e;
    fs::path out;
    std::optional<std::string> got;
    const Dict cancelled = Dict{{"ok", false}, {"cancelled", true}};
};

TEST_F(LayeredSave, UnusableLayerListsSaveNothing) {
    // One unusable value each for the size, the layers and the merged picture. All three share one
    // reply that does not say which was wrong.
    for (const Dict& change : {Dict{{"w", 30001}}, Dict{{"layers", Dict::array()}}, Dict{{"merged", "data:,QUJD"}}}) {
        Dict req = request({{"dir", out.string()}});
        for (const auto& [k, v] : change.items()) req[k] = v;
        EXPECT_EQ(send(req), fail("nothing to save")) << change;
    }
    // The requests name this folder, so anything saved in spite of the refusal would appear here.
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_TRUE(desktop.sheets.empty());
}

TEST_F(LayeredSave, FolderRouteWritesTheTiffAndPdfPairThatPeersRead) {
    // Slash and colon in the name turn into hyphens, so "a/b:c.tif" stays one file in the folder
    // instead of pointing into a subfolder.
    const Dict r = *send(request({{"dir", out.string()}, {"name", "a/b:c.tif"}, {"title", "Pair"}}));
    EXPECT_EQ(r, (Dict{{"ok", true},
                       {"path", "a-b-c.tif + a-b-c.pdf"},
                       {"full", (out / "a-b-c.tif").string()},
                       {"where", "out"}}));
    const fs::path tif = out / "a-b-c.tif", pdf = out / "a-b-c.pdf";
    ASSERT_TRUE(exists(tif));
    ASSERT_TRUE(exists(pdf));
    EXPECT_TRUE(desktop.sheets.empty());

    // Missing tools count as a failure and not as a skip, but a non-fatal one, so the remaining
    // checks still run.
    if (fs::exists("/usr/bin/tiffinfo") && fs::exists("/usr/bin/tiffdump")) {
        const std::string info = sd_test::run_peer("/usr/bin/tiffinfo '" + tif.string() + "' 2>/dev/null");
        EXPECT_NE(info.find("Image Width: 40 Image Length: 20"), std::string::npos) << info;
        EXPECT_NE(info.find("Resolution: 300, 300 pixels/inch"), std::string::npos) << info;
        EXPECT_NE(info.find("PackBits"), std::string::npos) << info;
        const std::string dump = sd_test::run_peer("/usr/bin/tiffdump '" + tif.string() + "' 2>/dev/null");
        EXPECT_NE(dump.find("37724"), std::string::npos) << dump;  // the Photoshop layers
        EXPECT_EQ(dump.find("65000"), std::string::npos) << dump;  // no project sent: no archive
    } else {
        ADD_FAILURE() << "tiffinfo and tiffdump (libtiff-tools) are needed";
    }
    if (fs::exists("/usr/bin/qpdf") && fs::exists("/usr/bin/pdfinfo")) {
        const std::string check = sd_test::run_peer("/usr/bin/qpdf --check '" + pdf.string() + "' 2>&1");
        EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
        const std::string info = sd_test::run_peer("/usr/bin/pdfinfo '" + pdf.string() + "' 2>&1");
        EXPECT_EQ(pdfField(info, "Title"), "Pair") << info;
        EXPECT_EQ(pdfField(info, "Pages"), "1") << info;
        // 40 × 20 pixels at 300 ppi is 9.6 × 4.8 points.
        EXPECT_EQ(pdfField(info, "Page size"), "9.6 x 4.8 pts") << info;
    } else {
        ADD_FAILURE() << "qpdf and pdfinfo are needed";
    }

    const std::string log = logText();
    // Whole kilobytes by integer division: a file of 2047 bytes is logged as 1 KB.
    const std::string tifKB = std::to_string(fs::file_size(tif) / 1024) + " KB";
    const std::string pdfKB = std::to_string(fs::file_size(pdf) / 1024) + " KB";
    EXPECT_NE(log.find("  saved Layers a-b-c.tif + a-b-c.pdf: 2 layer(s), 40x20, tif " + tifKB + ", pdf " + pdfKB +
                       ", project 0 KB, in "),
              std::string::npos)
        << log;
    // The elapsed time differs on every run, so only the text on either side of it is checked.
    EXPECT_NE(log.find(" ms\n"), std::string::npos) << log;
    EXPECT_EQ(saved, std::vector<fs::path>{tif});  // the recent pictures hear of the TIFF only
}

// The pair holds what the page sent: tifffile reads the TIFF's flat picture as the merged picture, our
// reader finds the two layers in it, and pdftoppm renders the PDF's layers as the multiply formula
// composites them (a uniform page, so the renderer's resampling does not matter).
TEST_F(LayeredSave, ThePairHoldsThePagesPictureAndLayers) {
    // The import prints nothing when it works; run_peer's text starts with FAILED when the command
    // does not. Unlike the test above, this one skips when its tools are absent.
    if (sd_test::run_peer("/usr/bin/python3 -c 'import tifffile' 2>&1").rfind("FAILED", 0) == 0 ||
        !fs::exists("/usr/bin/pdftoppm"))
        GTEST_SKIP() << "python3-tifffile and pdftoppm (poppler-utils) are needed (scripts/setup.sh)";
    const fs::path tif = out / "pair.tif", pdf = out / "pair.pdf";
    ASSERT_EQ(send(request({{"path", tif.string()}}))->at("path"), "pair.tif + pair.pdf");

    const std::string layout = sd_test::run_peer("/usr/bin/python3 '" SD_SOURCE_DIR
                                                 "/tests/app/documents/layered/tifffile_peer.py' layout '" +
                                                 tif.string() + "' 2>&1");
    ASSERT_EQ(layout.rfind("FAILED", 0), std::string::npos) << layout;
    const Dict flat = parse_json(layout);
    EXPECT_EQ(flat["shape"], Dict::array({20, 40, 3}));  // opaque: RGB
    std::string merged;
    for (int i = 0; i < 40 * 20; ++i) merged += "781e6e";  // 120, 30, 110
    EXPECT_EQ(flat["pixels"], merged);

    const std::string bytes = readFile(tif);
    // The span only refers to bytes, which therefore has to stay alive and unchanged while the
    // file is read.
    const auto found = LayersFile::read(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(found.layr);
    const PSD::Read back = PSD::readLayerInfo(*found.layr, 40, 20);
    ASSERT_TRUE(std::holds_alternative<PSD::Doc>(back)) << std::get<PSD::Flat>(back).why;
    const auto& layers = std::get<PSD::Doc>(back).layers;
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].name, "Back");
    EXPECT_EQ(layers[1].name, "Top");
    EXPECT_EQ(layers[1].blend, "multiply");
    // Opacity is stored in one byte: 0.5 becomes 128, which reads back as 128/255 = 0.502. The
    // tolerance is one such step.
    EXPECT_NEAR(layers[1].opacity, 0.5, 1.0 / 255);
    ASSERT_EQ(layers[1].rgba.size(), 40u * 20 * 4);  // the 20 × 10 picture drawn at the canvas size
    // The four corners are enough for a picture of one colour, and they would show a layer that
    // was placed at 20 × 10 without being scaled.
    for (int y : {0, 19})
        for (int x : {0, 39})
            EXPECT_EQ(PSD::Bytes(layers[1].rgba.begin() + (y * 40 + x) * 4, layers[1].rgba.begin() + (y * 40 + x) * 4 + 4),
                      (PSD::Bytes{30, 30, 200, 128}))
                << x << ", " << y;

    // 40 × 20 pixels at 300 ppi render as 40 × 20 device pixels.
    const std::string ppm = sd_test::run_peer("/usr/bin/pdftoppm -r 300 -singlefile '" + pdf.string() + "' 2>/dev/null");
    int w = 0, h = 0, max = 0, used = 0;
    // The %n entry is not counted in sscanf's result, so three numbers are expected. It leaves in
    // used the length of the header up to the last number; one white-space byte follows, hence
    // used + 1 for the first pixel.
    ASSERT_EQ(std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used), 3) << ppm.substr(0, 40);
    ASSERT_EQ(w, 40);
    ASSERT_EQ(h, 20);
    ASSERT_GE(ppm.size(), size_t(used + 1) + 40 * 20 * 3);
    // Over an opaque backdrop: (1 − a) × backdrop + a × backdrop × source, a = alpha × opacity.
    const double a = 128.0 / 255 * 0.5;
    const double backdrop[3] = {200, 30, 30}, source[3] = {30, 30, 200};
    int worst = 0;
    for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 3; ++c) {
            // For red, a = 0.251 gives 0.749 × 200 + 0.251 × 200 × 30/255 = 149.8 + 5.9, about
            // 156. Without the blend mode it would be near 157, while the blue channel would
            // differ far more, at about 73 instead of 28.
            const double want = (1 - a) * backdrop[c] + a * backdrop[c] * source[c] / 255;
            // The cast to unsigned keeps bytes above 127 from turning negative where char is
            // signed.
            const int got = static_cast<unsigned char>(ppm[used + 1 + i * 3 + c]);
            worst = std::max(worst, std::abs(got - static_cast<int>(std::lround(want))));
        }
    // Two steps of 255 leave room for rounding in the renderer.
    EXPECT_LE(worst, 2);
}

TEST_F(LayeredSave, TheCompanionPdfFollowsTheTiffsName) {
    EXPECT_EQ(LayeredSaving::companionPdf("/a/Layers.png"), fs::path("/a/Layers.pdf"));
    EXPECT_EQ(LayeredSaving::companionPdf("/a/Layers"), fs::path("/a/Layers.pdf"));
    // Only the last extension is replaced, so "b.c.tiff" keeps its "b.c"; a name without an
    // extension simply gains one.
    EXPECT_EQ(LayeredSaving::companionPdf("/a/b.c.tiff"), fs::path("/a/b.c.pdf"));
    // The picture keeps the extension it was given, even one that does not match its contents.
    EXPECT_EQ(send(request({{"dir", out.string()}, {"name", "Layers.png"}}))->at("path"), "Layers.png + Layers.pdf");
    EXPECT_TRUE(exists(out / "Layers.png"));
    EXPECT_TRUE(exists(out / "Layers.pdf"));
    EXPECT_EQ(PSD::rgbaOfPicture(readFile(out / "Layers.png"), 40, 20).has_value(), true);  // a TIFF under that name
}

TEST_F(LayeredSave, WithoutPdfOnlyAnExistingCompanionIsKeptInStep) {
    // With "pdf" false and no companion in the folder, none is created and the reply names the
    // TIFF alone.
    EXPECT_EQ(send(request({{"dir", out.string()}, {"name", "One.tif"}, {"pdf", false}}))->at("path"), "One.tif");
    EXPECT_FALSE(exists(out / "One.pdf"));
    EXPECT_NE(logText().find("saved Layers One.tif: 2 layer(s), 40x20, tif "), std::string::npos);

    writeFile(out / "Two.pdf", "an older companion");
    // "replace" keeps the TIFF question away; the PDF is rewritten without one.
    EXPECT_EQ(send(request({{"dir", out.string()}, {"name", "Two.tif"}, {"pdf", false}}))->at("path"),
              "Two.tif + Two.pdf");
    EXPECT_TRUE(desktop.sheets.empty());
    // The old text did not start with a PDF header, so finding one proves that the file was
    // rewritten.
    EXPECT_EQ(readFile(out / "Two.pdf").rfind("%PDF-", 0), 0u);
}

TEST_F(LayeredSave, AnExistingPdfAloneIsAskedAbout) {
    writeFile(out / "P.pdf", "old pdf");
    EXPECT_EQ(send(request({{"dir", out.string()}, {"name", "P.tif"}})), std::nullopt);
    ASSERT_EQ(desktop.sheets.size(), 1u);  // the TIFF was not there: only the PDF is asked about
    EXPECT_NE(desktop.sheets[0].alert.message.find("P.pdf"), std::string::npos);
    EXPECT_EQ(answerSheet(1), cancelled);
    EXPECT_EQ(readFile(out / "P.pdf"), "old pdf");
    // Declining the PDF question gives up the whole save, including the TIFF that nothing stood in
    // the way of.
    EXPECT_FALSE(exists(out / "P.tif"));

    EXPECT_EQ(send(request({{"dir", out.string()}, {"name", "P.tif"}})), std::nullopt);
    EXPECT_EQ(answerSheet(0)->at("path"), "P.tif + P.pdf");
    EXPECT_NE(readFile(out / "P.pdf"), "old pdf");
}

TEST_F(LayeredSave, BothFilesThereAreAskedAboutInTurnUnlessReplaceIsTrue) {
    writeFile(out / "B.tif", "old tif");
    writeFile(out / "B.pdf", "old pdf");
    EXPECT_EQ(send(request({{"dir", out.string()}, {"name", "B.tif"}})), std::nullopt);
    ASSERT_EQ(desktop.sheets.size(), 1u);
    EXPECT_NE(desktop.sheets[0].alert.message.find("B.tif"), std::string::npos);
    // No reply yet: agreeing to the first question only opens the second.
    EXPECT_EQ(answerSheet(0), std::nullopt);  // yes for the TIFF, then the PDF question
    ASSERT_EQ(desktop.sheets.size(), 1u);
    EXPECT_NE(desktop.sheets[0].alert.message.find("B.pdf"), std::string::npos);
    EXPECT_EQ(answerSheet(1), cancelled);
    // The TIFF is unchanged even though its replacement was agreed to, so nothing is written until
    // both questions are answered.
    EXPECT_EQ(readFile(out / "B.tif"), "old tif");
    EXPECT_EQ(readFile(out / "B.pdf"), "old pdf");
    // Declining the TIFF asks nothing more.
    EXPECT_EQ(send(request({{"dir", out.string()}, {"name", "B.tif"}})), std::nullopt);
    EXPECT_EQ(answerSheet(1), cancelled);
    EXPECT_TRUE(desktop.sheets.empty());

    // "replace" set to true answers both questions in advance.
    EXPECT_EQ(send(request({{"dir", out.string()}, {"name", "B.tif"}, {"replace", true}}))->at("path"), "B.tif + B.pdf");
    EXPECT_TRUE(desktop.sheets.empty());
    EXPECT_NE(readFile(out / "B.tif"), "old tif");
    EXPECT_NE(readFile(out / "B.pdf"), "old pdf");
}

TEST_F(LayeredSave, TheProjectIsArchivedOnlyWithAManifest) {
    struct Case {
        const char* what;
        Dict project;
        bool archived;
        std::vector<std::string> files;
    };
    const std::string a = base64Encode("file a"), b = base64Encode("file b");
    // A file whose Base64 cannot be decoded is dropped alone, but one value that is not text
    // empties the whole file list. In both cases the manifest is still archived; without a
    // manifest given as text there is no archive at all.
    const std::vector<Case> cases = {
        {"manifest and files", {{"manifest", R"({"layers":[]})"}, {"files", {{"a.png", a}, {"b.json", b}}}}, true, {"a.png", "b.json"}},
        {"an undecodable file is left out", {{"manifest", "{}"}, {"files", {{"a.png", a}, {"b.json", "!!"}}}}, true, {"a.png"}},
        {"a number among the files stores none", {{"manifest", "{}"}, {"files", {{"a.png", a}, {"n", 3}}}}, true, {}},
        {"files without a manifest", {{"files", {{"a.png", a}}}}, false, {}},
        {"a manifest that is not a text", {{"manifest", Dict::object()}, {"files", {{"a.png", a}}}}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case writes the same path. That works without a question because from the second
        // case on the file was saved by this run.
        const fs::path tif = out / "proj.tif";
        ASSERT_EQ(send(request({{"path", tif.string()}, {"pdf", false}, {"project", c.project}}))->at("ok"), true);
        const std::string bytes = readFile(tif);
        const auto found = LayersFile::read(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_EQ(found.project.has_value(), c.archived);
        EXPECT_TRUE(found.layr.has_value());
        if (!c.archived) {
            // 65000 is the tag that the archive is looked for under, so its absence from the dump
            // confirms from outside what our reader reported.
            EXPECT_EQ(sd_test::run_peer("/usr/bin/tiffdump '" + tif.string() + "' 2>/dev/null").find("65000"),
                      std::string::npos);
            EXPECT_NE(logText().find("project 0 KB"), std::string::npos);
            continue;
        }
        std::vector<std::string> names;
        for (const auto& [name, content] : found.project->files) names.push_back(name);
        EXPECT_EQ(names, c.files);
        if (!c.files.empty()) {
            const auto& content = found.project->files.at("a.png");
            EXPECT_EQ(std::string(content.begin(), content.end()), "file a");
        }
    }
}

TEST_F(LayeredSave, ThePathRouteReplacesOnlyWhatThisRunSavedAndReportsWriteFailures) {
    // With "path" the folder route is not taken.
    Dict r = *send(request({{"path", (out / "x.tif").string()}, {"dir", out.string()}, {"name", "other.tif"}}));
    EXPECT_EQ(r.at("full"), (out / "x.tif").string());
    EXPECT_FALSE(exists(out / "other.tif"));
    // Saved by this run: replaced without a question, the PDF too.
    EXPECT_EQ(send(request({{"path", (out / "x.tif").string()}}))->at("path"), "x.tif + x.pdf");
    EXPECT_TRUE(desktop.sheets.empty());
    // Files this run did not write are left alone, the TIFF's and the companion PDF's.
    writeFile(out / "theirs.tif", "old");
    writeFile(out / "mine.pdf", "old");
    // The first name is blocked by the TIFF itself. For the second no TIFF exists and only the
    // companion PDF stands in the way, which must be enough to refuse the save.
    for (const char* name : {"theirs.tif", "mine.tif"}) {
        r = *send(request({{"path", (out / name).string()}}));
        EXPECT_EQ(r.at("ok"), false) << name;
        EXPECT_NE(r.at("msg").get<std::string>().find("TALVORA did not write it"), std::string::npos) << r;
    }
    EXPECT_EQ(readFile(out / "theirs.tif"), "old");
    EXPECT_EQ(readFile(out / "mine.pdf"), "old");
    // The companion is checked before the TIFF is written, so no half of the pair is left behind.
    EXPECT_FALSE(exists(out / "mine.tif"));

    r = *send(request({{"path", (out / "missing" / "x.tif").string()}}));
    EXPECT_EQ(r.at("ok"), false);
    // Only the start of the message is fixed; the rest gives the reason.
    EXPECT_EQ(r.at("msg").get<std::string>().rfind("Could not save: ", 0), 0u) << r;
    EXPECT_FALSE(exists(out / "missing"));
}

TEST_F(LayeredSave, AnUnreadableLayerIsFoundAfterTheChooserAndWritesNothing) {
    Dict req = request({});
    req["layers"][1].erase("png");
    // Neither a path nor a folder is given, so the chooser opens. The broken layer is not noticed
    // yet, because the pictures are decoded only after a destination is known.
    EXPECT_EQ(send(req), std::nullopt);
    ASSERT_EQ(files.saves.size(), 1u);
    EXPECT_EQ(files.saves[0].chooser.name, "Picture.tif");
    ASSERT_EQ(files.saves[0].chooser.types.size(), 1u);
    EXPECT_EQ(files.saves[0].chooser.types[0].mime, "image/tiff");
    FakeFiles::answer(files.saves, out / "chosen.tif");
    EXPECT_EQ(pump(), fail("A layer could not be read (Top)."));
    req["layers"][1].erase("name");
    EXPECT_EQ(send(req), std::nullopt);
    FakeFiles::answer(files.saves, out / "chosen.tif");
    EXPECT_EQ(pump(), fail("A layer could not be read (?)."));

    Dict noPicture = request({{"path", (out / "m.tif").string()}});
    // Valid Base64, so the arrival check lets it through and the failure comes from decoding, this
    // time on the path route without a chooser.
    noPicture["merged"] = base64Encode("not a picture");
    EXPECT_EQ(send(noPicture), fail("The picture could not be read."));
    // Covers all three attempts: a target was known each time and still no file was created.
    EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(LayeredSave, TheChooserSavesBothFilesAndItsDismissalSavesNone) {
    writeFile(out / "c.pdf", "old");
    EXPECT_EQ(send(request({{"name", "Mine.tif"}})), std::nullopt);
    EXPECT_EQ(files.saves[0].chooser.name, "Mine.tif");
    FakeFiles::answer(files.saves, std::nullopt);
    // A dismissed chooser replies with ok false alone, while a declined sheet also sets
    // "cancelled".
    EXPECT_EQ(pump(), Dict({{"ok", false}}));

    EXPECT_EQ(send(request({})), std::nullopt);
    FakeFiles::answer(files.saves, out / "c.tif");
    EXPECT_EQ(pump()->at("path"), "c.tif + c.pdf");  // the chooser asked about the TIFF only
    EXPECT_TRUE(desktop.sheets.empty());
    EXPECT_NE(readFile(out / "c.pdf"), "old");
    // Without a title the PDF's is Picture.
    EXPECT_EQ(pdfField(sd_test::run_peer("/usr/bin/pdfinfo '" + (out / "c.pdf").string() + "' 2>&1"), "Title"), "Picture");
}

TEST_F(LayeredSave, ADevelopmentPathMustLieInTheTemporaryFolder) {
    const fs::path tmp = sd_test::temp_dir("layered-dev");
    // The reply gives the resolved path, so the expected one is resolved too; the two spellings
    // would differ if the temporary folder were reached through a symbolic link.
    EXPECT_EQ(send(request({{"devPath", (tmp / "dev.tif").string()}}))->at("full"), fs::weakly_canonical(tmp / "dev.tif").string());
    EXPECT_TRUE(exists(tmp / "dev.pdf"));
    // Outside the temporary folder, also through "..", the chooser opens.
    for (const std::string p : {"/etc/dev.tif", "/tmp/../etc/dev.tif", "dev.tif"}) {
        // One path lies plainly elsewhere, one starts in /tmp but leaves it through "..", and one
        // is relative.
        EXPECT_EQ(send(request({{"devPath", p}})), std::nullopt) << p;
        ASSERT_EQ(files.saves.size(), 1u);
        FakeFiles::answer(files.saves, std::nullopt);
        // Collects the reply to the dismissal, so that the next round starts with no request open.
        pump();
    }
    std::error_code ec;
    // Given an error code, remove_all does not throw, so a failed clean-up cannot fail the test.
    fs::remove_all(tmp, ec);
}

class LayeredSaveReleased : public LayeredSave {
protected:
    // Makes the application report a release version; everything else is inherited, so the tests
    // below differ from the ones above in the version alone.
    std::string version() const override { return "1.0"; }
};

TEST_F(LayeredSaveReleased, ADevelopmentPathIsIgnored) {
    const fs::path tmp = sd_test::temp_dir("layered-rel");
    // The same kind of path is accepted by the previous fixture. Here it is passed over and the
    // request goes on to the chooser.
    EXPECT_EQ(send(request({{"devPath", (tmp / "dev.tif").string()}})), std::nullopt);
    EXPECT_EQ(files.saves.size(), 1u);
    EXPECT_FALSE(exists(tmp / "dev.tif"));
    FakeFiles::answer(files.saves, std::nullopt);
    EXPECT_EQ(pump(), Dict({{"ok", false}}));
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

}  // namespace
