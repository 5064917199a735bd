// Dictation runs over a scripted recogniser and microphone on the test main queue's virtual clock: the
// timers, segments, errors, short segments, stops and restarts, the messages the page gets, the
// languages and the start failures.
#include <gtest/gtest.h>

#include "app/shell/shell_fixture.h"
#include "services/speech/mic.h"

namespace mic_test {

using namespace talvora;
using namespace std::chrono_literals;

// Recognises nothing: it counts the samples it was given and notes that the audio ended, so a test
// can check what reached the recogniser.
struct ScriptedRequest final : platform::RecognitionRequest {
    size_t samples = 0;
    bool ended = false;
    void append(std::span<const float> s, double) override { samples += s.size(); }
    void endAudio() override { ended = true; }
};

// Cancelling only sets a flag. No answer is sent back through the segment's handler, so any last
// answer has to come from the test itself.
struct ScriptedTask final : platform::RecognitionTask {
    bool cancelled = false;
    void cancel() override { cancelled = true; }
};

// One call of recognize(). Keeping the handler lets a test answer whenever it likes, even after
// the segment is over.
struct Segment {
    std::shared_ptr<ScriptedRequest> request;
    std::shared_ptr<ScriptedTask> task;
    platform::RecognitionHandler handler;
};

// The state shared by the recognisers, microphones and the test. The scripted objects hold
// references to it, so it must outlive them. Segments pile up across all runs of a test, so their
// positions keep counting after a restart, while the "seg" sent to the page begins at 1 again for
// each run.
struct World {
    std::vector<Segment> segments;
    bool available = true;
    bool onDevice = true;
    double rate = 48000;
    std::optional<std::string> startFailure;
    std::function<void(std::span<const float>)> tap;
    std::function<void()> changed;
    bool running = false;
    std::vector<std::string> locales = {"en_US", "de_DE"};
};

struct ScriptedRecognizer final : platform::SpeechRecognizer {
    World& world;
    std::string id;
    ScriptedRecognizer(World& w, std::string l) : world(w), id(std::move(l)) {}
    std::string locale() const override { return id; }
    bool available() const override { return world.available; }
    bool onDevice() const override { return world.onDevice; }
    std::shared_ptr<platform::RecognitionRequest> request() override { return std::make_shared<ScriptedRequest>(); }
    std::shared_ptr<platform::RecognitionTask> recognize(std::shared_ptr<platform::RecognitionRequest> r,
                                                         platform::RecognitionHandler handler) override {
        auto task = std::make_shared<ScriptedTask>();
        // The cast is valid because request() above creates nothing but ScriptedRequest objects.
        world.segments.push_back({std::static_pointer_cast<ScriptedRequest>(r), task, std::move(handler)});
        return task;
    }
};

struct ScriptedMicrophone final : platform::Microphone {
    World& world;
    explicit ScriptedMicrophone(World& w) : world(w) {}
    double sampleRate() override { return world.rate; }
    // A rate of 0 also reports no channels, which is how a test plays a computer without a
    // microphone.
    int channels() override { return world.rate > 0 ? 1 : 0; }
    std::optional<std::string> start(std::function<void(std::span<const float>)> tap) override {
        // A failed start returns its message before the tap is stored or `running` is set, so the
        // microphone counts as never started.
        if (world.startFailure) return world.startFailure;
        world.tap = std::move(tap);
        world.running = true;
        return std::nullopt;
    }
    bool running() const override { return world.running; }
    void stop() override { world.running = false; }
    void onChange(std::function<void()> changed) override { world.changed = std::move(changed); }
};

struct ScriptedSpeech final : platform::Speech {
    World& world;
    explicit ScriptedSpeech(World& w) : world(w) {}
    std::unique_ptr<platform::SpeechRecognizer> recognizer(const std::string& locale) override {
        // Recognisers are asked for with a hyphen, "en-US", while the supported list uses the
        // system's underscore form, "en_US". A null result means that the language is not
        // recognised.
        if (locale != "en-US" && locale != "de-DE") return nullptr;
        return std::make_unique<ScriptedRecognizer>(world, locale);
    }
    std::vector<std::string> supportedLocales() override { return world.locales; }
    std::unique_ptr<platform::Microphone> microphone() override { return std::make_unique<ScriptedMicrophone>(world); }
};

// Replaces the speech service, the clock and the delivery to the page, so that a run is driven by
// the test queue alone. Tests begin with start(), feed answers with result() and error(), move
// time with wait() and read the outcome from said().
class Mic : public shell_test::Shell {
protected:
    World world;
    ScriptedSpeech speech{world};
    std::map<const Editor*, std::vector<Dict>> got;

