// Heavy operations against golden values from PyTorch / NumPy (tools/gen_ggml_ops_goldens.py):
// every case runs on each kernel path this processor has, with 1 and 4 threads (which must agree
// exactly), and where a view variant exists also on row-strided views.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>

using namespace ops_test;

namespace {

using Builder = std::function<ggml_tensor *(ggml_context *)>;

// Runs one golden case. The builder is called again for each kernel path with a new context, so it
// must create all its tensors there and give the same graph each time. A failed ASSERT leaves only
// this function, and the calling test goes on to its next case.
void check(const Golden & g, const Builder & build, double atol, double rtol) {
    PathGuard guard;
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        SCOPED_TRACE(std::string(g.name()) + " on " + ggml_cpu_kernels()->name);
        Context ctx = make_context();
        ggml_tensor * out = build(ctx.get());
        const std::vector<float> r1 = compute(ctx.get(), out, 1);
        const std::vector<float> r4 = compute(ctx.get(), out, 4);
        // Sizes are compared first, and fatally, because the comparison and its message index both
        // vectors by the same element number.
        ASSERT_EQ(r1.size(), g.values.size());
        size_t at = 0;
        // The tolerance test passes up to a ratio of 1.0. The macro evaluates it before the
        // message is built, so `at` already holds the element that excess reported.
        EXPECT_LE(excess(r1, g.values, atol, rtol, &at), 1.0) << "element " << at << ": " << r1[at] << " vs " << g.values[at];
        EXPECT_EQ(r1, r4) << "1 and 4 threads differ";
    }
}

// F32 tensor of logical shape ne with the LCG values, stored with `pad` extra elements per row.
ggml_tensor * padded_rows(ggml_context * ctx, std::vector<int64_t> ne, uint32_t seed, float scale, int64_t pad) {
    while (ne.size() < 4) ne.push_back(1);
    // The parent tensor has rows of ne[0] + pad floats. With ne[0] = 5 and pad = 3, a row takes 8
    // floats, or 32 bytes, of which the view shows the first 5.
    ggml_tensor * big = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0] + pad, ne[1], ne[2], ne[3]);
    const std::vector<float> v = lcg(seed, (size_t)(ne[0] * ne[1] * ne[2] * ne[3]));
    // k advances on real elements only, so the view's logical contents are the unbroken LCG
    // sequence and a golden made for contiguous input still applies.
    size_t k = 0;
    for (int64_t r = 0; r < ne[1] * ne[2] * ne[3]; ++r) {
        float * row = (float *)big->data + r * (ne[0] + pad);
        // The padding holds 1e30 so that a kernel reading past the row's end, or treating the rows
        // as contiguous, gives a result far outside any bound used here.
        for (int64_t i = 0; i < ne[0] + pad; ++i) row[i] = i < ne[0] ? v[k++] * scale : 1e30f;
    }
    // The view keeps the parent's strides nb[1] to nb[3]; strides derived from ne[0] would run the
    // rows into the padding.
    return ggml_view_4d(ctx, big, ne[0], ne[1], ne[2], ne[3], big->nb[1], big->nb[2], big->nb[3], 0);
}

// Chooses the memory layout without changing the values, so one golden checks both. The strided
// form leaves 3 floats between rows.
ggml_tensor * input(ggml_context * ctx, std::vector<int64_t> ne, uint32_t seed, float scale, bool strided) {
    return strided ? padded_rows(ctx, ne, seed, scale, 3) : filled(ctx, GGML_TYPE_F32, ne, seed, scale);
}

// Mask values of the script: 2*lcg(seed), -inf where (lcg(seed+1)+1)/2 < p; column `keep` zeroed.
std::vector<float> mask_values(uint32_t seed, int64_t ne0, int64_t ne1, double p, int keep) {
    // Values and drop decisions come from two separate sequences, seed and seed + 1, so whether an
    // entry is masked does not depend on its value.
    std::vector<float> m = lcg(seed, (size_t)(ne0 * ne1));
    const std::vector<float> r = lcg(seed + 1, (size_t)(ne0 * ne1));
    for (size_t i = 0; i < m.size(); ++i) {
        m[i] *= 2.0f;
        // The sequence is mapped from -1..1 to 0..1 before the comparison. With p = 0.3, r = -0.5
        // gives 0.25 and is masked, while r = 0 gives 0.5 and stays.
        if (((double)r[i] + 1.0) / 2.0 < p) m[i] = -INFINITY;
        // This must come after the masking step, since it overwrites a possible -inf. With keep
        // inside 0..ne0-1, every row has at least one finite entry and its softmax stays defined.
        if ((int64_t)(i % ne0) == keep) m[i] = 0.0f;
    }
    return m;
}

