// "save.psd": the routes to the file (full path, folder with the replace question, developer path in a
// development build only, the save chooser), the file psd-tools reads back, the log line, the recent
// pictures, and failures that write nothing.
#include <unistd.h>

#include "saving_fixture.h"
#include "support/run_peer.h"

using namespace talvora;
using saving_test::layer;
using saving_test::psdArgs;
using saving_test::Saving;
using saving_test::solid;

namespace {

// Requests that stop at a question or a chooser are tested in two steps: post sends one and runs
// what is queued, the test answers the fake desktop or chooser, and waitReply runs the queue until
// the reply arrives. Both read the reply from got, so a test clears got before a further post, or
// it would see the previous answer.
class SavePSD : public Saving {
protected:
    void SetUp() override {
        Saving::SetUp();
        out = home / "out";
        fs::create_directories(out);
    }
    // Three layers on a 40 × 20 canvas: a backdrop, a hidden multiplied layer at half opacity and a
    // masked top layer.
    static Dict sample() {
        Dict red = layer("Red", 40, 20, {255, 0, 0, 255});
        // The values are chosen to show up in the listing: "multiply" is stored under the
        // four-character key "mul " and an opacity of 0.5 becomes 0.5 × 255 = 127.5, rounded to
        // 128.
        red["blend"] = "multiply", red["visible"] = false, red["opacity"] = 0.5;
        // The check mark is outside ASCII, so the name also tests that Unicode layer names survive
        // the file.
        Dict top = layer("Top \u2713", 40, 20, {0, 0, 255, 255});
        top["mask"] = solid(40, 20, {255, 255, 255, 255});
        return psdArgs(40, 20, Dict::array({layer("Backdrop", 40, 20, {128, 128, 128, 255}), red, top}));
    }
    // psd-tools' listing of a file ("FAILED ..." when it cannot read it).
    static Dict psdTools(const fs::path& file) {
        // The path stands in single quotes in a shell command, so it must not contain one itself.
        // Error output is joined to the text, so a failure shows up in the message below.
        const std::string text = sd_test::run_peer("/usr/bin/python3 '" SD_SOURCE_DIR
                                                   "/tests/app/documents/layered/psd_tools_layers.py' '" +
                                                   file.string() + "' 2>&1");
        EXPECT_EQ(text.rfind("FAILED", 0), std::string::npos) << text;
        return parse_json(text);
    }
    // Gives the reply if it came while the queued work ran, otherwise an empty Dict, which means
    // the request is still waiting for an answer or for work to finish.
    Dict post(const std::shared_ptr<Editor>& e, const Dict& request) {
        page(e).post(request.dump(), [this](std::string t) { got = std::move(t); });
        queue.run_pending();
        return got ? parse_json(*got) : Dict();
    }
    // Fails the test and gives an empty Dict if the queue stops without a reply.
    Dict waitReply() {
        EXPECT_TRUE(queue.run_until([&] { return got.has_value(); }));
        return got ? parse_json(*got) : Dict();
    }
    // Holds no value until a reply arrives, which keeps "not answered yet" apart from any answer.
    std::optional<std::string> got;
    fs::path out;
};

TEST_F(SavePSD, PathRouteWritesAFilePsdToolsReads) {
    // Without the Python module the file cannot be read back, so the test is skipped instead of
    // failing.
    if (sd_test::run_peer("/usr/bin/python3 -c 'import psd_tools' 2>&1").rfind("FAILED", 0) == 0)
        GTEST_SKIP() << "psd-tools is not installed (scripts/setup.sh)";
    auto e = Editor::create();
    Dict args = sample();
    args["path"] = (out / "art.psd").string();
    args["dir"] = out.string();  // the path wins
    args["ppi"] = 300;
    const Dict r = askAndWait(e, args);
    EXPECT_EQ(r, (Dict{{"ok", true}, {"path", "art.psd"}, {"full", (out / "art.psd").string()}}));
    EXPECT_TRUE(desktop.sheets.empty());
    EXPECT_EQ(saved, std::vector<fs::path>{out / "art.psd"});

    const Dict listed = psdTools(out / "art.psd");
    EXPECT_EQ(listed["size"], Dict::parse("[40, 20]"));
    EXPECT_TRUE(listed["warnings"].empty()) << listed["warnings"];
    ASSERT_EQ(listed["layers"].size(), 3u) << listed;
    // Name, blend key, visibility and opacity from 0 to 255, in the order of sample(), backdrop
    // first.
    const std::vector<std::tuple<std::string, std::string, bool, int>> want = {
        {"Backdrop", "norm", true, 255}, {"Red", "mul ", false, 128}, {"Top \u2713", "norm", true, 255}};
    for (size_t i = 0; i < want.size(); ++i) {
        const Dict& l = listed["layers"][i];
        EXPECT_EQ(l["name"], std::get<0>(want[i]));
        EXPECT_EQ(l["blend"], std::get<1>(want[i]));
        EXPECT_EQ(l["visible"], std::get<2>(want[i]));
        EXPECT_EQ(l["opacity"], std::get<3>(want[i]));
    }
    // The resolution is a fixed-point number with 16 fraction bits: 300 ppi is stored as 300 ×
    // 65536 = 19660800, and the division gives 300.0 back.
    const std::string res = sd_test::run_peer(
        "/usr/bin/python3 -c 'import sys; from psd_tools import PSDImage; from psd_tools.constants import Resource; "
        "p = PSDImage.open(sys.argv[1]); print(p.image_resources.get_data(Resource.RESOLUTION_INFO).horizontal / 65536)' '" +
        (out / "art.psd").string() + "'");
    EXPECT_EQ(res, "300.0\n");
}

TEST_F(SavePSD, LogLineGivesLayersCanvasSizeAndTime) {
    // The layers are 10 × 5 on a 1000 × 500 canvas, so the log line shows which of the two sizes
    // it reports.
    auto e = Editor::create();
    Dict args = psdArgs(1000, 500, Dict::array({layer("A", 10, 5, {1, 2, 3, 255}), layer("B", 10, 5, {4, 5, 6, 255}),
                                                layer("C", 10, 5, {7, 8, 9, 128})}));
    args["path"] = (out / "wide.psd").string();
    ASSERT_EQ(askAndWait(e, args)["ok"], true);
    // Whole kilobytes, rounded down: 2047 bytes count as 1 KB.
    const uintmax_t kb = fs::file_size(out / "wide.psd") / 1024;
    const std::string log = logText();
    const std::string head = "  saved wide.psd: 3 layer(s), 1000x500, " + std::to_string(kb) + " KB in ";
    const size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string tail = log.substr(at + head.size());
    // The time differs from run to run, so it is enough that at least one digit stands before "
    // ms". The cast is needed because isdigit is undefined for negative char values.
    size_t digits = 0;
    while (digits < tail.size() && std::isdigit(static_cast<unsigned char>(tail[digits]))) ++digits;
    EXPECT_GT(digits, 0u);
    EXPECT_EQ(tail.substr(digits, 4), " ms\n");
}

TEST_F(SavePSD, PathRouteReplacesOnlyPhotoshopFilesThisRunWrote) {
    auto e = Editor::create();
    Dict args = sample();
    args["path"] = (out / "mine.psd").string();
    ASSERT_EQ(askAndWait(e, args)["ok"], true);
    got.reset();
    ASSERT_EQ(askAndWait(e, args)["ok"], true);  // its own file: replaced without a question
    EXPECT_TRUE(desktop.sheets.empty());

    // Written around the save, so it does not count as the program's own file and the same route
    // now refuses to replace it.
    writeFile(out / "theirs.psd", "someone else's");
    args["path"] = (out / "theirs.psd").string();
    EXPECT_EQ(askAndWait(e, args),
              fail("\u201ctheirs.psd\u201d already exists in \u201cout\u201d and TALVORA did not write it: choose "
                   "another name or folder."));
    EXPECT_EQ(readFile(out / "theirs.psd"), "someone else's");
    args["path"] = (out / "art.png").string();
    EXPECT_EQ(askAndWait(e, args),
              fail("A Photoshop document is saved under the extension .psd, not as \u201cart.png\u201d."));
    // The missing folder is not created; the system's own error text reaches the reply.
    args["path"] = (out / "missing" / "a.psd").string();
    EXPECT_EQ(askAndWait(e, args), fail("Could not save: No such file or directory."));
    EXPECT_FALSE(fs::exists(out / "art.png"));
    // Both entries come from the two saves of mine.psd. The three refused saves add nothing.
    EXPECT_EQ(saved.size(), 2u);
}

TEST_F(SavePSD, FolderRouteAsksBeforeReplacing) {
    auto e = Editor::create();
    Dict args = sample();
    args["dir"] = out.string();
    // The slash and the colon each become a hyphen, so the name cannot lead into another folder.
    args["name"] = "a/b:c.psd";
    args["path"] = "relative/x.psd";  // not a full path: ignored
    EXPECT_EQ(askAndWait(e, args), (Dict{{"ok", true}, {"path", "a-b-c.psd"}, {"full", (out / "a-b-c.psd").string()}}));
    EXPECT_TRUE(desktop.sheets.empty());
    const std::string first = readFile(out / "a-b-c.psd");

    // The question, then Cancel: the file stays as it was.
    args["layers"][0]["opacity"] = 0.25;
    // An empty result: the reply is held back while the question is open.
    EXPECT_EQ(post(e, args), Dict());
    ASSERT_EQ(desktop.sheets.size(), 1u);
    EXPECT_EQ(desktop.sheets[0].alert.message, "\u201ca-b-c.psd\u201d already exists in \u201cout\u201d.");
    EXPECT_EQ(desktop.sheets[0].alert.informative, "Do you want to replace it?");
    // Button 1 is Cancel and button 0, used further down, is Replace.
    desktop.answer_sheet(1);
    EXPECT_EQ(waitReply(), (Dict{{"ok", false}, {"cancelled", true}}));
    EXPECT_EQ(readFile(out / "a-b-c.psd"), first);

    // Replace chosen in the question, and "replace" true without one.
    got.reset();
    post(e, args);
    // One sheet again, not two: the answered question has left the list.
    ASSERT_EQ(desktop.sheets.size(), 1u);
    desktop.answer_sheet(0);
    EXPECT_EQ(waitReply()["ok"], true);
    const std::string second = readFile(out / "a-b-c.psd");
    EXPECT_NE(second, first);
    args["replace"] = true;
    // Changed once more, so the last comparison proves that the file was written and not merely
    // reported as saved.
    args["layers"][0]["opacity"] = 0.75;
    got.reset();
    EXPECT_EQ(askAndWait(e, args)["ok"], true);
    EXPECT_TRUE(desktop.sheets.empty());
    EXPECT_NE(readFile(out / "a-b-c.psd"), second);
}

TEST_F(SavePSD, SaveChooserOffersPhotoshopFiles) {
    auto e = Editor::create();
    Dict args = sample();
    args["name"] = "a/b.psd";
    post(e, args);
    ASSERT_EQ(files.saves.size(), 1u);
    // Unlike the folder route, which turns a slash into a hyphen, this route leaves the name to
    // the chooser.
    EXPECT_EQ(files.saves[0].chooser.name, "a/b.psd");  // proposed as sent
    ASSERT_EQ(files.saves[0].chooser.types.size(), 1u);
    EXPECT_EQ(files.saves[0].chooser.types[0].suffix, "psd");
    EXPECT_TRUE(files.saves[0].chooser.confirm_replace);
    // No path stands for a chooser closed without a choice. The reply is then a plain "ok" false,
    // without the "cancelled" that the replace question gives.
    platform::FakeFiles::answer(files.saves, std::nullopt);
    EXPECT_EQ(waitReply(), (Dict{{"ok", false}}));

    got.reset();
    args.erase("name");
    post(e, args);
    ASSERT_EQ(files.saves.size(), 1u);
    // The name proposed when the request has none.
    EXPECT_EQ(files.saves[0].chooser.name, "Picture.psd");
    platform::FakeFiles::answer(files.saves, out / "chosen.psd");
    EXPECT_EQ(waitReply(), (Dict{{"ok", true}, {"path", "chosen.psd"}, {"full", (out / "chosen.psd").string()}}));
    // "8BPS" is the signature that opens every Photoshop file.
    EXPECT_EQ(readFile(out / "chosen.psd").substr(0, 4), "8BPS");
}

TEST_F(SavePSD, UnreadableLayersAreToldAfterTheChooserAndWriteNothing) {
    auto e = Editor::create();
    Dict args = sample();
    // The layer at index 1 is "Red", the name the message must give.
    args["layers"][1].erase("png");
    post(e, args);
    // The unreadable layer is not reported yet: the reply comes after the place has been chosen.
    EXPECT_FALSE(got);
    ASSERT_EQ(files.saves.size(), 1u);
    platform::FakeFiles::answer(files.saves, out / "x.psd");
    EXPECT_EQ(waitReply(), fail("A layer could not be read (Red)."));
    got.reset();
    args = sample();
    // Here the layers are good and the merged picture is not, which has its own message. The full
    // path avoids the chooser.
    args["merged"] = "AAAA";
    args["path"] = (out / "x.psd").string();
    EXPECT_EQ(askAndWait(e, args), fail("The picture could not be read."));
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_TRUE(saved.empty());

    // A missing key is refused earlier than an unreadable picture: the reply is there as soon as
    // post returns, and no chooser opens.
    for (const char* key : {"w", "layers", "merged"}) {
        got.reset();
        Dict bad = sample();
        bad.erase(key);
        bad["path"] = (out / "x.psd").string();
        EXPECT_EQ(post(e, bad), fail("nothing to save")) << key;
    }
    EXPECT_TRUE(files.saves.empty());
}

TEST_F(SavePSD, DeveloperPathOnlyInsideTheTemporaryFolder) {
    auto e = Editor::create();
    // Links are resolved here so that the prefix comparison below works on the real path.
    const fs::path tmp = fs::canonical(fs::temp_directory_path());
    const fs::path inTmp = sd_test::temp_dir("psd-dev");
    Dict args = sample();
    args["devPath"] = (inTmp / "dev.psd").string();
    // The reply gives the folder with its links resolved, which can differ from the path sent.
    EXPECT_EQ(askAndWait(e, args)["full"], (fs::canonical(inTmp) / "dev.psd").string());
    EXPECT_TRUE(files.saves.empty());

    // A link inside the temporary folder that leads out of it, a path that climbs out, the other
    // system's temporary folder and a relative path: the chooser opens instead.
    fs::create_directory_symlink(out, inTmp / "out-link");
    // If the test's home is itself in the temporary folder, the link to out does not lead out of
    // it, and that case is left out below. The added "/" keeps a neighbour such as /tmp2 from
    // passing as /tmp.
    const bool homeInTmp = out.string().rfind(tmp.string() + "/", 0) == 0;
    std::vector<std::string> refused = {(inTmp / ".." / ".." / ".." / "etc" / "x.psd").string(),
                                        "/private/tmp/x.psd", "tmp/x.psd", "/"};
    if (!homeInTmp) refused.push_back((inTmp / "out-link" / "x.psd").string());
    for (const std::string& dev : refused) {
        got.reset();
        args["devPath"] = dev;
        post(e, args);
        // A refused path is not an error for the page: the request goes on as if it had none. Each
        // round answers its chooser, so the count is 1 again in the next.
        ASSERT_EQ(files.saves.size(), 1u) << dev;
        platform::FakeFiles::answer(files.saves, std::nullopt);
        EXPECT_EQ(waitReply(), (Dict{{"ok", false}})) << dev;
    }
    fs::remove_all(inTmp);
}

// Asks devDestination directly, without an editor. /usr/share lies outside the temporary folder
// wherever the test's home is, so the link that leads out is covered here in any case.
TEST(PSDSaveDevPath, FollowsLinksBeforeJudging) {
    const fs::path inTmp = sd_test::temp_dir("psd-link");
    fs::create_directory_symlink("/usr/share", inTmp / "out");
    fs::create_directory_symlink(inTmp, inTmp / "in");
    EXPECT_FALSE(PSDSave::devDestination(Dict{{"devPath", (inTmp / "out" / "x.psd").string()}}));
    // A link that stays inside is accepted, and the result is the resolved path, without the "in"
    // part.
    EXPECT_EQ(PSDSave::devDestination(Dict{{"devPath", (inTmp / "in" / "x.psd").string()}}),
              fs::canonical(inTmp) / "x.psd");
    // A value that is not text gives no destination and does not throw.
    EXPECT_FALSE(PSDSave::devDestination(Dict{{"devPath", 5}}));
    fs::remove_all(inTmp);
}

// Runs the same fixture under a release version number, which is what turns the developer path
// off.
class ReleasedSavePSD : public SavePSD {
protected:
    std::string version() const override { return "1.4.0"; }
};

TEST_F(ReleasedSavePSD, IgnoresTheDeveloperPath) {
    auto e = Editor::create();
    const fs::path inTmp = sd_test::temp_dir("psd-rel");
    Dict args = sample();
    // The path lies directly in the temporary folder, the kind a development build accepts, so the
    // version alone is the reason for refusing it.
    args["devPath"] = (inTmp / "dev.psd").string();
    post(e, args);
    ASSERT_EQ(files.saves.size(), 1u);
    platform::FakeFiles::answer(files.saves, std::nullopt);
    EXPECT_EQ(waitReply(), (Dict{{"ok", false}}));
    EXPECT_FALSE(fs::exists(inTmp / "dev.psd"));
    // devDestination itself refuses, so the check does not depend on the route that calls it.
    EXPECT_FALSE(PSDSave::devDestination(args));
    fs::remove_all(inTmp);
}

}  // namespace
