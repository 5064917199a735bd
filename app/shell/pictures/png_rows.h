// Reading a PNG a band of rows at a time, so that a large picture never needs all its pixels in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace talvora::Img {

// A picture's width and height from its header (PNG, JPEG, GIF, BMP, WebP, TIFF); nothing when the bytes
// do not begin like one of those.
struct Size {
    int64_t w = 0, h = 0;
};
std::optional<Size> size(std::string_view bytes);

// Whether the bytes are a PNG that `pngBands` can read (not interlaced).
bool pngStreams(std::string_view bytes);

// Decodes a non-interlaced PNG to 8-bit RGBA and hands it over in bands of `rows` rows (the last may be
// shorter), top to bottom: `band(y0, rows, rgba)`; a band whose answer is false stops the reading. The
// rows of one band are all that is held. False when the bytes are not such a PNG, are damaged, or the
// picture has more than `Img::kMaxPixels` pixels.
bool pngBands(std::string_view bytes, int rows,
              const std::function<bool(int64_t y0, int rows, std::span<const uint8_t> rgba)>& band);

}  // namespace talvora::Img
