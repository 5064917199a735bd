// Application helpers: globals and folders, replies, JSON text, safe names, digests, numbers, the log,
// the serial queue and onMain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fake/fake_main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/layout.h"
#include "shell/base/log.h"
#include "shell/base/on_main.h"
#include "shell/base/reply.h"
#include "shell/base/serial_queue.h"
#include "shell/base/text.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace talvora;

namespace {

// Gives a source with only the version and the home folder set, so that the tests do not depend on
// the user's own folders. init_globals turns it into the process-wide state that globals(),
// lamaFile() and the log read. That state outlives a test, so each test that reads it calls
// init_globals first.
GlobalsSource source_at(const fs::path& home) {
    GlobalsSource s;
    s.version = "dev";
    s.home = home.string();
    return s;
}


}  // namespace

TEST(AppGlobals, FoldersFollowXdgBaseDirectories) {
    GlobalsSource s = source_at("/home/ana");
    // With no XDG folders in the source, the defaults under the home folder apply.
    init_globals(s);
    EXPECT_EQ(globals().supportDir, fs::path("/home/ana/.local/share/Ossel/Ossel Brume"));
    EXPECT_EQ(globals().projectsDir, globals().supportDir / "projects");
    EXPECT_EQ(globals().modelFile, globals().supportDir / "models" / "lama_fp32.onnx");
    EXPECT_EQ(globals().logFile, fs::path("/home/ana/.local/state/TALVORA.log"));
    EXPECT_EQ(globals().modelBytes, 208044816u);

    s.xdg_data_home = "/data";
    // The XDG specification lets only absolute paths count: /data is taken, while the relative
    // state folder is ignored and the default under home stays.
    s.xdg_state_home = "relative/ignored";
    init_globals(s);
    EXPECT_EQ(globals().supportDir, fs::path("/data/Ossel/Ossel Brume"));
    EXPECT_EQ(globals().logFile, fs::path("/home/ana/.local/state/TALVORA.log"));
}

TEST(AppGlobals, DevelopmentBuildPutsTheLabPrefixFirst) {
    GlobalsSource s = source_at("/h");
    // An empty version makes a development build and a number such as 1.4 does not. The second
    // init_globals replaces the prefixes of the first.
    s.version = "";
    init_globals(s);
    EXPECT_TRUE(is_dev_build());
    EXPECT_EQ(globals().MACRO_PREFIXES.front(), "TALVORA_FenkLab.ppam!Yusk_Brume.");
    s.version = "1.4";
    init_globals(s);
    EXPECT_FALSE(is_dev_build());
    EXPECT_EQ(globals().MACRO_PREFIXES.front(), "TALVORA_Fenk.ppam!Yusk_Brume.");
}

TEST(AppGlobals, LamaFilePrefersTheUserCopyThenTheMachineCopy) {
    const fs::path home = sd_test::temp_dir("lama");
    GlobalsSource s = source_at(home);
    s.sys_models_dir = (home / "sys").string();
    init_globals(s);
    // The user's path comes back even when no file is there, so a result does not prove that the
    // model exists.
    EXPECT_EQ(lamaFile(), globals().modelFile);  // neither present
    fs::create_directories(home / "sys");
    std::ofstream(home / "sys" / "lama_fp32.onnx") << "x";
    EXPECT_EQ(lamaFile(), home / "sys" / "lama_fp32.onnx");
    fs::create_directories(globals().modelsDir);
    // The machine's copy is still present, so the next check shows which one wins, not merely
    // which one is found.
    std::ofstream(globals().modelFile) << "x";
    EXPECT_EQ(lamaFile(), globals().modelFile);
    fs::remove_all(home);
}

TEST(Reply, FailAndJsonText) {
    EXPECT_EQ(fail("no"), (Dict{{"ok", false}, {"msg", "no"}}));
    EXPECT_EQ(toJSON(Dict{{"a", 1}}), "{\"a\":1}");
    EXPECT_EQ(toJSON(Dict::array({1, "x"})), "[1,\"x\"]");
    EXPECT_EQ(toJSON(Dict(3)), "{}");                                   // not an object or array
    // One number that cannot be written empties the whole reply; the member is not dropped or
    // turned into null.
    EXPECT_EQ(toJSON(Dict{{"v", std::nan("")}}), "{}");                 // JSON cannot express it
    EXPECT_EQ(toJSON(Dict{{"v", {1.0, INFINITY}}}), "{}");
    EXPECT_EQ(toJSON(Dict{{"s", std::string("\xff\xfe")}}), "{}");      // not UTF-8
    // Malformed text gives a discarded value, not an exception.
    EXPECT_TRUE(parse_json("[1,").is_discarded());
}

