// Photoshop documents as this application writes them: 8 bits a channel, RGB, layers with their masks,
// groups, blend keys, fill opacity and Unicode names, and the merged picture matted over white.
#pragma once

#include "documents/layered/bytes.h"
#include "documents/layered/model.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace talvora::PSD {

// The bytes of a whole file. `layers` bottom-most first; `merged` the flattened straight RGBA picture
// (w × h × 4 bytes); `ppi` pixels per inch (below 65536).
Bytes write(int w, int h, std::span<const Layer> layers, std::span<const uint8_t> merged, double ppi = 72);

// Appends the file header of an 8-bit RGB document of `channels` channels and its empty colour mode data.
void header(W& out, int w, int h, int channels);

// The records a layer list is written as, bottom-most first: each a layer's index and the section it is
// written with (-1: as the layer itself says), or the list's size for a group's end marker. Groups (a
// layer of section 1 or 2, or one whose name's settings hold "g": 1) are written with their end marker
// below their members and their own record above them; members are the layers whose `parent` (or "p"
// in the name's settings) is the group's index. A list that already holds end markers or section
// settings ("s"), or whose groups are neither tagged nor hold anything, is written as it stands.
std::vector<std::pair<size_t, int>> nesting(std::span<const Layer> layers);

// The layer info block (layer count, records, channel data, even length); the count is negated when
// `see` (the merged picture's alpha channel holds its transparency).
Bytes layerInfo(int w, int h, std::span<const Layer> layers, bool see);

// Photoshop documents hold at most this many pixels a side.
inline constexpr int kMaxSide = 30000;

// Nothing when `merged` holds w × h × 4 bytes and every mask w × h, else the sentence that says which
// does not match the canvas.
std::optional<std::string> checkPictures(int w, int h, std::span<const Layer> layers, std::span<const uint8_t> merged);

// Writes the file atomically to `target` (its folder must exist). Nothing on success, else a sentence:
// a picture larger than Photoshop documents hold, a merged picture or mask of the wrong size, or the
// reason the file could not be written.
std::optional<std::string> save(const std::filesystem::path& target, int w, int h, std::span<const Layer> layers,
                                std::span<const uint8_t> merged, double ppi = 72);

}  // namespace talvora::PSD
