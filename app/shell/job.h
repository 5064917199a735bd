// Job: what an editor edits and where it came from (a picture file, a project, a hand-over from
// another program). Shared by reference between the editor, the page scheme and the readers.
//
// A new Job is a presentation-slide job ("ppt") named "Picture" with no picture yet. `web()` is the
// job's description for the page; its picture is served at "drelm://app/job/image" and project files
// under "drelm://app/project/".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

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
    std::string wordFile;
    std::string linkBack;
    std::string srcPath;

    Dict web() const;
};

}  // namespace talvora
