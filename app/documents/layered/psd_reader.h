// Reading Photoshop documents into the layer model. 8-bit RGB documents of pixel layers and groups (with
// the sixteen blend modes of `keys`, masks, clipping and fill opacity) come back as layers; anything else
// comes back as the reason, in plain words, why the file opens as one flat picture. Nothing throws.
#pragma once

#include "documents/layered/bytes.h"
#include "documents/layered/model.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvora::PSD {

// The most memory the decoded layer pixels and masks may take, by default.
inline constexpr int64_t kReadLimit = 1'200'000'000;
// When set (to anything, also empty), the reader prints how far its layers are from the merged picture.
inline constexpr const char* kDebugVariable = "Yusk_PSD_DEBUG";

// The most memory one opening of a Photoshop file may take: its merged picture decoded and shown, and
// every layer and mask at the canvas size.
inline constexpr int64_t kOpenBudget = 2'000'000'000;

// What opening the file would take, from its header and layer records alone (nothing is decoded): the
// bytes of the merged picture as decoded and as shown, and of every layer and mask on the canvas with
// the planes it is decoded from. Nothing for bytes that are not a Photoshop file.
std::optional<int64_t> openingCost(std::span<const uint8_t> file);

// Nothing when the file fits `budget`, else why it cannot be opened (a lower-case clause without a full
// stop, such as "it would take 4.1 GB of memory to open, more than the 2.0 GB allowed").
std::optional<std::string> overBudget(std::span<const uint8_t> file, int64_t budget = kOpenBudget);

// What a Photoshop file that ends before the parts its header and section lengths declare lacks.
struct Damage {
    std::string why;            // a lower-case clause without a full stop: where the file ends
    bool beforeLayers = false;  // it ends before its layer section's length
    bool layersCut = false;     // it ends before its layer section does (the merged picture is then missing)
    bool mergedMissing = false;  // the merged picture is cut or missing
    double mergedPart = 0;      // the share of the merged picture's pixel bytes that are in the file
};

// Nothing when every part of the file is in it (or it is no Photoshop file), else what is missing.
std::optional<Damage> damage(std::span<const uint8_t> file);

// A whole Photoshop file: its layers, or why it opens flat. With `emptied`, a file that ends inside its
// layers' pixels still opens its layers: those whose pixels are cut open empty, their names (as shown)
// go there, and the merged picture is not checked against them.
Read read(std::span<const uint8_t> file, int64_t limit = kReadLimit, std::vector<std::string>* emptied = nullptr);

// A layer info block on its own (the signed layer count, the records, the channel data), as a layered
// TIFF carries it, for a canvas of `w` × `h`: its layers, or why they cannot be opened. There is no merged
// picture to check the layers against.
Read readLayerInfo(std::span<const uint8_t> block, int w, int h, int64_t limit = kReadLimit);

// One channel's data at `r` (its compression field first), `len` bytes long, as `w` × `h` bytes row by
// row; leaves `r` at the channel's end. Throws Bad.
Bytes plane(R& r, int64_t len, int64_t w, int64_t h);

}  // namespace talvora::PSD
