// Test helpers of the pipeline: a small SD 1.x UNet runner with the parameters of the PyTorch
// reference (tools/gen_unet_goldens.py fill formula), a drawing-context record around it, and
// the conditions the references use.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/diffusion/unet.h"
#include "model/vae/vae.h"
#include "pipeline/model_pass.h"
#include "pipeline/pipeline_context.h"
#include "runtime/random_generators.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"

namespace pipeline_test {

inline const std::string kUnetPrefix = "model.diffusion_model";

// The tensor list of a small UNet of tests/data/unet (default: SD 1.x, model channels 32).
inline String2TensorStorage small_unet_catalogue(const std::string& file = "unet_golden_sd1.txt") {
    String2TensorStorage map;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/unet/" + file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name;
        ls >> name;
        if (name == "output" || name.empty()) continue;
        std::vector<int64_t> ne;
        int64_t d = 0;
        while (ls >> d) ne.push_back(d);
        map[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
    }
    return map;
}

// fill(n, seed) * 0.25, the reference's parameter and input formula.
inline sd::Tensor<float> value(std::vector<int64_t> shape, double seed) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v = bt::fill(n, seed);
    for (auto& e : v) e *= 0.25f;
    return sd::Tensor<float>(shape, v);
}

// Owns the back end, the weight buffer and the runner of the small UNet.
struct SmallUnet {
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<graph_test::RecordingManager> manager = std::make_shared<graph_test::RecordingManager>();
    std::shared_ptr<UNetModelRunner> runner;

    explicit SmallUnet(const std::string& file = "unet_golden_sd1.txt", SDVersion version = VERSION_SD1,
                       bool direct = true) {
        backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
        runner  = std::make_shared<UNetModelRunner>(backend, small_unet_catalogue(file), kUnetPrefix, version, manager);
        runner->conv2d_direct = direct;
        buffer                = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> tensors;
        runner->collect_param_tensors(tensors, kUnetPrefix);
        for (auto& [name, t] : tensors) {
            std::vector<float> v = bt::fill(ggml_nelements(t), bt::name_seed(name));
            for (auto& e : v) e *= 0.25f;
            if (t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(v.size());
                for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
                ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
            } else {
                ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            }
            manager->registered.insert(t);
        }
    }
    ~SmallUnet() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
    SmallUnet(const SmallUnet&)            = delete;
    SmallUnet& operator=(const SmallUnet&) = delete;
};

// The SD 1.x noise levels: the scaled-linear beta schedule.
inline std::shared_ptr<CompVisDenoiser> sd1_denoiser() {
    auto d = std::make_shared<CompVisDenoiser>();
    std::vector<float> ac(CompVisDenoiser::TIMESTEPS);
    calculate_alphas_cumprod(ac.data(), 0.00085f, 0.012f, CompVisDenoiser::TIMESTEPS);
    d->set_alphas_cumprod(ac.data());
    return d;
}

// A context of kind SD 1.x around the small UNet: one shared "cuda" generator, the SD 1.x denoiser.
inline void init_sd1_context(sd::pipeline::PipelineContext& ctx, const SmallUnet& unet) {
    ctx.version         = VERSION_SD1;
    ctx.n_threads       = 2;
    ctx.rng             = std::make_shared<PhiloxRNG>();
    ctx.sampler_rng     = ctx.rng;
    ctx.denoiser        = sd1_denoiser();
    ctx.diffusion_model = unet.runner;
}

