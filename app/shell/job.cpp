#include "shell/job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "documents/layered/layered_tiff.h"
#include "documents/layered/pixels.h"
#include "documents/layered/psd_flat.h"
#include "documents/layered/psd_reader.h"
#include "shell/base/atomic_file.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/text.h"
#include "shell/img.h"

namespace talvora {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kReadPiece = int64_t(8) << 20;

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string info_or(const std::map<std::string, std::string>& info, const char* key, const char* otherwise) {
    auto it = info.find(key);
    return it == info.end() ? otherwise : it->second;
}

int64_t manifest_int(const Dict& m, const char* key) {
    if (!m.is_object() || !m.contains(key) || !m[key].is_number()) return 0;
    const double v = m[key].get<double>();
    return std::isfinite(v) ? static_cast<int64_t>(v) : 0;
}

size_t list_size(const Dict& m, const char* key) {
    return m.is_object() && m.contains(key) && m[key].is_array() ? m[key].size() : 0;
}

// Generations recorded with the layers: 0 unless every entry is an object; then the "vars" of each "gen".
size_t generations(const Dict& manifest) {
    if (!manifest.is_object() || !manifest.contains("layers") || !manifest["layers"].is_array()) return 0;
    size_t n = 0;
    for (const auto& l : manifest["layers"]) {
        if (!l.is_object()) return 0;
        if (l.contains("gen") && l["gen"].is_object() && l["gen"].contains("vars") && l["gen"]["vars"].is_array())
            n += l["gen"]["vars"].size();
    }
    return n;
}

std::span<const uint8_t> byte_span(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Unpacks a saved project into a new "layers-" folder of the projects folder and fills the job from it.
void unpack_project(Job& job, const Dict& manifest, const std::map<std::string, std::string>& files,
                    const Job::Step& step) {
    const fs::path folder = globals().projectsDir / ("layers-" + newUUID());
    std::error_code ec;
    fs::create_directories(folder, ec);  // on failure every write below fails quietly
    const auto total = static_cast<int64_t>(files.size());
    int64_t done = 0;
    for (const auto& [name, bytes] : files) {  // ascending by name
        const size_t slash = name.rfind('/');
        const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
        if (auto safe = safeName(last); safe && *safe == last) write_atomically(folder / last, bytes);
        if (step) step("unpack", ++done, total);
    }
    write_atomically(folder / "manifest.json", manifest.dump());
    job.projectID = folder.filename().string();
    job.project = manifest;
    job.hasOriginal = fs::exists(folder / "original.png", ec);
}

// Reads a Photoshop document into the job's layers; `what` names its source in the note and log line.
void read_layers(Job& job, std::string_view psd, const char* what, bool logFlat) {
    const auto& readers = JobReaders::shared();
    if (!readers.psd) return;
    if (auto why = PSD::overBudget(byte_span(psd))) {
        job.notes.push_back(std::string("This ") + what + " opens as one flat picture: " + *why + ".");
        if (logFlat) Log::w("open " + job.name + " flat: " + *why);
        return;
    }
    const PSD::Read read = readers.psd(psd);
    if (const auto* flat = std::get_if<PSD::Flat>(&read)) {
        job.notes.push_back(std::string("This ") + what + " opens as one flat picture: " + flat->why + ".");
        if (logFlat) Log::w("open " + job.name + " flat: " + flat->why);
        return;
    }
    auto manifest = layersManifest(std::get<PSD::Doc>(read), job.psdFiles);
    if (!manifest) return;
    Log::w("open " + job.name + ": " + std::to_string((*manifest)["layers"].size()) + " layer(s) from the " +
           (logFlat ? "PSD" : "layered TIFF"));
    job.psd = std::move(*manifest);
}

// Quotes names as a list: “a”, “b” and “c”.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + ("\u201c" + names[i] + "\u201d");
    }
    return out;
}

}  // namespace

