// Looking at a folder the user's other programs write into: the user's Downloads folder, and one listing
// of a folder's top level with the three facts a watcher needs per entry.
//
// The program installs one `FolderWatch` (GIO on Linux, a fake over std::filesystem in tests). Calls
// are synchronous and run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvora::platform {

struct FolderEntry {
    std::string name;  // the file name as stored
    std::filesystem::path path;
    // A regular file itself: false for folders, devices, pipes and symbolic links (which are not followed).
    bool regular = false;
    // When the file was created; where the file system keeps no creation time, its last modification.
    std::optional<std::chrono::system_clock::time_point> created;
    uint64_t size = 0;  // bytes
};

class FolderWatch {
public:
    virtual ~FolderWatch() = default;
    // The user's Downloads folder.
    virtual std::filesystem::path downloads() = 0;
    // The entries directly in `folder`, hidden ones (names beginning with ".") left out, in the order the
    // file system gives them; none when the folder cannot be listed.
    virtual std::optional<std::vector<FolderEntry>> list(const std::filesystem::path& folder) = 0;
};

// The installed watcher (the caller keeps ownership); none installed is a programming error.
void install_folder_watch(FolderWatch* watch);
FolderWatch& folder_watch();

}  // namespace talvora::platform
