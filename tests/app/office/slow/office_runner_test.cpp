// The runner against a real LibreOffice: one headless instance per test program with its own profile and
// its own UNO pipe, ended through its desktop's terminate call.
#include "office/office_control.h"
#include "office/office_runner.h"
#include "platform/process.h"
#include "shell/base/globals.h"
#include "support/command_output.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using talvora::office::LibreOffice;
using talvora::office::OfficeControl;
namespace texts = talvora::office::texts;
namespace fs = std::filesystem;

const std::string kPipe = "talvora-test-" + std::to_string(::getpid());
const fs::path kProfile = fs::temp_directory_path() / ("talvora-office-profile-" + std::to_string(::getpid()));

talvora::office::RunnerOptions test_options() {
    talvora::office::RunnerOptions o;
    o.pipe = kPipe;
    o.office_args = {"-env:UserInstallation=file://" + kProfile.string()};
    o.runner = fs::path(TALVORA_OFFICE_DIR) / "talvora_office_runner.py";
    o.addin_dir = fs::path(TALVORA_OFFICE_DIR) / "addin";
    return o;
}

const char kTerminate[] = R"(
import sys, uno
local = uno.getComponentContext()
r = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
ctx = r.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % sys.argv[1])
ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx).terminate()
)";

class HeadlessOffice : public ::testing::Environment {
public:
    void SetUp() override {
        fs::remove_all(kProfile);
        office_ = talvora::platform::spawn_process(
            "/usr/bin/soffice",
            {"--headless", "--norestore", "--nologo", "--nodefault", "--nolockcheck",
             "-env:UserInstallation=file://" + kProfile.string(), "--accept=pipe,name=" + kPipe + ";urp;"},
            {});
        // Ready once the runner reaches it (a fresh profile takes some seconds); meanwhile it is not
        // asked to accept, it does so already.
        auto o = test_options();
        o.soffice = "/bin/true";
        LibreOffice lo(o);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < until) {
            const auto r = lo.run_macro("TALVORA_Fenk.ppam!Yusk_Brume.Yusk_Version", {}, 20);
            if (r.err != -609) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ADD_FAILURE() << "LibreOffice did not start accepting on " << kPipe;
    }
    void TearDown() override {
        auto p = talvora::platform::spawn_process("/usr/bin/python3", {"-c", kTerminate, kPipe}, {});
        p->wait_exit();
        if (office_) {
            office_->wait_exit();
        }
        std::error_code ec;
        fs::remove_all(kProfile, ec);
    }

private:
    std::shared_ptr<talvora::platform::Process> office_;
};

[[maybe_unused]] const auto* const kOffice = ::testing::AddGlobalTestEnvironment(new HeadlessOffice);

class RealOffice : public ::testing::Test {
protected:
    void SetUp() override {
        talvora::GlobalsSource s;
        s.home = sd_test::temp_dir("office-home").string();
        talvora::init_globals(s);
    }
};

TEST_F(RealOffice, AMissingAddinIsLoadedWhenTheCheckFindsNone) {
    LibreOffice lo(test_options());
    OfficeControl c(lo, "dev", talvora::globals().MACRO_PREFIXES);
    EXPECT_EQ(c.run("Yusk_Version", {}, 30), texts::kNotLoaded);
    EXPECT_EQ(c.problem(), std::nullopt);  // loaded into the profile there and then
    EXPECT_TRUE(c.addin_ok());
    c.reload();
    EXPECT_EQ(c.run("Yusk_Version", {}, 30), "OK|dev");
    EXPECT_EQ(c.prefix(), "TALVORA_Fenk.ppam!Yusk_Brume.");
    EXPECT_EQ(c.problem(), std::nullopt);
    EXPECT_TRUE(c.addin_ok());
    // Under the other edition's name the same module answers too, and becomes the prefix in use.
    lo.reload_addin("TALVORA_FenkLab", 60);
    OfficeControl lab(lo, "dev", talvora::globals().MACRO_PREFIXES);
    EXPECT_EQ(lab.run("Yusk_Version", {}, 30), "OK|dev");
    EXPECT_EQ(lab.prefix(), "TALVORA_FenkLab.ppam!Yusk_Brume.");
}

