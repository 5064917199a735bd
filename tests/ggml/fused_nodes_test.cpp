// Chains the CPU executor runs inside the node before them: a 2-D or 3-D convolution with its
// in-place per-channel bias add, a product with its in-place bias row, a group norm with its in-place per-channel scale, shift and SiLU, a layer
// norm with its in-place weight and bias rows, an RMS norm along another dimension than 0 with its
// in-place scale and SiLU. On every
// kernel path and thread count the merged run gives the bits of the separate nodes, and chains that
// are not in place, not per channel or broken by another node stay separate.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

using namespace ops_test;

namespace fused_nodes_test {

struct FusionGuard {
    ~FusionGuard() {
        ggml_cpu_set_fusion(true);
        ggml_cpu_conv_set_implicit(true);
        ggml_cpu_kernel_path_set(ggml_cpu_kernel_path_detect());
    }
};

int merged_nodes(ggml_tensor * out) {
    const Context graph_ctx = make_context(ggml_graph_overhead());
    ggml_cgraph * g = ggml_new_graph(graph_ctx.get());
    ggml_build_forward_expand(g, out);
    return ggml_cpu_graph_fused_nodes(g);
}

// The values of out with the chain merged and as separate nodes, on every path and thread count.
void expect_merged_equals_separate(ggml_context * ctx, ggml_tensor * out, int merged, const std::string & what) {
    ggml_cpu_set_fusion(true);
    ASSERT_EQ(merged_nodes(out), merged) << what;
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        for (int nt : {1, 3, 8}) {
            SCOPED_TRACE(what + " on " + ggml_cpu_kernels()->name + ", " + std::to_string(nt) + " threads");
            ggml_cpu_set_fusion(false);
            const std::vector<float> separate = compute(ctx, out, nt);
            ggml_cpu_set_fusion(true);
            const std::vector<float> fused = compute(ctx, out, nt);
            EXPECT_EQ(bits_of(fused), bits_of(separate));
        }
    }
}

ggml_tensor * channel_vector(ggml_context * ctx, int64_t C, uint32_t seed, float scale = 1.0f) {
    return ggml_reshape_4d(ctx, filled(ctx, GGML_TYPE_F32, {C}, seed, scale), 1, 1, C, 1);
}

struct ConvCase {
    const char * what;
    int64_t W, H, IC, OC, N;
    int stride;
    ggml_type kt;
    bool implicit;
};

TEST(FusedNodes, ConvolutionWithItsBiasEqualsTheSeparateAdd) {
    FusionGuard guard;
    const ConvCase cases[] = {
        {"F32 kernel, rows of whole panels (windows)", 64, 5, 6, 13, 1, 1, GGML_TYPE_F32, true},
        {"F16 kernel, two pictures", 64, 3, 4, 12, 2, 1, GGML_TYPE_F16, true},
        {"rows of 37 (packed panels)", 37, 4, 5, 7, 1, 1, GGML_TYPE_F16, true},
        {"stride 2", 40, 9, 3, 5, 1, 2, GGML_TYPE_F32, true},
        {"small plane, many channels (units split by channel panels)", 8, 8, 16, 64, 1, 1, GGML_TYPE_F16, true},
        {"BF16 kernel, channel pairs", 64, 4, 6, 14, 2, 1, GGML_TYPE_BF16, true},
        {"BF16 kernel, odd channel count (unfolded tiles)", 33, 3, 5, 9, 1, 1, GGML_TYPE_BF16, true},
        {"unfolded tiles", 50, 6, 4, 11, 2, 1, GGML_TYPE_F32, false},
    };
    for (const ConvCase & c : cases) {
        ggml_cpu_conv_set_implicit(c.implicit);
        Context ctx = make_context(32u << 20);
        ggml_tensor * k = filled(ctx.get(), c.kt, {3, 3, c.IC, c.OC}, 31, 0.3f);
        ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {c.W, c.H, c.IC, c.N}, 32);
        ggml_tensor * y = ggml_conv_2d_direct(ctx.get(), k, x, c.stride, c.stride, 1, 1, 1, 1);
        y = ggml_add_inplace(ctx.get(), y, channel_vector(ctx.get(), c.OC, 33, 40.0f));
        expect_merged_equals_separate(ctx.get(), y, 1, c.what);
    }
}

