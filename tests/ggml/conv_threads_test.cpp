// Depthwise and transposed 2-D convolutions: every kernel path and 1, 3, 4 and 8 threads give the
// same bits, and agree with a double-precision reference, over strides, dilations, paddings wider
// than the kernel reach, channel-fastest inputs, F16 kernels and inputs and rows longer than one vector.
// Direct 2-D and 3-D convolutions through the implicit product: bit for bit the fma chain over the
// unfolded row, within the float bound of the im2col route, with a work buffer that does not grow
// with the picture. A 3-D convolution over cached frames read in place, and one of a single-frame
// kernel, give the bits of the concatenated input and of the frames as a batch. A batch through the
// column-expanded convolutions gives each picture the bits of its convolution alone.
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

struct DirectCase {
    int64_t W, H, D, IC, OC, N, KW, KH, KD;
    int s, p, d;
    ggml_type kt, in;
    const char * what;
};

// Unfolded input value of output position (ow, oh, od) at column k (ic, kd, kh, kw), kernel order.
float unfolded(const std::vector<float> & xv, const DirectCase & c, int64_t n, int64_t ow, int64_t oh, int64_t od, int64_t k) {
    const int64_t kw = k % c.KW, kh = (k / c.KW) % c.KH, kd = (k / (c.KW * c.KH)) % c.KD, ic = k / (c.KW * c.KH * c.KD);
    const int64_t iw = ow * c.s + kw * c.d - c.p, ih = oh * c.s + kh * c.d - c.p;
    const int64_t id = c.KD > 1 ? od * c.s + kd * c.d - c.p : 0;
    if (iw < 0 || iw >= c.W || ih < 0 || ih >= c.H || id < 0 || id >= c.D) return 0.0f;
    // 2-D: [W, H, IC, N]; 3-D: [W, H, D, IC*N] (D = 1 in 2-D)
    return xv[(size_t)((((n * c.IC + ic) * c.D + id) * c.H + ih) * c.W + iw)];
}