// Any name other than "f16" falls through to F32, so a further type in the goldens needs its own
// branch here.
ggml_type type_named(const std::string & s) {
    return s == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

}  // namespace

TEST(OpsHeavyGolden, Conv2dThroughIm2colAndDirect) {
    for (const Golden * g : goldens_of("conv2d")) {
        const ggml_type kt = type_named(g->s("ktype"));
        // Shapes are written fastest dimension first, so [W, H, IC, N] is the N, C, H, W order of
        // PyTorch reversed. Both routes below use the same seeds and so the same operands.
        auto x = [&](ggml_context * c) { return filled(c, GGML_TYPE_F32, {g->i("W"), g->i("H"), g->i("IC"), g->i("N")}, 101); };
        auto w = [&](ggml_context * c) { return filled(c, kt, {g->i("KW"), g->i("KH"), g->i("IC"), g->i("OC")}, 202); };
        // the im2col route rounds the unfolded input to F16
        check(*g, [&](ggml_context * c) {
            return ggml_conv_2d(c, w(c), x(c), g->i("s0"), g->i("s1"), g->i("p0"), g->i("p1"), g->i("d0"), g->i("d1"));
        }, 1e-2, 1e-2);
        // The direct route convolves without the unfolded F16 copy, which is why its bound is 100
        // times tighter.
        check(*g, [&](ggml_context * c) {
            return ggml_conv_2d_direct(c, w(c), x(c), g->i("s0"), g->i("s1"), g->i("p0"), g->i("p1"), g->i("d0"), g->i("d1"));
        }, 1e-4, 1e-4);
    }
}

TEST(OpsHeavyGolden, DepthwiseConv2d) {
    for (const Golden * g : goldens_of("conv2d_dw")) {
        auto x = [&](ggml_context * c) { return filled(c, GGML_TYPE_F32, {g->i("W"), g->i("H"), g->i("C"), g->i("N")}, 303); };
        // The third dimension is 1 and the channels are in the fourth: each channel has a single
        // filter of its own, with no sum over input channels.
        auto w = [&](ggml_context * c) { return filled(c, GGML_TYPE_F32, {g->i("KW"), g->i("KH"), 1, g->i("C")}, 404); };
        check(*g, [&](ggml_context * c) {
            return ggml_conv_2d_dw(c, w(c), x(c), g->i("s0"), g->i("s1"), g->i("p0"), g->i("p1"), g->i("d0"), g->i("d1"));
        }, 1e-2, 1e-2);
        check(*g, [&](ggml_context * c) {
            return ggml_conv_2d_dw_direct(c, w(c), x(c), g->i("s0"), g->i("s1"), g->i("p0"), g->i("p1"), g->i("d0"), g->i("d1"));
        }, 1e-5, 1e-5);
    }
}

