// Test double of the file services: choosers the test answers, and the reveals and addresses opened.
//
// `FakeFiles` installs itself; the destructor uninstalls it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace talvora::platform {

// Parks each chooser request with its callback in `saves` or `folders`, so nothing is reported
// until the test passes that list to `answer`. Requests are answered in the order they were made.
// Reveals and opened addresses are just recorded, with no effect outside the object.
class FakeFiles : public Files {
public:
    FakeFiles() { install_files(this); }
    ~FakeFiles() override { install_files(nullptr); }

    void save_chooser(Window& window, const SaveChooser& chooser,
                      std::function<void(std::optional<std::filesystem::path>)> done) override {
        saves.push_back({&window, chooser, std::move(done)});
    }
    void choose_folder(Window& window, const FolderChooser& chooser,
                       std::function<void(std::optional<std::filesystem::path>)> done) override {
        folders.push_back({&window, chooser, std::move(done)});
    }
    void reveal(const std::filesystem::path& path) override { revealed.push_back(path); }
    bool open_uri(const std::string& uri) override {
        opened.push_back(uri);
        return opens;
    }

    // Answers the oldest open chooser of `list` (nothing: dismissed).
    template <class Open>
    static void answer(std::vector<Open>& list, std::optional<std::filesystem::path> chosen) {
        // The list must not be empty. The callback is moved out and its entry erased before it
        // runs, so it can open another chooser on the same list without disturbing this one.
        auto done = std::move(list.front().done);
        list.erase(list.begin());
        done(std::move(chosen));
    }

    struct Save {
        // Not owned; it refers to the window the caller passed.
        Window* window;
        SaveChooser chooser;
        std::function<void(std::optional<std::filesystem::path>)> done;
    };
    struct Folder {
        Window* window;
        FolderChooser chooser;
        std::function<void(std::optional<std::filesystem::path>)> done;
    };
    std::vector<Save> saves;
    std::vector<Folder> folders;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> opened;
    // The result `open_uri` reports; the address is recorded either way.
    bool opens = true;
};

}  // namespace talvora::platform
