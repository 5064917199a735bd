// The built-in page commands of settings, libraries, fonts, menus, full screen, developer files and
// snapshots, the colour sampler and the About window: "about", "tab.cycle", "prefs.load",
// "prefs.save", "lib.load", "lib.save", "fonts", "menu.set", "window.fullscreen", "dev.write",
// "dev.snap", "color.pick" and "job.clear". `install` defines them in the bridge (presets sync defines
// "sync.push" and "sync.pull").
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/base/reply.h"

namespace talvora::PageCommands {

void install();

// The largest library and settings files read or written: a library beyond this is set aside at load (kept
// beside the file under a ".too-large-<date>" name) and refused at save.
inline constexpr size_t kMaxLibraryBytes = 8u << 20;
inline constexpr size_t kMaxPrefsBytes = 4u << 20;

// The library name as used in "lib-<name>.json": letters and digits of any script, "-" and "_", at
// most 40 characters; nothing when no character is left.
std::optional<std::string> libraryName(const std::string& name);
// The path, with "." and ".." and symbolic links resolved, when it lies inside one of `roots`.
std::optional<std::filesystem::path> insideFolders(const std::string& path,
                                                   const std::vector<std::filesystem::path>& roots);
// The temporary folders developer file writes may use: $TMPDIR when set, and /tmp.
std::vector<std::filesystem::path> tempFolders();
// The web fonts handed to the page for the given families (none when unset).
std::function<Dict(const std::vector<std::string>& families)>& webFonts();

}  // namespace talvora::PageCommands
