// Folder listings through GIO: one enumeration of a folder's top level asking for the name, the type
// (symbolic links not followed), the size and the creation time, which GIO takes from the file system's
// birth time where it keeps one; elsewhere the modification time stands in. The Downloads folder is the
// desktop's (XDG user directories), else "Downloads" in the home folder. No display needed.
#pragma once

#include "platform/folder_watch.h"

namespace talvora::platform {

class GioFolderWatch : public FolderWatch {
public:
    std::filesystem::path downloads() override;
    std::optional<std::vector<FolderEntry>> list(const std::filesystem::path& folder) override;
};

}  // namespace talvora::platform