TEST(OpsHeavyGolden, Conv1d) {
    for (const Golden * g : goldens_of("conv1d")) {
        check(*g, [&](ggml_context * c) {
            ggml_tensor * w = filled(c, GGML_TYPE_F16, {g->i("K"), g->i("IC"), g->i("OC")}, 606);
            ggml_tensor * x = filled(c, GGML_TYPE_F32, {g->i("L"), g->i("IC"), g->i("N")}, 505);
            // the product's memory holds positions, batch, channels (as upstream): reorder to [OL, OC, N]
            ggml_tensor * y = ggml_conv_1d(c, w, x, g->i("s0"), g->i("p0"), g->i("d0"));
            // The reshape only relabels the axes to match memory and moves no data; the permute
            // then swaps batch and channels, and the cont writes them out in that order. With N =
            // 2 and OC = 3, [OL, 3, 2] is relabelled [OL, 2, 3] and comes back as a true [OL, 3,
            // 2].
            y = ggml_reshape_3d(c, y, y->ne[0], g->i("N"), g->i("OC"));
            return ggml_cont(c, ggml_permute(c, y, 0, 2, 1, 3));
        }, 1e-2, 1e-2);
        // F32 route: im2col with F32 columns, product with the F32 kernel, back to [OL, OC, N]
        check(*g, [&](ggml_context * c) {
            const int64_t K = g->i("K"), IC = g->i("IC"), OC = g->i("OC");
            ggml_tensor * w = filled(c, GGML_TYPE_F32, {K, IC, OC}, 606);
            float * wd = (float *)w->data;
            // The F32 kernel is rounded through F16 so that it carries the same values as the F16
            // kernel above and can share its golden. The rounding moves a normal value by up to
            // one part in 2048, far more than the 1e-5 bound allows.
            for (int64_t i = 0; i < K * IC * OC; ++i) wd[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(wd[i]));
            ggml_tensor * x = filled(c, GGML_TYPE_F32, {g->i("L"), IC, g->i("N")}, 505);
            // The kernel gives im2col only its shape here. The zeros fill the second axis's
            // stride, padding and dilation, which the 1-D form does not use. The result is [K*IC,
            // OL, N].
            ggml_tensor * col = ggml_im2col(c, w, x, g->i("s0"), 0, g->i("p0"), 0, g->i("d0"), 0, false, GGML_TYPE_F32);
            const int64_t OL = col->ne[1], N = col->ne[2];
            // Batches and positions are folded into one dimension, so a single product gives
            // [OL*N, OC]. The next step splits it into [OL, N, OC] and swaps the last two axes.
            ggml_tensor * y = ggml_mul_mat(c, ggml_reshape_2d(c, col, K * IC, OL * N), ggml_reshape_2d(c, w, K * IC, OC));
            return ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, y, OL, N, OC), 0, 2, 1, 3));
        }, 1e-5, 1e-5);
    }
}

TEST(OpsHeavyGolden, ConvTranspose1d) {
    for (const Golden * g : goldens_of("conv_transpose1d")) {
        // One golden serves both kernel types. The F16 kernel differs from it by its rounding,
        // hence 5e-3 in place of 1e-5.
        for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            check(*g, [&](ggml_context * c) {
                // The transposed kernel has output channels before input channels, the reverse of
                // the order in Conv1d.
                ggml_tensor * w = filled(c, kt, {g->i("K"), g->i("OC"), g->i("IC")}, 808);
                ggml_tensor * x = filled(c, GGML_TYPE_F32, {g->i("L"), g->i("IC")}, 707);
                return ggml_conv_transpose_1d(c, w, x, g->i("s0"), 0, 1);
            }, kt == GGML_TYPE_F32 ? 1e-5 : 5e-3, kt == GGML_TYPE_F32 ? 1e-5 : 5e-3);
        }
    }
}

TEST(OpsHeavyGolden, Conv3dDirectAndIm2col) {
    for (const Golden * g : goldens_of("conv3d")) {
        const int IC = g->i("IC"), N = g->i("N"), OC = g->i("OC");
        // A ggml tensor has four dimensions, so channels and batch share the last one: IC = 2 and
        // N = 3 give 6. The kernel packs IC and OC the same way.
        auto x = [&](ggml_context * c) { return filled(c, GGML_TYPE_F32, {g->i("W"), g->i("H"), g->i("D"), IC * N}, 909); };
        auto w = [&](ggml_context * c) { return filled(c, GGML_TYPE_F16, {g->i("KW"), g->i("KH"), g->i("KD"), IC * OC}, 1010); };
        check(*g, [&](ggml_context * c) {
            return ggml_conv_3d_direct(c, w(c), x(c), g->i("s0"), g->i("s1"), g->i("s2"), g->i("p0"), g->i("p1"), g->i("p2"),
                                       g->i("d0"), g->i("d1"), g->i("d2"), IC, N, OC);
        }, 1e-4, 1e-4);
        // This route is given only IC and finds N and OC by dividing the last dimensions of input
        // and kernel by it, so both must be multiples of IC.
        check(*g, [&](ggml_context * c) {
            return ggml_conv_3d(c, w(c), x(c), IC, g->i("s0"), g->i("s1"), g->i("s2"), g->i("p0"), g->i("p1"), g->i("p2"),
                                g->i("d0"), g->i("d1"), g->i("d2"));
        }, 1e-2, 1e-2);
    }
}

