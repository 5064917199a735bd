// Position ids of one Flux call: per batch item the text tokens, then the image tokens, then the
// tokens of each reference latent, one row of `axes` values per token. Text rows carry their
// index on the text axes (axes 1 and 2 in the Longcat layout), image rows [index, row, column];
// references are placed by the index mode (fixed: side by side or below each other, same index;
// increase / decrease: the index steps by one per reference), their index scaled by
// ref_index_scale. The Longcat layout shifts pictures past the text (offset L, image index 1,
// references from 2). With `regions` the text is accounted for and one wrap-around region is
// registered per picture. Pure host code; nothing fails.
#pragma once

#include <set>
#include <vector>

#include "ggml.h"
#include "model/common/rope.h"

namespace Flux {

Rope::Ids build_position_ids(int height, int width, int patch, int batch, int axes, int text_length,
                             const std::set<int>& text_axes, float ref_index_scale,
                             const std::vector<ggml_tensor*>& references, Rope::RefIndexMode ref_index_mode,
                             bool longcat_layout, Rope::CircularPositions* regions);
Rope::Ids build_position_ids(int height, int width, int patch, int batch, int axes, int text_length,
                             const std::set<int>& text_axes, float ref_index_scale, const Rope::RefSizes& references,
                             Rope::RefIndexMode ref_index_mode, bool longcat_layout,
                             Rope::CircularPositions* regions);

}  // namespace Flux
