// Path utilities: joining a folder and a name, and asking whether a path is a regular file or a
// folder. Stateless; never throws.
#pragma once

#include <string>

// "dir" + "/" + "name", without doubling a trailing '/' or '\'; an empty side gives the other.
std::string path_join(const std::string& directory, const std::string& name);

// True when the path (symbolic links followed) is a regular file / a directory; false when it
// cannot be examined.
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
