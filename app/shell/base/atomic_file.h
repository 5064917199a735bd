// Writing a whole file so that readers see the old contents or the new, never a part: the bytes go to
// a temporary file beside the target, are flushed, and the temporary file is renamed over the target.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace talvora {

// Nothing on success; else the reason as a sentence ("No such file or directory."). The target's
// folder must exist. A failed write leaves the target as it was and removes the temporary file. The
// file gets permission bits `mode`; it is never readable by others before that. On a file system that
// keeps no permissions (FAT) a `mode` that gives the owner read and write is not an error.
std::optional<std::string> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                            unsigned mode = 0644);

// The error text of `errno`-style code `err` as a sentence.
std::string error_sentence(int err);

// Why `folder` could not be made or written in (`ec`, as the failing call gave it), as a sentence that
// names the folder to look at and what to do: a file standing where a folder of the path should be, a
// folder the user may not write in, a read-only or full disk, or else the system's words.
std::string folder_failure(const std::filesystem::path& folder, const std::error_code& ec);

}  // namespace talvora