// A 3-D convolution of one item adds its bias (one value per output channel, dimension 3) inside the
// node on every route: Winograd F(4x4) and F(2x2) over frames, the packed product of a temporal
// kernel, a 1x1x1 kernel; for two items the add broadcasts over them and stays a node of its own.
TEST(FusedNodes, Convolution3dWithItsBiasEqualsTheSeparateAdd) {
    FusionGuard guard;
    struct Case {
        const char * what;
        int64_t KW, KD, N;
        int tile, merged;
    };
    const Case cases[] = {
        {"3x3x3, F(4x4)", 3, 3, 1, 4, 1},
        {"3x3x3, F(2x2)", 3, 3, 1, 2, 1},
        {"3x3x3, direct sums", 3, 3, 1, 0, 1},
        {"3x1x1 (packed product)", 1, 3, 1, 0, 1},
        {"1x1x1", 1, 1, 1, 0, 1},
        {"two items (not merged)", 3, 3, 2, 4, 0},
    };
    const int64_t IC = 5, OC = 7, W = 20, H = 9, D = 4;
    for (const Case & c : cases) {
        Context ctx = make_context(32u << 20);
        ggml_tensor * k = filled(ctx.get(), GGML_TYPE_F16, {c.KW, c.KW, c.KD, IC * OC}, 41, 0.3f);
        ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {W, H, D, IC * c.N}, 42);
        const int p = (int)(c.KW / 2), pd = (int)(c.KD / 2);
        ggml_tensor * y = ggml_conv_3d_direct(ctx.get(), k, x, 1, 1, 1, p, p, pd, 1, 1, 1, (int)IC, (int)c.N, (int)OC);
        ggml_conv_set_winograd_tile(y, c.tile);
        ggml_tensor * b = ggml_reshape_4d(ctx.get(), filled(ctx.get(), GGML_TYPE_F32, {OC}, 43, 40.0f), 1, 1, 1, OC);
        y = ggml_add_inplace(ctx.get(), y, b);
        expect_merged_equals_separate(ctx.get(), y, c.merged, c.what);
    }
}

// The products of every weight type and route (row dots for few activation rows, the tiled routes
// for many, broadcast batches, the bfloat16-products hint) add their bias row unit by unit with the
// bits of the separate add; a bias of one value per element, or an add into a tensor of its own,
// stays a node of its own.
TEST(FusedNodes, ProductWithItsBiasRowEqualsTheSeparateAdd) {
    FusionGuard guard;
    enum Bias { ROW, ROW_NOT_IN_PLACE, FULL };
    struct Case {
        const char * what;
        ggml_type wt;
        int64_t K, M, N, batches;
        bool bf16_hint;
        Bias bias;
        int merged;
    };
    const Case cases[] = {
        {"F32 weights, 77 rows", GGML_TYPE_F32, 96, 72, 77, 1, false, ROW, 1},
        {"F32 weights, 1000 outputs (tapered units)", GGML_TYPE_F32, 64, 1000, 40, 1, false, ROW, 1},
        {"F16 weights, 77 rows", GGML_TYPE_F16, 128, 96, 77, 1, false, ROW, 1},
        {"F16 weights, 3 rows (row dots)", GGML_TYPE_F16, 128, 37, 3, 1, false, ROW, 1},
        {"F16 weights with the bfloat16-products hint", GGML_TYPE_F16, 128, 96, 77, 1, true, ROW, 1},
        {"BF16 weights, 77 rows", GGML_TYPE_BF16, 128, 64, 77, 1, false, ROW, 1},
        {"Q8_0 weights, 40 rows", GGML_TYPE_Q8_0, 256, 48, 40, 1, false, ROW, 1},
        {"Q4_K weights, 5 rows", GGML_TYPE_Q4_K, 256, 33, 5, 1, false, ROW, 1},
        {"F16 weights over 3 batches", GGML_TYPE_F16, 64, 40, 9, 3, false, ROW, 1},
        {"a bias into a tensor of its own (not merged)", GGML_TYPE_F16, 64, 40, 9, 1, false, ROW_NOT_IN_PLACE, 0},
        {"a bias of one value per element (not merged)", GGML_TYPE_F32, 64, 40, 9, 1, false, FULL, 0},
    };
    for (const Case & c : cases) {
        Context ctx = make_context(32u << 20);
        ggml_tensor * w = filled(ctx.get(), c.wt, {c.K, c.M}, 71, 0.2f);
        ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {c.K, c.N, c.batches}, 72);
        ggml_tensor * y = ggml_mul_mat(ctx.get(), w, x);
        if (c.bf16_hint) ggml_prec_set_acc(y, GGML_PREC_BF16);
        ggml_tensor * row = filled(ctx.get(), GGML_TYPE_F32, {c.M}, 73, 30.0f);
        switch (c.bias) {
            case ROW: y = ggml_add_inplace(ctx.get(), y, row); break;
            case ROW_NOT_IN_PLACE: y = ggml_add(ctx.get(), y, row); break;
            case FULL: y = ggml_add_inplace(ctx.get(), y, filled(ctx.get(), GGML_TYPE_F32, {c.M, c.N, c.batches}, 74)); break;
        }
        expect_merged_equals_separate(ctx.get(), y, c.merged, c.what);
    }
}

