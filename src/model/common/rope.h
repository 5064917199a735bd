// Rotary position embeddings: position-id generators for text, picture grids, reference
// pictures and video, the host-side rotation tables built from them, the wrap-around correction
// that makes the rotations periodic over a tiling picture, and the graph step that rotates
// queries or keys by such a table. Everything but apply() runs on the host in 32-bit floats.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "ggml.h"

class GGMLRunner;

namespace Rope {

using Ids = std::vector<std::vector<float>>;

enum class TableLayout : int32_t {
    MATRIX = 0,  // per token and frequency: cos, -sin, sin, cos
    PLANES = 1,  // a plane of cos pairs, then a plane of sin pairs
};

enum class RefIndexMode : int32_t {
    FIXED    = 0,
    INCREASE = 1,
    DECREASE = 2,
};

struct AxisFrequency {
    int64_t axis = 0;
    float value  = 0.0f;
};

// A run of tokens that forms one wrap-around grid.
struct CircularRegion {
    uint64_t begin      = 0;
    int64_t count       = 0;
    float row_period    = 0.0f;
    float column_period = 0.0f;
    int32_t row_axis    = 1;
    int32_t column_axis = 2;
};

struct CircularPositions {
    std::vector<CircularRegion> regions;
    uint64_t token_count = 0;  // tokens per batch item accounted for so far
};

struct PositionEmbedding {
    std::vector<float> values;
    Ids ids;
    CircularPositions positions;
    std::vector<AxisFrequency> frequencies;
    TableLayout layout = TableLayout::MATRIX;
    int32_t batch_size = 0;
};

// Width and height (ne[0], ne[1]) of each reference latent.
using RefSizes = std::vector<std::pair<int64_t, int64_t>>;

// The first position of a centred grid of `len` cells: the cells run from -(len - len/2) to
// len/2 - 1, the larger half of an odd grid on the negative side, as the Qwen Image and Lens
// rotary tables lay their grids out.
int centred_grid_start(int len);

Ids text_ids(int bs, int context_len, int axes, const std::set<int>& arange_axes);
// The cells of an h x w picture in patches, rows from h_offset and columns from w_offset.
Ids image_ids(int h, int w, int patch, int bs, int axes, int index, int h_offset, int w_offset,
              CircularPositions* positions = nullptr);
// centered: rows and columns from centred_grid_start, else from 0.
Ids video_ids(int T, int H, int W, int pt, int ph, int pw, int bs, int t_start, bool centered,
              CircularPositions* positions = nullptr);
Ids concat_ids(const Ids& a, const Ids& b, int bs);
Ids ref_image_ids(int patch, int bs, int axes, int start_index, const RefSizes& refs, RefIndexMode mode,
                  float index_scale, bool centered, int extra_offset, CircularPositions* positions = nullptr);
Ids ref_image_ids(int patch, int bs, int axes, int start_index, const std::vector<ggml_tensor*>& refs,
                  RefIndexMode mode, float index_scale, bool centered, int extra_offset,
                  CircularPositions* positions = nullptr);
Ids ref_image_ids(int patch, int bs, int axes, int start_index, const std::vector<sd::Tensor<float>>& refs,
                  RefIndexMode mode, float index_scale, bool centered, int extra_offset,
                  CircularPositions* positions = nullptr);
void add_circular_region(CircularPositions* positions, int64_t rows, int64_t columns, int64_t frames,
                         float row_scale = 1.0f, float column_scale = 1.0f);

std::vector<std::vector<float>> transpose_ids(const Ids& ids);
// Angular frequencies of one axis of dimension dim; none below 2.
std::vector<float> axis_frequencies(int dim, float theta);
std::vector<std::vector<float>> rotation_table(const std::vector<float>& positions,
                                               const std::vector<float>& frequencies);
std::vector<std::vector<float>> axis_rotation_table(const std::vector<float>& positions, int dim, float theta);
std::vector<float> build_embedding(const Ids& ids, int bs, const std::vector<float>& thetas,
                                   const std::vector<int>& axes_dim, TableLayout layout = TableLayout::MATRIX,
                                   std::vector<AxisFrequency>* frequencies_out = nullptr);

// The embedding's values (moved out), snapped to whole turns per period on the wrapped axes.
std::vector<float> apply_circular_regions(bool circular_x, bool circular_y, PositionEmbedding& embedding);
std::vector<float> apply_circular_regions(const GGMLRunner* runner, PositionEmbedding& embedding);

// x [d_head, n_head, L, N], pe [2, 2, d_head/2, L] (MATRIX layout) -> [d_head, L, n_head·N].
ggml_tensor* apply(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved);

}  // namespace Rope