TEST(ConvThreads, DirectIsTheFmaChainOverTheUnfoldedRowOnEveryPath) {
    PathGuard guard;
    // positions are cut in blocks of 128 (panels of 8 to 32), k in blocks of 512 (of whole input
    // rows where the rows are windows), channels in panels of 4, 6 or 12 and in blocks when there are
    // few positions per task
    const DirectCase cases[] = {
        {37, 9, 1, 60, 13, 2, 3, 3, 1, 1, 1, 1, GGML_TYPE_F16, GGML_TYPE_F32, "3x3 same, runs across rows, two k blocks"},
        {41, 19, 1, 5, 8, 1, 3, 3, 1, 2, 1, 1, GGML_TYPE_F16, GGML_TYPE_F32, "3x3 stride 2"},
        {20, 15, 1, 300, 7, 1, 1, 1, 1, 1, 0, 1, GGML_TYPE_F32, GGML_TYPE_F32, "1x1, 300 positions: a partial block and panel"},
        {16, 16, 1, 4, 70, 1, 3, 3, 1, 1, 1, 1, GGML_TYPE_F32, GGML_TYPE_F32, "one row per panel, channel blocks"},
        {11, 6, 1, 3, 5, 2, 3, 3, 1, 1, 3, 2, GGML_TYPE_F16, GGML_TYPE_F32, "dilation 2, padding beyond the reach"},
        {2, 1, 1, 9, 6, 3, 3, 3, 1, 1, 1, 1, GGML_TYPE_F32, GGML_TYPE_F32, "rows shorter than a panel"},
        {7, 5, 4, 3, 5, 2, 3, 3, 3, 1, 1, 1, GGML_TYPE_F16, GGML_TYPE_F32, "3-D 3x3x3"},
        // output rows of whole panels: each input row packed once as a shifted window for its taps
        {128, 3, 1, 60, 13, 2, 3, 3, 1, 1, 1, 1, GGML_TYPE_F16, GGML_TYPE_F32, "3x3 windows in the input and padded, two k blocks of row groups"},
        {32, 6, 1, 3, 5, 1, 5, 5, 1, 1, 2, 1, GGML_TYPE_F32, GGML_TYPE_F32, "5x5 windows, padding 2"},
        {28, 4, 1, 2, 3, 1, 5, 2, 1, 1, 4, 1, GGML_TYPE_F32, GGML_TYPE_F32, "windows wholly in the padding"},
        {32, 3, 3, 4, 6, 1, 3, 3, 3, 1, 1, 1, GGML_TYPE_F16, GGML_TYPE_F32, "3-D windows"},
    };
    for (const DirectCase & c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx = make_context(64u << 20);
        const bool three_d = c.KD > 1;
        ggml_tensor * k = three_d ? filled(ctx.get(), c.kt, {c.KW, c.KH, c.KD, c.IC * c.OC}, 41, 0.5f)
                                  : filled(ctx.get(), c.kt, {c.KW, c.KH, c.IC, c.OC}, 41, 0.5f);
        ggml_tensor * x = three_d ? filled(ctx.get(), c.in, {c.W, c.H, c.D, c.IC * c.N}, 42)
                                  : filled(ctx.get(), c.in, {c.W, c.H, c.IC, c.N}, 42);
        ggml_tensor * y = three_d ? ggml_conv_3d_direct(ctx.get(), k, x, c.s, c.s, c.s, c.p, c.p, c.p, c.d, c.d, c.d,
                                                        (int)c.IC, (int)c.N, (int)c.OC)
                                  : ggml_conv_2d_direct(ctx.get(), k, x, c.s, c.s, c.p, c.p, c.d, c.d);
        const int64_t OW = y->ne[0], OH = y->ne[1], OD = three_d ? y->ne[2] : 1, npos = OW * OH * OD;
        const int64_t kc = c.IC * c.KD * c.KH * c.KW;
        const std::vector<float> kv = values_of(k), xv = values_of(x);
        // the chain c = fma(x, w, c) from zero over the unfolded columns in order, and the bound of
        // the im2col route (inputs rounded to F16, other sum orders):
        // (2^-11 + 2 kc 2^-24) sum |w x| + 2^-25 sum |w| (F16 subnormals)
        std::vector<float> chain((size_t)(npos * c.OC * c.N));
        std::vector<double> bound(chain.size());
        const double rel = std::ldexp(1.0, -11) + 2.0 * (double)kc * std::ldexp(1.0, -24);
        for (int64_t n = 0; n < c.N; ++n)
            for (int64_t oc = 0; oc < c.OC; ++oc)
                for (int64_t pos = 0; pos < npos; ++pos) {
                    float acc = 0.0f;
                    double mag = 0.0, wsum = 0.0;
                    for (int64_t q = 0; q < kc; ++q) {
                        const float a = unfolded(xv, c, n, pos % OW, (pos / OW) % OH, pos / (OW * OH), q), w = kv[(size_t)(oc * kc + q)];
                        acc = std::fma(a, w, acc);
                        mag += std::fabs((double)a * w);
                        wsum += std::fabs((double)w);
                    }
                    // 2-D: [OW, OH, OC, N]; 3-D: [OW, OH, OD, OC*N]
                    chain[(size_t)((n * c.OC + oc) * npos + pos)] = acc;
                    bound[(size_t)((n * c.OC + oc) * npos + pos)] = rel * mag + std::ldexp(wsum, -25);
                }
        const std::vector<float> im2col = three_d ? std::vector<float>()
                                                  : compute(ctx.get(), ggml_conv_2d(ctx.get(), k, x, c.s, c.s, c.p, c.p, c.d, c.d), 3);
        for (ggml_cpu_kernel_path path : available_paths()) {
            ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
            SCOPED_TRACE(ggml_cpu_kernels()->name);
            const std::vector<float> r1 = compute(ctx.get(), y, 1);
            EXPECT_EQ(r1, chain);
            for (int nt : {3, 8}) EXPECT_EQ(r1, compute(ctx.get(), y, nt)) << nt << " threads";
            for (size_t i = 0; i < im2col.size(); ++i) {
                ASSERT_LE(std::fabs((double)r1[i] - im2col[i]), bound[i]) << "output " << i;
            }
        }
    }
}

