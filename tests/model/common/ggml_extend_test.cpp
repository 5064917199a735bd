// Graph-building helpers: views, permutations, padding, casts and constants, attention routes,
// timestep embedding and the LoRA products, against numpy/PyTorch goldens or direct formulas.
#include <gtest/gtest.h>

#include <cstring>

#include "support/block_test_util.h"
#include "model/common/ggml_extend.h"

namespace {

using bt::Graph;

// Returns the four extents unabridged, so expected lists must spell out trailing ones, unlike the
// shorter lists compared with bt::extents.
std::vector<int64_t> extents4(const ggml_tensor* t) {
    return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
}

TEST(GgmlExtend, SliceChunkConcatPermute) {
    Graph g;
    ggml_tensor* x = g.input({10, 3}, 1.0);
    const auto xv  = Graph::read(x);

    // A negative start counts from the end: 10 - 3 = 7, so columns 7, 8 and 9 of the three rows
    // remain.
    ggml_tensor* s = ggml_ext_slice(g.ctx(), x, 0, -3, 10);
    EXPECT_EQ(extents4(s), (std::vector<int64_t>{3, 3, 1, 1}));
    const auto sv = g.compute(s);
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sv[r * 3 + i], xv[r * 10 + 7 + i]);
    // With the last argument false, the end -1 becomes 10 - 1 = 9 and stays exclusive, which
    // leaves columns 0 to 8.
    ggml_tensor* last_excluded = ggml_ext_slice(g.ctx(), x, 0, 0, -1, false);
    EXPECT_EQ(last_excluded->ne[0], 9);
    ggml_tensor* unit = g.input({1, 4}, 2.0);
    // An extent of 1 returns the input pointer itself, even with an end of 5 that lies past it; no
    // view node is made.
    EXPECT_EQ(ggml_ext_slice(g.ctx(), unit, 0, 0, 5), unit);

    // Ten columns in five chunks give 2 columns apiece. Chunk 3 starts at column 6, and its fourth
    // value is the second column of row 1: 10 + 7 = 17.
    auto chunks = ggml_ext_chunk(g.ctx(), x, 5, 0);
    ASSERT_EQ(chunks.size(), 5u);
    const auto c3 = g.compute(chunks[3]);
    EXPECT_EQ(c3[0], xv[6]);
    EXPECT_EQ(c3[3], xv[17]);

    // ((a b)(c d)) e along dimension 1.
    std::vector<ggml_tensor*> parts;
    for (int i = 0; i < 5; ++i) parts.push_back(g.input({2, 1}, 10.0 + i));
    // The concat helper empties the vector it is given, so it gets a copy and parts stays
    // available for the checks below.
    std::vector<ggml_tensor*> copy = parts;
    ggml_tensor* cat               = ggml_ext_vec_concat(g.ctx(), copy, 1);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(cat->ne[1], 5);
    // The odd fifth part is joined last, as the right operand of the root node. The values alone
    // could not tell this tree from a plain left-to-right chain.
    EXPECT_EQ(cat->src[1], parts[4]);
    const auto cv = g.compute(cat);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cv[i * 2], Graph::read(parts[i])[0]);

    ggml_tensor* y = g.input({2, 3, 4, 1}, 3.0);
    // The order follows torch: result dimension n takes input dimension perm[n], so {2, 3, 4} with
    // (2, 0, 1) becomes {4, 2, 3}. ggml_permute itself takes the inverse, the target place of each
    // input axis.
    ggml_tensor* p = ggml_ext_torch_permute(g.ctx(), y, 2, 0, 1, 3);
    EXPECT_EQ(extents4(p), (std::vector<int64_t>{4, 2, 3, 1}));
    // A permute changes strides and moves no data, so ggml_cont is needed before flat indexing.
    // The element checked is result (1, 1, 2), flat index 21, which comes from input (1, 2, 1),
    // flat index 11.
    const auto pv = g.compute(ggml_cont(g.ctx(), p));
    const auto yv = Graph::read(y);
    // result (i0, i1, i2) = input (i1, i2, i0)
    EXPECT_EQ(pv[1 + 4 * (1 + 2 * 2)], yv[1 + 2 * (2 + 3 * 1)]);
}

