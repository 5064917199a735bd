// Scheme: the "drelm" page scheme of one editor window.
//
// Every request is answered synchronously with 200 or 404, by the first rule whose path prefix
// matches: "/job/" the job's picture, "/project/<name>" a file of the job's project, "/tmp/<id>" a
// blob of the editor, "/psd/<name>" a layer picture of the job, "/sym/<name>" a symbol picture,
// "/model/lama.onnx" the inpainting model, "/pack/<key>/<name>" a file of the cut-out packs, "/fs/<name>"
// a file of the find-and-select pack, "/font/<name>" a system font, and otherwise a file of the web
// folder. Names from the page pass `safeName`; a web-folder path is served only when the file, with
// every symbolic link resolved, lies inside the web folder, and only regular files are read.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/web_view.h"

namespace talvora {

class Editor;

// What the scheme takes from services built elsewhere; an empty function serves nothing.
struct SchemeServices {
    // A symbol picture as PNG bytes at `px` pixels.
    std::function<std::optional<std::string>(const std::string& name, int px)> symbol;
    // The folder of a complete model pack by key ("cutdepth", "cuthr", the find-and-select pack "sel").
    std::function<std::optional<std::filesystem::path>(const std::string& key)> packDir;
    // A system font by PostScript name, as sfnt bytes.
    std::function<std::optional<std::string>(const std::string& name)> font;
    // Prepares picture file bytes for the page: (bytes, media type), or nothing.
    std::function<std::optional<std::pair<std::string, std::string>>(const std::string& bytes,
                                                                      const std::string& ext)>
        forWeb;
};

class Scheme : public platform::SchemeHandler {
public:
    Scheme();  // serves `webFolder()`
    explicit Scheme(std::filesystem::path web) : web(std::move(web)) {}

    std::weak_ptr<Editor> editor;
    std::filesystem::path web;

    platform::SchemeResponse answer(const std::string& path) override;

    // The folder of the page's files for every new Scheme (set by the program at start).
    static std::filesystem::path& webFolder();
    static SchemeServices& services();
    // The media type of a web-folder file by its extension, exactly as written.
    static std::string typeOf(const std::filesystem::path& file);
};

// Percent-decodes `text` once; nothing when an escape is malformed or decodes to a NUL byte.
std::optional<std::string> percentDecode(const std::string& text);

}  // namespace talvora
