#include "model/diffusion/flux_position_ids.h"

namespace Flux {

Rope::Ids build_position_ids(int height, int width, int patch, int batch, int axes, int text_length,
                             const std::set<int>& text_axes, float ref_index_scale, const Rope::RefSizes& references,
                             Rope::RefIndexMode ref_index_mode, bool longcat_layout,
                             Rope::CircularPositions* regions) {
    const int base_offset = longcat_layout ? text_length : 0;
    const int image_index = longcat_layout ? 1 : 0;
    if (regions != nullptr) regions->token_count += static_cast<uint64_t>(text_length);

    const Rope::Ids txt = Rope::text_ids(batch, text_length, axes, longcat_layout ? std::set<int>{1, 2} : text_axes);
    const Rope::Ids img =
        Rope::image_ids(height, width, patch, batch, axes, image_index, base_offset, base_offset, regions);
    Rope::Ids ids = Rope::concat_ids(txt, img, batch);
    if (!references.empty()) {
        const Rope::Ids refs = Rope::ref_image_ids(patch, batch, axes, longcat_layout ? 2 : 1, references,
                                                   ref_index_mode, ref_index_scale, false, base_offset, regions);
        ids = Rope::concat_ids(ids, refs, batch);
    }
    return ids;
}

Rope::Ids build_position_ids(int height, int width, int patch, int batch, int axes, int text_length,
                             const std::set<int>& text_axes, float ref_index_scale,
                             const std::vector<ggml_tensor*>& references, Rope::RefIndexMode ref_index_mode,
                             bool longcat_layout, Rope::CircularPositions* regions) {
    Rope::RefSizes sizes;
    sizes.reserve(references.size());
    for (const ggml_tensor* t : references) sizes.emplace_back(t->ne[0], t->ne[1]);
    return build_position_ids(height, width, patch, batch, axes, text_length, text_axes, ref_index_scale, sizes,
                              ref_index_mode, longcat_layout, regions);
}

}  // namespace Flux
