// The Mage autoencoder: tensor names and shapes of the published configuration, the position
// basis, encode and decode of a reduced configuration with the real names against the PyTorch
// reference (tools/sdref/mage.py, tools/gen_mage_goldens.py), batches, and the latent sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor_ops.h"
#include "model/vae/mage_vae.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"

namespace {

using MageVAE::MageConfig;
using MageVAE::MageVAERunner;

// Both the list of published names and the goldens are tied to this prefix, because the name test
// compares full tensor names, prefix included.
const std::string kPrefix = "first_stage_model";
constexpr pf::FillScale kScale{2.0, 0.1};
// The goldens hold outputs for these widths and this fill scale, so a change to either constant
// calls for regenerated goldens.
const MageConfig kSmall{48, 64, 2, 2};

// The table is loaded on the first call and lives until the program ends, so the returned
// references stay valid across tests. The lookup cannot insert, so a misspelled name does not turn
// into an empty record.
const std::vector<float>& golden(const std::string& name) {
    static const auto table = load_golden_records<float>("vae/mage_golden.txt");
    return table.at(name);
}

// Bounds the largest absolute difference by tol times the largest magnitude in the reference, not
// by each value's own size. With a reference peak of 3.0 and tol 1e-4 a value may be off by 3e-4,
// even where the reference is near zero. An all-zero reference demands an exact match. A size
// mismatch leaves only this helper, before the loop could index past the shorter vector; the
// calling test goes on.
void expect_relative(const std::vector<float>& got, const std::string& name, float tol = 1e-4f) {
    const std::vector<float>& want = golden(name);
    ASSERT_EQ(got.size(), want.size()) << name;
    float scale = 0.0f, worst = 0.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, tol * scale) << name << ": largest difference " << worst << " of " << scale;
}

sd::Tensor<float> filled(std::vector<int64_t> shape, double seed) {
    // The count is taken before the shape is moved from; inside the constructor call it would
    // depend on the order in which arguments are evaluated.
    const int64_t n = sd::numel(shape);
    return sd::Tensor<float>(std::move(shape), bt::fill(n, seed));
}

// Joins the extents without spaces, so that the name list can be read as pairs of
// whitespace-separated words. ggml_n_dims drops trailing extents of 1: {7, 64, 1, 1} becomes
// "7,64".
std::string extents_text(const ggml_tensor* t) {
    std::string s;
    for (int i = 0; i < ggml_n_dims(t); ++i) s += (i ? "," : "") + std::to_string(t->ne[i]);
    return s;
}

// Hands out the fill formula with a fixed seed.
class FixedRNG : public RNG {
public:
    explicit FixedRNG(double seed) : seed_(seed) {}
    // Reseeding is ignored, so code under test cannot change the noise that a test predicts.
    void manual_seed(uint64_t) override {}
    // No state advances between calls: two draws of the same length are equal, and a test can
    // recompute the noise with bt::fill.
    std::vector<float> randn(uint32_t n) override { return bt::fill(n, seed_); }
    std::shared_ptr<RNG> clone() const override { return std::make_shared<FixedRNG>(*this); }

private:
    double seed_;
};

// The reduced configuration with its parameters in a CPU buffer, filled like the reference's.
struct SmallMage {
    // The manager is declared before the runner and so is built first, which the runner's
    // initializer relies on. The buffer can only be filled in the body, once the runner has
    // created its parameter context and tensors.
    explicit SmallMage(ggml_backend_t backend)
        : manager(std::make_shared<graph_test::RecordingManager>()),
          vae(std::make_unique<MageVAERunner>(backend, String2TensorStorage{}, kPrefix, manager, kSmall)) {
        std::map<std::string, ggml_tensor*> tensors;
        vae->get_param_tensors(tensors);
        buffer = pf::fill_params(vae->params_ctx, backend, tensors, *manager, kScale);
    }
    ~SmallMage() {
        // The runner goes first because its parameter tensors live in the buffer. Left to the
        // implicit member destruction, it would outlive the memory freed on the next line.
        vae.reset();
        ggml_backend_buffer_free(buffer);
    }
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<MageVAERunner> vae;
    ggml_backend_buffer_t buffer = nullptr;
};

