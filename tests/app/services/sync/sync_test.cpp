// Presets sync in a scratch home: the device id, which files count as other computers', the writes to the
// three places (byte for byte, whole or not at all, only when the bytes changed), the pending disk copy,
// two computers sharing OneDrive and the disk, the listing rules of a pull, a slow OneDrive, the page
// commands and the change checks on the test clock (timer, activation, mounts).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/fake/fake_sync.h"
#include "platform/process.h"
#include "read_only_folder.h"
#include "services/sync/sync.h"
#include "shell/base/atomic_file.h"
#include "shell/base/serial_queue.h"
#include "shell_fixture.h"
#include "support/peak_memory.h"

using namespace talvora;
using namespace std::chrono_literals;
using platform::FakeAppActivity;
using platform::FakeIdentity;
using platform::FakeVolumeMonitor;

namespace {

constexpr const char* kAnaUUID = "1A2B3C4D-5E6F-4711-8899-AABBCCDDEEFF";
constexpr const char* kAna = "Ana Laptop-1A2B3C";
constexpr const char* kBoris = "Boris Desk-77EE00";

class SyncTest : public shell_test::Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        Sync::reset();
        Sync::mountBases() = {home / "media"};
        Sync::use({&identity, &volumes, &activity});
        Sync::install();
        oneDriveRoot = home / "OneDrive";
        shared = oneDriveRoot / Sync::kFolder;
        disk = home / "media" / "OSSEL" / "Ossel Brume";
    }
    void TearDown() override {
        Sync::q().drain();
        Sync::usbQ().drain();
        Sync::use({});
        Sync::reset();
        Sync::mountBases().clear();
        Sync::cloudOnlyTest() = [](const fs::path&) { return false; };
        Sync::oneDriveWait() = 6000ms;
        Shell::TearDown();
    }

    // This computer becomes another one (as a second process on another computer would be).
    void become(const std::string& name, const std::string& uuid) {
        Sync::reset();
        identity.name = name;
        identity.uuid = uuid;
    }
    // The files of a folder by name, hidden ones included (a stray temporary file shows here).
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static Dict entry(const std::string& name, const std::string& via, const std::string& json) {
        return Dict{{"name", name}, {"via", via}, {"json", json}};
    }
    // Runs the checks the queue has due and delivers what they post to the main thread.
    void settle() {
        Sync::q().drain();
        queue.run_pending();
    }
    size_t signals(const std::shared_ptr<Editor>& e) {
        const auto& s = page(e).scripts;
        return static_cast<size_t>(std::count(s.begin(), s.end(), std::string(Sync::kSignal)));
    }
    Dict sendAndWait(const std::shared_ptr<Editor>& e, const Dict& request) {
        std::optional<std::string> got;
        page(e).post(request.dump(), [&got](std::string text) { got = std::move(text); });
        EXPECT_TRUE(queue.run_until([&] { return got.has_value(); })) << request.dump();
        return got ? parse_json(*got) : Dict();
    }

    FakeIdentity identity{"Ana Laptop", kAnaUUID};
    FakeVolumeMonitor volumes;
    FakeAppActivity activity;
    fs::path oneDriveRoot, shared, disk;
};

TEST(SyncDeviceId, NameAndUUIDMakeTheFileName) {
    struct Case {
        std::string name, uuid, id;
    };
    const Case cases[] = {
        {"Ana's MacBook", "12AB34CD-0000-4000-8000-000000000000", "Ana-s MacBook-12AB34"},
        {"  Büro  Rechner_2 ", "", "Büro  Rechner_2"},          // blanks inside stay, ends trimmed
        {"tab\tend\t", "", "tab-end-"},                        // other white space is a character like any
        {"!!!", "", "---"},                                    // only punctuation: only dashes
        {"", "ABCDEF12-3456", "Mac-ABCDEF"},                   // no name
        {"   ", "", "Mac"},
        {"a/b\\..", "", "a-b---"},                             // never a folder or a parent
        {"名前 ٣", "1-2-3-4-5-6-7", "名前 ٣-123456"},          // letters and digits of any script
        {"Cafe\xcc\x81", "", "Caf\xc3\xa9"},                   // composed first: the accent stays
        {"x\xff", "", "x-"},                                   // a byte that is not UTF-8
        {"pc", "../../x", "pc"},                               // an identifier that is no UUID is left out
        {std::string(300, 'a'), "AB", std::string(200, 'a') + "-AB"},
    };
    for (const Case& c : cases) EXPECT_EQ(Sync::deviceId(c.name, c.uuid), c.id) << c.name;
}