// The first start of the application for a new account (a fresh LibreOffice profile, LibreOffice not
// running with it) installs the add-in into that profile through an office started for it without a
// window, which ends again; LibreOffice started afterwards with the profile shows "Edit Picture in
// TALVORA" in Impress's Tools menu and a picture's context menu, and the add-in answers.
TEST_F(RealOffice, ANewProfileGetsTheEntryOnTheApplicationsFirstStart) {
    const fs::path fresh = sd_test::temp_dir("office-fresh-profile");
    auto o = test_options();
    o.pipe = kPipe + "-fresh";
    o.office_args = {"-env:UserInstallation=file://" + fresh.string()};
    EXPECT_EQ(talvora::office::profile_folder(o), fresh / "user");
    EXPECT_FALSE(talvora::office::addin_in_profile(o, "TALVORA_Fenk"));
    ASSERT_TRUE(talvora::office::ensure_addin_installed(o, "TALVORA_Fenk"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    // (the bracket keeps pgrep from finding the shell that runs it)
    const std::string ours = "pgrep -f '[U]serInstallation=file://" + fresh.string() + "' >/dev/null";
    // Installed, and the office started for it has ended.
    while (std::chrono::steady_clock::now() < until &&
           (!talvora::office::addin_in_profile(o, "TALVORA_Fenk") || std::system(ours.c_str()) == 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(talvora::office::addin_in_profile(o, "TALVORA_Fenk"));
    EXPECT_NE(std::system(ours.c_str()), 0) << "the office started for the installation is still running";
    EXPECT_FALSE(talvora::office::ensure_addin_installed(o, "TALVORA_Fenk"));  // the next start has nothing to do

    // LibreOffice started with the profile: the entry is in its menus, and the add-in answers.
    const std::string pipe = kPipe + "-fresh-started";
    auto office = talvora::platform::spawn_process(
        "/usr/bin/soffice", {"--headless", "--norestore", "--nologo", "--nodefault", "--nolockcheck", o.office_args[0],
                             "--accept=pipe,name=" + pipe + ";urp;"}, {});
    auto started = o;
    started.pipe = pipe;
    started.soffice = "/bin/true";
    LibreOffice lo(started);
    OfficeControl c(lo, "dev", talvora::globals().MACRO_PREFIXES);
    std::string answer;
    for (auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(90); std::chrono::steady_clock::now() < wait;) {
        answer = c.run("Yusk_Version", {}, 20);
        if (answer.find("(-609)") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(answer, "OK|dev");
    const char kEntries[] = R"(
import sys, uno
local = uno.getComponentContext()
r = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
ctx = r.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % sys.argv[1])
supplier = ctx.ServiceManager.createInstanceWithContext("com.sun.star.ui.ModuleUIConfigurationManagerSupplier", ctx)
manager = supplier.getUIConfigurationManager("com.sun.star.presentation.PresentationDocument")
def labels(container):
    out = []
    for i in range(container.Count):
        item = {p.Name: p.Value for p in container.getByIndex(i)}
        if "talvora_fenk.py$Yusk_EditSelected" in (item.get("CommandURL") or ""):
            out.append(item.get("Label"))
    return out
found = []
bar = manager.getSettings("private:resource/menubar/menubar", False)
for i in range(bar.Count):
    item = {p.Name: p.Value for p in bar.getByIndex(i)}
    if item.get("CommandURL") == ".uno:ToolsMenu":
        found += ["tools: " + l for l in labels(item["ItemDescriptorContainer"])]
if manager.hasSettings("private:resource/popupmenu/graphic"):
    found += ["picture: " + l for l in labels(manager.getSettings("private:resource/popupmenu/graphic", False))]
print("|".join(found))
)";
    const std::string out = sd_test::command_output("/usr/bin/python3 -c '" + std::string(kEntries) + "' " + pipe + " 2>&1");
    EXPECT_EQ(out, "tools: Edit Picture in TALVORA|picture: Edit Picture in TALVORA\n");
    auto end = talvora::platform::spawn_process("/usr/bin/python3", {"-c", kTerminate, pipe}, {});
    end->wait_exit();
    office->wait_exit();
    std::error_code ec;
    fs::remove_all(fresh, ec);
}

TEST_F(RealOffice, ArgumentsArriveAsData) {
    LibreOffice lo(test_options());
    OfficeControl c(lo, "1.2", talvora::globals().MACRO_PREFIXES);
    c.reload();
    const std::vector<std::string> args = {"a\"b", "c\\d", "x|y", "line\nnext\r\n", "\xC3\xA9t\xC3\xA9 \xE2\x9C\x93",
                                           "\" & quit & \"", "${HOME} $(id) `id`", ""};
    std::string want = "OK|";
    for (size_t i = 0; i < args.size(); ++i) want += (i ? "|" : "") + args[i];
    EXPECT_EQ(c.run("Yusk_Echo", args, 30), want);
    EXPECT_EQ(c.run("Yusk_Echo", {}, 30), "OK|");
}

TEST_F(RealOffice, ARunningOfficeIsAskedToAcceptOnThePipe) {
    // The office runs, but nothing accepts on this pipe yet: the first call asks it to.
    auto o = test_options();
    o.pipe = kPipe + "-asked";
    LibreOffice lo(o);
    OfficeControl c(lo, "dev", talvora::globals().MACRO_PREFIXES);
    c.reload();
    EXPECT_EQ(c.run("Yusk_Version", {}, 30), "OK|dev");
    EXPECT_EQ(c.run("Yusk_Echo", {"a\"b"}, 30), "OK|a\"b");
}

TEST_F(RealOffice, NoOfficeOnThePipeOrNoneRunning) {
    auto o = test_options();
    o.pipe = kPipe + "-nobody";
    o.soffice = "/bin/true";  // an office that does not take the acceptor
    LibreOffice lo(o);
    EXPECT_TRUE(lo.is_running());
    OfficeControl c(lo, "dev", talvora::globals().MACRO_PREFIXES);
    EXPECT_EQ(c.run("Yusk_Version", {}, 30),
              std::string(texts::kOther) + "LibreOffice is not accepting TALVORA's connection. (-609)");
    // No process of that name: the office counts as not running, and nothing is run.
    o.process_name = "talvora-absent";
    LibreOffice none(o);
    EXPECT_FALSE(none.is_running());
    OfficeControl c2(none, "dev", talvora::globals().MACRO_PREFIXES);
    EXPECT_EQ(c2.run("Yusk_Version", {}, 30), texts::kNotRunning);
    EXPECT_EQ(c2.problem(), std::string("LibreOffice is not running."));
}

}  // namespace
