// Desktop services the page's commands use beyond windows and menus: the clipboard, the installed
// font families, the screen colour sampler, snapshots of a web view, save panels and folder choosers,
// display names of folders, the About window.
//
// The program installs one `Services` (GTK on Linux, a fake in tests) beside the desktop. Everything
// here is called on the main thread and reports on the main thread, except `fonts`, which may be
// called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvora::platform {

class Window;
class WebView;

// One representation of the clipboard's contents: a media type and its bytes.
struct ClipEntry {
    std::string type;  // "image/png", "text/plain;charset=utf-8", "image/svg+xml"
    std::string bytes;
};

struct Rgb {
    double r = 0, g = 0, b = 0;  // sRGB components, 0 to 1
};

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};

struct FontLists {
    std::vector<std::string> families;  // installed families, sorted, no hidden ones
    std::vector<std::string> arabic;    // those of them that write Arabic
};

struct SavePanelOptions {
    std::string name;   // the proposed file name, as given
    bool jpeg = false;  // offer JPEG; PNG otherwise
};

struct FolderPanelOptions {
    std::string prompt;   // the accept button
    std::string message;  // the panel's title
    std::optional<std::filesystem::path> start;
};

struct AboutInfo {
    std::string name, version, build, edition;
    std::string notice, notice_ar;  // the trademark notice in English and Arabic
};

class Services {
public:
    virtual ~Services() = default;

    // Replaces the clipboard's contents with `entries` (all of them offered at once).
    virtual void clipboard_set(std::vector<ClipEntry> entries) = 0;
    // Grows with every change of the clipboard's contents, by this application or another.
    virtual long clipboard_change_count() const = 0;

    virtual FontLists fonts() = 0;

    // Lets the user pick a colour on the screen; nothing when cancelled or not possible.
    virtual void pick_color(std::function<void(std::optional<Rgb>)> done) = 0;

    // A PNG picture of the web view's visible content (`rect` in view coordinates, or all of it); on
    // failure nothing and a sentence saying why.
    virtual void snapshot(WebView& view, std::optional<Rect> rect,
                          std::function<void(std::optional<std::string> png, std::string error)> done) = 0;

    // Window-modal save panel and folder chooser on `window`; nothing when dismissed. The file services
    // (platform/files.h) have the fuller choosers; these are the same choosers with fewer options.
    virtual void save_panel(Window& window, const SavePanelOptions& options,
                            std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    virtual void choose_folder(Window& window, const FolderPanelOptions& options,
                               std::function<void(std::optional<std::filesystem::path>)> done) = 0;

    // The name the file manager shows for a path.
    virtual std::string display_name(const std::filesystem::path& path) = 0;
    // The user's pictures folder; nothing when the session names none.
    virtual std::optional<std::filesystem::path> pictures_dir() = 0;

    // Shows the one About window (made on first use, kept when closed).
    virtual void show_about(const AboutInfo& info) = 0;
};

void install_services(Services* services);
Services& services();

}  // namespace talvora::platform
