// Wrap-around correction of rotary tables: each frequency of a wrapped axis is snapped to a
// whole number of turns per period, so position p + P rotates exactly like p.
#include <cmath>
#include <utility>

#include "core/graph/ggml_runner.h"
#include "model/common/rope.h"

// GGML_ASSERT naming the condition as written in text (the expression itself needs casts
// between the signed and unsigned sizes).
#define ROPE_CHECK(cond, text)                                   \
    do {                                                         \
        if (!(cond)) GGML_ABORT("GGML_ASSERT(%s) failed", text); \
    } while (0)

namespace Rope {

std::vector<float> apply_circular_regions(bool circular_x, bool circular_y, PositionEmbedding& embedding) {
    if (!circular_x && !circular_y) return std::move(embedding.values);
    GGML_ASSERT(embedding.batch_size > 0);
    GGML_ASSERT(embedding.ids.size() % embedding.batch_size == 0);
    const size_t pos_len = embedding.ids.size() / static_cast<size_t>(embedding.batch_size);
    GGML_ASSERT(embedding.positions.token_count == pos_len);
    const size_t half_dim = embedding.frequencies.size();
    GGML_ASSERT(embedding.values.size() == embedding.ids.size() * half_dim * 4);
    for (const CircularRegion& region : embedding.positions.regions) {
        ROPE_CHECK(region.begin <= pos_len && region.count <= static_cast<int64_t>(pos_len - region.begin),
                   "region.begin <= pos_len && region.count <= pos_len - region.begin");
    }
    constexpr float two_pi = 6.2831855f;
    const size_t plane     = embedding.ids.size() * half_dim * 2;
    for (const CircularRegion& region : embedding.positions.regions) {
        for (size_t k = 0; k < half_dim; ++k) {
            const AxisFrequency& frequency = embedding.frequencies[k];
            float period                   = 0.0f;
            if (circular_y && frequency.axis == region.row_axis) {
                period = region.row_period;
            } else if (circular_x && frequency.axis == region.column_axis) {
                period = region.column_period;
            } else {
                continue;
            }
            if (period <= 0.0f) continue;
            const float turns = std::round(period * frequency.value / two_pi);
            for (size_t b = 0; b < static_cast<size_t>(embedding.batch_size); ++b) {
                for (int64_t t = 0; t < region.count; ++t) {
                    const size_t i = b * pos_len + region.begin + static_cast<size_t>(t);
                    ROPE_CHECK(frequency.axis < static_cast<int64_t>(embedding.ids[i].size()),
                               "frequency.axis < embedding.ids[i].size()");
                    const float p     = embedding.ids[i][static_cast<size_t>(frequency.axis)];
                    const float theta = (turns * (p * two_pi)) / period;
                    const float c = std::cos(theta), s = std::sin(theta);
                    if (embedding.layout == TableLayout::MATRIX) {
                        float* dst = &embedding.values[(i * half_dim + k) * 4];
                        dst[0]     = c;
                        dst[1]     = -s;
                        dst[2]     = s;
                        dst[3]     = c;
                    } else {
                        const size_t e            = 2 * (i * half_dim + k);
                        embedding.values[e]       = c;
                        embedding.values[e + 1]   = c;
                        embedding.values[plane + e]     = s;
                        embedding.values[plane + e + 1] = s;
                    }
                }
            }
        }
    }
    return std::move(embedding.values);
}

std::vector<float> apply_circular_regions(const GGMLRunner* runner, PositionEmbedding& embedding) {
    return apply_circular_regions(runner != nullptr && runner->circular_pad_x,
                                  runner != nullptr && runner->circular_pad_y, embedding);
}

}  // namespace Rope
