#include "documents/saving/psd_save.h"

#include <cctype>
#include <cerrno>
#include <new>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "documents/layered/psd_writer.h"
#include "documents/saving/layer_list.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "shell/base/args.h"
#include "shell/base/atomic_file.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/bridge.h"
#include "shell/document_commands.h"
#include "shell/opening.h"

namespace talvora::PSDSave {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultName = "Picture.psd";

bool inside(const fs::path& path, const fs::path& root) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing "/" of the root
        if (p == path.end() || *p != *r) return false;
    }
    return p != path.end();
}

// The temporary folders a developer path may lie in, their links resolved.
std::vector<fs::path> tempRoots() {
    std::vector<fs::path> roots;
    std::error_code ec;
    for (const char* t : {static_cast<const char*>("/tmp"), static_cast<const char*>(std::getenv("TMPDIR"))}) {
        if (!t || t[0] != '/') continue;
        fs::path r = fs::canonical(t, ec);
        if (!ec) roots.push_back(r);
    }
    return roots;
}

// The layers and destination one save works on.
struct Work {
    LayerList::Arrival in;
    double ppi = 72;
    fs::path file;
};

bool isPsdName(const fs::path& file) {
    std::string ext = file.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".psd";
}

std::string sizeInKB(uintmax_t bytes) { return std::to_string(bytes / 1024) + " KB"; }

// Converts the layers, builds the file and writes it; replies once.
void build(const Work& work, const Reply& reply) {
    const auto start = std::chrono::steady_clock::now();
    auto converted = LayerList::convert(work.in);
    if (auto* why = std::get_if<std::string>(&converted)) return reply(fail(*why));
    auto& got = std::get<LayerList::Converted>(converted);
    const PSD::Bytes bytes = PSD::write(work.in.w, work.in.h, got.layers, got.merged, work.ppi);
    if (auto error = write_atomically(work.file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        return reply(fail("Could not save: " + *error));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    platform::main_queue().post([file = work.file] { DocumentCommands::noteSaved(file); });
    const std::string name = work.file.filename().string();
    Log::w("saved " + name + ": " + std::to_string(got.layers.size()) + " layer(s), " + std::to_string(work.in.w) + "x" +
           std::to_string(work.in.h) + ", " + sizeInKB(bytes.size()) + " in " + std::to_string(ms.count()) + " ms");
    reply(Dict{{"ok", true}, {"path", name}, {"full", work.file.string()}});
}

// The save's work, off the main thread; a picture too large for this machine's memory fails the save.
void run(std::shared_ptr<Work> work, Reply reply) {
    std::thread([work = std::move(work), reply = std::move(reply)] {
        try {
            build(*work, reply);
        } catch (const std::bad_alloc&) {
            reply(fail("Could not save: " + error_sentence(ENOMEM)));
        }
    }).detach();
}

void savePSD(Editor& e, const Dict& args, const Reply& reply) {
    auto arrived = LayerList::arrival(args);
    if (!arrived) return reply(fail(LayerList::kNothingToSave));
    auto work = std::make_shared<Work>(Work{std::move(*arrived), LayerList::ppi(args), {}});
    auto to = [work, reply](fs::path file) {
        work->file = std::move(file);
        run(work, reply);
    };

    if (auto path = Args::location(args, "path")) {
        // A full path replaces only a Photoshop file that a save of this run wrote.
        const fs::path file = *path;
        if (!isPsdName(file))
            return reply(fail("A Photoshop document is saved under the extension .psd, not as \u201c" +
                              file.filename().string() + "\u201d."));
        if (auto foreign = DocumentCommands::foreignFile(file)) return reply(fail(*foreign));
        return to(file);
    }
    if (auto dir = Args::filled(args, "dir")) {
        std::string name = Editor::fileSafe(Args::text(args, "name").value_or(kDefaultName));
        if (name.empty() || name == "." || name == "..") name = kDefaultName;
        const fs::path file = fs::path(*dir) / name;
        if (Args::flag(args, "replace")) return to(file);
        return e.confirmReplace(file, [to, reply, file](bool ok) {
            if (!ok) return reply(Dict{{"ok", false}, {"cancelled", true}});
            to(file);
        });
    }
    if (auto dev = devDestination(args)) return to(*dev);
    if (!e.window) return reply(Dict{{"ok", false}});
    platform::SaveChooser chooser;
    chooser.name = Args::text(args, "name").value_or(kDefaultName);
    chooser.types = {platform::FileType{"Photoshop document", "", "psd"}};
    chooser.folder = Opening::chooserFolder(&e);
    platform::files().save_chooser(*e.window, chooser, [to, reply](std::optional<fs::path> file) {
        if (!file) return reply(Dict{{"ok", false}});
        Opening::chooserUsed(*file);
        to(*file);
    });
}

}  // namespace

std::optional<fs::path> devDestination(const Dict& args) {
    if (!is_dev_build()) return std::nullopt;
    auto path = Args::location(args, "devPath");
    if (!path) return std::nullopt;
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(*path, ec);
    if (ec || file.filename().empty()) return std::nullopt;
    for (const fs::path& root : tempRoots())
        if (inside(file, root)) return file;
    return std::nullopt;
}

void install() { Bridge::define("save.psd", savePSD); }

}  // namespace talvora::PSDSave
