#include "shell/document_commands.h"

#include <algorithm>
#include <memory>
#include <set>
#include <variant>

#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/services.h"
#include "shell/base/args.h"
#include "shell/base/atomic_file.h"
#include "shell/base/base64.h"
#include "shell/base/globals.h"
#include "shell/bridge.h"
#include "shell/img.h"
#include "shell/opening.h"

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

// A flat format the save writes, by the extensions it is saved under.
struct FlatFormat {
    const char* ext;
    const char* name;
    ImageType type;
};
constexpr FlatFormat kFlatFormats[] = {{"png", "PNG", ImageType::PNG},  {"jpg", "JPEG", ImageType::JPEG},
                                       {"jpeg", "JPEG", ImageType::JPEG}, {"webp", "WebP", ImageType::WEBP},
                                       {"tif", "TIFF", ImageType::TIFF},  {"tiff", "TIFF", ImageType::TIFF}};

const FlatFormat* flatFormat(const std::string& ext) {
    for (const FlatFormat& f : kFlatFormats)
        if (ext == f.ext) return &f;
    return nullptr;
}

// The bytes to write under `file`'s name: `data` itself when the name suits its picture type, else the
// picture re-encoded in the format the name's extension says; or the refusal.
std::variant<std::string, std::string> flatBytes(const fs::path& file, const std::string& data) {
    using Out = std::variant<std::string, std::string>;
    const std::vector<std::string> exts = pictureExtensions(data);
    if (exts.empty()) return Out(std::in_place_index<1>, kNotAPictureToSave);
    const std::string ext = lowerExtension(file);
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return Out(std::in_place_index<0>, data);
    const FlatFormat* format = flatFormat(ext);
    if (!format) return Out(std::in_place_index<1>, kFlatFormatsOffered + (" \u201c" + file.filename().string() + "\u201d has none of them."));
    std::optional<Bitmap> picture = Img::cg(data);
    if (!picture) return Out(std::in_place_index<1>, std::string(kPictureUnreadable));
    if (format->type == ImageType::JPEG) {
        // JPEG keeps no transparency: what is see-through shows white.
        for (size_t i = 0; i + 3 < picture->rgba.size(); i += 4) {
            const int a = picture->rgba[i + 3];
            for (int c = 0; c < 3; ++c)
                picture->rgba[i + c] = static_cast<uint8_t>((picture->rgba[i + c] * a + 255 * (255 - a) + 127) / 255);
            picture->rgba[i + 3] = 255;
        }
    }
    std::optional<std::string> bytes = Img::encode(*picture, format->type, 0.92);
    if (!bytes) return Out(std::in_place_index<1>, std::string("The picture could not be written as ") + format->name + ".");
    return Out(std::in_place_index<0>, std::move(*bytes));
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
        auto bytes = flatBytes(file, *data);
        if (bytes.index() == 1) return reply(fail(std::get<1>(bytes)));
        if (auto foreign = foreignFile(file)) return reply(fail(*foreign));
        if (auto error = write_atomically(file, std::get<0>(bytes))) return reply(fail(Editor::cannotWrite(folder, *error)));
        noteSaved(file);
        return reply(savedReply(file, folder));
    }
    const std::optional<std::string> dir = Args::text(args, "dir");
    const std::optional<std::string> name = Args::text(args, "name");
    if (dir && !dir->empty()) {
        const fs::path file = fs::path(*dir) / folderRouteName(name);
        const std::string folder = *dir;
        auto bytes = flatBytes(file, *data);
        if (bytes.index() == 1) return reply(fail(std::get<1>(bytes)));
        auto encoded = std::make_shared<std::string>(std::move(std::get<0>(bytes)));
        auto write = [reply, file, folder, encoded](bool ok) {
            if (!ok) return reply(Dict{{"ok", false}, {"cancelled", true}});
            if (auto error = write_atomically(file, *encoded)) return reply(fail(Editor::cannotWrite(folder, *error)));
            noteSaved(file);
            reply(savedReply(file, folder));
        };
        if (Args::flag(args, "replace")) return write(true);
        return e.confirmReplace(file, write);
    }
    // The chooser offers the format the page asked for; the name chosen there decides what is written
    // (a name without an extension gets that format's).
    const std::string type = Args::text(args, "type").value_or("");
    platform::FileType offered{"PNG picture", "image/png", ""};
    std::string fallback = "png";
    if (type == "image/jpeg") offered = {"JPEG picture", "image/jpeg", ""}, fallback = "jpg";
    else if (type == "image/webp") offered = {"WebP picture", "image/webp", ""}, fallback = "webp";
    else if (type == "image/tiff") offered = {"TIFF picture", "image/tiff", ""}, fallback = "tif";
    platform::SaveChooser options;
    options.name = name.value_or("Picture." + fallback);
    options.types = {offered};
    options.folder = Opening::chooserFolder(&e);
    platform::files().save_chooser(*e.window, options, [reply, data, fallback](std::optional<fs::path> chosen) {
        if (!chosen) return reply(Dict{{"ok", false}});
        Opening::chooserUsed(*chosen);
        fs::path file = *chosen;
        if (file.extension().empty()) file += "." + fallback;
        auto bytes = flatBytes(file, *data);
        if (bytes.index() == 1) return reply(fail(std::get<1>(bytes)));
        if (auto error = write_atomically(file, std::get<0>(bytes))) return reply(fail("Could not save: " + *error));
        noteSaved(file);
        reply(Dict{{"ok", true}, {"path", file.filename().string()}});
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
