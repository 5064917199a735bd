#include "shell/opening.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "documents/layered/psd_reader.h"
#include "platform/main_queue.h"
#include "shell/app_delegate.h"
#include "shell/base/base64.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/read_file.h"
#include "shell/base/serial_queue.h"
#include "shell/bridge.h"
#include "shell/handover.h"
#include "shell/img.h"
#include "shell/open_files.h"
#include "shell/recent.h"
#include "shell/scheme.h"

namespace talvora {

namespace fs = std::filesystem;
using platform::desktop;

namespace {

bool in_all(const Editor* e) {
    for (const auto& x : Editor::all())
        if (x.get() == e) return true;
    return false;
}

std::optional<std::string> read_bytes(const fs::path& p) {
    return read_regular_bytes(p, static_cast<size_t>(Job::kMaxFileBytes));
}

// A picture for the page from a file's bytes; nothing for a Photoshop file over the opening budget
// (its merged picture would be decoded here, on the main thread).
std::optional<std::pair<std::string, std::string>> picture_for_page(const std::string& bytes, const std::string& ext) {
    if (Img::kind(bytes) == PictureKind::Psd &&
        PSD::overBudget(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())))
        return std::nullopt;
    return Img::forWeb(bytes, ext);
}

std::string ext_of(const fs::path& p) {
    const std::string e = p.extension().string();
    return e.empty() ? e : e.substr(1);
}

fs::path file_of(const std::string& url) {
    if (url.starts_with("file://")) {
        auto a = parse_address(url);
        std::string path = url.substr(7);
        if (const size_t slash = path.find('/'); slash != std::string::npos) path = path.substr(slash);
        if (auto decoded = percentDecode(path)) return *decoded;
        return {};
    }
    if (url.starts_with("/")) return url;
    return {};
}

void startTool(Editor& e, const std::string& tool) {
    if (!tool.empty()) e.js(tool_start_script(tool));
}

void bringForward(Editor& e) {
    e.window->make_key_and_order_front();
    desktop().activate();
}

void handoverSlide(const Address& a) {
    const std::string key = slide_key(a);
    for (const auto& e : Editor::all()) {
        if (e->job && slide_key(*e->job) == key) {
            bringForward(*e);
            startTool(*e, tool_value(a));
            return;
        }
    }
    auto job = slide_job(a);
    if (auto empty = Editor::emptyOne(nullptr)) {
        empty->load(job);
    } else {
        auto e = Editor::create(job);
        e->startGrab();
    }
}

void handoverDocument(Handover kind, const Address& a) {
    if (kind == Handover::Scrivo && !scrivo_link_ok(a)) {
        Opening::tell({kScrivoRefused});
        return;
    }
    const std::string path = a.value("file");
    if (!path.empty()) {
        for (const auto& e : Editor::all()) {
            if (e->job && e->job->wordFile == path) {
                bringForward(*e);
                return;
            }
        }
    }
    auto [job, message] = Job::file(path);
    if (!job) {
        Opening::tell({document_unreadable(kind, message)});
        return;
    }
    fill_document_job(*job, kind, a);
    if (auto empty = Editor::emptyOne(nullptr))
        empty->load(job);
    else
        Editor::create(job);
    desktop().activate();
    Log::w(job->mode + ": " + job->name + " from " + a.value("doc"));
}

void testHook(const Address& a) {
    std::string script;
    if (const std::string file = a.value("file"); !file.empty())
        script = read_bytes(file).value_or("");
    else
        script = a.value("js");
    auto e = AppDelegate::front();
    if (!e) {
        Log::w("test: no editor");
        return;
    }
    e->web->call_async(script, Dict::object(), [](platform::ScriptResult r) {
        if (r.ok)
            Log::w("test: " + (r.value.is_string() ? r.value.get<std::string>() : r.value.dump()));
        else
            Log::w("test error: " + r.error);
    });
}

void bringApplicationForward() {
    if (Editor::all().empty()) {
        Editor::create(nullptr);
        return;
    }
    bringForward(*Editor::all().back());
}

void refreshRecentMenu() {
    if (AppDelegate::shared) AppDelegate::shared->refreshMenu();
}

// --- page commands ---------------------------------------------------------------------------------

void openCommand(Editor& e, const Dict& args, const Reply& reply) {
    auto flag = [&](const char* k) { return args.contains(k) && args[k].is_boolean() && args[k].get<bool>(); };
    std::optional<std::string> message;
    if (args.contains("message") && args["message"].is_string()) message = args["message"].get<std::string>();
    e.openFiles(flag("layer"), flag("one"), message, flag("folders"), reply);
}

void openDataCommand(Editor& e, const Dict& args, const Reply& reply) {
    std::optional<std::string> bytes;
    if (args.contains("png") && args["png"].is_string()) bytes = base64DecodeData(args["png"].get<std::string>());
    std::optional<Bitmap> picture = bytes ? Img::cg(*bytes) : std::nullopt;
    if (!picture) {
        reply(fail(Opening::kBadPictureData));
        return;
    }
    auto job = std::make_shared<Job>();
    job->mode = "file";
    job->image = std::move(*bytes);
    job->mime = "image/png";
    job->px = {double(picture->w), double(picture->h)};
    const std::string name = args.contains("name") && args["name"].is_string() ? args["name"].get<std::string>() : "";
    job->name = name.empty() ? "Untitled" : name;
    if (args.contains("then") && args["then"].is_object()) job->then = args["then"];
    job->ppi = args.contains("ppi") && args["ppi"].is_number() ? args["ppi"].get<double>() : 0;
    if (auto other = Editor::emptyOne(&e))
        other->load(job);
    else
        Editor::create(job);
    reply(Dict{{"ok", true}});
}

void pasteCommand(Editor& e, const Dict&, const Reply& reply) { e.paste(reply); }

void recentListCommand(Editor&, const Dict&, const Reply& reply) {
    reply(Dict{{"ok", true}, {"files", Recent::web()}});
}

void recentOpenCommand(Editor& e, const Dict& args, const Reply& reply) {
    const std::string path = args.contains("path") && args["path"].is_string() ? args["path"].get<std::string>() : "";
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) {
        reply(fail(Opening::kNotThere));
        return;
    }
    std::shared_ptr<Editor> self;
    for (const auto& x : Editor::all())
        if (x.get() == &e) self = x;
    Opening::openFiles({fs::path(path)}, self, [reply](const std::vector<std::string>& failures) {
        reply(Dict{{"ok", failures.empty()}, {"failed", failures}, {"files", Recent::web()}});
    });
}