// nested(2) gives [[]]. When open holds a key, the innermost object has no value, so for such text
// json_too_deep is the check that tells about depth.
std::string nested(size_t depth, const std::string& open = "[", const std::string& close = "]") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(Reply, NestingPastTheLimitIsRefusedBeforeParsing) {
    struct Case {
        const char* what;
        std::string text;
        bool too_deep;
    };
    // In the mixed row each round opens two levels, so half the limit plus one round is past it.
    // The siblings reach the limit exactly, one outer level plus the rest, because closing a
    // bracket lowers the count. In the escaped backslash row the string ends at once, so the
    // brackets after it count: one outer level plus the full limit.
    const std::vector<Case> cases = {
        {"arrays at the limit", nested(kMaxJsonDepth), false},
        {"arrays one past it", nested(kMaxJsonDepth + 1), true},
        {"objects one past it", nested(kMaxJsonDepth + 1, "{\"k\":", "}"), true},
        {"arrays and objects mixed", nested(kMaxJsonDepth / 2 + 1, "[{\"a\":", "}]"), true},
        {"siblings do not add up", "[" + nested(kMaxJsonDepth - 1) + "," + nested(kMaxJsonDepth - 1) + "]", false},
        {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", false},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", false},
        {"an escaped backslash ends before the quote", "[\"\\\\\"," + nested(kMaxJsonDepth) + "]", true},
        {"an unclosed text still counts", std::string(100000, '['), true},
    };
    // Each text goes through both functions: those within the limit must also parse, so the depth
    // check refuses no valid text here.
    for (const auto& c : cases) {
        EXPECT_EQ(json_too_deep(c.text), c.too_deep) << c.what;
        EXPECT_EQ(parse_json(c.text).is_discarded(), c.too_deep) << c.what;
    }
    // 100,000 levels: refused at once, with no deep value ever built (building one would overflow the
    // stack when it is written or destroyed).
    EXPECT_TRUE(parse_json(nested(100000)).is_discarded());
}

TEST(Reply, ValuesNestedPastTheLimitAreNotWritten) {
    Dict deep = Dict::array();
    Dict* at = &deep;
    // deep is itself the first level, so the walk starts at 1, and indexing an empty place creates
    // the next array. With a limit of 3 it takes two steps, and the empty array set at the end
    // gives [[[]]].
    for (size_t i = 1; i < kMaxJsonDepth; ++i) at = &(*at)[0];
    *at = Dict::array();
    EXPECT_EQ(toJSON(deep), nested(kMaxJsonDepth));
    (*at)[0] = Dict::array();
    EXPECT_EQ(toJSON(deep), "{}");
}

