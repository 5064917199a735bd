// The default model's networks in the engine against the PyTorch reference run
// (tools/default_model/sample_reference.py): the text tower's hidden states of the prompt, one
// conditional UNet call at the first sigma of the run, the autoencoder's decode of the reference's
// final latent and its encode of a scene picture. Every network reads the expanded model file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/diffusion/unet.h"
#include "model/te/clip.h"
#include "model/vae/auto_encoder_kl.h"
#include "model_io/model_loader.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"

namespace {

using Records = std::map<std::string, std::vector<double>>;

struct BufferFree {
    void operator()(ggml_backend_buffer_t b) const {
        if (b) ggml_backend_buffer_free(b);
    }
};
using BufferPtr = std::unique_ptr<ggml_backend_buffer, BufferFree>;

class DefaultModelRunnersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        loader_ = new ModelLoader();
        ASSERT_TRUE(loader_->init_from_file(std::string(SD_DEFAULT_MODELS_DIR) + "/drelm-default-sd1.safetensors"));
        records_ = new Records(load_golden_records<double>("default_model/reference_run.txt"));
    }
    static void TearDownTestSuite() {
        delete loader_;
        delete records_;
        loader_  = nullptr;
        records_ = nullptr;
    }

    // Allocates the runner's parameters on the CPU and reads them from the model file.
    BufferPtr load(GGMLRunner& runner, std::map<std::string, ggml_tensor*>& tensors) {
        BufferPtr buffer(ggml_backend_alloc_ctx_tensors(runner.params_ctx, backend.get()));
        EXPECT_TRUE(loader_->load_tensors(tensors));
        for (auto& [name, t] : tensors) manager->registered.insert(t);
        return buffer;
    }

    const std::vector<double>& golden(const std::string& name) {
        auto it = records_->find(name);
        EXPECT_TRUE(it != records_->end()) << name;
        static const std::vector<double> none;
        return it == records_->end() ? none : it->second;
    }

    // The prompt's 77 ids, as the engine's CLIP tokenizer frames them.
    static std::vector<int> prompt_ids() {
        std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/default_model/prompt_tokens.txt");
        std::string line;
        std::getline(in, line);
        std::istringstream ls(line.substr(0, line.find(" | ")));
        std::vector<int> ids{49406};
        for (int id; ls >> id;) ids.push_back(id);
        ids.push_back(49407);
        ids.resize(77, 49407);
        return ids;
    }

    sd::Tensor<float> context() {
        CLIPTextModelRunner clip(backend.get(), loader_->tensor_storage_map, kText, VIT_L_14, true, false, manager);
        std::map<std::string, ggml_tensor*> tensors;
        clip.get_param_tensors(tensors, kText);
        BufferPtr buffer = load(clip, tensors);
        const std::vector<int> ids = prompt_ids();
        return clip.compute(2, sd::Tensor<int>({77}, ids), 0, nullptr, 0, false, -1);
    }

    static inline ModelLoader* loader_ = nullptr;
    static inline Records* records_    = nullptr;
    const std::string kText            = "cond_stage_model.transformer.text_model";
    graph_test::BackendPtr backend     = graph_test::make_cpu_backend();
    std::shared_ptr<graph_test::RecordingManager> manager = std::make_shared<graph_test::RecordingManager>();
};

double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