void recentClearCommand(Editor&, const Dict&, const Reply& reply) {
    Recent::clear();
    refreshRecentMenu();
    reply(Dict{{"ok", true}, {"files", Dict::array()}});
}

}  // namespace

// --- Editor: reading, choosing and pasting pictures --------------------------------------------------

void Editor::read(const fs::path& file, std::function<void(std::optional<std::string>)> done) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    const int64_t bytes = ec ? 0 : static_cast<int64_t>(size);
    const std::string name = file.filename().string();
    reading = Dict{{"name", name}, {"bytes", bytes}, {"step", "read"}, {"k", 0}, {"n", bytes}};
    setTitle(name);
    say(*reading);
    window->make_key_and_order_front();
    desktop().activate();
    const auto start = std::chrono::steady_clock::now();
    std::weak_ptr<Editor> weak = weak_from_this();
    readQ().async([weak, file, name, start, done = std::move(done)]() mutable {
        auto [job, message] = Job::file(file, [weak](const std::string& stage, int64_t k, int64_t n) {
            platform::main_queue().post([weak, stage, k, n] {
                auto e = weak.lock();
                if (!e || !e->reading) return;  // the read has ended
                (*e->reading)["step"] = stage;
                (*e->reading)["k"] = k;
                (*e->reading)["n"] = n;
                e->say(*e->reading);
            });
        }, [weak] { return weak.expired(); });  // a tab closed meanwhile calls off a PDF page's drawing
        platform::main_queue().post([weak, file, name, start, job = std::move(job), message = std::move(message),
                                     done = std::move(done)]() mutable {
            auto e = weak.lock();
            if (e) e->reading.reset();
            if (!e || !in_all(e.get())) {
                Log::w("open " + name + ": its tab was closed first");
                if (done) done(std::nullopt);
                return;
            }
            if (job) {
                Recent::add(file);
                refreshRecentMenu();
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                Log::w("open " + name + ": read in " + std::to_string(ms) + " ms (off the main thread)");
                if (!e->waiters.empty()) {
                    e->adopt(job);
                    auto waiting = std::move(e->waiters);
                    e->waiters.clear();
                    for (auto& w : waiting) w(e->jobReply());
                } else {
                    e->load(job);
                }
                if (done) done(std::nullopt);
                return;
            }
            e->say(Dict{{"done", true}, {"error", message.value_or("")}});
            e->setTitle(std::nullopt);
            auto waiting = std::move(e->waiters);
            e->waiters.clear();
            for (auto& w : waiting) w(e->jobReply());
            if (done) done(message && !message->empty() ? *message : name + " could not be read.");
        });
    });
}

