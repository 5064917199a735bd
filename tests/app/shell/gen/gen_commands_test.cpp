// The page's engine, pack and inpainting-model commands on the platform's test doubles: pack
// preparation and location, the inpainting model's checks and copies, the progress throttle, the
// analyses this build lacks, translation, status and freeing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/shell/shell_fixture.h"
#include "engine/driver.h"
#include "engine/packs.h"
#include "engine/translate.h"
#include "shell/app_delegate.h"
#include "shell/gen_commands.h"

using namespace talvora;
using namespace std::chrono_literals;
using shell_test::Shell;

namespace {

// Posts the page's commands to an editor on the test doubles, runs the main queue for the reply,
// then checks that reply together with the files on disk, the log and the progress events. SetUp
// points the globals into the temporary home, so the models and the USB are plain folders that a
// test fills with small or sparse files. The driver is installed in Gen and the commands in the
// delegate before the editor exists, and TearDown lets go of the editor first. A command that
// opens a panel replies only after the test has answered it.
class GenCommandsTest : public Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        GlobalsSource s;
        s.version = "dev";
        s.home = home.string();
        s.sys_models_dir = (home / "sys").string();
        s.usb_root = (home / "media").string();
        init_globals(s);
        Gen::Options o;
        o.engine = home / "no-engine";  // nothing here runs an engine
        o.work = globals().supportDir / "gen";
        driver = std::make_unique<Gen::Driver>(o);
        Gen::install(driver.get());
        delegate = std::make_unique<AppDelegate>();
        GenCommands::install(*delegate);
        editor = Editor::create(nullptr);
    }
    void TearDown() override {
        editor.reset();
        // Gen was given only a raw pointer to the driver this fixture owns, so the pointer is
        // cleared before the driver is destroyed; the other order would leave Gen pointing at
        // freed memory.
        Gen::install(nullptr);
        driver.reset();
        Shell::TearDown();
    }

    // Sends a request and runs the main queue until its reply arrives (background work included).
    Dict askWait(const Dict& request) {
        std::optional<std::string> got;
        page(editor).post(request.dump(), [&got](std::string text) { got = std::move(text); });
        waitReply(got);
        // When the wait ran out there is no text to parse, and the caller gets a null Dict in
        // place of a reply.
        return got ? parse_json(*got) : Dict();
    }
    // Runs the main queue until `got` holds a reply, for at most 20 seconds.
    void waitReply(const std::optional<std::string>& got) {
        // The deadline is on the steady clock, so a change of the system time cannot stretch or
        // cut the wait. The short sleep gives background threads time to queue their results
        // before the next run.
        for (auto until = std::chrono::steady_clock::now() + 20s; !got && std::chrono::steady_clock::now() < until;) {
            queue.run_pending();
            if (!got) std::this_thread::sleep_for(2ms);
        }
    }
    // The copy progress events the page was sent.
    std::vector<double> copyEvents() {
        // Events still waiting in the main queue are delivered first; otherwise the last fractions
        // could be missing from the scripts.
        queue.run_pending();
        std::vector<double> out;
        for (const auto& s : page(editor).scripts) {
            const auto at = s.find("onEvent(");
            if (at == std::string::npos) continue;
            // The event's JSON lies between "onEvent(", 8 characters, and the one character that
            // closes the call. For onEvent({}) the size is 11 and `at` is 0, so 11 - 0 - 9 leaves
            // the 2 characters {}.
            const Dict ev = parse_json(s.substr(at + 8, s.size() - at - 9));
            if (ev.value("ev", "") == "copy" && ev.value("pack", "") == "draw") out.push_back(ev["p"].get<double>());
        }
        return out;
    }
    static void writePack(const fs::path& folder) {
        // The length equals the "bytes" the manifest below gives for this file; change both
        // together.
        writeFile(folder / "m.bin", std::string(1000, 'm'));
        writeFile(folder / "model.json", R"({"files":[{"name":"m.bin","bytes":1000,"role":"model"}]})");
    }
    // A file of the inpainting model's exact size (sparse), or `delta` bytes off it.
    static void writeModel(const fs::path& p, int64_t delta = 0) {
        fs::create_directories(p.parent_path());
        // resize_file needs a file that exists, so an empty one is made first. A delta of -1 then
        // gives 208044815 bytes.
        std::ofstream(p, std::ios::binary).close();
        fs::resize_file(p, static_cast<uintmax_t>(static_cast<int64_t>(globals().modelBytes) + delta));
    }

    std::unique_ptr<Gen::Driver> driver;
    std::unique_ptr<AppDelegate> delegate;
    std::shared_ptr<Editor> editor;
};

