#include "shell/editor.h"

#include "shell/opening.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/read_file.h"
#include "shell/base/serial_queue.h"
#include "shell/page_commands.h"
#include "shell/scheme.h"

namespace talvora {

using platform::desktop;

bool Editor::splashDone = false;
long Editor::lastCopyChange = -1;  // no copy yet: change counts start at 0

std::filesystem::path prefsFile() { return globals().supportDir / "prefs.json"; }

std::vector<std::shared_ptr<Editor>>& Editor::all() {
    static std::vector<std::shared_ptr<Editor>> editors;
    return editors;
}

SerialQueue& Editor::readQ() {
    static SerialQueue q("yusk.open");
    return q;
}

SerialQueue& Editor::pptQ() {
    static SerialQueue q("yusk.powerpoint");
    return q;
}

Editor::~Editor() = default;

std::string Editor::firstPageAddress() {
    std::string url = "drelm://app/index.html";
    if (splashDone) return url;
    splashDone = true;
    const Dict prefs = parse_json(read_regular_bytes(prefsFile(), PageCommands::kMaxPrefsBytes).value_or(""));
    const bool off = prefs.is_object() && prefs.contains("splash") && prefs["splash"].is_boolean() &&
                     !prefs["splash"].get<bool>();
    return off ? url : url + "?splash=1";
}

std::shared_ptr<Editor> Editor::create(std::shared_ptr<Job> job) {
    std::shared_ptr<Editor> e(new Editor());
    e->scheme = std::make_unique<Scheme>();
    e->job = std::move(job);
    e->scheme->editor = e;
    platform::EditorSurface surface = desktop().create_editor_surface(*e, *e, *e->scheme);
    e->window = std::move(surface.window);
    e->web = std::move(surface.web);
    if (!e->job || e->job->mode == "ppt")
        e->setTitle(std::nullopt);
    else
        e->setTitle(e->job->name);
    e->firstAddress = firstPageAddress();
    e->web->load(e->firstAddress);
    const std::shared_ptr<Editor> host = tabHost();
    all().push_back(e);
    e->window->place(host && host->window.get() != e->window.get() ? host->window.get() : nullptr);
    e->window->make_key_and_order_front();
    desktop().activate();
    return e;
}

void Editor::setTitle(const std::optional<std::string>& name) {
    if (!name || name->empty())
        window->set_titles("TALVORA", "TALVORA");
    else
        window->set_titles(*name + " - TALVORA", *name);
}

void Editor::load(std::shared_ptr<Job> j) {
    adopt(std::move(j));
    if (jobServed) js("Yusk.fetchJob && Yusk.fetchJob()");
    window->make_key_and_order_front();
    desktop().activate();
}

void Editor::adopt(std::shared_ptr<Job> j) {
    job = std::move(j);
    applied = false;
    dirty = false;
    lastAppliedHash.clear();
    grabError.reset();
    window->set_edited(false);
    const bool ppt = job && job->mode == "ppt";
    if (ppt || !job)
        setTitle(std::nullopt);
    else
        setTitle(job->name);
    if (ppt) startGrab();
}

void Editor::clearJob() {
    job.reset();
    applied = dirty = docOpen = false;
    lastAppliedHash.clear();
    docName.clear();
    grabError.reset();
    setTitle(std::nullopt);
    window->set_edited(false);
}

bool Editor::isEmpty() const { return !job && !docOpen && !dirty && !grabbing && !reading; }

std::shared_ptr<Editor> Editor::tabHost() {
    std::vector<std::shared_ptr<Editor>> shown;
    for (const auto& e : all())
        if (e->window->is_visible() && !e->window->is_miniaturized()) shown.push_back(e);
    for (const auto& e : shown)
        if (e->window->is_key()) return e;
    for (const auto& e : shown)
        if (e->window->is_main()) return e;
    return shown.empty() ? nullptr : shown.back();
}

std::shared_ptr<Editor> Editor::emptyOne(const Editor* except) {
    std::vector<std::shared_ptr<Editor>> blank;
    for (const auto& e : all())
        if (e.get() != except && e->isEmpty()) blank.push_back(e);
    for (const auto& e : blank)
        if (e->window->is_key()) return e;
    return blank.empty() ? nullptr : blank.front();
}

// ---- closing and the review of unsaved changes

bool Editor::window_should_close() {
    if (force) return true;
    if (!docOpen && !dirty) return true;
    if (docOpen && !dirty && all().size() > 1) return true;
    js("Yusk.requestClose && Yusk.requestClose()");
    return false;
}

void Editor::window_will_close() {
    // The editor may be the last owner of itself here: keep it until the platform call has returned.
    std::shared_ptr<Editor> self = shared_from_this();
    web->remove_message_handlers();
    auto& list = all();
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
    if (applied) desktop().activate_application(globals().PPT_ID);
    platform::main_queue().post([self] {});
}

namespace {

struct Review : std::enable_shared_from_this<Review> {
    std::vector<std::shared_ptr<Editor>> pending;
    std::string why;
    std::function<void(bool)> done;

