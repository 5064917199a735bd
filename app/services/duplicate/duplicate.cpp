/*
 * Opens a copy of a document from data sent in a request, and lets development builds inspect the
 * sheet on an editor's window. duplicate() decodes the merged picture, the manifest and the files
 * into a Job, hands it to an empty editor or a new one, and then replies. devSheet() works through
 * the probe set by useSheets(), and without one it reports no sheet. Both are reached through the
 * table returned at the end.
 */
#include "services/duplicate/duplicate.h"

#include "shell/base/base64.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/text.h"
#include "shell/img.h"

namespace talvora::FileX {

namespace {

// Borrowed, not owned: whoever sets it must keep it alive while requests can arrive.
platform::SheetProbe* g_sheets = nullptr;

// A missing key and a value that is not a string give the same empty result, so callers need one
// test for both.
std::optional<std::string> dupText(const Dict& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

void useSheets(platform::SheetProbe* probe) { g_sheets = probe; }

void duplicate(const Dict& args, Reply reply, Editor& editor) {
    std::optional<std::string> merged;
    std::optional<Bitmap> picture;
    if (const auto text = dupText(args, "merged"))
        if ((merged = base64Decode(*text))) picture = Img::cg(*merged);
    Dict manifest;
    if (const auto text = dupText(args, "manifest")) manifest = parse_json(*text);
    if (!picture || !manifest.is_object()) return reply(fail(kNothingToDuplicate));

    auto job = std::make_shared<Job>();
    job->mode = "file";
    // The bytes are moved in as received, not encoded again; the decoded picture serves for
    // validation and for the size.
    job->image = std::move(*merged);
    job->mime = "image/png";
    job->px = {static_cast<double>(picture->w), static_cast<double>(picture->h)};
    const auto name = dupText(args, "name");
    job->name = name && !name->empty() ? *name : "Untitled copy";
    job->srcDir = dupText(args, "srcDir").value_or("");
    job->psd = manifest;

    const auto files = args.find("files");
    // The files are taken only if every value is a string; a single other value leaves them all
    // out, yet the duplicate still opens.
    bool allTexts = files != args.end() && files->is_object();
    if (allTexts)
        for (const auto& [k, v] : files->items()) allTexts = allTexts && v.is_string();
    if (allTexts)
        for (const auto& [k, v] : files->items()) {
            const auto safe = safeName(k);
            // From here on entries fail one by one: a name that safeName() refuses or text that is
            // not base64 skips that file alone, and the log counts those stored.
            if (!safe) continue;
            if (auto bytes = base64Decode(v.get<std::string>())) job->psdFiles[*safe] = std::move(*bytes);
        }

    const auto layers = manifest.find("layers");
    const size_t layerCount = layers != manifest.end() && layers->is_array() ? layers->size() : 0;
    const std::string logLine = "duplicate: " + job->name + ", " + std::to_string(layerCount) + " layer(s), " +
                                std::to_string(job->psdFiles.size()) + " file(s)";
    if (auto free = Editor::emptyOne(&editor)) free->load(job);
    else Editor::create(job);
    Log::w(logLine);
    reply(Dict{{"ok", true}});
}

void devSheet(const Dict& args, Reply reply, Editor& editor) {
    if (!is_dev_build()) return reply(fail(kDevBuildsOnly));
    std::optional<platform::SheetInfo> sheet;
    if (g_sheets && editor.window) sheet = g_sheets->sheet(*editor.window);
    // A missing probe, window or sheet is not an error: the reply is ok with an empty sheet type.
    if (!sheet) return reply(Dict{{"ok", true}, {"sheet", ""}});
    Dict out{{"ok", true}, {"sheet", sheet->type}, {"title", sheet->title}};
    if (sheet->kind) {
        out["kind"] = *sheet->kind;
        out["name"] = sheet->name;
        out["dir"] = sheet->dir;
    }
    Dict buttons = Dict::array();
    // Buttons without a label are left out of the reply.
    for (const std::string& b : sheet->buttons)
        if (!b.empty()) buttons.push_back(b);
    out["buttons"] = buttons;
    const auto cancel = args.find("cancel");
    if (cancel != args.end() && cancel->is_boolean() && cancel->get<bool>()) {
        // Needs no null checks, since a sheet was found only if both the probe and the window
        // exist. The reply's fields were filled beforehand, so they describe the sheet as it was
        // before cancelling.
        g_sheets->cancel(*editor.window);
        out["cancelled"] = true;
    }
    reply(out);
}

HandlerTable duplicateHandlers() {
    return {{"file.duplicate", duplicate}, {"file.devSheet", devSheet}};
}

}  // namespace talvora::FileX
