// The layer archive: a project manifest and the files it names packed into one byte block, which the
// layered TIFF carries under a private tag so that the application can reopen its own file as an
// editable project. Pure functions; nothing here touches files.
#pragma once

#include "documents/layered/model.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvora::LayersFile {

using PSD::Bytes;

// The first bytes of every archive.
inline constexpr std::string_view tvMagic = "TALVORA-LAYERS";
// The TIFF tag that holds the archive.
inline constexpr int tvTag = 65000;

// Project files by name; a std::map keeps them in the archive's (byte) order.
using Files = std::map<std::string, Bytes, std::less<>>;

// An unpacked archive: the manifest (a JSON object) and the project files.
struct Project {
    nlohmann::json manifest;
    Files files;
};

// The archive of the manifest text (stored as it is, not parsed) and the files, in ascending order of
// their names. Nothing when the format cannot hold them: a name over 65,535 bytes, or a manifest, a
// file or a file count over 4,294,967,295.
std::optional<Bytes> archive(std::string_view manifest, const Files& files);

// The manifest and files of an archive; nothing when the bytes are not a whole, valid archive (wrong
// magic, reserved byte or version, a manifest that is not a JSON object, any length running past the
// end). Bytes after the last entry are ignored; a later entry replaces an earlier one of the same name.
std::optional<Project> unarchive(std::span<const uint8_t> bytes);

}  // namespace talvora::LayersFile
