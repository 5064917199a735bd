// The OpenAI key in a real Secret Service: gnome-keyring in a private D-Bus session, unlocked with a test
// password; `secret-tool` reads the entries back on its own. The test program runs itself again inside
// that session.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cloud/bfl.h"
#include "cloud/gemini.h"
#include "cloud/openai.h"
#include "platform/linux/secret/libsecret_store.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "support/temp_dir.h"

// Checks saving, replacing, moving and forgetting keys against a live keyring, and that no clear
// copy stays in files or the log. The single test runs in two processes: the outer one prepares
// private folders and starts this same program in a new bus session with a flag in its
// environment, and the inner one sees the flag and does the checks. The outer run then judges the
// inner one by its exit status and its printed result. Spawned tools inherit this environment,
// which is how secret-tool reaches the session's bus.
extern char** environ;

using namespace talvora;

namespace {

namespace fs = std::filesystem;

// Without this flag the inner run would start yet another session instead of doing the checks.
const char* kInside = "TALVORA_TEST_IN_KEYRING";

// A file that cannot be opened reads as an empty string.
std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a program with an argument list; answers its exit status and standard output.
std::pair<int, std::string> runProgram(const std::vector<std::string>& args, const fs::path& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error joins the same file. The actions run in the order they were added, so
    // descriptor 1 must already point to the file here.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    // The pointers lead into args, which outlives the call; the list has to end with a null
    // pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = -1;
    // The wait also makes sure that the output is complete before it is read. If the start fails,
    // status stays -1, which does not count as a normal exit, so the result is -1, as it is for a
    // program ended by a signal.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, fileText(out)};
}

std::optional<std::string> lookup(const fs::path& dir, const std::string& account,
                                  const std::string& service = "org.ossel.Brume.openai") {
    auto [rc, text] = runProgram({"secret-tool", "lookup", "service", service, "account", account},
                                 dir / "lookup.txt");
    // A non-zero exit status is taken as no such entry.
    if (rc != 0) return std::nullopt;
    return text;
}

void insideTheSession() {
    const fs::path dir = sd_test::temp_dir("keyring-inside");
    GlobalsSource s;
    // The version picks the entry: "dev" uses api-key-devtest, "2.0" further down uses api-key.
    s.version = "dev";
    s.home = dir.string();
    init_globals(s);
    platform::LibsecretStore store;
    platform::install_secret_store(&store);

    const std::string legacy = "sk-legacy-0000111122223333aaaa";
    // An output stream does not create folders, so the legacy file needs its folder first.
    fs::create_directories(globals().supportDir);
    std::ofstream(OpenAI::keyFile()) << Dict{{"key", legacy}}.dump();
    // Reading alone does not move the key: secret-tool still finds no entry afterwards.
    EXPECT_EQ(OpenAI::stored(), legacy);
    EXPECT_FALSE(lookup(dir, "api-key-devtest"));
    // "Save" with the field left empty moves the legacy key into the store.
    EXPECT_EQ(OpenAI::keySheetAnswer(0, ""), (Dict{{"ok", true}, {"key", true}, {"tail", "aaaa"}}));
    EXPECT_FALSE(fs::exists(OpenAI::keyFile()));
    EXPECT_EQ(lookup(dir, "api-key-devtest"), legacy);

    const std::string fresh = "sk-proj-fresh-9999888877776666bbbb";
    // The line break of the pasted text is cut off, and the new key replaces the old one in the
    // same entry.
    EXPECT_EQ(OpenAI::keySheetAnswer(0, fresh + "\n"), (Dict{{"ok", true}, {"key", true}, {"tail", "bbbb"}}));
    EXPECT_EQ(lookup(dir, "api-key-devtest"), fresh);
    EXPECT_EQ(store.get("org.ossel.Brume.openai", "api-key-devtest"), fresh);

    // A release build has its own entry.
    s.version = "2.0";
    init_globals(s);
    // The development key is still in the keyring but must not show up under the release version.
    EXPECT_FALSE(OpenAI::stored());
    ASSERT_TRUE(OpenAI::save("sk-release-5555444433332222cccc"));
    EXPECT_EQ(lookup(dir, "api-key"), "sk-release-5555444433332222cccc");
    EXPECT_EQ(lookup(dir, "api-key-devtest"), fresh);
    // Forgetting under the release version must leave the development entry, which is read again
    // after the switch back.
    OpenAI::forget();
    EXPECT_FALSE(lookup(dir, "api-key"));
    s.version = "dev";
    init_globals(s);
    EXPECT_EQ(OpenAI::stored(), fresh);
    OpenAI::forget();
    EXPECT_FALSE(lookup(dir, "api-key-devtest"));
    EXPECT_FALSE(OpenAI::stored());

    // The Google key is one record in an entry of its own; a legacy plain-text file moves into it.
    const std::string google = "AIzaSyKeyring00001111222233dddd";
    std::ofstream(Gemini::keyFile()) << google << "\n";
    EXPECT_EQ(Gemini::keySheetAnswer(0, "express", "")["tail"], "dddd");
    EXPECT_FALSE(fs::exists(Gemini::keyFile()));
    // The record is compared as text, so the order of its members counts: service first, then key.
    EXPECT_EQ(lookup(dir, "api-key-devtest", "org.ossel.Brume.gemini"), R"({"service":"express","key":")" + google + "\"}");
    EXPECT_EQ(Gemini::stored()->service, "express");

