// Test double of the desktop services: a clipboard that keeps what was put on it, font lists and
// colour picks the test sets, snapshots, panels and folder choosers the test answers.
//
// `FakeServices` installs itself; the destructor uninstalls it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/services.h"

namespace talvora::platform {

class FakeServices : public Services {
public:
    FakeServices();
    ~FakeServices() override;

    void clipboard_set(std::vector<ClipEntry> entries) override {
        clipboard = std::move(entries);
        ++change_count;
    }
    long clipboard_change_count() const override { return change_count; }
    FontLists fonts() override {
        ++font_calls;
        return font_lists;
    }
    void pick_color(std::function<void(std::optional<Rgb>)> done) override { color_picks.push_back(std::move(done)); }
    void snapshot(WebView& view, std::optional<Rect> rect,
                  std::function<void(std::optional<std::string>, std::string)> done) override {
        snapshots.push_back({&view, rect, std::move(done)});
    }
    void save_panel(Window& window, const SavePanelOptions& options,
                    std::function<void(std::optional<std::filesystem::path>)> done) override {
        save_panels.push_back({&window, options, std::move(done)});
    }
    void choose_folder(Window& window, const FolderPanelOptions& options,
                       std::function<void(std::optional<std::filesystem::path>)> done) override {
        folder_panels.push_back({&window, options, std::move(done)});
    }
    std::string display_name(const std::filesystem::path& path) override;
    std::optional<std::filesystem::path> pictures_dir() override { return pictures; }
    void show_about(const AboutInfo& info) override { abouts.push_back(info); }

    std::vector<ClipEntry> clipboard;
    long change_count = 0;
    FontLists font_lists;
    int font_calls = 0;
    std::vector<std::function<void(std::optional<Rgb>)>> color_picks;
    struct Snapshot {
        WebView* view;
        std::optional<Rect> rect;
        std::function<void(std::optional<std::string>, std::string)> done;
    };
    std::vector<Snapshot> snapshots;
    struct SavePanel {
        Window* window;
        SavePanelOptions options;
        std::function<void(std::optional<std::filesystem::path>)> done;
    };
    std::vector<SavePanel> save_panels;
    struct FolderPanel {
        Window* window;
        FolderPanelOptions options;
        std::function<void(std::optional<std::filesystem::path>)> done;
    };
    std::vector<FolderPanel> folder_panels;
    std::optional<std::filesystem::path> pictures;
    std::vector<AboutInfo> abouts;
};

}  // namespace talvora::platform
