// The merged picture of a Photoshop document whose layers do not open, as one flat picture: every
// colour mode a merged picture is stored in (bitmap, greyscale, duotone as its greyscale, indexed, RGB,
// CMYK) at 1, 8, 16 or 32 bits a sample, in Photoshop and in large-document (PSB) files.
#pragma once

#include "shell/img.h"

#include <cstdint>
#include <optional>
#include <span>

namespace talvora::PSD {

// Straight RGBA of the file's merged picture, or nothing when the file is damaged, holds no merged
// picture in one of these modes, or its picture has more than `maxPixels` pixels (checked before any
// pixel is decoded). CMYK goes through the file's own ICC profile into sRGB (perceptual intent), or
// without one converts plainly (R = (1 − C)(1 − K), and so on); 16-bit samples
// are rounded to 8 bits; 32-bit samples are linear light and take the sRGB curve. The first extra
// channel is the transparency when the layer count is negative (the colour then comes matted over
// white, and the matte is taken out); other extra channels are not used.
std::optional<Bitmap> flatPicture(std::span<const uint8_t> file, int64_t maxPixels = Img::kMaxPixels);

}  // namespace talvora::PSD