TEST_F(DefaultModelRunnersTest, TextTowerAndOneUNetCallMatchTorch) {
    const sd::Tensor<float> ctx = context();
    ASSERT_EQ(ctx.shape(), (std::vector<int64_t>{768, 77, 1}));
    const auto& rows = golden("context_rows_0_11");
    ASSERT_EQ(rows.size(), 12u * 768u);
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_NEAR(ctx.values()[i], rows[i], 1e-3) << "context value " << i;

    UNetModelRunner unet(backend.get(), loader_->tensor_storage_map, "model.diffusion_model", VERSION_SD1, manager);
    EXPECT_EQ(unet.config.model_channels, 64);
    // The engine's own convolution path (F16 kernels and im2col), as in a drawing run.
    std::map<std::string, ggml_tensor*> tensors;
    unet.collect_param_tensors(tensors, "model.diffusion_model");
    BufferPtr buffer = load(unet, tensors);

    const auto& noise  = golden("noise");
    const double sigma = golden("sigmas").at(0);
    const double c_in  = 1.0 / std::sqrt(sigma * sigma + 1.0);
    std::vector<float> x(noise.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(noise[i] * sigma * c_in);
    const sd::Tensor<float> xt({8, 8, 4, 1}, x);
    const sd::Tensor<float> ts(std::vector<float>{static_cast<float>(golden("first_call_t").at(0))});
    DiffusionParams p;
    p.x         = &xt;
    p.timesteps = &ts;
    p.context   = &ctx;
    p.extra     = UNetExtraParams{};
    const sd::Tensor<float> eps = unet.compute(2, p);
    ASSERT_EQ(eps.shape(), (std::vector<int64_t>{8, 8, 4, 1}));
    const auto& want = golden("first_call_eps");
    const double tol = 1e-3 * max_abs(want);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(eps.values()[i], want[i], tol) << "eps value " << i;
}

// Pixel i of an [W, H, C] picture in 0..1 against a (height, width, RGB) uint8 record.
int level(const sd::Tensor<float>& pic, int64_t x, int64_t y, int64_t c) {
    const float v = pic.values()[static_cast<size_t>((c * 64 + y) * 64 + x)];
    return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

TEST_F(DefaultModelRunnersTest, AutoencoderDecodeAndEncodeMatchTorch) {
    AutoEncoderKL vae(backend.get(), loader_->tensor_storage_map, "first_stage_model", false, VERSION_SD1, manager);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    BufferPtr buffer = load(vae, tensors);
    sd_tiling_params_t tiling{false, false, 0, 0, 0.0f, 0.0f, 0.0f, nullptr};

    const auto& latent = golden("final_latent");
    const sd::Tensor<float> z({8, 8, 4, 1}, std::vector<float>(latent.begin(), latent.end()));
    const sd::Tensor<float> pic = vae.decode(2, vae.diffusion_to_vae_latents(z), tiling);
    ASSERT_EQ(pic.shape(), (std::vector<int64_t>{64, 64, 3, 1}));
    const auto& want = golden("final_picture");
    ASSERT_EQ(want.size(), 64u * 64u * 3u);
    // The decoder draws a palette with sharp steps: a value next to a step may fall on either side,
    // so a few pixels may differ by a palette step; all others within two levels.
    int off = 0, worst = 0;
    for (int64_t y = 0; y < 64; ++y)
        for (int64_t x = 0; x < 64; ++x)
            for (int64_t c = 0; c < 3; ++c) {
                const int d = std::abs(level(pic, x, y, c) - static_cast<int>(want[static_cast<size_t>((y * 64 + x) * 3 + c)]));
                worst = std::max(worst, d);
                if (d > 2) ++off;
            }
    EXPECT_LE(off, 12) << "worst difference " << worst;

    const auto& in = golden("encode_picture");
    std::vector<float> pixels(64 * 64 * 3);
    for (int64_t y = 0; y < 64; ++y)
        for (int64_t x = 0; x < 64; ++x)
            for (int64_t c = 0; c < 3; ++c)
                pixels[static_cast<size_t>((c * 64 + y) * 64 + x)] =
                    static_cast<float>(in[static_cast<size_t>((y * 64 + x) * 3 + c)] / 255.0);
    const sd::Tensor<float> moments = vae.encode(2, sd::Tensor<float>({64, 64, 3, 1}, pixels), tiling);
    ASSERT_EQ(moments.shape(), (std::vector<int64_t>{8, 8, 8, 1}));
    const std::vector<float> mean(moments.values().begin(), moments.values().begin() + 8 * 8 * 4);
    const sd::Tensor<float> scaled = vae.vae_to_diffusion_latents(sd::Tensor<float>({8, 8, 4, 1}, mean));
    const auto& enc = golden("encode_latent");
    for (size_t i = 0; i < enc.size(); ++i) ASSERT_NEAR(scaled.values()[i], enc[i], 1e-3) << "latent value " << i;  // F16 convolution weights
}

}  // namespace
