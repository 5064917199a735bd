// The KL autoencoder: its tensor names and shapes against the published architecture, the
// configuration read from the kind and the stored tensors, encode / sample / decode against the
// PyTorch reference (tools/gen_vae_goldens.py), the latent conversions per kind and spatial tiling.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/tensor/tensor_ops.h"
#include "model/common/conv.h"
#include "model/common/linear.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/kl_networks.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/golden_file.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace {

const std::string kPrefix = "first_stage_model";

// Hands out the fill formula with a fixed seed, as the reference's noise.
class FixedRNG : public RNG {
public:
    explicit FixedRNG(double seed) : seed_(seed) {}
    void manual_seed(uint64_t) override {}
    std::vector<float> randn(uint32_t n) override { return bt::fill(n, seed_); }
    std::shared_ptr<RNG> clone() const override { return std::make_shared<FixedRNG>(*this); }

private:
    double seed_;
};

std::map<std::string, std::vector<float>> load_goldens() {
    return load_golden_records<float>("vae/kl_golden.txt");
}

const std::vector<float>& golden(const std::string& name) {
    static const auto table = load_goldens();
    return table.at(name);
}

// Largest difference relative to the largest golden magnitude.
void expect_relative(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    float scale = 0.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, tol * scale) << what << ": largest difference " << worst << " of " << scale;
}

TensorStorage entry(const std::string& name, std::vector<int64_t> ne) {
    return bt::storage_entry(name, GGML_TYPE_F16, std::move(ne));
}

// The small configuration of the goldens: decoder.conv_in has 128 outputs, so the base width is 32.
String2TensorStorage small_catalogue() {
    String2TensorStorage cat;
    const std::string name = kPrefix + ".decoder.conv_in.weight";
    cat[name]              = entry(name, {3, 3, 4, 128});
    return cat;
}

// An autoencoder with its parameters in a CPU buffer, filled like the reference's.
struct LoadedKL : pf::FilledRunner<AutoEncoderKL> {
    LoadedKL(ggml_backend_t backend, SDVersion version, const String2TensorStorage& catalogue)
        : FilledRunner(backend, catalogue, kPrefix, false, version), vae(runner) {}
    std::unique_ptr<AutoEncoderKL>& vae;
};

sd::Tensor<float> filled(std::vector<int64_t> shape, double seed) {
    const int64_t n = sd::numel(shape);
    return sd::Tensor<float>(std::move(shape), bt::fill(n, seed));
}

sd_tiling_params_t tiling_off() { return sd_tiling_params_t{false, false, 0, 0, 0.0f, 0.0f, 0.0f, nullptr}; }

class AutoEncoderKLTest : public ::testing::Test {
protected:
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
};

TEST_F(AutoEncoderKLTest, StandardConfigurationHasThePublishedNamesAndShapes) {
    std::map<std::string, std::string> want;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/vae/kl_standard_names.txt");
    std::string name, extents;
    while (in >> name >> extents) want[name] = extents;
    ASSERT_EQ(want.size(), 248u);

    LogCapture log;
    AutoEncoderKL vae(backend.get(), {}, kPrefix, false, VERSION_SD1, nullptr);
    EXPECT_EQ(vae.model.base_channels, 128);
    EXPECT_FALSE(log.contains("vae decoder:"));
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    std::map<std::string, std::string> got;
    for (const auto& [n, t] : tensors) {
        std::string e;
        for (int i = 0; i < ggml_n_dims(t); ++i) {
            if (i > 0) e += ',';
            e += std::to_string(t->ne[i]);
        }
        got[n] = e;
    }
    EXPECT_EQ(got, want);
}

struct WidthCase {
    const char* what;
    std::vector<int64_t> conv_in;  // empty: absent
    int base_channels;
    const char* message;  // null: no "vae decoder:" line
    int level;
};

