// The built-in page commands of documents and the clipboard: "apply", "apply.word", "project.save",
// "save", "save.where", "save.pickDir", "save.psd", "save.layers", "copy" and "clipboard.text".
// `install` defines them in the bridge.
//
// Flat saving writes exactly the bytes the page sends (PNG or JPEG, encoded by the page) to a full
// path, into a folder (asking before replacing a file) or through a save panel, always through a
// temporary file beside the target, so that a failed save never leaves part of a file. The bytes must
// be a picture, and a full path or a folder's file name must carry that picture type's extension; a
// full path never replaces a file that no save of this run wrote. Putting
// pictures back into their documents, projects, Photoshop documents and layered files come with the
// documents and office subsystems; until then these commands answer a sentence saying so.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora {

class Editor;

namespace DocumentCommands {

inline constexpr const char* kNoApply = "Putting the picture back where it came from is not part of this build.";
inline constexpr const char* kNoApplyWord =
    "Handing the picture back to the word processor or the pen tool is not part of this build.";
inline constexpr const char* kNoProject = "Saving projects is not part of this build.";
inline constexpr const char* kNoPSD = "Saving Photoshop documents is not part of this build.";
inline constexpr const char* kNoLayers = "Saving layered TIFF and PDF files is not part of this build.";
inline constexpr const char* kNothingToSave = "nothing to save";
inline constexpr const char* kNoPicture = "no picture";
inline constexpr const char* kNoText = "no text";
inline constexpr const char* kNotAPictureToSave = "The data to save is not a PNG, JPEG, WebP, TIFF or GIF picture.";

void install();

// The extensions (lower case, without the point) a picture of these bytes is saved under; empty when the
// bytes are not a picture.
std::vector<std::string> pictureExtensions(std::string_view bytes);
// Whether a save of this run wrote `file` (as it resolves now).
bool wroteThisRun(const std::filesystem::path& file);
// Told of every file a save wrote (the recent pictures list).
std::function<void(const std::filesystem::path&)>& onSaved();

}  // namespace DocumentCommands

}  // namespace talvora