TEST_F(SyncTest, OtherComputersFilesAreVisibleJSONFilesButThisOne) {
    EXPECT_EQ(Sync::device(), kAna);
    EXPECT_EQ(Sync::mine(), std::string(kAna) + ".json");
    const std::pair<const char*, bool> cases[] = {
        {"Boris Desk-77EE00.json", true}, {"x.tar.json", true},  {"Ana Laptop-1A2B3C.json", false},
        {".Boris.json", false},           {"Boris.JSON", false}, {"Boris.json.tmp", false},
        {"Boris", false},                 {".json", false},
    };
    for (const auto& [name, other] : cases) EXPECT_EQ(Sync::isOther(shared / name), other) << name;
    // The device id is fixed once computed.
    identity.name = "Renamed";
    EXPECT_EQ(Sync::device(), kAna);
}

TEST_F(SyncTest, PushStoresTheTextByteForByteInEveryPlaceAndOnlyWhenItChanged) {
    fs::create_directories(oneDriveRoot);
    fs::create_directories(disk);
    const std::string json = "{ \"app\": \"Ossel Brume\",\n  \"name\": \"\u00e9t\u00e9 \u0627\" }";
    const Dict wrote = Sync::push(json);
    EXPECT_EQ(wrote, (Dict{{"ok", true}, {"usb", "ok"}, {"onedrive", "ok"}, {"usbPending", false},
                           {"changed", true}, {"device", kAna}, {"absent", Dict::array()}}));
    const fs::path files[] = {Sync::localFile(), shared / Sync::mine(), disk / "Presets" / Sync::mine()};
    for (const fs::path& f : files) {
        EXPECT_EQ(readFile(f), json) << f;
        EXPECT_EQ(names(f.parent_path()), std::vector<std::string>{f.filename().string()}) << "stray files";
    }
    // The same text again touches nothing.
    const auto before = fs::file_time_type::clock::now() - 1h;
    for (const fs::path& f : files) fs::last_write_time(f, before);
    Dict again = Sync::push(json);
    EXPECT_EQ(again["changed"], false);
    EXPECT_EQ(again["ok"], true);
    for (const fs::path& f : files) EXPECT_EQ(fs::last_write_time(f), before) << f;
    // Any other byte is written everywhere.
    EXPECT_EQ(Sync::push(json + " ")["changed"], true);
    for (const fs::path& f : files) EXPECT_EQ(readFile(f), json + " ") << f;
}

TEST_F(SyncTest, PushWithoutEitherPlaceKeepsTheLocalCopyAndMarksTheDiskPending) {
    const Dict reply = Sync::push("{\"p\":1}");
    EXPECT_EQ(reply, (Dict{{"ok", false}, {"usb", Sync::noUSB()}, {"onedrive", Sync::kNoFolder},
                           {"usbPending", true}, {"changed", true}, {"device", kAna},
                           {"absent", Dict::array({"usb", "onedrive"})}}));
    EXPECT_EQ(Sync::noUSB(), "the OSSEL USB is not plugged in");
    EXPECT_EQ(readFile(Sync::localFile()), "{\"p\":1}");
    ASSERT_TRUE(fs::exists(Sync::pendingFile()));
    EXPECT_EQ(fs::file_size(Sync::pendingFile()), 0u);
    Dict again = Sync::push("{\"p\":1}");
    EXPECT_EQ(again["changed"], false);
    EXPECT_EQ(again["usbPending"], true);
    // A push that reaches the disk clears the mark.
    fs::create_directories(disk);
    Dict reached = Sync::push("{\"p\":1}");
    EXPECT_EQ(reached["usb"], "ok");
    EXPECT_EQ(reached["usbPending"], false);
    EXPECT_FALSE(fs::exists(Sync::pendingFile()));
}