// EXPECT_DEATH runs the statement in a child process, so the abort leaves g usable for the next
// check. The text is a regular expression matched against stderr, which is why square brackets are
// escaped.
TEST(GgmlExtendDeathTest, ArgumentChecks) {
    Graph g;
    ggml_tensor* x = g.input({10, 3}, 1.0);
    // Start and end are both 0, an empty range, which is refused instead of giving a tensor of
    // extent 0.
    EXPECT_DEATH(ggml_ext_slice(g.ctx(), x, 0, 0, 0), "end > start");
    EXPECT_DEATH(ggml_ext_slice(g.ctx(), x, 4, 0, 1), "dim >= 0 && dim < 4");
    // 10 columns do not divide into 3 equal chunks.
    EXPECT_DEATH(ggml_ext_chunk(g.ctx(), x, 3, 0), "x->ne\\[dim\\] % num == 0");
    // Axis 1 appears twice and axis 2 is absent, so the list is not a permutation.
    EXPECT_DEATH(ggml_ext_torch_permute(g.ctx(), x, 0, 1, 1, 3), "Invalid permute input");
    // The kernel takes 3 input channels while the signal has 4.
    EXPECT_DEATH(ggml_ext_conv_1d(g.ctx(), g.input({9, 4, 1}, 1.0), g.input({3, 3, 6}, 1.0), nullptr),
                 "w->ne\\[1\\] == x->ne\\[1\\] / groups");
}

TEST(GgmlExtend, CircularPadding) {
    // The same goldens apply with and without a back end, so the padding may choose different
    // nodes but not different values.
    for (bool with_backend : {false, true}) {
        Graph g(size_t{16} << 20, with_backend);
        ggml_tensor* x = g.input({4, 3}, 15.0);
        // Dimension 0 grows by 2 + 1 to 7 and dimension 1 by 1 + 2 to 6. The two closing flags
        // choose wrap-around for x and y separately; here y is filled with zeros.
        ggml_tensor* a = ggml_ext_pad_ext(g.ctx(), g.backend(), x, 2, 1, 1, 2, 0, 0, 0, 0, true, false);
        EXPECT_EQ(extents4(a), (std::vector<int64_t>{7, 6, 1, 1}));
        bt::expect_near_all(g.compute(a), bt::golden("pad_circular_x"), 1e-7f, "circular x, zero y");
        ggml_tensor* b = ggml_ext_pad_ext(g.ctx(), g.backend(), x, 2, 1, 1, 2, 0, 0, 0, 0, true, true);
        bt::expect_near_all(g.compute(b), bt::golden("pad_circular_xy"), 1e-7f, "circular both");
    }
    Graph g;
    ggml_tensor* x = g.input({4, 3}, 15.0);
    // With every pad at zero the input pointer comes back, so callers can pad unconditionally
    // without adding a node.
    EXPECT_EQ(ggml_ext_pad_ext(g.ctx(), g.backend(), x, 0, 0, 0, 0, 0, 0, 0, 0), x);
}

