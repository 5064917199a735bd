// Job: what an editor edits and where it came from: a picture in a presentation slide ("ppt"), a picture
// handed over by the word-processor tool ("word") or the pen tool ("scrivo"), or a file opened from disk
// or handed over by the page ("file"). Shared by reference between the editor, the page scheme and the
// work that fills it; one thread touches it at a time.
//
// `web()` is the job's description for the page; its picture is served at "drelm://app/job/image",
// project files under "drelm://app/project/" and the layer pictures of a Photoshop document under
// "drelm://app/psd/". `Job::file` reads a file into a new "file" job.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/layered/model.h"
#include "shell/base/reply.h"

namespace talvora {

namespace PSD {
struct Damage;
}

struct Job {
    std::string mode = "ppt";
    std::string pres, slide, shape;  // where the picture sits in its presentation
    std::string tool;                // the page tool to start with, empty for none
    std::map<std::string, std::string> info;  // details of the picture (the add-in's fields, "doc")
    std::string image;                         // the picture's bytes, empty until loaded
    std::string mime = "image/png";
    struct Size {
        double w = 0, h = 0;
    } px;
    std::optional<std::filesystem::path> imageURL;  // read into `image` on the page's first request
    std::string basis = "picture";                  // "picture" or "shape": what the picture stands for
    std::optional<std::array<double, 4>> frame;     // visible part: left, top, width, height (fractions)
    std::vector<std::string> notes;                 // whole sentences for the user
    std::string damaged;  // when the file is damaged: what is missing, in whole sentences (the page asks about it)
    std::string name = "Picture";
    std::string origExt;
    bool svg = false;
    std::optional<std::string> projectID;  // folder name inside the projects folder
    std::optional<Dict> project;           // that project's manifest
    bool hasOriginal = false;
    std::optional<Dict> psd;                      // the layers manifest of a Photoshop document
    std::map<std::string, std::string> psdFiles;  // its layer and mask PNGs by file name
    std::optional<Dict> then;                     // handed back to the page unchanged
    std::string wordFile;
    std::string linkBack;
    std::string srcDir;
    std::string srcPath;
    double ppi = 0;

    // The `info` entry "kind", or "picture".
    std::string kind() const;
    // pres|slide|shape: the shape across windows.
    std::string key() const;
    // The `info` entry read as a whole decimal number (point as separator); 0 when absent or not one.
    double d(const std::string& key) const;
    Dict web() const;

    // Progress of a read: (phase, done, total). Phases: "read" (bytes), "layers", "unpack" (files),
    // "picture".
    using Step = std::function<void(const std::string& phase, int64_t done, int64_t total)>;

    // The file's bytes, read in pieces of 8 MiB when there is a progress function; nothing when it cannot
    // be opened or read, or is larger than `kMaxFileBytes`.
    static std::optional<std::string> readFile(const std::filesystem::path& path, const Step& step = nullptr);
    // Reads a file into a new job, touching no editor: a picture, a layered TIFF with a saved project
    // (unpacked into a new project folder) or with Photoshop layers, or a Photoshop document. Exactly one
    // of the two is present; the failure is a whole sentence. A Photoshop file whose opening would take
    // more memory than `PSD::kOpenBudget` is refused before anything is decoded; a PDF page is drawn
    // within `Img::PdfLimits`, called off when `cancelled` says so.
    static std::pair<std::shared_ptr<Job>, std::optional<std::string>> file(const std::filesystem::path& path,
                                                                            const Step& step = nullptr,
                                                                            std::function<bool()> cancelled = nullptr);

    static constexpr int64_t kMaxFileBytes = int64_t(1) << 30;

private:
    static std::pair<std::shared_ptr<Job>, std::optional<std::string>> damaged_psd(const std::filesystem::path& path,
                                                                                   const std::string& bytes,
                                                                                   const PSD::Damage& damage);
};

using JobRef = std::shared_ptr<Job>;

// What a layered TIFF carries: the application's layer archive (manifest and files by name), or else a
// Photoshop layer block.
struct TiffLayers {
    std::optional<std::pair<Dict, std::map<std::string, std::string>>> project;
    std::optional<std::string> layr;
};

// The layered-document readers `Job::file` uses (`standard()`: the Photoshop reader and the layered TIFF's
// reader); an empty function reads nothing (a Photoshop file then opens as its flat picture, a TIFF as a
// plain picture).
struct JobReaders {
    std::function<PSD::Read(std::string_view bytes)> psd;
    std::function<TiffLayers(std::string_view bytes)> tiff;
    // A Photoshop document from a TIFF's layer block and its flat picture (RGBA, w × h).
    std::function<std::optional<std::string>(std::string_view layr, const PSD::Bytes& rgba, int w, int h)>
        psdOfTiff;
    static JobReaders standard();
    static JobReaders& shared();  // starts as `standard()`
};

// The layers manifest of a Photoshop document ("v", "w", "h", "layers") with its layer and mask PNGs put
// into `files`; nothing when no layer could be encoded.
std::optional<Dict> layersManifest(const PSD::Doc& doc, std::map<std::string, std::string>& files);

}  // namespace talvora
