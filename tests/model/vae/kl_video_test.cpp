// The KL decoder's video variant: its blocks and names, and a decode of three frames and of one
// frame against the PyTorch reference (tools/sdref/vae_video.py, tools/gen_vae_goldens.py).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "model/vae/auto_encoder_kl.h"
#include "model/vae/kl_video_blocks.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"

namespace {

const std::string kPrefix = "first_stage_model";

const std::vector<float>& golden(const std::string& name) {
    static const auto table = load_golden_records<float>("vae/kl_golden.txt");
    return table.at(name);
}

// The small configuration of the goldens: base width 32.
String2TensorStorage small_catalogue() {
    String2TensorStorage cat;
    const std::string name = kPrefix + ".decoder.conv_in.weight";
    cat[name]              = bt::storage_entry(name, GGML_TYPE_F16, {3, 3, 4, 128});
    return cat;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A decode-only video autoencoder, filled like the reference. The frame convolutions' kernels are
// stored as [1, 1, k, C·C]: their fan-in is k·C.
struct VideoKL : pf::FilledRunner<AutoEncoderKL> {
    explicit VideoKL(ggml_backend_t backend)
        : FilledRunner(backend, small_catalogue(), kPrefix, true, true, VERSION_SVD) {
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        for (auto& [name, t] : tensors) {
            const bool frame_conv = name.find(".time_stack.") != std::string::npos || name.find(".time_mix_conv.") != std::string::npos;
            if (frame_conv && ends_with(name, ".weight")) {
                const auto c = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(t->ne[3]))));
                pf::fill_tensor(t, name, {}, t->ne[2] * c);
            }
        }
    }
};

sd::Tensor<float> filled(std::vector<int64_t> shape, double seed) {
    const int64_t n = sd::numel(shape);
    return sd::Tensor<float>(std::move(shape), bt::fill(n, seed));
}

void expect_relative(const sd::Tensor<float>& got, const std::string& name, float tol) {
    const std::vector<float>& want = golden(name);
    ASSERT_EQ(got.values().size(), want.size()) << name;
    float scale = 0.0f, worst = 0.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, tol * scale) << name << ": largest difference " << worst << " of " << scale;
}

class KLVideoDecoderTest : public ::testing::Test {
protected:
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
};

TEST_F(KLVideoDecoderTest, BlocksAndNames) {
    AutoEncoderKL vae(backend.get(), small_catalogue(), kPrefix, true, true, VERSION_SVD, nullptr);
    EXPECT_FALSE(vae.model.has_quant_conv);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    EXPECT_EQ(tensors.count(kPrefix + ".post_quant_conv.weight"), 0u);
    const std::string block = kPrefix + ".decoder.up.0.block.2.";
    ASSERT_EQ(tensors.count(block + "mix_factor"), 1u);
    EXPECT_EQ(tensors[block + "mix_factor"]->type, GGML_TYPE_F32);
    EXPECT_EQ(bt::extents(tensors[block + "time_stack.in_layers.2.weight"]), (std::vector<int64_t>{1, 1, 3, 32 * 32}));
    EXPECT_EQ(tensors.count(block + "time_stack.out_layers.3.bias"), 1u);
    EXPECT_EQ(tensors.count(kPrefix + ".decoder.mid.block_1.mix_factor"), 1u);
    EXPECT_EQ(bt::extents(tensors[kPrefix + ".decoder.conv_out.time_mix_conv.weight"]),
              (std::vector<int64_t>{1, 1, 3, 9}));
    EXPECT_EQ(bt::extents(tensors[kPrefix + ".decoder.conv_out.weight"]), (std::vector<int64_t>{3, 3, 32, 3}));
    int mixes = 0;
    for (const auto& [name, t] : tensors) mixes += ends_with(name, "mix_factor");
    EXPECT_EQ(mixes, 2 + 4 * 3);  // mid, and three blocks on each of four up levels

    // The input scale reaches the 2-D part of the output convolution.
    vae.set_conv2d_scale(1.0f / 32.0f);
    auto conv_out = std::static_pointer_cast<AE3DConv>(
        std::static_pointer_cast<GGMLBlock>(vae.model.blocks.at("decoder"))->blocks.at("conv_out"));
    EXPECT_EQ(conv_out->scale, 1.0f / 32.0f);

    // A stored 16-bit mix factor keeps its type.
    String2TensorStorage cat = small_catalogue();
    const std::string stored = kPrefix + ".decoder.mid.block_2.mix_factor";
    cat[stored]              = bt::storage_entry(stored, GGML_TYPE_F16, {1});
    AutoEncoderKL typed(backend.get(), cat, kPrefix, true, true, VERSION_SVD, nullptr);
    std::map<std::string, ggml_tensor*> typed_tensors;
    typed.get_param_tensors(typed_tensors);
    EXPECT_EQ(typed_tensors[stored]->type, GGML_TYPE_F16);
}

// The frame convolutions go through the 16-bit operand route of the tensor library, which moves
// the result by about 2e-4 of its range.
TEST_F(KLVideoDecoderTest, DecodeAgainstTorch) {
    VideoKL kl(backend.get());
    AutoEncoderKL& vae = *kl.runner;
    vae.conv2d_direct  = true;
    vae.conv3d_direct  = true;
    const sd::Tensor<float> frames = vae._compute(2, filled({4, 3, 4, 3}, 9.0), true);
    ASSERT_EQ(frames.shape(), (std::vector<int64_t>{32, 24, 3, 3}));
    expect_relative(frames, "kl_video_decode", 1e-3f);
    const sd::Tensor<float> one = vae._compute(2, filled({4, 3, 4, 1}, 10.0), true);
    ASSERT_EQ(one.shape(), (std::vector<int64_t>{32, 24, 3, 1}));
    expect_relative(one, "kl_video_decode_one_frame", 1e-3f);
}

}  // namespace
