// Files and folders as the desktop offers them: the save chooser, the folder chooser, showing a file in
// the file manager and opening an address with the program the desktop chooses.
//
// The program installs one `Files` (GTK, GIO and the file manager's D-Bus interface on Linux, a fake in
// tests) beside the desktop. Everything here is called on the main thread and reports on it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvora::platform {

class Window;

// A kind of file the save chooser offers.
struct FileType {
    std::string label;   // "PNG picture"
    std::string mime;    // "image/png"
    // Without a media type: the files ending in "." + suffix, offered only when the desktop knows a
    // kind of file for that suffix (and then under the desktop's name for it).
    std::string suffix;
};

struct SaveChooser {
    std::string title = "Save";
    std::string name;                             // the proposed file name, as given
    std::vector<FileType> types;                  // the kinds offered; empty: any
    std::optional<std::filesystem::path> folder;  // where it opens
    bool create_folders = true;
    // The user must agree before an existing file is replaced: the chooser's own question where it
    // asks one, else the implementation's.
    bool confirm_replace = true;
};

struct FolderChooser {
    std::string prompt = "Choose";  // the accepting button
    std::string message;            // the chooser's title
    std::optional<std::filesystem::path> folder;
    bool create_folders = true;
};

class Files {
public:
    virtual ~Files() = default;

    // Window-modal choosers on `window`; nothing when dismissed.
    virtual void save_chooser(Window& window, const SaveChooser& chooser,
                              std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    virtual void choose_folder(Window& window, const FolderChooser& chooser,
                               std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    // Shows `path` selected in the file manager (it need not exist); where no file manager can do that,
    // opens the folder it is in.
    virtual void reveal(const std::filesystem::path& path) = 0;
    // Opens an address ("file:///home/u/Pictures/") with the desktop's program for it; false when none
    // could be started.
    virtual bool open_uri(const std::string& uri) = 0;
};

void install_files(Files* files);
Files& files();

// The "file://" address of an absolute path, its bytes percent-encoded where an address needs it.
std::string file_uri(const std::filesystem::path& path);

}  // namespace talvora::platform
