// Opening pictures: files handed over by other programs or chosen in the file chooser, addresses of the
// application's own schemes, the recent pictures, and the page's open, paste and recent commands.
// (`Editor::read`, `Editor::openFiles` and `Editor::paste` are defined beside these.)
//
// Everything runs on the main thread; files are read on `Editor::readQ()`.
#pragma once

#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/editor.h"

namespace talvora {

class AppDelegate;

namespace Opening {

using Failures = std::function<void(const std::vector<std::string>&)>;

// Opens every file in an editor: the first into `into` when it is free, else into the empty editor or
// a new one; every later file into a new editor. `done` gets the failure messages in arrival order.
void openFiles(const std::vector<std::filesystem::path>& files, std::shared_ptr<Editor> into, Failures done);
// The hand-over entry: files first, then the addresses of the two schemes, in order.
void openURLs(const std::vector<std::string>& urls);
void openImageFile(const std::filesystem::path& file);
// The File menu's file chooser.
void openDocument();
void openRecent(const std::string& path);
// Shows failure messages in one alert (a sheet on the front editor's window when there is one).
void tell(const std::vector<std::string>& failures);

// Where a file chooser of `editor` opens: the folder of the file it edits, else the folder a chooser was
// last used in during this run; none when neither is known (the chooser's own default).
std::optional<std::filesystem::path> chooserFolder(const Editor* editor);
// Notes what a chooser gave (a file, or a folder when `folder`): the next chooser opens where it lies.
void chooserUsed(const std::filesystem::path& chosen, bool folder = false);

// Defines the page's open, picture-data open, paste and recent commands, hooks the delegate's open
// panel, recent pictures and hand-overs, and gives the page scheme its picture conversion.
void install(AppDelegate& delegate);

inline constexpr const char* kNotThere =
    "That file is not there any more (moved, renamed or on a disk that is not connected).";
inline constexpr const char* kBadPictureData = "The picture data could not be read.";

}  // namespace Opening

}  // namespace talvora
