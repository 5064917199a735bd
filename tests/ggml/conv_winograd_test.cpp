// Direct 2-D convolutions marked for Winograd F(2x2, 3x3) or F(4x4, 3x3): within the float bound of
// the exact sums (and of the direct route) over odd and even sizes, paddings of 0 to 2, partial tiles
// and panels, two pictures and F32 and F16 kernels, and the frames of 3-D kernels (depths 1 to 3, frame
// padding, stride and dilation); the same bits at every thread count; convolutions it does not take
// keep the direct route's bits on every path.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

using namespace ops_test;

namespace conv_winograd_test {

struct Case {
    int64_t W, H, IC, OC, N;
    int p0, p1;
    ggml_type kt;
};

// The output tiles, and per tile the float bound per unit of the terms' sizes: the largest float32
// error over (1 + the sum of the terms' sizes) that tools/winograd_bound.py finds against exact sums is
// 6.3e-7 for F(2x2, 3x3) and 5.2e-6 for F(4x4, 3x3), whose transforms take terms up to 5x and 8x the
// values.
struct Tile {
    int m;
    double bound;
};
const Tile kTiles[] = {{2, 1e-6}, {4, 2.5e-5}};

// On every kernel path: the Winograd node's outputs within the float bound of the exact sums `ref`
// (the transforms add a few terms of each size before the products: a few float roundings of the sum
// of the terms' sizes `mag`) and within twice that of the direct node; the same bits at 1, 3 and 8
// threads and on every path (the AVX-512 tables transform the kernels in a form of their own), and not the
// direct route's bits.
void expect_within_bound_on_every_path(ggml_context * ctx, ggml_tensor * wino, ggml_tensor * direct,
                                       const std::vector<double> & ref, const std::vector<double> & mag,
                                       double per_mag, const std::string & what) {
    std::vector<uint32_t> first_path;
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        SCOPED_TRACE(std::string(ggml_cpu_kernels()->name) + " " + what);
        const std::vector<float> w1 = compute(ctx, wino, 1);
        if (first_path.empty()) first_path = bits_of(w1);
        EXPECT_EQ(bits_of(w1), first_path) << "against the first path";
        for (int nt : {3, 8}) EXPECT_EQ(bits_of(compute(ctx, wino, nt)), bits_of(w1)) << nt << " threads";
        const std::vector<float> d = compute(ctx, direct, 4);
        ASSERT_EQ(w1.size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i) {
            const double bound = per_mag * (1.0 + mag[i]);
            ASSERT_LE(std::fabs(w1[i] - ref[i]), bound) << "output " << i;
            ASSERT_LE(std::fabs((double)w1[i] - d[i]), 2 * bound) << "output " << i;
        }
        EXPECT_NE(bits_of(w1), bits_of(d)) << "the direct sums, not the transformed products";
    }
}

TEST(ConvWinograd, WithinTheFloatBoundOfTheExactSumsOnEveryPath) {
    PathGuard guard;
    const Case cases[] = {
        {64, 6, 8, 13, 1, 1, 1, GGML_TYPE_F16},   // whole tiles, output channels past a panel
        {37, 9, 5, 12, 2, 1, 1, GGML_TYPE_F32},   // odd sizes: partial tiles at the right and bottom, two pictures
        {130, 3, 3, 7, 1, 1, 1, GGML_TYPE_F16},   // tile rows longer than a unit, runs across panels
        {9, 11, 16, 40, 1, 0, 0, GGML_TYPE_F32},  // no padding (7 x 9 outputs)
        {12, 5, 4, 6, 1, 2, 1, GGML_TYPE_F16},    // padding 2 across, 1 down
        {3, 3, 2, 3, 1, 1, 1, GGML_TYPE_F32},     // one tile wider than the picture
        {256, 4, 24, 20, 1, 1, 1, GGML_TYPE_F16}, // units of 64 tiles, several per picture
        {301, 6, 2, 5, 1, 1, 1, GGML_TYPE_F32},   // 4x4 tile rows longer than a unit, a partial last column
        {14, 13, 3, 4, 1, 0, 2, GGML_TYPE_F16},   // 12 x 15 outputs: partial 4x4 tiles at the bottom only
    };
    for (const Case & c : cases) {
        Context ctx = make_context(64u << 20);
        ggml_tensor * k = filled(ctx.get(), c.kt, {3, 3, c.IC, c.OC}, 61, 0.4f);
        ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {c.W, c.H, c.IC, c.N}, 62, 2.0f);
        ggml_tensor * direct = ggml_conv_2d_direct(ctx.get(), k, x, 1, 1, c.p0, c.p1, 1, 1);
        ggml_tensor * wino = ggml_conv_2d_direct(ctx.get(), k, x, 1, 1, c.p0, c.p1, 1, 1);
        const int64_t OW = wino->ne[0], OH = wino->ne[1];
        const std::vector<float> kv = values_of(k), xv = values_of(x);
        std::vector<double> ref((size_t)(OW * OH * c.OC * c.N)), mag(ref.size());
        for (int64_t n = 0; n < c.N; ++n)
            for (int64_t oc = 0; oc < c.OC; ++oc)
                for (int64_t oy = 0; oy < OH; ++oy)
                    for (int64_t ox = 0; ox < OW; ++ox) {
                        double s = 0, a = 0;
                        for (int64_t ic = 0; ic < c.IC; ++ic)
                            for (int64_t ky = 0; ky < 3; ++ky)
                                for (int64_t kx = 0; kx < 3; ++kx) {
                                    const int64_t iy = oy + ky - c.p1, ix = ox + kx - c.p0;
                                    if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) continue;
                                    const double t = (double)kv[(size_t)(((oc * c.IC + ic) * 3 + ky) * 3 + kx)] *
                                                     xv[(size_t)(((n * c.IC + ic) * c.H + iy) * c.W + ix)];
                                    s += t;
                                    a += std::fabs(t);
                                }
                        const size_t at = (size_t)(((n * c.OC + oc) * OH + oy) * OW + ox);
                        ref[at] = s;
                        mag[at] = a;
                    }
        for (const Tile & t : kTiles) {
            ggml_conv_set_winograd_tile(wino, t.m);
            expect_within_bound_on_every_path(ctx.get(), wino, direct, ref, mag, t.bound,
                                              std::to_string(c.W) + "x" + std::to_string(c.H) + "x" +
                                                  std::to_string(c.IC) + " -> " + std::to_string(c.OC) + ", tile " +
                                                  std::to_string(t.m));
        }
    }
}

