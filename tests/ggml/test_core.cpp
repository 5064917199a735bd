// Contexts, tensors, views and layout predicates, names, and graph construction.

#include "ggml_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the bookkeeping beneath the back ends: how contexts hand out memory, how shapes, strides
// and views are derived, and how graphs order and name their tensors. Nothing is computed here;
// the assertions read header fields, sizes, names and messages. Most contexts hold metadata only
// and are budgeted in tensor headers, so adding a tensor to a test may mean enlarging its context.
// Expected numbers follow from the shapes given in each test.
struct Ctx {
    ggml_context * ctx;
    // The size is in bytes. By default tensor data comes out of the same block as the headers, so
    // it must cover both; with no_alloc only headers, and graphs if any, are counted.
    explicit Ctx(size_t mem, bool no_alloc = false) {
        ggml_init_params p = {mem, nullptr, no_alloc};
        ctx = ggml_init(p);
    }
    ~Ctx() { ggml_free(ctx); }
    // Two owners of one raw context would free it twice.
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;
};

TEST(Context, AllocatingAndMetadataOnlyContexts) {
    Ctx c(1 << 16);
    ggml_tensor * t = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, 4, 3, 2);
    ASSERT_NE(t->data, nullptr);
    // 4 x 3 x 2 floats of 4 bytes make 96. Each stride is the previous one times the previous
    // dimension: 4, 4 * 4 = 16, 16 * 3 = 48, 48 * 2 = 96.
    EXPECT_EQ(ggml_nbytes(t), 96u);
    EXPECT_EQ(t->nb[0], 4u);
    EXPECT_EQ(t->nb[1], 16u);
    EXPECT_EQ(t->nb[2], 48u);
    EXPECT_EQ(t->nb[3], 96u);
    // A lower bound only, leaving room for alignment padding around the data.
    EXPECT_GE(ggml_used_mem(c.ctx), 96u + ggml_tensor_overhead());

    // a metadata-only context holds exactly n tensor headers
    Ctx m(3 * ggml_tensor_overhead(), true);
    for (int i = 0; i < 3; i++) {
        ggml_tensor * x = ggml_new_tensor_2d(m.ctx, GGML_TYPE_Q4_K, 512, 1000);
        EXPECT_EQ(x->data, nullptr);
        // Q4_K stores 256 elements in a 144-byte block, so a row of 512 takes two blocks, 288
        // bytes.
        EXPECT_EQ(ggml_nbytes(x), 288u * 1000u);
    }
    // Exact equality, so headers must pack without gaps. Callers size metadata contexts as count
    // times overhead and depend on this; the header size being a multiple of 16 supports it.
    EXPECT_EQ(ggml_used_mem(m.ctx), 3 * ggml_tensor_overhead());
    EXPECT_EQ(sizeof(ggml_tensor) % 16, 0u);
    EXPECT_EQ(GGML_MAX_NAME, 160);
}

TEST(Context, NamesKeep159CharactersAndLookupFindsTheFirst) {
    Ctx c(ggml_tensor_overhead() * 8, true);
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1);
    ggml_tensor * b = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1);
    const std::string long_name(200, 'x');
    ggml_set_name(a, long_name.c_str());
    // The 160-byte name field keeps one byte for the terminator, so a 200-character name is cut,
    // not rejected.
    EXPECT_EQ(std::string(ggml_get_name(a)).size(), 159u);
    ggml_set_name(b, "same");
    ggml_tensor * d = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1);
    ggml_format_name(d, "%s", "same");
    // `b` and `d` now share a name. Lookup walks tensors in creation order, so the earlier one
    // wins.
    EXPECT_EQ(ggml_get_tensor(c.ctx, "same"), b);
    EXPECT_EQ(ggml_get_tensor(c.ctx, "missing"), nullptr);
    EXPECT_EQ(ggml_get_first_tensor(c.ctx), a);
    EXPECT_EQ(ggml_get_next_tensor(c.ctx, a), b);
    EXPECT_EQ(ggml_get_next_tensor(c.ctx, d), nullptr);
}