// The routes a direct 3-D convolution may take: Winograd F(4x4) / F(2x2), the implicit product, the
// unfolded tiles, the BF16 channel-pair route.
struct Route {
    const char * what;
    int tile;
    bool implicit;
    ggml_type kt;
};
const Route kRoutes[] = {
    {"F(4x4)", 4, true, GGML_TYPE_F16},
    {"F(2x2)", 2, true, GGML_TYPE_F16},
    {"implicit product", 0, true, GGML_TYPE_F16},
    {"unfolded tiles", 0, false, GGML_TYPE_F32},
    {"BF16 channel pairs", 0, true, GGML_TYPE_BF16},
};

struct ImplicitGuard {
    ~ImplicitGuard() { ggml_cpu_conv_set_implicit(true); }
};

// Every path at 1, 3 and 8 threads: the bits of want (computed once per path at 3 threads).
void expect_same_bits(ggml_context * ctx, ggml_tensor * got, ggml_tensor * want) {
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        SCOPED_TRACE(ggml_cpu_kernels()->name);
        const std::vector<uint32_t> w = bits_of(compute(ctx, want, 3));
        for (int nt : {1, 3, 8}) EXPECT_EQ(bits_of(compute(ctx, got, nt)), w) << nt << " threads";
    }
}

// A convolution over cached frames and new ones, each read where it lies, gives the bits of the
// convolution of their concatenation on every route; the cached frames may be a view of the last
// frames of a longer tensor (their channels farther apart than their own), and zero frames may come
// before them (a causal padding: none after the new frames).
TEST(ConvThreads, CachedFramesReadInPlaceGiveTheBitsOfTheirConcatenation) {
    PathGuard guard;
    ImplicitGuard implicit;
    struct Case {
        const char * what;
        int64_t KW, KD, cached, fresh;
        int pw, zeros;
        bool view;
    };
    const Case cases[] = {
        {"3x3x3, two cached frames and one", 3, 3, 2, 1, 1, 0, false},
        {"3x3x3, two cached frames and four", 3, 3, 2, 4, 1, 0, false},
        {"3x3x3, the last two of five frames and three", 3, 3, 2, 3, 1, 0, true},
        {"3x3x3, a zero frame, one cached frame and four", 3, 3, 1, 4, 1, 1, false},
        {"3x3x3, a zero frame, the last of three frames and one", 3, 3, 1, 1, 1, 1, true},
        {"3x1x1 along the frames, one cached frame and two", 1, 3, 1, 2, 0, 0, false},
        {"3x1x1, the last two of three frames and one", 1, 3, 2, 1, 0, 0, true},
        {"3x1x1, a zero frame, one cached frame and two", 1, 3, 1, 2, 0, 1, false},
    };
    const int64_t W = 36, H = 7, IC = 6, OC = 5;
    for (const Route & r : kRoutes) {
        ggml_cpu_conv_set_implicit(r.implicit);
        for (const Case & c : cases) {
            SCOPED_TRACE(std::string(r.what) + ", " + c.what);
            Context ctx = make_context(32u << 20);
            ggml_tensor * k = filled(ctx.get(), r.kt, {c.KW, c.KW, c.KD, IC * OC}, 61, 0.4f);
            ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {W, H, c.fresh, IC}, 62);
            ggml_tensor * front = filled(ctx.get(), GGML_TYPE_F32, {W, H, c.view ? c.cached + 3 : c.cached, IC}, 63);
            if (c.view) {
                front = ggml_view_4d(ctx.get(), front, W, H, c.cached, IC, front->nb[1], front->nb[2], front->nb[3],
                                     3 * front->nb[2]);
            }
            ggml_tensor * got = ggml_conv_3d_direct_after(ctx.get(), k, front, x, 1, 1, 1, c.pw, c.pw, c.zeros, 1, 1, 1,
                                                          (int)IC, (int)OC);
            ggml_tensor * all = ggml_concat(ctx.get(), ggml_cont(ctx.get(), front), x, 2);
            if (c.zeros > 0) all = ggml_pad_ext(ctx.get(), all, 0, 0, 0, 0, c.zeros, 0, 0, 0);
            ggml_tensor * want = ggml_conv_3d_direct(ctx.get(), k, all, 1, 1, 1, c.pw, c.pw, 0, 1, 1, 1, (int)IC, 1, (int)OC);
            ASSERT_EQ(got->ne[2], c.zeros + c.cached + c.fresh - c.KD + 1);
            ggml_conv_set_winograd_tile(got, r.tile);
            ggml_conv_set_winograd_tile(want, r.tile);
            expect_same_bits(ctx.get(), got, want);
        }
    }
}

