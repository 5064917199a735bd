#include "services/files/files.h"
#include "services/files/pictures.h"

#include <string>

#include "platform/files.h"
#include "platform/services.h"
#include "shell/base/args.h"
#include "shell/base/atomic_file.h"

namespace talvora::FileX {

namespace fs = std::filesystem;

namespace {

const Dict kCancelled = Dict{{"ok", false}, {"cancelled", true}};

bool something_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The name a written file gets: made safe, and never one that names a folder ("." or "..").
std::string file_name(const Dict& args) {
    std::string name = Editor::fileSafe(Args::filled(args, "name").value_or("Picture.png"));
    return name == "." || name == ".." ? "Picture.png" : name;
}

void write_to(const fs::path& target, const std::string& bytes, const Reply& reply) {
    const fs::path folder = target.parent_path();
    if (auto error = write_atomically(target, bytes)) return reply(fail(Editor::cannotWrite(folder.string(), *error)));
    reply(Dict{{"ok", true},
               {"path", target.filename().string()},
               {"full", target.string()},
               {"dir", folder.string()},
               {"where", platform::services().display_name(folder)},
               {"bytes", bytes.size()}});
}

}  // namespace

std::optional<fs::path> uniqueURL(const fs::path& file) {
    if (!something_at(file)) return file;
    const fs::path folder = file.parent_path();
    const std::string stem = file.stem().string(), ext = file.extension().string();
    for (int n = 2; n <= 99999; ++n) {
        const fs::path candidate = folder / (stem + " " + std::to_string(n) + ext);
        if (!something_at(candidate)) return candidate;
    }
    return std::nullopt;
}

void write(const Dict& args, const Reply& reply, Editor& editor) {
    const std::optional<std::string> data = Args::bytes(args, "data");
    if (!data) return reply(fail(kNothingToWrite));
    const std::string name = file_name(args);
    if (auto path = Args::location(args, "path")) return write_to(fs::path(*path), *data, reply);

    const std::optional<std::string> dir = Args::location(args, "dir");
    if (Args::flag(args, "ask") || !dir) {
        platform::SaveChooser chooser;
        chooser.name = name;
        if (const std::string ext = fs::path(name).extension().string(); ext.size() > 1)
            chooser.types = {platform::FileType{"", "", ext.substr(1)}};
        if (dir) chooser.folder = fs::path(*dir);
        // The chooser asks before it hands back a file that exists.
        platform::files().save_chooser(*editor.window, chooser, [reply, data](std::optional<fs::path> chosen) {
            if (!chosen) return reply(kCancelled);
            write_to(*chosen, *data, reply);
        });
        return;
    }

    if (Args::flag(args, "mkdirs")) {
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) return reply(fail(Editor::cannotWrite(*dir, error_sentence(ec.value()))));
    }
    fs::path target = fs::path(*dir) / name;
    if (Args::flag(args, "unique")) {
        const std::optional<fs::path> free = uniqueURL(target);
        if (!free) return reply(fail(Editor::cannotWrite(*dir, kNoFreeName)));
        return write_to(*free, *data, reply);
    }
    if (Args::flag(args, "replace")) return write_to(target, *data, reply);
    editor.confirmReplace(target, [reply, target, data](bool agreed) {
        if (!agreed) return reply(kCancelled);
        write_to(target, *data, reply);
    });
}

void pickFolder(const Dict& args, const Reply& reply, Editor& editor) {
    platform::FolderChooser chooser;
    chooser.prompt = Args::filled(args, "prompt").value_or("Choose");
    chooser.message = Args::filled(args, "message").value_or("Choose a folder");
    if (auto dir = Args::location(args, "dir")) chooser.folder = fs::path(*dir);
    platform::files().choose_folder(*editor.window, chooser, [reply](std::optional<fs::path> folder) {
        if (!folder) return reply(kCancelled);
        reply(Dict{{"ok", true}, {"path", folder->string()}, {"name", platform::services().display_name(*folder)}});
    });
}

void reveal(const Dict& args) {
    const std::optional<std::string> path = Args::location(args, "path");
    if (!path) return;
    std::error_code ec;
    if (fs::is_directory(*path, ec)) platform::files().open_uri(platform::file_uri(*path));
    else platform::files().reveal(*path);
}

HandlerTable handlers() {
    HandlerTable table = pictureHandlers();
    table["file.write"] = [](const Dict& args, Reply reply, Editor& e) { write(args, reply, e); };
    table["file.exists"] = [](const Dict& args, Reply reply, Editor&) {
        const std::optional<std::string> dir = Args::location(args, "dir");
        const std::string name = Editor::fileSafe(Args::text(args, "name").value_or(""));
        reply(Dict{{"ok", true}, {"exists", dir && !name.empty() && something_at(fs::path(*dir) / name)}});
    };
    table["file.pickFolder"] = [](const Dict& args, Reply reply, Editor& e) { pickFolder(args, reply, e); };
    table["file.reveal"] = [](const Dict& args, Reply reply, Editor&) {
        reveal(args);
        reply(Dict{{"ok", true}});
    };
    return table;
}

}  // namespace talvora::FileX
