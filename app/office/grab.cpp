#include "office/round_trip.h"

#include "office/pb_snapshot.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/on_main.h"
#include "shell/base/read_file.h"
#include "shell/base/reply.h"
#include "shell/base/text.h"
#include "shell/img.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace talvora::office {

namespace fs = std::filesystem;

namespace {

bool grabStarts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::optional<std::string> clipRead(const char* type) {
    return onMain([type] { return platform::clipboard().read(type); });
}

// The office's copy reaches the clipboard through the desktop: wait (at most a few seconds) until the
// cleared clipboard offers something.
void awaitCopy() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (onMain([] { return platform::clipboard().types().empty(); })) {
        if (std::chrono::steady_clock::now() > until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The drawing's picture: the office suite's package first, then LibreOffice's own drawing.
std::optional<GvmlPicture> drawingPicture() {
    if (auto bytes = clipRead(GVML::type))
        if (auto p = GVML::parse(*bytes)) return p;
    if (auto bytes = clipRead(DrawingFormat::type)) return DrawingFormat::parse(*bytes);
    return std::nullopt;
}

bool acceptedBitmap(const std::string& ext) {
    static const char* const kExts[] = {"png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "heic", "webp"};
    return std::find_if(std::begin(kExts), std::end(kExts), [&](const char* e) { return ext == e; }) != std::end(kExts);
}

std::string f4(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.4f", v);
    return b;
}

// The picture as the slide holds it; false when the drawing's picture cannot be taken.
bool takePicture(Job& job, const GvmlPicture& p, std::string& hash) {
    if (p.svg) {
        job.image = *p.svg;
        job.mime = "image/svg+xml";
        job.origExt = "svg";
        job.svg = true;
        job.basis = "picture";
        job.frame = frameOfCrop(p.srcRect);
        job.notes.push_back(texts::kGraphicNote);
        Log::w("grab: " + job.name + " is a graphic (SVG " + std::to_string(p.svg->size() / 1024) + " KB)");
        return true;
    }
    if (!acceptedBitmap(p.ext)) return false;
    auto web = Img::forWeb(p.data, p.ext);
    if (!web) return false;
    auto decoded = Img::cg(web->first);
    if (!decoded) return false;
    job.image = std::move(web->first);
    job.mime = std::move(web->second);
    job.px = {double(decoded->w), double(decoded->h)};
    job.origExt = p.ext;
    job.basis = "picture";
    job.frame = frameOfCrop(p.srcRect);
    hash = sha(p.data);
    const double pw = job.d("pw");
    if (pw > 0) {
        const double ox = job.d("ox"), sw = job.d("sw");
        Log::w("grab: " + job.name + " " + std::to_string(decoded->w) + "x" + std::to_string(decoded->h) + " " +
               p.ext + ", srcRect l=" + f4(p.srcRect[0] / 100000) + " t=" + f4(p.srcRect[1] / 100000) +
               " r=" + f4(p.srcRect[2] / 100000) + " b=" + f4(p.srcRect[3] / 100000) +
               ", crop-model left=" + f4((pw * 0.5 - ox - sw * 0.5) / pw));
    }
    return true;
}

// The shape as the office renders it: PDF, else PNG, else TIFF.
bool takeRendering(Job& job) {
    std::optional<Bitmap> pic;
    if (auto pdf = clipRead(kPdfType)) pic = Img::renderPDF(*pdf, renderSide(job.d("sw"), job.d("sh")));
    if (!pic) {
        auto bytes = clipRead(kPngType);
        if (!bytes) bytes = clipRead(kTiffType);
        if (bytes) pic = Img::cg(*bytes);
    }
    if (!pic) return false;
    auto png = Img::encode(*pic, ImageType::PNG, 1);
    if (!png) return false;
    job.image = std::move(*png);
    job.mime = "image/png";
    job.px = {double(pic->w), double(pic->h)};
    job.basis = "shape";
    job.frame.reset();
    job.notes.push_back(texts::kDrawingNote);
    Log::w("grab: " + job.name + " is not a bitmap - using a " + std::to_string(pic->w) + "x" +
           std::to_string(pic->h) + " render of the shape");
    return true;
}

std::optional<Dict> readManifest(const fs::path& file) {
    const std::optional<std::string> text = read_regular_bytes(file, 1u << 20);
    if (!text) return std::nullopt;
    Dict d = parse_json(*text);
    if (d.is_object()) return d;
    return std::nullopt;
}

void bringBackLayers(Job& job, const std::string& hash) {
    const auto it = job.info.find("project");
    if (it == job.info.end() || it->second.empty()) return;
    const std::optional<std::string> id = safeName(it->second);
    if (!id || *id != it->second) return;
    job.projectID = *id;
    const fs::path folder = globals().projectsDir / *id;
    const std::optional<Dict> manifest = readManifest(folder / "manifest.json");
    if (!manifest) return;
    const auto applied = manifest->find("applied");
    if (!hash.empty() && !manifest->empty() && applied != manifest->end() && applied->is_string() &&
        applied->get<std::string>() == hash) {
        job.project = *manifest;
        std::error_code ec;
        job.hasOriginal = fs::exists(folder / "original.png", ec);
        const auto layers = manifest->find("layers");
        const size_t n = layers != manifest->end() && layers->is_array() ? layers->size() : 0;
        Log::w("grab: " + job.name + " - its layers were restored (" + std::to_string(n) + ")");
        return;
    }
    job.notes.push_back(texts::kChangedNote);
}

}  // namespace

std::optional<std::array<double, 4>> frameOfCrop(const std::array<double, 4>& r) {
    if (r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0) return std::nullopt;
    return std::array<double, 4>{r[0] / 100000, r[1] / 100000, 1 - r[0] / 100000 - r[2] / 100000,
                                 1 - r[1] / 100000 - r[3] / 100000};
}

double renderSide(double sw, double sh) { return std::clamp(4 * std::max(sw, sh), 1600.0, 5000.0); }

std::string grab(Job& job, OfficeControl& control) {
    if (std::optional<std::string> p = control.problem()) return p->empty() ? texts::kNoPicture : *p;
    PBRestore restore;
    // A cleared clipboard: what it offers after the macro is the office's copy, never an older picture.
    onMain([] { platform::clipboard().restore({}); });
    const std::string r = control.run("Yusk_Grab", {job.pres, job.slide, job.shape}, 90);
    if (!grabStarts(r, "OK|")) {
        const std::string sentence = grabStarts(r, "ERR|") ? r.substr(4) : r;
        return sentence.empty() ? texts::kNoPicture : sentence;
    }
    std::string_view fields(r);
    fields.remove_prefix(3);
    while (!fields.empty()) {
        const size_t tab = fields.find('\t');
        const std::string_view piece = fields.substr(0, tab);
        fields = tab == std::string_view::npos ? std::string_view() : fields.substr(tab + 1);
        const size_t eq = piece.find('=');
        if (eq != std::string_view::npos) job.info[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    const auto name = job.info.find("name");
    job.name = name != job.info.end() ? name->second : "Picture";

    awaitCopy();
    std::string hash;
    const std::optional<GvmlPicture> picture = drawingPicture();
    if (!(picture && takePicture(job, *picture, hash)) && !takeRendering(job)) return texts::kNoPicture;
    bringBackLayers(job, hash);
    const auto is1 = [&](const char* key) {
        const auto it = job.info.find(key);
        return it != job.info.end() && it->second == "1";
    };
    if (is1("linked")) job.notes.push_back(texts::kLinkedNote);
    if (is1("zlink")) job.notes.push_back(texts::kZlinkNote);
    return "";
}

}  // namespace talvora::office
