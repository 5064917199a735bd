#include "shell/app_delegate.h"

#include <algorithm>
#include <thread>

#include "platform/main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/cloud_commands.h"
#include "shell/document_commands.h"
#include "shell/native_menu.h"
#include "shell/opening.h"
#include "shell/page_commands.h"
#include "shell/window_commands.h"

namespace talvora {

namespace fs = std::filesystem;
using platform::desktop;

AppDelegate* AppDelegate::shared = nullptr;

AppDelegate::AppDelegate() {
    shared = this;
    WindowCommands::install();
    PageCommands::install();
    DocumentCommands::install();
    Opening::install(*this);
    CloudCommands::install();
}

AppDelegate::~AppDelegate() {
    if (shared == this) shared = nullptr;
}

std::shared_ptr<Editor> AppDelegate::front() {
    const auto& list = Editor::all();
    for (const auto& e : list)
        if (e->window->is_key()) return e;
    for (const auto& e : list)
        if (e->window->is_main()) return e;
    return list.empty() ? nullptr : list.back();
}

void AppDelegate::did_finish_launching() {
    desktop().set_main_menu(buildMenu());
    // The presentation application's script folder has no counterpart on this system: nothing to place.
    Log::w("TALVORA " + globals().APP_VERSION + " started");
    for (const auto* hook : {&hooks.connectorStart, &hooks.keyboardStart, &hooks.genTidy, &hooks.syncWatch})
        if (*hook) (*hook)();
    const fs::path projects = globals().projectsDir;
    std::thread([projects] { tidyProjects(projects, fs::file_time_type::clock::now()); }).detach();
    std::weak_ptr<bool> alive = alive_;
    platform::main_queue().post_after(std::chrono::milliseconds(1200), [this, alive] {
        if (alive.expired()) return;
        if (!opened && Editor::all().empty()) Editor::create(nullptr);
    });
}

void AppDelegate::should_handle_reopen(bool) {
    if (Editor::all().empty()) Editor::create(nullptr);
}

bool AppDelegate::should_terminate() {
    if (quitting) return true;
    std::vector<std::shared_ptr<Editor>> dirty;
    for (const auto& e : Editor::all())
        if (e->dirty) dirty.push_back(e);
    if (dirty.empty()) return true;
    std::weak_ptr<bool> alive = alive_;
    Editor::review(dirty, "quit", [this, alive](bool ok) {
        if (!ok || alive.expired()) return;
        quitting = true;
        desktop().terminate();
    });
    return false;
}

void AppDelegate::will_terminate() {
    if (hooks.genStop) hooks.genStop();
}

void AppDelegate::open_urls(const std::vector<std::string>& urls) {
    opened = true;
    if (hooks.openURLs) hooks.openURLs(urls);
}

void AppDelegate::inPage(const std::string& script) {
    std::shared_ptr<Editor> e = front();
    if (e && e->web) e->js(script);
}

void AppDelegate::perform(const std::string& action, const std::string& represented) {
    const auto hook = [](const std::function<void()>& f) {
        if (f) f();
    };
    if (action == "about:") {
        hook(hooks.about);
    } else if (action == "settings:") {
        inPage("Yusk.SH && Yusk.SH.preferences ? Yusk.SH.preferences() : Yusk.toast('Preferences are not ready yet')");
    } else if (action == "newEditor:" || action == "newWindowForTab:") {
        Editor::create(nullptr);
    } else if (action == "openDocument:") {
        hook(hooks.openDocument);
    } else if (action == "openRecent:") {
        if (hooks.openRecent) hooks.openRecent(represented);
    } else if (action == "clearRecent:") {
        hook(hooks.clearRecent);
    } else if (action == "closeImage:") {
        if (desktop().key_window_kind() == platform::KeyWindow::other)
            desktop().close_key_window();
        else if (front())
            inPage("Yusk.cmd.closeImage()");
        else
            desktop().close_key_window();
    } else if (action == "closeAll:") {
        inPage("Yusk.cmd.closeAll()");
    } else if (action == "closeWindow:") {
        if (front())
            inPage("Yusk.cmd.closeWindow()");
        else
            desktop().close_key_window();
    } else if (action == "undo:") {
        inPage("Yusk.nativeMenu('undo')");
    } else if (action == "redo:") {
        inPage("Yusk.nativeMenu('redo')");
    } else if (action == "shortcuts:") {
        inPage("Yusk.shortcutsDialog()");
    } else if (action == NativeMenu::kPick) {
        NativeMenu::invoke(represented);
    } else if (action == "nextPicture:") {
        cyclePicture(1);
    } else if (action == "previousPicture:") {
        cyclePicture(-1);
    }
}

void AppDelegate::cyclePicture(int step) {
    std::vector<platform::Window*> editorWindows;
    for (const auto& e : Editor::all()) editorWindows.push_back(e->window.get());
    std::vector<platform::Window*> order;
    for (const auto& e : Editor::all()) {
        for (platform::Window* w : e->window->tab_group()) {
            const bool isEditor = std::find(editorWindows.begin(), editorWindows.end(), w) != editorWindows.end();
            if (isEditor && std::find(order.begin(), order.end(), w) == order.end()) order.push_back(w);
        }
    }
    const int count = static_cast<int>(order.size());
    if (count < 2) return;
    if (desktop().key_window_kind() == platform::KeyWindow::other) return;  // another window is key
    platform::Window* current = nullptr;
    for (platform::Window* w : order)
        if (w->is_key()) current = w;
    if (!current) {
        if (auto f = front()) current = f->window.get();
    }
    auto it = std::find(order.begin(), order.end(), current);
    if (!current || it == order.end()) return;
    const int pos = static_cast<int>(it - order.begin());
    platform::Window* target = order[static_cast<size_t>(((pos + step) % count + count) % count)];
    if (!target->is_selected_tab()) target->select_tab();
    target->make_key_and_order_front();
}

void tidyProjects(const fs::path& dir, fs::file_time_type now) {
    const auto layersLimit = now - std::chrono::hours(24 * 2);
    const auto projectLimit = now - std::chrono::hours(24 * 183);
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        std::error_code e2;
        if (entry.filename().string().rfind("layers-", 0) == 0) {
            const auto t = fs::last_write_time(entry, e2);
            if (!e2 && t < layersLimit) fs::remove_all(entry, e2);
            continue;
        }
        const auto t = fs::last_write_time(entry / "manifest.json", e2);
        if (!e2 && t < projectLimit) fs::remove_all(entry, e2);
    }
}

}  // namespace talvora