TEST(GenThrottle, SendsAFractionOnceItHasMovedByTheStepAndAlwaysTheEnd) {
    struct Case {
        double step;
        std::vector<double> sent;
    };
    // The same four fractions go through both steps: 0 is sent as the first, 0.001 is too small a
    // move for either, 0.003 passes only the download step, and 1 passes both.
    for (const Case& c : {Case{GenCommands::kPackDownloadStep, {0, 0.003, 1}}, Case{GenCommands::kCopyStep, {0, 1}}}) {
        GenCommands::Throttle t(c.step);
        std::vector<double> sent;
        for (double p : {0.0, 0.001, 0.003, 1.0})
            if (t.pass(p)) sent.push_back(p);
        EXPECT_EQ(sent, c.sent) << "step " << c.step;
    }
}

TEST_F(GenCommandsTest, PackLocationRefusesAFolderWithoutTheManifestAndInstallsNothing) {
    const fs::path chosen = home / "somewhere";
    writeFile(chosen / "m.bin", "not a pack");
    std::optional<std::string> got;
    page(editor).post(Dict{{"cmd", "gen.where"}}.dump(), [&got](std::string t) { got = std::move(t); });
    queue.run_pending();
    ASSERT_EQ(desktop.panels.size(), 1u);
    const auto& panel = desktop.panels.front().panel;
    EXPECT_TRUE(panel.folders);
    EXPECT_FALSE(panel.multiple);
    EXPECT_NE(panel.message.find(Gen::draw.usb().filename().string()), std::string::npos) << panel.message;
    EXPECT_NE(panel.message.find("on the OSSEL USB in Ossel Brume/AI model"), std::string::npos) << panel.message;
    desktop.answer_panel({chosen.string()});
    // The refusal comes before any copying, so one run of the queue brings the reply and waitReply
    // is not needed.
    queue.run_pending();
    ASSERT_TRUE(got);
    const Dict r = parse_json(*got);
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["msg"].get<std::string>().starts_with("That folder does not hold the ")) << r.dump();
    EXPECT_FALSE(fs::exists(Gen::draw.home()));
}

TEST_F(GenCommandsTest, PackLocationInstallsAChosenPackWithProgressAndACancelRepliesNotOk) {
    const fs::path chosen = home / "picked";
    writePack(chosen);
    std::optional<std::string> got;
    page(editor).post(Dict{{"cmd", "gen.where"}, {"pack", "draw"}}.dump(), [&got](std::string t) { got = std::move(t); });
    queue.run_pending();
    desktop.answer_panel({chosen.string()});
    // An accepted pack is copied before the reply is sent, so the queue is run until it comes.
    waitReply(got);
    ASSERT_TRUE(got);
    EXPECT_EQ(parse_json(*got), (Dict{{"ok", true}}));
    EXPECT_TRUE(Gen::complete(Gen::draw.home()));
    const auto events = copyEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), 1.0);

    // Emptied so that the first request's reply cannot pass for the second's.
    got.reset();
    page(editor).post(Dict{{"cmd", "gen.where"}}.dump(), [&got](std::string t) { got = std::move(t); });
    queue.run_pending();
    desktop.answer_panel({});
    queue.run_pending();
    ASSERT_TRUE(got);
    // Compared whole: a cancel carries no "msg", unlike the refusal of a wrong folder.
    EXPECT_EQ(parse_json(*got), (Dict{{"ok", false}}));
}

TEST_F(GenCommandsTest, PackPreparationInstallsFromTheUSBElseSaysWhereTheFolderShouldBe) {
    const Dict missing = askWait({{"cmd", "gen.prepare"}});
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["missing"], true);
    EXPECT_EQ(missing["msg"], "The " + Gen::draw.what + " is not on the USB (Ossel Brume/AI model/" +
                                  Gen::draw.usb().filename().string() + "). Plug in the OSSEL USB - or find that folder.");

    writePack(Gen::draw.usb());
    EXPECT_EQ(askWait({{"cmd", "gen.prepare"}}), (Dict{{"ok", true}}));
    EXPECT_TRUE(Gen::complete(Gen::draw.home()));
}

