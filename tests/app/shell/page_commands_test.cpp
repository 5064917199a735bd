// The page's commands of settings, libraries, fonts, full screen, the About window, developer files
// and snapshots, the colour sampler and the job.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "commands_fixture.h"
#include "shell/base/base64.h"
#include "shell/base/defaults_file.h"
#include "support/peak_memory.h"

using namespace talvora;
using shell_test::Commands;

namespace {

const Dict kDone = Dict{{"ok", true}};

class PageCommandsTest : public Commands {};

TEST_F(PageCommandsTest, PreferencesAreKeptVerbatimWithATwoCharacterDefault) {
    auto e = Editor::create();
    EXPECT_EQ(ask(e, {{"cmd", "prefs.load"}}), (Dict{{"ok", true}, {"json", "{}"}}));
    const std::string text = "{\"splash\": false,\n \"\u0627\": [1, 2]}";  // not re-serialised
    EXPECT_EQ(ask(e, {{"cmd", "prefs.save"}, {"json", text}}), kDone);
    EXPECT_EQ(readFile(prefsFile()), text);
    EXPECT_EQ(ask(e, {{"cmd", "prefs.load"}}), (Dict{{"ok", true}, {"json", text}}));
    EXPECT_EQ(ask(e, {{"cmd", "prefs.save"}, {"json", 5}}), kDone);  // not a text: the default
    EXPECT_EQ(readFile(prefsFile()), "{}");
    // No temporary file is left beside it.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(globals().supportDir)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(PageCommandsTest, PreferencesSaveFailuresAreSilent) {
    auto e = Editor::create();
    fs::create_directories(prefsFile());  // a folder where the file should be
    EXPECT_EQ(ask(e, {{"cmd", "prefs.save"}, {"json", "{\"a\":1}"}}), kDone);
    EXPECT_TRUE(fs::is_directory(prefsFile()));
    EXPECT_EQ(ask(e, {{"cmd", "prefs.load"}}), (Dict{{"ok", true}, {"json", "{}"}}));
}

// A settings file that is not JSON gives the defaults; its text is kept beside it and the user is told
// once, on the window of the editor that asked.
TEST_F(PageCommandsTest, DamagedPreferencesAreKeptAsideAndSaidOnce) {
    auto e = Editor::create();
    fs::create_directories(globals().supportDir);
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"cut short", "{\"splash\": fal"},
        {"not JSON at all", std::string("\x00\x01garbage", 9)},
        {"nested past the limit", std::string(300, '[') + std::string(300, ']')},
    };
    for (const auto& c : cases) {
        for (const auto& entry : fs::directory_iterator(globals().supportDir)) fs::remove(entry.path());
        {
            std::ofstream out(prefsFile(), std::ios::binary);
            out << c.text;
        }
        const size_t sheets = desktop.sheets.size();
        EXPECT_EQ(ask(e, {{"cmd", "prefs.load"}}), (Dict{{"ok", true}, {"json", "{}"}})) << c.what;
        EXPECT_FALSE(fs::exists(prefsFile())) << c.what;
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(globals().supportDir)) kept.push_back(entry.path());
        ASSERT_EQ(kept.size(), 1u) << c.what;
        EXPECT_TRUE(std::regex_match(kept[0].filename().string(),
                                     std::regex(R"(prefs\.json\.damaged-\d{4}-\d\d-\d\d-\d{6})")))
            << kept[0];
        EXPECT_EQ(readFile(kept[0]), c.text) << c.what;
        ASSERT_EQ(desktop.sheets.size(), sheets + 1) << c.what;
        EXPECT_EQ(desktop.sheets.back().alert.message, "Your settings could not be read");
        EXPECT_EQ(desktop.sheets.back().alert.informative,
                  "TALVORA uses its default settings. The damaged file is kept as " + kept[0].string() + ".");
        // The next load finds no settings and says nothing more.
        EXPECT_EQ(ask(e, {{"cmd", "prefs.load"}}), (Dict{{"ok", true}, {"json", "{}"}}));
        EXPECT_EQ(desktop.sheets.size(), sheets + 1) << c.what;
        desktop.answer_sheet(0);
    }
}

