// A picture of the small SD 1.x set drawn with its weights loaded as BF16, on every kernel path with a
// BF16 large product (here the emulated AVX512-BF16 and AMX paths; the real ones where the processor
// has them), against the same drawing on the AVX2 path, whose products read BF16 weights as F32 with
// F32 activations. Rounding the activations to BF16 moves the picture a little: on this set (two
// Euler steps, 64x64, cfg 4) the measured difference is at most 1 of 255 per byte with a mean of
// 0.0002 (AVX512-BF16 on Zen 5 and its emulation) and 0.0007 (the AMX emulation); the bound allows 4
// and a mean of 0.2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "../../ggml/src/ggml-cpu/kernels.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"

namespace {

std::vector<uint8_t> draw_bf16(const std::string& path) {
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads  = 2;
    p.auto_fit   = false;
    p.model_path = path.c_str();
    p.wtype      = SD_TYPE_BF16;
    sd_ctx_t* ctx = new_sd_ctx(&p);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return {};
    sd_img_gen_params_t req = sd_test::small_draw_request("a lighthouse at dusk");
    req.negative_prompt     = "fog";
    req.seed                = 11;
    req.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    req.sample_params.guidance.txt_cfg = 4.0f;
    sd_image_t* images = nullptr;
    int count          = 0;
    std::vector<uint8_t> out;
    if (generate_image(ctx, &req, &images, &count) && count == 1) {
        out.assign(images[0].data, images[0].data + images[0].width * images[0].height * images[0].channel);
        free_sd_images(images, count);
    }
    free_sd_ctx(ctx);
    return out;
}

TEST(Bf16WeightsPicture, BF16ProductsStayNearTheF32Products) {
    const enum ggml_cpu_kernel_path detected = ggml_cpu_kernel_path_detect();
    if (!ggml_cpu_kernels_for(GGML_CPU_KERNEL_AVX2)) GTEST_SKIP() << "needs the AVX2 path as the reference";
    const std::string path = sd1_set::cached_single_file("sd1");
    ASSERT_TRUE(ggml_cpu_kernel_path_set(GGML_CPU_KERNEL_AVX2));
    const std::vector<uint8_t> ref = draw_bf16(path);
    ASSERT_EQ(ref.size(), 64u * 64u * 3u);
    int tested = 0;
    for (ggml_cpu_kernel_path path_id : {GGML_CPU_KERNEL_AVX512, GGML_CPU_KERNEL_AVX512_EMULATED, GGML_CPU_KERNEL_AMX,
                                         GGML_CPU_KERNEL_AMX_EMULATED}) {
        const struct ggml_cpu_kernels* k = ggml_cpu_kernels_for(path_id);
        if (!k || !k->gemm_bf16) continue;
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path_id));
        SCOPED_TRACE(k->name);
        const std::vector<uint8_t> got = draw_bf16(path);
        ASSERT_EQ(got.size(), ref.size());
        int worst   = 0;
        double mean = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const int d = std::abs(int(got[i]) - int(ref[i]));
            worst       = std::max(worst, d);
            mean += d;
        }
        mean /= static_cast<double>(got.size());
        std::printf("%s: BF16 products against F32 products: largest byte difference %d, mean %.4f\n", k->name, worst,
                    mean);
        EXPECT_LE(worst, 4);
        EXPECT_LE(mean, 0.2);
        ++tested;
    }
    ggml_cpu_kernel_path_set(detected);
    EXPECT_GE(tested, 1) << "no path with a BF16 product";
}

}  // namespace
