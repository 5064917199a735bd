#include "shell/base/globals.h"

#include <cstdlib>
#include <mutex>

namespace talvora {

namespace {

AppGlobals g_globals;

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

GlobalsSource globals_from_environment(const std::string& version) {
    GlobalsSource s;
    s.version = version;
    s.home = env_text("HOME");
    s.xdg_data_home = env_text("XDG_DATA_HOME");
    s.xdg_state_home = env_text("XDG_STATE_HOME");
    return s;
}

void init_globals(const GlobalsSource& source) {
    AppGlobals g;
    g.APP_VERSION = source.version.empty() ? "dev" : source.version;
    const std::string first = "TALVORA_Fenk.ppam!Yusk_Brume.";
    const std::string lab = "TALVORA_FenkLab.ppam!Yusk_Brume.";
    g.MACRO_PREFIXES = g.APP_VERSION == "dev" ? std::vector<std::string>{lab, first}
                                              : std::vector<std::string>{first, lab};
    g.home = source.home.empty() ? fs::path("/") : fs::path(source.home);
    // XDG: a relative value is invalid and ignored.
    const auto base = [&](const std::string& value, const char* fallback) {
        fs::path p(value);
        return (!value.empty() && p.is_absolute()) ? p : g.home / fallback;
    };
    g.dataHome = base(source.xdg_data_home, ".local/share");
    g.supportDir = g.dataHome / "Ossel" / "Ossel Brume";
    g.projectsDir = g.supportDir / "projects";
    g.modelsDir = g.supportDir / "models";
    g.modelFile = g.modelsDir / "lama_fp32.onnx";
    g.sysModelsDir = source.sys_models_dir.empty() ? fs::path("/usr/local/share/Ossel/Ossel Brume/models")
                                                   : fs::path(source.sys_models_dir);
    g.modelOnUSB = fs::path(source.usb_root.empty() ? "/media" : source.usb_root) / "OSSEL" / "models" /
                   "lama_fp32.onnx";
    g.logFile = base(source.xdg_state_home, ".local/state") / "TALVORA.log";
    g_globals = std::move(g);
}

const AppGlobals& globals() { return g_globals; }

fs::path lamaFile() {
    const AppGlobals& g = globals();
    std::error_code ec;
    if (fs::exists(g.modelFile, ec)) return g.modelFile;
    const fs::path sys = g.sysModelsDir / "lama_fp32.onnx";
    if (fs::exists(sys, ec)) return sys;
    return g.modelFile;
}

}  // namespace talvora
