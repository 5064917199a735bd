// Drawing from the page: the request becomes a job folder with its pictures and a job line naming them;
// the one reply carries the picture in Base64 under "png" or the reason it failed.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "shell/base/atomic_file.h"
#include "shell/base/base64.h"
#include "engine/gen_run.h"
#include "engine_fixture.h"
#include "platform/fake/fake_machine.h"
#include "platform/fake/fake_timer.h"

using namespace talvora;
using namespace engine_test;
using namespace std::chrono_literals;

namespace {

// Runs genRun against a real Gen::Driver that starts a fake engine, and checks what goes in and
// what comes out. A request turns into files below support/gen and a line in jobs.jsonl, which the
// tests read back. Answers return on two paths: progress lands in pageEvents and the final result
// in replies, both filled by callbacks while the test waits. Tests that inspect a running job wait
// for its start event, look at the folder, then cancel and wait for the reply.
class GenRunTest : public ::testing::Test {
protected:
    // Must stay the first member: its constructor points the globals at the scratch folder, and
    // jobsFile below is built from its root.
    Home home{"genrun"};
    platform::FakeTimer timer;
    platform::FakeMachine machine;
    fs::path jobsFile = home.root / "jobs.jsonl";
    Events pageEvents;
    // Guards replies, which the callback from reply() fills while the test may be waiting on
    // repliesCv.
    std::mutex repliesLock;
    std::vector<Dict> replies;
    std::condition_variable repliesCv;
    // Declared last so that it is destroyed first, while the event recorder, the reply list and
    // the scratch home its callbacks and jobs use still exist.
    std::unique_ptr<Gen::Driver> drv;

    void SetUp() override {
        // The manifest's "engine" member carries the path where the job lines are recorded, so the
        // pack has to be written before the first job runs.
        writePack(Gen::draw.home(), {{"m.bin", 4, "model"}}, {{"engine", {{"jobs", jobsFile.string()}}}});
        Gen::Options o;
        o.engine = FAKE_ENGINE;
        // Job folders are made below this one and named by id: "job-1" becomes support/gen/job-1.
        o.work = home.root / "support" / "gen";
        drv = std::make_unique<Gen::Driver>(o);
    }
    // Callbacks from separate calls append to the same list, so replies are told apart by their
    // position.
    Reply reply() {
        return [this](const Dict& r) {
            std::lock_guard<std::mutex> lock(repliesLock);
            replies.push_back(r);
            repliesCv.notify_all();
        };
    }
    // Here n counts from 1 over the whole test, not from the last call. After ten seconds without
    // enough replies it returns an empty Dict, so the caller's comparison fails instead of reading
    // past the end.
    Dict waitReply(size_t n = 1) {
        std::unique_lock<std::mutex> lock(repliesLock);
        repliesCv.wait_for(lock, 10s, [&] { return replies.size() >= n; });
        return replies.size() >= n ? replies[n - 1] : Dict();
    }
    std::vector<Dict> jobLines() {
        std::vector<Dict> out;
        std::istringstream in(readText(jobsFile));
        std::string line;
        while (std::getline(in, line)) out.push_back(parse_json(line));
        return out;
    }
    // Looks through every event recorded so far, so a start from an earlier job would satisfy it
    // too. The tests calling it run a single job.
    bool waitStart() {
        return pageEvents.waitFor([](const std::vector<Dict>& l) {
            for (const auto& e : l)
                if (e.value("ev", "") == "start") return true;
            return false;
        });
    }
};

const std::string kPng = base64Encode("\x89PNG picture");

}  // namespace