TEST(GgmlExtend, ConstantsCastAndSplits) {
    Graph g;
    const auto full = g.compute(ggml_ext_full(g.ctx(), 2.5f, 3, 2, 1, 1));
    EXPECT_EQ(full, std::vector<float>(6, 2.5f));
    EXPECT_EQ(g.compute(ggml_ext_zeros(g.ctx(), 2, 2, 1, 1)), std::vector<float>(4, 0.0f));
    ggml_tensor* like = g.input({3, 1, 2, 1}, 1.0);
    // Compares four extents, so the inner 1 of {3, 1, 2, 1} has to survive.
    EXPECT_EQ(extents4(ggml_ext_ones_like(g.ctx(), like)), extents4(like));

    ggml_tensor* h = g.input({4, 3}, 2.0, GGML_TYPE_F16);
    ggml_tensor* f = ggml_ext_cast_f32(g.ctx(), g.backend(), h);
    EXPECT_EQ(f->type, GGML_TYPE_F32);
    EXPECT_EQ(extents4(f), extents4(h));
    // Exact equality is right here: every F16 value is representable in F32, so the cast loses
    // nothing.
    EXPECT_EQ(g.compute(f), Graph::read(h));

    ggml_tensor* qkv = g.input({6, 4, 2}, 3.0);  // [3c, L, N] with c = 2
    auto parts       = split_qkv(g.ctx(), qkv);
    const auto src   = Graph::read(qkv);
    // Part k starts at offset k * 2 within the 6 values of a token. The second check takes the
    // last element, (1, 3, 1): index 15 in the part and k * 2 + 43 in the source, which fails if a
    // stride of the view is wrong.
    for (int k = 0; k < 3; ++k) {
        const auto v = g.compute(ggml_cont(g.ctx(), parts[k]));
        EXPECT_EQ(v[0], src[k * 2]);
        EXPECT_EQ(v[1 + 2 * (3 + 4 * 1)], src[k * 2 + 1 + 6 * (3 + 4 * 1)]);
    }
    ggml_tensor* img = g.input({2, 2, 6, 1}, 4.0);  // [W, H, 3c, N]
    auto iparts      = split_image_qkv(g.ctx(), img);
    const auto isrc  = Graph::read(img);
    // For images the split runs along dimension 2, so part 2 holds channels 4 and 5. Its element
    // (1, 1, 1) at index 7 is source channel 5, flat index 23.
    const auto iv    = g.compute(ggml_cont(g.ctx(), iparts[2]));
    EXPECT_EQ(iv[1 + 2 * (1 + 2 * 1)], isrc[1 + 2 * (1 + 2 * 5)]);
}

TEST(GgmlExtend, TimestepEmbeddingKroneckerModeProduct) {
    Graph g;
    ggml_tensor* t = g.new_tensor(GGML_TYPE_F32, {2});
    // One fractional timestep and one large one, so rounding to whole steps would show.
    Graph::set(t, {0.5f, 250.0f});
    bt::expect_near_all(g.compute(ggml_ext_timestep_embedding(g.ctx(), t, 8, 10000, 2.0f)),
                        bt::golden("timestep_embedding"), 2e-5f, "timestep embedding");
    bt::expect_near_all(g.compute(ggml_ext_kronecker(g.ctx(), g.input({3, 2}, 16.0), g.input({2, 2}, 17.0))),
                        bt::golden("kronecker"), 1e-6f, "kronecker");
    // Mode 1 contracts dimension 1: its extent 3 must match the first extent of the matrix, and
    // the 5 takes its place, giving {4, 5, 2}.
    ggml_tensor* y = ggml_ext_mul_n_mode(g.ctx(), g.input({4, 3, 2}, 18.0), g.input({3, 5}, 19.0), 1);
    EXPECT_EQ(extents4(y), (std::vector<int64_t>{4, 5, 2, 1}));
    // Made contiguous first, because the product may come back as a permuted view.
    bt::expect_near_all(g.compute(ggml_cont(g.ctx(), y)), bt::golden("mul_n_mode1"), 1e-5f, "mode-1 product");
}

TEST(GgmlExtend, LinearScaleNodes) {
    Graph g;
    ggml_tensor* x = g.input({8, 3, 2}, 1.0);
    ggml_tensor* w = g.input({8, 5}, bt::name_seed("lin.weight"));
    ggml_tensor* b = g.input({5}, bt::name_seed("lin.bias"));
    // At scale 1 no scale nodes may be added, so the ordinary case costs nothing extra.
    EXPECT_EQ(bt::graph_count_op(g.ctx(), ggml_ext_linear(g.ctx(), x, w, b, false, 1.0f), GGML_OP_SCALE), 0);
    ggml_tensor* y = ggml_ext_linear(g.ctx(), x, w, b, true, 1.0f / 128.0f);
    // One node shrinks the input before the product and one multiplies the result back by 128.
    EXPECT_EQ(bt::graph_count_op(g.ctx(), y, GGML_OP_SCALE), 2);
    // Adding the bias earlier would multiply it by 128 as well.
    EXPECT_EQ(y->op, GGML_OP_ADD);  // the bias after the scale is undone
    bt::expect_near_all(g.compute(y), bt::golden("linear"), 1e-5f, "linear at scale 1/128");
}