TEST(Tensor, LayoutPredicatesFollowTheirDefinitions) {
    Ctx c(ggml_tensor_overhead() * 32, true);
    ggml_tensor * a = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, 4, 3, 2, 1);
    EXPECT_TRUE(ggml_is_contiguous(a));
    // Counts up to the last dimension larger than 1, and never returns less than 1, as the
    // single-element tensor below shows.
    EXPECT_EQ(ggml_n_dims(a), 3);
    EXPECT_EQ(ggml_n_dims(ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1)), 1);
    ggml_tensor * t = ggml_transpose(c.ctx, a);
    EXPECT_TRUE(ggml_is_transposed(t));
    EXPECT_FALSE(ggml_is_contiguous(t));
    EXPECT_TRUE(ggml_is_permuted(t));
    EXPECT_EQ(ggml_nbytes(t), ggml_nbytes(a)); // spanned byte range
    // a strided row view: rows packed, dim-1 stride free
    ggml_tensor * v = ggml_view_2d(c.ctx, a, 2, 3, a->nb[1], 4);
    // The view takes 2 of the 4 columns, starting one float in. Its rows are 8 bytes long but lie
    // 16 apart: each row is packed, the whole is not.
    EXPECT_FALSE(ggml_is_contiguous(v));
    EXPECT_TRUE(ggml_is_contiguous_rows(v));
    EXPECT_EQ(ggml_nbytes(v), 4 + 1 * 4u + 2 * 16u); // type size + (ne0-1)*nb0 + (ne1-1)*nb1
    EXPECT_EQ(v->view_src, a);
    EXPECT_EQ(v->view_offs, 4u);
    // nested views point at the root owner with summed offsets
    ggml_tensor * vv = ggml_view_1d(c.ctx, v, 1, 16);
    // 4 + 16 = 20. Pointing at the root means that code resolving a view needs just one step.
    EXPECT_EQ(vv->view_src, a);
    EXPECT_EQ(vv->view_offs, 20u);
    // contiguous_1 / _2: only dim 1 / dim 2 may have a free stride, every other dim is packed
    {
        // Backing store of 256 bytes. The widest case below spans 152 bytes, so each view fits
        // inside it.
        ggml_tensor * b = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, 64, 1, 1, 1);
        struct {
            size_t nb1, nb2, nb3;
            bool c0, c1, c2;
        } cases[] = {
            {8, 24, 48, true, true, true},     // packed
            {12, 36, 72, false, true, false},  // padded rows: dim 1 free
            {8, 28, 56, false, false, true},   // padded dim 2
            {12, 40, 80, false, false, false}, // dims 1 and 2 both padded
        };
        for (const auto & k : cases) {
            // A packed 2 x 3 x 2 x 2 float view has strides 8, 24 and 48. In the padded-row case
            // 12 * 3 = 36 and 36 * 2 = 72, so only dim 1 deviates and just contiguous_1 holds.
            ggml_tensor * w = ggml_view_4d(c.ctx, b, 2, 3, 2, 2, k.nb1, k.nb2, k.nb3, 0);
            EXPECT_EQ(ggml_is_contiguous(w), k.c0) << k.nb1 << " " << k.nb2;
            EXPECT_EQ(ggml_is_contiguous_1(w), k.c1) << k.nb1 << " " << k.nb2;
            EXPECT_EQ(ggml_is_contiguous_2(w), k.c2) << k.nb1 << " " << k.nb2;
        }
    }
    // size-1 dims are ignored by contiguity
    ggml_tensor * p = ggml_permute(c.ctx, ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, 5, 1, 3), 0, 2, 1, 3);
    // Swapping dims 1 and 2 turns 5 x 1 x 3 into 5 x 3 x 1 without moving data, because the moved
    // dimension has size 1.
    EXPECT_TRUE(ggml_is_contiguous(p));
    // permute: source dim k goes to position ax_k
    ggml_tensor * q = ggml_permute(c.ctx, ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, 7, 5, 3), 1, 2, 0, 3);
    // Sizes 7, 5 and 3 are sent to positions 1, 2 and 0, so the result reads 3, 7, 5.
    EXPECT_EQ(q->ne[0], 3);
    EXPECT_EQ(q->ne[1], 7);
    EXPECT_EQ(q->ne[2], 5);
    // Repeating needs each target dimension to be a multiple of the source's: 1 divides 4, but 3
    // does not.
    EXPECT_TRUE(ggml_can_repeat(ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 1, 3), a));
    EXPECT_FALSE(ggml_can_repeat(ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 3, 1), a));
    EXPECT_TRUE(ggml_can_mul_mat(ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, 4, 7, 1), a));
    int64_t i0, i1, i2, i3;
    // 23 = 3 + 2 * 4 + 1 * 12, the last element of the 4 x 3 x 2 shape. Outputs passed as null are
    // skipped, as in the call further down.
    ggml_unravel_index(a, 23, &i0, &i1, &i2, &i3);
    EXPECT_EQ(i0, 3);
    EXPECT_EQ(i1, 2);
    EXPECT_EQ(i2, 1);
    EXPECT_EQ(i3, 0);
    ggml_unravel_index(a, 5, nullptr, &i1, nullptr, nullptr);
    EXPECT_EQ(i1, 1);
}

