#include "pipeline/video/hunyuan_video_pictures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sd::pipeline {

namespace {

using sd::picture8::Picture8;

// Python's round(): halves to even.
int64_t round_half_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

Picture8 cover(const Picture8& p, int width, int height) {
    const double s = std::max(static_cast<double>(width) / static_cast<double>(p.width),
                              static_cast<double>(height) / static_cast<double>(p.height));
    const int64_t w = std::max<int64_t>(1, round_half_even(static_cast<double>(p.width) * s));
    const int64_t h = std::max<int64_t>(1, round_half_even(static_cast<double>(p.height) * s));
    return sd::picture8::resize(p, w, h, sd::picture8::Filter::Lanczos);
}

// Columns [x0, x1) and rows [y0, y1); outside the picture the samples are 0, as in a PIL crop.
Picture8 crop(const Picture8& p, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    Picture8 out;
    out.width = x1 - x0, out.height = y1 - y0, out.channels = p.channels;
    out.values.assign(static_cast<size_t>(out.width * out.height * out.channels), 0);
    for (int64_t c = 0; c < p.channels; ++c) {
        for (int64_t y = 0; y < out.height; ++y) {
            const int64_t sy = y + y0;
            if (sy < 0 || sy >= p.height) continue;
            for (int64_t x = 0; x < out.width; ++x) {
                const int64_t sx = x + x0;
                if (sx < 0 || sx >= p.width) continue;
                out.values[static_cast<size_t>(x + out.width * (y + out.height * c))] =
                    p.values[static_cast<size_t>(sx + p.width * (sy + p.height * c))];
            }
        }
    }
    return out;
}

void check_target(const Picture8& p, int width, int height) {
    if (p.width < 1 || p.height < 1 || width < 1 || height < 1) {
        throw std::invalid_argument("Hunyuan Video pictures need sides of at least 1");
    }
}

}  // namespace

Picture8 picture8_of(const sd_image_t& image) {
    Picture8 p;
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channel == 0) return p;
    p.width = image.width, p.height = image.height, p.channels = 3;
    p.values.resize(static_cast<size_t>(p.width * p.height * 3));
    const int64_t stride = image.channel;
    for (int64_t c = 0; c < 3; ++c) {
        const int64_t from = std::min<int64_t>(c, stride - 1);
        for (int64_t i = 0; i < p.width * p.height; ++i) {
            p.values[static_cast<size_t>(i + p.width * p.height * c)] = image.data[i * stride + from];
        }
    }
    return p;
}

Picture8 hunyuan_condition_picture(const Picture8& picture, int width, int height) {
    check_target(picture, width, height);
    const Picture8 r  = cover(picture, width, height);
    const int64_t top = round_half_even(static_cast<double>(r.height - height) / 2.0);
    const int64_t left = round_half_even(static_cast<double>(r.width - width) / 2.0);
    return crop(r, left, top, left + width, top + height);
}

Picture8 hunyuan_vision_picture(const Picture8& picture, int width, int height) {
    check_target(picture, width, height);
    if (picture.width == width && picture.height == height) return picture;
    const Picture8 r = cover(picture, width, height);
    const double w = static_cast<double>(r.width), h = static_cast<double>(r.height);
    return crop(r, round_half_even((w - width) / 2.0), round_half_even((h - height) / 2.0),
                round_half_even((w + width) / 2.0), round_half_even((h + height) / 2.0));
}

sd::Tensor<float> hunyuan_vision_pixels(const Picture8& picture, int width, int height, int image_size) {
    const Picture8 square = sd::picture8::resize(hunyuan_vision_picture(picture, width, height), image_size,
                                                 image_size, sd::picture8::Filter::Bicubic);
    sd::Tensor<float> t = picture8_tensor(square);
    for (float& v : t.values()) v = (v - 0.5f) / 0.5f;
    return t;
}

sd::Tensor<float> picture8_tensor(const Picture8& picture) {
    sd::Tensor<float> t({picture.width, picture.height, picture.channels, 1});
    for (size_t i = 0; i < picture.values.size(); ++i) t.values()[i] = static_cast<float>(picture.values[i]) / 255.0f;
    return t;
}

}  // namespace sd::pipeline