// q, k, v and out as torch's attention of the MultiheadAttention golden, built from the projections.
struct AttentionInputs {
    ggml_tensor *q, *k, *v;
};

// Projects one input x three times, which makes this self-attention over 5 tokens of width 16 in a
// batch of 2. Weights are seeded by name, so a fresh Graph in each case rebuilds the same tensors.
AttentionInputs project(Graph& g) {
    ggml_tensor* x = g.input({16, 5, 2}, 10.0);
    auto proj      = [&](const std::string& name) {
        ggml_tensor* w = g.input({16, 16}, bt::name_seed(name + ".weight"));
        ggml_tensor* b = g.input({16}, bt::name_seed(name + ".bias"));
        return ggml_ext_linear(g.ctx(), x, w, b);
    };
    return {proj("attn.q_proj"), proj("attn.k_proj"), proj("attn.v_proj")};
}

// The goldens were taken after the output projection, so an attention result has to pass through
// here before it is compared.
ggml_tensor* out_proj(Graph& g, ggml_tensor* y) {
    return ggml_ext_linear(g.ctx(), y, g.input({16, 16}, bt::name_seed("attn.out_proj.weight")),
                           g.input({16}, bt::name_seed("attn.out_proj.bias")));
}

TEST(GgmlExtend, AttentionRoutesAgree) {
    struct Case {
        bool flash, sage;
        float kv_scale;
        bool mask;
        bool short_cpu = false;  // the plain route of short sequences as one F32 flash node
    };
    // Each row is one request: flash, sage, key/value scale, mask, and optionally short_cpu. Rows
    // with the same mask setting share one golden, since the route may change the nodes but not
    // the result beyond the tolerance.
    const Case cases[] = {
        {false, false, 1.0f, false}, {true, false, 1.0f, false}, {true, false, 1.0f / 128.0f, false},
        {false, true, 1.0f, false},  {true, false, 1.0f, true},  {false, false, 1.0f, true},
        {false, true, 1.0f, true},   {false, false, 1.0f, false, true}, {false, false, 1.0f, true, true},
    };
    for (const Case& c : cases) {
        Graph g;
        auto in            = project(g);
        ggml_tensor* mask  = nullptr;
        if (c.mask) {
            // Extent 0 runs over keys and extent 1 over queries. Keys after the query get
            // -INFINITY, which softmax turns into weight 0: query 1 sees keys 0 and 1.
            mask = g.new_tensor(GGML_TYPE_F32, {5, 5});
            for (int q = 0; q < 5; ++q)
                for (int k = 0; k < 5; ++k) static_cast<float*>(mask->data)[q * 5 + k] = k > q ? -INFINITY : 0.0f;
        }
        // Starts true so that the plain route has to clear it; a call that left the flag untouched
        // would fail the check below.
        bool used_flash = true;
        ggml_tensor* y  = ggml_ext_attention_ext(g.ctx(), g.backend(), in.q, in.k, in.v, 2, mask, false, c.flash,
                                                 c.kv_scale, c.sage, &used_flash, c.short_cpu);
        // The sage route is taken only where the back end has its kernel (int8 inside: looser match).
        const bool sage_taken = bt::graph_has_op(g.ctx(), y, GGML_OP_SAGE_ATTN);
        // An implication: a sage node may appear only if it was asked for and there is no mask.
        EXPECT_TRUE(!sage_taken || (c.sage && !c.mask));
        // A sage request that cannot be met falls back to flash, even when flash was not
        // requested. The flag stays false for short_cpu, although that route holds a flash node,
        // as the next check shows.
        EXPECT_EQ(used_flash, !sage_taken && (c.flash || c.sage)) << c.flash << c.sage;
        if (!c.flash && !c.sage) EXPECT_EQ(bt::graph_has_op(g.ctx(), y, GGML_OP_FLASH_ATTN_EXT), c.short_cpu);
        bt::expect_near_all(g.compute(out_proj(g, y)), bt::golden(c.mask ? "mha_mask" : "mha"),
                            sage_taken ? 3e-2f : 2e-3f, "attention");
    }
}

