// The layered TIFF: one big-endian file that any TIFF reader sees as the flattened picture (8-bit RGB
// or RGBA, PackBits, with its resolution and an sRGB profile), that Photoshop-style readers see as
// layers (the Photoshop layer info in tag 37724), and that this application reopens as a project (the
// layer archive in tag 65000). The reader walks the first directory of any TIFF for those two blocks.
#pragma once

#include "documents/layered/layer_archive.h"
#include "documents/layered/model.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvora::LayersFile {

// The first bytes of the Photoshop layer data in tag 37724.
inline constexpr std::string_view psMagic = "Adobe Photoshop Document Data Block";
// The TIFF tag of the Photoshop layer data.
inline constexpr int psTag = 37724;

// The file's bytes. `layers` bottom-most first, `merged` the flattened straight RGBA picture (w × h × 4
// bytes), `ppi` pixels per inch, `project` a layer archive to carry (or nothing). Nothing when the
// file would not fit TIFF's 32-bit offsets, or when the size and `merged` do not agree.
std::optional<Bytes> tiff(int w, int h, std::span<const PSD::Layer> layers, std::span<const uint8_t> merged,
                          double ppi, std::optional<std::span<const uint8_t>> project = std::nullopt);

// What a TIFF holds for the layered reader: the unpacked layer archive of tag 65000, and the
// "Layr" block of the Photoshop layer data of tag 37724 (the layer info without its signature, key and
// length; read from big-endian files only). Each is nothing when absent or unreadable.
struct Found {
    std::optional<Project> project;
    std::optional<Bytes> layr;
};
// Never fails: a file that is not a TIFF, or a damaged one, gives what could be found (often nothing).
Found read(std::span<const uint8_t> data);

// A whole Photoshop file (8-bit RGB, raw planes) of a layer info block and the flattened picture
// (w × h × 4 straight RGBA bytes, stored matted over white where not opaque, as Photoshop files keep
// it), so that the Photoshop reader can open the layers found in a TIFF.
Bytes psd(std::span<const uint8_t> layr, std::span<const uint8_t> merged, int w, int h);

// Writes the layered TIFF atomically to `target` (its folder must exist). Nothing on success, else a
// sentence: a size outside 1 to 30,000 pixels a side, a merged picture or mask of the wrong size, a
// resolution outside 1 to 10,000 pixels per inch, a file too large for TIFF, or the reason the file
// could not be written.
std::optional<std::string> saveTiff(const std::filesystem::path& target, int w, int h, std::span<const PSD::Layer> layers,
                                    std::span<const uint8_t> merged, double ppi,
                                    std::optional<std::span<const uint8_t>> project = std::nullopt);

}  // namespace talvora::LayersFile