TEST_F(GenCommandsTest, TheInpaintingModelCountsOnlyAtItsExactSize) {
    writeModel(globals().modelFile, -1);
    Dict r = askWait({{"cmd", "ai.has"}});
    EXPECT_EQ(r["installed"], false);
    EXPECT_EQ(r["onUSB"], false);
    // This is the size the model must have, not the size found: the file on disk is one byte
    // shorter.
    EXPECT_EQ(r["bytes"], 208044816);

    const Dict none = askWait({{"cmd", "ai.prepare"}});
    EXPECT_EQ(none["ok"], false);
    EXPECT_EQ(none["missing"], true);
    EXPECT_EQ(none["bytes"], 208044816);

    // A right-sized copy on the disk replaces the short one, through the part file.
    writeModel(globals().modelOnUSB);
    // A part file left by an earlier copy must neither stop the new one nor remain after it.
    writeFile(globals().modelsDir / "lama_fp32.onnx.part", "stale");
    EXPECT_EQ(askWait({{"cmd", "ai.prepare"}}), (Dict{{"ok", true}, {"copied", true}}));
    EXPECT_EQ(fs::file_size(globals().modelFile), globals().modelBytes);
    EXPECT_FALSE(fs::exists(globals().modelsDir / "lama_fp32.onnx.part"));
    EXPECT_EQ(askWait({{"cmd", "ai.has"}})["installed"], true);
    EXPECT_NE(logText().find("AI model copied from the USB"), std::string::npos);
    // With the right size already in place nothing is copied, so the reply has no "copied".
    EXPECT_EQ(askWait({{"cmd", "ai.prepare"}}), (Dict{{"ok", true}}));
}

TEST_F(GenCommandsTest, LocatingTheInpaintingModelRefusesAFileOfTheWrongSizeBeforeCopying) {
    const fs::path wrong = home / "lama.onnx";
    writeModel(wrong, 5);
    std::optional<std::string> got;
    page(editor).post(Dict{{"cmd", "ai.where"}}.dump(), [&got](std::string t) { got = std::move(t); });
    queue.run_pending();
    ASSERT_EQ(desktop.panels.size(), 1u);
    EXPECT_TRUE(desktop.panels.front().panel.anyType);
    desktop.answer_panel({wrong.string()});
    queue.run_pending();
    ASSERT_TRUE(got);
    EXPECT_EQ(parse_json(*got), (Dict{{"ok", false}, {"error", GenCommands::kNotTheModel}}));
    EXPECT_FALSE(fs::exists(globals().modelFile));
}

TEST_F(GenCommandsTest, EngineCommandsAnswerWithoutAnEngine) {
    EXPECT_EQ(askWait({{"cmd", "gen.translate"}, {"text", "\u0642\u0637\u0629"}}), fail(Tr::kNoTranslator));
    // Warming up and cancelling reply ok even though the engine path set in SetUp leads nowhere.
    EXPECT_EQ(askWait({{"cmd", "gen.warm"}}), (Dict{{"ok", true}}));
    EXPECT_EQ(askWait({{"cmd", "gen.cancel"}}), (Dict{{"ok", true}}));
    const Dict status = askWait({{"cmd", "gen.status"}});
    EXPECT_TRUE(status.is_object()) << status.dump();
    EXPECT_FALSE(status.empty());
    EXPECT_FALSE(status.contains("native_size")) << "no drawing pack, no size";
    EXPECT_EQ(askWait({{"cmd", "gen.free"}}), (Dict{{"ok", true}}));
}

TEST_F(GenCommandsTest, TheStatusGivesThePageTheDrawingModelsNativeSize) {
    const fs::path pack = globals().sysModelsDir / Gen::draw.dirName;
    writePack(pack);
    EXPECT_FALSE(askWait({{"cmd", "gen.status"}}).contains("native_size")) << "a manifest from before the size";
    // Only the manifest is replaced, and the next status shows the new field, so the size is not
    // kept from the first request.
    writeFile(pack / "model.json", R"({"files":[{"name":"m.bin","bytes":1000,"role":"model"}],"native_size":[64,64]})");
    const Dict status = askWait({{"cmd", "gen.status"}});
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["native_size"], Dict::array({64, 64})) << status.dump();
}

}  // namespace