    void SetUp() override {
        Shell::SetUp();
        MicX::use(&speech);
        // seconds since a reference, as a real clock gives them: far from 0
        MicX::clock() = [this] { return 1000 + std::chrono::duration<double>(queue.now()).count(); };
        // Messages reach the page as a script that calls Yusk.MIC.got with one JSON argument. The
        // head and the closing bracket are cut off and the rest is parsed. The assertion comes
        // first because it leaves the lambda on a mismatch, before the text is cut at a place that
        // does not fit.
        MicX::deliver() = [this](Editor& e, const std::string& script) {
            const std::string head = "Yusk.MIC && Yusk.MIC.got(";
            ASSERT_EQ(script.substr(0, head.size()), head);
            got[&e].push_back(parse_json(script.substr(head.size(), script.size() - head.size() - 1)));
        };
        editor = Editor::create();
    }
    void TearDown() override {
        // A test may end with a run still listening. Its sound is stopped and the run released
        // before MicX lets go of `speech`, which is a member of this fixture.
        if (MicX::run()) MicX::run()->stopSound();
        MicX::run().reset();
        MicX::use(nullptr);
        // The lambda from SetUp captured this fixture, so delivery is pointed back at the editor's
        // own script call before the fixture goes away.
        MicX::deliver() = [](Editor& e, const std::string& s) { e.js(s); };
        Shell::TearDown();
    }
    // Returns the reply to the start command, or a null value if none arrived once the pending
    // work was done.
    Dict start(Dict args = Dict::object()) {
        std::optional<Dict> reply;
        MicX::start(args, [&reply](const Dict& d) { reply = d; }, *editor);
        queue.run_pending();
        return reply.value_or(Dict());
    }
    // The recogniser's answer for segment `n` (counted from 1).
    void result(size_t n, std::string text, bool final, bool ended = false) {
        world.segments.at(n - 1).handler(platform::SpeechResult{std::move(text), final, ended}, std::nullopt);
        queue.run_pending();
    }
    // The error text is fixed, so every run that ends with an error carries "it broke" in its
    // message.
    void error(size_t n, std::string domain, int code) {
        world.segments.at(n - 1).handler(std::nullopt, platform::SpeechError{std::move(domain), code, "it broke"});
        queue.run_pending();
    }
    void wait(std::chrono::milliseconds t) { queue.advance(t); }
    std::vector<Dict>& messages() { return got[editor.get()]; }
    // The messages without levels.
    std::vector<Dict> said() {
        std::vector<Dict> out;
        for (const auto& m : messages())
            if (!m.contains("level")) out.push_back(m);
        return out;
    }
    std::shared_ptr<Editor> editor;
};

// Two waits bracket the limit, at 11.9 and 12.1 seconds. When the microphone stops, the request is
// told that the audio has ended, and the recogniser gets one more second for a last answer. None
// comes here, so the task is cancelled and the page gets an empty final text.
TEST_F(Mic, NothingSaidForTwelveSecondsEndsTheRunEmpty) {
    const Dict reply = start();
    EXPECT_EQ(reply, (Dict{{"ok", true}, {"onDevice", true}}));
    EXPECT_NE(logText().find("microphone: listening (en-US, on this computer)"), std::string::npos);
    ASSERT_EQ(world.segments.size(), 1u);
    wait(11900ms);
    EXPECT_TRUE(world.running);
    wait(200ms);
    EXPECT_FALSE(world.running) << "the microphone stops at 12 s";
    EXPECT_TRUE(world.segments[0].request->ended);
    wait(1000ms);
    EXPECT_TRUE(world.segments[0].task->cancelled);
    EXPECT_EQ(said(), (std::vector<Dict>{{{"id", 0}, {"state", "on"}}, {{"id", 0}, {"text", ""}, {"final", true}, {"seg", 1}}}));
    EXPECT_FALSE(MicX::run());
}

TEST_F(Mic, WordsThenEightSecondsOfSilence) {
    start({{"id", 7}});
    wait(1000ms);
    result(1, "hello", false);
    // `ended` without `final` marks the end of an utterance: the page sees "end" true, but the
    // segment goes on and no new one begins.
    result(1, "hello world", false, true);
    // The last words came at 1 second, so the silence limit falls at 9. This wait reaches 8.9
    // seconds and the next one 9.1.
    wait(7900ms);
    EXPECT_TRUE(world.running) << "the timer was re-armed at 8 s after the words";
    wait(200ms);
    EXPECT_FALSE(world.running);
    result(1, "hello world", true);  // the recogniser's final answer within the second
    wait(1000ms);
    EXPECT_FALSE(world.segments[0].task->cancelled);
    EXPECT_EQ(said(), (std::vector<Dict>{{{"id", 7}, {"state", "on"}},
                                         {{"id", 7}, {"text", "hello"}, {"end", false}, {"seg", 1}},
                                         {{"id", 7}, {"text", "hello world"}, {"end", true}, {"seg", 1}},
                                         {{"id", 7}, {"text", "hello world"}, {"final", true}, {"seg", 1}}}));
}

// The segments begin at 0, 2, 7 and 12 seconds. The error for segment 3 comes 5 seconds after its
// start and only closes that segment; the same error for segment 4 comes after 2 seconds and ends
// the run. The text heard so far is sent with "end" true each time a segment closes.
TEST_F(Mic, SegmentsEndAndBeginWhileListening) {
    start();
    wait(2000ms);
    result(1, "first part", false);
    result(1, "first part", true);  // a final result ends the segment and begins the next
    ASSERT_EQ(world.segments.size(), 2u);
    wait(5000ms);
    result(2, "second", false);
    error(2, "kAFAssistantErrorDomain", 1110);  // a plain end: the text is flushed
    ASSERT_EQ(world.segments.size(), 3u);
    wait(5000ms);
    result(3, "third", false);
    error(3, "other", 5);  // a late error ends only the segment
    ASSERT_EQ(world.segments.size(), 4u);
    result(2, "stale", false);  // an older segment's answer is ignored
    wait(2000ms);
    error(4, "other", 5);  // an early one ends the run
    // The word "stale" must not appear, and the run closes with an error message instead of a
    // final text.
    EXPECT_EQ(said(), (std::vector<Dict>{
                          {{"id", 0}, {"state", "on"}},
                          {{"id", 0}, {"text", "first part"}, {"end", false}, {"seg", 1}},
                          {{"id", 0}, {"text", "first part"}, {"end", true}, {"seg", 1}},
                          {{"id", 0}, {"text", "second"}, {"end", false}, {"seg", 2}},
                          {{"id", 0}, {"text", "second"}, {"end", true}, {"seg", 2}},
                          {{"id", 0}, {"text", "third"}, {"end", false}, {"seg", 3}},
                          {{"id", 0}, {"text", "third"}, {"end", true}, {"seg", 3}},
                          {{"id", 0}, {"err", true}, {"msg", "The microphone stopped: it broke"}},
                      }));
    EXPECT_FALSE(world.running);
    EXPECT_FALSE(MicX::run());
}

// Within 3 seconds of a segment's start only the recogniser's five end-of-utterance codes end the segment;
// every other error, also one of those codes from another domain, ends the run.
TEST_F(Mic, EarlyErrorsEndTheSegmentOnlyForTheEndCodes) {
    const struct {
        const char* domain;
        int code;
        bool segmentEnds;
    } rows[] = {{"kAFAssistantErrorDomain", 203, true},  {"kAFAssistantErrorDomain", 209, true},
                {"kAFAssistantErrorDomain", 216, true},  {"kAFAssistantErrorDomain", 301, true},
                {"kAFAssistantErrorDomain", 1110, true}, {"kAFAssistantErrorDomain", 202, false},
                {"kAFAssistantErrorDomain", 1107, false}, {"otherDomain", 203, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.domain) + " " + std::to_string(row.code));
        // The rows share one fixture, so the messages of the row before are dropped, and the new
        // run's segment is found by the length of the growing list.
        messages().clear();
        start();
        const size_t seg = world.segments.size();
        // One and a half seconds is early enough for the 3-second rule, yet too long to count as a
        // short segment, so only the error's domain and code decide.
        wait(1500ms);
        result(seg, "words", false);
        error(seg, row.domain, row.code);
        if (row.segmentEnds) {
            ASSERT_TRUE(MicX::run());
            EXPECT_EQ(world.segments.size(), seg + 1);
            EXPECT_EQ(said().back(), (Dict{{"id", 0}, {"text", "words"}, {"end", true}, {"seg", 1}}));
            error(seg + 1, "otherDomain", 1);  // closes this run before the next row
            EXPECT_FALSE(MicX::run());
        } else {
            EXPECT_FALSE(MicX::run());
            EXPECT_EQ(said().back(), (Dict{{"id", 0}, {"err", true}, {"msg", "The microphone stopped: it broke"}}));
        }
    }
}

