// The connector's secret: every request must carry it as "Authorization: Bearer <token>". The
// application makes a new one at every start and writes it into a file only its user can read; the
// connector package reads the same file (the same rule for where it is).
//
// Where: $XDG_RUNTIME_DIR/TALVORA/connector-token; without XDG_RUNTIME_DIR, under the user's state
// folder ($XDG_STATE_HOME, else ~/.local/state) in TALVORA/connector-token. The folder is 0700, the file
// 0600.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace talvora::connector {

// 32 bytes from the system's random source as 64 lower-case hex digits; nothing when it cannot be read.
std::optional<std::string> new_token();

// The token file for these environment values (empty: unset); `home` is the user's home folder.
std::filesystem::path token_file(const std::string& runtime_dir, const std::string& state_home,
                                 const std::filesystem::path& home);
// The same from this process's environment.
std::filesystem::path token_file();

// Writes the token file atomically, making its folder (0700) when missing. A folder that belongs to
// another user, is not a folder, or that others may enter is refused. Nothing on success, else the
// reason as a sentence.
std::optional<std::string> write_token(const std::filesystem::path& file, const std::string& token);

// Whether an Authorization header value (null: none) is "Bearer " and `token`, compared in time that
// does not depend on where they differ. An empty token authorises nothing.
bool authorized(const std::string* header, const std::string& token);

}  // namespace talvora::connector