TEST_F(AutoEncoderKLTest, BaseWidthIsReadFromTheDecoderInput) {
    const WidthCase cases[] = {
        {"absent", {}, 128, nullptr, 0},
        {"small trained width", {3, 3, 4, 128}, 32, "vae decoder: ch = 32", SD_LOG_INFO},
        {"half width", {3, 3, 4, 256}, 64, "vae decoder: ch = 64", SD_LOG_INFO},
        {"not a multiple", {3, 3, 4, 502}, 128,
         "vae decoder: failed to infer ch from first_stage_model.decoder.conv_in.weight (502 / 4)", SD_LOG_WARN},
        {"too few dimensions", {3, 3, 4}, 128, nullptr, 0},
    };
    for (const WidthCase& c : cases) {
        String2TensorStorage cat;
        const std::string name = kPrefix + ".decoder.conv_in.weight";
        if (!c.conv_in.empty()) cat[name] = entry(name, c.conv_in);
        LogCapture log;
        AutoEncoderKL vae(backend.get(), cat, kPrefix, false, VERSION_SD1, nullptr);
        EXPECT_EQ(vae.model.base_channels, c.base_channels) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message, c.level)) << c.what;
        } else {
            EXPECT_FALSE(log.contains("vae decoder:")) << c.what;
        }
        // Every width follows the base: the encoder's first convolution and the deepest level.
        std::map<std::string, ggml_tensor*> tensors;
        vae.get_param_tensors(tensors);
        EXPECT_EQ(tensors.at(kPrefix + ".encoder.conv_in.weight")->ne[3], c.base_channels) << c.what;
        EXPECT_EQ(tensors.at(kPrefix + ".decoder.mid.attn_1.q.weight")->ne[3], 4 * c.base_channels) << c.what;
        EXPECT_EQ(tensors.at(kPrefix + ".decoder.conv_in.weight")->ne[3], 4 * c.base_channels) << c.what;
    }
}

struct KindCase {
    SDVersion version;
    int latent_channels;
    bool quant_conv;
    int encoder_channels;
    float scale, shift;
};

TEST_F(AutoEncoderKLTest, ConfigurationAndLatentScaleByKind) {
    const KindCase cases[] = {
        {VERSION_SD1, 4, true, 8, 0.18215f, 0.0f},         {VERSION_SD2, 4, true, 8, 0.18215f, 0.0f},
        {VERSION_SDXS_09, 4, true, 8, 0.18215f, 0.0f},     {VERSION_SDXL, 4, true, 8, 0.13025f, 0.0f},
        {VERSION_SDXL_SSD1B, 4, true, 8, 0.13025f, 0.0f},  {VERSION_PIXART, 4, true, 8, 0.13025f, 0.0f},
        {VERSION_SVD, 4, true, 8, 1.0f, 0.0f},             {VERSION_SD3, 16, false, 32, 1.5305f, 0.0609f},
        {VERSION_FLUX, 16, false, 32, 0.3611f, 0.1159f},   {VERSION_Z_IMAGE, 16, false, 32, 0.3611f, 0.1159f},
        {VERSION_CHROMA_RADIANCE, 16, false, 32, 0.3611f, 0.1159f},
        {VERSION_QWEN_IMAGE, 16, false, 32, 1.0f, 0.0f},   {VERSION_MING_IMAGE, 16, false, 32, 1.0f, 0.0f},
        {VERSION_FLUX2, 32, true, 128, 1.0f, 0.0f},        {VERSION_SEFI_IMAGE, 32, true, 128, 1.0f, 0.0f},
        {VERSION_ESRGAN, 4, true, 8, 1.0f, 0.0f},
    };
    for (const KindCase& c : cases) {
        AutoEncoderKL vae(backend.get(), {}, kPrefix, false, c.version, nullptr);
        EXPECT_EQ(vae.model.latent_channels, c.latent_channels) << c.version;
        EXPECT_EQ(vae.model.has_quant_conv, c.quant_conv) << c.version;
        EXPECT_EQ(vae.model.blocks.count("quant_conv") == 1, c.quant_conv) << c.version;
        EXPECT_EQ(vae.model.blocks.count("post_quant_conv") == 1, c.quant_conv) << c.version;
        EXPECT_EQ(vae.get_encoder_output_channels(3), c.encoder_channels) << c.version;
        EXPECT_EQ(vae.scale_factor, c.scale) << c.version;
        EXPECT_EQ(vae.shift_factor, c.shift) << c.version;
        EXPECT_EQ(vae.get_desc(), "vae");
    }
    AutoEncoderKL decoder_only(backend.get(), {}, kPrefix, true, VERSION_SD1, nullptr);
    EXPECT_FALSE(decoder_only.model.blocks.count("encoder"));
    EXPECT_FALSE(decoder_only.model.blocks.count("quant_conv"));
    EXPECT_TRUE(decoder_only.model.blocks.count("post_quant_conv"));
}

