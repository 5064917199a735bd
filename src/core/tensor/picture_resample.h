// Eight-bit picture resizing as the Python Imaging Library's Image.resize computes it with its
// BICUBIC (a = -0.5, support 2) and LANCZOS (3 lobes, support 3) filters, for preprocessing that must
// equal a published Python pipeline level for level.
//
// The filter's support grows by the reduction factor when a side shrinks (antialiasing); each output
// sample weighs the inputs within the support around its centre, the weights normalised over the
// taps inside the picture and held as 22-bit fixed-point integers. Sides are resampled one after the
// other, width first, each pass rounded and clamped to 0..255; an unchanged side is not resampled.
#pragma once

#include <cstdint>
#include <vector>

namespace sd::picture8 {

enum class Filter { Bicubic, Lanczos };

// Planes of 8-bit samples: value (x, y, c) at x + width * (y + height * c).
struct Picture8 {
    int64_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> values;
};

// The picture resized to width x height (both >= 1); throws std::invalid_argument on an empty picture,
// a side below 1 or values that do not fill the extents.
Picture8 resize(const Picture8& picture, int64_t width, int64_t height, Filter filter);

}  // namespace sd::picture8
