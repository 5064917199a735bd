// The built-in page commands of documents and the clipboard: "save", "save.where", "save.pickDir", "copy"
// and "clipboard.text" ("save.psd", "save.layers" and "project.save" are in documents/saving, "apply" and
// "apply.word" in office).
// `install` defines them in the bridge.
//
// Flat saving writes the picture the page sends (PNG or JPEG, encoded by the page) to a full path, into
// a folder (asking before replacing a file) or through a save panel, always through a temporary file
// beside the target, so that a failed save never leaves part of a file. The bytes must be a picture; the
// file name's extension says the format written: the bytes as sent when they are of that type, else the
// picture re-encoded as PNG, JPEG, WebP (lossless) or TIFF; any other extension is refused with the
// formats offered. A full path never replaces a file that no save of this run wrote.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora {

class Editor;

namespace DocumentCommands {

inline constexpr const char* kNothingToSave = "nothing to save";
inline constexpr const char* kNoPicture = "no picture";
inline constexpr const char* kNoText = "no text";
inline constexpr const char* kNotAPictureToSave = "The data to save is not a PNG, JPEG, WebP, TIFF or GIF picture.";
inline constexpr const char* kPictureUnreadable = "The picture to save could not be read.";
inline constexpr const char* kFlatFormatsOffered =
    "A picture is saved as PNG (.png), JPEG (.jpg, .jpeg), WebP (.webp) or TIFF (.tif, .tiff):";

void install();

// The extensions (lower case, without the point) a picture of these bytes is saved under; empty when the
// bytes are not a picture.
std::vector<std::string> pictureExtensions(std::string_view bytes);
// Whether a save of this run wrote `file` (as it resolves now).
bool wroteThisRun(const std::filesystem::path& file);
// Records that a save of this run wrote `file` and tells `onSaved` (main thread).
void noteSaved(const std::filesystem::path& file);
// Only records it (a file that is no picture of its own, such as a layered save's companion PDF).
void noteWritten(const std::filesystem::path& file);
// The refusal of a save by full path over a file that no save of this run wrote; nothing when nothing is
// at `file` or this run wrote it.
std::optional<std::string> foreignFile(const std::filesystem::path& file);
// Told of every file a save wrote (the recent pictures list).
std::function<void(const std::filesystem::path&)>& onSaved();

}  // namespace DocumentCommands

}  // namespace talvora