    void next() {
        for (;;) {
            if (pending.empty()) return finish(true);
            std::shared_ptr<Editor> e = pending.front();
            pending.erase(pending.begin());
            const auto& list = Editor::all();
            if (std::find(list.begin(), list.end(), e) == list.end() || !e->dirty) continue;
            ask(e);
            return;
        }
    }

    void ask(const std::shared_ptr<Editor>& e) {
        e->window->make_key_and_order_front();
        platform::desktop().activate();
        auto self = shared_from_this();
        e->web->call_async("return await Yusk.confirmClose(why)", Dict{{"why", why}},
                           [self, e](platform::ScriptResult r) {
                               if (r.ok) {
                                   const Dict& v = r.value;
                                   const bool yes = (v.is_boolean() && v.get<bool>()) ||
                                                    (v.is_number() && v.get<double>() != 0);
                                   if (yes) return self->next();
                                   return self->finish(false);
                               }
                               self->fallback(e, r.error);
                           });
    }

    void fallback(const std::shared_ptr<Editor>& e, const std::string& error) {
        Log::w("Yusk.confirmClose could not answer: " + error);
        platform::Alert a;
        a.warning = true;
        a.message = "Do you want to close \u201c" + (e->docName.empty() ? std::string("this picture") : e->docName) +
                    "\u201d without saving?";
        a.informative = "Its changes are not saved, and TALVORA could not offer to save them.";
        a.buttons = {{"Cancel", ""}, {"Don\u2019t Save", "d"}};
        auto self = shared_from_this();
        platform::desktop().show_sheet(*e->window, a, [self](int button) {
            if (button == 1) return self->next();
            self->finish(false);
        });
    }

    void finish(bool ok) {
        auto cb = std::move(done);
        done = nullptr;
        if (cb) cb(ok);
    }
};

}  // namespace

void Editor::review(std::vector<std::shared_ptr<Editor>> editors, const std::string& why,
                    std::function<void(bool)> done) {
    auto r = std::make_shared<Review>();
    for (auto& e : editors)
        if (e && e->dirty) r->pending.push_back(std::move(e));
    r->why = why;
    r->done = std::move(done);
    r->next();
}

void Editor::window_did_change_fullscreen(bool on) {
    js(on ? "Yusk.screenSync && Yusk.screenSync(true)" : "Yusk.screenSync && Yusk.screenSync(false)");
}

// The reloaded page starts from the job again: what the old one held but had not saved is gone, and
// the page says so once when it asks for the job.
void Editor::web_view_process_terminated(const std::string& reason) {
    Log::w("the editor page stopped (" + reason + ") - reloading");
    restartNote = dirty ? "The editor page stopped unexpectedly and was started again: the changes not yet saved were lost."
                        : "The editor page stopped unexpectedly and was started again.";
    dirty = false;
    if (window) window->set_edited(false);
    web->reload();
}

// ---- the office round trip

std::function<std::string(std::shared_ptr<Job>)>& Editor::grabber() {
    static std::function<std::string(std::shared_ptr<Job>)> fetch = [](std::shared_ptr<Job>) {
        return std::string("There is no presentation application on this computer to take the picture from.");
    };
    return fetch;
}

void Editor::startGrab() {
    if (!job || job->mode != "ppt") return;
    grabbing = true;
    std::weak_ptr<Editor> weak = weak_from_this();
    std::shared_ptr<Job> j = job;
    auto fetch = grabber();
    pptQ().async([weak, j, fetch] {
        const std::string error = fetch(j);
        platform::main_queue().post([weak, j, error] {
            std::shared_ptr<Editor> e = weak.lock();
            if (!e) return;
            e->grabbing = false;
            if (error.empty()) {
                e->grabError.reset();
            } else {
                e->grabError = error;
                Log::w("grab failed: " + error);
            }
            if (!error.empty() && e->job == j && !e->docOpen && !e->dirty) {
                // A hand-over that brought no picture leaves no empty tab behind: beside other windows the
                // tab goes and an alert says why; the only window becomes a plain empty one.
                if (Editor::all().size() > 1) {
                    e->waiters.clear();
                    e->force = true;
                    e->window->close();
                    platform::main_queue().post([error] { Opening::tell({error}); });
                    return;
                }
                e->job.reset();
                e->setTitle(std::nullopt);
            } else if (e->job == j) {
                e->setTitle(j->name);
            }
            std::vector<Reply> waiting = std::move(e->waiters);
            e->waiters.clear();
            const Dict reply = e->jobReply();
            for (auto& w : waiting) w(reply);
        });
    });
}

Dict Editor::jobReply() const {
    if (grabError) return Dict{{"ok", true}, {"mode", "none"}, {"note", *grabError}, {"error", *grabError}};
    if (job) return job->web();
    return Dict{{"ok", true}, {"mode", "none"}};
}

}  // namespace talvora
