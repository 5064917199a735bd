// The add-in control over a scripted office: prefixes, the answer for every outcome of a macro call, the
// version check and its reload; and the runner's process handling with a stand-in runner.
#include "office/office_control.h"
#include "office/office_runner.h"
#include "platform/fake/fake_office.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace {

using talvora::office::OfficeControl;
using talvora::platform::FakeOffice;
using talvora::platform::MacroResult;
namespace texts = talvora::office::texts;

const std::string kEdition = "TALVORA_Fenk.ppam!Yusk_Brume.";
const std::string kLab = "TALVORA_FenkLab.ppam!Yusk_Brume.";

class OfficeControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        talvora::GlobalsSource s;
        s.home = sd_test::temp_dir("office-home").string();
        talvora::init_globals(s);
    }
    std::string log() {
        talvora::Log::flush();
        return sd_test::file_bytes(talvora::globals().logFile);
    }
    FakeOffice office;
};

TEST_F(OfficeControlTest, NotRunningAnswersWithoutCallingAMacro) {
    office.running = false;
    OfficeControl c(office, "1.2", {kEdition, kLab});
    EXPECT_EQ(c.run("Yusk_Apply", {"a"}), texts::kNotRunning);
    EXPECT_TRUE(office.calls.empty());
    // The version check asks again next time.
    EXPECT_EQ(c.problem(), std::string("LibreOffice is not running."));
    EXPECT_FALSE(c.addin_ok());
    office.running = true;
    office.answers[kEdition + "Yusk_Version"] = {"OK|1.2", 0, ""};
    EXPECT_EQ(c.problem(), std::nullopt);
    EXPECT_TRUE(c.addin_ok());
}

TEST_F(OfficeControlTest, EveryOutcomeBecomesOneAnswer) {
    const std::string long_text(300, 'x');
    struct Case {
        MacroResult result;
        std::string answer;
        bool logged;
    } cases[] = {
        {{"OK|1|2", 0, ""}, "OK|1|2", false},
        {{"OK", 0, ""}, "OK", false},
        {{"ERR|The shape is gone.", 0, ""}, "ERR|The shape is gone.", false},
        {{"hello", 0, ""}, std::string(texts::kUnexpected) + "hello", false},
        {{long_text, 0, ""}, std::string(texts::kUnexpected) + std::string(200, 'x'), false},
        {{"", -1743, "not allowed"}, texts::kNotAllowed, false},
        {{"", -1712, "timed out"}, texts::kTooLong, true},
        {{"", -609, "error: LibreOffice is not accepting TALVORA's connection. (-609)"},
         std::string(texts::kOther) + "LibreOffice is not accepting TALVORA's connection. (-609)", true},
        {{"", -1, "no marker here"}, std::string(texts::kOther) + "no marker here", true},
    };
    for (const Case& k : cases) {
        FakeOffice o;
        o.answers[kEdition + "Yusk_Apply"] = k.result;
        OfficeControl c(o, "1.2", {kEdition, kLab});
        EXPECT_EQ(c.run("Yusk_Apply", {"p"}), k.answer) << k.result.out << k.result.msg;
        EXPECT_EQ(o.calls.size(), 1u);
        // Only a well-formed answer fixes the prefix.
        const bool well_formed = k.result.err == 0 && (k.result.out.rfind("OK", 0) == 0 || k.result.out.rfind("ERR|", 0) == 0);
        EXPECT_EQ(c.prefix().has_value(), well_formed) << k.answer;
        if (k.logged) {
            EXPECT_NE(log().find("Yusk_Apply failed: " + k.result.msg), std::string::npos) << k.answer;
        }
    }
}

TEST_F(OfficeControlTest, PrefixesAreTriedInOrderAndTheAnsweringOneComesFirstNextTime) {
    office.answers[kLab + "Yusk_Grab"] = {"OK|field", 0, ""};
    OfficeControl c(office, "1.2", {kEdition, kLab});
    EXPECT_EQ(c.run("Yusk_Grab", {}, 90.7), "OK|field");
    ASSERT_EQ(office.calls.size(), 2u);
    EXPECT_EQ(office.calls[0].what, kEdition + "Yusk_Grab");
    EXPECT_EQ(office.calls[1].what, kLab + "Yusk_Grab");
    EXPECT_DOUBLE_EQ(office.calls[1].timeout, 105.7);
    EXPECT_EQ(c.prefix(), kLab);
    office.calls.clear();
    office.answers[kLab + "Yusk_Grab"] = {"", -18, "error: gone (-18)"};
    EXPECT_EQ(c.run("Yusk_Grab", {}), texts::kNotLoaded);
    ASSERT_EQ(office.calls.size(), 2u);
    EXPECT_EQ(office.calls[0].what, kLab + "Yusk_Grab");
    EXPECT_EQ(office.calls[1].what, kEdition + "Yusk_Grab");
}

