// AppDelegate: the application's outer shell — launch, the main menu and its commands, moving between
// pictures, reopening, and quitting with the review of unsaved pictures.
//
// One instance per run (`AppDelegate::shared`). The services it starts or calls that live elsewhere
// (connector, keyboard layouts, the engine driver, presets sync, the open panel, recent pictures, the
// About window) are reached through `Hooks`; an empty hook does nothing. Main thread only, except the
// projects tidy, which runs once on a background thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "shell/editor.h"

namespace talvora {

class AppDelegate : public platform::AppEvents {
public:
    struct Hooks {
        std::function<void()> connectorStart, keyboardStart, genTidy, syncWatch, genStop;
        std::function<void()> about, openDocument, clearRecent;
        std::function<void(const std::string& path)> openRecent;
        std::function<std::vector<std::filesystem::path>()> recentList;  // existing files, most recent first
        std::function<void(const std::vector<std::string>&)> openURLs;  // hand-overs from other programs
    };

    AppDelegate();
    ~AppDelegate() override;

    static AppDelegate* shared;
    bool opened = false;
    bool quitting = false;
    Hooks hooks;

    static std::shared_ptr<Editor> front();
    platform::Menu buildMenu() const;
    // Shows the menu again, with the recent pictures as they are now (call when they change).
    void refreshMenu() const;
    // The "Open Recent" submenu's items for `recent` (most recent first).
    static std::vector<platform::MenuItem> recentItems(const std::vector<std::filesystem::path>& recent);
    void cyclePicture(int step);

    void did_finish_launching() override;
    void should_handle_reopen(bool has_visible_windows) override;
    bool should_terminate() override;
    void will_terminate() override;
    void perform(const std::string& action, const std::string& represented) override;
    void open_urls(const std::vector<std::string>& urls) override;

private:
    void inPage(const std::string& script);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for work queued past this object's life
};

// Removes "layers-" entries older than 2 days and project folders whose "manifest.json" is older than
// 183 days, measured from `now`. Errors are ignored.
void tidyProjects(const std::filesystem::path& dir, std::filesystem::file_time_type now);

}  // namespace talvora
