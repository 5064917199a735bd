#include "documents/saving/layered_saving.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "documents/layered/layer_archive.h"
#include "documents/layered/layered_pdf.h"
#include "documents/layered/layered_tiff.h"
#include "documents/saving/layer_list.h"
#include "documents/saving/psd_save.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/services.h"
#include "shell/base/args.h"
#include "shell/base/atomic_file.h"
#include "shell/base/base64.h"
#include "shell/base/log.h"
#include "shell/bridge.h"
#include "shell/document_commands.h"
#include "shell/opening.h"

namespace talvora::LayeredSaving {

namespace fs = std::filesystem;

namespace {

// Everything the work thread needs, copied from the command.
struct LayeredJob {
    LayerList::Arrival in;
    bool pdf = true;
    std::string title = "Picture";
    double ppi = 72;
    std::optional<std::string> manifest;
    LayersFile::Files files;
    fs::path tiff;
    std::string where;  // the display name of the TIFF's folder
};

std::string kilobytes(size_t bytes) { return std::to_string(bytes / 1024) + " KB"; }

bool somethingAt(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The page's project: its manifest text, and its files when every value is a text (undecodable ones
// are left out).
void readProject(const Dict& args, LayeredJob& job) {
    auto project = args.find("project");
    if (project == args.end() || !project->is_object()) return;
    job.manifest = Args::text(*project, "manifest");
    auto files = project->find("files");
    if (files == project->end() || !files->is_object()) return;
    for (const auto& [name, value] : files->items())
        if (!value.is_string()) return;
    for (const auto& [name, value] : files->items()) {
        if (auto bytes = base64Decode(value.get<std::string>())) job.files.emplace(name, PSD::Bytes(bytes->begin(), bytes->end()));
    }
}

std::string_view view(const PSD::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void work(LayeredJob job, Reply reply) {
    const auto start = std::chrono::steady_clock::now();
    auto converted = LayerList::convert(job.in);
    if (auto* why = std::get_if<std::string>(&converted)) return reply(fail(*why));
    const LayerList::Converted& doc = std::get<LayerList::Converted>(converted);
    const int w = job.in.w, h = job.in.h;
    const double ppi = job.ppi;

    std::optional<PSD::Bytes> archive;
    if (job.manifest) archive = LayersFile::archive(*job.manifest, job.files);
    std::optional<std::span<const uint8_t>> carried;
    if (archive) carried = std::span<const uint8_t>(*archive);
    const auto tiff = LayersFile::tiff(w, h, doc.layers, doc.merged, ppi, carried);
    if (!tiff) return reply(fail("Could not save: The layered TIFF would be larger than the 4 GB a TIFF file can hold."));

    const fs::path pdfFile = companionPdf(job.tiff);
    const bool writePdf = job.pdf || somethingAt(pdfFile);
    if (auto error = write_atomically(job.tiff, view(*tiff))) return reply(fail("Could not save: " + *error));
    std::optional<PSD::Bytes> pdf;
    if (writePdf) {
        pdf = LayersFile::pdf(w, h, doc.layers, ppi, job.title);
        if (auto error = write_atomically(pdfFile, view(*pdf))) return reply(fail("Could not save: " + *error));
    }

    platform::main_queue().post([tiff = job.tiff, pdfFile, wrotePdf = pdf.has_value()] {
        if (wrotePdf) DocumentCommands::noteWritten(pdfFile);
        DocumentCommands::noteSaved(tiff);
    });
    std::string names = job.tiff.filename().string();
    if (pdf) names += " + " + pdfFile.filename().string();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string line = "saved Layers " + names + ": " + std::to_string(doc.layers.size()) + " layer(s), " +
                       std::to_string(w) + "x" + std::to_string(h) + ", tif " + kilobytes(tiff->size());
    if (pdf) line += ", pdf " + kilobytes(pdf->size());
    line += ", project " + kilobytes(archive ? archive->size() : 0) + ", in " + std::to_string(ms.count()) + " ms";
    Log::w(line);
    reply(Dict{{"ok", true}, {"path", names}, {"full", job.tiff.string()}, {"where", job.where}});
}

void start(LayeredJob job, const fs::path& tiff, const Reply& reply) {
    job.tiff = tiff;
    job.where = platform::services().display_name(tiff.parent_path());
    // A picture too large for this machine's memory fails the save.
    std::thread([job = std::move(job), reply]() mutable {
        try {
            work(std::move(job), reply);
        } catch (const std::bad_alloc&) {
            reply(fail("Could not save: " + error_sentence(ENOMEM)));
        }
    }).detach();
}

const Dict kCancelled = Dict{{"ok", false}, {"cancelled", true}};

}  // namespace

fs::path companionPdf(const fs::path& tiff) {
    fs::path pdf = tiff;
    return pdf.replace_extension(".pdf");
}

void save(Editor& editor, const Dict& args, const Reply& reply) {
    auto in = LayerList::arrival(args);
    if (!in) return reply(fail(LayerList::kNothingToSave));
    LayeredJob job;
    job.in = std::move(*in);
    auto pdf = args.find("pdf");
    job.pdf = !(pdf != args.end() && pdf->is_boolean() && !pdf->get<bool>());
    job.title = Args::text(args, "title").value_or("Picture");
    job.ppi = LayerList::ppi(args);
    readProject(args, job);
    const std::string name = Args::text(args, "name").value_or("Picture.tif");

    if (auto path = Args::location(args, "path")) {
        // A full path replaces only files that a save of this run wrote.
        const fs::path pdfFile = companionPdf(*path);
        for (const fs::path& file : {fs::path(*path), pdfFile})
            if (auto foreign = DocumentCommands::foreignFile(file)) return reply(fail(*foreign));
        return start(std::move(job), *path, reply);
    }
    if (auto dir = Args::filled(args, "dir")) {
        std::string safe = Editor::fileSafe(name);
        if (safe.empty() || safe == "." || safe == "..") safe = "Picture.tif";
        const fs::path tiff = fs::path(*dir) / safe;
        if (Args::flag(args, "replace")) return start(std::move(job), tiff, reply);
        auto shared = std::make_shared<LayeredJob>(std::move(job));
        Editor* e = &editor;
        return editor.confirmReplace(tiff, [e, shared, tiff, reply](bool yes) {
            if (!yes) return reply(kCancelled);
            const fs::path pdfFile = companionPdf(tiff);
            if (!shared->pdf || !somethingAt(pdfFile)) return start(std::move(*shared), tiff, reply);
            e->confirmReplace(pdfFile, [shared, tiff, reply](bool again) {
                if (!again) return reply(kCancelled);
                start(std::move(*shared), tiff, reply);
            });
        });
    }
    if (auto dev = PSDSave::devDestination(args)) return start(std::move(job), *dev, reply);
    if (!editor.window) return reply(Dict{{"ok", false}});
    platform::SaveChooser chooser;
    chooser.name = name;
    chooser.types = {platform::FileType{"TIFF picture", "image/tiff", ""}};
    chooser.create_folders = true;
    chooser.confirm_replace = true;
    chooser.folder = Opening::chooserFolder(&editor);
    auto shared = std::make_shared<LayeredJob>(std::move(job));
    platform::files().save_chooser(*editor.window, chooser, [shared, reply](std::optional<fs::path> file) {
        if (!file) return reply(Dict{{"ok", false}});
        Opening::chooserUsed(*file);
        start(std::move(*shared), *file, reply);
    });
}

void install() { Bridge::define("save.layers", save); }

}  // namespace talvora::LayeredSaving