void Editor::openFiles(bool asLayers, bool one, const std::optional<std::string>& message, bool folders, Reply reply) {
    platform::OpenPanel panel;
    panel.multiple = !one;
    panel.folders = folders;
    if (folders) panel.confirm = "Add";
    panel.message = open_panel_message(asLayers, one, message ? &*message : nullptr);
    panel.folder = Opening::chooserFolder(this);
    std::weak_ptr<Editor> weak = weak_from_this();
    desktop().show_open_panel(window.get(), panel, [weak, asLayers, one, folders, reply](std::vector<std::string> chosen) {
        auto e = weak.lock();
        if (!e || chosen.empty()) {
            reply(Dict{{"ok", false}});
            return;
        }
        Opening::chooserUsed(chosen.front(), folders && fs::is_directory(chosen.front()));
        std::vector<fs::path> items(chosen.begin(), chosen.end());
        if (!asLayers && !one) {
            const size_t count = items.size();
            Opening::openFiles(items, e, [reply, count](const std::vector<std::string>& failures) {
                reply(tabs_reply(count, failures));
            });
            return;
        }
        // The pictures are read and decoded (a PDF page drawn) on the reading queue, off the main thread.
        Editor::readQ().async([weak, items = std::move(items), folders, reply] {
            struct Shown {
                std::string bytes, type, name;
            };
            auto shown = std::make_shared<std::vector<Shown>>();
            for (const auto& f : expand_chosen(items, folders)) {
                auto bytes = read_bytes(f);
                if (!bytes) continue;
                auto web = picture_for_page(*bytes, ext_of(f));
                if (!web) continue;
                shown->push_back({std::move(web->first), std::move(web->second), f.filename().string()});
            }
            platform::main_queue().post([weak, shown, reply] {
                auto e = weak.lock();
                if (!e) return reply(Dict{{"ok", false}});
                Dict files = Dict::array();
                for (Shown& s : *shown) files.push_back(Dict{{"url", e->blob(std::move(s.bytes), std::move(s.type))}, {"name", s.name}});
                if (files.empty()) return reply(fail(kNotAPicture));
                reply(Dict{{"ok", true}, {"files", files}, {"url", files[0]["url"]}, {"name", files[0]["name"]}});
            });
        });
    });
}

void Editor::paste(Reply reply) {
    std::weak_ptr<Editor> weak = weak_from_this();
    desktop().read_pasteboard([weak, reply](platform::Pasteboard board) {
        auto e = weak.lock();
        if (!e) {
            reply(Dict{{"ok", false}});
            return;
        }
        std::optional<std::pair<std::string, std::string>> main;
        std::string name;
        Dict more = Dict::array();
        for (size_t i = 0; i < board.files.size() && i < 6; ++i) {
            const fs::path f = board.files[i];
            auto bytes = read_bytes(f);
            if (!bytes) continue;
            auto web = picture_for_page(*bytes, ext_of(f));
            if (!web) continue;
            if (!main) {
                main = std::move(web);
                name = f.filename().string();
            } else {
                const std::string url = e->blob(std::move(web->first), std::move(web->second));
                more.push_back(Dict{{"url", url}, {"name", f.filename().string()}});
            }
        }
        if (!main) {
            if (board.png) main = std::make_pair(*board.png, std::string("image/png"));
            else if (board.jpeg) main = std::make_pair(*board.jpeg, std::string("image/jpeg"));
            else if (board.tiff) main = Img::forWeb(*board.tiff, "tiff");
            else if (board.pdf) main = Img::forWeb(*board.pdf, "pdf");
            if (!main) {
                reply(Dict{{"ok", false}});
                return;
            }
        }
        Dict d{{"ok", true},
               {"url", e->blob(std::move(main->first), std::move(main->second))},
               {"fromUs", board.change_count == Editor::lastCopyChange}};
        if (!name.empty()) d["name"] = name;
        if (!more.empty()) d["more"] = more;
        reply(d);
    });
}

// --- the application's side --------------------------------------------------------------------------