TEST(FusedNodes, GroupNormChainsEqualTheSeparateNodes) {
    FusionGuard guard;
    enum Tail { SCALE, SHIFT, SILU, GELU };
    struct Case {
        const char * what;
        int64_t W, H, C, N;
        int groups;
        float mean; // added to every input value
        Tail tail;
        int merged;
    };
    const Case cases[] = {
        {"scale", 16, 16, 8, 1, 4, 0.0f, SCALE, 1},
        {"scale and shift", 24, 5, 12, 2, 3, 0.0f, SHIFT, 2},
        {"scale, shift and SiLU", 37, 9, 32, 1, 32, 0.0f, SILU, 3},
        {"scale, shift and SiLU, mean 1000, groups of 5 channels of 7", 19, 3, 7, 2, 2, 1000.0f, SILU, 3},
        {"scale and shift, then GELU (not merged)", 16, 4, 8, 1, 2, 0.0f, GELU, 2},
    };
    for (const Case & c : cases) {
        Context ctx = make_context(32u << 20);
        ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {c.W, c.H, c.C, c.N}, 41, 3.0f);
        for (int64_t i = 0; i < ggml_nelements(x); ++i) ((float *)x->data)[i] += c.mean;
        ggml_tensor * y = ggml_group_norm(ctx.get(), x, c.groups, 1e-6f);
        y = ggml_mul_inplace(ctx.get(), y, channel_vector(ctx.get(), c.C, 42, 2.0f));
        if (c.tail != SCALE) y = ggml_add_inplace(ctx.get(), y, channel_vector(ctx.get(), c.C, 43));
        if (c.tail == SILU) y = ggml_silu_inplace(ctx.get(), y);
        if (c.tail == GELU) y = ggml_gelu_inplace(ctx.get(), y);
        expect_merged_equals_separate(ctx.get(), y, c.merged, c.what);
    }
}

TEST(FusedNodes, LayerNormWithItsWeightAndBiasRowsEqualsTheSeparateNodes) {
    FusionGuard guard;
    enum Tail { WEIGHT, BIAS, BIAS_NOT_IN_PLACE, FULL_WEIGHT, BIAS_ONLY };
    struct Case {
        const char * what;
        std::vector<int64_t> ne;
        float mean; // added to every input value
        Tail tail;
        int merged;
    };
    const Case cases[] = {
        {"weight", {768, 7}, 0.0f, WEIGHT, 1},
        {"weight and bias, rows of 37 over three dimensions", {37, 5, 3, 2}, 0.0f, BIAS, 2},
        {"weight and bias, mean 1000", {64, 9}, 1000.0f, BIAS, 2},
        {"weight, then a bias into a tensor of its own (weight merged)", {48, 6}, 0.0f, BIAS_NOT_IN_PLACE, 1},
        {"weight of one value per element (not merged)", {32, 4}, 0.0f, FULL_WEIGHT, 0},
        {"bias alone (not merged)", {32, 4}, 0.0f, BIAS_ONLY, 0},
    };
    for (const Case & c : cases) {
        Context ctx = make_context(32u << 20);
        ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, c.ne, 61, 3.0f);
        for (int64_t i = 0; i < ggml_nelements(x); ++i) ((float *)x->data)[i] += c.mean;
        ggml_tensor * w = filled(ctx.get(), GGML_TYPE_F32, {c.ne[0]}, 62, 2.0f);
        ggml_tensor * b = filled(ctx.get(), GGML_TYPE_F32, {c.ne[0]}, 63);
        ggml_tensor * y = ggml_norm(ctx.get(), x, 1e-5f);
        switch (c.tail) {
            case WEIGHT: y = ggml_mul_inplace(ctx.get(), y, w); break;
            case BIAS: y = ggml_add_inplace(ctx.get(), ggml_mul_inplace(ctx.get(), y, w), b); break;
            case BIAS_NOT_IN_PLACE: y = ggml_add(ctx.get(), ggml_mul_inplace(ctx.get(), y, w), b); break;
            case FULL_WEIGHT: y = ggml_mul_inplace(ctx.get(), y, filled(ctx.get(), GGML_TYPE_F32, c.ne, 64)); break;
            case BIAS_ONLY: y = ggml_add_inplace(ctx.get(), y, b); break;
        }
        expect_merged_equals_separate(ctx.get(), y, c.merged, c.what);
    }
}