TEST(OpsHeavyGolden, NormsOnContiguousAndStridedRows) {
    // The goldens are the same in both passes; only the distance between rows changes, so a
    // failure in the second pass alone points at stride handling.
    for (bool strided : {false, true}) {
        for (const Golden * g : goldens_of("norm")) {
            check(*g, [&](ggml_context * c) {
                return ggml_norm(c, input(c, {g->i("ne0"), g->i("ne1"), g->i("ne2")}, 1111, 1.0f, strided), (float)g->f("eps"));
            }, 1e-5, 1e-4);
        }
        for (const Golden * g : goldens_of("rms_norm")) {
            check(*g, [&](ggml_context * c) {
                return ggml_rms_norm(c, input(c, {g->i("ne0"), g->i("ne1"), g->i("ne2")}, 1212, 1.0f, strided), (float)g->f("eps"));
            }, 1e-5, 1e-4);
        }
        for (const Golden * g : goldens_of("l2_norm")) {
            check(*g, [&](ggml_context * c) {
                return ggml_l2_norm(c, input(c, {g->i("ne0"), g->i("ne1"), g->i("ne2")}, 1313, 1.0f, strided), (float)g->f("eps"));
            }, 1e-6, 1e-4);
        }
        for (const Golden * g : goldens_of("group_norm")) {
            check(*g, [&](ggml_context * c) {
                ggml_tensor * x = input(c, {g->i("W"), g->i("H"), g->i("C"), g->i("N")}, 1414, 1.0f, strided);
                return ggml_group_norm(c, x, g->i("G"), (float)g->f("eps"));
            }, 1e-5, 1e-4);
        }
    }
}

TEST(OpsHeavyGolden, SoftmaxWithMasksAlibiAndSinks) {
    for (bool strided : {false}) {   // the builder requires a contiguous input
        for (const Golden * g : goldens_of("soft_max")) {
            check(*g, [&](ggml_context * c) {
                const int64_t ne0 = g->i("ne0"), ne1 = g->i("ne1");
                ggml_tensor * x = input(c, {ne0, ne1, g->i("ne2"), g->i("ne3")}, 1515, 4.0f, strided);
                ggml_tensor * mask = nullptr;
                if (g->i("mask")) {
                    const int64_t mne[4] = {ne0, ne1, 1, 1};
                    // The mask is a single ne0 by ne1 plane that is broadcast over the other two
                    // dimensions. Column 0 is kept, so no row is fully masked.
                    mask = tensor_from(c, type_named(g->s("mtype")), mne, mask_values(1616, ne0, ne1, 0.3, 0));
                }
                ggml_tensor * y = ggml_soft_max_ext(c, x, mask, (float)g->f("scale"), (float)g->f("max_bias"));
                // There is one sink for each index of ne2. They are attached to the softmax node
                // after it is built, which must happen before the graph is computed.
                if (g->i("sinks")) {
                    std::vector<float> s = lcg(1717, (size_t)g->i("ne2"));
                    for (float & v : s) v *= 2.0f;
                    const int64_t sne[4] = {g->i("ne2"), 1, 1, 1};
                    ggml_soft_max_add_sinks(y, tensor_from(c, GGML_TYPE_F32, sne, s));
                }
                return y;
            }, 1e-6, 1e-4);
        }
    }
}