TEST(GgmlExtend, ShortCpuAttentionAcrossKeyTilesMatchesTheSeparateRoute) {
    // 77 causal tokens (keys in two tiles of the flash node, rows with every key of the second tile
    // masked), three heads of 16: within the float bound of the separate products and softmax, and
    // the same bits on every thread count.
    Graph g(size_t{128} << 20);
    // The width 48 is 3 heads of 16. Batch 1 and 77 tokens keep the arrays small while crossing
    // the key tile boundary.
    ggml_tensor* q    = g.input({48, 77, 1}, 40.0);
    ggml_tensor* k    = g.input({48, 77, 1}, 41.0);
    ggml_tensor* v    = g.input({48, 77, 1}, 42.0);
    ggml_tensor* mask = g.new_tensor(GGML_TYPE_F32, {77, 77});
    // Row i keeps keys 0 to i, so row 0 has one open key and row 76 has all 77.
    for (int i = 0; i < 77; ++i)
        for (int j = 0; j < 77; ++j) static_cast<float*>(mask->data)[i * 77 + j] = j > i ? -INFINITY : 0.0f;
    ggml_tensor* fused =
        ggml_ext_attention_ext(g.ctx(), g.backend(), q, k, v, 3, mask, false, false, 1.0f, false, nullptr, true);
    // Without this the comparison could pass with both graphs on the separate route.
    ASSERT_TRUE(bt::graph_has_op(g.ctx(), fused, GGML_OP_FLASH_ATTN_EXT));
    const auto want = g.compute(ggml_ext_attention_ext(g.ctx(), g.backend(), q, k, v, 3, mask, false, false));
    // The single-threaded run is the reference twice: against the separate route within a
    // tolerance, then against other thread counts bit for bit.
    const auto one  = g.compute(fused, 1);
    bt::expect_near_all(one, want, 1e-5f, "short attention");
    for (int nt : {3, 8}) {
        const auto other = g.compute(fused, nt);
        // memcmp is stricter than comparing floats: it also tells 0.0 from -0.0.
        EXPECT_EQ(std::memcmp(one.data(), other.data(), one.size() * sizeof(float)), 0) << nt << " threads";
    }
}

TEST(GgmlExtend, AttentionRouteConditions) {
    // The third field is no_alloc, so tensors carry shapes and types but no data. Graphs in this
    // test can be inspected but not computed.
    ggml_context* ctx = ggml_init({size_t{16} << 20, nullptr, true});
    ggml_tensor* q    = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 160, 7, 1);  // two heads of 80
    ggml_tensor* k    = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 160, 9, 1);
    ggml_tensor* v    = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 160, 9, 1);
    // Without a back end nothing is asked: the sage route is taken, padded to 128 and sliced back.
    ggml_tensor* y = ggml_ext_attention_ext(ctx, nullptr, q, k, v, 2, nullptr, false, false, 1.0f, true);
    // The result is back to 2 * 80 = 160, so the padding inside the sage route does not reach the
    // caller.
    EXPECT_EQ(y->ne[0], 160);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_tensor* sage = nullptr;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i)
        if (ggml_graph_node(gf, i)->op == GGML_OP_SAGE_ATTN) sage = ggml_graph_node(gf, i);
    // Stops here if no sage node was found, as the next lines read through the pointer.
    ASSERT_NE(sage, nullptr);
    // The head size 80 is rounded up to 128 at the input of the node.
    EXPECT_EQ(sage->src[0]->ne[0], 128);
    // The third source is F16, although q, k and v came in as F32, so a conversion must precede
    // the node.
    EXPECT_EQ(sage->src[2]->type, GGML_TYPE_F16);

    // A mask rules out the sage route; a mask with ne3 = 2 rules out the flash route too.
    ggml_tensor* mask  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 9, 7, 1, 1);
    bool used_flash    = false;
    // Flash is not requested here, yet used_flash, which starts false, must turn true: the refused
    // sage request ends on the flash route.
    ggml_tensor* ym    = ggml_ext_attention_ext(ctx, nullptr, q, k, v, 2, mask, false, false, 1.0f, true, &used_flash);
    EXPECT_FALSE(bt::graph_has_op(ctx, ym, GGML_OP_SAGE_ATTN));
    EXPECT_TRUE(used_flash);
    ggml_tensor* q2    = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 160, 7, 2);
    ggml_tensor* k2    = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 160, 9, 2);
    ggml_tensor* mask2 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 9, 7, 1, 2);
    // Both fast routes are requested and both must be refused. The flag still holds true from the
    // call above, so reading false proves that this call wrote it.
    ggml_tensor* y2    = ggml_ext_attention_ext(ctx, nullptr, q2, k2, k2, 2, mask2, false, true, 1.0f, true, &used_flash);
    EXPECT_FALSE(used_flash);
    EXPECT_FALSE(bt::graph_has_op(ctx, y2, GGML_OP_FLASH_ATTN_EXT));
    // The batch extent must survive on the plain route.
    EXPECT_EQ(y2->ne[2], 2);
    // Releases the tensors and the graph together; nothing made from ctx may be read after this.
    ggml_free(ctx);
}