// A Photoshop file that ends before its parts do: its layers when their records are whole (those whose
// pixels are cut open empty), else its merged picture as far as it goes; refused when neither is there.
// The job says what is missing, so that the page can say so and ask before the file is written over.
std::pair<JobRef, std::optional<std::string>> Job::damaged_psd(const fs::path& path, const std::string& bytes,
                                                              const PSD::Damage& damage) {
    const std::string name = path.filename().string();
    std::vector<std::string> emptied;
    const PSD::Read read = PSD::read(byte_span(bytes), PSD::kReadLimit, &emptied);
    const auto* doc = std::get_if<PSD::Doc>(&read);
    std::optional<Bitmap> picture;
    if (!doc && damage.mergedPart > 0) picture = Img::cg(bytes);
    if (!doc && !picture) {
        Log::w("open " + name + " refused: it is damaged: " + damage.why);
        return {nullptr, name + " cannot be opened: it is damaged (" + damage.why +
                             "), and neither its layers nor its merged picture can be read."};
    }
    auto job = std::make_shared<Job>();
    job->mode = "file";
    job->name = name;
    job->ppi = Img::ppi(bytes);
    job->srcDir = path.parent_path().string();
    job->srcPath = path.string();
    std::string said = "\u201c" + name + "\u201d is damaged: " + damage.why + ".";
    if (doc) {
        // The picture under the layers: transparent, of the canvas size.
        picture = Bitmap{doc->w, doc->h, std::vector<uint8_t>(static_cast<size_t>(doc->w) * doc->h * 4, 0)};
        size_t pixel_layers = 0;
        for (const auto& l : doc->layers) pixel_layers += l.section == PSD::kPixelLayer;
        if (!emptied.empty()) {
            said += " The pixels of " + std::to_string(emptied.size()) + " of its " + std::to_string(pixel_layers) +
                    " layers are missing (" + quoted_list(emptied) + "): they open empty.";
        } else {
            said += " Its layers are whole.";
        }
        said += damage.layersCut ? " Its merged picture is missing." : " Its merged picture is cut short.";
        if (auto manifest = layersManifest(*doc, job->psdFiles)) job->psd = std::move(*manifest);
    } else {
        const auto part = static_cast<int>(std::floor(damage.mergedPart * 100));
        said += " Its layers cannot be read; " + std::to_string(std::clamp(part, 1, 99)) +
                " % of its merged picture is there, and what is missing shows black.";
    }
    auto png = Img::png(*picture);
    if (!png) return {nullptr, name + " is not a picture TALVORA can open."};
    job->image = std::move(*png);
    job->mime = "image/png";
    job->px = {double(picture->w), double(picture->h)};
    job->damaged = said + " What could be read is shown.";
    Log::w("open " + name + " damaged: " + damage.why + (doc ? ", " + std::to_string(emptied.size()) + " layer(s) empty" : ", flat"));
    return {job, std::nullopt};
}

JobReaders JobReaders::standard() {
    JobReaders r;
    r.psd = [](std::string_view bytes) { return PSD::read(byte_span(bytes)); };
    r.tiff = [](std::string_view bytes) {
        LayersFile::Found found = LayersFile::read(byte_span(bytes));
        TiffLayers out;
        if (found.project) {
            std::map<std::string, std::string> files;
            for (const auto& [name, data] : found.project->files) files.emplace(name, std::string(data.begin(), data.end()));
            out.project.emplace(std::move(found.project->manifest), std::move(files));
        }
        if (found.layr) out.layr = std::string(found.layr->begin(), found.layr->end());
        return out;
    };
    r.psdOfTiff = [](std::string_view layr, const PSD::Bytes& rgba, int w, int h) -> std::optional<std::string> {
        const PSD::Bytes psd = LayersFile::psd(byte_span(layr), rgba, w, h);
        return std::string(psd.begin(), psd.end());
    };
    return r;
}

JobReaders& JobReaders::shared() {
    static JobReaders readers = standard();
    return readers;
}

std::optional<Dict> layersManifest(const PSD::Doc& doc, std::map<std::string, std::string>& files) {
    Dict layers = Dict::array();
    for (size_t i = 0; i < doc.layers.size(); ++i) {
        const PSD::Layer& l = doc.layers[i];
        auto png = PSD::png(l.rgba, doc.w, doc.h);
        if (!png) continue;  // the index is not reused
        const std::string n = std::to_string(i);
        files["layer" + n + ".png"] = std::move(*png);
        Dict entry{{"file", "layer" + n + ".png"}, {"name", l.name},   {"named", true},  {"visible", l.visible},
                   {"opacity", l.opacity},         {"blend", l.blend}, {"kind", "pixel"}};
        if (l.mask) {
            if (auto mask = PSD::pngOfGrey(*l.mask, doc.w, doc.h)) {
                files["mask" + n + ".png"] = std::move(*mask);
                entry["mask"] = "mask" + n + ".png";
                entry["maskOn"] = l.maskOn;
            }
        }
        layers.push_back(std::move(entry));
    }
    if (layers.empty()) return std::nullopt;
    return Dict{{"v", 1}, {"w", doc.w}, {"h", doc.h}, {"layers", std::move(layers)}};
}