TEST_F(PageCommandsTest, LibraryNamesKeepLettersDigitsDashAndUnderscore) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {"brushes", "brushes"},
        {"my brushes/2", "mybrushes2"},
        {"a b/c\\d", "abcd"},
        {"!!!.../", std::nullopt},
        {"", std::nullopt},
        {"x-y_z", "x-y_z"},
        {"\u0641\u0631\u0634\u0020\u0661", "\u0641\u0631\u0634\u0661"},  // Arabic letters and an Arabic-Indic digit
        {"caf\u00e9 \u2728", "caf\u00e9"},                                 // a symbol is not a letter
        {"..", std::nullopt},
        {std::string("\xff\xfe", 2) + "ok", "ok"},                         // bytes that are not UTF-8 are dropped
        {std::string(60, 'a'), std::string(40, 'a')},
        {std::string(30, 'b') + std::string(15, ' ') + std::string(30, 'c'), std::string(30, 'b') + std::string(10, 'c')},
        {"\u0628" + std::string(50, 'q'), "\u0628" + std::string(39, 'q')},  // characters, not bytes
    };
    for (const Case& c : cases) EXPECT_EQ(PageCommands::libraryName(c.in), c.out) << c.in;
}

TEST_F(PageCommandsTest, LibrariesLoadAndSaveByCleanedName) {
    auto e = Editor::create();
    EXPECT_EQ(ask(e, {{"cmd", "lib.load"}, {"name", "never saved"}}), (Dict{{"ok", true}, {"json", ""}}));
    EXPECT_EQ(ask(e, {{"cmd", "lib.save"}, {"name", "my/presets"}, {"json", "[{\"a\":1}]"}}), kDone);
    EXPECT_EQ(readFile(globals().supportDir / "lib-mypresets.json"), "[{\"a\":1}]");
    EXPECT_EQ(ask(e, {{"cmd", "lib.load"}, {"name", "mypresets"}}), (Dict{{"ok", true}, {"json", "[{\"a\":1}]"}}));
    EXPECT_EQ(ask(e, {{"cmd", "lib.save"}, {"name", "empty"}}), kDone);
    EXPECT_EQ(readFile(globals().supportDir / "lib-empty.json"), "[]");
    // Names that clean to nothing are refused without a message, for both commands.
    EXPECT_EQ(ask(e, {{"cmd", "lib.save"}, {"name", "../.."}, {"json", "x"}}), (Dict{{"ok", false}}));
    EXPECT_EQ(ask(e, {{"cmd", "lib.load"}, {"name", "??"}}), (Dict{{"ok", false}}));
    EXPECT_EQ(ask(e, {{"cmd", "lib.load"}}), (Dict{{"ok", false}}));
    EXPECT_FALSE(fs::exists(globals().supportDir.parent_path() / "lib-.json"));
}

TEST_F(PageCommandsTest, LibrarySaveFailureCarriesTheReasonAndKeepsTheOldFile) {
    auto e = Editor::create();
    fs::create_directories(globals().supportDir / "lib-busy.json");
    Dict r = ask(e, {{"cmd", "lib.save"}, {"name", "busy"}, {"json", "[]"}});
    EXPECT_EQ(r["ok"], false);
    ASSERT_TRUE(r["error"].is_string());
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    EXPECT_TRUE(fs::is_directory(globals().supportDir / "lib-busy.json"));
    int stray = 0;
    for (const auto& entry : fs::directory_iterator(globals().supportDir)) stray += entry.is_regular_file();
    EXPECT_EQ(stray, 0);
}

