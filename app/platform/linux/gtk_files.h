// The file services on GTK 4: GtkFileChooserNative for saving and choosing folders, the file manager's
// org.freedesktop.FileManager1 interface on the session bus for showing a file, and GIO for opening
// addresses.
#pragma once

#include <functional>
#include <string>

#include "platform/files.h"

namespace talvora::platform {

class GtkFiles : public Files {
public:
    // `launch` opens an address with the desktop's program for it (GIO's default when not given).
    explicit GtkFiles(std::function<bool(const std::string& uri)> launch = {});
    ~GtkFiles() override;

    void save_chooser(Window& window, const SaveChooser& chooser,
                      std::function<void(std::optional<std::filesystem::path>)> done) override;
    void choose_folder(Window& window, const FolderChooser& chooser,
                       std::function<void(std::optional<std::filesystem::path>)> done) override;
    void reveal(const std::filesystem::path& path) override;
    bool open_uri(const std::string& uri) override;

private:
    std::function<bool(const std::string&)> launch_;
};

}  // namespace talvora::platform