TEST_F(GenRunTest, TheRequestBecomesAJobFolderAndAJobLine) {
    Dict refs = Dict::array();
    // Entry 2 has a space and an exclamation mark, which strict decoding refuses. File numbers
    // follow the position in the request: entry 3 stays 3, and entry 7 gets no file even though
    // entry 2 was dropped.
    for (int n = 1; n <= 8; ++n) refs.push_back(n == 2 ? "not base64!" : base64Encode("ref " + std::to_string(n)));
    const Dict request = {{"cmd", "gen.run"}, {"id", "job-1"}, {"image", kPng},
                          {"mask", base64Encode("mask")}, {"refImage", base64Encode("single")},
                          {"refImages", refs}, {"ref", true}, {"prompt", "a red circle"}, {"steps", 3},
                          {"fake", "hang"}};
    // With "fake" set to "hang" the job starts and stays open until cancel(), which keeps its
    // folder on disk for the checks below.
    genRun(request, reply(), pageEvents.sink(), *drv);
    ASSERT_TRUE(waitStart());
    const fs::path folder = home.root / "support" / "gen" / "job-1";
    EXPECT_EQ(readText(folder / "in.png"), "\x89PNG picture");
    EXPECT_EQ(readText(folder / "mask.png"), "mask");
    EXPECT_EQ(readText(folder / "ref.png"), "single");
    EXPECT_EQ(readText(folder / "ref1.png"), "ref 1");
    EXPECT_FALSE(fs::exists(folder / "ref2.png")) << "an entry that does not decode is skipped";
    EXPECT_EQ(readText(folder / "ref6.png"), "ref 6");
    EXPECT_FALSE(fs::exists(folder / "ref7.png")) << "six at most";

    const auto lines = jobLines();
    ASSERT_EQ(lines.size(), 1u);
    Dict expectedRefs = Dict::array();
    for (int n = 1; n <= 6; ++n) expectedRefs.push_back((folder / ("ref" + std::to_string(n) + ".png")).string());
    // Comparing the whole object also shows what is left out: "cmd" and the Base64 text do not
    // reach the engine, and the flag "ref" is replaced by a path.
    EXPECT_EQ(lines[0], (Dict{{"id", "job-1"}, {"init", (folder / "in.png").string()},
                              {"mask", (folder / "mask.png").string()}, {"ref", (folder / "ref.png").string()},
                              {"refs", expectedRefs}, {"out", (folder / "out.png").string()},
                              {"prompt", "a red circle"}, {"steps", 3}, {"fake", "hang"}}));

    drv->cancel();
    EXPECT_EQ(waitReply(), (Dict{{"ok", false}, {"msg", "stopped"}, {"stopped", true}}));
    // The reply alone does not show that the folder is gone, so the driver's queue is drained
    // before looking.
    drv->q.drain();
    EXPECT_FALSE(fs::exists(folder)) << "the job folder goes with the job";
    EXPECT_EQ(home.log().find("drawing engine: stopped"), std::string::npos) << "a stop is not logged";
}

TEST_F(GenRunTest, TheReplyCarriesThePictureAndProgressGoesToThePage) {
    genRun({{"cmd", "gen.run"}, {"id", "d1"}, {"image", kPng}, {"steps", 2}}, reply(), pageEvents.sink(), *drv);
    const Dict r = waitReply();
    EXPECT_EQ(r, (Dict{{"ok", true}, {"png", base64Encode("\x89PNG fake picture of d1")}, {"ms", 12}, {"w", 0}, {"h", 0}}))
        << "a drawing's reply has w and h 0";
    std::vector<std::string> kinds;
    for (const auto& e : pageEvents.all()) kinds.push_back(e.value("ev", ""));
    // The two "step" events match the two steps asked for. "done" is absent because its content
    // went out as the reply.
    EXPECT_EQ(kinds, (std::vector<std::string>{"load", "load", "load", "ready", "start", "step", "step"}))
        << "everything but the final event reaches the page";
    drv->q.drain();
    EXPECT_FALSE(fs::exists(home.root / "support" / "gen" / "d1"));

    // An upscale job names the upscaler's model and answers with the picture's size.
    writePack(Gen::up.home(), {{"x4.bin", 3, "upscale4"}});
    genRun({{"id", "u1"}, {"op", "upscale"}, {"image", kPng}}, reply(), pageEvents.sink(), *drv);
    // The drawing's reply is still first in the list, so the upscale's is number 2.
    const Dict u = waitReply(2);
    EXPECT_EQ(u["w"], 256);
    EXPECT_EQ(u["h"], 192);
    // The jobs file also still holds the line for d1, hence the last line.
    EXPECT_EQ(jobLines().back()["model"], (Gen::up.home() / "x4.bin").string());
    EXPECT_FALSE(jobLines().back().contains("ref"));
}