TEST_F(OfficeControlTest, ArgumentsPassUnchanged) {
    office.answers[kEdition + "Yusk_Apply"] = {"OK|1", 0, ""};
    OfficeControl c(office, "1.2", {kEdition, kLab});
    const std::vector<std::string> args = {"a\"b", "c\\d", "x|y\nz", "\xC3\xA9t\xC3\xA9"};
    EXPECT_EQ(c.run("Yusk_Apply", args, 120), "OK|1");
    EXPECT_EQ(office.calls.at(0).args, args);
    EXPECT_DOUBLE_EQ(office.calls.at(0).timeout, 135);
}

TEST_F(OfficeControlTest, VersionMatching) {
    FakeOffice o;
    OfficeControl release(o, "1.2", {kEdition, kLab});
    EXPECT_TRUE(release.matches("OK|1.2"));
    EXPECT_TRUE(release.matches("OK|dev"));
    EXPECT_FALSE(release.matches("OK|1.3"));
    EXPECT_FALSE(release.matches("OK|1.2 "));
    OfficeControl dev(o, "dev", {kLab, kEdition});
    EXPECT_TRUE(dev.matches("OK|1.3"));
    EXPECT_TRUE(dev.matches("OK|"));
    EXPECT_FALSE(dev.matches("ERR|1.3"));
}

TEST_F(OfficeControlTest, AnOtherVersionIsReloadedOnce) {
    struct Case {
        std::string after;  // the version answer after the reload
        std::optional<std::string> problem;
    } cases[] = {
        {"OK|1.2", std::nullopt},
        {"OK|1.1", "LibreOffice is still using TALVORA 1.1; this app is 1.2. Save your work and restart LibreOffice."},
        {"", std::string(texts::kNotLoaded).substr(4)},
    };
    for (const Case& k : cases) {
        FakeOffice o;
        o.answers[kLab + "Yusk_Version"] = {"OK|1.1", 0, ""};
        if (!k.after.empty()) o.after_reload[kLab + "Yusk_Version"] = {k.after, 0, ""};
        else o.after_reload["none"] = {};
        OfficeControl c(o, "1.2", {kEdition, kLab});
        EXPECT_EQ(c.problem(), k.problem) << k.after;
        EXPECT_EQ(c.addin_ok(), !k.problem.has_value());
        int reloads = 0;
        for (const auto& call : o.calls)
            if (call.what.rfind("reload:", 0) == 0) {
                ++reloads;
                EXPECT_EQ(call.what, "reload:TALVORA_FenkLab");  // the add-in that answered
                EXPECT_DOUBLE_EQ(call.timeout, 160);
            }
        EXPECT_EQ(reloads, 1);
        EXPECT_NE(log().find("LibreOffice has TALVORA 1.1, the app is 1.2 - reloading the add-in"), std::string::npos);
    }
    // A profile without the add-in gets it at once (under the edition's name), instead of a request to
    // restart the office; one that still cannot load it says what to check.
    for (const bool loads : {true, false}) {
        FakeOffice o;
        if (loads) o.after_reload[kEdition + "Yusk_Version"] = {"OK|1.2", 0, ""};
        else o.after_reload["none"] = {};
        OfficeControl c(o, "1.2", {kEdition, kLab});
        EXPECT_EQ(c.problem(), loads ? std::nullopt : std::optional<std::string>(std::string(texts::kNotLoaded).substr(4)));
        EXPECT_EQ(c.addin_ok(), loads);
        int reloads = 0;
        for (const auto& call : o.calls) reloads += call.what == "reload:TALVORA_Fenk";
        EXPECT_EQ(reloads, 1);
        EXPECT_NE(log().find("LibreOffice has no TALVORA add-in - loading it"), std::string::npos);
    }
    // Once the add-in fits, the office is not asked again.
    FakeOffice o;
    o.answers[kEdition + "Yusk_Version"] = {"OK|dev", 0, ""};
    OfficeControl c(o, "1.2", {kEdition, kLab});
    EXPECT_EQ(c.problem(), std::nullopt);
    EXPECT_EQ(c.problem(), std::nullopt);
    EXPECT_EQ(o.calls.size(), 1u);
}

