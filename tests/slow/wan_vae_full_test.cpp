// The fixed-width large Wan autoencoder configurations against the PyTorch reference
// (tools/gen_wan_vae_goldens.py, tests/data/vae/wan_golden_big.txt): Wan 2.2 TI2V (patches of 2,
// residual stages, 48 latent channels) and Qwen Image 2.1 (64 latent channels, every convolution
// at 1/128) in both forms; and the standard configuration with the engine's default 16-bit
// convolution inputs.
//
// The runner takes its 3x3 convolutions as Winograd F(4x4, 3x3), whose transforms carry terms up to
// 8x the values: against the exact sums its float error per unit of the terms' sizes is up to 5.2e-6,
// 8.3x the 6.3e-7 of F(2x2, 3x3) (tools/winograd_bound.py), and the decodes' largest differences from
// the double reference are those of the transforms (2e-6 to 3e-6 of the range with the direct sums or
// F(2x2), 6e-6 to 1.3e-5 with F(4x4), the other products' summation orders differing by processor).
// So the runner's own routes are held to kWinograd4 = that ratio times the bound of the direct sums,
// and the 2-D decode is also run on F(2x2) tiles held to kDirect itself.
#include <gtest/gtest.h>

#include "support/wan_vae_test_util.h"

namespace wan_full_test {

using wan_test::filled;
using wan_test::FilledWan;

const char* const kBig = "wan_golden_big.txt";
constexpr float kDirect    = 1e-5f;
constexpr float kWinograd4 = kDirect * (5.2e-6f / 6.3e-7f);

std::vector<int64_t> dims(std::initializer_list<int64_t> s) { return s; }

TEST(WanVAEFull, TI2VAgainstTorch) {
    auto backend = graph_test::make_cpu_backend();
    FilledWan wan(backend.get(), VERSION_WAN2_2_TI2V, wan_test::catalogue("wan_names_ti2v.txt"),
                  wan_test::golden_fill(kBig));
    wan.vae->conv2d_direct = true;
    wan.vae->conv3d_direct = true;
    const sd::Tensor<float> z = wan.vae->_compute(4, filled({32, 32, 3, 1}, 3.0), false);
    ASSERT_EQ(z.shape(), dims({2, 2, 48, 1}));
    wan_test::expect_close(z, kBig, "ti2v_encode_picture", kWinograd4);
    const sd::Tensor<float> clip = wan.vae->_compute(4, filled({2, 2, 2, 48, 1}, 2.0), true);
    ASSERT_EQ(clip.shape(), dims({32, 32, 5, 3, 1}));
    wan_test::expect_close(clip, kBig, "ti2v_decode_clip", kWinograd4);
}

TEST(WanVAEFull, QwenImage21AgainstTorch) {
    auto backend = graph_test::make_cpu_backend();
    const sd::Tensor<float> latent = filled({2, 2, 64, 1}, 4.0);
    {
        FilledWan wan(backend.get(), VERSION_QWEN_IMAGE_2_1, wan_test::catalogue("wan_names_q21.txt"),
                      wan_test::golden_fill(kBig));
        wan.vae->conv2d_direct = true;
        wan.vae->conv3d_direct = true;
        const sd::Tensor<float> z = wan.vae->_compute(4, filled({32, 32, 4, 1}, 3.0), false);
        ASSERT_EQ(z.shape(), dims({2, 2, 64, 1}));
        wan_test::expect_close(z, kBig, "q21_encode_picture", kWinograd4);
        const sd::Tensor<float> picture = wan.vae->_compute(4, latent, true);
        ASSERT_EQ(picture.shape(), dims({32, 32, 4, 1}));
        wan_test::expect_close(picture, kBig, "q21_decode_picture", kWinograd4);
    }
    // The 2-D form, told by a 2-D decoder input convolution.
    String2TensorStorage storage;
    const std::string name = wan_test::kVaePrefix + ".decoder.conv1.weight";
    storage[name]          = bt::storage_entry(name, GGML_TYPE_F16, {3, 3, 64, 1152});
    FilledWan flat(backend.get(), VERSION_QWEN_IMAGE_2_1, storage, wan_test::golden_fill(kBig), nullptr, true);
    ASSERT_TRUE(flat.vae->model.is_2d);
    flat.vae->conv2d_direct = true;
    const sd::Tensor<float> picture = flat.vae->_compute(4, latent, true);
    ASSERT_EQ(picture.shape(), dims({32, 32, 4, 1}));
    wan_test::expect_close(picture, kBig, "q21_2d_decode_picture", kWinograd4);
    flat.vae->winograd_tile = 2;
    const sd::Tensor<float> f2 = flat.vae->_compute(4, latent, true);
    wan_test::expect_close(f2, kBig, "q21_2d_decode_picture", kDirect);
}

// The default route rounds convolution inputs to 16 bits.
TEST(WanVAEFull, StandardClipWithHalfPrecisionConvolutionInputs) {
    auto backend = graph_test::make_cpu_backend();
    FilledWan wan(backend.get(), VERSION_WAN2, wan_test::catalogue("wan_names_std.txt"),
                  wan_test::golden_fill("wan_golden.txt"));
    const sd::Tensor<float> mean = wan.vae->_compute(4, filled({32, 32, 9, 3, 1}, 1.0), false);
    wan_test::expect_close(mean, "wan_golden.txt", "std_encode_clip", 1e-2f);
    const sd::Tensor<float> clip = wan.vae->_compute(4, filled({4, 4, 3, 16, 1}, 2.0), true);
    wan_test::expect_close(clip, "wan_golden.txt", "std_decode_clip", 1e-2f);
}

}  // namespace wan_full_test