TEST_F(SyncTest, AFailedWriteSaysWhyAndLeavesTheOldFileWhole) {
    fs::create_directories(disk);
    Sync::push("{\"old\":true}");
    // OneDrive's sync folder and the disk's presets folder cannot take the new file.
    shell_test::ReadOnlyFolder lockedShared(shared);
    shell_test::ReadOnlyFolder lockedDisk(disk / "Presets");
    const Dict reply = Sync::push("{\"new\":true}");
    const std::string why = error_sentence(lockedShared.error());
    EXPECT_EQ(reply["onedrive"], why);
    EXPECT_EQ(reply["usb"], error_sentence(lockedDisk.error()));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["usbPending"], true);  // the disk missed this push
    EXPECT_EQ(reply["changed"], true);     // the local copy changed
    EXPECT_EQ(readFile(disk / "Presets" / Sync::mine()), "{\"old\":true}");
    EXPECT_EQ(names(disk / "Presets"), std::vector<std::string>{Sync::mine()});
    EXPECT_EQ(readFile(Sync::localFile()), "{\"new\":true}");
}

// Runs `work` while no file of this process may grow beyond 64 KiB: writes fail part-way, as on a full
// disk (an empty file can still be made).
template <class F>
auto withFullDisk(F work) {
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 64 << 10;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = work();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    return result;
}

TEST_F(SyncTest, AWriteCutShortByAFullDeviceLeavesNoPartOfTheNewFile) {
    const fs::path target = home / "place" / "snap.json";
    ASSERT_EQ(Sync::write("old", target, true).status, "ok");
    const std::string big(1 << 20, 'x');
    const Sync::Written w = withFullDisk([&] { return Sync::write(big, target, true); });
    EXPECT_EQ(w.status, error_sentence(EFBIG));
    EXPECT_FALSE(w.wrote);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"snap.json"});
    // A folder in the file's place is a failure, not a success.
    fs::create_directories(home / "place" / "dir.json");
    EXPECT_NE(Sync::write("x", home / "place" / "dir.json", false).status, "ok");
}

