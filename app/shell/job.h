// What an editor edits and where it came from.
//
// A `Job` is shared by reference (the editor and the readers hold it through a shared pointer). A new job
// comes from a presentation slide ("ppt"); hand-overs set "word" or "scrivo"; `Job::file` reads a picture
// file ("file") or a project folder ("project"). `Job::file` runs off the main thread and touches no
// editor; it answers a job or a whole-sentence failure.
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

struct PixelSize {
    int64_t w = 0;
    int64_t h = 0;
};

struct Job {
    std::string mode = "ppt";
    std::string pres, slide, shape;
    std::string tool;
    std::map<std::string, std::string> info;  // "doc": the source document's name
    std::string name = "Picture";
    std::string image;  // the picture's bytes; empty until loaded
    std::string mime;   // media type of `image`
    std::optional<std::filesystem::path> imageURL;
    PixelSize px;
    double ppi = 72;
    std::string basis;
    std::optional<Dict> then;
    std::optional<std::string> projectID;       // folder name under the projects folder
    std::map<std::string, std::string> psdFiles;  // layer pictures of a Photoshop document (PNG bytes)
    std::string wordFile;
    std::string linkBack;
    std::string srcPath;

    // Progress of a read: (stage, count, total). The stage "read" counts bytes read against the size.
    using Step = std::function<void(const std::string& stage, int64_t k, int64_t n)>;

    // Reads a picture file or a project folder into a new job; the failure is a whole sentence.
    static std::pair<std::shared_ptr<Job>, std::optional<std::string>> file(const std::filesystem::path& path,
                                                                            const Step& step = nullptr);

    // The description the page receives for its job request.
    Dict web() const;
};

using JobRef = std::shared_ptr<Job>;

}  // namespace talvora
