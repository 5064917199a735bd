// Job: what an editor edits and where it came from (a picture file, a project, a hand-over from
// another program). Shared by reference between the editor, the page scheme and the readers.
//
// A new Job is a presentation-slide job ("ppt") named "Picture" with no picture yet. `web()` is the
// job's description for the page; its picture is served at "drelm://app/job/image" and project files
// under "drelm://app/project/". `Job::file` reads a picture file into a new job ("file").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/base/reply.h"

namespace talvora {

struct Job {
    std::string mode = "ppt";  // "ppt", "word", "scrivo", or the kind of file or project
    std::string pres, slide, shape;
    std::string tool;  // the page tool to start with, empty for none
    std::map<std::string, std::string> info;  // "doc": the source document's name
    std::string name = "Picture";
    std::string image;  // the picture's bytes, empty until loaded
    std::string mime;
    std::optional<std::filesystem::path> imageURL;
    struct Size {
        double w = 0, h = 0;
    } px;
    double ppi = 0;
    std::string basis;
    std::optional<Dict> then;
    std::optional<std::string> projectID;
    std::map<std::string, std::string> psdFiles;  // layer file name -> PNG bytes
    std::optional<Dict> psd;  // the layered document's manifest, its files in `psdFiles`
    std::string srcDir;       // the folder the document came from
    std::string wordFile;
    std::string linkBack;
    std::string srcPath;

    Dict web() const;

    // Progress of a read: (stage, count, total). The stage "read" counts bytes read against the size.
    using Step = std::function<void(const std::string& stage, int64_t k, int64_t n)>;

    // Reads a picture file into a new job, off the main thread and touching no editor: PNG, JPEG and GIF
    // reach the page as they are, other picture formats (and a PDF's first page) as PNG. The failure is a
    // whole sentence.
    static std::pair<std::shared_ptr<Job>, std::optional<std::string>> file(const std::filesystem::path& path,
                                                                            const Step& step = nullptr);
};

using JobRef = std::shared_ptr<Job>;

}  // namespace talvora
