// Reading Photoshop documents into the layer model. 8-bit RGB documents of pixel layers and groups (with
// the sixteen blend modes of `keys`, masks, clipping and fill opacity) come back as layers; anything else
// comes back as the reason, in plain words, why the file opens as one flat picture. Nothing throws.
#pragma once

#include "documents/layered/bytes.h"
#include "documents/layered/model.h"

#include <cstdint>
#include <span>

namespace talvora::PSD {

// The most memory the decoded layer pixels and masks may take, by default.
inline constexpr int64_t kReadLimit = 1'200'000'000;
// When set (to anything, also empty), the reader prints how far its layers are from the merged picture.
inline constexpr const char* kDebugVariable = "Yusk_PSD_DEBUG";

// A whole Photoshop file: its layers, or why it opens flat.
Read read(std::span<const uint8_t> file, int64_t limit = kReadLimit);

// A layer info block on its own (the signed layer count, the records, the channel data), as a layered
// TIFF carries it, for a canvas of `w` × `h`: its layers, or why they cannot be opened. There is no merged
// picture to check the layers against.
Read readLayerInfo(std::span<const uint8_t> block, int w, int h, int64_t limit = kReadLimit);

// One channel's data at `r` (its compression field first), `len` bytes long, as `w` × `h` bytes row by
// row; leaves `r` at the channel's end. Throws Bad.
Bytes plane(R& r, int64_t len, int64_t w, int64_t h);

}  // namespace talvora::PSD