struct ConversionCase {
    SDVersion version;
    float vae_value;
    float diffusion_value;
};

TEST_F(AutoEncoderKLTest, LatentScaleAndShiftBothWays) {
    const ConversionCase cases[] = {
        {VERSION_SD1, 1.0f, 0.18215f},  {VERSION_SD1_PIX2PIX, 2.0f, 0.3643f}, {VERSION_SDXL, 1.0f, 0.13025f},
        {VERSION_SD3, 0.0609f, 0.0f},   {VERSION_SD3, 1.0609f, 1.5305f},     {VERSION_FLUX, 0.1159f, 0.0f},
        {VERSION_FLUX, 1.1159f, 0.3611f}, {VERSION_Z_IMAGE, 1.1159f, 0.3611f}, {VERSION_SVD, 0.7f, 0.7f},
    };
    for (const ConversionCase& c : cases) {
        AutoEncoderKL vae(backend.get(), {}, kPrefix, true, c.version, nullptr);
        const sd::Tensor<float> x = sd::Tensor<float>::full({2, 2, 4, 1}, c.vae_value);
        const sd::Tensor<float> d = vae.vae_to_diffusion_latents(x);
        ASSERT_EQ(d.shape(), x.shape());
        EXPECT_NEAR(d[3], c.diffusion_value, 1e-6f) << c.version;
        EXPECT_EQ(x[0], c.vae_value);  // the argument is not changed
        const sd::Tensor<float> back = vae.diffusion_to_vae_latents(d);
        EXPECT_NEAR(back[3], c.vae_value, 1e-6f) << c.version;
    }
}

TEST_F(AutoEncoderKLTest, Flux2LatentsUseThePerChannelStatistics) {
    AutoEncoderKL vae(backend.get(), {}, kPrefix, true, VERSION_FLUX2, nullptr);
    const sd::Tensor<float> zeros({3, 2, 128, 1});
    const sd::Tensor<float> decoded = vae.diffusion_to_vae_latents(zeros);
    const auto [mean, std_dev] = vae.get_latent_statistics(zeros, 2);
    EXPECT_EQ(mean.shape(), (std::vector<int64_t>{1, 1, 128, 1}));
    EXPECT_FLOAT_EQ(mean[0], -0.0676f);
    EXPECT_FLOAT_EQ(mean[127], 0.0104f);
    EXPECT_FLOAT_EQ(std_dev[0], 1.8029f);
    EXPECT_FLOAT_EQ(std_dev[127], 1.7530f);
    for (int64_t c = 0; c < 128; ++c) {
        for (int64_t p = 0; p < 6; ++p) ASSERT_EQ(decoded[static_cast<size_t>(c * 6 + p)], mean[static_cast<size_t>(c)]);
    }
    const sd::Tensor<float> normalised = vae.vae_to_diffusion_latents(decoded);
    for (float v : normalised.values()) ASSERT_NEAR(v, 0.0f, 1e-7f);
    const sd::Tensor<float> ones = sd::Tensor<float>::full({1, 1, 128, 1}, 1.0f);
    EXPECT_NEAR(vae.vae_to_diffusion_latents(ones)[5], (1.0f - 0.0180f) / 1.7590f, 1e-6f);

    // SeFi-Image drops the 16 leading channels of its 144-channel diffusion latent.
    AutoEncoderKL sefi(backend.get(), {}, kPrefix, true, VERSION_SEFI_IMAGE, nullptr);
    sd::Tensor<float> wide({1, 1, 144, 1});
    for (int64_t c = 0; c < 144; ++c) wide[static_cast<size_t>(c)] = c < 16 ? 100.0f : 0.0f;
    const sd::Tensor<float> kept = sefi.diffusion_to_vae_latents(wide);
    ASSERT_EQ(kept.shape(), (std::vector<int64_t>{1, 1, 128, 1}));
    EXPECT_EQ(kept.values(), mean.values());
}