// An RMS norm along a dimension other than 0 (the channels of a [W, H, T, C] video, say), alone or
// with its in-place per-index scale and SiLU: within a few float roundings of the double sums, blocks
// of positions that end inside a row, and the merged chain the bits of the separate nodes; the norm
// over its input's own memory gives the same bits.
TEST(FusedNodes, RmsNormAlongADimensionWithItsScaleAndSiLU) {
    FusionGuard guard;
    enum Tail { NONE, SCALE, SILU, SILU_NOT_IN_PLACE };
    struct Case {
        const char * what;
        std::vector<int64_t> ne;
        int dim;
        Tail tail;
        int merged;
    };
    const Case cases[] = {
        {"channels of a video, scale and SiLU", {37, 3, 2, 24}, 3, SILU, 2},
        {"dimension 2 with items after it, scale", {70, 2, 5, 3}, 2, SCALE, 1},
        {"dimension 1, alone", {129, 7, 2, 1}, 1, NONE, 0},
        {"scale, then a SiLU into a tensor of its own (scale merged)", {16, 4, 1, 9}, 3, SILU_NOT_IN_PLACE, 1},
    };
    for (const Case & c : cases) {
        Context ctx = make_context(32u << 20);
        ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, c.ne, 71, 3.0f);
        std::vector<int64_t> gne(4, 1);
        gne[(size_t)c.dim] = c.ne[(size_t)c.dim];
        ggml_tensor * g = ggml_reshape_4d(ctx.get(), filled(ctx.get(), GGML_TYPE_F32, {c.ne[(size_t)c.dim]}, 72, 2.0f),
                                          gne[0], gne[1], gne[2], gne[3]);
        const float eps = 1e-6f;
        ggml_tensor * y = ggml_rms_norm_dim(ctx.get(), x, c.dim, eps);
        if (c.tail != NONE) y = ggml_mul_inplace(ctx.get(), y, g);
        if (c.tail == SILU) y = ggml_silu_inplace(ctx.get(), y);
        if (c.tail == SILU_NOT_IN_PLACE) y = ggml_silu(ctx.get(), y);
        expect_merged_equals_separate(ctx.get(), y, c.merged, c.what);

        // the double sums: position (index of every other dimension) by position
        const float * xv = (const float *)x->data, * gv = (const float *)g->data;
        int64_t inner = 1;
        for (int i = 0; i < c.dim; ++i) inner *= c.ne[(size_t)i];
        const int64_t C = c.ne[(size_t)c.dim], n = ggml_nelements(x);
        const std::vector<float> got = compute(ctx.get(), y, 3);
        for (int64_t e = 0; e < n; ++e) {
            const int64_t p = e % inner, o = e / (inner * C), k = (e / inner) % C;
            double ss = 0.0;
            for (int64_t j = 0; j < C; ++j) {
                const double v = xv[o * C * inner + j * inner + p];
                ss += v * v;
            }
            double want = xv[e] / std::sqrt(ss / (double)C + (double)eps);
            if (c.tail != NONE) want *= gv[k];
            if (c.tail == SILU || c.tail == SILU_NOT_IN_PLACE) want /= 1.0 + std::exp(-want);
            ASSERT_NEAR(got[(size_t)e], want, 4e-6 * (1.0 + std::fabs(want))) << c.what << ", element " << e;
        }

        // over x's own memory: the bits of the norm into a tensor of its own on every path and thread
        // count (each run on a fresh x)
        for (ggml_cpu_kernel_path path : available_paths()) {
            ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
            const std::vector<float> apart = compute(ctx.get(), y, 3);
            for (int nt : {1, 3, 8}) {
                Context own = make_context(32u << 20);
                ggml_tensor * x2 = filled(own.get(), GGML_TYPE_F32, c.ne, 71, 3.0f);
                ggml_tensor * g2 = ggml_reshape_4d(own.get(), filled(own.get(), GGML_TYPE_F32, {c.ne[(size_t)c.dim]}, 72, 2.0f),
                                                   gne[0], gne[1], gne[2], gne[3]);
                ggml_tensor * y2 = ggml_rms_norm_dim_inplace(own.get(), x2, c.dim, eps);
                if (c.tail != NONE) y2 = ggml_mul_inplace(own.get(), y2, g2);
                if (c.tail == SILU) y2 = ggml_silu_inplace(own.get(), y2);
                if (c.tail == SILU_NOT_IN_PLACE) y2 = ggml_silu(own.get(), y2);
                EXPECT_EQ(bits_of(compute(own.get(), y2, nt)), bits_of(apart))
                    << c.what << " in place on " << ggml_cpu_kernels()->name << ", " << nt << " threads";
            }
        }
        ggml_cpu_kernel_path_set(ggml_cpu_kernel_path_detect());
    }
}

