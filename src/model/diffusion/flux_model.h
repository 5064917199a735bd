// Flux::Flux, the network block of the whole Flux family. From a FluxConfig it builds the tree
// whose dotted names are the model files' tensor names (patch or picture embedder, timestep /
// guidance / pooled-vector embedders, or the Chroma approximator, or the SeFi dual timestep
// embedder; text projection; double- and single-stream blocks; last layer or radiance pixel
// head; shared modulations; PuLID cross-attentions). forward adds one denoising call to the graph:
// the latent path (padded, patchified latent with conditioning channels and reference latents,
// output unpatchified and cropped) or, for Chroma Radiance, the pixel path (picture patches,
// pixel head, padded size). Graph-cut marks follow the prelude, every block and every PuLID
// block. Missing required inputs stop the process through the tensor library's assertion
// ("x->ne[3] == 1", "c_concat != nullptr", "guidance != nullptr", "mod_index_arange != nullptr");
// the runner builds inputs for which they hold.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "model/common/block.h"
#include "model/diffusion/flux_config.h"

namespace Flux {

class Flux : public GGMLBlock {
public:
    Flux() = default;
    explicit Flux(const FluxConfig& config);

    // The PuLID block count: one after every pulid_double_interval double blocks and every
    // pulid_single_interval single blocks (rounded up).
    static int pulid_block_count(const FluxConfig& config);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* c_concat, ggml_tensor* y, ggml_tensor* guidance, float identity_weight,
                         ggml_tensor* pe, ggml_tensor* mod_index_arange, ggml_tensor* dct,
                         const std::vector<ggml_tensor*>& ref_latents, const std::vector<int>& skip_layers,
                         ggml_tensor* identity);

    // The transformer shared by both paths: image-stream tokens [F, Li, 1] -> [out, Li, 1].
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* context, ggml_tensor* timesteps,
                              ggml_tensor* y, ggml_tensor* guidance, float identity_weight, ggml_tensor* pe,
                              ggml_tensor* mod_index_arange, const std::vector<int>& skip_layers,
                              ggml_tensor* identity);

    FluxConfig config;

private:
    ggml_tensor* forward_latent(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                                ggml_tensor* c_concat, ggml_tensor* y, ggml_tensor* guidance, float identity_weight,
                                ggml_tensor* pe, ggml_tensor* mod_index_arange,
                                const std::vector<ggml_tensor*>& ref_latents, const std::vector<int>& skip_layers,
                                ggml_tensor* identity);
    ggml_tensor* forward_pixels(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                                ggml_tensor* y, ggml_tensor* guidance, float identity_weight, ggml_tensor* pe,
                                ggml_tensor* mod_index_arange, ggml_tensor* dct, const std::vector<int>& skip_layers,
                                ggml_tensor* identity);
};

}  // namespace Flux
