#include "shell/gen_commands.h"

#include <filesystem>
#include <memory>
#include <thread>

#include "engine/downloads.h"
#include "engine/driver.h"
#include "engine/gen_run.h"
#include "engine/install.h"
#include "engine/packs.h"
#include "engine/translate.h"
#include "shell/cloud_commands.h"
#include "platform/desktop.h"
#include "platform/main_queue.h"
#include "shell/app_delegate.h"
#include "shell/base/base64.h"
#include "shell/base/atomic_file.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/serial_queue.h"
#include "shell/bridge.h"
#include "shell/editor.h"
#include "shell/opening.h"

namespace talvora::GenCommands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLamaKey = "lama";

// Work of the user-initiated global queue: each task on a thread of its own.
void background(std::function<void()> task) { std::thread(std::move(task)).detach(); }

std::string text(const Dict& args, const char* key, const std::string& otherwise = "") {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : otherwise;
}

// Sends the editor a progress event {"ev": "copy", "p", "pack"} when the throttle lets it through.
std::function<void(double)> progressTo(const std::shared_ptr<Editor>& editor, const std::string& key, double step) {
    auto throttle = std::make_shared<Throttle>(step);
    std::weak_ptr<Editor> weak = editor;
    return [weak, key, throttle](double p) {
        if (!throttle->pass(p)) return;
        if (auto e = weak.lock()) e->event(Dict{{"ev", "copy"}, {"p", p}, {"pack", key}});
    };
}

// ---- the inpainting model file

int64_t sizeOf(const fs::path& p) { return Gen::fileSize(p); }

bool modelInstalled() {
    const auto want = static_cast<int64_t>(globals().modelBytes);
    return sizeOf(globals().modelFile) == want || sizeOf(lamaFile()) == want;
}
bool modelOnUSB() { return sizeOf(globals().modelOnUSB) == static_cast<int64_t>(globals().modelBytes); }

// Copies a model file into place through its part file (a stale one is removed first), so the model
// file is either absent or whole. Throws the copy's failure.
void copyModel(const fs::path& from) {
    const auto& g = globals();
    std::error_code ec;
    if (fs::create_directories(g.modelsDir, ec); ec)
        throw Gen::Failure("Could not copy the model. " + folder_failure(g.modelsDir, ec));
    Gen::copy(from, g.modelFile, static_cast<int64_t>(g.modelBytes), {});
}

void aiHas(Editor&, const Dict&, const Reply& reply) {
    reply(Dict{{"ok", true},
               {"installed", modelInstalled()},
               {"onUSB", modelOnUSB()},
               {"canDownload", ModelDL::has(kLamaKey)},
               {"bytes", globals().modelBytes}});
}

void aiPrepare(Editor&, const Dict&, const Reply& reply) {
    background([reply] {
        if (modelInstalled()) return reply(Dict{{"ok", true}});
        if (!modelOnUSB())
            return reply(Dict{{"ok", false},
                              {"missing", true},
                              {"canDownload", ModelDL::has(kLamaKey)},
                              {"bytes", globals().modelBytes}});
        try {
            copyModel(globals().modelOnUSB);
        } catch (const std::exception& e) {
            return reply(Dict{{"ok", false}, {"error", e.what()}});
        }
        platform::main_queue().post([] { Log::w("AI model copied from the USB"); });
        reply(Dict{{"ok", true}, {"copied", true}});
    });
}

void aiDownload(Editor& editor, const Dict&, const Reply& reply) {
    auto progress = progressTo(editor.shared_from_this(), kLamaKey, kCopyStep);
    background([reply, progress] {
        try {
            ModelDL::download(kLamaKey, globals().modelsDir, progress);
            reply(Dict{{"ok", true}});
        } catch (const std::exception& e) {
            const std::string what = e.what();
            if (what == "stopped") return reply(Dict{{"ok", false}, {"stopped", true}});
            reply(Dict{{"ok", false}, {"error", what}});
        }
    });
}

void aiWhere(Editor& editor, const Dict&, const Reply& reply) {
    platform::OpenPanel panel;
    panel.multiple = false;
    panel.anyType = true;
    panel.message = "Find lama_fp32.onnx (the TALVORA AI model, 208 MB - on the " + volumeName() +
                    " USB in Ossel Brume/AI model)";
    platform::desktop().show_open_panel(editor.window.get(), panel, [reply](std::vector<std::string> chosen) {
        if (chosen.empty()) return reply(Dict{{"ok", false}});
        const fs::path from = chosen.front();
        if (sizeOf(from) != static_cast<int64_t>(globals().modelBytes))
            return reply(Dict{{"ok", false}, {"error", kNotTheModel}});
        background([reply, from] {
            try {
                copyModel(from);
                reply(Dict{{"ok", true}});
            } catch (const std::exception& e) {
                reply(Dict{{"ok", false}, {"error", e.what()}});
            }
        });
    });
}

// ---- model packs

