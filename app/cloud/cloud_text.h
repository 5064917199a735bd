// Text helpers of the cloud clients: trimming, a key's last four characters, UTF-8 repair and
// character-counted prefixes, and the standard phrase of an HTTP status.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace talvora::CloudText {

// `text` without white space and line ends at both ends.
std::string trimmed(const std::string& text);
// The last 4 characters (the whole text when shorter); a UTF-8 sequence is never cut.
std::string lastFour(const std::string& key);
// `bytes` as UTF-8 with every invalid byte replaced by U+FFFD.
std::string replaceInvalidUtf8(const std::string& bytes);
// The first `n` characters (not bytes) of UTF-8 text.
std::string firstChars(const std::string& text, size_t n);
// The number of user-perceived characters (grapheme clusters) of UTF-8 text.
size_t characterCount(const std::string& text);
// True when `url` is an http(s) address of a plain host, an optional port and a path of URL characters.
bool formsUrl(const std::string& url);
// `text` with every byte but ASCII letters, digits and "-._~" percent-encoded (for a query value).
std::string percentEncoded(const std::string& text);
// The standard description of an HTTP status code.
std::string reasonPhrase(long status);
// True when `text` has `min`..`max` characters, each a printable ASCII character other than '"'.
bool plainKeyText(const std::string& text, size_t min, size_t max);
// Writes a provider's secret-store entry and, once it is written, removes the legacy key file.
bool storeKey(const std::string& service, const std::string& account, const std::string& secret,
              const std::filesystem::path& legacy);
// Removes the entry and the legacy key file; nothing there is no failure.
void removeKey(const std::string& service, const std::string& account, const std::filesystem::path& legacy);
// Largest key file and largest spend record that are read; a longer file counts as unreadable.
inline constexpr std::size_t kKeyFileLimit = 64 * 1024;
inline constexpr std::size_t kSpendFileLimit = std::size_t(64) << 20;
// A key file's bytes (at most `limit` of them), or nothing when it cannot be read or is longer.
std::optional<std::string> readKeyFile(const std::filesystem::path& file, std::size_t limit = kKeyFileLimit);

}  // namespace talvora::CloudText