// Only the last part of the path is kept, and then it is judged: letters, digits, dot, dash and
// underscore pass, a leading dot does not. So ../x.png becomes x.png, while x/.hidden is refused
// for what remains.
TEST(Text, SafeName) {
    const struct {
        const char* in;
        const char* out;  // nullptr: refused
    } cases[] = {
        {"../x.png", "x.png"}, {"dir/", "dir"},  {"a-b_c.9", "a-b_c.9"}, {".env", nullptr},
        {"my file", nullptr},  {"", nullptr},    {"/", nullptr},         {"a:b", nullptr},
        {"caf\xc3\xa9", nullptr}, {"x/.hidden", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = safeName(c.in);
        if (c.out) {
            ASSERT_TRUE(got.has_value()) << c.in;
            EXPECT_EQ(*got, c.out) << c.in;
        } else {
            EXPECT_FALSE(got.has_value()) << c.in;
        }
    }
}

TEST(Text, ShaOfKnownInputs) {
    // The digests are SHA-256, written as 64 lower-case hex digits.
    EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Text, Fmt) {
    // At most four decimals, rounded, with trailing zeros removed: 0.1234567 gives 0.1235 and
    // 3.00004 gives 3. A small negative number that rounds to zero loses its sign too, and a
    // million is written out without an exponent.
    const struct {
        double in;
        const char* out;
    } cases[] = {{1.5, "1.5"},    {2.0, "2"},       {0.1234567, "0.1235"}, {100.0, "100"},
                 {-0.0, "0"},     {-4e-5, "0"},     {-1.25, "-1.25"},        {3.00004, "3"},
                 {-1e-7, "0"},    {12.25, "12.25"}, {480.5, "480.5"},    {1e6, "1000000"}, {0.0, "0"}};
    for (const auto& c : cases) EXPECT_EQ(fmt(c.in), c.out) << c.in;
}

TEST(Log, FirstLineCreatesTheFileAndLinesKeepCallOrder) {
    const fs::path home = sd_test::temp_dir("log");
    init_globals(source_at(home));
    ASSERT_FALSE(fs::exists(globals().logFile));
    Log::w("first");
    // Lines may still be waiting to be written when w returns, so the file is read only after
    // flush.
    Log::flush();
    const std::string one = sd_test::file_bytes(globals().logFile);
    // The time differs on each run, so only the length and the fixed marks are compared: the stamp
    // fills the first 20 characters and the message follows two spaces after it.
    ASSERT_EQ(one.size(), std::string("2026-05-01T09:30:00Z  first\n").size());
    EXPECT_EQ(one.substr(20), "  first\n");
    EXPECT_EQ(one[10], 'T');
    EXPECT_EQ(one[19], 'Z');

    // Calls from two threads in quick succession: whole lines, in call order.
    std::thread t([] { Log::w("from a thread"); });
    // Joining before the next call fixes the order of the two lines.
    t.join();
    // A line break in a message is kept, and only its first line carries a stamp, so this one call
    // fills l3 and l4.
    Log::w("two\nlines");
    Log::flush();
    std::istringstream in(sd_test::file_bytes(globals().logFile));
    std::string l1, l2, l3, l4;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    std::getline(in, l4);
    EXPECT_EQ(l2.substr(20), "  from a thread");
    EXPECT_EQ(l3.substr(20), "  two");
    EXPECT_EQ(l4, "lines");
    fs::remove_all(home);
}

TEST(Log, IsoTime) {
    // The stamp is in UTC, so the expected text holds in any time zone.
    EXPECT_EQ(Log::iso_time(std::chrono::system_clock::from_time_t(1777627800)), "2026-05-01T09:30:00Z");
}

TEST(SerialQueue, RunsInOrderAndSurvivesAThrowingBlock) {
    SerialQueue q("test");
    std::vector<int> seen;
    // i is copied because the block may run after the loop has moved on; seen can be a reference
    // because drain waits for the blocks before it is read.
    for (int i = 0; i < 100; ++i) q.async([&seen, i] { seen.push_back(i); });
    // The exception must end with its own block: the push of 100 after it shows that the queue
    // goes on, which makes 101 entries.
    q.async([] { throw std::runtime_error("boom"); });
    q.async([&seen] { seen.push_back(100); });
    q.drain();
    ASSERT_EQ(seen.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(OnMain, RunsAtOnceOnTheMainThreadAndWaitsElsewhere) {
    platform::FakeMainQueue main;
    // The queue is made on this thread, which therefore counts as the main one. Here onMain has to
    // run the block directly, since waiting for itself would never end.
    EXPECT_EQ(onMain([] { return 7; }), 7);
    int got = 0;
    bool on_main = false;
    std::thread worker([&] {
        got = onMain([&] {
            on_main = main.is_main_thread();
            return 42;
        });
    });
    // The worker is blocked until this thread runs its block, so the queue is served before join;
    // joining first would hang.
    EXPECT_TRUE(main.run_until([&] { return got == 42; }));
    worker.join();
    EXPECT_TRUE(on_main);
}

// The installed program's data folder, found from where the program lies.
TEST(ShippedLayout, FindsTheDataFolderBesideTheProgramOnly) {
    const fs::path root = sd_test::temp_dir("layout");
    // An installation: bin/ and share/talvora/web/index.html; a build tree: the program, no page beside it;
    // a half installation: the data folder without the page.
    fs::create_directories(root / "opt/bin");
    fs::create_directories(root / "opt/share/talvora/web");
    std::ofstream(root / "opt/share/talvora/web/index.html") << "<!doctype html>";
    fs::create_directories(root / "build/app");
    fs::create_directories(root / "half/bin");
    fs::create_directories(root / "half/share/talvora");
    fs::create_directories(root / "file/bin");
    fs::create_directories(root / "file/share/talvora");
    // web exists here but is a file, so looking for the page inside it has to end in no result,
    // not in an error.
    std::ofstream(root / "file/share/talvora/web") << "not a folder";

    struct Case {
        fs::path program;
        fs::path bin_to_data;
        std::optional<fs::path> data;
    };
    // The relative path starts at the program's folder, so opt/bin and ../share/talvora give
    // opt/share/talvora. fs::path compares part by part without resolving, so the first three rows
    // also need a result free of dots and a trailing slash. A relative or empty program path gives
    // nothing, rather than an answer that hangs on the working directory.
    const Case cases[] = {
        {root / "opt/bin/TALVORA", "../share/talvora", root / "opt/share/talvora"},
        {root / "opt/bin/TALVORA", "../share/talvora/", root / "opt/share/talvora"},
        {root / "opt/bin/./TALVORA", "../share/talvora", root / "opt/share/talvora"},
        {root / "build/app/TALVORA", "../share/talvora", std::nullopt},
        {root / "half/bin/TALVORA", "../share/talvora", std::nullopt},
        {root / "file/bin/TALVORA", "../share/talvora", std::nullopt},
        {"bin/TALVORA", "../share/talvora", std::nullopt},
        {"", "../share/talvora", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(installed_data(c.program, c.bin_to_data), c.data) << c.program << " + " << c.bin_to_data;
}

TEST(ShippedLayout, InstalledFoldersLieInTheDataFolder) {
    // The folders are only worked out from the path, which need not exist. resources is the data
    // folder itself, and packs lies in models.
    const ShippedFolders f = installed_folders("/opt/t/share/talvora");
    EXPECT_EQ(f.web, fs::path("/opt/t/share/talvora/web"));
    EXPECT_EQ(f.resources, fs::path("/opt/t/share/talvora"));
    EXPECT_EQ(f.office, fs::path("/opt/t/share/talvora/office"));
    EXPECT_EQ(f.packs, fs::path("/opt/t/share/talvora/models"));
}