struct Case3d {
    int64_t W, H, D, IC, OC, N, KD;
    int s2, p0, p1, p2;
    ggml_type kt;
    int d2 = 1;
};

TEST(ConvWinograd, FramesOfA3dKernelWithinTheFloatBoundOfTheExactSumsOnEveryPath) {
    PathGuard guard;
    const Case3d cases[] = {
        {16, 6, 5, 6, 13, 1, 3, 1, 0, 0, 0, GGML_TYPE_F16},  // the causal shape: padded input, 3 frames deep
        {13, 7, 4, 5, 9, 2, 3, 1, 1, 1, 1, GGML_TYPE_F32},   // frame padding at both ends, partial tiles, two items
        {20, 4, 7, 4, 6, 1, 3, 2, 1, 1, 0, GGML_TYPE_F16},   // frame stride 2
        {70, 3, 2, 3, 20, 1, 1, 1, 1, 1, 0, GGML_TYPE_F32},  // a 1 x 3 x 3 kernel: units crossing frames
        {9, 9, 3, 2, 3, 1, 2, 1, 1, 1, 1, GGML_TYPE_F16},    // an even kernel depth
        {11, 5, 6, 3, 7, 1, 3, 1, 1, 1, 2, GGML_TYPE_F32, 2}, // frame dilation 2 with frame padding
    };
    for (const Case3d & c : cases) {
        Context ctx = make_context(64u << 20);
        ggml_tensor * k = filled(ctx.get(), c.kt, {3, 3, c.KD, c.IC * c.OC}, 81, 0.4f);
        ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {c.W, c.H, c.D, c.IC * c.N}, 82, 2.0f);
        const auto conv = [&] {
            return ggml_conv_3d_direct(ctx.get(), k, x, 1, 1, c.s2, c.p0, c.p1, c.p2, 1, 1, c.d2, (int)c.IC, (int)c.N,
                                       (int)c.OC);
        };
        ggml_tensor * direct = conv();
        ggml_tensor * wino = conv();
        const int64_t OW = wino->ne[0], OH = wino->ne[1], OD = wino->ne[2];
        const std::vector<float> kv = values_of(k), xv = values_of(x);
        std::vector<double> ref((size_t)(OW * OH * OD * c.OC * c.N)), mag(ref.size());
        for (int64_t n = 0; n < c.N; ++n)
            for (int64_t oc = 0; oc < c.OC; ++oc)
                for (int64_t od = 0; od < OD; ++od)
                    for (int64_t oy = 0; oy < OH; ++oy)
                        for (int64_t ox = 0; ox < OW; ++ox) {
                            double s = 0, a = 0;
                            for (int64_t ic = 0; ic < c.IC; ++ic)
                                for (int64_t kd = 0; kd < c.KD; ++kd)
                                    for (int64_t ky = 0; ky < 3; ++ky)
                                        for (int64_t kx = 0; kx < 3; ++kx) {
                                            const int64_t id = od * c.s2 + kd * c.d2 - c.p2, iy = oy + ky - c.p1, ix = ox + kx - c.p0;
                                            if (id < 0 || id >= c.D || iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) continue;
                                            const double t =
                                                (double)kv[(size_t)((((oc * c.IC + ic) * c.KD + kd) * 3 + ky) * 3 + kx)] *
                                                xv[(size_t)((((n * c.IC + ic) * c.D + id) * c.H + iy) * c.W + ix)];
                                            s += t;
                                            a += std::fabs(t);
                                        }
                            const size_t at = (size_t)((((n * c.OC + oc) * OD + od) * OH + oy) * OW + ox);
                            ref[at] = s;
                            mag[at] = a;
                        }
        for (const Tile & t : kTiles) {
            ggml_conv_set_winograd_tile(wino, t.m);
            expect_within_bound_on_every_path(ctx.get(), wino, direct, ref, mag, t.bound,
                                              std::to_string(c.W) + "x" + std::to_string(c.H) + "x" +
                                                  std::to_string(c.D) + "x" + std::to_string(c.IC) + " -> " +
                                                  std::to_string(c.OC) + ", tile " + std::to_string(t.m));
        }
    }
}

