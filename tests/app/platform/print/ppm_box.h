// Where a PDF page was drawn on: the box of the picture-coloured pixels of its render.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace sd_test {

// The box of the bluish pixels (red below 128, blue above 100) of a binary PPM: x0, y0, x1, y1 (exclusive).
inline std::vector<int> inked_box(const std::string& ppm) {
    int w = 0, h = 0, max = 0, used = 0;
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3) return {};
    const unsigned char* px = reinterpret_cast<const unsigned char*>(ppm.data()) + used + 1;
    if (ppm.size() < static_cast<size_t>(used + 1) + static_cast<size_t>(w) * h * 3) return {};
    int x0 = w, y0 = h, x1 = 0, y1 = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = px + (static_cast<size_t>(y) * w + x) * 3;
            if (p[0] < 128 && p[2] > 100) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
        }
    return {x0, y0, x1, y1};
}

}  // namespace sd_test