// Named pipes where the settings, a library and the user defaults should be: every read answers at
// once as if the file were missing, and nothing waits for a writer. A writer is made after 5 s should a
// read block, so that the failure shows as a time instead of a hang.
TEST_F(PageCommandsTest, PipesInPlaceOfTheSupportFilesNeverBlockTheStart) {
    fs::create_directories(globals().supportDir);
    const std::vector<fs::path> pipes = {prefsFile(), globals().supportDir / "lib-presets.json",
                                         globals().supportDir / "defaults.json"};
    for (const fs::path& p : pipes) ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    std::atomic<bool> done{false}, rescued{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done) return;
        rescued = true;
        for (const fs::path& p : pipes) {
            const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto e = Editor::create();
    const Dict prefs = ask(e, {{"cmd", "prefs.load"}});
    const Dict lib = ask(e, {{"cmd", "lib.load"}, {"name", "presets"}});
    const nlohmann::json value = DefaultsFile(globals().supportDir / "defaults.json").get("recentPictures");
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    watchdog.join();
    EXPECT_FALSE(rescued);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(prefs, (Dict{{"ok", true}, {"json", "{}"}}));
    EXPECT_EQ(lib, (Dict{{"ok", true}, {"json", ""}}));
    EXPECT_TRUE(value.is_null());
    // The pipes are left where they are.
    for (const fs::path& p : pipes) EXPECT_TRUE(fs::is_fifo(p)) << p;
}

// A library past the cap (150 MB here) is never read: the load answers the empty list, the file is
// set aside whole so that the page's next save cannot replace it, and the user is told; a save past
// the cap is refused and leaves the kept file alone. The memory of the whole run stays far below the
// file's size.
TEST_F(PageCommandsTest, LibrariesPastTheCapAreSetAsideUnreadAndNotSaved) {
    auto e = Editor::create();
    fs::create_directories(globals().supportDir);
    const fs::path file = globals().supportDir / "lib-presets.json";
    const uint64_t size = 150ull << 20;
    {
        std::ofstream out(file, std::ios::binary);
        out << "{\"presets\":[{\"name\":\"a\",\"t\":1,\"prompt\":\"";
    }
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
    sd_test::reset_peak();
    const double before = sd_test::peak_tree_mb();
    const size_t sheets = desktop.sheets.size();
    EXPECT_EQ(ask(e, {{"cmd", "lib.load"}, {"name", "presets"}}), (Dict{{"ok", true}, {"json", ""}}));
    const double peak = sd_test::peak_tree_mb();
    std::printf("150 MB library: peak %.0f MB (%.0f MB before)\n", peak, before);
    EXPECT_LT(peak - before, 32.0);
    EXPECT_FALSE(fs::exists(file));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(globals().supportDir)) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept[0].filename().string(),
                                 std::regex(R"(lib-presets\.json\.too-large-\d{4}-\d\d-\d\d-\d{6})")))
        << kept[0];
    EXPECT_EQ(fs::file_size(kept[0]), size);
    ASSERT_EQ(desktop.sheets.size(), sheets + 1);
    EXPECT_EQ(desktop.sheets.back().alert.message, "A library is too large to be read");
    EXPECT_EQ(desktop.sheets.back().alert.informative,
              "TALVORA reads libraries of up to 8 MB. The file is kept as " + kept[0].string() + ".");
    desktop.answer_sheet(0);

    const std::string big(PageCommands::kMaxLibraryBytes + 1, ' ');
    const Dict r = ask(e, {{"cmd", "lib.save"}, {"name", "presets"}, {"json", big}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "The library is larger than 8 MB, so it was not kept; the copy on disk is unchanged.");
    EXPECT_FALSE(fs::exists(file));
    // At the cap exactly, it is kept and read back.
    const std::string full = "[" + std::string(PageCommands::kMaxLibraryBytes - 2, ' ') + "]";
    EXPECT_EQ(ask(e, {{"cmd", "lib.save"}, {"name", "presets"}, {"json", full}}), kDone);
    EXPECT_EQ(ask(e, {{"cmd", "lib.load"}, {"name", "presets"}}), (Dict{{"ok", true}, {"json", full}}));
}

