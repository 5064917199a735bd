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
// another user, is not a folder (a symbolic link included), or that others may enter is refused; the
// folder is looked at without following links before its mode is touched. Nothing on success, else the
// reason as a sentence.
std::optional<std::string> write_token(const std::filesystem::path& file, const std::string& token);

// Whether the token file is still as `write_token` left it: a regular file of this user that nobody
// else may read or write, in a folder of this user that nobody else may enter, neither one a symbolic
// link. Nothing when it is, else the sentence to answer with.
std::optional<std::string> token_file_private(const std::filesystem::path& file);

// A client's challenge: 64 hexadecimal digits.
bool valid_challenge(const std::string& challenge);
// The answer that proves knowledge of the token without showing it: HMAC-SHA256 keyed with the token
// over "TALVORA connector " and the challenge, as 64 lower-case hex digits.
std::string proof(const std::string& token, const std::string& challenge);

// Whether an Authorization header value (null: none) is "Bearer " and `token`, compared in time that
// does not depend on where they differ. An empty token authorises nothing.
bool authorized(const std::string* header, const std::string& token);

}  // namespace talvora::connector
