// "save.layers": the page's layer stack saved as a layered TIFF (carrying the page's project in its layer
// archive when the page sends one) and, beside it, a layered PDF of the same name with the extension
// "pdf". The TIFF goes to a full path (replacing only files this run saved), into a folder (asking before
// replacing either file), to a development path or through the save chooser; both files are written
// atomically on a work thread.
#pragma once

#include <filesystem>

#include "shell/editor.h"

namespace talvora {

class Editor;

namespace LayeredSaving {

// The companion PDF of a TIFF: the same path with the extension "pdf" (added when there is none).
std::filesystem::path companionPdf(const std::filesystem::path& tiff);

// `Editor.saveLayers`: main thread; replies once, from the work thread or a question's answer.
void save(Editor& editor, const Dict& args, const Reply& reply);

// Defines "save.layers" in the bridge.
void install();

}  // namespace LayeredSaving

}  // namespace talvora