TEST(OpsHeavyGolden, MaskedEntriesGiveExactZeros) {
    Context ctx = make_context();
    const int64_t ne[4] = {8, 2, 1, 1};
    std::vector<float> m(16, 0.0f);
    // Rows are 8 wide, so entries 3 and 5 belong to the first row and entry 9 is column 1 of the
    // second.
    m[3] = m[5] = m[9] = -INFINITY;
    ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {8, 2}, 7, 30.0f);
    ggml_tensor * y = ggml_soft_max_ext(ctx.get(), x, tensor_from(ctx.get(), GGML_TYPE_F16, ne, m), 1.0f, 0.0f);
    const std::vector<float> r = compute(ctx.get(), y, 2);
    // The comparison is exact on purpose: a finite score plus -inf stays -inf, its exponential is
    // 0, and dividing by the row's sum keeps it 0.
    EXPECT_EQ(r[3], 0.0f);
    EXPECT_EQ(r[5], 0.0f);
    EXPECT_EQ(r[9], 0.0f);
    double s0 = 0, s1 = 0;
    // Each row is summed separately, to show that the remaining entries are normalized among
    // themselves.
    for (int i = 0; i < 8; ++i) { s0 += r[i]; s1 += r[8 + i]; }
    EXPECT_NEAR(s0, 1.0, 1e-5);
    EXPECT_NEAR(s1, 1.0, 1e-5);
}

TEST(OpsHeavyGolden, AttentionFlashAndPlainRoutes) {
    for (const Golden * g : goldens_of("attention")) {
        const int64_t D = g->i("D"), Dv = g->i("Dv"), Lq = g->i("Lq"), Lk = g->i("Lk"), H = g->i("H"), Hkv = g->i("Hkv"), B = g->i("B");
        const ggml_type kvt = type_named(g->s("kvtype"));
        const float scale = (float)g->f("scale");
        // Both routes take their operands from here with the same seeds, so they are held to the
        // same golden. The mask stays null when the case has none.
        auto inputs = [&](ggml_context * c, ggml_tensor ** q, ggml_tensor ** k, ggml_tensor ** v, ggml_tensor ** mask) {
            *q = filled(c, GGML_TYPE_F32, {D, Lq, H, B}, 1818);
            *k = filled(c, kvt, {D, Lk, Hkv, B}, 1919);
            *v = filled(c, kvt, {Dv, Lk, Hkv, B}, 2020);
            *mask = nullptr;
            // Key 1 is left unmasked for every query, so each query has something to attend to;
            // this needs Lk of at least 2.
            if (g->i("mask")) {
                const int64_t mne[4] = {Lk, Lq, 1, 1};
                *mask = tensor_from(c, GGML_TYPE_F16, mne, mask_values(2121, Lk, Lq, 0.25, 1));
            }
        };
        check(*g, [&](ggml_context * c) {
            ggml_tensor *q, *k, *v, *mask;
            inputs(c, &q, &k, &v, &mask);
            return ggml_flash_attn_ext(c, q, k, v, mask, scale, 0.0f, 0.0f);
        }, 1e-4, 1e-3);
        check(*g, [&](ggml_context * c) {
            ggml_tensor *q, *k, *v, *mask;
            inputs(c, &q, &k, &v, &mask);
            // The product broadcasts the K heads over the query heads, so H must be a multiple of
            // Hkv. With H = 4 and Hkv = 2, query heads 0 and 1 use K head 0, and heads 2 and 3 use
            // head 1.
            ggml_tensor * kq = ggml_mul_mat(c, k, q);                          // [Lk, Lq, H, B]
            kq = ggml_soft_max_ext(c, kq, mask, scale, 0.0f);
            // The cont is required, because ggml_mul_mat does not accept a transposed view as its
            // first operand.
            ggml_tensor * vt = ggml_cont(c, ggml_transpose(c, v));             // [Lk, Dv, Hkv, B]
            ggml_tensor * o = ggml_mul_mat(c, vt, kq);                         // [Dv, Lq, H, B]
            // Heads and queries are swapped to match the layout the flash operation returns, so
            // both routes compare element by element with the golden.
            return ggml_cont(c, ggml_permute(c, o, 0, 2, 1, 3));               // [Dv, H, Lq, B]
        }, 1e-4, 1e-3);
    }
}

