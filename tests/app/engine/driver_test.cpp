// The engine driver against the fake engine program: start on the first job with the configuration of
// the installed packs, routing of events, restarts, cancel, free, the idle stop, the engine's own end
// with the last line of its error output, write failures and the refusals before a job is sent.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/driver.h"
#include "engine_fixture.h"
#include "platform/fake/fake_machine.h"
#include "platform/fake/fake_timer.h"

using namespace talvora;
using namespace engine_test;
using namespace std::chrono_literals;

namespace {

// Runs a real child process, the fake engine, whose behaviour is chosen by fields of the job such
// as "fake", "emit" and "steps". Jobs go in through run and their events come back through
// events.sink, while the driver's own state is read on its queue with onQ. Time and hardware are
// fakes, so ten idle minutes or a full graphics memory need no waiting and no special machine.
class DriverTest : public ::testing::Test {
protected:
    Home home{"driver"};
    platform::FakeTimer timer;
    platform::FakeMachine machine;
    Events events;
    std::mutex activityLock;
    std::vector<bool> activity;  // written on the driver's queue
    std::unique_ptr<Gen::Driver> drv;  // last: ends before what its callbacks touch

    // Builds the driver without starting an engine. A second call destroys the driver made before,
    // so references from earlier calls must not be used after it.
    Gen::Driver& driver(const fs::path& engine = FAKE_ENGINE) {
        Gen::Options o;
        o.engine = engine;
        o.work = home.root / "gen";
        o.activity = [this](bool on) {
            std::lock_guard<std::mutex> lock(activityLock);
            activity.push_back(on);
        };
        drv = std::make_unique<Gen::Driver>(o);
        return *drv;
    }
    // The engine object goes into the pack's manifest and from there into the configuration the
    // engine is started with; tests use it to steer the fake engine, as with "record" and "split".
    void drawPack(Dict engine = Dict::object(), std::vector<PackFile> files = {{"m.safetensors", 8, "model"}}) {
        writePack(Gen::draw.home(), files, Dict{{"name", "Test model"}, {"engine", engine}});
    }
    template <class F>
    auto onQ(F f) {
        // Reads driver state without a race: f runs on the driver's queue while the test thread
        // waits, so capturing locals by reference is fine. The result is value-initialised first
        // and then assigned, so its type needs a default constructor.
        decltype(f()) out{};
        drv->q.sync([&] { out = f(); });
        return out;
    }
    // Asks the condition on the driver's queue every 5 ms. On a timeout it returns false and does
    // not fail the test itself, so callers wrap it in ASSERT_TRUE to avoid going on with a wrong
    // state.
    bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (onQ(cond)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    static std::vector<std::string> kinds(const std::vector<Dict>& list) {
        std::vector<std::string> out;
        for (const auto& e : list) {
            std::string k = e.value("ev", "?");
            if (e.contains("p")) k.append("@").append(e["p"].dump());
            out.push_back(k);
        }
        return out;
    }
    // The id and the output path are set after the extra fields are copied, so extra cannot
    // replace them. A test that needs a job without an id erases it afterwards.
    Dict job(const std::string& id, Dict extra = Dict::object()) {
        Dict j = extra;
        j["id"] = id;
        j["out"] = (home.root / (id + ".png")).string();
        return j;
    }
};

}  // namespace

TEST_F(DriverTest, StartsOnTheFirstJobWithTheConfigurationOfTheInstalledPacks) {
    // The fake engine writes the configuration it received to this path, so the test compares what
    // arrived in the other process.
    const fs::path record = home.root / "config.json";
    // The "llm" set here must lose to the path of the file with that role, and the file with an
    // empty role must not appear in the configuration.
    drawPack(Dict{{"record", record.string()}, {"vae_tiling", true}, {"llm", "overwritten"}},
             {{"m.safetensors", 8, "model"}, {"text.gguf", 5, "llm"}, {"notes.txt", 2, ""}});
    writePack(Gen::up.home(), {{"x4.safetensors", 3, "upscale4"}}, Dict{{"defaults", {{"tile", 512}}}});
    writePack(Gen::sdxl.home(), {{"sdxl.safetensors", 4, "model"}}, Dict{{"engine", {{"flash_attn", false}}}});
    // With "llm_from" naming the drawing pack, Z-Image gets text.gguf from there, although it
    // lists an llm of its own.
    writePack(Gen::zimage.home(), {{"z.gguf", 6, "diffusion_model"}, {"own-llm.gguf", 2, "llm"}},
              Dict{{"llm_from", "draw"}});
    auto& d = driver();
    EXPECT_FALSE(onQ([&] { return d.hasProcess(); })) << "not started at creation";

    d.run(job("a", {{"steps", 3}}), events.sink("a"));
    const Dict done = events.last("a");
    ASSERT_EQ(done.value("ev", ""), "done") << done;
    EXPECT_EQ(kinds(events.of("a")), (std::vector<std::string>{"load@0", "load@0", "load@0.5", "ready", "start",
                                                               "step", "step", "step", "done"}))
        << "the driver's own load event first, then the engine's, each once";
    EXPECT_FALSE(events.of("a")[0].contains("name")) << "the driver's load event has no id and no name";

    const fs::path m = Gen::draw.home();
    const Dict expected = {
        {"record", record.string()},
        {"vae_tiling", true},
        {"model", (m / "m.safetensors").string()},
        {"llm", (m / "text.gguf").string()},
        {"upscale_tile", 512},
        {"models",
         {{"sdxl", {{"flash_attn", false}, {"model", (Gen::sdxl.home() / "sdxl.safetensors").string()}}},
          {"zimage",
           {{"diffusion_model", (Gen::zimage.home() / "z.gguf").string()}, {"llm", (m / "text.gguf").string()}}}}}};
    EXPECT_EQ(parse_json(readText(record)), expected) << readText(record);
    // The upscaler is installed too but is not in this set: it adds only its tile size to the
    // configuration and no model.
    EXPECT_EQ(onQ([&] { return d.startedWith(); }), (std::set<std::string>{"draw", "sdxl", "zimage"}));
    EXPECT_EQ(onQ([&] { return d.loadedKey(); }), std::optional<std::string>("draw"));
    EXPECT_TRUE(onQ([&] { return d.ready(); }));
    const int pid = onQ([&] { return d.pid(); });
    const std::string log = home.log();
    EXPECT_NE(log.find("drawing engine started (pid " + std::to_string(pid) + ") - Test model"), std::string::npos) << log;
    EXPECT_NE(log.find("draw model loaded in 7 ms"), std::string::npos) << log;
    EXPECT_EQ(onQ([&] { return activity; }), (std::vector<bool>{true, false})) << "held while the job was pending";

    // A second job goes to the same engine, which is ready: no load event.
    d.run(job("b"), events.sink("b"));
    EXPECT_EQ(events.last("b").value("ev", ""), "done");
    EXPECT_EQ(kinds(events.of("b")).front(), "start");
    // The same pid shows that the second job reused the process, which a "done" alone would not.
    EXPECT_EQ(onQ([&] { return d.pid(); }), pid);
}

TEST(DriverConfiguration, TableOfPackSets) {
    struct Case {
        std::function<void()> setup;
        Dict object;
        std::set<std::string> keys;
        const char* why;
    };
    // Has to come before the table: the expected paths are worked out while the table is built,
    // from the pack folders of this home.
    Home home("driver-config");
    const auto m = [](const Gen::Pack& p, const char* f) { return (p.home() / f).string(); };
    // The rows share one home and build on each other. The SDXL pack written by the second row is
    // still there in the third and fourth, which is why it stays in their expected objects; moving
    // a row changes what the later ones should give.
    const std::vector<Case> cases = {
        {[] {}, Dict::object(), {}, "no packs: an empty object"},
        {[] { writePack(Gen::sdxl.home(), {{"s.bin", 1, "model"}}); },
         {{"models", {{"sdxl", {{"model", m(Gen::sdxl, "s.bin")}}}}}},
         {"sdxl"},
         "only the SDXL pack: one named engine, no top-level files"},
        {[] { writePack(Gen::zimage.home(), {{"z.bin", 1, "diffusion_model"}}, {{"llm_from", "draw"}}); },
         {{"models", {{"sdxl", {{"model", m(Gen::sdxl, "s.bin")}}}, {"zimage", {{"diffusion_model", m(Gen::zimage, "z.bin")}}}}}},
         {"sdxl", "zimage"},
         "Z-Image borrows nothing while the drawing pack lists no llm"},
        {[] { writePack(Gen::draw.home(), {{"l.gguf", 1, "model"}, {"tokenizer.json", 2, "tokenizer"}}); },
         {{"model", m(Gen::draw, "l.gguf")},
          {"tokenizer", m(Gen::draw, "tokenizer.json")},
          {"models", {{"sdxl", {{"model", m(Gen::sdxl, "s.bin")}}}, {"zimage", {{"diffusion_model", m(Gen::zimage, "z.bin")}}}}}},
         {"draw", "sdxl", "zimage"},
         "a drawing pack names its tokenizer.json by the role \"tokenizer\", the engine's key for it"},
        {[] {
             fs::remove_all(Gen::sdxl.home());
             fs::remove_all(Gen::zimage.home());
             writePack(Gen::draw.home(), {{"d.bin", 1, "model"}}, {{"engine", "not an object"}});
             // Two bytes on disk where the manifest says one: the size differs, so the pack counts
             // as incomplete.
             writeBytes(Gen::draw.home() / "d.bin", 2);
             writePack(Gen::up.home(), {{"u.bin", 1, "upscale4"}}, {{"defaults", {{"tile", "384"}}}});
             // The upscaler's only file is deleted, yet its tile must still appear in the result.
             fs::remove(Gen::up.home() / "u.bin");
         },
         {{"upscale_tile", "384"}},
         {},
         "an incomplete drawing pack adds nothing; the upscaler's tile is copied as text without a completeness test"},
    };
    for (const auto& c : cases) {
        c.setup();
        const auto conf = Gen::configuration();
        EXPECT_EQ(conf.object, c.object) << c.why << "\n" << conf.object;
        EXPECT_EQ(conf.keys, c.keys) << c.why;
    }
}

TEST_F(DriverTest, EventsWithoutIdReachEveryPendingDrawingJobButNoUpscaleJob) {
    drawPack();
    writePack(Gen::up.home(), {{"x4.bin", 3, "upscale4"}});
    auto& d = driver();
    // A parked job starts but does not end, and unlike a hanging one it lets later jobs through.
    // That leaves two jobs listening while "b" runs.
    d.run(job("up", {{"op", "upscale"}, {"fake", "park"}}), events.sink("up"));
    // An id-less job: keyed by a fresh id, it still hears the id-less events.
    Dict anon = job("x", {{"fake", "park"}});
    anon.erase("id");
    d.run(anon, events.sink("anon"));
    // The emitted event has no id, so it goes out to the waiting drawing jobs and not just to the
    // job that caused it.
    d.run(job("b", {{"emit", Dict::array({{{"ev", "work"}, {"p", 0.25}}})}}), events.sink("b"));
    EXPECT_EQ(events.last("b").value("ev", ""), "done");
    const auto anonKinds = kinds(events.of("anon"));
    EXPECT_EQ(anonKinds, (std::vector<std::string>{"load@0", "load@0", "load@0.5", "ready", "work@0.25"}))
        << "its own load event, then the engine's id-less ones; the engine's answers name \"job\"";
    for (const auto& e : events.of("up")) EXPECT_TRUE(e.contains("id")) << "upscale jobs hear only their own: " << e;
    // Only its own start. The load, ready and work events that reached the id-less job must not
    // show up here.
    EXPECT_EQ(kinds(events.of("up")), (std::vector<std::string>{"start"}));
    EXPECT_EQ(onQ([&] { return d.pending(); }), 2u) << "the upscale job and the id-less one are still pending";

    // Ends the two parked jobs. The closing event carries the job's id, which is the only place
    // where the test can see the generated one.
    d.stop();
    const Dict end = events.last("anon");
    EXPECT_EQ(end.value("msg", ""), "stopped") << "the driver ended it";
    // A UUID in text form is 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(end.value("id", "").size(), 36u) << "the id-less job was keyed by a fresh UUID";
    EXPECT_EQ(events.last("up").value("msg", ""), "stopped");
}

TEST_F(DriverTest, LinesSplitOverWritesAreHandledWholeAndOnce) {
    // The option travels through the pack's manifest to the fake engine, which then writes its
    // lines in pieces.
    drawPack(Dict{{"split", true}});
    auto& d = driver();
    d.run(job("a", {{"steps", 2}}), events.sink("a"));
    EXPECT_EQ(events.last("a").value("ev", ""), "done");
    // The list is compared as a whole: a line parsed too early would be lost, and one parsed from
    // both its pieces and the whole would come twice.
    EXPECT_EQ(kinds(events.of("a")),
              (std::vector<std::string>{"load@0", "load@0", "load@0.5", "ready", "start", "step", "step", "done"}));
}

TEST_F(DriverTest, ReadyAndLoadEventsMoveTheReadyState) {
    drawPack();
    auto& d = driver();
    // Sends a job that emits the given events and returns once that job has started, so that the
    // checks after it do not read the state too early. The job then hangs, so each use has to be
    // followed by a cancel before the next job can run.
    const auto emitting = [&](const std::string& id, Dict list) {
        d.run(job(id, {{"emit", list}, {"fake", "hang"}}), events.sink(id));
        EXPECT_TRUE(events.waitFor([&](const std::vector<Dict>& l) {
            for (const auto& e : l)
                if (e.value("_sink", "") == id && e.value("ev", "") == "start") return true;
            return false;
        }));
    };
    emitting("a", Dict::array());
    EXPECT_TRUE(onQ([&] { return d.ready(); }));
    d.cancel();
    events.last("a");
    // The job before left the engine ready, and 0.4 must not change that. Only a load at 0 or
    // without p takes the ready state away.
    emitting("b", Dict::array({{{"ev", "load"}, {"p", 0.4}}}));
    EXPECT_TRUE(onQ([&] { return d.ready(); })) << "a load at 0.4 is progress, not a new load";
    d.cancel();
    events.last("b");
    emitting("c", Dict::array({{{"ev", "load"}}}));
    EXPECT_FALSE(onQ([&] { return d.ready(); })) << "a load without p begins a new load";
    d.cancel();
    events.last("c");
    // Traced: the first ready makes "sdxl" the loaded model, the load at 0 clears the ready state,
    // and the ready without a name sets it again with "draw". If a missing name kept the old
    // value, the result would be "sdxl".
    emitting("e", Dict::array({{{"ev", "ready"}, {"name", "sdxl"}}, {{"ev", "load"}, {"p", 0}}, {{"ev", "ready"}}}));
    EXPECT_EQ(onQ([&] { return d.loadedKey(); }), std::optional<std::string>("draw")) << "ready without name: draw";
    EXPECT_TRUE(onQ([&] { return d.ready(); }));
    d.cancel();
    events.last("e");
    EXPECT_NE(home.log().find("draw model loaded in ? ms"), std::string::npos) << "no ms: a question mark";
}

TEST_F(DriverTest, ANewDrawingPackRestartsTheEngineOnlyWhenNothingIsPending) {
    drawPack();
    auto& d = driver();
    d.run(job("a"), events.sink("a"));
    ASSERT_EQ(events.last("a").value("ev", ""), "done");
    const int first = onQ([&] { return d.pid(); });
    EXPECT_EQ(onQ([&] { return d.startedWith(); }), (std::set<std::string>{"draw"}));

    // Installed after the engine was started, so the running process knows nothing of this pack
    // until it is started again.
    writePack(Gen::sdxl.home(), {{"s.bin", 2, "model"}});
    // With a job pending the SDXL job goes to the running engine.
    d.run(job("hang", {{"fake", "hang"}}), events.sink("hang"));
    // Restarting now would kill the hanging job, so the job is handed to the old process even
    // though that one was not configured for SDXL.
    d.run(job("s1", {{"engine", "sdxl"}}), events.sink("s1"));
    EXPECT_EQ(onQ([&] { return d.pid(); }), first);
    EXPECT_EQ(onQ([&] { return d.startedWith(); }), (std::set<std::string>{"draw"}));
    // The cancel frees the engine from the hanging job, so the SDXL job queued behind it can end
    // too.
    d.cancel();
    EXPECT_EQ(events.last("hang").value("msg", ""), "stopped");

    // With nothing pending it restarts, configured with the new pack.
    ASSERT_TRUE(waitUntil([&] { return d.pending() == 0; }));
    d.run(job("s2", {{"engine", "sdxl"}}), events.sink("s2"));
    EXPECT_EQ(events.last("s2").value("ev", ""), "done");
    EXPECT_NE(onQ([&] { return d.pid(); }), first);
    EXPECT_EQ(onQ([&] { return d.startedWith(); }), (std::set<std::string>{"draw", "sdxl"}));
    EXPECT_EQ(onQ([&] { return d.loadedKey(); }), std::optional<std::string>("sdxl"));
    EXPECT_NE(home.log().find("drawing engine restarted for the sdxl model"), std::string::npos);
    // The replaced engine's end is not reported to anyone.
    EXPECT_EQ(events.of("s2").back().value("ev", ""), "done");
}

TEST_F(DriverTest, CancelStopsTheRunningJobAndWritesNothingWithoutAnEngine) {
    drawPack();
    auto& d = driver();
    // Comes before any job on purpose: there is no process to write to yet.
    d.cancel();
    EXPECT_FALSE(onQ([&] { return d.hasProcess(); })) << "a cancel never starts the engine";
    d.run(job("a", {{"fake", "hang"}}), events.sink("a"));
    // Sent right after the job, possibly while the engine is still starting. It must not be lost,
    // or the job would hang for good.
    d.cancel();
    const Dict end = events.last("a");
    EXPECT_EQ(end.value("ev", ""), "error");
    EXPECT_EQ(end.value("msg", ""), "stopped");
    // A cancel ends the job and not the process, so the loaded model is kept for the next job.
    EXPECT_TRUE(onQ([&] { return d.hasProcess(); })) << "the engine stays";
    d.run(job("b"), events.sink("b"));
    EXPECT_EQ(events.last("b").value("ev", ""), "done") << "jobs after a cancel run normally";
}

TEST_F(DriverTest, FreeEndsAnIdleEngineOnlyAndAnswersOnItsQueue) {
    drawPack();
    auto& d = driver();
    // The answer comes on the driver's queue, and the future carries it to the test thread. A
    // promise can be set only once, so each call of free has its own.
    std::promise<bool> noEngine;
    d.free([&](bool ok) { noEngine.set_value(ok); });
    EXPECT_TRUE(noEngine.get_future().get()) << "no engine: true at once";

    d.run(job("a", {{"fake", "hang"}}), events.sink("a"));
    // Without this wait the call below could find no engine yet and answer true for the wrong
    // reason.
    ASSERT_TRUE(waitUntil([&] { return d.hasProcess(); }));
    std::promise<bool> busy;
    d.free([&](bool ok) { busy.set_value(ok); });
    EXPECT_FALSE(busy.get_future().get()) << "a job is pending: kept";
    EXPECT_TRUE(onQ([&] { return d.hasProcess(); }));
    d.cancel();
    events.last("a");
    // free refuses while a job is pending, and the job's closing event alone does not prove that
    // it has left the list.
    ASSERT_TRUE(waitUntil([&] { return d.pending() == 0; }));

    std::promise<bool> freed;
    d.free([&](bool ok) {
        EXPECT_TRUE(d.q.on_queue());
        freed.set_value(ok);
    });
    EXPECT_TRUE(freed.get_future().get());
    EXPECT_FALSE(onQ([&] { return d.hasProcess(); }));
    const std::string log = home.log();
    EXPECT_NE(log.find("drawing engine ended to free its memory (for the upscaler)"), std::string::npos) << log;
}

TEST_F(DriverTest, TheEngineEndsAfterTenIdleMinutes) {
    drawPack();
    auto& d = driver();
    d.run(job("a"), events.sink("a"));
    ASSERT_EQ(events.last("a").value("ev", ""), "done");
    // The timer is armed when the engine falls idle, which can be after the test has seen "done".
    // Moving the clock earlier would miss it.
    ASSERT_TRUE(waitUntil([&] { return d.idleArmed(); }));
    EXPECT_EQ(timer.next_delay(), 600s);
    // One second short of the 600. The drain lets anything the timer put on the queue run first,
    // so a wrong early stop would be seen.
    timer.advance(599s);
    d.q.drain();
    EXPECT_TRUE(onQ([&] { return d.hasProcess(); }));

    // A new job disarms it; its end arms it again from zero.
    d.run(job("b"), events.sink("b"));
    ASSERT_EQ(events.last("b").value("ev", ""), "done");
    // 599 + 1 s is the moment the first arming would fire if the second job had not cancelled it.
    timer.advance(1s);
    d.q.drain();
    EXPECT_TRUE(onQ([&] { return d.hasProcess(); })) << "the first arming was cancelled";
    ASSERT_TRUE(waitUntil([&] { return d.idleArmed(); }));
    // The second arming lies at 599 or 600 s of fake time, depending on when the queue got to it;
    // 600 s more reaches it in both cases.
    timer.advance(600s);
    ASSERT_TRUE(waitUntil([&] { return !d.hasProcess(); }));
    const std::string log = home.log();
    EXPECT_NE(log.find("drawing engine idle - freeing its memory"), std::string::npos) << log;
    // 15 is the number of SIGTERM.
    EXPECT_NE(log.find("drawing engine ended (status 15)"), std::string::npos) << "terminated, input left open\n" << log;
}

TEST_F(DriverTest, AnEngineThatDiesTellsEveryWaitingJobTheLastLineOfItsErrors) {
    drawPack();
    auto& d = driver();
    // This job does nothing wrong itself. It shows that a crash caused by another job also ends
    // those that were waiting.
    d.run(job("a", {{"fake", "hang"}}), events.sink("a"));
    d.run(job("b", {{"fake", "crash"}}), events.sink("b"));
    const Dict a = events.last("a"), b = events.last("b");
    EXPECT_EQ(a.value("msg", ""), "The drawing engine stopped (out of memory)");
    // The text is shared but the ids are not: each job gets a closing event of its own.
    EXPECT_EQ(a.value("id", ""), "a");
    EXPECT_EQ(b.value("msg", ""), "The drawing engine stopped (out of memory)");
    // The closing events can arrive before the driver has finished clearing up, so the state is
    // polled instead of read once.
    ASSERT_TRUE(waitUntil([&] { return !d.hasProcess() && d.pending() == 0 && !d.busy(); }));
    EXPECT_NE(home.log().find("drawing engine ended (status 3): error: out of memory"), std::string::npos) << home.log();
    EXPECT_EQ(onQ([&] { return d.startedWith(); }), (std::set<std::string>{"draw"})) << "kept until the next start";

    // The next job starts a new engine.
    d.run(job("c"), events.sink("c"));
    EXPECT_EQ(events.last("c").value("ev", ""), "done");
}

// What a waiting job is told when the engine ends unasked: its own last words or how it ended, never a
// log line that happened to come last.
TEST_F(DriverTest, AnEngineThatEndsSaysHowNeverWithALogLine) {
    drawPack();
    auto& d = driver();
    struct Case {
        const char* fake;
        std::string msg;
    };
    // Each row ends its engine, so the next one starts a fresh process. The four ways are an error
    // line before the exit, a kill by signal, an error line among log output, and an exit without
    // a word.
    const std::vector<Case> cases = {
        {"crash", "The drawing engine stopped (out of memory)"},
        {"killed", "The drawing engine stopped: it was killed by signal 9 (Killed) - the computer may have run out of memory"},
        {"log-exit", "The drawing engine stopped (the file ends inside tensor 'x')"},
        {"quiet-exit", "The drawing engine stopped: it ended with exit code 1"},
    };
    for (const auto& c : cases) {
        d.run(job(c.fake, {{"fake", c.fake}}), events.sink(c.fake));
        EXPECT_EQ(events.last(c.fake).value("msg", ""), c.msg) << c.fake;
        // The driver has to notice the end before the next row, or that job could be given to the
        // process that is just ending.
        ASSERT_TRUE(waitUntil([&] { return !d.hasProcess() && d.pending() == 0; })) << c.fake;
    }
}

TEST(EngineEnd, TheMessageSkipsLogLines) {
    struct Case {
        std::string tail;
        int status, signal;
        std::string msg;
    };
    const std::string stopped = "The drawing engine stopped";
    // In the first row both the "error: " prefix and the "model.cpp:40 - " in front of the text
    // are cut away. In the second the last line is only a log line, so the message comes from the
    // line above it. An error with nothing after the colon counts as no message and gives the exit
    // code instead. In the last row the process died by signal 6, and that is told although an
    // error line stands further up.
    const std::vector<Case> cases = {
        {"model.cpp:12 - loading\nerror: model.cpp:40 - unsupported tensor type 99\n", 2, 0,
         stopped + " (unsupported tensor type 99)"},
        {"error: unsupported tensor type 99\nmodel.cpp:  12  - freeing\r\n\n", 2, 0, stopped + " (unsupported tensor type 99)"},
        {"drelm-gen: --config '{...}' is needed\n", 2, 0, stopped + " (--config '{...}' is needed)"},
        {"ggml-cpu.c:1203 - worker stopped\nsampling 3/20\n", 2, 0, stopped + ": it ended with exit code 2"},
        {"error: \n", 1, 0, stopped + ": it ended with exit code 1"},
        {"", 0, 0, stopped + ": it ended with exit code 0"},
        {"error: out of memory\nterminate called after throwing an instance of 'std::bad_alloc'\n", 6, 6,
         stopped + ": it was killed by signal 6 (Aborted)"},
    };
    // Tested directly, without a process: the message depends only on the kept error output, the
    // exit status and the signal.
    for (const auto& c : cases) EXPECT_EQ(Gen::endMessage(c.tail, c.status, c.signal), c.msg) << c.tail;
}

TEST_F(DriverTest, ErrorOutputKeepsItsLast1500Characters) {
    drawPack();
    auto& d = driver();
    std::string noise;
    // About 3,200 characters in all, well over the limit. The é takes two bytes in UTF-8, so a
    // limit counted in bytes would keep fewer than 1,500 characters and fail below.
    for (int i = 0; i < 300; ++i) noise += "line " + std::to_string(i) + " é\n";
    d.run(job("a", {{"stderr", noise + "the end\n"}}), events.sink("a"));
    ASSERT_EQ(events.last("a").value("ev", ""), "done");
    // Error output comes through a different pipe from the events, so "done" does not mean that
    // the last line has been read.
    ASSERT_TRUE(waitUntil([&] { return Gen::lastLine(d.errTail()) == "the end"; }));
    const std::string tail = onQ([&] { return d.errTail(); });
    size_t chars = 0;
    // Counts characters by leaving out UTF-8 continuation bytes, which look like 10xxxxxx. For é,
    // C3 A9, the C3 is counted and the A9 is not.
    for (unsigned char c : tail) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, 1500u);
    // "the end" and its line break are 8 bytes: the beginning is cut off, not the end.
    EXPECT_EQ(tail.substr(tail.size() - 8), "the end\n");
}

