// The drawing context's initialisation on small SD 1.x model sets: the kind is detected, the runners
// are built and their weights validated against the files, the parameter checks refuse what they
// must, the generators and the worker pool follow the settings, and a set that cannot be used fails
// with its message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/base/cpu_cores.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/random_generators.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

sd_ctx_params_t base_params(const std::string& model_path) {
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads  = 2;
    p.auto_fit   = false;
    p.model_path = model_path.c_str();
    return p;
}

TEST(DiffusionEngineInit, BuildsAnSd1SingleFile) {
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p));
    EXPECT_EQ(engine.version, VERSION_SD1);
    EXPECT_EQ(log.count("Version: SD 1.x ", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("loading model from '" + path + "'", SD_LOG_INFO), 1);
    ASSERT_TRUE(engine.cond_stage_model);
    ASSERT_TRUE(engine.diffusion_model);
    ASSERT_TRUE(engine.first_stage_model);
    EXPECT_FALSE(engine.control_net);
    EXPECT_TRUE(engine.extensions.empty());
    EXPECT_TRUE(engine.sources_captured);
    EXPECT_EQ(log.count("running in eps-prediction mode", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("using VAE for encoding / decoding", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("total params memory size = ", SD_LOG_INFO), 1);
    ASSERT_TRUE(engine.model_manager);
    EXPECT_GT(engine.model_manager->tensor_states.size(), 900u);
    // No table in the file: the built-in scaled-linear schedule.
    auto* d = dynamic_cast<CompVisDenoiser*>(engine.denoiser.get());
    ASSERT_NE(d, nullptr);
    EXPECT_NEAR(d->sigmas[0], 0.0292f, 1e-4f);
    EXPECT_NEAR(d->sigmas[999], 14.61f, 0.01f);
    EXPECT_EQ(engine.default_flow_shift, std::numeric_limits<float>::infinity());
}

}  // namespace
