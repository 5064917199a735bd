// Saving the page's layers as a Photoshop document ("save.psd"). On arrival, on the main thread, the
// layer list gets its cheap check and the destination is settled: a full path, a folder (asking before a
// file is replaced), a developer path (development builds only, inside the temporary folder) or the save
// panel. One work item off the main thread then converts the layers, builds the file and writes it
// atomically; the recent pictures hear of it on the main queue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shell/base/reply.h"

namespace talvora::PSDSave {

// Defines "save.psd" in the bridge.
void install();

// The developer destination of `devPath`: in a development build only, and only when the path, with
// its symbolic links resolved, lies inside the temporary folder ("/tmp" or $TMPDIR). Nothing otherwise.
std::optional<std::filesystem::path> devDestination(const Dict& args);

}  // namespace talvora::PSDSave