TEST_F(GenRunTest, FailuresAnswerOnceWithASentence) {
    struct Case {
        // Runs right before its own request. The upscale case uses it to write a pack whose only
        // file has the role "vae", so a pack is there but no upscaler model.
        std::function<void()> setup;
        Dict request;
        Dict reply;
    };
    const std::vector<Case> cases = {
        {[] {}, {{"id", "a"}}, fail("The editor sent no picture.")},
        {[] {}, {{"id", "a"}, {"image", 5}}, fail("The editor sent no picture.")},
        {[] {}, {{"id", "a"}, {"image", "TWFu\n"}}, fail("The editor sent no picture.")},
        {[] { writePack(Gen::up.home(), {{"x4.bin", 3, "vae"}}); }, {{"id", "u"}, {"op", "upscale"}, {"image", kPng}},
         fail("The upscaler is not on this Mac yet.")},
        {[] {}, {{"id", "f"}, {"image", kPng}, {"fake", "fail"}},
         {{"ok", false}, {"msg", "nothing was drawn"}, {"stopped", false}}},
        {[] {}, {{"id", "p"}, {"image", kPng}, {"engine", "flux"}},
         {{"ok", false}, {"msg", "That drawing engine is no longer in TALVORA - pick another engine."}, {"stopped", false}}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        c.setup();
        genRun(c.request, reply(), pageEvents.sink(), *drv);
        // The running count lines up with the cases only if each request answers exactly once; an
        // extra reply would shift the later comparisons.
        EXPECT_EQ(waitReply(++n), c.reply) << c.request;
    }
    drv->q.drain();
    // Gives a surplus reply time to arrive before the count is taken.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(replies.size(), n) << "one reply each";
    EXPECT_FALSE(fs::exists(home.root / "support" / "gen" / "u")) << "the refused upscale left no folder";
    // Only the start of the message is checked, because the engine's error output may not have
    // been read yet at this point.
    EXPECT_NE(home.log().find("drawing engine: nothing was drawn"), std::string::npos);
    // Once the engine's error output is in, the log line carries its last lines.
    for (int i = 0; i < 1000; ++i) {
        bool tail = false;
        // The tail is read on the driver's own queue, so the read cannot overlap work there. With
        // 1000 rounds of 5 ms the wait gives up after about five seconds, and the log check below
        // then fails.
        drv->q.sync([&] { tail = !drv->errTail().empty(); });
        if (tail) break;
        std::this_thread::sleep_for(5ms);
    }
    genRun({{"id", "f2"}, {"image", kPng}, {"fake", "fail"}}, reply(), pageEvents.sink(), *drv);
    EXPECT_EQ(waitReply(++n)["msg"], "nothing was drawn");
    const std::string log = home.log();
    EXPECT_NE(log.find("drawing engine: nothing was drawn | fake engine: ready for jobs"), std::string::npos) << log;

    // A job folder that cannot be made: a file where the work folder should be.
    fs::remove_all(home.root / "support" / "gen");
    // A one-byte file now has the name of the work folder, so no job folder can be made below it.
    writeBytes(home.root / "support" / "gen", 1);
    genRun({{"id", "w"}, {"image", kPng}}, reply(), pageEvents.sink(), *drv);
    EXPECT_EQ(waitReply(++n),
              fail("Could not hand the picture to the drawing engine. TALVORA cannot make the folder " +
                   (home.root / "support/gen/w").string() + " because " + (home.root / "support/gen").string() +
                   " is a file, not a folder. Move that file elsewhere (or delete it), then try again."));
}

// Why a folder cannot be made or written, said with the folder to look at and what to do.
TEST(FolderFailure, NamesTheFolderAndWhatToDo) {
    Home home{"folder-failure"};
    writeBytes(home.root / "file", 1);
    fs::create_directories(home.root / "dir");
    const fs::path dir = home.root / "dir";
    struct Case {
        fs::path folder;
        // The error code is handed in, so a full or read-only disk need not be staged. Only the
        // paths are real.
        int err;
        std::string want;
    };
    // The message names a path that exists: for dir/new it is dir, and for file/a/b it is the file
    // in the way. EIO has no sentence of its own and shows the system's text.
    const std::vector<Case> cases = {
        {home.root / "file/a/b", ENOTDIR,
         "TALVORA cannot make the folder " + (home.root / "file/a/b").string() + " because " +
             (home.root / "file").string() + " is a file, not a folder. Move that file elsewhere (or delete it), then try again."},
        {dir / "new", EACCES,
         "TALVORA may not write in the folder " + dir.string() + ". Give your account permission to write there, then try again."},
        {dir, EROFS, "The folder " + dir.string() + " is on a disk that cannot be written. Make it writable, then try again."},
        {dir / "x", ENOSPC, "The disk of the folder " + dir.string() + " is full. Free some space on it, then try again."},
        {dir, EIO, "TALVORA cannot write in the folder " + dir.string() + " (Input/output error). Check that folder, then try again."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(folder_failure(c.folder, std::error_code(c.err, std::generic_category())), c.want) << c.folder;
}

TEST_F(GenRunTest, AnUnsafeIdGivesAFreshOneAndRefFallsBackToThePicture) {
    genRun({{"id", ".hidden"}, {"image", kPng}, {"ref", true}, {"fake", "hang"}}, reply(), pageEvents.sink(), *drv);
    ASSERT_TRUE(waitStart());
    const Dict line = jobLines().at(0);
    // The replacement id cannot be known beforehand, so it is read from the job line and used to
    // find the folder.
    const std::string id = line["id"];
    EXPECT_EQ(id.size(), 36u);
    const fs::path folder = home.root / "support" / "gen" / id;
    EXPECT_TRUE(fs::exists(folder / "in.png"));
    // With "ref" true and no "refImage", the line points at in.png itself; in the first test a
    // separate picture gave ref.png.
    EXPECT_EQ(line["ref"], (folder / "in.png").string());
    EXPECT_FALSE(line.contains("mask"));
    EXPECT_FALSE(line.contains("refs"));
    // Ends the hanging job, so that its reply arrives before the fixture is torn down.
    drv->cancel();
    EXPECT_EQ(waitReply()["stopped"], true);
}
