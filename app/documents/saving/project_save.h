// Project folders: the page's layer stack kept between openings of a picture, in the folder named after
// the job's project id inside the projects folder. "project.save" writes the pictures the page sends,
// removes what neither the manifest nor this save names, and replaces "manifest.json" atomically, on a
// queue of its own so that saves of one project never overlap.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "shell/base/reply.h"

namespace talvora::ProjectSave {

inline constexpr const char* kNoProject = "no project to save";
inline constexpr const char* kNotKept = "Could not keep the layers";

// Defines "project.save" in the bridge.
void install();

// One save of a project folder: the pictures by name as sent (Base64), the page's manifest and the
// identity of the picture last put back.
struct Save {
    std::filesystem::path folder;
    Dict manifest;                             // a JSON object
    std::map<std::string, std::string> files;  // name as sent -> Base64
    std::string applied;
};

// Brings the folder up to date; true when "manifest.json" was written. Runs off the main thread.
bool write(Save save);

}  // namespace talvora::ProjectSave
