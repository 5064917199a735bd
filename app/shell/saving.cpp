#include "platform/desktop.h"
#include "platform/services.h"
#include "shell/editor.h"

namespace talvora {

namespace fs = std::filesystem;

std::string Editor::fileSafe(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c == '/' || c == ':') c = '-';
    return out;
}

std::string Editor::cannotWrite(const std::string& folder, const std::string& error) {
    return "Could not save in \u201c" + platform::services().display_name(folder) + "\u201d: " + error +
           " Click Choose\u2026 and pick the folder.";
}

void Editor::confirmReplace(const fs::path& file, std::function<void(bool)> then) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return then(true);
    if (!window) return then(false);  // nowhere to ask
    platform::Alert alert;
    alert.warning = true;
    alert.message = "\u201c" + file.filename().string() + "\u201d already exists in \u201c" +
                    platform::services().display_name(file.parent_path()) + "\u201d.";
    alert.informative = "Do you want to replace it?";
    alert.buttons = {{"Replace", ""}, {"Cancel", ""}};
    platform::desktop().show_sheet(*window, alert, [then = std::move(then)](int button) { then(button == 0); });
}

}  // namespace talvora
