// The computer's identity on Linux (machine-info parsing, the host name fallback, the application's
// identifier against systemd-id128) and GIO's mount table watch: the mount points it reads, and, opt-in
// as root (TALVORA_LOOP_TESTS=1), a FAT image mounted (or a folder bound) in the test's folder
// raising a real event that presets sync turns into the disk path.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/fake/fake_main_queue.h"
#include "platform/fake/fake_sync.h"
#include "platform/linux/sync/gio_volume_monitor.h"
#include "platform/linux/sync/linux_identity.h"
#include "services/sync/sync.h"
#include "shell/base/globals.h"
#include "shell/base/serial_queue.h"
#include "support/temp_dir.h"

using namespace talvora;
using platform::LinuxIdentity;
namespace fs = std::filesystem;

namespace {

std::string runOutput(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 256> buf{};
    while (fgets(buf.data(), buf.size(), p)) out += buf.data();
    if (::pclose(p) != 0) return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TEST(LinuxIdentity, MachineInfoValuesAreReadAsTheShellWould) {
    struct Case {
        std::string text;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Ana's Laptop\"\n", "Ana's Laptop"},
        {"PRETTY_HOSTNAME='Büro \"2\"'", "Büro \"2\""},
        {"PRETTY_HOSTNAME=Plain\\ Name  \n", "Plain Name"},
        {"PRETTY_HOSTNAME=\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"# PRETTY_HOSTNAME=\"no\"\nICON_NAME=computer\n", std::nullopt},
        {"  PRETTY_HOSTNAME=\"first\"\nPRETTY_HOSTNAME=\"last\"", "last"},  // the last assignment wins
        {"PRETTY_HOSTNAMES=\"other key\"", std::nullopt},
        {"PRETTY_HOSTNAME=", ""},
        {"PRETTY_HOSTNAME=box # a comment", "box"},
    };
    for (const Case& c : cases) EXPECT_EQ(LinuxIdentity::info_value(c.text, "PRETTY_HOSTNAME"), c.value) << c.text;
}

TEST(LinuxIdentity, TheNameComesFromMachineInfoElseTheHostName) {
    const fs::path dir = sd_test::temp_dir("identity");
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    writeText(dir / "info", "PRETTY_HOSTNAME=\"Ana's Laptop\"\n");
    writeText(dir / "empty", "PRETTY_HOSTNAME=\"\"\n");
    EXPECT_EQ(LinuxIdentity(dir / "info", dir / "id").computer_name(), "Ana's Laptop");
    EXPECT_EQ(LinuxIdentity(dir / "empty", dir / "id").computer_name(), host);
    EXPECT_EQ(LinuxIdentity(dir / "missing", dir / "id").computer_name(), host);
}

TEST(LinuxIdentity, TheMachineIdIsHashedForThisApplicationAsSystemdDoes) {
    const std::string peer =
        runOutput(std::string("systemd-id128 machine-id --uuid --app-specific=") + LinuxIdentity::kAppId + " 2>/dev/null");
    if (peer.empty()) GTEST_SKIP() << "systemd-id128 or /etc/machine-id is not available";
    const std::string ours = LinuxIdentity().machine_uuid();
    EXPECT_EQ(lower(ours), peer);
    EXPECT_EQ(ours.size(), 36u);
    // Never the machine id itself.
    std::ifstream in("/etc/machine-id");
    std::string id;
    in >> id;
    std::string flat = lower(ours);
    flat.erase(std::remove(flat.begin(), flat.end(), '-'), flat.end());
    EXPECT_NE(flat, id);
}

TEST(LinuxIdentity, OtherMachinesGetOtherIdsAndABrokenIdGivesNone) {
    const fs::path dir = sd_test::temp_dir("identity");
    writeText(dir / "a", "0123456789abcdef0123456789abcdef\n");
    writeText(dir / "b", "0123456789abcdef0123456789abcdee\n");
    writeText(dir / "short", "0123456789abcdef\n");
    writeText(dir / "bad", "0123456789abcdef0123456789abcdeg\n");
    const std::string a = LinuxIdentity(dir / "info", dir / "a").machine_uuid();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(a, LinuxIdentity(dir / "info", dir / "a").machine_uuid());
    EXPECT_NE(a, LinuxIdentity(dir / "info", dir / "b").machine_uuid());
    for (const char* broken : {"short", "bad", "missing"})
        EXPECT_EQ(LinuxIdentity(dir / "info", dir / broken).machine_uuid(), "") << broken;
    // A device id from it: the name, "-" and 6 characters of the identifier.
    EXPECT_EQ(Sync::deviceId("Ana", a), "Ana-" + a.substr(0, 6));
}

TEST(GioVolumeMonitor, ReadsTheMountTable) {
    const auto points = platform::GioVolumeMonitor::mount_points();
    EXPECT_EQ(points.count("/"), 1u);
}

// A disk for the mount tests, mounted on <dir>/mnt/OSSEL and unmounted at the end: a FAT image, or a
// folder bound there. Either holds "Ossel Brume/Presets".
class TestDisk {
public:
    TestDisk(const fs::path& dir, bool fat) : dir_(dir), where_(dir / "mnt" / Sync::kVolume), fat_(fat) {
        fs::create_directories(where_);
        const std::string image = (dir / "disk.img").string();
        if (fat) {
            const std::string make = "truncate -s 4M '" + image + "' && mkfs.vfat -n " + Sync::kVolume + " '" + image +
                                     "' >/dev/null 2>&1 && mmd -i '" + image +
                                     "' '::/Ossel Brume' '::/Ossel Brume/Presets' 2>/dev/null";
            made_ = std::system(make.c_str()) == 0;
        } else {
            std::error_code ec;
            made_ = fs::create_directories(dir / "stick" / "Ossel Brume" / "Presets", ec);
        }
    }
    ~TestDisk() { unmount(); }
    bool made() const { return made_; }
    // A FAT image goes through a loop device, or through FUSE (fusefat) where the kernel has no FAT.
    bool mount() {
        const std::string image = "'" + (dir_ / "disk.img").string() + "' '" + where_.string() + "'";
        if (fat_) {
            mounted_ = std::system(("mount -o loop " + image + " 2>/dev/null").c_str()) == 0 ||
                       (::access("/usr/bin/fusefat", X_OK) == 0 &&
                        std::system(("/usr/bin/fusefat -o rw+ " + image + " >/dev/null 2>&1").c_str()) == 0);
        } else {
            mounted_ = std::system(("mount --bind '" + (dir_ / "stick").string() + "' '" + where_.string() +
                                    "' 2>/dev/null").c_str()) == 0;
        }
        return mounted_;
    }
    void unmount() {
        if (mounted_) mounted_ = std::system(("umount '" + where_.string() + "'").c_str()) != 0;
    }
    const fs::path& where() const { return where_; }

private:
    fs::path dir_, where_;
    bool fat_;
    bool made_ = false, mounted_ = false;
};

// Iterates the default main context until `done` or about 10 s.
bool pumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10000);
    }
    return done();
}

