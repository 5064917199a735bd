#include "shell/document_commands.h"

#include <algorithm>
#include <set>

#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/services.h"
#include "shell/base/args.h"
#include "shell/base/atomic_file.h"
#include "shell/base/base64.h"
#include "shell/base/globals.h"
#include "shell/bridge.h"
#include "shell/img.h"

namespace talvora::DocumentCommands {

namespace fs = std::filesystem;
using platform::services;

namespace {

const Dict kOk = Dict{{"ok", true}};


std::set<fs::path>& writtenThisRun() {
    static std::set<fs::path> files;
    return files;
}

fs::path resolved(const fs::path& file) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(file, ec);
    return ec ? file.lexically_normal() : r;
}


std::string lowerExtension(const fs::path& file) {
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// The refusal of saving `data` under `file`'s name, or nothing when the name suits the picture.
std::optional<std::string> wrongType(const fs::path& file, const std::string& data) {
    const std::vector<std::string> exts = pictureExtensions(data);
    if (exts.empty()) return std::string(kNotAPictureToSave);
    if (std::find(exts.begin(), exts.end(), lowerExtension(file)) != exts.end()) return std::nullopt;
    std::string upper = exts[0];
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    return "A " + upper + " picture is saved under the extension ." + exts[0] + ", not as \u201c" +
           file.filename().string() + "\u201d.";
}

Dict savedReply(const fs::path& file, const std::string& folderForName) {
    return Dict{{"ok", true},
                {"path", file.filename().string()},
                {"full", file.string()},
                {"where", services().display_name(folderForName)}};
}

// The file name for the folder route: made safe, and never a name that means a folder.
std::string folderRouteName(const std::optional<std::string>& name) {
    std::string n = Editor::fileSafe(name.value_or("Picture.png"));
    if (n.empty() || n == "." || n == "..") n = "Picture.png";
    return n;
}

void save(Editor& e, const Dict& args, const Reply& reply) {
    const std::optional<std::string> data = Args::bytes(args, "data");
    if (!data) return reply(fail(kNothingToSave));
    if (const std::optional<std::string> path = Args::location(args, "path")) {
        const fs::path file = *path;
        const std::string folder = file.parent_path().string();
        if (auto refusal = wrongType(file, *data)) return reply(fail(*refusal));
        if (auto foreign = foreignFile(file)) return reply(fail(*foreign));
        if (auto error = write_atomically(file, *data)) return reply(fail(Editor::cannotWrite(folder, *error)));
        noteSaved(file);
        return reply(savedReply(file, folder));
    }
    const std::optional<std::string> dir = Args::text(args, "dir");
    const std::optional<std::string> name = Args::text(args, "name");
    if (dir && !dir->empty()) {
        const fs::path file = fs::path(*dir) / folderRouteName(name);
        const std::string folder = *dir;
        if (auto refusal = wrongType(file, *data)) return reply(fail(*refusal));
        auto write = [reply, file, folder, data](bool ok) {
            if (!ok) return reply(Dict{{"ok", false}, {"cancelled", true}});
            if (auto error = write_atomically(file, *data)) return reply(fail(Editor::cannotWrite(folder, *error)));
            noteSaved(file);
            reply(savedReply(file, folder));
        };
        if (Args::flag(args, "replace")) return write(true);
        return e.confirmReplace(file, write);
    }
    platform::SaveChooser options;
    options.name = name.value_or("Picture.png");
    options.types = {Args::text(args, "type").value_or("") == "image/jpeg" ? platform::FileType{"JPEG picture", "image/jpeg", ""}
                                                                         : platform::FileType{"PNG picture", "image/png", ""}};
    platform::files().save_chooser(*e.window, options, [reply, data](std::optional<fs::path> file) {
        if (!file) return reply(Dict{{"ok", false}});
        if (auto error = write_atomically(*file, *data)) return reply(fail("Could not save: " + *error));
        noteSaved(*file);
        reply(Dict{{"ok", true}, {"path", file->filename().string()}});
    });
}

void saveWhere(Editor&, const Dict& args, const Reply& reply) {
    fs::path where = services().pictures_dir().value_or(globals().home);
    if (auto it = args.find("dirs"); it != args.end() && it->is_array()) {
        for (const Dict& d : *it) {
            if (!d.is_string() || d.get<std::string>().empty()) continue;
            std::error_code ec;
            if (fs::is_directory(d.get<std::string>(), ec)) {
                where = d.get<std::string>();
                break;
            }
        }
    }
    reply(Dict{{"ok", true}, {"path", where.string()}, {"name", services().display_name(where)}});
}

void pickSaveDir(Editor& e, const Dict& args, const Reply& reply) {
    platform::FolderChooser options;
    options.prompt = "Choose";
    options.message = "Choose where to save the picture";
    if (auto dir = Args::text(args, "dir"); dir && !dir->empty()) options.folder = fs::path(*dir);
    platform::files().choose_folder(*e.window, options, [reply](std::optional<fs::path> folder) {
        if (!folder) return reply(Dict{{"ok", false}});
        reply(Dict{{"ok", true}, {"path", folder->string()}, {"name", services().display_name(*folder)}});
    });
}

void copy(Editor&, const Dict& args, const Reply& reply) {
    const std::optional<std::string> png = Args::bytes(args, "png");
    if (!png) return reply(fail(kNoPicture));
    services().clipboard_set({{"image/png", *png}});
    Editor::lastCopyChange = services().clipboard_change_count();
    reply(kOk);
}

void clipboardText(Editor&, const Dict& args, const Reply& reply) {
    const std::optional<std::string> text = Args::text(args, "text");
    if (!text) return reply(fail(kNoText));
    const bool withSvg = Args::flag(args, "svg");
    platform::main_queue().post([reply, text = *text, withSvg] {
        std::vector<platform::ClipEntry> entries = {{"text/plain;charset=utf-8", text}};
        if (withSvg) entries.push_back({"image/svg+xml", text});
        services().clipboard_set(std::move(entries));
        reply(kOk);
    });
}

}  // namespace

std::vector<std::string> pictureExtensions(std::string_view b) {
    switch (Img::kind(b)) {
        case PictureKind::Png: return {"png"};
        case PictureKind::Jpeg: return {"jpg", "jpeg"};
        case PictureKind::Webp: return {"webp"};
        case PictureKind::Tiff: return {"tiff", "tif"};
        case PictureKind::Gif: return {"gif"};
        default: return {};
    }
}

bool wroteThisRun(const fs::path& file) { return writtenThisRun().count(resolved(file)) > 0; }

void noteWritten(const fs::path& file) { writtenThisRun().insert(resolved(file)); }

void noteSaved(const fs::path& file) {
    noteWritten(file);
    if (onSaved()) onSaved()(file);
}

std::optional<std::string> foreignFile(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec)) || wroteThisRun(file)) return std::nullopt;
    return "\u201c" + file.filename().string() + "\u201d already exists in \u201c" +
           services().display_name(file.parent_path()) +
           "\u201d and TALVORA did not write it: choose another name or folder.";
}

std::function<void(const fs::path&)>& onSaved() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

void install() {
    Bridge::define("save", save);
    Bridge::define("save.where", saveWhere);
    Bridge::define("save.pickDir", pickSaveDir);
    Bridge::define("copy", copy);
    Bridge::define("clipboard.text", clipboardText);
}

}  // namespace talvora::DocumentCommands