TEST(GgmlExtend, NormalisationHelpers) {
    Graph g;
    ggml_tensor* x = g.input({8, 3, 2}, 7.0);
    ggml_tensor* b = g.input({8}, bt::name_seed("ln.bias"));
    // A bias without a weight is ignored.
    bt::expect_near_all(g.compute(ggml_ext_layer_norm(g.ctx(), x, nullptr, b)), bt::golden("layer_norm_plain"), 1e-5f,
                        "layer norm, bias only");
    // Four channels in two groups. Weight and bias hold one value per channel and have to be lined
    // up with dimension 2, not with dimension 0 where ggml would broadcast a plain vector.
    ggml_tensor* xg = g.input({3, 3, 4, 2}, 8.0);
    bt::expect_near_all(g.compute(ggml_ext_group_norm(g.ctx(), xg, g.input({4}, bt::name_seed("gn.weight")),
                                                      g.input({4}, bt::name_seed("gn.bias")), 2, 1e-6f)),
                        bt::golden("group_norm"), 1e-5f, "group norm");
}

}  // namespace

namespace {

TEST(GgmlExtend, GroupedHeadsAndCallerShapedInputs) {
    // Two query heads sharing one key/value head equal the same attention with that head repeated;
    // with skip reshape the caller's [d, L, heads·N] layout gives the same result.
    const int64_t d = 8, L = 4, N = 2;
    // Keys and values are d = 8 wide while queries are 16. With 2 query heads the head size is 16
    // / 2 = 8, which leaves 8 / 8 = 1 key/value head to share.
    for (bool flash : {false, true}) {
        Graph g;
        ggml_tensor* q  = g.input({2 * d, L, N}, 30.0);
        ggml_tensor* k1 = g.input({d, L, N}, 31.0);
        ggml_tensor* v1 = g.input({d, L, N}, 32.0);
        ggml_tensor* grouped = ggml_ext_attention_ext(g.ctx(), g.backend(), q, k1, v1, 2, nullptr, false, flash);
        // Joining k1 to itself along the width gives both query heads an identical copy of the one
        // head, which makes the ungrouped call the reference.
        ggml_tensor* k2 = ggml_concat(g.ctx(), k1, k1, 0);
        ggml_tensor* v2 = ggml_concat(g.ctx(), v1, v1, 0);
        ggml_tensor* full = ggml_ext_attention_ext(g.ctx(), g.backend(), q, k2, v2, 2, nullptr, false, flash);
        const auto want   = g.compute(full);
        bt::expect_near_all(g.compute(grouped), want, 1e-5f, "grouped heads");

        // [2d, L, N] is viewed as [d, 2, L, N] and permuted to [d, L, 2, N]. ggml_cont must come
        // before the next reshape, because ggml reshapes contiguous tensors only.
        ggml_tensor* qs = ggml_cont(g.ctx(), ggml_ext_torch_permute(g.ctx(), ggml_reshape_4d(g.ctx(), q, d, 2, L, N), 0, 2, 1, 3));
        // Heads and batch fold into one dimension: 2 * 2 = 4, so qs is [8, 4, 4].
        qs              = ggml_reshape_3d(g.ctx(), qs, d, L, 2 * N);
        ggml_tensor* ks = ggml_cont(g.ctx(), ggml_ext_torch_permute(g.ctx(), ggml_reshape_4d(g.ctx(), k2, d, 2, L, N), 0, 2, 1, 3));
        ks              = ggml_reshape_3d(g.ctx(), ks, d, L, 2 * N);
        // With skip reshape the values are passed in another layout than q and k: still [d, heads,
        // L, N], with no permute.
        ggml_tensor* vs = ggml_reshape_4d(g.ctx(), v2, d, 2, L, N);
        ggml_tensor* y  = ggml_ext_attention_ext(g.ctx(), g.backend(), qs, ks, vs, 2, nullptr, true, flash);
        bt::expect_near_all(g.compute(y), want, 1e-5f, "skip reshape");
    }
}

TEST(GgmlExtend, GatesAndPointwiseKernels) {
    Graph g;
    ggml_tensor* x = g.input({6, 2}, 33.0);
    const auto xv  = Graph::read(x);
    // The 6 columns split into halves of 3. Without swap the second half is the gate and the first
    // the value; with swap the roles change.
    for (bool swap : {false, true}) {
        const auto y = g.compute(ggml_ext_silu_act(g.ctx(), x, swap));
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < 3; ++i) {
                const float a = xv[r * 6 + i], b = xv[r * 6 + 3 + i];
                const float value = swap ? b : a, gate = swap ? a : b;
                // gate / (1 + exp(-gate)) is gate times its sigmoid, which is SiLU, computed here
                // directly instead of from a golden.
                EXPECT_NEAR(y[r * 3 + i], value * gate / (1.0f + std::exp(-gate)), 1e-6f);
            }
    }
    // A two-dimensional weight is a 1x1 kernel.
    ggml_tensor* img = g.input({3, 2, 4, 1}, 34.0);
    ggml_tensor* w2  = g.input({4, 5}, 35.0);
    // Extents {4, 5} mean 4 input and 5 output channels, so the explicit form is a kernel of 1 by
    // 1 by 4 by 5.
    ggml_tensor* w4  = ggml_reshape_4d(g.ctx(), w2, 1, 1, 4, 5);
    bt::expect_near_all(g.compute(ggml_ext_conv_2d(g.ctx(), img, w2, nullptr)),
                        g.compute(ggml_ext_conv_2d(g.ctx(), img, w4, nullptr)), 1e-6f, "1x1 kernel");
}

}  // namespace