// A real mount and unmount reach presets sync through GIO: the mount gives the disk its pending copy 2 s
// later, the unmount is heard too.
void mountedDiskGetsThePendingCopy(bool fat) {
    const char* opt = std::getenv("TALVORA_LOOP_TESTS");
    if (!opt || std::string(opt) != "1" || ::geteuid() != 0)
        GTEST_SKIP() << "real mounts: set TALVORA_LOOP_TESTS=1 and run as root";
    const fs::path dir = sd_test::temp_dir("mountdisk");
    TestDisk disk(dir, fat);
    if (!disk.made()) GTEST_SKIP() << "dosfstools and mtools are needed";
    GlobalsSource s;
    s.home = (dir / "home").string();
    init_globals(s);
    platform::FakeMainQueue queue;
    platform::FakeIdentity identity("Ana", "");
    platform::GioVolumeMonitor gio;
    // The events reach presets sync through a monitor that also keeps them for the test.
    struct Tee : platform::VolumeMonitor {
        platform::VolumeMonitor* inner = nullptr;
        std::vector<platform::VolumeEvent> seen;
        void watch(std::function<void(const platform::VolumeEvent&)> changed) override {
            inner->watch([this, changed](const platform::VolumeEvent& e) {
                seen.push_back(e);
                changed(e);
            });
        }
    } volumes;
    volumes.inner = &gio;
    std::vector<platform::VolumeEvent>& events = volumes.seen;
    Sync::reset();
    Sync::mountBases() = {dir / "mnt"};
    Sync::use({&identity, &volumes, nullptr});
    Sync::push("{\"app\":\"Ossel Brume\"}");
    ASSERT_TRUE(Sync::usbPending());
    Sync::watch();
    if (!disk.mount()) {
        Sync::use({});
        GTEST_SKIP() << (fat ? "this kernel mounts no FAT image through a loop device, and fusefat is not installed"
                             : "no bind mount");
    }
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_TRUE(events.front().mounted);
    EXPECT_EQ(events.front().where, disk.where());
    queue.advance(std::chrono::milliseconds(1999));
    Sync::q().drain();
    EXPECT_TRUE(Sync::usbPending());
    queue.advance(std::chrono::milliseconds(1));
    Sync::q().drain();
    EXPECT_FALSE(Sync::usbPending());
    EXPECT_EQ(sd_test::file_bytes(disk.where() / "Ossel Brume" / "Presets" / "Ana.json"), "{\"app\":\"Ossel Brume\"}");
    events.clear();
    disk.unmount();
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_FALSE(events.front().mounted);
    Sync::use({});
    Sync::reset();
    Sync::mountBases().clear();
}

TEST(GioVolumeMonitor, ALoopMountedFatImageGetsThePendingCopy) { mountedDiskGetsThePendingCopy(true); }
TEST(GioVolumeMonitor, ABoundFolderGetsThePendingCopy) { mountedDiskGetsThePendingCopy(false); }

}  // namespace