    // The FLUX key likewise, from its legacy JSON file.
    const std::string flux = "bfl-keyring-0000111122223333eeee";
    std::ofstream(BFL::keyFile()) << Dict{{"key", flux}}.dump();
    EXPECT_EQ(BFL::keySheetAnswer(0, ""), (Dict{{"ok", true}, {"key", true}, {"tail", "eeee"}}));
    EXPECT_FALSE(fs::exists(BFL::keyFile()));
    EXPECT_EQ(lookup(dir, "api-key-devtest", "org.ossel.Brume.bfl"), flux);
    EXPECT_EQ(BFL::stored(), flux);

    // Nothing outside the keyring holds a key in the clear: no file under the home folder names one.
    Log::flush();
    // The outer run points HOME to a private folder that also contains the data folder given to
    // the keyring, so the keyring's own files are searched as well. The Google and FLUX keys are
    // stored at this point; the OpenAI key was already forgotten and must not have left a copy.
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(std::getenv("HOME")))) {
        if (!entry.is_regular_file()) continue;
        const std::string text = fileText(entry.path());
        for (const std::string& key : {google, flux, fresh})
            EXPECT_EQ(text.find(key), std::string::npos) << entry.path() << " holds " << key.substr(0, 6);
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // lookup.txt is skipped because lookup itself writes the found key there.
        if (!entry.is_regular_file() || entry.path().filename() == "lookup.txt") continue;
        const std::string text = fileText(entry.path());
        for (const std::string& key : {google, flux, fresh})
            EXPECT_EQ(text.find(key), std::string::npos) << entry.path() << " holds " << key.substr(0, 6);
    }
    // Forgetting waits until after the search, which has to run while these two keys are stored.
    Gemini::forget();
    BFL::forget();
    EXPECT_FALSE(lookup(dir, "api-key-devtest", "org.ossel.Brume.gemini"));
    EXPECT_FALSE(lookup(dir, "api-key-devtest", "org.ossel.Brume.bfl"));

    Log::flush();
    const std::string log = fileText(globals().logFile);
    EXPECT_NE(log.find("GPT Image: OpenAI key saved (…bbbb)"), std::string::npos) << log;
    EXPECT_NE(log.find("FLUX: BFL key saved (…eeee)"), std::string::npos) << log;
    // Twelve characters are enough to catch a shortened key as well, for example "sk-legacy-00".
    for (const std::string& key : {legacy, fresh, std::string("sk-release-5555444433332222cccc"), google, flux})
        EXPECT_EQ(log.find(key.substr(0, 12)), std::string::npos) << key;
    // The store is a local object, so its pointer must not stay installed after the return.
    platform::install_secret_store(nullptr);
}

TEST(SecretService, KeysAreStoredInTheKeyringAndNeverLogged) {
    if (std::getenv(kInside)) return insideTheSession();
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"})
        if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    const fs::path dir = sd_test::temp_dir("keyring");
    const fs::path runtime = dir / "run", home = dir / "home";
    fs::create_directories(runtime);
    fs::create_directories(home);
    // The runtime folder has to be accessible to its owner alone, whatever the umask left.
    chmod(runtime.c_str(), 0700);
    // The shell gets this path as its $0, so the script can start the program again without
    // quoting the path into its text.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // gnome-keyring reads the unlock password from its standard input.
    const std::string script =
        "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
        "exec \"$0\" --gtest_filter=SecretService.KeysAreStoredInTheKeyringAndNeverLogged";
    // The variables are set through env, so they apply to the child processes and not to this one.
    // The script goes on to the test only if the daemon command succeeded, and exec puts the test
    // in the shell's place, so its exit status is the one passed back.
    auto [rc, out] = runProgram({"env", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                 "XDG_DATA_HOME=" + (home / "data").string(), std::string(kInside) + "=1",
                                 "dbus-run-session", "--", "/bin/sh", "-c", script, self},
                                dir / "inside.txt");
    EXPECT_EQ(rc, 0) << out;
    // The exit status alone is not enough: a filter that matches no test also ends with 0.
    // Renaming the test therefore means changing the filter in the script too.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