namespace {

TEST(GgmlExtend, CrossAttentionOnEveryRoute) {
    struct Route {
        bool flash, sage;
    };
    for (Route r : {Route{false, false}, Route{true, false}, Route{false, true}}) {
        for (bool masked : {false, true}) {
            Graph g;
            // 5 queries against 7 keys, so swapped query and key lengths cannot go unnoticed as
            // they could in self-attention.
            ggml_tensor* q    = g.input({16, 5, 2}, 40.0);
            ggml_tensor* k    = g.input({16, 7, 2}, 41.0);
            ggml_tensor* v    = g.input({16, 7, 2}, 42.0);
            ggml_tensor* mask = nullptr;
            if (masked) {
                // Keys come first in the mask extents. Keys 5 and 6 are hidden from the five
                // queries, like padding at the end of a text.
                mask = g.new_tensor(GGML_TYPE_F32, {7, 5});
                for (int i = 0; i < 5; ++i)
                    for (int j = 0; j < 7; ++j) static_cast<float*>(mask->data)[i * 7 + j] = j >= 5 ? -INFINITY : 0.0f;
            }
            GGMLRunnerContext& rctx = g.rctx;
            // This overload takes the sage choice from the runner context, while flash is still
            // passed as an argument.
            rctx.use_sage_attention = r.sage;
            ggml_tensor* y          = ggml_ext_attention_ext(&rctx, q, k, v, 2, mask, false, r.flash);
            // Reads the route from the graph rather than from the request, because a masked or
            // unsupported sage request ends elsewhere and must then meet the tighter tolerance.
            const bool sage_taken   = bt::graph_has_op(g.ctx(), y, GGML_OP_SAGE_ATTN);
            bt::expect_near_all(g.compute(y), bt::golden(masked ? "cross_attention_mask" : "cross_attention"),
                                sage_taken ? 3e-2f : 1e-3f, "cross-attention");
        }
    }
}

}  // namespace
