// End to end without a window: the driver starts the real engine program with the default model packs
// the build installs, draws a 64x64 picture from a page request, enlarges it, and a cancel in the
// middle of a drawing answers "stopped".
#include <gtest/gtest.h>

#include <condition_variable>

#include "shell/base/base64.h"
#include "engine/gen_run.h"
#include "app/engine/engine_fixture.h"

using namespace talvora;
using namespace engine_test;
using namespace std::chrono_literals;

namespace {

// Width and height from a PNG's header; zero when it is not a PNG.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
    // 24 bytes reach just past the height: 8 of signature, 4 of chunk length, 4 of chunk name,
    // then 4 each for width and height.
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
    // PNG stores numbers with the highest byte first, so 00 00 01 00 is 256. The cast to uint8_t
    // stops bytes of 128 and more from being extended as negative numbers.
    const auto be = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    return {be(16), be(20)};
}

// Holds one driver with its temporary home and collects what the driver sends back. A test hands
// reply() and the event sink to genRun, then blocks in waitReply() until the answer is in. Replies
// may arrive on another thread, so the list is guarded by the lock and each arrival wakes the
// waiter.
class EndToEnd : public ::testing::Test {
protected:
    fs::path root = sd_test::temp_dir("e2e");
    Events pageEvents;
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Dict> replies;
    std::unique_ptr<Gen::Driver> drv;

    void SetUp() override {
        fs::remove_all(root);
        GlobalsSource s;
        s.home = root.string();
        s.sys_models_dir = DEFAULT_PACKS_DIR;  // the packs the build installs
        // Must come before the options, since the work folder is taken from globals().
        init_globals(s);
        Gen::Options o;
        o.engine = SD_DRELM_GEN;
        o.work = globals().supportDir / "gen";
        drv = std::make_unique<Gen::Driver>(o);
    }
    void TearDown() override {
        // The driver goes first, while the list, the lock and the folder it may still use exist.
        // The log is flushed before its folder is deleted.
        drv.reset();
        Log::flush();
        fs::remove_all(root);
    }
    Reply reply() {
        return [this](const Dict& r) {
            std::lock_guard<std::mutex> l(lock);
            replies.push_back(r);
            cv.notify_all();
        };
    }
    // Counts from the start of the test, so a second job waits for 2. After the timeout it returns
    // an empty Dict.
    Dict waitReply(size_t n, std::chrono::seconds timeout = 300s) {
        std::unique_lock<std::mutex> l(lock);
        cv.wait_for(l, timeout, [&] { return replies.size() >= n; });
        return replies.size() >= n ? replies[n - 1] : Dict();
    }
};

}  // namespace

TEST_F(EndToEnd, TheRealEngineDrawsAndEnlargesWithTheDefaultPacks) {
    ASSERT_TRUE(Gen::complete(Gen::draw.dir())) << "the build installs the default drawing pack";
    ASSERT_EQ(Gen::draw.dir(), fs::path(DEFAULT_PACKS_DIR) / "text-to-image");
    const std::string anyPicture = base64Encode("unused: the drawing starts from noise");
    genRun({{"cmd", "gen.run"}, {"id", "draw-1"}, {"image", anyPicture}, {"no_init", true}, {"w", 64}, {"h", 64},
            {"prompt", "a red circle"}, {"steps", 8}, {"cfg", 7}, {"sampler", "euler"}, {"seed", 42}},
           reply(), pageEvents.sink(), *drv);
    const Dict r = waitReply(1);
    ASSERT_EQ(r.value("ok", false), true) << r.dump().substr(0, 300);
    const auto png = base64Decode(r["png"].get<std::string>());
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(pngSize(*png), (std::pair<uint32_t, uint32_t>{64, 64}));
    EXPECT_GT(r["ms"].get<double>(), 0);
    std::set<std::string> kinds;
    int steps = 0;
    for (const auto& e : pageEvents.all()) {
        kinds.insert(e.value("ev", ""));
        // The comparison adds 1 for a step event and 0 for any other.
        steps += e.value("ev", "") == "step";
    }
    EXPECT_TRUE(kinds.count("load") && kinds.count("ready") && kinds.count("start")) << pageEvents.all().size();
    EXPECT_EQ(steps, 8);
    Dict loaded;
    // The status is read on the driver's own queue, and sync returns only when the block has run,
    // so the local variable is filled by the next line.
    drv->q.sync([&] { loaded = drv->status(); });
    EXPECT_EQ(loaded["loaded"], true);
    EXPECT_EQ(loaded["loadedKey"], "draw");
    EXPECT_EQ(loaded["native_size"], Dict::array({64, 64})) << "the default model's scenes are 64 x 64";

    // The picture, enlarged four times by the default upscaler.
    genRun({{"id", "up-1"}, {"op", "upscale"}, {"image", base64Encode(*png)}}, reply(), pageEvents.sink(), *drv);
    const Dict u = waitReply(2);
    ASSERT_EQ(u.value("ok", false), true) << u.dump().substr(0, 300);
    // Four times the 64 pixels of the first picture.
    EXPECT_EQ(u["w"], 256);
    EXPECT_EQ(u["h"], 256);
    EXPECT_EQ(pngSize(base64Decode(u["png"].get<std::string>()).value_or("")), (std::pair<uint32_t, uint32_t>{256, 256}));
    // The work folder named after the job's id must be gone once the job is answered.
    EXPECT_FALSE(fs::exists(globals().supportDir / "gen" / "draw-1"));
}

TEST_F(EndToEnd, ACancelInTheMiddleOfADrawingAnswersStopped) {
    // 400 steps leave plenty of drawing to interrupt after the first one.
    genRun({{"id", "long"}, {"image", base64Encode("x")}, {"no_init", true}, {"w", 64}, {"h", 64},
            {"prompt", "a blue square"}, {"steps", 400}, {"cfg", 7}},
           reply(), pageEvents.sink(), *drv);
    // Waits for a first step, so the cancel lands in the drawing and not while the model is still
    // loading.
    ASSERT_TRUE(pageEvents.waitFor(
        [](const std::vector<Dict>& l) {
            for (const auto& e : l)
                if (e.value("ev", "") == "step") return true;
            return false;
        },
        300s));
    drv->cancel();
    const Dict r = waitReply(1, 120s);
    // Compares the whole reply, so an extra member would fail the test as well.
    EXPECT_EQ(r, (Dict{{"ok", false}, {"msg", "stopped"}, {"stopped", true}}));
    int steps = 0;
    for (const auto& e : pageEvents.all()) steps += e.value("ev", "") == "step";
    // Fewer step events than asked for shows that the engine really broke off early.
    EXPECT_LT(steps, 400);
}
