// Choosing pictures to open: folder scans, the order the file manager shows, and the replies of the
// open and paste commands that do not depend on a window.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/reply.h"

namespace talvora {

// Lower-case extensions that count as pictures when a folder is scanned.
const std::vector<std::string>& folder_picture_extensions();
bool is_folder_picture(const std::filesystem::path& p);

// The file manager's order: case ignored, runs of digits compared by their value.
bool natural_less(std::string_view a, std::string_view b);

// Every picture beneath `dir` (subfolders included, hidden items skipped), sorted by full path in the
// natural order, at most `cap` of them. A folder that cannot be listed gives nothing.
std::vector<std::filesystem::path> scan_folder(const std::filesystem::path& dir, size_t cap = 2000);

// The files to hand to the page for the chosen items, in the chosen order: with `folders`, an existing
// folder is replaced by its scan; every other item stays as it is.
std::vector<std::filesystem::path> expand_chosen(const std::vector<std::filesystem::path>& chosen, bool folders,
                                                 size_t cap = 2000);

// The open panel's message for the page's open command.
std::string open_panel_message(bool as_layers, bool one, const std::string* message);

// Reply after opening chosen files in tabs: "ok" when fewer failed than were chosen.
Dict tabs_reply(size_t chosen, const std::vector<std::string>& failures);

// Failures told in one alert: the title and the informative text (the first 8 messages).
struct AlertText {
    std::string message;
    std::string informative;
};
AlertText failures_alert(const std::vector<std::string>& failures);

inline const char* kNotAPicture = "That file is not a picture TALVORA can open.";

}  // namespace talvora