// Settings past their cap count as damaged: the defaults, the file kept aside, the user told.
TEST_F(PageCommandsTest, SettingsPastTheCapAreKeptAsideUnread) {
    auto e = Editor::create();
    fs::create_directories(globals().supportDir);
    { std::ofstream(prefsFile(), std::ios::binary) << "{}"; }
    ASSERT_EQ(::truncate(prefsFile().c_str(), static_cast<off_t>(PageCommands::kMaxPrefsBytes + 1)), 0);
    const size_t sheets = desktop.sheets.size();
    EXPECT_EQ(ask(e, {{"cmd", "prefs.load"}}), (Dict{{"ok", true}, {"json", "{}"}}));
    EXPECT_FALSE(fs::exists(prefsFile()));
    ASSERT_EQ(desktop.sheets.size(), sheets + 1);
    EXPECT_EQ(desktop.sheets.back().alert.message, "Your settings could not be read");
    desktop.answer_sheet(0);
}

TEST_F(PageCommandsTest, FontsListFamiliesArabicOnesAndWebFonts) {
    auto e = Editor::create();
    services.font_lists = {{"DejaVu Sans", "Noto Naskh Arabic", "Noto Sans"}, {"Noto Naskh Arabic"}};
    Dict r = askAndWait(e, {{"cmd", "fonts"}});
    EXPECT_EQ(r, (Dict{{"ok", true},
                       {"fonts", {"DejaVu Sans", "Noto Naskh Arabic", "Noto Sans"}},
                       {"arabic", {"Noto Naskh Arabic"}},
                       {"web", Dict::array()}}));
    queue.run_pending();
    EXPECT_NE(logText().find("  fonts: 3 families, 1 with Arabic, 0 handed over as web fonts\n"), std::string::npos);
    // Web fonts come from their service when one is connected.
    PageCommands::webFonts() = [](const std::vector<std::string>& families) {
        return Dict::array({families.front()});
    };
    r = askAndWait(e, {{"cmd", "fonts"}});
    PageCommands::webFonts() = nullptr;
    EXPECT_EQ(r["web"], Dict::array({"DejaVu Sans"}));
}

TEST_F(PageCommandsTest, AboutAndTabCyclingReplyFirstThenAct) {
    AppDelegate delegate;
    PageCommands::install();  // the delegate defines the commands too; keep this test's definitions
    std::vector<std::string> order;
    delegate.hooks.about = [&] { order.push_back("about"); };
    auto a = Editor::create();
    page(a).post(Dict{{"cmd", "about"}}.dump(), [&](std::string text) { order.push_back(text); });
    queue.run_pending();
    EXPECT_EQ(order, (std::vector<std::string>{"{\"ok\":true}", "about"}));

    auto b = Editor::create();
    auto c = Editor::create();
    ASSERT_TRUE(c->window->is_key());
    EXPECT_EQ(ask(c, {{"cmd", "tab.cycle"}, {"d", -1}}), kDone);
    EXPECT_TRUE(b->window->is_key());
    EXPECT_EQ(ask(b, {{"cmd", "tab.cycle"}}), kDone);  // default +1
    EXPECT_TRUE(c->window->is_key());
    EXPECT_EQ(ask(c, {{"cmd", "tab.cycle"}, {"d", "2"}}), kDone);  // not an integer: +1, wrapping
    EXPECT_TRUE(a->window->is_key());
    EXPECT_EQ(ask(a, {{"cmd", "tab.cycle"}, {"d", 1.5}}), kDone);
    EXPECT_TRUE(b->window->is_key());
}

TEST_F(PageCommandsTest, FullScreenFollowsOnWithTrueAsDefault) {
    auto e = Editor::create();
    EXPECT_EQ(ask(e, {{"cmd", "window.fullscreen"}}), kDone);
    EXPECT_TRUE(win(e).fullscreen);
    EXPECT_EQ(ask(e, {{"cmd", "window.fullscreen"}, {"on", true}}), kDone);
    EXPECT_TRUE(win(e).fullscreen);
    EXPECT_EQ(ask(e, {{"cmd", "window.fullscreen"}, {"on", false}}), kDone);
    EXPECT_FALSE(win(e).fullscreen);
    EXPECT_EQ(ask(e, {{"cmd", "window.fullscreen"}, {"on", false}}), kDone);
    EXPECT_FALSE(win(e).fullscreen);
}

