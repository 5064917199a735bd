// Recent pictures: the user-defaults entry "recentPictures", an array of full paths, most recent first,
// at most 20. `list` hides paths whose file has gone (storage keeps them until they fall off the end).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "shell/base/reply.h"

namespace talvora::Recent {

inline constexpr const char* key = "recentPictures";

// The stores Recent uses; set once at start (tests set their own).
void use(platform::Defaults* defaults, platform::RecentDocuments* desktop);

std::vector<std::string> list();
void add(const std::filesystem::path& file);
void clear();
// For the page: the first 15 of `list`, each {"path", "name", "dir"}.
Dict web();

}  // namespace talvora::Recent