TEST(DriverText, Utf8RepairAndLastLine) {
    // Valid text passes through unchanged. In the cases below each bad byte becomes EF BF BD, the
    // UTF-8 form of the replacement character U+FFFD, so C0 AF gives two of them.
    EXPECT_EQ(Gen::repairUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(Gen::repairUtf8("cut \xC3"), "cut \xEF\xBF\xBD") << "half a character at the end of a read";
    EXPECT_EQ(Gen::repairUtf8("\xA9 rest"), "\xEF\xBF\xBD rest") << "its other half in the next read";
    EXPECT_EQ(Gen::repairUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "an overlong form";
    // Empty lines at the end are skipped, and a text of nothing but line breaks gives an empty
    // string.
    EXPECT_EQ(Gen::lastLine("a\nb\n\n"), "b");
    EXPECT_EQ(Gen::lastLine("only"), "only");
    EXPECT_EQ(Gen::lastLine("\n\n"), "");
}

TEST_F(DriverTest, AJobLineThatCannotBeWrittenEndsThatJob) {
    drawPack();
    auto& d = driver();
    // The fake engine closes its input but keeps running, so the next write fails while the
    // process still looks alive.
    d.run(job("closer", {{"fake", "close-input"}}), events.sink("closer"));
    ASSERT_TRUE(events.waitFor([](const std::vector<Dict>& l) {
        for (const auto& e : l)
            if (e.value("_sink", "") == "closer" && e.value("ev", "") == "work") return true;
        return false;
    })) << "the engine has closed its input";
    // Must wait for the event above: a line sent before the input is closed would still be written
    // without an error.
    d.run(job("b"), events.sink("b"));
    const Dict b = events.last("b");
    EXPECT_EQ(b.value("msg", ""), "The drawing engine is not answering.");
    EXPECT_EQ(b.value("id", ""), "b");
    // The first job's line was delivered, so it still waits for an answer. Only the job that could
    // not be sent is ended.
    EXPECT_EQ(onQ([&] { return d.pending(); }), 1u) << "only the first job is pending";
    d.stop();
    EXPECT_EQ(events.last("closer").value("msg", ""), "stopped");
}

TEST_F(DriverTest, JobsRefusedBeforeTheyReachTheEngine) {
    struct Case {
        std::function<void()> setup;
        Dict job;
        std::string msg;
    };
    const std::string missing = "The drawing engine is missing from TALVORA - reinstall it.";
    // The setups add up from row to row, and so their order matters: the drawing model has to be
    // absent in the second row and in the Z-Image row, and is installed only after them. The last
    // row still lacks the engine program but gets the message about the Mac, so that test comes
    // first.
    const std::vector<Case> cases = {
        {[] {}, {{"engine", "flux"}}, "That drawing engine is no longer in TALVORA - pick another engine."},
        {[] {}, Dict::object(), "The drawing model is not on this computer yet."},
        {[] {}, {{"op", "upscale"}}, "The upscaler is not on this computer yet."},
        {[] {}, {{"engine", "sdxl"}}, "The SDXL Inpainting model is not on this computer yet."},
        {[] { writePack(Gen::zimage.home(), {{"z.bin", 1, "diffusion_model"}}); },
         {{"engine", "zimage"}},
         "Z-Image-Turbo reads the words with the drawing model's text reader - copy the drawing model to this computer "
         "first."},
        {[&] { drawPack(); }, Dict::object(), missing},
        {[&] { machine.draws = false; }, Dict::object(), "Drawing from words needs a Mac with Apple silicon (M1 or later)."},
    };
    // The path does not exist, yet the early rows are told about the missing model and not about
    // the missing engine.
    auto& d = driver(home.root / "no-engine");
    int n = 0;
    for (const auto& c : cases) {
        c.setup();
        const std::string id = "j" + std::to_string(n++);
        d.run(job(id, c.job), events.sink(id));
        const Dict e = events.last(id);
        EXPECT_EQ(e.value("msg", ""), c.msg) << c.job;
        EXPECT_EQ(e.value("id", ""), id);
        EXPECT_EQ(events.of(id).size(), 1u) << "one error event and nothing else";
    }
    EXPECT_EQ(onQ([&] { return d.pending(); }), 0u);
    // The activity callback must not be called for a job that never reached an engine.
    EXPECT_TRUE(onQ([&] { return activity; }).empty());
}

TEST_F(DriverTest, GraphicsMemoryBudget) {
    auto& d = driver();
    writePack(Gen::sdxl.home(), {{"s.bin", 1, "model"}});
    // Overwrites the manifest with a size of 9 GB while the file on disk stays at one byte: the
    // budget goes by the manifest, so the test needs no large files.
    std::ofstream(Gen::sdxl.home() / "model.json") << manifestOf({{"s.bin", 9'000'000'000, "model"}}).dump();
    writePack(Gen::draw.home(), {{"d.bin", 1, "model"}});
    std::ofstream(Gen::draw.home() / "model.json")
        << manifestOf({{"d.bin", 4'000'000'000, "model"}, {"l.bin", 2'000'000'000, "llm"}}).dump();
    fs::create_directories(Gen::zimage.home());
    std::ofstream(Gen::zimage.home() / "model.json") << manifestOf({{"z.bin", 1'000'000'000, ""}}).dump();

    EXPECT_EQ(onQ([&] { return d.modelBytes("sdxl"); }), 9e9);
    // 1 GB of its own plus the 2 GB llm of the drawing pack; the 4 GB drawing model is not
    // counted.
    EXPECT_EQ(onQ([&] { return d.modelBytes("zimage"); }), 3e9) << "its files and the drawing pack's llm";
    EXPECT_EQ(onQ([&] { return d.modelBytes("draw"); }), 6e9);

    // The graphics memory in use, the wired limit in MiB, the loaded model that would be given up
    // for the new one, and whether there should be room.
    struct Case {
        std::optional<double> used;
        std::optional<int64_t> wired;
        std::optional<std::string> freeing;
        bool room;
    };
    // The SDXL files are 9 GB and the need is put at 12 GB, 3 GB more. With 14 GB in use that
    // makes 26 GB, over the fake machine's 25.6 GB; giving up the 6 GB drawing model brings it
    // down to 20 GB. In the rows with a wired limit, 2 + 12 = 14 GB is too much for 10.49 GB and
    // fits in 20.97 GB.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, true},  // unknown: no check
        {13e9, std::nullopt, std::nullopt, true},          // 13 + 12 <= 25.6
        {14e9, std::nullopt, std::nullopt, false},
        {14e9, std::nullopt, std::string("draw"), true},   // 14 - 6 freed
        {2e9, 10'000, std::nullopt, false},                // wired limit 10,000 MiB = 10.49 GB
        {2e9, 20'000, std::nullopt, true},                 // 20.97 GB
        {0, 0, std::nullopt, true},                        // a limit of 0 counts as none
    };
    for (const auto& c : cases) {
        machine.allocated = c.used;
        machine.wired_mb = c.wired;
        // No value means that there is room; otherwise it holds the sentence for the user.
        const auto problem = onQ([&] { return d.gpuRoomProblem("sdxl", c.freeing); });
        EXPECT_EQ(!problem.has_value(), c.room) << (c.used ? *c.used : -1) << " " << (problem ? *problem : "");
    }
    machine.allocated = 14e9;
    machine.wired_mb.reset();
    EXPECT_EQ(onQ([&] { return d.gpuRoomProblem("sdxl", std::nullopt); }).value_or(""),
              "The graphics memory is nearly full (14.0 GB of 25.6 GB in use) and drawing needs about 12.0 GB of it. "
              "Quit apps that use a lot of graphics (another copy of TALVORA, games, a browser with many tabs), then "
              "try again.");
    EXPECT_NE(home.log().find("graphics memory: 14.0 GB of 25.6 GB in use, the drawing model needs 12.0 GB - not loaded"),
              std::string::npos);
}

TEST_F(DriverTest, AFullGraphicsMemoryRefusesTheJobButNotTheLoadedEngine) {
    drawPack();
    auto& d = driver();
    // More than the 25.6 GB the fake machine has, so even the 8-byte test model is refused.
    machine.allocated = 30e9;
    d.run(job("a"), events.sink("a"));
    EXPECT_NE(events.last("a").value("msg", "").find("The graphics memory is nearly full"), std::string::npos);
    EXPECT_FALSE(onQ([&] { return d.hasProcess(); }));
    machine.allocated.reset();
    d.run(job("b"), events.sink("b"));
    ASSERT_EQ(events.last("b").value("ev", ""), "done");
    // Full again, but now the model is in memory already. Checking once more would count its own
    // memory against it and refuse each further job.
    machine.allocated = 30e9;
    d.run(job("c"), events.sink("c"));
    EXPECT_EQ(events.last("c").value("ev", ""), "done") << "the model already loaded is not checked again";
}

TEST_F(DriverTest, WarmUpLoadsAheadAndNeverRestarts) {
    drawPack();
    auto& d = driver();
    // Neither an engine name that is unknown nor one without an installed pack may start a
    // process.
    d.warm("flux");
    d.warm("sdxl");  // not installed
    EXPECT_FALSE(onQ([&] { return d.hasProcess(); }));
    d.warm();
    ASSERT_TRUE(waitUntil([&] { return d.ready(); }));
    EXPECT_EQ(onQ([&] { return d.loadedKey(); }), std::optional<std::string>("draw"));
    // Holds the model that was last asked for, as opposed to loadedKey, which follows the engine's
    // ready event.
    EXPECT_EQ(onQ([&] { return d.loadAsked(); }), std::optional<std::string>("draw"));
    const int pid = onQ([&] { return d.pid(); });
    // Installed while the engine runs, so its configuration lacks the pack. A job would restart
    // the engine for it, but a warm-up must not.
    writePack(Gen::sdxl.home(), {{"s.bin", 2, "model"}});
    d.warm("sdxl");
    // The checks below expect that nothing changed, so the queue has to be emptied first;
    // otherwise they could pass before the warm-up was handled.
    d.q.drain();
    EXPECT_EQ(onQ([&] { return d.pid(); }), pid);
    EXPECT_EQ(onQ([&] { return d.loadAsked(); }), std::optional<std::string>("draw")) << "not configured: nothing asked";
    d.run(job("a"), events.sink("a"));
    ASSERT_EQ(events.last("a").value("ev", ""), "done");
    EXPECT_EQ(kinds(events.of("a")).front(), "start") << "warmed: no load event";
}

TEST_F(DriverTest, ALaunchTheSystemRefusesIsPassedOnAndChangesNothing) {
    drawPack();
    const fs::path bad = home.root / "bad-engine";
    // 64 bytes of 0x01 are not a program in any format the system can run.
    writeBytes(bad, 64, '\x01');
    // The execute permission makes sure that the launch fails because of the contents and not
    // because of the file's rights.
    fs::permissions(bad, fs::perms::owner_all);
    auto& d = driver(bad);
    d.run(job("a"), events.sink("a"));
    const Dict e = events.last("a");
    EXPECT_EQ(e.value("ev", ""), "error");
    EXPECT_NE(e.value("msg", "").find("could not start bad-engine"), std::string::npos) << e;
    EXPECT_FALSE(onQ([&] { return d.hasProcess(); }));
    EXPECT_EQ(onQ([&] { return d.startedWith(); }), (std::set<std::string>{"draw"})) << "set before the launch";
    // The refused job must leave the pending list, or the driver would count as busy from then on.
    EXPECT_EQ(onQ([&] { return d.pending(); }), 0u);
}