TEST(OpsHeavyGolden, RopeInEveryMode) {
    for (const Golden * g : goldens_of("rope")) {
        check(*g, [&](ggml_context * c) {
            const int64_t D = g->i("D"), T = g->i("T");
            const int mode = g->i("mode");
            // These two modes take four positions per token, stored as four runs of T, and go
            // through ggml_rope_multi with section sizes.
            const bool multi = mode == 8 || mode == 40;
            ggml_tensor * x = filled(c, GGML_TYPE_F32, {D, g->i("Hh"), T, g->i("B")}, 2222);
            const int64_t npos = multi ? 4 * T : T;
            ggml_tensor * pos = ggml_new_tensor_1d(c, GGML_TYPE_I32, npos);
            // Positions run 3, 10, 17, 1, 8 and so on, within 0..22. They are neither sorted nor
            // consecutive, so a kernel that takes the index for the position fails.
            for (int64_t i = 0; i < npos; ++i) ((int32_t *)pos->data)[i] = (int32_t)((i * 7 + 3) % 23);
            ggml_tensor * ff = nullptr;
            const int nd = g->i("n_dims");
            if (g->i("ff")) {
                std::vector<float> f = lcg(2323, (size_t)(nd / 2));
                // One factor for each rotated pair, mapped from -1..1 to 1..5 (0 becomes 3). They
                // stay well above zero because the rotation angle is divided by them.
                for (float & v : f) v = 1.0f + (v + 1.0f) * 2.0f;
                const int64_t fne[4] = {nd / 2, 1, 1, 1};
                ff = tensor_from(c, GGML_TYPE_F32, fne, f);
            }
            const float base = (float)g->f("base"), fs = (float)g->f("fscale"), ext = (float)g->f("ext"), attn = (float)g->f("attn");
            const float bf = (float)g->f("bfast"), bs = (float)g->f("bslow");
            if (multi) {
                int sections[4] = {g->i("sec0"), g->i("sec1"), g->i("sec2"), g->i("sec3")};
                return ggml_rope_multi(c, x, pos, ff, nd, sections, mode, g->i("n_ctx"), base, fs, ext, attn, bf, bs);
            }
            return ggml_rope_ext(c, x, pos, ff, nd, mode, g->i("n_ctx"), base, fs, ext, attn, bf, bs);
        }, 1e-5, 1e-4);
    }
}