TEST(OfficeRunnerText, ErrorNumbersAndScriptAddresses) {
    using talvora::office::error_number;
    EXPECT_EQ(error_number("error: no such macro (-50)"), -50);
    EXPECT_EQ(error_number("a (1) b (+7)"), 7);
    EXPECT_EQ(error_number("error: x (abc)"), -1);
    EXPECT_EQ(error_number("error: x ()"), -1);
    EXPECT_EQ(error_number("error: x )12("), -1);
    EXPECT_EQ(error_number("error: x"), -1);
    EXPECT_EQ(error_number("(-)"), -1);
    EXPECT_EQ(error_number("(99999999999999)"), -1);
    using talvora::office::script_uri;
    EXPECT_EQ(script_uri("TALVORA_Fenk.ppam!Yusk_Brume.Yusk_Version"),
              "vnd.sun.star.script:talvora_fenk.py$Yusk_Version?language=Python&location=user");
    EXPECT_EQ(script_uri("TALVORA_FenkLab.ppam!Yusk_Brume.Yusk_Apply"),
              "vnd.sun.star.script:talvora_fenklab.py$Yusk_Apply?language=Python&location=user");
    EXPECT_EQ(script_uri("Yusk_Apply"), "");
    EXPECT_EQ(script_uri("TALVORA_Fenk.ppam!Yusk_Brume."), "");
}

// A stand-in runner: a shell script that plays one outcome.
talvora::office::RunnerOptions stand_in(const std::string& body) {
    const auto dir = sd_test::temp_dir("office-runner");
    std::filesystem::create_directories(dir);
    const auto script = dir / "runner.sh";
    std::ofstream(script) << body;
    talvora::office::RunnerOptions o;
    o.python = "/bin/sh";
    o.runner = script;
    return o;
}

TEST(OfficeRunner, OutputStatusAndErrorText) {
    struct Case {
        std::string body;
        MacroResult want;
    } cases[] = {
        {"cat >/dev/null; printf 'OK|a\\n'", {"OK|a", 0, ""}},
        {"cat >/dev/null; printf 'OK|a\\n\\n'", {"OK|a\n", 0, ""}},
        {"cat; exit 0", {"{\"x\":1}", 0, ""}},
        {"printf 'bad \\377 byte'", {"bad \xEF\xBF\xBD byte", 0, ""}},
        {"printf '  error: no such macro (-50)\\n\\n' >&2; exit 1", {"", -50, "error: no such macro (-50)"}},
        {"printf 'boom' >&2; exit 3", {"", -1, "boom"}},
    };
    for (const Case& k : cases) {
        const MacroResult r = talvora::office::run_runner(stand_in(k.body), "{\"x\":1}", 10);
        EXPECT_EQ(r.out, k.want.out) << k.body;
        EXPECT_EQ(r.err, k.want.err) << k.body;
        EXPECT_EQ(r.msg, k.want.msg) << k.body;
    }
}

TEST(OfficeRunner, TimeOutEndsTheRunner) {
    const auto start = std::chrono::steady_clock::now();
    const MacroResult r = talvora::office::run_runner(stand_in("exec sleep 30"), "{}", 0.3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.err, -1712);
    EXPECT_EQ(r.msg, "timed out");
    EXPECT_EQ(r.out, "");
}

TEST(OfficeRunner, AnOfficeNotAcceptingOnThePipeIsAskedToAndTheCallIsMadeAgain) {
    const auto dir = sd_test::temp_dir("office-accept");
    std::filesystem::create_directories(dir);
    const std::string mark = (dir / "accepting").string(), calls = (dir / "calls").string();
    std::ofstream(dir / "soffice.sh") << "printf '%s' \"$1\" > '" << mark << "'";
    auto o = stand_in("cat >/dev/null; echo x >> '" + calls + "'; if [ -f '" + mark +
                      "' ]; then printf 'OK|yes'; else echo 'error: not accepting (-609)' >&2; exit 1; fi");
    o.pipe = "talvora-test";
    o.soffice = "/bin/sh";
    o.office_args = {(dir / "soffice.sh").string()};
    talvora::office::LibreOffice lo(o);
    const MacroResult r = lo.run_macro(kEdition + "Yusk_Version", {}, 10);
    EXPECT_EQ(r.out, "OK|yes");
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(sd_test::file_bytes(mark), "--accept=pipe,name=talvora-test;urp;");
    EXPECT_EQ(sd_test::file_bytes(calls), "x\nx\n");
    // An office that cannot be asked: the first answer stands.
    std::filesystem::remove(mark);
    std::filesystem::remove(calls);
    o.soffice = "/nonexistent/soffice";
    talvora::office::LibreOffice unasked(o);
    EXPECT_EQ(unasked.run_macro(kEdition + "Yusk_Version", {}, 10).err, talvora::office::kNotAccepting);
    EXPECT_EQ(sd_test::file_bytes(calls), "x\n");
}

TEST(OfficeRunner, AProgramThatCannotStart) {
    auto o = stand_in("");
    o.python = "/nonexistent/python3";
    const MacroResult r = talvora::office::run_runner(o, "{}", 5);
    EXPECT_EQ(r.err, -1);
    EXPECT_EQ(r.msg.rfind("Could not run the office runner: ", 0), 0u) << r.msg;
}

}  // namespace