namespace Opening {

void openFiles(const std::vector<fs::path>& files, std::shared_ptr<Editor> into, Failures done) {
    if (files.empty()) {
        if (done) done({});
        return;
    }
    auto batch = std::make_shared<OpenBatch>(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        std::shared_ptr<Editor> target;
        bool fresh = false;
        if (i == 0 && into && in_all(into.get()) && !into->job && !into->docOpen && !into->dirty && !into->grabbing &&
            !into->reading) {
            target = into;
        } else if (i == 0) {
            target = Editor::emptyOne(nullptr);
        }
        if (!target) {
            target = Editor::create(nullptr);
            fresh = true;
        }
        std::weak_ptr<Editor> weak = target;
        target->read(files[i], [batch, weak, fresh, done](std::optional<std::string> failure) {
            if (failure) {
                batch->failed(*failure);
                auto e = weak.lock();
                if (fresh && e && in_all(e.get()) && Editor::all().size() > 1) {
                    e->force = true;
                    e->window->close();
                }
            } else {
                batch->succeeded();
            }
            if (!batch->finished()) return;
            if (const std::string line = batch->log_line(); !line.empty()) Log::w(line);
            if (done) done(batch->failures());
        });
    }
}

void openURLs(const std::vector<std::string>& urls) {
    std::vector<fs::path> files;
    for (const auto& u : urls)
        if (fs::path f = file_of(u); !f.empty()) files.push_back(f);
    if (!files.empty()) openFiles(files, nullptr, [](const std::vector<std::string>& failures) {
            if (!failures.empty()) tell(failures);
        });
    for (const auto& u : urls) {
        if (!file_of(u).empty()) continue;
        auto a = parse_address(u);
        if (!a) continue;
        switch (handover_of(*a, is_dev_build())) {
            case Handover::Slide: handoverSlide(*a); break;
            case Handover::Word:
            case Handover::Scrivo: handoverDocument(handover_of(*a, is_dev_build()), *a); break;
            case Handover::Test: testHook(*a); break;
            case Handover::Forward: bringApplicationForward(); break;
            case Handover::Ignore: break;
        }
    }
}

void openImageFile(const fs::path& file) {
    openFiles({file}, nullptr, [](const std::vector<std::string>& f) {
        if (!f.empty()) tell(f);
    });
}

void openDocument() {
    platform::OpenPanel panel;
    panel.message = "Choose one or more pictures - each opens in a tab of its own";
    auto front = AppDelegate::front();
    panel.folder = chooserFolder(front.get());
    desktop().show_open_panel(front ? front->window.get() : nullptr, panel, [](std::vector<std::string> chosen) {
        if (chosen.empty()) return;
        chooserUsed(chosen.front());
        openFiles(std::vector<fs::path>(chosen.begin(), chosen.end()), AppDelegate::front(),
                  [](const std::vector<std::string>& f) {
                      if (!f.empty()) tell(f);
                  });
    });
}

void openRecent(const std::string& path) {
    if (path.empty()) return;
    openFiles({fs::path(path)}, AppDelegate::front(), [](const std::vector<std::string>& f) {
        if (!f.empty()) tell(f);
    });
}

namespace {

std::optional<fs::path>& lastChooserFolder() {
    static std::optional<fs::path> folder;
    return folder;
}

}  // namespace

std::optional<fs::path> chooserFolder(const Editor* editor) {
    std::error_code ec;
    if (editor && editor->job && editor->job->mode == "file" && !editor->job->srcDir.empty() &&
        fs::is_directory(editor->job->srcDir, ec))
        return fs::path(editor->job->srcDir);
    if (const auto& last = lastChooserFolder(); last && fs::is_directory(*last, ec)) return last;
    return std::nullopt;
}

void chooserUsed(const fs::path& chosen, bool folder) {
    const fs::path where = folder ? chosen : chosen.parent_path();
    if (!where.empty()) lastChooserFolder() = where;
}

void tell(const std::vector<std::string>& failures) {
    if (failures.empty()) return;
    const AlertText text = failures_alert(failures);
    platform::Alert alert;
    alert.message = text.message;
    alert.informative = text.informative;
    alert.buttons = {{"OK", ""}};
    if (auto front = AppDelegate::front())
        desktop().show_sheet(*front->window, alert, [](int) {});
    else
        desktop().show_alert(alert);
}

void install(AppDelegate& delegate) {
    Bridge::define("open", openCommand);
    Bridge::define("open.data", openDataCommand);
    Bridge::define("paste", pasteCommand);
    Bridge::define("recent.list", recentListCommand);
    Bridge::define("recent.open", recentOpenCommand);
    Bridge::define("recent.clear", recentClearCommand);
    delegate.hooks.openDocument = openDocument;
    delegate.hooks.openRecent = openRecent;
    delegate.hooks.clearRecent = [] {
        Recent::clear();
        refreshRecentMenu();
    };
    delegate.hooks.recentList = [] {
        std::vector<fs::path> out;
        for (const auto& p : Recent::list()) out.emplace_back(p);
        return out;
    };
    delegate.hooks.openURLs = openURLs;
    Scheme::services().forWeb = [](const std::string& bytes, const std::string& ext) { return Img::forWeb(bytes, ext); };
}

}  // namespace Opening

}  // namespace talvora
