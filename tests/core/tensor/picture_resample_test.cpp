// 8-bit picture resizing: what the level-for-level check against PIL
// (tests/conditioning/llm_embedder_test.cpp, QwenImageEditPicturesAsThePublishedPipeline) does not
// reach: refused inputs, and flat pictures that stay flat at every reduction and enlargement (the
// weights normalised over the taps inside the picture, the edges included).
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/tensor/picture_resample.h"

namespace {

using sd::picture8::Filter;
using sd::picture8::Picture8;

Picture8 flat(int64_t w, int64_t h, int64_t c, uint8_t v) {
    return Picture8{w, h, c, std::vector<uint8_t>(static_cast<size_t>(w * h * c), v)};
}

TEST(PictureResample, FlatPicturesStayFlat) {
    struct Row {
        int64_t w, h, to_w, to_h;
    };
    const Row rows[] = {{97, 61, 5, 3}, {7, 3, 200, 150}, {1, 1, 9, 4}, {300, 2, 1, 1}};
    for (Filter f : {Filter::Bicubic, Filter::Lanczos}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " -> " + std::to_string(r.to_w) + "x" +
                         std::to_string(r.to_h));
            for (uint8_t v : {uint8_t{0}, uint8_t{131}, uint8_t{255}}) {
                const Picture8 out = sd::picture8::resize(flat(r.w, r.h, 2, v), r.to_w, r.to_h, f);
                ASSERT_EQ(out.values.size(), static_cast<size_t>(r.to_w * r.to_h * 2));
                EXPECT_EQ(out.width, r.to_w);
                EXPECT_EQ(out.height, r.to_h);
                for (uint8_t got : out.values) ASSERT_EQ(got, v);
            }
        }
    }
}

TEST(PictureResample, RefusesEmptyPicturesAndSides) {
    Picture8 short_values = flat(4, 4, 3, 7);
    short_values.values.pop_back();
    const std::pair<Picture8, std::pair<int64_t, int64_t>> rows[] = {
        {Picture8{}, {4, 4}}, {short_values, {4, 4}}, {flat(4, 4, 3, 7), {0, 4}}, {flat(4, 4, 3, 7), {4, -1}}};
    for (const auto& [picture, size] : rows) {
        EXPECT_THROW(sd::picture8::resize(picture, size.first, size.second, Filter::Lanczos), std::invalid_argument);
    }
}

}  // namespace
