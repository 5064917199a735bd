/*
 * Answers the page's commands about its picture, its document state and closing. `install` binds
 * each command name to a handler, which gets the editor, the arguments and a reply function. State
 * lives in the Editor: a picture request may be parked in its `waiters`, and document reports
 * update its title and edited mark. Closing a window is answered first and then done from the main
 * queue, so the reply is sent before its window goes.
 */
#include "shell/window_commands.h"

#include <cmath>

#include "platform/main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/bridge.h"

namespace talvora::WindowCommands {

namespace {

using platform::main_queue;

const Dict kOk = Dict{{"ok", true}};

// Works only for an editor already owned by a shared_ptr; otherwise shared_from_this throws.
std::shared_ptr<Editor> shared(Editor& e) { return e.shared_from_this(); }

void jobRequest(Editor& e, const Dict&, const Reply& plain) {
    e.jobServed = true;
    Reply reply = plain;
    if (!e.restartNote.empty()) {
        // The restart note is moved into this wrapper, so it is told once, with this answer, even
        // if the reply is parked below.
        reply = [plain, note = std::move(e.restartNote)](const Dict& r) {
            Dict told = r;
            told["restarted"] = note;
            plain(told);
        };
        // A moved-from string has no guaranteed content, so it is emptied explicitly to keep the
        // note from being told again.
        e.restartNote.clear();
    }
    if (e.grabbing) e.js("Yusk.busySay && Yusk.busySay('Getting the picture from PowerPoint\u2026')");
    if (e.grabbing || e.reading) {
        // While the picture is still being fetched or read, the reply is stored instead of being
        // called, and the request stays open.
        e.waiters.push_back(reply);
        if (e.reading) e.say(*e.reading);
        return;
    }
    reply(e.jobReply());
}

std::string jobDescription(const Job* job) {
    if (!job) return "-";
    return std::to_string(std::llround(job->px.w)) + "x" + std::to_string(std::llround(job->px.h)) + " " + job->basis;
}

void ready(Editor& e, const Dict&, const Reply& reply) {
    const Job* job = e.job.get();
    Log::w("editor ready: " + (job ? job->name : std::string("no picture")) + " (" + jobDescription(job) + ")");
    reply(kOk);
}

void log(Editor&, const Dict& args, const Reply& reply) {
    if (args.contains("msg") && args["msg"].is_string()) Log::w("page: " + args["msg"].get<std::string>());
    reply(kOk);
}

void docState(Editor& e, const Dict& args, const Reply& reply) {
    // A missing or non-boolean value counts as not edited. Without a boolean "open", by contrast,
    // the name and title stay as they were.
    e.dirty = args.contains("dirty") && args["dirty"].is_boolean() && args["dirty"].get<bool>();
    e.window->set_edited(e.dirty);
    if (args.contains("open") && args["open"].is_boolean()) {
        e.docOpen = args["open"].get<bool>();
        e.docName = e.docOpen && args.contains("name") && args["name"].is_string() ? args["name"].get<std::string>()
                                                                                     : std::string();
        if (e.docOpen)
            e.setTitle(e.docName);
        else
            e.setTitle(std::nullopt);
    }
    reply(kOk);
}

void close(Editor& e, const Dict&, const Reply& reply) {
    // Read before `clearJob`, so the decision below rests on the state before clearing.
    const bool wasApplied = e.applied;
    // The only editor left is emptied instead of closed, and the reply says so.
    if (Editor::all().size() == 1 && Editor::all().front().get() == &e) {
        e.clearJob();
        reply(Dict{{"ok", true}, {"emptied", true}});
        if (wasApplied) platform::desktop().activate_application(globals().PPT_ID);
        return;
    }
    reply(kOk);
    // The task holds a weak pointer, so an editor gone by the time it runs is skipped.
    std::weak_ptr<Editor> weak = shared(e);
    main_queue().post([weak] {
        if (auto ed = weak.lock()) {
            ed->force = true;
            ed->window->close();
        }
    });
}

std::vector<std::shared_ptr<Editor>> editorsOfTabGroup(Editor& e) {
    std::vector<std::shared_ptr<Editor>> out;
    for (platform::Window* w : e.window->tab_group())
        for (const auto& ed : Editor::all())
            if (ed->window.get() == w) out.push_back(ed);
    return out;
}

void closeWith(const std::vector<std::shared_ptr<Editor>>& editors) {
    for (const auto& ed : editors) {
        ed->force = true;
        ed->window->close();
    }
}

void windowClose(Editor& e, const Dict&, const Reply& reply) {
    reply(kOk);
    std::weak_ptr<Editor> weak = shared(e);
    main_queue().post([weak] {
        auto ed = weak.lock();
        if (!ed) return;
        auto group = editorsOfTabGroup(*ed);
        // The callback holds the group by shared pointers, which keeps the editors alive until the
        // review is answered.
        Editor::review(group, "close", [group](bool ok) {
            if (ok) closeWith(group);
        });
    });
}

void closeAll(Editor&, const Dict&, const Reply& reply) {
    reply(kOk);
    main_queue().post([] {
        Editor::review(Editor::all(), "close", [](bool ok) {
            if (!ok || Editor::all().empty()) return;
            // Keeps the first editor whose window has the focus, or the last in the list if none
            // has.
            std::shared_ptr<Editor> keep;
            for (const auto& ed : Editor::all())
                if (!keep && ed->window->is_key()) keep = ed;
            if (!keep) keep = Editor::all().back();
            // A separate list, so that closing windows cannot disturb a walk over `Editor::all()`.
            std::vector<std::shared_ptr<Editor>> others;
            for (const auto& ed : Editor::all())
                if (ed != keep) others.push_back(ed);
            closeWith(others);
            keep->clearJob();
            keep->js("Yusk.clearDoc && Yusk.clearDoc()");
        });
    });
}

}  // namespace

void install() {
    Bridge::define("job", jobRequest);
    Bridge::define("ready", ready);
    Bridge::define("log", log);
    Bridge::define("doc.state", docState);
    Bridge::define("close", close);
    Bridge::define("window.close", windowClose);
    Bridge::define("close.all", closeAll);
}

}  // namespace talvora::WindowCommands
