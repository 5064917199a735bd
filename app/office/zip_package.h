// A ZIP package read in memory (never unpacked to disk), refused whole when it is unsafe: an entry with
// an absolute name, a name that leaves the package through "..", a backslash or a drive letter, a
// symbolic link, two entries of the same normalised name, more than `kMaxEntries` entries or more than
// `kMaxTotal` bytes unpacked in all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::office {

class ZipPackage {
public:
    static constexpr uint64_t kMaxEntries = 10000;
    static constexpr uint64_t kMaxTotal = uint64_t(256) << 20;

    struct Entry {
        std::string name;  // normalised: no ".", "..", empty or leading components
        uint64_t size = 0;
        uint64_t index = 0;
    };

    // None when the bytes are not a ZIP package or the package is refused. Keeps a copy of the bytes.
    static std::optional<ZipPackage> open(std::string_view bytes);

    // The files (folders left out), in the package's order.
    const std::vector<Entry>& files() const { return files_; }
    const Entry* find(const std::string& name) const;
    // The unpacked bytes of a file; none when it is missing or does not unpack to its recorded size.
    std::optional<std::string> read(const std::string& name) const;

    // `path` with "." and ".." resolved against the package root; none when it is absolute or leaves the
    // package.
    static std::optional<std::string> normalise(std::string_view path);

    ZipPackage(ZipPackage&&) noexcept;
    ZipPackage& operator=(ZipPackage&&) noexcept;
    ~ZipPackage();

private:
    ZipPackage();
    struct Archive;
    std::unique_ptr<Archive> archive_;
    std::vector<Entry> files_;
};

// True when `text` is well-formed UTF-8.
bool is_utf8_text(std::string_view text);

}  // namespace talvora::office
