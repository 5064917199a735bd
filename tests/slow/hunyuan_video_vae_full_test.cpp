// The Hunyuan Video autoencoder at the widths the family fixes: the decoder's middle block at 1024
// channels against the PyTorch reference (tools/gen_hunyuan_video_vae_goldens.py,
// tests/data/vae/hunyuan_video_vae_golden_full.txt), and the published decoder (871 M parameters)
// decoding two latent frames from a model set without the encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/hunyuan_video_vae_test_util.h"

namespace hunyuan_vae_full_test {

const char* const kFull = "hunyuan_video_vae_golden_full.txt";

TEST(HunyuanVAEFull, DecoderMiddleBlockAtPublishedWidthAgainstTorch) {
    ASSERT_EQ(wan_test::golden_fill(kFull).gain, wan_test::golden_fill(hunyuan_test::kGolden).gain);
    bt::Graph g(size_t{640} << 20);
    g.rctx.conv3d_direct = true;
    Hunyuan::MidBlock mid(1024, 1, true);
    hunyuan_test::fill_block(g, mid, "first_stage_model.decoder.mid");
    const std::vector<float> y = g.compute(mid.forward(&g.rctx, g.input({2, 2, 2, 1024}, 6.0)), 4);
    bt::expect_near_all(y, wan_test::golden(kFull, "full_decoder_mid"), 1e-5f, "full_decoder_mid");
}

TEST(HunyuanVAEFull, PublishedDecoderWithoutEncoder) {
    auto backend = graph_test::make_cpu_backend();
    String2TensorStorage storage;
    for (const auto& [name, ne] : wan_test::published_names("hunyuan_video_vae_names.txt")) {
        if (name.rfind("first_stage_model.decoder.", 0) != 0) continue;
        storage[name] = bt::storage_entry(name, ne.size() >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32, wan_test::folded(ne));
    }
    hunyuan_test::FilledHunyuan hy(backend.get(), storage, Hunyuan::HunyuanVideoVAEConfig{});
    ASSERT_TRUE(hy.vae->decode_only);
    EXPECT_EQ(hy.tensors.size(), storage.size());
    const sd::Tensor<float> clip = hy.vae->_compute(4, wan_test::filled({1, 1, 2, 32, 1}, 1.0), true);
    ASSERT_EQ(clip.shape(), (std::vector<int64_t>{16, 16, 5, 3, 1}));
    float lo = clip[0], hi = clip[0];
    for (float v : clip.values()) {
        ASSERT_TRUE(std::isfinite(v));
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_GT(hi - lo, 1e-3f);
}

}  // namespace hunyuan_vae_full_test
