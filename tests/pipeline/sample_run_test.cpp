// The sample run and its per-step denoise: whole runs on a small SD 1.x UNet against the PyTorch
// re-implementation of the same sampling (tools/gen_sample_run_goldens.py), and the step rules
// (pass skipping, cancellation, masks, progress, previews, guidance schedules) on a counting
// network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/sample_run.h"
#include "pipeline_test_util.h"
#include "support/golden_file.h"
#include "support/log_capture.h"

namespace {

using namespace sd::pipeline;
using namespace pipeline_test;

struct ProgressLog {
    std::vector<int> steps;
    std::vector<int> totals;
    static void callback(int step, int steps, float, void* data) {
        auto* self = static_cast<ProgressLog*>(data);
        self->steps.push_back(step);
        self->totals.push_back(steps);
    }
};

struct ProgressScope {
    explicit ProgressScope(ProgressLog* log) { sd_set_progress_callback(&ProgressLog::callback, log); }
    ~ProgressScope() { sd_set_progress_callback(nullptr, nullptr); }
};

TEST(SampleRunTorchTest, FinalLatentMatchesTheReferenceSampling) {
    const auto golden = load_golden_records<double>("pipeline/sample_run_goldens.txt");
    SmallUnet unet;
    PipelineContext ctx;
    init_sd1_context(ctx, unet);
    const std::vector<float> sigmas =
        ctx.denoiser->get_sigmas(4, 64, DISCRETE_SCHEDULER, sampling_model_for(VERSION_SD1), nullptr);
    const auto& want_sigmas = golden.at("sigmas");
    ASSERT_EQ(sigmas.size(), want_sigmas.size());
    for (size_t i = 0; i < sigmas.size(); ++i) EXPECT_NEAR(sigmas[i], want_sigmas[i], 1e-4 * want_sigmas[i]) << i;

    const SDCondition cond   = text_condition(2.0);
    const SDCondition uncond = text_condition(5.0);
    const struct {
        sample_method_t method;
        const char* record;
        float eta;
    } cases[] = {{EULER_SAMPLE_METHOD, "euler_final", 0.0f},
                 {EULER_A_SAMPLE_METHOD, "euler_a_final", 1.0f},
                 {DPMPP2M_SAMPLE_METHOD, "dpmpp2m_final", 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        ctx.rng->manual_seed(42);
        SampleRequest req;
        req.diffusion_model  = unet.runner;
        req.init_latent      = sd::Tensor<float>({8, 8, 4, 1});
        req.noise            = sd::randn(req.init_latent.shape(), ctx.rng);
        req.cond             = &cond;
        req.uncond           = &uncond;
        req.guidance.txt_cfg = 5.0f;
        req.guidance.img_cfg = 5.0f;
        req.method           = c.method;
        req.eta              = c.eta;
        req.sigmas           = sigmas;
        ProgressLog progress;
        sd::Tensor<float> out;
        {
            ProgressScope scope(&progress);
            out = sample(ctx, req);
        }
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{8, 8, 4, 1}));
        const auto& want = golden.at(c.record);
        ASSERT_EQ(want.size(), out.values().size());
        double max_abs = 0.0, max_err = 0.0;
        for (size_t i = 0; i < want.size(); ++i) {
            max_abs = std::max(max_abs, std::fabs(want[i]));
            max_err = std::max(max_err, std::fabs(want[i] - out.values()[i]));
        }
        EXPECT_LE(max_err, 1e-3 * max_abs) << "max error " << max_err << " of " << max_abs;
        EXPECT_EQ(progress.steps, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_EQ(progress.totals, (std::vector<int>(5, 4)));
    }
}

// The distilled guidance passes as the request gives it; an unset one (not finite) reaches Hunyuan Video as
// no value, so that its network keeps the value it was distilled at.
TEST(SampleRunGuidanceTest, EmbeddedGuidanceOfOneCall) {
    EXPECT_EQ(embedded_guidance(VERSION_FLUX, 3.5f).values(), (std::vector<float>{3.5f}));
    EXPECT_EQ(embedded_guidance(VERSION_HUNYUAN_VIDEO, 6.0f).values(), (std::vector<float>{6.0f}));
    EXPECT_TRUE(embedded_guidance(VERSION_HUNYUAN_VIDEO, INFINITY).empty());
    EXPECT_TRUE(embedded_guidance(VERSION_HUNYUAN_VIDEO, NAN).empty());
}

}  // namespace
