// The Ming-Image diffusion network: a single-stream transformer of the Z-Image layout (refiner
// stacks for the text and the picture, then joint layers with scale-and-gate modulation) driven by
// two text conditions: the query condition passes the caption embedder, the direct condition is
// already in the model width and is appended to it unchanged. There are no pad tokens; the picture
// tokens take the axis-0 index of the condition length rounded up to 32, plus one. The attention
// projections are fused ("qkv", "out") or separate ("to_q", "to_k", "to_v", "to_out.0") as the
// file has them. MingImageRunner detects its sizes from the catalogue (debug line "z_image: ...").
// The runner constructor throws std::runtime_error for a configuration the Z-Image blocks cannot
// run (ZImage::check_z_image_config). Failures: an empty result (logged) for reference latents, a
// missing condition, conditions of other widths than the network's or a failed run; a family
// record of another kind or an x of several pictures stop the process through the tensor
// library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/z_image.h"

namespace MingImage {

// The Z-Image sizes plus the attention layout the file has.
struct MingImageConfig : ZImage::ZImageConfig {
    bool separate_qkv = true;
};

// The Z-Image sizes detected from the tensors under prefix (plain text prefix, no dot), and the
// attention layout; never fails.
MingImageConfig detect_ming_image_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

// Position ids of the joined sequence: tokens 1 .. Lg of the conditions on axis 0, then the
// h·w picture tokens [Lc + 1, row, column] with Lc = Lg rounded up to 32. The picture grid is a
// circular region of `positions`.
Rope::Ids ming_image_position_ids(int64_t width, int64_t height, int patch, int64_t condition_length,
                                  Rope::CircularPositions* positions = nullptr);

// One Z-Image transformer block as this network builds it: query/key norm epsilon 1e-5, weighted
// norms, the attention projections of config.separate_qkv.
std::shared_ptr<ZImage::JointTransformerBlock> ming_image_block(const MingImageConfig& config, bool modulation);

class MingImageModel : public GGMLBlock {
public:
    explicit MingImageModel(const MingImageConfig& config);
    // x [W, H, in_channels, 1], timesteps [1], query [cap_feat_dim, Lq, 1], direct [hidden, Ld, 1],
    // pe the table of the Lq + Ld condition tokens and the picture tokens -> [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* query,
                         ggml_tensor* direct, ggml_tensor* pe);

    MingImageConfig config;
};

class MingImageRunner : public DiffusionModelRunner {
public:
    MingImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                    const std::shared_ptr<DeviceResidencyManager>& manager);
    ~MingImageRunner() override = default;

    std::string describe() const override { return "ming_image"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& query, const sd::Tensor<float>& direct);

    using GGMLRunner::compute;

    MingImageConfig config;
    MingImageModel model;
    std::vector<float> pe_vec;
};

}  // namespace MingImage