class MageVAETest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, and the backend outlives the runners and
    // buffers that are local to a test body.
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
};

TEST_F(MageVAETest, PublishedConfigurationHasTheNamesAndShapes) {
    std::map<std::string, std::string> want;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/vae/mage_names.txt");
    std::string name, extents;
    while (in >> name >> extents) want[name] = extents;
    // A missing or truncated list fails here with a plain count instead of a long map difference.
    ASSERT_EQ(want.size(), 728u);
    // Only names and extents are read, so the runner gets no manager and no weights are filled.
    MageVAERunner vae(backend.get(), String2TensorStorage{}, kPrefix, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    std::map<std::string, std::string> got;
    for (const auto& [n, t] : tensors) got[n] = extents_text(t);
    // Comparing whole maps catches missing names, extra names and wrong extents alike.
    EXPECT_EQ(got, want);
    EXPECT_EQ(vae.get_desc(), "mage_vae");
    EXPECT_EQ(vae.get_scale_factor(), 16);
    // Twice the 128 latent channels: means first, then log-variances, as MomentsToLatents splits
    // them.
    EXPECT_EQ(vae.get_encoder_output_channels(3), 256);
    EXPECT_TRUE(vae.scale_input);
}

TEST(MagePositionBasis, CosinesOfThePatchPixels) {
    const std::vector<float> basis = MageVAE::make_position_basis();
    ASSERT_EQ(basis.size(), 64u * 256u);
    // Each pixel of a 16x16 patch owns 64 consecutive values, 8 for each u. at(3, 5, 2, 3) reads
    // 64 * 83 + 19 = 5331.
    auto at = [&](int px, int py, int u, int v) { return basis[static_cast<size_t>(64 * (16 * py + px) + 8 * u + v)]; };
    // The first value of a pixel has frequency 0 on both axes, so both cosines and the divisor are
    // 1.
    for (int p = 0; p < 256; ++p) ASSERT_FLOAT_EQ(basis[static_cast<size_t>(64 * p)], 1.0f) << p;
    const double pi = 3.14159265358979323846;
    // Index k stands for frequency 8k/7 and positions are divided by 15, so the last pixel at
    // index 1 gives cos(8 pi / 7). This line and the next swap the axes, which pins u to px and v
    // to py.
    EXPECT_NEAR(at(15, 0, 1, 0), std::cos(8.0 * pi / 7.0), 1e-6);
    EXPECT_NEAR(at(0, 15, 0, 1), std::cos(8.0 * pi / 7.0), 1e-6);
    // At pixel 0 the cosines are 1 and only the damping is left: 1 / (1 + 64/49) = 49/113.
    EXPECT_NEAR(at(0, 0, 1, 1), 49.0 / 113.0, 1e-6);
    // Unequal positions and unequal frequencies make a swapped axis show up in the product.
    EXPECT_NEAR(at(3, 5, 2, 3), std::cos(pi * (24.0 / 7.0) * 5 / 15) * std::cos(pi * (16.0 / 7.0) * 3 / 15) /
                                    (1.0 + (16.0 / 7.0) * (24.0 / 7.0)),
                1e-6);
}

// The reference computes in double precision with the engine's 16-bit convolution weights; the
// direct convolution keeps single-precision activations.
TEST_F(MageVAETest, EncodeAndDecodeAgainstTorch) {
    SmallMage mage(backend.get());
    MageVAERunner& vae = *mage.vae;
    vae.conv2d_direct  = true;
    // 50x33 pixels: whole 16-pixel patches only.
    const sd::Tensor<float> moments = vae._compute(2, filled({50, 33, 3, 1}, 1.0), false);
    // 50 / 16 and 33 / 16 round down to 3 and 2 cells.
    ASSERT_EQ(moments.shape(), (std::vector<int64_t>{3, 2, 256, 1}));
    expect_relative(moments.values(), "mage_encode_moments");

    // 3x3 cells with windows of 2: the attention maps get a replicated column and row.
    const sd::Tensor<float> z       = filled({3, 3, 128, 1}, 2.0);
    const sd::Tensor<float> picture = vae._compute(2, z, true);
    ASSERT_EQ(picture.shape(), (std::vector<int64_t>{48, 48, 3, 1}));
    expect_relative(picture.values(), "mage_decode");
    // A second run on the same runner must agree bit for bit, so nothing may carry over from one
    // decode to the next.
    EXPECT_EQ(vae._compute(2, z, true).values(), picture.values());

    // A batch decodes each item as alone: windows never span two items.
    sd::Tensor<float> batch = sd::ops::concat(filled({3, 3, 128, 1}, 7.0), z, 3);
    const sd::Tensor<float> pictures = vae._compute(2, batch, true);
    ASSERT_EQ(pictures.shape(), (std::vector<int64_t>{48, 48, 3, 2}));
    expect_relative(sd::ops::slice(pictures, 3, 1, 2).values(), "mage_decode");

    // Without a batch extent the result keeps rank 3.
    EXPECT_EQ(vae._compute(2, filled({32, 16, 3}, 3.0), false).shape(), (std::vector<int64_t>{2, 1, 256}));
}

TEST(MageBlocks, UnmodulatedDiCoBlockPassesItsInputAndPlainNormHasNoParameters) {
    bt::Graph g;
    MageVAE::DiCoBlock block(32);
    g.init_block(block, "blocks.0");
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, "blocks.0");
    // Zero modulation: both gates are zero.
    for (const char* name : {"blocks.0.adaLN_modulation.1.weight", "blocks.0.adaLN_modulation.1.bias"}) {
        // Weight and bias must both be zero; a bias left over would open the gates whatever the
        // embedding holds.
        ggml_tensor* t = tensors.at(name);
        bt::Graph::set(t, std::vector<float>(static_cast<size_t>(ggml_nelements(t)), 0.0f));
    }
    EXPECT_EQ(tensors.count("blocks.0.norm1.weight"), 0u);
    ggml_tensor* x = g.input({3, 2, 32, 2}, 1.0);
    ggml_tensor* e = g.input({32, 2}, 2.0);
    // With closed gates the residual branches add nothing, so the output equals the input exactly
    // and no tolerance is needed.
    EXPECT_EQ(g.compute(block.forward(&g.rctx, x, e)), bt::Graph::read(x));
}