// A 3-D kernel of one frame over the frames of [W, H, T, C] (no padding along the frames) gives the
// bits of the 2-D convolution of the frames as a batch [W, H, C, T] on every route.
TEST(ConvThreads, OneFrameKernelOverFramesGivesTheBitsOfTheFramesAsABatch) {
    PathGuard guard;
    ImplicitGuard implicit;
    struct Case {
        const char * what;
        int64_t KW, T;
        int s, p;
    };
    const Case cases[] = {
        {"3x3, four frames", 3, 4, 1, 1},
        {"3x3 stride 2, no padding, three frames", 3, 3, 2, 0},
        {"1x1, two frames", 1, 2, 1, 0},
    };
    const int64_t W = 34, H = 9, IC = 6, OC = 7;
    for (const Route & r : kRoutes) {
        ggml_cpu_conv_set_implicit(r.implicit);
        for (const Case & c : cases) {
            SCOPED_TRACE(std::string(r.what) + ", " + c.what);
            Context ctx = make_context(32u << 20);
            ggml_tensor * k = filled(ctx.get(), r.kt, {c.KW, c.KW, IC, OC}, 64, 0.4f);
            ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {W, H, c.T, IC}, 65);
            ggml_tensor * k3 = ggml_reshape_4d(ctx.get(), k, c.KW, c.KW, 1, IC * OC);
            ggml_tensor * got = ggml_conv_3d_direct(ctx.get(), k3, x, c.s, c.s, 1, c.p, c.p, 0, 1, 1, 1, (int)IC, 1, (int)OC);
            ggml_tensor * batch = ggml_cont(ctx.get(), ggml_permute(ctx.get(), x, 0, 1, 3, 2));
            ggml_tensor * want = ggml_conv_2d_direct(ctx.get(), k, batch, c.s, c.s, c.p, c.p, 1, 1);
            ggml_conv_set_winograd_tile(got, r.tile);
            ggml_conv_set_winograd_tile(want, r.tile);
            want = ggml_cont(ctx.get(), ggml_permute(ctx.get(), want, 0, 1, 3, 2));
            expect_same_bits(ctx.get(), got, want);
        }
    }
}