TEST_F(PageCommandsTest, JobClearForgetsTheJob) {
    auto job = std::make_shared<Job>();
    job->mode = "file";
    job->name = "a.png";
    auto e = Editor::create(job);
    e->dirty = true;
    EXPECT_EQ(ask(e, {{"cmd", "job.clear"}}), kDone);
    EXPECT_EQ(e->job, nullptr);
    EXPECT_FALSE(e->dirty);
    EXPECT_EQ(win(e).title, "TALVORA");
}

TEST_F(PageCommandsTest, ColourPicksAreSRGBHexRoundedHalfAwayFromZero) {
    auto e = Editor::create();
    struct Case {
        std::optional<platform::Rgb> pick;
        Dict reply;
    };
    const std::vector<Case> cases = {
        {platform::Rgb{1, 0.5, 0}, Dict{{"ok", true}, {"hex", "#FF8000"}}},  // 127.5 rounds up
        {platform::Rgb{0.2, 0.4, 0.6}, Dict{{"ok", true}, {"hex", "#336699"}}},
        {platform::Rgb{1.2, -0.1, 0.0019}, Dict{{"ok", true}, {"hex", "#FF0000"}}},  // outside the gamut: clamped
        {std::nullopt, Dict{{"ok", false}, {"msg", ""}}},
        {platform::Rgb{std::nan(""), 0, 0}, Dict{{"ok", false}, {"msg", ""}}},
    };
    for (const Case& c : cases) {
        std::optional<std::string> got;
        page(e).post(Dict{{"cmd", "color.pick"}}.dump(), [&](std::string t) { got = t; });
        queue.run_pending();
        ASSERT_EQ(services.color_picks.size(), 1u);
        EXPECT_FALSE(got);  // waits for the sampler
        auto done = std::move(services.color_picks.front());
        services.color_picks.clear();
        done(c.pick);
        queue.run_pending();
        ASSERT_TRUE(got);
        EXPECT_EQ(parse_json(*got), c.reply);
    }
}

// ---- developer commands