std::string Job::kind() const { return info_or(info, "kind", "picture"); }

std::string Job::key() const { return pres + "|" + slide + "|" + shape; }

double Job::d(const std::string& k) const {
    auto it = info.find(k);
    if (it == info.end() || it->second.empty()) return 0;
    const std::string& s = it->second;
    double v = 0;
    const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (err != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
    return v;
}

Dict Job::web() const {
    Dict d_{{"ok", true}, {"mode", mode}, {"name", name}, {"image", "drelm://app/job/image"}, {"tool", tool}};
    auto projectView = [this] {
        return Dict{{"id", *projectID}, {"manifest", *project}, {"base", "drelm://app/project/"},
                    {"hasOriginal", hasOriginal}};
    };
    if (mode == "ppt") {
        const bool shapeBasis = basis == "shape";
        d_["slideW"] = d("slideW");
        d_["slideH"] = d("slideH");
        d_["ptW"] = d(shapeBasis ? "sw" : "pw");
        d_["ptH"] = d(shapeBasis ? "sh" : "ph");
        d_["ptBaseW"] = px.w;
        d_["svg"] = svg;
        if (project && projectID) d_["project"] = projectView();
        Dict theme = Dict::array();
        const std::string t = info_or(info, "theme", "");
        for (size_t at = 0; at <= t.size();) {
            const size_t comma = std::min(t.find(',', at), t.size());
            if (comma > at) theme.push_back(t.substr(at, comma - at));
            at = comma + 1;
        }
        d_["theme"] = theme;
        d_["fontMajor"] = info_or(info, "fontMajor", "");
        d_["fontMinor"] = info_or(info, "fontMinor", "");
        d_["where"] = "Slide " + info_or(info, "slideIndex", "?") + " of " + info_or(info, "pres", "the deck");
        if (frame) d_["frame"] = Dict::array({(*frame)[0], (*frame)[1], (*frame)[2], (*frame)[3]});
    }
    if (mode == "word") d_["where"] = "Picture from Word: " + info_or(info, "doc", "the document");
    if (mode == "scrivo") d_["where"] = "Picture from Scrivo: " + info_or(info, "doc", "the drawing");
    if (!srcDir.empty()) d_["srcDir"] = srcDir;
    if (mode == "file" && !srcPath.empty()) d_["srcPath"] = srcPath;
    if (ppi > 0) d_["ppi"] = ppi;
    if (psd) d_["psd"] = Dict{{"manifest", *psd}, {"base", "drelm://app/psd/"}};
    if (mode != "ppt" && project && projectID) d_["project"] = projectView();
    if (then) d_["then"] = *then;
    if (!damaged.empty()) d_["damaged"] = damaged;
    if (!notes.empty()) {
        std::string joined;
        for (const auto& n : notes) joined += (joined.empty() ? "" : " ") + n;
        d_["note"] = joined;
    }
    return d_;
}

std::optional<std::string> Job::readFile(const fs::path& path, const Step& step) {
    // Opened without waiting (a pipe would block until something writes into it) and read only when it
    // is a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
        ::close(fd);
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int64_t size = static_cast<int64_t>(st.st_size);
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(static_cast<size_t>(size));
    bool ok = true;
    if (step) step("read", 0, size);
    std::string piece(static_cast<size_t>(step ? kReadPiece : std::max<int64_t>(size, 1 << 16)), '\0');
    for (;;) {
        const size_t got = std::fread(piece.data(), 1, piece.size(), f);
        if (got == 0) {
            ok = !std::ferror(f);
            break;
        }
        bytes.append(piece.data(), got);
        if (static_cast<int64_t>(bytes.size()) > kMaxFileBytes) {
            ok = false;
            break;
        }
        const auto so_far = static_cast<int64_t>(bytes.size());
        if (step) step("read", so_far, std::max(size, so_far));
    }
    std::fclose(f);
    if (!ok) return std::nullopt;
    return bytes;
}

std::pair<JobRef, std::optional<std::string>> Job::file(const fs::path& path, const Step& step,
                                                        std::function<bool()> cancelled) {
    const auto start = std::chrono::steady_clock::now();
    const std::string name = path.filename().string();
    auto bytes = readFile(path, step);
    if (!bytes) return {nullptr, name + " could not be read."};
    const int64_t readMs = ms_since(start);
    const std::string rawExt = path.extension().string().empty() ? "" : path.extension().string().substr(1);
    const std::string ext = lower(rawExt);
    const std::string folder = path.parent_path().string();

    TiffLayers tiff;
    if (ext == "tif" || ext == "tiff") {
        if (step) step("layers", 0, 0);
        if (JobReaders::shared().tiff) tiff = JobReaders::shared().tiff(*bytes);
    }
    if (tiff.project) {
        const auto& [manifest, files] = *tiff.project;
        auto job = std::make_shared<Job>();
        job->mode = "file";
        job->name = name;
        job->srcDir = folder;
        job->srcPath = path.string();
        job->imageURL = path;
        job->mime = "image/tiff";
        job->ppi = Img::ppi(*bytes);
        job->px = {double(manifest_int(manifest, "w")), double(manifest_int(manifest, "h"))};
        unpack_project(*job, manifest, files, step);
        Log::w("open " + name + ": TALVORA Layers - " + std::to_string(list_size(manifest, "layers")) +
               " layer(s) with their settings, " + std::to_string(generations(manifest)) + " generation(s), " +
               std::to_string(list_size(manifest, "refs")) + " reference picture(s), " +
               std::to_string(files.size()) + " file(s), " + std::to_string(bytes->size() / 1048576) +
               " MB read in " + std::to_string(readMs) + " ms, " + std::to_string(ms_since(start)) + " ms in all");
        return {job, std::nullopt};
    }

    if (step) step("picture", 0, 0);
    const PictureKind kind = Img::kind(*bytes);
    std::optional<PSD::Damage> damage;
    if (kind == PictureKind::Psd) {
        if (auto why = PSD::overBudget(byte_span(*bytes))) return {nullptr, name + " cannot be opened: " + *why + "."};
        damage = PSD::damage(byte_span(*bytes));
    }
    if (damage) return damaged_psd(path, *bytes, *damage);
    std::optional<std::pair<std::string, std::string>> web;
    std::optional<Bitmap> picture;
    if (kind == PictureKind::Pdf && (ext == "pdf" || ext == "ai")) {
        Img::PdfLimits limits;
        limits.cancelled = std::move(cancelled);
        auto page = Img::pdfPage(*bytes, 3000, limits);
        if (auto* why = std::get_if<std::string>(&page)) return {nullptr, name + ": " + *why};
        picture = std::move(std::get<Bitmap>(page));
        if (auto png = Img::png(*picture)) web = std::make_pair(std::move(*png), std::string("image/png"));
        else return {nullptr, name + " is not a picture TALVORA can open."};
    } else {
        web = Img::forWeb(*bytes, rawExt);
    }
    if (picture) {
        // drawn above
    } else if (web) {
        picture = Img::cg(web->first);
    } else if (ext == "psd") {
        // Colour modes and depths the picture toolkit does not decode still open flat.
        picture = PSD::flatPicture(byte_span(*bytes));
        auto png = picture ? Img::png(*picture) : std::nullopt;
        if (png) web = std::make_pair(std::move(*png), std::string("image/png"));
        else picture.reset();
    }
    if (!picture) return {nullptr, name + " is not a picture TALVORA can open."};

    auto job = std::make_shared<Job>();
    job->mode = "file";
    job->image = std::move(web->first);
    job->mime = std::move(web->second);
    job->px = {double(picture->w), double(picture->h)};
    job->name = name;
    job->ppi = Img::ppi(*bytes);
    job->srcDir = folder;
    job->srcPath = path.string();

    if (ext == "psd") {
        read_layers(*job, *bytes, "Photoshop file", true);
    } else if (tiff.layr && JobReaders::shared().psdOfTiff) {
        const PSD::Bytes rgba = PSD::rgba(*picture, picture->w, picture->h);
        if (auto psd = JobReaders::shared().psdOfTiff(*tiff.layr, rgba, picture->w, picture->h))
            read_layers(*job, *psd, "layered TIFF", false);
    }
    return {job, std::nullopt};
}

}  // namespace talvora
