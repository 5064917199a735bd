// Process-wide values of the application: its version, its folders, the page's inpainting model.
//
// The program entry sets them once with `init_globals` before any window exists; they are read-only
// afterwards. Folders follow the XDG base directories: the support folder "Ossel/Ossel Brume" under
// $XDG_DATA_HOME (default ~/.local/share), the log under $XDG_STATE_HOME (default ~/.local/state).
// Tests call `init_globals` again with their own home and environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace talvora {

namespace fs = std::filesystem;

struct AppGlobals {
    std::string APP_VERSION = "dev";          // "dev" in a development build
    std::vector<std::string> MACRO_PREFIXES;  // the presentation add-in's macro prefixes, in trial order
    std::string PPT_ID = "com.microsoft.Powerpoint";
    fs::path home;
    fs::path dataHome;      // $XDG_DATA_HOME, default ~/.local/share
    fs::path supportDir;    // <data home>/Ossel/Ossel Brume
    fs::path projectsDir;   // supportDir/projects
    fs::path modelsDir;     // supportDir/models
    fs::path modelFile;     // modelsDir/lama_fp32.onnx
    fs::path sysModelsDir;  // machine-wide models folder
    fs::path modelOnUSB;    // the same model on the removable disk
    fs::path logFile;       // <state home>/TALVORA.log
    uint64_t modelBytes = 208044816;
};

// Where the values come from. Empty texts mean "not set" (as for a missing environment variable).
struct GlobalsSource {
    std::string version;         // the build's version text; empty or "dev" for a development build
    std::string home;            // $HOME
    std::string xdg_data_home;   // $XDG_DATA_HOME
    std::string xdg_state_home;  // $XDG_STATE_HOME
    std::string sys_models_dir;  // machine-wide models folder; empty: the installed default
    std::string usb_root;        // where removable disks are mounted; empty: /media
};

// Reads the environment of this process into a source (version as given).
GlobalsSource globals_from_environment(const std::string& version);

void init_globals(const GlobalsSource& source);
const AppGlobals& globals();

inline bool is_dev_build() { return globals().APP_VERSION == "dev"; }

// The inpainting model: the per-user file when it exists, else the machine-wide one when that exists,
// else the per-user location. Each call looks at the disk again.
fs::path lamaFile();

}  // namespace talvora