class DevCommands : public PageCommandsTest {
protected:
    void SetUp() override {
        PageCommandsTest::SetUp();
        slash_tmp = fs::path("/tmp") / ("devcmd-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(slash_tmp);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(slash_tmp, ec);
        PageCommandsTest::TearDown();
    }
    fs::path slash_tmp;
};

TEST_F(DevCommands, FileWritesStayInsideTheTemporaryFolders) {
    auto e = Editor::create();
    const fs::path inside = slash_tmp / "a.bin";
    EXPECT_EQ(ask(e, {{"cmd", "dev.write"}, {"path", inside.string()}, {"b64", base64Encode("hello")}}), kDone);
    EXPECT_EQ(readFile(inside), "hello");
    // A data address's header is dropped up to its last comma.
    EXPECT_EQ(ask(e, {{"cmd", "dev.write"}, {"path", inside.string()}, {"b64", "data:x/y;a=1,2;base64,QUJD"}}), kDone);
    EXPECT_EQ(readFile(inside), "ABC");
    // Within $TMPDIR too (the scratch home lies in the system's temporary folder).
    const fs::path inHome = home / "b.bin";
    EXPECT_EQ(ask(e, {{"cmd", "dev.write"}, {"path", inHome.string()}, {"b64", "eA=="}}), kDone);
    EXPECT_EQ(readFile(inHome), "x");

    fs::create_directories(home / "outside");
    fs::create_directory_symlink(home / "outside", slash_tmp / "link-in");  // a link that stays inside is fine
    EXPECT_EQ(ask(e, {{"cmd", "dev.write"}, {"path", (slash_tmp / "link-in/c.bin").string()}, {"b64", "eA=="}}), kDone);
    EXPECT_EQ(readFile(home / "outside/c.bin"), "x");

    fs::create_directory_symlink("/usr", slash_tmp / "link-out");
    const std::vector<std::string> refused = {
        "/etc/talvora-dev-write-test",
        (slash_tmp / "../../etc/talvora-dev-write-test").string(),
        (slash_tmp / "link-out/talvora-dev-write-test").string(),
        "/tmp",
        "/tmp/",
        "/tmpfoo/x",
        "",
    };
    for (const std::string& p : refused) {
        EXPECT_EQ(ask(e, {{"cmd", "dev.write"}, {"path", p}, {"b64", "eA=="}}), (Dict{{"ok", false}})) << p;
    }
    EXPECT_FALSE(fs::exists("/usr/talvora-dev-write-test"));
    EXPECT_FALSE(fs::exists("/etc/talvora-dev-write-test"));
    // A link in the last place that points outside is not followed.
    fs::create_symlink("/usr/talvora-dev-write-test", slash_tmp / "file-link");
    EXPECT_EQ(ask(e, {{"cmd", "dev.write"}, {"path", (slash_tmp / "file-link").string()}, {"b64", "eA=="}}),
              (Dict{{"ok", false}}));
    // Data that is not Base64 writes nothing.
    EXPECT_EQ(ask(e, {{"cmd", "dev.write"}, {"path", (slash_tmp / "d.bin").string()}, {"b64", "no base64!"}}),
              (Dict{{"ok", false}}));
    EXPECT_FALSE(fs::exists(slash_tmp / "d.bin"));
}

TEST_F(DevCommands, SnapshotsGoToSlashTmpOnly) {
    auto e = Editor::create();
    const fs::path target = slash_tmp / "snap.png";
    std::optional<std::string> got;
    page(e).post(Dict{{"cmd", "dev.snap"}, {"path", target.string()}, {"rect", {1, 2, 30, 40}}}.dump(),
                 [&](std::string t) { got = t; });
    queue.run_pending();
    ASSERT_EQ(services.snapshots.size(), 1u);
    ASSERT_TRUE(services.snapshots[0].rect);
    EXPECT_EQ(services.snapshots[0].rect->w, 30);
    EXPECT_EQ(services.snapshots[0].view, e->web.get());
    services.snapshots[0].done(std::string("\x89PNG-bytes"), "");
    queue.run_pending();
    EXPECT_EQ(parse_json(got.value_or("{}")), kDone);
    EXPECT_EQ(readFile(target), "\x89PNG-bytes");

    // Not four numbers: the whole view; no picture: the failure.
    got.reset();
    page(e).post(Dict{{"cmd", "dev.snap"}, {"path", target.string()}, {"rect", {1, 2, 3}}}.dump(),
                 [&](std::string t) { got = t; });
    queue.run_pending();
    ASSERT_EQ(services.snapshots.size(), 2u);
    EXPECT_FALSE(services.snapshots[1].rect);
    services.snapshots[1].done(std::nullopt, "");
    queue.run_pending();
    EXPECT_EQ(parse_json(got.value_or("{}")), fail("no picture"));

    got.reset();
    page(e).post(Dict{{"cmd", "dev.snap"}, {"path", target.string()}}.dump(), [&](std::string t) { got = t; });
    queue.run_pending();
    services.snapshots[2].done(std::nullopt, "The view is not on the screen.");
    queue.run_pending();
    EXPECT_EQ(parse_json(got.value_or("{}")), fail("The view is not on the screen."));

    EXPECT_EQ(ask(e, {{"cmd", "dev.snap"}, {"path", "/etc/snap.png"}}), (Dict{{"ok", false}}));
    EXPECT_EQ(ask(e, {{"cmd", "dev.snap"}, {"path", (slash_tmp / "../../etc/snap.png").string()}}),
              (Dict{{"ok", false}}));
    EXPECT_EQ(services.snapshots.size(), 3u);
}

class OrdinaryBuildCommands : public Commands {
protected:
    std::string version() const override { return "2.1"; }
};

TEST_F(OrdinaryBuildCommands, DeveloperCommandsAreUnknown) {
    auto e = Editor::create();
    EXPECT_EQ(ask(e, {{"cmd", "dev.snap"}, {"path", "/tmp/x.png"}}), fail("unknown request dev.snap"));
    EXPECT_EQ(ask(e, {{"cmd", "dev.write"}, {"path", "/tmp/x"}, {"b64", ""}}), fail("unknown request dev.write"));
    EXPECT_TRUE(services.snapshots.empty());
}

}  // namespace
