// Reading a whole file the application did not write just now (settings, libraries, snapshots, pages'
// files): opened without waiting (a named pipe or a device never blocks the caller), taken only when it
// is a regular file, and never more than a cap read into memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvora {

struct ReadFile {
    enum class Failure { None, Missing, NotRegular, TooLarge, Unreadable, Refused };
    std::optional<std::string> bytes;
    Failure failure = Failure::None;
    int err = 0;  // the errno of an open or read that failed
};

struct ReadOptions {
    size_t cap;                // files larger than this are refused before a byte is read
    bool followLinks = true;   // false: a link in the last place is refused (shared places)
    // Asked about the first `kHeadBytes` (or the whole of a shorter file) before the rest is read;
    // false refuses the file.
    std::function<bool(std::string_view head)> head = {};
    static constexpr size_t kHeadBytes = 64;
};

// The file's bytes, or why there are none. A file that grows past the cap while it is read is refused too.
ReadFile read_regular_file(const std::filesystem::path& file, ReadOptions options);

// The bytes alone; nothing on any failure.
std::optional<std::string> read_regular_bytes(const std::filesystem::path& file, size_t cap);

// The reason of a failed read as a sentence naming the file ("… is not a regular file.").
std::string read_failure_sentence(const std::filesystem::path& file, const ReadFile& r, size_t cap);

// Where a file that cannot be used is kept beside itself: "<file><why><date and time>" (why as
// ".damaged-"), a number added when a copy of that second exists already.
std::filesystem::path set_aside_path(const std::filesystem::path& file, const std::string& why);

// "64 MB", "512 KB": a byte count in the words the application shows.
std::string size_words(size_t bytes);

}  // namespace talvora
