// Editor: one editor window (or tab) hosting the editor page in a web view.
//
// An editor owns its window, web view and page scheme, holds the `Job` it edits, the blobs handed to
// its page and the page's unsaved-changes state. `Editor::all()` lists the open editors in order of
// creation; an editor leaves it when its window closes. Everything here runs on the main thread except
// `event`, which may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "shell/base/reply.h"
#include "shell/job.h"

namespace talvora {

class Scheme;
class SerialQueue;

using Reply = std::function<void(const Dict&)>;

class Editor : public std::enable_shared_from_this<Editor>,
               public platform::WindowDelegate,
               public platform::WebViewDelegate {
public:
    // Builds, registers and shows an editor (`Editor.init(job:)`).
    static std::shared_ptr<Editor> create(std::shared_ptr<Job> job = nullptr);
    ~Editor() override;
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    std::unique_ptr<platform::Window> window;
    std::unique_ptr<platform::WebView> web;
    std::unique_ptr<Scheme> scheme;
    std::shared_ptr<Job> job;
    bool grabbing = false;
    std::optional<std::string> grabError;
    std::vector<Reply> waiters;
    std::map<std::string, std::pair<std::string, std::string>> blobs;  // id -> (bytes, media type)
    bool dirty = false;
    bool force = false;
    bool applied = false;
    bool docOpen = false;
    std::string docName;
    bool jobServed = false;
    std::string lastAppliedHash;
    std::optional<Dict> reading;
    std::string firstAddress;  // the address the page was first loaded from
    std::string restartNote;   // told once to the page reloaded after its process ended

    static std::vector<std::shared_ptr<Editor>>& all();
    static bool splashDone;
    static long lastCopyChange;  // the clipboard change count just after our last copy; -1 before any
    static SerialQueue& readQ();
    static SerialQueue& pptQ();
    static constexpr const char* tabID = "com.ossel.brume.editor";

    void setTitle(const std::optional<std::string>& name);
    void load(std::shared_ptr<Job> j);
    void adopt(std::shared_ptr<Job> j);
    void clearJob();
    bool isEmpty() const;
    static std::shared_ptr<Editor> tabHost();
    static std::shared_ptr<Editor> emptyOne(const Editor* except);
    // Asks the pages of `editors`, one by one, about unsaved changes; `done(true)` when all may close.
    static void review(std::vector<std::shared_ptr<Editor>> editors, const std::string& why,
                       std::function<void(bool)> done);

    // The office round trip: fetches a slide's picture for a "ppt" job (see `grabber`).
    void startGrab();
    Dict jobReply() const;
    // Fetches the picture of a "ppt" job into it; answers a failure sentence, empty on success. Runs
    // on `pptQ`. The default says that no presentation application can be reached on this system.
    static std::function<std::string(std::shared_ptr<Job>)>& grabber();

    // Calls into the page (bridge.cpp).
    void js(const std::string& script);
    void say(const Dict& status);
    void event(const Dict& ev);
    std::string blob(std::string bytes, std::string type);

    // Saving helpers every save and file command shares (saving.cpp).
    // `name` with every "/" and ":" replaced by "-".
    static std::string fileSafe(const std::string& name);
    // The sentence for a failed write into `folder` (its display name) with the error's description.
    static std::string cannotWrite(const std::string& folder, const std::string& error);
    // Calls `then(true)` at once, before returning, when nothing is at `file`; otherwise asks in a sheet
    // on this editor's window whether to replace it and calls `then` with the answer when the sheet ends.
    void confirmReplace(const std::filesystem::path& file, std::function<void(bool)> then);

    // Opening pictures into this editor: defined with the opening of files (open.cpp).
    // `read` makes a file the editor's job off the main thread; `done` gets nothing on success, else a
    // whole-sentence failure.
    void read(const std::filesystem::path& file, std::function<void(std::optional<std::string>)> done);
    void openFiles(bool asLayers, bool one, const std::optional<std::string>& message, bool folders, Reply reply);
    void paste(Reply reply);

    // Window events.
    bool window_should_close() override;
    void window_will_close() override;
    void window_did_change_fullscreen(bool on) override;
    // Page events.
    void web_view_did_receive(std::optional<std::string> body, std::function<void(std::string)> reply) override;
    void web_view_process_terminated(const std::string& reason) override;

    // The first page address of a new editor (decides the splash once per run).
    static std::string firstPageAddress();

private:
    Editor() = default;
};

// The page's preferences file in the support folder (read for the splash decision).
std::filesystem::path prefsFile();

}  // namespace talvora