// The column-expanded convolutions unfold a batch of pictures into the rows of one product: each
// picture gets the bits of its convolution alone (a product of one picture), with and without OpenBLAS
// (whose numbers for a row depend on where the row lies in its call), at sizes whose pictures are no
// whole number of any route's chunks or panels.
TEST(ConvThreads, ColumnExpandedBatchGivesEachPictureTheBitsOfItsOwnConvolution) {
    PathGuard guard;
    const int64_t W = 13, H = 11, IC = 16, OC = 40, N = 3, L = 150;
    Context ctx = make_context(64u << 20);
    ggml_tensor * k2 = filled(ctx.get(), GGML_TYPE_F16, {3, 3, IC, OC}, 81, 0.3f);
    ggml_tensor * x2 = filled(ctx.get(), GGML_TYPE_F32, {W, H, IC, N}, 82);
    ggml_tensor * k1 = filled(ctx.get(), GGML_TYPE_F16, {5, IC, OC}, 83, 0.3f);
    ggml_tensor * x1 = filled(ctx.get(), GGML_TYPE_F32, {L, IC, N}, 84);
    ggml_tensor * all2 = ggml_conv_2d(ctx.get(), k2, x2, 1, 1, 1, 1, 1, 1);
    ggml_tensor * all1 = ggml_conv_1d(ctx.get(), k1, x1, 1, 2, 1);
    std::vector<ggml_tensor *> one2, one1;
    for (int64_t n = 0; n < N; ++n) {
        ggml_tensor * p2 = ggml_cont(ctx.get(), ggml_view_4d(ctx.get(), x2, W, H, IC, 1, x2->nb[1], x2->nb[2], x2->nb[3], (size_t)n * x2->nb[3]));
        one2.push_back(ggml_conv_2d(ctx.get(), k2, p2, 1, 1, 1, 1, 1, 1));
        ggml_tensor * p1 = ggml_cont(ctx.get(), ggml_view_3d(ctx.get(), x1, L, IC, 1, x1->nb[1], x1->nb[2], (size_t)n * x1->nb[2]));
        one1.push_back(ggml_conv_1d(ctx.get(), k1, p1, 1, 2, 1));
    }
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        for (bool blas : {true, false}) {
            ggml_cpu_mul_mat_set_blas(blas);
            SCOPED_TRACE(std::string(ggml_cpu_kernels()->name) + (blas ? " blas" : ""));
            // the 2-D outputs picture after picture; the 1-D ones as its product holds them: for each
            // output channel the positions of every picture in turn
            for (const bool two : {true, false}) {
                const std::vector<uint32_t> got = bits_of(compute(ctx.get(), two ? all2 : all1, 3));
                const size_t per = got.size() / (size_t)N, run = two ? per : (size_t)(got.size() / (size_t)(N * OC));
                for (int64_t n = 0; n < N; ++n) {
                    const std::vector<uint32_t> want = bits_of(compute(ctx.get(), (two ? one2 : one1)[(size_t)n], 3));
                    ASSERT_EQ(want.size(), per);
                    size_t differ = 0;
                    for (size_t i = 0; i < per; ++i) differ += want[i] != got[(i / run) * run * (size_t)N + (size_t)n * run + i % run];
                    EXPECT_EQ(differ, 0u) << (two ? "2-D" : "1-D") << ", picture " << n;
                }
            }
        }
    }
}

TEST(ConvThreads, DirectWorkBufferDoesNotGrowWithThePicture) {
    // a 3x3 convolution of 64 channels on 32x32 and on 256x256 pixels: the same work buffer, no
    // unfolded matrix nine times the input (F16 kernels, and BF16 ones on their own route where the
    // kernels have BF16 products)
    for (ggml_type kt : {GGML_TYPE_F16, GGML_TYPE_BF16}) {
        SCOPED_TRACE(ggml_type_name(kt));
        size_t work[2];
        const int64_t sizes[2] = {32, 256};
        for (int i = 0; i < 2; ++i) {
            ggml_init_params p = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
            Context meta(ggml_init(p));
            ggml_tensor * k = ggml_new_tensor_4d(meta.get(), kt, 3, 3, 64, 64);
            ggml_tensor * x = ggml_new_tensor_4d(meta.get(), GGML_TYPE_F32, sizes[i], sizes[i], 64, 1);
            ggml_tensor * y = ggml_conv_2d_direct(meta.get(), k, x, 1, 1, 1, 1, 1, 1);
            ggml_cgraph * g = ggml_new_graph(meta.get());
            ggml_build_forward_expand(g, y);
            work[i] = ggml_graph_plan(g, 8, nullptr).work_size;
        }
        EXPECT_EQ(work[0], work[1]);
        EXPECT_LT(work[1], (size_t)(9 * 256 * 256 * 64 * 2) / 16);
    }
}

}  // namespace