// Each segment lasts 0.3 seconds. The first four are replaced by a new one; the fifth in a row
// ends the run with an empty final text, which stops an endless round of restarts. This message
// carries no "seg".
TEST_F(Mic, FiveShortSegmentsInARowGiveUp) {
    start();
    for (size_t n = 1; n <= 4; ++n) {
        wait(300ms);
        error(n, "kAFAssistantErrorDomain", 203);
        ASSERT_TRUE(MicX::run()) << n;
    }
    wait(300ms);
    error(5, "kAFAssistantErrorDomain", 203);
    EXPECT_FALSE(MicX::run());
    EXPECT_EQ(said().back(), (Dict{{"id", 0}, {"text", ""}, {"final", true}}));
    // a segment of a second or more resets the count
    messages().clear();
    start();
    // The first run used up segments 1 to 5, so this one starts at 6. Four short segments bring
    // the count to four.
    for (size_t n = 6; n <= 9; ++n) wait(300ms), error(n, "kAFAssistantErrorDomain", 203);
    wait(1500ms);
    // Segment 10 lasted 1.5 seconds and clears the count. Had it counted as short, it would have
    // been the fifth and ended the run; as it is, segment 11 is only the first of a new row.
    error(10, "kAFAssistantErrorDomain", 203);
    wait(300ms);
    error(11, "kAFAssistantErrorDomain", 203);
    EXPECT_TRUE(MicX::run());
}