TEST(Tensor, BuildersRecordShapesAndParameters) {
    Ctx c(ggml_tensor_overhead() * 64, true);
    ggml_tensor * x = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, 8, 8, 3, 2);
    ggml_tensor * k = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F16, 3, 3, 3, 16);
    ggml_tensor * conv = ggml_conv_2d(c.ctx, k, x, 1, 1, 1, 1, 1, 1);
    // With stride 1, padding 1 and a kernel of 3, (8 + 2 - 3) / 1 + 1 keeps the size at 8.
    // Channels come from the kernel's last dimension, the batch from the input.
    EXPECT_EQ(conv->ne[0], 8);
    EXPECT_EQ(conv->ne[1], 8);
    EXPECT_EQ(conv->ne[2], 16);
    EXPECT_EQ(conv->ne[3], 2);
    ggml_tensor * mm = ggml_mul_mat(c.ctx, ggml_new_tensor_3d(c.ctx, GGML_TYPE_Q8_0, 64, 5, 2), ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, 64, 7, 6));
    // The result is F32 even though the first operand is quantized. Its dims are 5 and 7 from the
    // operands' row counts, and the batch of 2 is broadcast to 6.
    EXPECT_EQ(mm->type, GGML_TYPE_F32);
    EXPECT_EQ(mm->ne[0], 5);
    EXPECT_EQ(mm->ne[1], 7);
    EXPECT_EQ(mm->ne[2], 6);
    EXPECT_TRUE(ggml_prec_set_acc(mm, GGML_PREC_F32));
    // GGML_PREC_F32 has the value 10. Accumulator precision sits in slot 0 and that of source 1 in
    // slot 3, so the two settings do not overwrite each other.
    EXPECT_EQ(mm->op_params[0], 10);
    EXPECT_TRUE(ggml_prec_set_src(mm, GGML_PREC_F32, 1));
    EXPECT_EQ(mm->op_params[3], 10);
    // `x` is not a matrix product, so the setter refuses with false instead of aborting.
    EXPECT_FALSE(ggml_prec_set_acc(x, GGML_PREC_F32));
    ggml_tensor * q = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, 64, 10, 8, 1);
    ggml_tensor * kv = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F16, 64, 20, 2, 1);
    ggml_tensor * fa = ggml_flash_attn_ext(c.ctx, q, kv, kv, nullptr, 0.125f, 0.0f, 0.0f);
    // Eight query heads share two key/value heads. The result swaps heads and query positions: 64
    // x 8 x 10 from a 64 x 10 x 8 query.
    EXPECT_EQ(fa->ne[0], 64);
    EXPECT_EQ(fa->ne[1], 8);
    EXPECT_EQ(fa->ne[2], 10);
    ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
    EXPECT_EQ(ggml_flash_attn_ext_get_prec(fa), GGML_PREC_F32);
    ggml_tensor * pad = ggml_pad_ext(c.ctx, x, 1, 2, 3, 4, 0, 0, 0, 1);
    // Padding is given as before and after per dimension: 8 + 1 + 2 = 11, 8 + 3 + 4 = 15, and 2 +
    // 0 + 1 = 3 for the batch.
    EXPECT_EQ(pad->ne[0], 11);
    EXPECT_EQ(pad->ne[1], 15);
    EXPECT_EQ(pad->ne[3], 3);
    EXPECT_EQ(ggml_upscale(c.ctx, x, 2, GGML_SCALE_MODE_NEAREST)->ne[0], 16);
    ggml_tensor * g = ggml_get_rows(c.ctx, x, ggml_new_tensor_3d(c.ctx, GGML_TYPE_I32, 4, 3, 2));
    EXPECT_EQ(g->ne[1], 4);
    ggml_tensor * te = ggml_timestep_embedding(c.ctx, ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 3), 7, 10000);
    EXPECT_EQ(te->ne[0], 7);
    EXPECT_EQ(te->ne[1], 3);
    ggml_tensor * in = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 64, 5);
    ggml_tensor * qa = ggml_quantize_i8_convrot(c.ctx, in, 16);
    EXPECT_EQ(qa->type, GGML_TYPE_I8);
    EXPECT_EQ(qa->ne[1], 8 + 1); // 5 rows padded to 8, plus (64 + 4 * 5 - 1) / 64 scale rows
}