TEST(FusedNodes, ChainsNotInPlaceOrNotPerChannelStaySeparate) {
    FusionGuard guard;
    Context ctx = make_context(32u << 20);
    ggml_tensor * k = filled(ctx.get(), GGML_TYPE_F16, {3, 3, 4, 6}, 51);
    ggml_tensor * x = filled(ctx.get(), GGML_TYPE_F32, {32, 4, 4, 1}, 52);
    ggml_tensor * b = channel_vector(ctx.get(), 6, 53);
    ggml_tensor * conv = ggml_conv_2d_direct(ctx.get(), k, x, 1, 1, 1, 1, 1, 1);
    const std::vector<float> plain = compute(ctx.get(), conv, 4);

    // an add into a tensor of its own: the convolution's result stays as it was, next to the sum
    ggml_tensor * sum = ggml_add(ctx.get(), conv, b);
    ggml_tensor * both = ggml_concat(ctx.get(), conv, sum, 3);
    EXPECT_EQ(merged_nodes(both), 0);
    const std::vector<float> v = compute(ctx.get(), both, 4);
    EXPECT_EQ(bits_of(std::vector<float>(v.begin(), v.begin() + (long)plain.size())), bits_of(plain));

    struct Broken {
        const char * what;
        ggml_tensor * out;
    };
    const Broken broken[] = {
        {"bias of one value per element", ggml_add_inplace(ctx.get(), ggml_conv_2d_direct(ctx.get(), k, x, 1, 1, 1, 1, 1, 1),
                                                            filled(ctx.get(), GGML_TYPE_F32, {32, 4, 6, 1}, 54))},
        {"a scale between the convolution and its bias",
         ggml_add_inplace(ctx.get(), ggml_scale_inplace(ctx.get(), ggml_conv_2d_direct(ctx.get(), k, x, 1, 1, 1, 1, 1, 1), 0.5f), b)},
        {"group norm times a full tensor",
         ggml_mul_inplace(ctx.get(), ggml_group_norm(ctx.get(), x, 2, 1e-6f), filled(ctx.get(), GGML_TYPE_F32, {32, 4, 4, 1}, 55))},
        {"group norm plus a shift, no scale", ggml_add_inplace(ctx.get(), ggml_group_norm(ctx.get(), x, 2, 1e-6f), channel_vector(ctx.get(), 4, 56))},
    };
    for (const Broken & c : broken) {
        EXPECT_EQ(merged_nodes(c.out), 0) << c.what;
        expect_merged_equals_separate(ctx.get(), c.out, 0, c.what);
    }
}

} // namespace fused_nodes_test
