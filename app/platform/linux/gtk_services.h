// The desktop services on GTK 4: the display's clipboard, font families from fontconfig, the colour
// sampler of the desktop portal, web-view snapshots, native save and folder choosers, and the About
// window (drawn with cairo and Pango).
#pragma once

#include "platform/services.h"

namespace talvora::platform {

class GtkDesktop;

class GtkServices : public Services {
public:
    // The About window belongs to the desktop's application.
    explicit GtkServices(GtkDesktop& desktop);
    ~GtkServices() override;

    void clipboard_set(std::vector<ClipEntry> entries) override;
    long clipboard_change_count() const override;
    FontLists fonts() override;
    void pick_color(std::function<void(std::optional<Rgb>)> done) override;
    void snapshot(WebView& view, std::optional<Rect> rect,
                  std::function<void(std::optional<std::string>, std::string)> done) override;
    void save_panel(Window& window, const SavePanelOptions& options,
                    std::function<void(std::optional<std::filesystem::path>)> done) override;
    void choose_folder(Window& window, const FolderPanelOptions& options,
                       std::function<void(std::optional<std::filesystem::path>)> done) override;
    std::string display_name(const std::filesystem::path& path) override;
    std::optional<std::filesystem::path> pictures_dir() override;
    void show_about(const AboutInfo& info) override;

    // The About window once shown (null before), whether it is visible and whether its picture drifts.
    struct AboutState {
        void* window = nullptr;  // the GtkWindow
        bool visible = false;
        bool drifting = false;
    };
    AboutState about_state() const;
    // Closes the About window as its close button would.
    void close_about();

    struct Impl;

private:
    Impl* impl_;
};

}  // namespace talvora::platform
