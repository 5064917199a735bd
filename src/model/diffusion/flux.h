// Flux::FluxRunner: the denoising network of the Flux family (Flux, Fill, Control, Flex.2,
// Chroma and Chroma Radiance, Flux.2 and klein, Ovis Image, Longcat-Image, SeFi-Image) behind the
// diffusion-runner interface. The constructor detects the configuration (detect_flux_config,
// which throws std::invalid_argument for a radiance patch embedder it cannot build), reads the
// model-argument text ("chroma_use_dit_mask"), builds the network and creates its parameter
// headers in the runner's parameter context. Each compute builds a new graph: inputs, position
// ids and their rotary table, the Chroma modulation indices and the radiance pixel position
// table, then the network's forward. The result has x's rank; an empty tensor means the graph
// was not computed (including a call without guidance for a kind that needs it, which is logged).
// Missing x or timesteps or another family record stop the process ("diffusion_params.x !=
// nullptr", "diffusion_params.timesteps != nullptr", "extra != nullptr").
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/diffusion/flux_config.h"
#include "model/diffusion/flux_model.h"
#include "model/diffusion/model.h"

namespace Flux {

// The radiance pixel position table: for each of the P² pixels of a patch (row-major) the F²
// cosine features c[a][b]·cos(π·a·x)·cos(π·b·y), b fastest.
std::vector<float> pixel_position_table(int patch_size, int max_freqs);
// The axes that carry the text token index for a kind: {3} for Flux.2, klein and SeFi, {1, 2}
// for Ovis, none otherwise.
std::set<int> text_axes_of(SDVersion version);

class FluxRunner : public DiffusionModelRunner {
public:
    FluxRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
               SDVersion version, const std::shared_ptr<DeviceResidencyManager>& manager,
               const char* model_args = nullptr);
    ~FluxRunner() override = default;

    std::string describe() const override { return "flux"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                              const sd::Tensor<float>& y, const sd::Tensor<float>& guidance,
                              const TensorFList& ref_latents, Rope::RefIndexMode ref_index_mode,
                              std::vector<int> skip_layers, const sd::Tensor<float>& pulid_id_embedding,
                              float pulid_weight);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                             const sd::Tensor<float>& y, const sd::Tensor<float>& guidance,
                             const TensorFList& ref_latents, Rope::RefIndexMode ref_index_mode,
                             const std::vector<int>& skip_layers, const sd::Tensor<float>& pulid_id_embedding,
                             float pulid_weight);

    // The rotary table of a call into pe_values (ids of Flux::build_position_ids for the kind,
    // the picture counted at its padded size); returns the number of positions.
    int64_t build_rotary_table(int64_t width, int64_t height, int batch, int64_t text_length,
                               const Rope::RefSizes& references, Rope::RefIndexMode ref_index_mode);

    using GGMLRunner::compute;

    FluxConfig config;
    Flux model;
    std::vector<float> pe_values;
    std::vector<float> mod_index_values;
    std::vector<float> dct_values;
    sd::Tensor<float> guidance_copy;
    SDVersion version;
    bool use_dit_mask = true;
};

}  // namespace Flux