TEST_F(Mic, StopsRestartsAndHardwareChanges) {
    start({{"id", 1}});
    wait(500ms);
    result(1, "abc", false);
    // a new start finishes the old run, whose last message still reaches the page
    start({{"id", 2}});
    // Within this second the old run waits for a last answer while the new one is already
    // listening. Its closing message still carries id 1 and the words "abc" it had heard.
    wait(1000ms);
    EXPECT_TRUE(world.segments[0].task->cancelled);
    EXPECT_EQ(said().back(), (Dict{{"id", 1}, {"text", "abc"}, {"final", true}, {"seg", 1}}));
    ASSERT_TRUE(MicX::run());
    EXPECT_EQ(MicX::run()->id, 2);
    // the audio hardware changes
    world.changed();
    // The change stops the microphone at once, but the run stays open for a last answer. The error
    // that follows closes it with "none" instead of being reported as a failure.
    queue.run_pending();
    EXPECT_FALSE(world.running);
    error(2, "other", 1);  // an error once ended, with nothing heard
    EXPECT_EQ(said().back(), (Dict{{"id", 2}, {"text", ""}, {"final", true}, {"none", true}}));
    // "mic.stop" without a run, and "mic.settings"
    bool opened = false;
    // Replaced so that the command only sets a flag. The closure refers to a local variable, which
    // is why it is swapped for an empty one before the test ends.
    MicX::openSettings() = [&] { opened = true; };
    for (const char* cmd : {"mic.stop", "mic.settings"}) {
        std::optional<Dict> reply;
        MicX::handlers().at(cmd)(Dict::object(), [&](const Dict& d) { reply = d; }, *editor);
        EXPECT_EQ(reply, (Dict{{"ok", true}})) << cmd;
    }
    EXPECT_TRUE(opened);
    MicX::openSettings() = [] {};
}

