// Sample conversions shared by the picture/tensor bridges.
#pragma once

#include <cmath>
#include <cstdint>

namespace sd {

// 0 or below gives 0, 1 or above gives 255, otherwise value * 255 + 0.5 (one fused step) truncated.
inline uint8_t unit_to_byte(float value) {
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= 1.0f) {
        return 255;
    }
    return static_cast<uint8_t>(std::fmaf(value, 255.0f, 0.5f));
}

// byte / 255 when scaling, else the byte value itself.
inline float byte_to_value(uint8_t byte, bool scale) {
    return scale ? static_cast<float>(byte) / 255.0f : static_cast<float>(byte);
}

}  // namespace sd
