// The whole 1.3B-class Wan text-to-video network (30 blocks, width 1536, the widths fixed by the
// block count) read from a Q8_0 model file written here, against the PyTorch reference
// (tools/gen_wan_goldens.py, tests/data/wan/full_net.txt) on a 2-frame 8x8 latent with 6 text
// tokens. The matrices hold multiples of a power of two that the 8-bit blocks store exactly, so
// the remaining difference is the quantized activations of the matrix products. The file (about
// 1.5 GB) is deleted at the end.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "model/diffusion/wan.h"
#include "model_io/model_loader.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace wan_full_test {

const std::string kPrefix = "model.diffusion_model";

WAN::WanParams published_1_3b() {
    WAN::WanParams p;
    p.dim        = 1536;
    p.ffn_dim    = 8960;
    p.num_heads  = 12;
    p.num_layers = 30;
    return p;
}

// The values of the reference's file (see tools/gen_wan_goldens.py).
void grid_values(const sd1_set::TensorSpec& spec, std::vector<float>& v) {
    v                 = pf::hash_fill(static_cast<int64_t>(v.size()), spec.name);
    const auto ends   = [&](const std::string& tail) {
        return spec.name.size() >= tail.size() && spec.name.compare(spec.name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends("modulation")) {
        for (float& x : v) x *= static_cast<float>(1.0 / std::sqrt(static_cast<double>(spec.ne[0])));
    } else if (ends("patch_embedding.weight")) {
        for (float& x : v) x *= 0.5f;
    } else if (spec.ne.size() == 2) {
        const double shift = spec.name.find(".blocks.") != std::string::npos ? 2.0 : 0.0;
        const double g = std::exp2(std::round(std::log2(1.0 / (127.0 * std::sqrt(static_cast<double>(spec.ne[0]))))) - shift);
        for (size_t i = 0; i < v.size(); ++i) {
            const float q = i % 32 == 0 ? 127.0f : std::floor(v[i] * 127.0f + 0.5f);
            v[i]          = static_cast<float>(q * g);
        }
    }
}

TEST(WanFullWidthTest, The1_3BNetworkFromAQ8FileMatchesTorch) {
    const std::filesystem::path path = sd_test::process_dir() / "wan_1_3b_q8_0.gguf";
    {
        WAN::Wan net(published_1_3b());
        std::vector<sd1_set::TensorSpec> specs;
        for (auto s : sd1_set::block_tensor_specs(net, kPrefix, GGML_TYPE_Q8_0)) {
            if (s.name.find("modulation") != std::string::npos) s.type = GGML_TYPE_F32;
            if (s.name.find("patch_embedding") != std::string::npos && s.ne.size() > 1) s.type = GGML_TYPE_F16;
            specs.push_back(s);
        }
        ASSERT_TRUE(sd1_set::write_single_file(path.string(), specs, 1, grid_values));
    }
    const auto size = std::filesystem::file_size(path);
    EXPECT_GT(size, uintmax_t{1400} << 20);
    EXPECT_LT(size, uintmax_t{1700} << 20);
    {
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path.string()));
        EXPECT_EQ(loader.get_sd_version(), VERSION_WAN2);
        auto backend = graph_test::make_cpu_backend();
        auto manager = std::make_shared<graph_test::RecordingManager>();
        WAN::WanRunner r(backend.get(), loader.tensor_storage_map, kPrefix, VERSION_WAN2, manager);
        EXPECT_EQ(r.describe(), "Wan2.1-T2V-1.3B");
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(r.params_ctx, backend.get());
        std::map<std::string, ggml_tensor*> tensors;
        r.collect_param_tensors(tensors, kPrefix);
        EXPECT_EQ(tensors.size(), loader.tensor_storage_map.size());
        for (const auto& [name, t] : tensors) manager->registered.insert(t);
        ASSERT_TRUE(loader.load_tensors(tensors));

        const auto golden = load_golden_records<float>("wan/full_net.txt");
        sd::Tensor<float> x({8, 8, 2, 16, 1}, golden_record(golden, "full.x"));
        sd::Tensor<float> t({1}, std::vector<float>{600.0f});
        sd::Tensor<float> ctx({4096, 6, 1}, golden_record(golden, "full.ctx"));
        const std::vector<sd::Tensor<float>> no_vace;
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &ctx;
        p.extra     = WanExtra{};
        const sd::Tensor<float> out = r.compute(4, p);
        ASSERT_EQ(out.shape(), x.shape());
        // The rotary table of the 2 x 4 x 4 patch grid.
        EXPECT_EQ(r.pe_vec.size(), size_t{32} * 128 * 2);
        const std::vector<float>& want = golden_record(golden, "full.out");
        double err = 0.0, ref = 0.0;
        for (size_t i = 0; i < want.size(); ++i) {
            err = std::max(err, std::fabs(static_cast<double>(out.data()[i]) - want[i]));
            ref = std::max(ref, std::fabs(static_cast<double>(want[i])));
        }
        RecordProperty("largest_difference", std::to_string(err));
        RecordProperty("largest_value", std::to_string(ref));
        EXPECT_LT(err, 2e-2 * ref) << "largest difference " << err << " of values up to " << ref;
        ggml_backend_buffer_free(buffer);
    }
    std::filesystem::remove(path);
}

}  // namespace wan_full_test
