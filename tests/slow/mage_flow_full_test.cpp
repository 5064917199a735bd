// The whole Mage Flow network (twelve full-width blocks, about 3.3 billion parameters) from a Q4_0
// model file against the PyTorch reference (tools/gen_qwen_image_goldens.py,
// tests/data/qwen_image/mage_full.txt): the file is written tensor by tensor, its kind detected,
// its tensors loaded into the runner, and one denoising call with a reference latent compared.
// The matrices hold 4-bit codes with power-of-two block scales, so the file stores the reference's
// weights exactly; the remaining difference is the engine's 8-bit quantisation of the activations
// in the Q4_0 products.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/mage_flow.h"
#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"
#include "support/temp_dir.h"

namespace {

const std::string kMagePrefix = "model.diffusion_model";

uint32_t mage_name_seed(const std::string& name) {
    uint32_t seed = 0;
    for (unsigned char c : name) seed += c;
    return seed % 101;
}

// The 4-bit code of element i: bits 7..10 of the fill hash of tools/sdref/fill.py.
uint8_t mage_code(uint64_t i, uint32_t seed) {
    uint32_t h = static_cast<uint32_t>(i * 2654435761u + seed * 40503u);
    h ^= h >> 15;
    h = static_cast<uint32_t>(static_cast<uint64_t>(h) * 2246822519u);
    h ^= h >> 13;
    return static_cast<uint8_t>((h >> 7) & 15u);
}

// The bytes of one tensor of the file: Q4_0 blocks {scale, 16 bytes of two codes} for matrices
// (element k of a block in the low nibble of byte k, element k + 16 in its high nibble), F32 fills
// otherwise.
std::vector<uint8_t> mage_tensor_bytes(const TensorWritePlan& plan) {
    int64_t n = 1;
    for (int i = 0; i < plan.n_dims; ++i) n *= plan.ne[i];
    const uint32_t seed = mage_name_seed(plan.name);
    std::vector<uint8_t> bytes(plan.nbytes());
    if (plan.type == GGML_TYPE_Q4_0) {
        const int exponent      = (64 - __builtin_clzll(static_cast<unsigned long long>(plan.ne[0]))) / 2 + 2;
        const ggml_fp16_t scale = ggml_fp32_to_fp16(std::ldexp(1.0f, -exponent));
        for (int64_t b = 0; b < n / 32; ++b) {
            uint8_t* block = bytes.data() + b * 18;
            std::memcpy(block, &scale, 2);
            for (int k = 0; k < 16; ++k) {
                block[2 + k] = static_cast<uint8_t>(mage_code(b * 32 + k, seed) | (mage_code(b * 32 + k + 16, seed) << 4));
            }
        }
        return bytes;
    }
    std::vector<float> v = pf::hash_fill(n, plan.name);
    const bool bias      = plan.name.size() > 5 && plan.name.compare(plan.name.size() - 5, 5, ".bias") == 0;
    for (float& x : v) x = bias ? 0.1f * x : 1.0f + 0.1f * x;
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return bytes;
}

TEST(MageFlowFullTest, QuantisedFileMatchesTorch) {
    const std::string path = (sd_test::process_dir() / "mage_flow_q4_0.gguf").string();
    {
        // The runner's own tensor list names the file's tensors.
        graph_test::BackendPtr probe_backend = graph_test::make_cpu_backend();
        MageFlow::MageFlowRunner probe(probe_backend.get(), String2TensorStorage{}, kMagePrefix, nullptr);
        std::map<std::string, ggml_tensor*> headers;
        probe.collect_param_tensors(headers, kMagePrefix);
        std::vector<TensorWritePlan> plans;
        for (const auto& [name, t] : headers) {
            TensorWritePlan p;
            p.name   = name;
            p.n_dims = ggml_n_dims(t);
            p.type   = p.n_dims >= 2 ? GGML_TYPE_Q4_0 : GGML_TYPE_F32;
            for (int i = 0; i < p.n_dims; ++i) p.ne[i] = t->ne[i];
            plans.push_back(p);
        }
        GGUFStreamingWriter writer;
        std::string err;
        ASSERT_TRUE(writer.write_metadata(path, plans, &err)) << err;
        {
            std::fstream out(writer.staging_path(), std::ios::in | std::ios::out | std::ios::binary);
            for (size_t i = 0; i < plans.size(); ++i) {
                const std::vector<uint8_t> bytes = mage_tensor_bytes(plans[i]);
                ASSERT_TRUE(writer.write_tensor(out, i, bytes.data(), bytes.size(), &err)) << err;
            }
        }
        ASSERT_TRUE(writer.commit(&err)) << err;
    }

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    EXPECT_EQ(loader.get_sd_version(), VERSION_MAGE_FLOW);
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    auto manager                   = std::make_shared<graph_test::RecordingManager>();
    MageFlow::MageFlowRunner runner(backend.get(), loader.tensor_storage_map, kMagePrefix, manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.collect_param_tensors(tensors, kMagePrefix);
    ASSERT_EQ(tensors.size(), loader.tensor_storage_map.size());
    EXPECT_EQ(tensors.at(kMagePrefix + ".transformer_blocks.11.img_mlp.net.2.weight")->type, GGML_TYPE_Q4_0);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner.params_ctx, backend.get());
    for (const auto& [name, t] : tensors) manager->registered.insert(t);
    ASSERT_TRUE(loader.load_tensors(tensors));
    std::filesystem::remove(path);

    const sd::Tensor<float> x({4, 4, 128, 1}, bt::fill(4 * 4 * 128, 31.0));
    const TensorFList refs = {sd::Tensor<float>({3, 2, 128, 1}, bt::fill(3 * 2 * 128, 32.0))};
    const sd::Tensor<float> t({1}, std::vector<float>{500.0f});
    const sd::Tensor<float> context({2560, 4, 1}, bt::fill(2560 * 4, 33.0));
    DiffusionParams p;
    p.x           = &x;
    p.timesteps   = &t;
    p.context     = &context;
    p.ref_latents = &refs;
    const sd::Tensor<float> out = runner.compute(4, p);
    ASSERT_EQ(out.shape(), x.shape());
    const auto golden = load_golden_records<float>("qwen_image/mage_full.txt");
    bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()), golden.at("mage_full.out"), 5e-3f,
                        "output");
    ggml_backend_buffer_free(buffer);
}

}  // namespace