TEST_F(AutoEncoderKLTest, MomentsToLatentsPerKind) {
    // Mean 0.5, log-variance 100 (clamped to 20): std exp(10).
    sd::Tensor<float> moments({1, 1, 8, 1});
    for (int c = 0; c < 8; ++c) moments[static_cast<size_t>(c)] = c < 4 ? 0.5f : 100.0f;
    auto rng = std::make_shared<FixedRNG>(4.0);
    const std::vector<float> noise = bt::fill(4, 4.0);

    AutoEncoderKL sd1(backend.get(), {}, kPrefix, true, VERSION_SD1, nullptr);
    const sd::Tensor<float> sampled = sd1.moments_to_latents(moments, rng);
    ASSERT_EQ(sampled.shape(), (std::vector<int64_t>{1, 1, 4, 1}));
    for (size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(sampled[i], 0.5f + std::exp(10.0f) * noise[i]);

    AutoEncoderKL pix2pix(backend.get(), {}, kPrefix, true, VERSION_SD1_PIX2PIX, nullptr);
    EXPECT_EQ(pix2pix.moments_to_latents(moments, rng).values(), std::vector<float>(4, 0.5f));

    AutoEncoderKL flux2(backend.get(), {}, kPrefix, true, VERSION_FLUX2, nullptr);
    EXPECT_EQ(flux2.moments_to_latents(moments, rng).values(), moments.values());
}

TEST_F(AutoEncoderKLTest, AttentionProjectionsFollowTheirStoredWeights) {
    // The first stored attn_1 projection (the encoder's, 4-D) makes conv the autoencoder-wide kind;
    // the decoder's 2-D weight switches its block to linear layers.
    String2TensorStorage cat;
    const std::string enc = kPrefix + ".encoder.mid.attn_1.proj_out.weight";
    const std::string dec = kPrefix + ".decoder.mid.attn_1.proj_out.weight";
    cat[enc]              = entry(enc, {1, 1, 512, 512});
    cat[dec]              = entry(dec, {512, 512});
    AutoEncoderKL vae(backend.get(), cat, kPrefix, false, VERSION_SD1, nullptr);
    auto attn = [&](const char* net) {
        return std::static_pointer_cast<AttnBlock>(vae.model.blocks.at(net)->blocks.at("mid.attn_1"));
    };
    EXPECT_FALSE(attn("encoder")->linear_projection);
    EXPECT_TRUE(attn("decoder")->linear_projection);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    EXPECT_EQ(ggml_n_dims(tensors.at(dec)), 2);
    EXPECT_EQ(ggml_n_dims(tensors.at(kPrefix + ".decoder.mid.attn_1.q.weight")), 2);
    EXPECT_EQ(ggml_n_dims(tensors.at(enc)), 4);

    // The conv scale reaches 1x1 convolutions of conv kind and the quantisation convolutions only.
    vae.set_conv2d_scale(1.0f / 32.0f);
    EXPECT_EQ(std::static_pointer_cast<Conv2d>(attn("encoder")->blocks.at("q"))->scale, 1.0f / 32.0f);
    EXPECT_EQ(std::static_pointer_cast<Conv2d>(vae.model.blocks.at("quant_conv"))->scale, 1.0f / 32.0f);
    EXPECT_EQ(std::static_pointer_cast<Linear>(attn("decoder")->blocks.at("q"))->scale, 1.0f);

    // A 2-D first weight makes linear the wide kind; a 4-D one turns a block back to convolutions.
    String2TensorStorage cat2;
    cat2[dec] = entry(dec, {512, 512});
    cat2[enc] = entry(enc, {1, 1, 512, 512});
    AutoEncoderKL vae2(backend.get(), cat2, kPrefix, false, VERSION_SD1, nullptr);
    EXPECT_FALSE(std::static_pointer_cast<AttnBlock>(vae2.model.blocks.at("encoder")->blocks.at("mid.attn_1"))
                     ->linear_projection);
    EXPECT_TRUE(std::static_pointer_cast<AttnBlock>(vae2.model.blocks.at("decoder")->blocks.at("mid.attn_1"))
                    ->linear_projection);
}

// The reference computes in double precision with the engine's 16-bit weights; the direct
// convolution keeps single-precision activations, so only summation order differs.
TEST_F(AutoEncoderKLTest, EncodeSampleDecodeAgainstTorch) {
    LoadedKL kl(backend.get(), VERSION_SD1, small_catalogue());
    AutoEncoderKL& vae = *kl.vae;
    ASSERT_EQ(vae.model.base_channels, 32);
    vae.conv2d_direct = true;

    sd::Tensor<float> picture = filled({32, 24, 3, 1}, 1.0);
    for (float& v : picture.values()) v = (v + 1.0f) / 2.0f;
    sd_tiling_params_t t = tiling_off();
    const sd::Tensor<float> moments = vae.encode(2, picture, t);
    ASSERT_EQ(moments.shape(), (std::vector<int64_t>{4, 3, 8, 1}));
    expect_relative(moments.values(), golden("kl_encode_moments"), 1e-4f, "moments");
    EXPECT_EQ(vae.last_status, 0);

    const sd::Tensor<float> latents = vae.moments_to_latents(moments, std::make_shared<FixedRNG>(3.0));
    ASSERT_EQ(latents.shape(), (std::vector<int64_t>{4, 3, 4, 1}));
    expect_relative(latents.values(), golden("kl_latents"), 1e-4f, "latents");

    const sd::Tensor<float> z = filled({4, 3, 4, 2}, 2.0);
    const sd::Tensor<float> raw = vae._compute(2, z, true);
    ASSERT_EQ(raw.shape(), (std::vector<int64_t>{32, 24, 3, 2}));
    expect_relative(raw.values(), golden("kl_decode_raw"), 1e-4f, "raw decode");
    const sd::Tensor<float> picture_out = vae.decode(2, z, t);
    expect_relative(picture_out.values(), golden("kl_decode_picture"), 1e-4f, "decoded picture");
}

// The default convolution route feeds 16-bit operands; in the reference that alone moves the
// outputs of this network by about 2e-3 of their range.
TEST_F(AutoEncoderKLTest, HalfPrecisionConvolutionOperandsStayCloseToTorch) {
    LoadedKL kl(backend.get(), VERSION_SD1, small_catalogue());
    const sd::Tensor<float> raw = kl.vae->_compute(2, filled({4, 3, 4, 2}, 2.0), true);
    expect_relative(raw.values(), golden("kl_decode_raw"), 1e-2f, "raw decode");
}

// The Flux.2 latent format: 32 latent channels; the encoder's mean leaves packed 2x2 into 128
// channels, and the decoder unpacks its input first.
TEST_F(AutoEncoderKLTest, Flux2PackedLatentsAgainstTorch) {
    String2TensorStorage cat;
    const std::string name = kPrefix + ".decoder.conv_in.weight";
    cat[name]              = entry(name, {3, 3, 32, 128});
    LoadedKL kl(backend.get(), VERSION_FLUX2, cat);
    AutoEncoderKL& vae = *kl.vae;
    vae.conv2d_direct  = true;
    ASSERT_EQ(vae.model.base_channels, 32);

    sd::Tensor<float> picture = filled({32, 32, 3, 1}, 6.0);
    for (float& v : picture.values()) v = (v + 1.0f) / 2.0f;
    sd_tiling_params_t t = tiling_off();
    const sd::Tensor<float> packed = vae.encode(2, picture, t);
    ASSERT_EQ(packed.shape(), (std::vector<int64_t>{2, 2, 128, 1}));
    expect_relative(packed.values(), golden("flux2_encode_packed"), 1e-4f, "packed mean");
    EXPECT_EQ(vae.moments_to_latents(packed, std::make_shared<FixedRNG>(1.0)).values(), packed.values());

    const sd::Tensor<float> raw = vae._compute(2, filled({2, 2, 128, 1}, 7.0), true);
    ASSERT_EQ(raw.shape(), (std::vector<int64_t>{32, 32, 3, 1}));
    expect_relative(raw.values(), golden("flux2_decode_raw"), 1e-4f, "unpacked decode");
}

// The 16-channel kinds have no quantisation convolutions.
TEST_F(AutoEncoderKLTest, SixteenChannelKindAgainstTorch) {
    String2TensorStorage cat;
    const std::string name = kPrefix + ".decoder.conv_in.weight";
    cat[name]              = entry(name, {3, 3, 16, 128});
    LoadedKL kl(backend.get(), VERSION_SD3, cat);
    AutoEncoderKL& vae = *kl.vae;
    vae.conv2d_direct  = true;

    sd::Tensor<float> picture = filled({32, 32, 3, 1}, 6.0);
    for (float& v : picture.values()) v = (v + 1.0f) / 2.0f;
    sd_tiling_params_t t = tiling_off();
    const sd::Tensor<float> moments = vae.encode(2, picture, t);
    ASSERT_EQ(moments.shape(), (std::vector<int64_t>{4, 4, 32, 1}));
    expect_relative(moments.values(), golden("sd3_encode_moments"), 1e-4f, "moments");

    const sd::Tensor<float> raw = vae._compute(2, filled({4, 3, 16, 1}, 8.0), true);
    ASSERT_EQ(raw.shape(), (std::vector<int64_t>{32, 24, 3, 1}));
    expect_relative(raw.values(), golden("sd3_decode_raw"), 1e-4f, "decode");
}

TEST_F(AutoEncoderKLTest, OddWidthsShrinkThroughTheAsymmetricDownsampling) {
    LoadedKL kl(backend.get(), VERSION_SD1, small_catalogue());
    sd_tiling_params_t t = tiling_off();
    const sd::Tensor<float> moments = kl.vae->encode(2, filled({33, 17, 3, 1}, 5.0), t);
    EXPECT_EQ(moments.shape(), (std::vector<int64_t>{4, 2, 8, 1}));
}

// Two tiles across a 40-cell latent: 24-cell tiles at cells 0 and 16, blended over cells 16 to 24
// (pixels 128 to 192); one tile down. The mid-block attention (global over a tile) is switched off
// through its output projection, and the latent is uniform, so a tile differs from the whole
// decode only near its own borders and through its group-norm statistics.
TEST_F(AutoEncoderKLTest, TiledDecodeMatchesTheWholeDecodeAndIsSeamless) {
    LoadedKL kl(backend.get(), VERSION_SD1, small_catalogue());
    AutoEncoderKL& vae = *kl.vae;
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    for (const char* name : {".decoder.mid.attn_1.proj_out.weight", ".decoder.mid.attn_1.proj_out.bias"}) {
        ggml_tensor* t = tensors.at(kPrefix + name);
        std::vector<uint8_t> zeros(ggml_nbytes(t), 0);
        ggml_backend_tensor_set(t, zeros.data(), 0, zeros.size());
    }
    constexpr int64_t kW = 40, kH = 8;
    sd::Tensor<float> z({kW, kH, 4, 1});
    for (int64_t c = 0; c < 4; ++c)
        for (int64_t i = 0; i < kW * kH; ++i) z[static_cast<size_t>(c * kW * kH + i)] = 0.3f * c - 0.4f;
    sd_tiling_params_t whole_t = tiling_off();
    const sd::Tensor<float> whole = vae.decode(2, z, whole_t);
    sd_tiling_params_t tiled_t = tiling_off();
    tiled_t.enabled            = true;
    tiled_t.tile_width         = 192;
    tiled_t.tile_height        = 64;
    tiled_t.target_overlap     = 0.25f;
    const sd::Tensor<float> tiled = vae.decode(2, z, tiled_t, false, false, false, true);
    ASSERT_EQ(tiled.shape(), whole.shape());

    const int64_t w = 8 * kW, h = 8 * kH;
    auto at = [&](const sd::Tensor<float>& p, int64_t x, int64_t y, int64_t c) {
        return p[static_cast<size_t>((c * h + y) * w + x)];
    };
    // Away from the picture's left and right edges every pixel agrees within the shift the tiles'
    // own group-norm statistics cause (about 0.01 here), inside the blend zone too.
    float worst = 0.0f;
    for (int64_t c = 0; c < 3; ++c)
        for (int64_t y = 8; y < h - 8; ++y)
            for (int64_t x = 16; x < w - 16; ++x) worst = std::max(worst, std::fabs(at(tiled, x, y, c) - at(whole, x, y, c)));
    EXPECT_LT(worst, 0.03f);
    // Seamless: across the blend zone neighbouring columns differ by little; a tile edge left in
    // the picture shows as a step of the size of the picture's own edge effects (above 0.1 here).
    float step = 0.0f;
    for (int64_t c = 0; c < 3; ++c)
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 112; x < 208; ++x) step = std::max(step, std::fabs(at(tiled, x + 1, y, c) - at(tiled, x, y, c)));
    EXPECT_LT(step, 0.01f);

    // A tile as large as the latent is one run: the same picture as the whole decode.
    sd_tiling_params_t one_tile = tiled_t;
    one_tile.tile_width         = 8 * kW;
    const sd::Tensor<float> single = vae.decode(2, z, one_tile, false, false, false, true);
    ASSERT_EQ(single.shape(), whole.shape());
    for (int64_t i = 0; i < whole.numel(); ++i) ASSERT_NEAR(single[i], whole[i], 1e-5f) << i;
}

}  // namespace