// On every kernel path. A BF16 kernel is left to the BF16 product where the table has one; a table
// without one reads the kernel as the F32 kernel of its values (exact), so there both nodes give that
// F32 kernel's bits: the direct node its direct bits, the marked node its Winograd bits.
TEST(ConvWinograd, ConvolutionsItDoesNotTakeKeepTheDirectBits) {
    PathGuard guard;
    Context ctx = make_context(32u << 20);
    ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {40, 7, 4, 1}, 71);
    ggml_tensor * bf16 = filled(ctx.get(), GGML_TYPE_BF16, {3, 3, 4, 5}, 74);
    ggml_tensor * widened = tensor_from(ctx.get(), GGML_TYPE_F32, bf16->ne, values_of(bf16));
    struct Other {
        const char * what;
        ggml_tensor * k;
        int s, d;
    };
    const Other others[] = {
        {"stride 2", filled(ctx.get(), GGML_TYPE_F16, {3, 3, 4, 5}, 72), 2, 1},
        {"dilation 2", filled(ctx.get(), GGML_TYPE_F16, {3, 3, 4, 5}, 72), 1, 2},
        {"5x5 kernel", filled(ctx.get(), GGML_TYPE_F32, {5, 5, 4, 5}, 73), 1, 1},
        {"BF16 kernel", bf16, 1, 1},
    };
    // 3-D kernels: rows of stride 2, and a 3 x 1 x 1 kernel along the frames
    ggml_tensor * v = filled(ctx.get(), GGML_TYPE_F32, {40, 7, 4, 4}, 75);
    const struct {
        const char * what;
        ggml_tensor * k;
        int s;
    } others3d[] = {
        {"3-D, stride 2", filled(ctx.get(), GGML_TYPE_F16, {3, 3, 3, 4 * 5}, 76), 2},
        {"3 x 1 x 1 kernel", filled(ctx.get(), GGML_TYPE_F32, {1, 1, 3, 4 * 5}, 77), 1},
    };
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
        SCOPED_TRACE(kr->name);
        const bool bf16_product = kr->gemm_bf16 && kr->f32_to_bf16;
        for (const Other & o : others) {
            ggml_tensor * plain = ggml_conv_2d_direct(ctx.get(), o.k, x, o.s, o.s, 1, 1, o.d, o.d);
            ggml_tensor * marked = ggml_conv_2d_direct(ctx.get(), o.k, x, o.s, o.s, 1, 1, o.d, o.d);
            const bool as_f32 = o.k == bf16 && !bf16_product;
            ggml_tensor * wide_plain = as_f32 ? ggml_conv_2d_direct(ctx.get(), widened, x, 1, 1, 1, 1, 1, 1) : nullptr;
            ggml_tensor * wide_marked = as_f32 ? ggml_conv_2d_direct(ctx.get(), widened, x, 1, 1, 1, 1, 1, 1) : nullptr;
            if (as_f32) {
                EXPECT_EQ(bits_of(compute(ctx.get(), plain, 3)), bits_of(compute(ctx.get(), wide_plain, 3))) << o.what;
            }
            for (const Tile & t : kTiles) {
                ggml_conv_set_winograd_tile(marked, t.m);
                if (as_f32) {
                    ggml_conv_set_winograd_tile(wide_marked, t.m);
                    const std::vector<uint32_t> got = bits_of(compute(ctx.get(), marked, 3));
                    EXPECT_EQ(got, bits_of(compute(ctx.get(), wide_marked, 3))) << o.what << " read as F32, tile " << t.m;
                    EXPECT_NE(got, bits_of(compute(ctx.get(), plain, 3))) << o.what << " read as F32 takes Winograd, tile " << t.m;
                } else {
                    EXPECT_EQ(bits_of(compute(ctx.get(), marked, 3)), bits_of(compute(ctx.get(), plain, 3))) << o.what << ", tile " << t.m;
                }
            }
        }
        for (const auto & o : others3d) {
            ggml_tensor * plain = ggml_conv_3d_direct(ctx.get(), o.k, v, o.s, o.s, 1, 0, 0, 0, 1, 1, 1, 4, 1, 5);
            ggml_tensor * marked = ggml_conv_3d_direct(ctx.get(), o.k, v, o.s, o.s, 1, 0, 0, 0, 1, 1, 1, 4, 1, 5);
            for (const Tile & t : kTiles) {
                ggml_conv_set_winograd_tile(marked, t.m);
                EXPECT_EQ(bits_of(compute(ctx.get(), marked, 3)), bits_of(compute(ctx.get(), plain, 3))) << o.what << ", tile " << t.m;
            }
        }
    }
}

} // namespace conv_winograd_test