void installFrom(const std::shared_ptr<Editor>& editor, const Gen::Pack& pack, const fs::path& from,
                 const Reply& reply) {
    auto progress = progressTo(editor, pack.key, kCopyStep);
    background([&pack, from, reply, progress] {
        try {
            Gen::install(pack, from, progress);
            reply(Dict{{"ok", true}});
        } catch (const std::exception& e) {
            Log::w(pack.what + " copy failed: " + e.what());
            reply(Dict{{"ok", false}, {"msg", e.what()}});
        }
    });
}

void packDownload(const std::shared_ptr<Editor>& editor, const Gen::Pack& pack, const Reply& reply) {
    auto progress = progressTo(editor, pack.key, kPackDownloadStep);
    background([&pack, reply, progress] {
        try {
            ModelDL::download(pack.key, pack.home(), progress);
            reply(Dict{{"ok", true}, {"downloaded", true}});
        } catch (const std::exception& e) {
            const std::string what = e.what();
            if (what == "stopped") return reply(Dict{{"ok", false}, {"stopped", true}});
            Log::w(pack.what + " download failed: " + what);
            reply(Dict{{"ok", false}, {"msg", what}});
        }
    });
}

std::optional<std::string> packKey(const Dict& args) {
    const auto it = args.find("pack");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void genPrepare(Editor& editor, const Dict& args, const Reply& reply) {
    const Gen::Pack& pack = Gen::pack(packKey(args));
    if (Gen::complete(pack.usb())) return installFrom(editor.shared_from_this(), pack, pack.usb(), reply);
    if (ModelDL::has(pack.key)) return packDownload(editor.shared_from_this(), pack, reply);
    reply(Dict{{"ok", false},
               {"missing", true},
               {"msg", "The " + pack.what + " is not on the USB (Ossel Brume/AI model/" +
                           pack.usb().filename().string() + "). Plug in the " + volumeName() +
                           " USB - or find that folder."}});
}

void genWhere(Editor& editor, const Dict& args, const Reply& reply) {
    const Gen::Pack& pack = Gen::pack(packKey(args));
    platform::OpenPanel panel;
    panel.multiple = false;
    panel.folders = true;
    panel.message = "Find the \u201C" + pack.usb().filename().string() + "\u201D folder - the TALVORA " + pack.what +
                    ", on the " + volumeName() + " USB in Ossel Brume/AI model";
    std::weak_ptr<Editor> weak = editor.weak_from_this();
    platform::desktop().show_open_panel(editor.window.get(), panel, [weak, &pack, reply](std::vector<std::string> chosen) {
        if (chosen.empty()) return reply(Dict{{"ok", false}});
        const fs::path folder = chosen.front();
        if (!Gen::complete(folder))
            return reply(Dict{{"ok", false},
                              {"msg", "That folder does not hold the " + pack.what +
                                          " (model.json and the files it lists)."}});
        installFrom(weak.lock(), pack, folder, reply);
    });
}

// ---- the engine

void genStatus(Editor&, const Dict&, const Reply& reply) {
    Gen::Driver& d = Gen::driver();
    d.q.async([&d, reply] { reply(d.status()); });
}

void genWarm(Editor&, const Dict& args, const Reply& reply) {
    Gen::warm(text(args, "engine", "draw"));
    reply(Dict{{"ok", true}});
}

void genRunCommand(Editor& editor, const Dict& args, const Reply& reply) {
    std::weak_ptr<Editor> weak = editor.weak_from_this();
    genRun(args, reply, [weak](const Dict& ev) {
        if (auto e = weak.lock()) e->event(ev);
    });
}

void genFree(Editor&, const Dict&, const Reply& reply) {
    Gen::free([reply](bool ended) { reply(Dict{{"ok", ended}}); });
}

void genCancel(Editor&, const Dict&, const Reply& reply) {
    Gen::cancel();
    if (auto& stop = CloudCommands::cloudCancel()) stop();
    reply(Dict{{"ok", true}});
}

void genTranslate(Editor&, const Dict& args, const Reply& reply) {
    const std::string prompt = text(args, "text");
    background([prompt, reply] { reply(Tr::english(prompt)); });
}

}  // namespace

std::string volumeName() { return globals().modelOnUSB.parent_path().parent_path().filename().string(); }

void install(AppDelegate& delegate) {
    Bridge::define("ai.prepare", aiPrepare);
    Bridge::define("ai.has", aiHas);
    Bridge::define("ai.download", aiDownload);
    Bridge::define("ai.cancel", [](Editor&, const Dict&, const Reply& reply) {
        ModelDL::cancel();
        reply(Dict{{"ok", true}});
    });
    Bridge::define("ai.where", aiWhere);
    Bridge::define("gen.status", genStatus);
    Bridge::define("gen.prepare", genPrepare);
    Bridge::define("gen.where", genWhere);
    Bridge::define("gen.warm", genWarm);
    Bridge::define("gen.run", genRunCommand);
    Bridge::define("gen.free", genFree);
    Bridge::define("gen.cancel", genCancel);
    Bridge::define("gen.translate", genTranslate);
    delegate.hooks.genStop = [] { Gen::stop(); };
    delegate.hooks.genTidy = [] { Gen::tidy(); };
}

}  // namespace talvora::GenCommands