// Pools and the 2-D transposed convolution against direct loops.
TEST(OpsHeavyGolden, PoolsAndTransposedConv2d) {
    Context ctx = make_context();
    ggml_context * c = ctx.get();
    ggml_tensor * x = filled(c, GGML_TYPE_F32, {7, 6, 2, 1}, 31);
    const std::vector<float> xv = values_of(x);
    auto at = [&](int64_t ix, int64_t iy, int64_t ch) { return xv[(ch * 6 + iy) * 7 + ix]; };
    const std::vector<float> mx = compute(c, ggml_pool_2d(c, x, GGML_OP_POOL_MAX, 3, 2, 2, 2, 1, 0), 2);
    const std::vector<float> av = compute(c, ggml_pool_2d(c, x, GGML_OP_POOL_AVG, 3, 2, 2, 2, 1, 0), 2);
    // With padding 1 on both sides in x and none in y, the output is (7 + 2 - 3) / 2 + 1 = 4 wide
    // and (6 - 2) / 2 + 1 = 3 high.
    const int64_t OW = (7 + 2 - 3) / 2 + 1, OH = (6 - 2) / 2 + 1;
    ASSERT_EQ(mx.size(), (size_t)(OW * OH * 2));
    for (int64_t ch = 0; ch < 2; ++ch)
        for (int64_t oy = 0; oy < OH; ++oy)
            for (int64_t ox = 0; ox < OW; ++ox) {
                // The maximum starts at the lowest float, not at 0, so that a window of negative
                // values gives the right result.
                float m = -FLT_MAX, s = 0.0f;
                for (int ky = 0; ky < 2; ++ky)
                    for (int kx = 0; kx < 3; ++kx) {
                        // The window starts one column left of the input: ox = 0 covers columns -1
                        // to 1 and ox = 3 covers 5 to 7. Columns -1 and 7 are padding and are
                        // skipped.
                        const int64_t ix = ox * 2 + kx - 1, iy = oy * 2 + ky;
                        if (ix < 0 || ix >= 7 || iy >= 6) continue;
                        m = std::max(m, at(ix, iy, ch));
                        s += at(ix, iy, ch);
                    }
                EXPECT_FLOAT_EQ(mx[(ch * OH + oy) * OW + ox], m);
                // The 2-D average divides by the full window of 6 even where padding was skipped;
                // the 1-D pool below divides by the number of real elements.
                EXPECT_NEAR(av[(ch * OH + oy) * OW + ox], s / 6.0f, 1e-6);
            }
    const std::vector<float> p1 = compute(c, ggml_pool_1d(c, x, GGML_OP_POOL_AVG, 3, 2, 1), 1);
    ASSERT_EQ(p1.size(), (size_t)(4 * 6 * 2));
    EXPECT_NEAR(p1[0], (at(0, 0, 0) + at(1, 0, 0)) / 2.0f, 1e-6);   // padding tap excluded
    // transposed 2-D convolution, stride 2
    ggml_tensor * k = filled(c, GGML_TYPE_F32, {3, 2, 4, 2}, 32);   // [KW, KH, OC, IC]
    ggml_tensor * d = filled(c, GGML_TYPE_F32, {3, 2, 2, 1}, 33);   // [W, H, IC, N]
    const std::vector<float> r = compute(c, ggml_conv_transpose_2d_p0(c, k, d, 2), 3);
    const std::vector<float> kv = values_of(k), dv = values_of(d);
    // The output reaches from the first kernel placement to the end of the last: (3 - 1) * 2 + 3 =
    // 7 wide and (2 - 1) * 2 + 2 = 4 high.
    const int64_t RW = (3 - 1) * 2 + 3, RH = (2 - 1) * 2 + 2;
    // Each input element adds a scaled copy of the kernel to the reference. The kernel is 3 wide
    // at stride 2, so neighbours overlap: column 2 receives ix = 0 with kx = 2 and ix = 1 with kx
    // = 0. That is why the sums start at zero and accumulate.
    std::vector<double> ref((size_t)(RW * RH * 4), 0.0);
    for (int64_t ic = 0; ic < 2; ++ic)
        for (int64_t iy = 0; iy < 2; ++iy)
            for (int64_t ix = 0; ix < 3; ++ix)
                for (int64_t oc = 0; oc < 4; ++oc)
                    for (int64_t ky = 0; ky < 2; ++ky)
                        for (int64_t kx = 0; kx < 3; ++kx)
                            ref[(size_t)((oc * RH + iy * 2 + ky) * RW + ix * 2 + kx)] +=
                                (double)kv[((ic * 4 + oc) * 2 + ky) * 3 + kx] * dv[(ic * 2 + iy) * 3 + ix];
    ASSERT_EQ(r.size(), ref.size());
    for (size_t i = 0; i < r.size(); ++i) EXPECT_NEAR(r[i], ref[i], 1e-5);
}

TEST(OpsHeavyGolden, InterpolateNearestAndBilinear) {
    for (const Golden * g : goldens_of("interpolate")) {
        const std::string mode = g->s("mode");
        // Any mode string other than the first two selects bilinear with aligned corners, where
        // the first and last samples of input and output coincide.
        const uint32_t m = mode == "nearest" ? (uint32_t)GGML_SCALE_MODE_NEAREST
                         : mode == "bilinear" ? (uint32_t)GGML_SCALE_MODE_BILINEAR
                                              : ((uint32_t)GGML_SCALE_MODE_BILINEAR | (uint32_t)GGML_SCALE_FLAG_ALIGN_CORNERS);
        check(*g, [&](ggml_context * c) {
            ggml_tensor * x = filled(c, GGML_TYPE_F32, {g->i("W"), g->i("H"), g->i("C"), g->i("N")}, 2424);
            return ggml_interpolate(c, x, g->i("OW"), g->i("OH"), g->i("OC"), g->i("ON"), m);
        }, 1e-6, 1e-5);
        // The same golden also checks the factor-based call, which works out the output size from
        // the 2. Nearest sampling only copies elements, so no relative tolerance is given.
        if (g->name() == "up_nearest2") {
            check(*g, [&](ggml_context * c) {
                return ggml_upscale(c, filled(c, GGML_TYPE_F32, {g->i("W"), g->i("H"), g->i("C"), g->i("N")}, 2424), 2,
                                    GGML_SCALE_MODE_NEAREST);
            }, 1e-7, 0.0);
        }
    }
}