TEST_F(MageVAETest, MomentsToLatents) {
    MageVAERunner vae(backend.get(), String2TensorStorage{}, kPrefix, nullptr, kSmall);
    sd::Tensor<float> moments = filled({2, 2, 256, 1}, 4.0);
    // Each channel has 2 * 2 values, so indices 512 to 527 are channels 128 to 131, the
    // log-variances of the first 16 latent values. -25 lies below the lower clamp of -20.
    for (int64_t i = 2 * 2 * 128; i < 2 * 2 * 132; ++i) moments[static_cast<size_t>(i)] = -25.0f;  // log-variance
    const sd::Tensor<float> a = vae.moments_to_latents(moments, std::make_shared<FixedRNG>(5.0));
    const sd::Tensor<float> b = vae.moments_to_latents(moments, std::make_shared<FixedRNG>(5.0));
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{2, 2, 128, 1}));
    EXPECT_EQ(a.values(), b.values());
    const std::vector<float> noise = bt::fill(2 * 2 * 128, 5.0);
    for (size_t i = 0; i < a.values().size(); ++i) {
        const float mean   = moments[i];
        const float logvar = moments[i + 2 * 2 * 128];
        const float sd     = std::exp(0.5f * std::clamp(logvar, -20.0f, 10.0f));
        ASSERT_NEAR(a[i], mean + sd * noise[i], 1e-5f) << i;
    }
    // With the clamp the deviation is exp(-10), about 4.5e-5; without it, exp(-12.5), about
    // 3.7e-6. The loop's tolerance of 1e-5 could hide that gap where the noise is small, hence the
    // tighter bound.
    EXPECT_NEAR(a[0], moments[0] + std::exp(-10.0f) * noise[0], 1e-7f);
    // The conversions between autoencoder and diffusion latents leave the values as they are, in
    // both directions.
    EXPECT_EQ(vae.vae_to_diffusion_latents(a).values(), a.values());
    EXPECT_EQ(vae.diffusion_to_vae_latents(a).values(), a.values());
}

}  // namespace