TEST(Graph, ForwardExpandOrdersNodesAndLeafs) {
    Ctx c(ggml_tensor_overhead() * 16 + ggml_graph_overhead(), true);
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_tensor * b = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_tensor * s = ggml_add(c.ctx, a, b);
    ggml_tensor * m = ggml_mul(c.ctx, s, a);
    ggml_tensor * out = ggml_add(c.ctx, m, s);
    ggml_cgraph * gf = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, out);
    ggml_build_forward_expand(gf, out); // no duplicates
    // Only operations count as nodes; `a` and `b` are leafs. `s` is used twice but listed once,
    // ahead of both its readers.
    EXPECT_EQ(ggml_graph_n_nodes(gf), 3);
    EXPECT_EQ(gf->n_leafs, 2);
    EXPECT_EQ(ggml_graph_node(gf, 0), s);
    // Negative indices count from the end.
    EXPECT_EQ(ggml_graph_node(gf, -1), out);
    EXPECT_EQ(gf->size, GGML_DEFAULT_GRAPH_SIZE);
    // Expansion gives unnamed tensors a name from their position, which is what makes the lookup
    // of "node_1" below work.
    EXPECT_STREQ(a->name, "leaf_0");
    EXPECT_STREQ(s->name, "node_0");
    EXPECT_TRUE(out->flags & GGML_TENSOR_FLAG_COMPUTE);
    EXPECT_EQ(ggml_graph_get_tensor(gf, "node_1"), m);
    ggml_cgraph view = ggml_graph_view(gf, 1, 3);
    // The range is half open, so 1 to 3 covers `m` and `out`. A view carries no leafs.
    EXPECT_EQ(view.n_nodes, 2);
    EXPECT_EQ(view.n_leafs, 0);
    EXPECT_EQ(view.nodes[0], m);
    EXPECT_EQ(ggml_graph_overhead(), ggml_graph_overhead_custom(GGML_DEFAULT_GRAPH_SIZE, false));
}

TEST(Graph, VeryDeepChainsDoNotExhaustTheStack) {
    const int n = 200000;
    // One leaf plus n operations, with a little slack. Graph and context must be sized together,
    // as the default graph is far too small for 200000 nodes.
    Ctx c(ggml_tensor_overhead() * (n + 4) + ggml_graph_overhead_custom(n + 4, false), true);
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1);
    for (int i = 0; i < n; i++) x = ggml_scale(c.ctx, x, 1.0f);
    ggml_cgraph * gf = ggml_new_graph_custom(c.ctx, n + 4, false);
    // A recursive walk would need one call frame per link here, so the visit has to keep its
    // pending nodes elsewhere.
    ggml_build_forward_expand(gf, x);
    EXPECT_EQ(ggml_graph_n_nodes(gf), n);
}

TEST(Errors, StatusTextsAndAbortMessage) {
    EXPECT_STREQ(ggml_status_to_string(GGML_STATUS_SUCCESS), "GGML status: success");
    EXPECT_STREQ(ggml_status_to_string(GGML_STATUS_ALLOC_FAILED), "GGML status: error (failed to allocate memory)");
    EXPECT_STREQ(ggml_status_to_string((ggml_status) 7), "GGML status: unknown");
    // Three elements cannot be formed by repeating two, so the addition aborts. The dots in the
    // pattern match the parentheses of the message, which would otherwise act as regular
    // expression groups.
    EXPECT_DEATH(
        {
            Ctx c(ggml_tensor_overhead() * 4, true);
            ggml_add(c.ctx, ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 3), ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 2));
        },
        "GGML_ASSERT.ggml_can_repeat.b, a.. failed");
}

TEST(Logging, CallbackReceivesLibraryMessages) {
    // Static so that the captureless callback can append to it. A message may arrive in several
    // pieces, hence appending instead of assigning.
    static std::string captured;
    ggml_log_set([](ggml_log_level, const char * text, void *) { captured += text; }, nullptr);
    Ctx c(ggml_tensor_overhead() * 4, true);
    EXPECT_EQ(ggml_backend_load("nowhere.so"), nullptr);
    // Put the default logger back before the assertion, so that later tests do not keep writing
    // into this string.
    ggml_log_set(nullptr, nullptr);
    EXPECT_NE(captured.find("nowhere.so"), std::string::npos);
}

} // namespace
