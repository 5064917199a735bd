// Weight placement of the diffusion network over two test devices: the layer split cuts the UNet's
// graph over both within the budgets and gives the single-device result; the row split, which the
// test devices' registry cannot serve, falls back to it with its warning; a CPU device in the list
// keeps every weight on the first back end. Also the proportions of the row split.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-test-gpu.h"
#include "pipeline/diffusion_engine.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"

namespace {

void register_test_gpus() {
    static const size_t sizes[2] = {size_t{4} << 30, size_t{4} << 30};
    ggml_backend_test_gpu_register(2, sizes);
}

sd_ctx_params_t params(const std::string& path, const char* backend, const char* split, const char* budgets) {
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads  = 2;
    p.auto_fit   = false;
    p.model_path = path.c_str();
    p.backend    = backend;
    p.split_mode = split;
    p.max_vram   = budgets;
    return p;
}

std::vector<float> denoise(RazezoRozudizedGGML& engine) {
    sd::Tensor<float> x({8, 8, 4, 1});
    for (size_t i = 0; i < x.values().size(); ++i) x.values()[i] = std::sin(0.1f * static_cast<float>(i));
    sd::Tensor<float> t({1}, {500.0f});
    sd::Tensor<float> context({768, 77, 1});
    for (size_t i = 0; i < context.values().size(); ++i) context.values()[i] = std::cos(0.01f * static_cast<float>(i));
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &context;
    p.extra     = make_diffusion_extra(engine.version);
    return engine.diffusion_model->compute(2, p).values();
}

const char* const kTwo = "diffusion=TestGPU0&TestGPU1,te=TestGPU0,vae=TestGPU0";

// Both splits switch the UNet to the graph-cut layer split over the two devices (the row split
// after its warning); with room for every weight on the first device the result is the
// single-device one.
TEST(DiffusionEnginePlacement, SplitsRegisterTheLayerSplitOverBothDevices) {
    register_test_gpus();
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t one    = params(path, "TestGPU0", nullptr, nullptr);
    RazezoRozudizedGGML single;
    ASSERT_TRUE(single.init(&one));
    const std::vector<float> want = denoise(single);
    ASSERT_FALSE(want.empty());

    struct Case {
        const char* split;
        const char* fallback;  // the row split's warning, when expected
    } cases[] = {
        {nullptr, nullptr},
        {"diffusion=row", "Diffusion model: row split unavailable (backend has no split buffer type); falling back to "
                          "layer split"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.split ? c.split : "layer");
        sd_ctx_params_t p = params(path, kTwo, c.split, "TestGPU0=1,TestGPU1=1");
        RazezoRozudizedGGML engine;
        LogCapture log;
        ASSERT_TRUE(engine.init(&p)) << log.problems();
        EXPECT_EQ(engine.graph_cut_layer_split_active(), c.split == nullptr);
        EXPECT_EQ(engine.row_split_active(), c.split != nullptr);
        if (c.fallback != nullptr) {
            EXPECT_EQ(log.count(c.fallback, SD_LOG_WARN), 1);
        }
        EXPECT_EQ(log.count("Diffusion model graph-cut layer split: deferring 686 tensors across 2 runtime backends "
                            "until first graph",
                            SD_LOG_INFO),
                  1);
        EXPECT_TRUE(engine.diffusion_model->graph_cut_layer_split_enabled);
        EXPECT_EQ(engine.diffusion_model->extra_runtime_backends.size(), 1u);
        EXPECT_EQ(engine.diffusion_model->graph_cut_layer_split_backend_vram_limits,
                  (std::vector<uint64_t>{uint64_t{1} << 30, uint64_t{1} << 30}));
        // The merge mode is not offered for row-split weights.
        if (c.split != nullptr) {
            EXPECT_FALSE(engine.lora_apply_immediately);
        }
        const std::vector<float> got = denoise(engine);
        ASSERT_EQ(got.size(), want.size()) << log.problems();
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << i;
    }
}

// Segments of the UNet on both devices: the cut falls inside the down path, so skip connections
// cross from the first device to the second.
TEST(DiffusionEnginePlacement, SegmentsOnBothDevicesGiveTheSingleDeviceResult) {
    register_test_gpus();
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t one    = params(path, "TestGPU0", nullptr, nullptr);
    RazezoRozudizedGGML single;
    ASSERT_TRUE(single.init(&one));
    const std::vector<float> want = denoise(single);
    sd_ctx_params_t p = params(path, kTwo, nullptr, "TestGPU0=0.01,TestGPU1=1");
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    LogCapture log;
    const std::vector<float> got = denoise(engine);
    EXPECT_EQ(log.count("graph-cut layer split: TestGPU1 <- segments"), 1);
    ASSERT_EQ(got.size(), want.size()) << log.problems();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << i;
}

TEST(DiffusionEnginePlacement, EagerLoadingIsDroppedForTheLayerSplit) {
    register_test_gpus();
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = params(path, kTwo, nullptr, nullptr);
    p.eager_load           = true;
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p)) << log.problems();
    EXPECT_EQ(log.count("--eager-load is not supported with graph-cut layer split; weights will be prepared lazily",
                        SD_LOG_WARN),
              1);
    EXPECT_FALSE(engine.eager_load);
}

TEST(DiffusionEnginePlacement, ACpuDeviceKeepsEveryWeightOnTheFirst) {
    register_test_gpus();
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = params(path, "diffusion=TestGPU0&cpu,te=TestGPU0,vae=TestGPU0", nullptr, nullptr);
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p)) << log.problems();
    EXPECT_EQ(log.count("Diffusion model: layer split across a CPU device is not supported; using TestGPU0 (use "
                        "--params-backend diffusion=cpu to keep weights in RAM)",
                        SD_LOG_WARN),
              1);
    EXPECT_FALSE(engine.diffusion_model->graph_cut_layer_split_enabled);
    ggml_backend_t first = engine.runtime_backend(SD_BACKEND_MODULE_DIFFUSION);
    for (const auto& s : engine.model_manager->tensor_states) {
        if (s->component == ModelComponent::Diffusion) {
            EXPECT_EQ(s->compute_backend, first) << s->name;
        }
    }
}

TEST(DiffusionEnginePlacement, OtherModulesUseTheirFirstDevice) {
    register_test_gpus();
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = params(path, "diffusion=TestGPU0,te=TestGPU0,vae=TestGPU0&TestGPU1", nullptr, nullptr);
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p)) << log.problems();
    EXPECT_EQ(log.count("vae module does not support multiple runtime backends; using TestGPU0", SD_LOG_WARN), 1);
}

TEST(DiffusionEnginePlacement, RowSplitProportions) {
    const uint64_t GiB = uint64_t{1} << 30;
    EXPECT_EQ(row_split_proportion(24 * GiB), 22528.0f);
    EXPECT_EQ(row_split_proportion(12 * GiB), 10240.0f);
    EXPECT_EQ(row_split_proportion(1 * GiB), 128.0f);  // free / 8 is above free - 2 GiB
    EXPECT_EQ(row_split_proportion(0), 1.0f);
}

}  // namespace