// A level is the root mean square of every fourth sample, times 12 and capped at 1. In `quiet`,
// two of the 256 counted samples are 0.1, which gives about 0.0088 × 12 = 0.106; the full-scale
// sample at index 1 is skipped.
TEST_F(Mic, LevelsAtMostTenTimesASecondAndNeverAboveOne) {
    start();
    std::vector<float> loud(1024, 1.0f), quiet(1024, 0.0f);
    quiet[0] = quiet[4] = 0.1f;  // only every fourth sample counts
    quiet[1] = 1.0f;
    world.tap(loud);
    wait(50ms);
    world.tap(loud);  // within 0.1 s: no level
    wait(100ms);
    world.tap(quiet);
    queue.run_pending();
    std::vector<double> levels;
    for (const auto& m : messages())
        if (m.contains("level")) levels.push_back(m["level"]);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0], 1.0);
    EXPECT_NEAR(levels[1], std::sqrt(0.02f / 256) * 12, 1e-6);
    // Only the level of the second block is held back. The audio of all three blocks, 3072
    // samples, still goes to the recogniser.
    EXPECT_EQ(world.segments[0].request->samples, 3u * 1024);
    EXPECT_EQ(MicRun::level({}), 0);
    // Fewer than four samples still give a level: only the first one counts, and 0.5 × 12 = 6 is
    // capped at 1. An empty block gives 0 instead of dividing by zero.
    const float three[3] = {0.5f, 1, 1};
    EXPECT_NEAR(MicRun::level(three), std::min(1.0, 0.5 * 12), 1e-6);
}

TEST_F(Mic, StartFailuresAndLanguages) {
    EXPECT_EQ(start({{"lang", "xx-XX"}}),
              MicX::fail("macOS does not recognise speech in that language (xx-XX) - right-click the microphone to pick another", false));
    // The reply passes through fail(), which puts "This computer" in place of "macOS" in the text
    // shown to the user.
    EXPECT_EQ(start({{"lang", "xx-XX"}})["msg"],
              "This computer does not recognise speech in that language (xx-XX) - right-click the microphone to pick another");
    // With the recogniser unavailable and no recognition on the computer itself, the message adds
    // that the language needs the internet.
    world.available = false;
    world.onDevice = false;
    EXPECT_EQ(start()["msg"], "Speech recognition is not available right now - this language needs the internet");
    world.available = world.onDevice = true;
    world.rate = 0;
    EXPECT_EQ(start(), (Dict{{"ok", false}, {"msg", "No microphone found on this computer"}, {"settings", false}}));
    world.rate = 16000;
    world.startFailure = "the device is busy";
    EXPECT_EQ(start()["msg"], "The microphone could not be started: the device is busy");
    EXPECT_FALSE(MicX::run());
    // The segment is begun before the microphone is started, so a failed start has to cancel its
    // task as well as leave no run behind.
    EXPECT_TRUE(world.segments.back().task->cancelled);

    // The system's "de_DE" is offered as "de-DE", the form that a start command takes in "lang".
    EXPECT_EQ(MicX::langs(), Dict::parse(R"j({"ok":true,"langs":[{"id":"en-US","name":"English (United States)","onDevice":true},
                                                                {"id":"de-DE","name":"German (Germany)","onDevice":true}]})j"));
    world.locales = {"de_DE", "en_US", "xx_YY"};
    EXPECT_EQ(MicX::langs()["langs"][0]["id"], "en-US") << "in the order of the offered list";
}

}  // namespace mic_test