// strace (another program) watches this thread's flushes and renames while snapshots are written to
// the cloud drive's folder and to the disk.
TEST_F(SyncTest, TheBytesAreFlushedBeforeTheRenameThatPutsThemInPlaceAndTheFolderAfterIt) {
    if (!platform::is_executable("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    fs::create_directories(shared);
    fs::create_directories(disk / "Presets");
    const fs::path trace = home / "trace.log";
    struct Attached {
        std::mutex mutex;
        std::condition_variable cv;
        std::string text;
        bool ended = false;
    };
    auto attached = std::make_shared<Attached>();
    auto note = [attached](std::string b, bool ended) {
        std::lock_guard<std::mutex> lock(attached->mutex);
        attached->text += b;
        attached->ended |= ended;
        attached->cv.notify_all();
    };
    auto tracer = platform::spawn_process(
        "/usr/bin/strace",
        {"-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", trace.string(), "-p",
         std::to_string(::syscall(SYS_gettid))},
        {nullptr, [note](std::string b) { note(std::move(b), false); }, [note](int) { note("", true); }});
    {
        std::unique_lock<std::mutex> lock(attached->mutex);
        attached->cv.wait_for(lock, 20s, [&] { return attached->text.find("attached") != std::string::npos || attached->ended; });
        if (attached->text.find("attached") == std::string::npos) {
            lock.unlock();
            tracer->terminate();
            GTEST_SKIP() << "strace could not watch this process: " << attached->text;
        }
    }
    const fs::path targets[] = {shared / Sync::mine(), disk / "Presets" / Sync::mine()};
    EXPECT_EQ(Sync::write("{\"a\":1}", targets[0], false).status, "ok");
    EXPECT_EQ(Sync::write("{\"a\":1}", targets[1], true).status, "ok");
    tracer->terminate();
    tracer->wait_exit();

    std::vector<std::string> lines;
    {
        std::istringstream in(readFile(trace));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    auto at = [&](const std::string& head, const std::string& part, size_t from = 0) {
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind(head, 0) == 0 && lines[i].find(part) != std::string::npos) return i;
        return lines.size();
    };
    for (const fs::path& target : targets) {
        // rename("<folder>/.<name>.XXXXXX", "<target>") = 0, or renameat2 with the same two names
        size_t rename = lines.size();
        for (size_t i = at("rename", "\"" + target.string() + "\""); i < lines.size(); i = at("rename", "\"" + target.string() + "\"", i + 1))
            if (lines[i].size() > 4 && lines[i].compare(lines[i].size() - 4, 4, " = 0") == 0) rename = i;
        ASSERT_LT(rename, lines.size()) << target << "\n" << readFile(trace);
        const std::string& r = lines[rename];
        const size_t open = r.find('"') + 1;
        const std::string temporary = r.substr(open, r.find('"', open) - open);
        EXPECT_EQ(fs::path(temporary).parent_path(), target.parent_path()) << r;
        EXPECT_LT(at("fsync(", "<" + temporary + ">) = 0"), rename) << "the bytes before the rename\n" << readFile(trace);
        EXPECT_LT(at("fsync(", "<" + target.parent_path().string() + ">) = 0", rename + 1), lines.size())
            << "the folder after the rename\n" << readFile(trace);
    }
}

TEST_F(SyncTest, ALocalCopyThatMissedAPushIsNeverCopiedOverTheDisk) {
    fs::create_directories(disk);
    Sync::push("{\"v\":\"a\"}");
    // The disk holds newer presets than the local copy (a push reached it but not the support folder).
    const std::string newer = "{\"v\":\"b\"}";
    writeFile(disk / "Presets" / Sync::mine(), newer);
    fs::rename(home / "media", home / "away");
    const std::string big = "{\"v\":\"" + std::string(100 << 10, 'c') + "\"}";
    const Dict missed = withFullDisk([&] { return Sync::push(big); });
    EXPECT_EQ(missed["local"], error_sentence(EFBIG));
    EXPECT_EQ(missed["usb"], Sync::noUSB());
    EXPECT_EQ(missed["usbPending"], false);
    EXPECT_EQ(readFile(Sync::localFile()), "{\"v\":\"a\"}");
    // Back again: the check does not put the older local copy on it.
    fs::rename(home / "away", home / "media");
    Sync::q().sync(Sync::check);
    EXPECT_EQ(readFile(disk / "Presets" / Sync::mine()), newer);
    EXPECT_EQ(Sync::push("{}").count("local"), 0u);
}

TEST_F(SyncTest, ADiskWhosePresetsFolderIsALinkIsNotWrittenThrough) {
    fs::create_directories(disk);
    fs::create_directories(home / "elsewhere");
    fs::create_directory_symlink(home / "elsewhere", disk / "Presets");
    const Dict reply = Sync::push("{\"p\":1}");
    EXPECT_EQ(reply["usb"], Sync::kDiskLink);
    EXPECT_EQ(reply["usbPending"], true);
    EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
    Sync::q().sync(Sync::check);  // nor by the pending copy
    EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
    EXPECT_TRUE(Sync::usbPending());
}

TEST_F(SyncTest, TwoComputersEachWriteTheirOwnFileAndSeeTheOther) {
    fs::create_directories(oneDriveRoot);
    fs::create_directories(disk);
    const std::string ana = "{\"app\":\"Ossel Brume\",\"who\":\"ana\"}";
    const std::string boris = "{\"app\":\"Ossel Brume\",\"who\":\"boris\"}";
    ASSERT_EQ(Sync::push(ana)["ok"], true);
    become("Boris Desk", "77EE00FF-0000-4000-8000-000000000000");
    ASSERT_EQ(Sync::device(), kBoris);
    ASSERT_EQ(Sync::push(boris)["ok"], true);
    // Both files are in both places; each computer lists the other's twice and never its own.
    for (const fs::path& folder : {shared, disk / "Presets"})
        EXPECT_EQ(names(folder), (std::vector<std::string>{std::string(kAna) + ".json", std::string(kBoris) + ".json"}));
    Dict got = Sync::pull();
    EXPECT_EQ(got, (Dict{{"ok", true},
                         {"files", {entry("this Mac", "this Mac", boris), entry(kAna, "USB", ana),
                                    entry(kAna, "OneDrive", ana)}},
                         {"usb", "ok"},
                         {"onedrive", "ok"},
                         {"usbPending", false},
                         {"device", kBoris},
                         {"absent", Dict::array()}}));
    become("Ana Laptop", kAnaUUID);
    Dict back = Sync::pull();
    ASSERT_EQ(back["files"].size(), 3u);
    EXPECT_EQ(back["files"][1], entry(kBoris, "USB", boris));
    EXPECT_EQ(back["files"][2], entry(kBoris, "OneDrive", boris));
}

TEST_F(SyncTest, PullListsOnlyGoodSnapshotsAndNamesTheLastBadDiskFile) {
    fs::create_directories(shared);
    const std::string good = "{\"app\":\"Ossel Brume\",\"p\":2}";
    writeFile(disk / "Presets" / "A good.json", good);
    writeFile(disk / "Presets" / "B other app.json", "{\"app\":\"Other\"}");
    writeFile(disk / "Presets" / "C list.json", "[\"Ossel Brume\"]");
    writeFile(disk / "Presets" / "D no app.json", "{\"p\":1}");
    writeFile(disk / "Presets" / "E broken.json", "{\"app\":\"Ossel Brume\"");
    writeFile(disk / "Presets" / "F bytes.json", "{\"app\":\"Ossel Brume\",\"x\":\"\xff\"}");
    writeFile(disk / "Presets" / ".hidden.json", "junk");
    writeFile(disk / "Presets" / "notes.txt", "junk");
    writeFile(disk / "Presets" / Sync::mine(), good);  // this computer's own
    // OneDrive files are offered without the "app" test; unreadable ones are left out silently.
    writeFile(shared / "G any.json", "not json at all");
    writeFile(shared / "H bytes.json", "\xfe\xff");
    fs::create_directories(shared / "I folder.json");
    writeFile(shared / ".J.json", "{}");
    writeFile(home / "private" / "secret.json", "{\"app\":\"Ossel Brume\",\"secret\":1}");
    fs::create_symlink(home / "private" / "secret.json", shared / "K link.json");  // never followed
    Dict got = Sync::pull();
    EXPECT_EQ(got["files"], (Dict{entry("A good", "USB", good), entry("G any", "OneDrive", "not json at all")}));
    EXPECT_EQ(got["usb"], Sync::unreadable("F bytes.json"));
    EXPECT_EQ(got["usb"], "the presets file F bytes.json on it could not be read");
    EXPECT_EQ(got["onedrive"], "ok");
    EXPECT_EQ(got["ok"], true);
    // The reply is JSON text the page can take even though some files were not UTF-8.
    EXPECT_NE(toJSON(got), "{}");
}

// A pull reads within its bounds whatever the shared places hold: a 60 MB snapshot is not read, of
// 1,000 small ones only the first 20 by name are, pipes answer at once as unreadable, and the reply
// says what was passed over. The memory of the whole pull stays far below what the folder holds.
TEST_F(SyncTest, PullReadsAtMostTheBoundsAndSaysWhatItPassedOver) {
    fs::create_directories(shared);
    fs::create_directories(Sync::localFile().parent_path());
    {
        // A real snapshot of presets, 60 MB of them.
        std::ofstream out(shared / "Big.json", std::ios::binary);
        out << "{\"app\":\"Ossel Brume\",\"v\":1,\"presets\":[";
        const std::string prompt(1000, 'p');
        for (int i = 0; out.tellp() < (60 << 20); ++i)
            out << (i ? "," : "") << "{\"name\":\"P" << i << "\",\"t\":" << i << ",\"prompt\":\"" << prompt << "\"}";
        out << "],\"deleted\":[]}";
    }
    char name[32];
    for (int i = 0; i < 1000; ++i) {
        std::snprintf(name, sizeof name, "snap%04d", i);
        writeFile(shared / (std::string(name) + ".json"), "{\"app\":\"Ossel Brume\",\"presets\":[],\"n\":" +
                                                              std::to_string(i) + "}");
    }
    ASSERT_EQ(::mkfifo((shared / "Pipe.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(Sync::localFile().c_str(), 0600), 0);
    // On the disk too: a snapshot past the size is said, not taken for a damaged one.
    writeFile(disk / "Presets" / "Huge.json", "{\"app\":\"Ossel Brume\"}");
    ASSERT_EQ(::truncate((disk / "Presets" / "Huge.json").c_str(), off_t(Sync::kMaxSnapshot) + 1), 0);
    sd_test::reset_peak();
    const double before = sd_test::peak_tree_mb();
    const auto start = std::chrono::steady_clock::now();
    const Dict got = Sync::pull();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const double peak = sd_test::peak_tree_mb();
    std::printf("pull of a 60 MB and 1,000 small snapshots: %lld ms, peak %.0f MB (%.0f MB before)\n",
                static_cast<long long>(ms.count()), peak, before);
    EXPECT_LT(peak - before, 48.0);
    EXPECT_LT(ms, std::chrono::seconds(5));
    EXPECT_EQ(got["onedrive"], "ok");
    EXPECT_EQ(got["usb"], "ok");
    // "Big" and "Pipe" take two of the 20 places, "snap0000" to "snap0017" the rest.
    ASSERT_EQ(got["files"].size(), 18u) << got["files"].size();
    EXPECT_EQ(got["files"][0]["name"], "snap0000");
    EXPECT_EQ(got["files"][17]["name"], "snap0017");
    EXPECT_EQ(got["refused"],
              "Huge (USB) is larger than 8 MB and was not read; "
              "Big (OneDrive) is larger than 8 MB and was not read; "
              "982 more snapshots in OneDrive not read (at most 20 are read)");
}

// The other computers' snapshots together are read up to the pull's total; the disk and OneDrive share it,
// and this computer's own copy is bounded by the snapshot's size alone.
TEST_F(SyncTest, PullStopsReadingAtItsTotalAndSaysWhich) {
    fs::create_directories(shared);
    const auto snapshot = [](size_t bytes) {
        std::string s = "{\"app\":\"Ossel Brume\",\"pad\":\"";
        s += std::string(bytes - s.size() - 2, 'x');
        return s + "\"}";
    };
    const std::string three = snapshot(3u << 20);
    writeFile(disk / "Presets" / "A.json", three);
    writeFile(shared / "B.json", three);
    writeFile(shared / "C.json", three);
    writeFile(shared / "D.json", snapshot(1u << 20));
    writeFile(Sync::localFile(), snapshot(Sync::kMaxSnapshot));
    const Dict got = Sync::pull();
    std::vector<std::string> names;
    for (const Dict& f : got["files"]) names.push_back(f["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"this Mac", "A", "B", "D"}));
    EXPECT_EQ(got["usb"], "ok");
    EXPECT_EQ(got["refused"], "C (OneDrive) was not read: one check reads at most 8 MB of presets");
    // Past the snapshot's size this computer's copy is not read either.
    writeFile(Sync::localFile(), snapshot(Sync::kMaxSnapshot + 1));
    fs::remove(shared / "C.json");
    const Dict again = Sync::pull();
    EXPECT_EQ(again["files"][0]["name"], "A");
    EXPECT_EQ(again["refused"], "this computer's copy is larger than 8 MB and was not read");
    // Nor does a push write a snapshot past that size anywhere.
    const Dict pushed = Sync::push(snapshot(Sync::kMaxSnapshot + 1));
    EXPECT_EQ(pushed["ok"], false);
    EXPECT_EQ(pushed["msg"], "The presets are larger than 8 MB, so they were not synced.");
    EXPECT_FALSE(fs::exists(shared / Sync::mine()));
}

TEST_F(SyncTest, EmptyPlacesAnswerOkWithoutEntriesAndTheFirstPushMakesTheFolder) {
    fs::create_directories(oneDriveRoot);
    fs::create_directories(disk);  // no "Presets" folder on it
    Dict got = Sync::pull();
    EXPECT_EQ(got, (Dict{{"ok", true}, {"files", Dict::array()}, {"usb", "ok"}, {"onedrive", "ok"},
                         {"usbPending", false}, {"device", kAna}, {"absent", Dict::array()}}));
    Sync::push("{}");
    EXPECT_TRUE(fs::is_directory(shared));
    EXPECT_TRUE(fs::is_directory(disk / "Presets"));
    EXPECT_EQ(Sync::pull()["files"], (Dict{entry("this Mac", "this Mac", "{}")}));
    // Without OneDrive and disk only this computer's copy is listed.
    fs::remove_all(oneDriveRoot);
    fs::remove_all(home / "media");
    EXPECT_EQ(Sync::pull(), (Dict{{"ok", false}, {"files", {entry("this Mac", "this Mac", "{}")}},
                                  {"usb", Sync::noUSB()}, {"onedrive", Sync::kNoFolder}, {"usbPending", false},
                                  {"device", kAna}, {"absent", Dict::array({"usb", "onedrive"})}}));
}

TEST_F(SyncTest, TheOneDriveFolderIsTheConfiguredOneElseTheShortestName) {
    struct Case {
        std::vector<std::string> folders;
        std::string config;  // the onedrive client's sync_dir line, if any
        std::string chosen;  // empty: none
    };
    const Case cases[] = {
        {{"OneDrive - Work", "OneDrive", "OneDriveSharedLibraries"}, "", "OneDrive"},
        {{"OneDrive - Work", "OneDrive-B", "OneDrive-A"}, "", "OneDrive-A"},  // ties: the first by name
        {{"OneDrive - SharedLibraries - X"}, "", ""},
        {{"Documents", "onedrive"}, "", ""},
        {{"OneDrive", "Cloud/Work"}, "sync_dir = \"~/Cloud/Work\"", "Cloud/Work"},
        {{"OneDrive"}, "# sync_dir = \"~/Gone\"\nsync_dir = \"~/Gone\"", "OneDrive"},  // not a folder
    };
    for (const Case& c : cases) {
        fs::remove_all(home);
        for (const std::string& f : c.folders) fs::create_directories(home / f);
        writeFile(home / "OneDriveFile", "a file, not a folder");
        if (!c.config.empty()) writeFile(home / ".config" / "onedrive" / "config", c.config + "\n");
        const auto found = Sync::oneDrive();
        EXPECT_EQ(found ? found->lexically_relative(home).string() : "", c.chosen) << c.config;
        EXPECT_EQ(Sync::dir().has_value(), !c.chosen.empty());
    }
}

TEST_F(SyncTest, ASlowOneDriveAnswersWithinTheWaitAndItsLateWorkStillEnds) {
    fs::create_directories(shared);
    Sync::oneDriveWait() = 100ms;
    // Something else holds the OneDrive queue.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    Sync::q().async([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    });
    const Dict pushed = Sync::push("{\"late\":1}");
    EXPECT_EQ(pushed["onedrive"], Sync::kSlow);
    EXPECT_EQ(pushed["ok"], false);
    const Dict pulled = Sync::pull();
    EXPECT_EQ(pulled["onedrive"], Sync::kSlow);
    EXPECT_EQ(pulled["files"].size(), 1u);  // this computer's copy only
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    Sync::q().drain();
    EXPECT_EQ(readFile(shared / Sync::mine()), "{\"late\":1}");
}

TEST_F(SyncTest, OnlineOnlyFilesAreRewrittenUnreadAndLeftOutOfAPull) {
    fs::create_directories(shared);
    writeFile(shared / "Boris.json", "{\"b\":1}");
    Sync::push("{}");
    const fs::path placeholder = shared / Sync::mine();
    Sync::cloudOnlyTest() = [](const fs::path& p) { return p.filename() == "Boris.json" || p.filename() == kAna + std::string(".json"); };
    EXPECT_EQ(Sync::push("{}")["changed"], true);  // same bytes, but a placeholder is never compared
    EXPECT_EQ(readFile(placeholder), "{}");
    EXPECT_EQ(Sync::pull()["files"], (Dict{entry("this Mac", "this Mac", "{}")}));
    const auto stamps = Sync::stamps();
    ASSERT_EQ(stamps.count("OneDrive/Boris.json"), 1u);
    const std::string stamp = stamps.at("OneDrive/Boris.json");
    EXPECT_EQ(stamp.substr(stamp.size() - 6), " cloud");
}

TEST_F(SyncTest, StampsNameOtherFilesOfBothPlacesAndTheDisk) {
    writeFile(shared / "Boris.json", "{}");
    writeFile(shared / Sync::mine(), "{}");
    writeFile(disk / "Presets" / "Cleo.json", "{}");
    writeFile(disk / "Presets" / "Cleo.txt", "{}");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (shared / "Boris.json").c_str(), times, 0), 0);
    const auto stamps = Sync::stamps();
    EXPECT_EQ(stamps.size(), 3u);
    EXPECT_EQ(stamps.at("OneDrive/Boris.json"), "1700000000.250000000");
    EXPECT_EQ(stamps.at("USB"), "in");
    EXPECT_EQ(stamps.count("USB/Cleo.json"), 1u);
}

TEST_F(SyncTest, PushCommandRepliesAndTellsTheOtherPages) {
    fs::create_directories(oneDriveRoot);
    auto a = Editor::create();
    auto b = Editor::create();
    auto c = Editor::create();
    Dict reply = sendAndWait(a, {{"cmd", "sync.push"}, {"json", "{\"x\":1}"}});
    EXPECT_EQ(reply["changed"], true);
    EXPECT_EQ(reply["onedrive"], "ok");
    queue.run_until([&] { return signals(c) == 1; });
    EXPECT_EQ(signals(a), 0u);
    EXPECT_EQ(signals(b), 1u);
    EXPECT_EQ(signals(c), 1u);
    // Nothing changed: nobody is told.
    EXPECT_EQ(sendAndWait(b, {{"cmd", "sync.push"}, {"json", "{\"x\":1}"}})["changed"], false);
    Sync::usbQ().drain();
    queue.run_pending();
    EXPECT_EQ(signals(a) + signals(b) + signals(c), 2u);
    // "json" missing or not text stores "{}".
    sendAndWait(a, {{"cmd", "sync.push"}, {"json", 5}});
    EXPECT_EQ(readFile(Sync::localFile()), "{}");
    Dict pulled = sendAndWait(a, {{"cmd", "sync.pull"}});
    EXPECT_EQ(pulled["files"], (Dict{entry("this Mac", "this Mac", "{}")}));
    EXPECT_EQ(pulled["device"], kAna);
}

TEST_F(SyncTest, ChecksRunTwentySecondsAfterLaunchThenEveryThirtyAndWhenActive) {
    auto e = Editor::create();
    fs::create_directories(shared);
    Sync::watch();
    Sync::watch();  // once only
    writeFile(shared / "Boris.json", "{}");
    // The first check (at 20 s) only records what is there.
    queue.advance(19999ms);
    settle();
    queue.advance(1ms);
    settle();
    EXPECT_EQ(signals(e), 0u);
    writeFile(shared / "Cleo.json", "{}");
    queue.advance(29999ms);
    settle();
    EXPECT_EQ(signals(e), 0u);
    queue.advance(1ms);  // 50 s
    settle();
    EXPECT_EQ(signals(e), 1u);
    queue.advance(30s);  // nothing new
    settle();
    EXPECT_EQ(signals(e), 1u);
    // Becoming active checks at once.
    fs::remove(shared / "Boris.json");
    activity.activate();
    settle();
    EXPECT_EQ(signals(e), 2u);
    queue.advance(30s);
    settle();
    EXPECT_EQ(signals(e), 2u);
}

TEST_F(SyncTest, ADiskMountedWhileAPushWasPendingGetsTheCopyTwoSecondsLater) {
    auto e = Editor::create();
    Sync::push("{\"while\":\"out\"}");
    ASSERT_TRUE(Sync::usbPending());
    Sync::watch();
    queue.advance(20s);  // the first check: no disk
    settle();
    fs::create_directories(disk / "Presets");
    volumes.raise(true, home / "media" / "OSSEL");
    queue.advance(1999ms);
    settle();
    EXPECT_TRUE(Sync::usbPending());
    queue.advance(1ms);
    settle();
    EXPECT_EQ(readFile(disk / "Presets" / Sync::mine()), "{\"while\":\"out\"}");
    EXPECT_FALSE(Sync::usbPending());
    EXPECT_NE(logText().find(std::string("  ") + Sync::kPendingCopied + "\n"), std::string::npos);
    EXPECT_EQ(signals(e), 1u);  // "USB" came
    // Unplugged: "USB" goes, and the pages hear it.
    fs::remove_all(home / "media");
    volumes.raise(false, home / "media" / "OSSEL");
    queue.advance(2s);
    settle();
    EXPECT_EQ(signals(e), 2u);
}

TEST_F(SyncTest, APendingCopyThatFailsKeepsTheMarkForTheNextCheck) {
    Sync::push("{\"p\":3}");
    shell_test::ReadOnlyFolder locked(disk / "Presets");
    Sync::q().sync(Sync::check);
    EXPECT_TRUE(Sync::usbPending());
    EXPECT_EQ(logText().find(Sync::kPendingCopied), std::string::npos);
    EXPECT_FALSE(fs::exists(disk / "Presets" / Sync::mine()));
}

}  // namespace
