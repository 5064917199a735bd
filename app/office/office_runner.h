// LibreOffice as the office program: every call starts the fixed runner program (Python with LibreOffice's
// UNO bridge) through `spawn_process`, hands it one JSON request on standard input and reads its answer.
// The runner connects over a per-user UNO pipe, never a network socket.
//
// `run_runner` is the script run itself: the answer with one trailing line feed removed, 0 for exit
// status 0, else the error text trimmed and the number in its last parentheses (-1 when there is none);
// -1712 and "timed out" when the time-out passes first (the runner is then asked to end).
#pragma once

#include "platform/office.h"

#include <filesystem>
#include <string>
#include <vector>

namespace talvora::office {

struct RunnerOptions {
    std::string pipe;                    // UNO pipe name, "talvora-<uid>" by default
    std::filesystem::path python = "/usr/bin/python3";
    std::filesystem::path runner;        // talvora_office_runner.py
    std::filesystem::path addin_dir;     // the add-in's module files
    std::string process_name = "soffice.bin";  // what `pgrep -x` looks for among this user's processes
    // The program that asks a running office to accept on `pipe` (it hands its arguments to the office
    // that runs with the same profile), and arguments put before the acceptor (a profile, in tests).
    std::filesystem::path soffice = "/usr/bin/soffice";
    std::vector<std::string> office_args;
};

// The options of this installation: the runner and add-in in `office_dir` (the installation's office
// folder), the user's pipe.
RunnerOptions default_runner_options(const std::filesystem::path& office_dir);

platform::MacroResult run_runner(const RunnerOptions& options, const std::string& request, double timeout);

// The error number of a runner's error text: the decimal integer between its last "(" and last ")", or -1.
int error_number(const std::string& msg);

// The LibreOffice script address of a macro's full name ("TALVORA_Fenk.ppam!Yusk_Brume.Yusk_Version"):
// the module file named after the add-in in the user's Python scripts. Empty for a name of another form.
std::string script_uri(const std::string& macro);

// The user's LibreOffice profile folder (the "user" folder) of these options: the one a
// "-env:UserInstallation=file://…" argument names, else LibreOffice's default under the configuration
// folder ($XDG_CONFIG_HOME, else ~/.config).
std::filesystem::path profile_folder(const RunnerOptions& options);

// Whether the profile holds the add-in module `name` (file name without extension, any case) as this
// installation ships it.
bool addin_in_profile(const RunnerOptions& options, const std::string& name);

// Installs the add-in `name` and its entry into the user's LibreOffice profile: through the office that
// accepts on the pipe, else one started for it without a window and ended afterwards. Blocks; "OK" on
// success.
platform::MacroResult install_addin(const RunnerOptions& options, const std::string& name, double timeout);

// At start-up: when LibreOffice is installed and the profile lacks this add-in (a new account, or another
// version), installs it on a thread of its own, so that LibreOffice shows the entry when it next starts.
// Whether an installation was started.
bool ensure_addin_installed(const RunnerOptions& options, const std::string& name);

// The error number of a runner that found nothing accepting on the pipe.
inline constexpr int kNotAccepting = -609;

// A call that finds the running office not accepting on the pipe asks it to accept there (the office
// program's `--accept` handed to the running instance) and is made again.
class LibreOffice : public platform::Office {
public:
    explicit LibreOffice(RunnerOptions options) : options_(std::move(options)) {}
    bool is_running() override;
    platform::MacroResult run_macro(const std::string& macro, const std::vector<std::string>& args,
                                     double timeout) override;
    platform::MacroResult reload_addin(const std::string& name, double timeout) override;
    void activate() override;

    const RunnerOptions& options() const { return options_; }

private:
    // The runner with `request`, after asking the office to accept when it does not.
    platform::MacroResult call(const std::string& request, double timeout);
    bool ask_to_accept();

    RunnerOptions options_;
};

}  // namespace talvora::office