// An autoencoder of factor `scale` without a network: encoding averages each cell's pixels into
// the first three latent channels (the fourth holds their mean), decoding repeats channels 0..2
// over the cell. The latent conversions scale by 2 (to the diffusion space) and 0.5 (back).
// `fail_decodes` decodes fail with an out-of-memory status first.
class FakeVAE : public VAE {
public:
    FakeVAE(SDVersion version, ggml_backend_t backend)
        : VAE(version, backend, "first_stage_model", std::make_shared<graph_test::RecordingManager>()) {}
    std::string get_desc() const override { return "fake vae"; }
    int get_encoder_output_channels(int) override { return 4; }
    sd::Tensor<float> _compute(int, const sd::Tensor<float>& in, bool decode_graph) override {
        const int f = get_scale_factor();
        const auto& s = in.shape();
        if (decode_graph) {
            ++decodes;
            if (fail_decodes > 0) {
                --fail_decodes;
                last_status = -2;
                return {};
            }
            last_status = 0;
            decoded_sizes.push_back({s[0], s[1]});
            sd::Tensor<float> out({s[0] * f, s[1] * f, 3, s[3]});
            for (int64_t n = 0; n < s[3]; ++n)
                for (int64_t c = 0; c < 3; ++c)
                    for (int64_t y = 0; y < s[1] * f; ++y)
                        for (int64_t x = 0; x < s[0] * f; ++x)
                            out.values()[((n * 3 + c) * s[1] * f + y) * s[0] * f + x] =
                                in.values()[((n * s[2] + c) * s[1] + y / f) * s[0] + x / f];
            return out;
        }
        ++encodes;
        last_status = 0;
        const int64_t W = s[0] / f, H = s[1] / f;
        sd::Tensor<float> out({W, H, 4, s[3]});
        for (int64_t n = 0; n < s[3]; ++n)
            for (int64_t y = 0; y < H; ++y)
                for (int64_t x = 0; x < W; ++x) {
                    float mean = 0.0f;
                    for (int64_t c = 0; c < 3; ++c) {
                        float sum = 0.0f;
                        for (int64_t dy = 0; dy < f; ++dy)
                            for (int64_t dx = 0; dx < f; ++dx)
                                sum += in.values()[((n * s[2] + std::min<int64_t>(c, s[2] - 1)) * s[1] + y * f + dy) *
                                                       s[0] + x * f + dx];
                        const float v = sum / static_cast<float>(f * f);
                        out.values()[((n * 4 + c) * H + y) * W + x] = v;
                        mean += v / 3.0f;
                    }
                    out.values()[((n * 4 + 3) * H + y) * W + x] = mean;
                }
        return out;
    }
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& m, const std::shared_ptr<RNG>&) override { return m; }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& z) override {
        sd::Tensor<float> out = z;
        for (auto& v : out.values()) v *= 0.5f;
        return out;
    }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& z) override {
        sd::Tensor<float> out = z;
        for (auto& v : out.values()) v *= 2.0f;
        return out;
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}

    int fail_decodes = 0;
    int decodes = 0, encodes = 0;
    std::vector<std::pair<int64_t, int64_t>> decoded_sizes;
};

// A prompt encoder whose engine-facing settings do nothing; tests give get_learned_condition.
class StubConditioner : public Conditioner {
public:
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    void set_max_graph_vram_bytes(uint64_t) override {}
    void set_runtime_backends(const std::vector<ggml_backend_t>&) override {}
    void set_graph_cut_layer_split_enabled(bool) override {}
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>&) override {}
    void set_flash_attention_enabled(bool) override {}
    void set_scale_overrides(float, float) override {}
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>&) override {}
    void runner_end() override {}
};

inline SDCondition text_condition(double seed) {
    SDCondition c;
    c.context = value({768, 3, 1}, seed);
    return c;
}

// The pass context of one step around a network, as the per-step denoise builds it, on a model
// input x at the timesteps t (both owned by the caller); no references, cache or extensions.
struct StepPasses {
    DiffusionParams params;
    std::vector<sd::Tensor<float>> controls;
    sd::pipeline::ModelPassContext pass;
    StepPasses(sd::pipeline::PipelineContext& ctx, DiffusionModelRunner& net, const sd::Tensor<float>& x,
               const sd::Tensor<float>& t) {
        params.x             = &x;
        params.timesteps     = &t;
        pass.ctx             = &ctx;
        pass.diffusion_model = &net;
        pass.params          = &params;
        pass.x_in            = &x;
        pass.timesteps       = &t;
        pass.controls        = &controls;
    }
    StepPasses(const StepPasses&)            = delete;
    StepPasses& operator=(const StepPasses&) = delete;
};

// One model pass of the sampler: the family record of ctx.version filled from the condition, then
// the network's compute on x at the timesteps t.
inline sd::Tensor<float> run_condition_pass(sd::pipeline::PipelineContext& ctx, DiffusionModelRunner& net,
                                            const sd::Tensor<float>& x, const sd::Tensor<float>& t,
                                            const SDCondition& condition) {
    StepPasses step(ctx, net, x, t);
    sd::pipeline::ModelPassArgs args;
    args.condition = &condition;
    return sd::pipeline::run_model_pass(step.pass, args);
}

}  // namespace pipeline_test
