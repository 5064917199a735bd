// Pixel functions between pictures and the model's buffers: straight RGBA at a wanted size, PNG bytes of
// RGBA and grey buffers, grey masks from pictures, un-premultiplying, and the boxes that bound a
// layer's visible pixels or a mask's departures from its default. Buffers are row-major from the top.
#pragma once

#include "documents/layered/model.h"
#include "shell/img.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace talvora::PSD {

// Straight RGBA bytes (w × h × 4) of the picture drawn at w × h (scaled without interpolation).
Bytes rgba(const Bitmap& picture, int w, int h);
// The first picture of any readable picture bytes as straight RGBA at w × h; nothing when undecodable.
std::optional<Bytes> rgbaOfPicture(std::string_view bytes, int w, int h);
// PNG bytes of a straight RGBA buffer.
std::optional<std::string> png(std::span<const uint8_t> rgba, int w, int h);
// PNG bytes of a one-byte-a-pixel buffer drawn as an opaque grey picture.
std::optional<std::string> pngOfGrey(std::span<const uint8_t> grey, int w, int h);
// A mask of w × h bytes from picture bytes: alpha × luma / 255; nothing when undecodable.
std::optional<Bytes> grey(std::string_view bytes, int w, int h);
// Whether some alpha byte (every fourth byte from index 3) of RGBA bytes is not 255.
bool hasAlpha(std::span<const uint8_t> rgba);
// Premultiplied RGBA to straight, in place.
void unpremultiply(std::span<uint8_t> rgba);
// The box of the pixels whose alpha is not 0; nothing when there is none.
std::optional<Box> bounds(std::span<const uint8_t> rgba, int w, int h);
// The mask's default value (0 or 255, whichever is at least as frequent, ties to 255) and the box of
// the bytes that differ from it (nothing when none does).
std::pair<uint8_t, std::optional<Box>> maskBox(std::span<const uint8_t> mask, int w, int h);

// The sRGB ICC profile (built once); empty when it cannot be made.
const std::string& srgbICC();

}  // namespace talvora::PSD
