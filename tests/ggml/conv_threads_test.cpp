// Depthwise and transposed 2-D convolutions: every kernel path and 1, 3, 4 and 8 threads give the
// same bits, and agree with a double-precision reference, over strides, dilations, paddings wider
// than the kernel reach, channel-fastest inputs, F16 kernels and inputs and rows longer than one vector.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

using namespace ops_test;

namespace {

struct DwCase {
    int64_t W, H, C, N, KW, KH;
    int s0, s1, p0, p1, d0, d1;
    bool channels_fastest; // input (and output) with the channel as the fastest dimension
};

TEST(ConvThreads, DepthwiseIsIdenticalAcrossThreadsAndPaths) {
    PathGuard guard;
    const DwCase cases[] = {
        {37, 9, 5, 2, 3, 3, 1, 1, 1, 1, 1, 1, false},  // same-size output, rows of 37 (vector tails)
        {40, 11, 3, 1, 3, 3, 2, 2, 1, 1, 1, 1, false}, // stride 2
        {23, 8, 4, 1, 3, 2, 1, 3, 4, 0, 2, 1, false},  // dilation 2, padding beyond the reach
        {16, 5, 2, 2, 5, 1, 3, 1, 0, 2, 1, 1, false},  // stride 3, a 5x1 kernel
        {29, 6, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1, true},   // channel-fastest memory order
    };
    for (const DwCase & c : cases) {
        Context ctx = make_context(16u << 20);
        ggml_tensor * k = filled(ctx.get(), GGML_TYPE_F32, {c.KW, c.KH, 1, c.C}, 11);
        ggml_tensor * x = c.channels_fastest ? ggml_permute(ctx.get(), filled(ctx.get(), GGML_TYPE_F32, {c.C, c.W, c.H, c.N}, 12), 2, 0, 1, 3)
                                             : filled(ctx.get(), GGML_TYPE_F32, {c.W, c.H, c.C, c.N}, 12);
        ggml_tensor * y = ggml_conv_2d_dw_direct(ctx.get(), k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        const int64_t OW = y->ne[0], OH = y->ne[1];
        const std::vector<float> kv = values_of(k), xv = values_of(x);
        std::vector<double> ref((size_t)(OW * OH * c.C * c.N), 0.0);
        for (int64_t n = 0; n < c.N; ++n)
            for (int64_t ch = 0; ch < c.C; ++ch)
                for (int64_t oh = 0; oh < OH; ++oh)
                    for (int64_t ow = 0; ow < OW; ++ow) {
                        double s = 0;
                        for (int64_t ky = 0; ky < c.KH; ++ky)
                            for (int64_t kx = 0; kx < c.KW; ++kx) {
                                const int64_t ih = oh * c.s1 + ky * c.d1 - c.p1, iw = ow * c.s0 + kx * c.d0 - c.p0;
                                if (ih < 0 || ih >= c.H || iw < 0 || iw >= c.W) continue;
                                s += (double)kv[(ch * c.KH + ky) * c.KW + kx] * xv[((n * c.C + ch) * c.H + ih) * c.W + iw];
                            }
                        ref[(size_t)(((n * c.C + ch) * OH + oh) * OW + ow)] = s;
                    }
        for (ggml_cpu_kernel_path path : available_paths()) {
            ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
            SCOPED_TRACE(std::string(ggml_cpu_kernels()->name) + " W=" + std::to_string(c.W) + " s0=" + std::to_string(c.s0));
            const std::vector<float> r1 = compute(ctx.get(), y, 1);
            for (int nt : {3, 4, 8}) EXPECT_EQ(r1, compute(ctx.get(), y, nt)) << nt << " threads";
            ASSERT_EQ(r1.size(), ref.size());
            for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(r1[i], ref[i], 1e-5 * (1 + std::fabs(ref[i])));
        }
    }
}

struct TrCase {
    int64_t W, H, IC, OC, N, KW, KH;
    int s;
    ggml_type kt, in;
};

TEST(ConvThreads, TransposedIsIdenticalAcrossThreadsAndPaths) {
    PathGuard guard;
    const TrCase cases[] = {
        {19, 4, 3, 5, 1, 3, 3, 1, GGML_TYPE_F32, GGML_TYPE_F32},  // stride 1: overlapping taps, rows of 19
        {9, 5, 2, 3, 2, 4, 4, 2, GGML_TYPE_F16, GGML_TYPE_F32},   // stride 2 upsampling, F16 kernel
        {7, 3, 4, 2, 1, 2, 3, 3, GGML_TYPE_F32, GGML_TYPE_F16},   // stride 3 wider than the kernel: gaps stay zero
    };
    for (const TrCase & c : cases) {
        Context ctx = make_context(16u << 20);
        ggml_tensor * k = filled(ctx.get(), c.kt, {c.KW, c.KH, c.OC, c.IC}, 21);
        ggml_tensor * x = filled(ctx.get(), c.in, {c.W, c.H, c.IC, c.N}, 22);
        ggml_tensor * y = ggml_conv_transpose_2d_p0(ctx.get(), k, x, c.s);
        const int64_t OW = (c.W - 1) * c.s + c.KW, OH = (c.H - 1) * c.s + c.KH;
        ASSERT_EQ(y->ne[0], OW);
        ASSERT_EQ(y->ne[1], OH);
        const std::vector<float> kv = values_of(k), xv = values_of(x);
        std::vector<double> ref((size_t)(OW * OH * c.OC * c.N), 0.0);
        for (int64_t n = 0; n < c.N; ++n)
            for (int64_t ic = 0; ic < c.IC; ++ic)
                for (int64_t iy = 0; iy < c.H; ++iy)
                    for (int64_t ix = 0; ix < c.W; ++ix)
                        for (int64_t oc = 0; oc < c.OC; ++oc)
                            for (int64_t ky = 0; ky < c.KH; ++ky)
                                for (int64_t kx = 0; kx < c.KW; ++kx)
                                    ref[(size_t)(((n * c.OC + oc) * OH + iy * c.s + ky) * OW + ix * c.s + kx)] +=
                                        (double)kv[((ic * c.OC + oc) * c.KH + ky) * c.KW + kx] * xv[((n * c.IC + ic) * c.H + iy) * c.W + ix];
        for (ggml_cpu_kernel_path path : available_paths()) {
            ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
            SCOPED_TRACE(std::string(ggml_cpu_kernels()->name) + " W=" + std::to_string(c.W) + " s=" + std::to_string(c.s));
            const std::vector<float> r1 = compute(ctx.get(), y, 1);
            for (int nt : {3, 4, 8}) EXPECT_EQ(r1, compute(ctx.get(), y, nt)) << nt << " threads";
            ASSERT_EQ(r1.size(), ref.size());
            for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(r1[i], ref[i], 1e-5 * (1 + std::fabs(ref[i])));
        }
    }
}

}  // namespace
