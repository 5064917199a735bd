// Block tree: parameter names, shapes and types, walks and memory accounting; the linear,
// convolution, normalisation, embedding, attention and perceptron blocks against PyTorch goldens.
#include <gtest/gtest.h>

#include <stdexcept>

#include "block_test_util.h"
#include "model/common/ggml_block.h"

namespace {

using bt::Graph;

// A root that mixes child blocks with a parameter of its own, so one tree exercises both kinds of
// entry. The key "net.0" is a single map entry whose dot belongs to the name; it does not create a
// nested level. GELU(4, 8) brings a nested "proj" linear, and the fused attention brings "in_proj"
// and "out_proj".
struct TinyTree : GGMLBlock {
    TinyTree() {
        blocks["net.0"] = std::make_shared<GELU>(4, 8);
        blocks["norm"]  = std::make_shared<LayerNorm>(4);
        blocks["emb"]   = std::make_shared<Embedding>(4, 10);
        blocks["attn"]  = std::make_shared<MultiheadAttention>(4, 2, true, false, true);
    }
    // Ignores the storage catalogue and the prefix, so the table is F32 whatever was stored. The
    // tensor gets no name here, yet the first test expects its full path as its ggml name, so
    // naming is left to the base class.
    void init_params(ggml_context* ctx, const String2TensorStorage&, std::string) override {
        params["scale_shift_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    }
};

// Owns a ggml context for one scope. The tensors made in it, including those the blocks keep in
// their parameter maps, are valid only while the holder lives. By default it holds tensor headers
// without data, which is enough for tests that inspect shapes, types and graph structure but never
// compute.
struct CtxHolder {
    explicit CtxHolder(bool no_alloc = true, size_t mem = size_t{4} << 20) {
        // The null buffer makes ggml allocate and own the pool, so ggml_free releases everything
        // in one call.
        ctx = ggml_init({mem, nullptr, no_alloc});
    }
    ~CtxHolder() { ggml_free(ctx); }
    ggml_context* ctx;
};

// Lists the extents in ggml order, row width first. ggml_n_dims drops trailing extents of 1, so a
// tensor of {8, 1, 1, 1} gives {8}, while {5, 1, 3, 1} keeps its inner 1 and gives {5, 1, 3}.
std::vector<int64_t> extents(const ggml_tensor* t) {
    std::vector<int64_t> ne;
    for (int i = 0; i < ggml_n_dims(t); ++i) ne.push_back(t->ne[i]);
    return ne;
}

TEST(BlockTree, NamesShapesAndWalks) {
    CtxHolder h;
    TinyTree tree;
    tree.init(h.ctx, {}, "ff");
    std::map<std::string, ggml_tensor*> tensors;
    tree.collect_param_tensors(tensors, "ff");
    // The loop below pairs this list with a std::map by position, so it has to stay in key order.
    // The fused in_proj holds query, key and value in one matrix, hence 3 * 4 = 12 output rows for
    // an embedding width of 4, and a bias of 12.
    const std::vector<std::pair<std::string, std::vector<int64_t>>> expected = {
        {"ff.attn.in_proj.bias", {12}},  {"ff.attn.in_proj.weight", {4, 12}}, {"ff.attn.out_proj.weight", {4, 4}},
        {"ff.emb.weight", {4, 10}},      {"ff.net.0.proj.bias", {8}},        {"ff.net.0.proj.weight", {4, 8}},
        {"ff.norm.bias", {4}},           {"ff.norm.weight", {4}},             {"ff.scale_shift_table", {4, 2}},
    };
    // This has to be an assertion and not an expectation, because the loop indexes expected with a
    // counter driven by the size of the other map.
    ASSERT_EQ(tensors.size(), expected.size());
    size_t i = 0;
    for (const auto& [name, tensor] : tensors) {
        EXPECT_EQ(name, expected[i].first);
        EXPECT_EQ(extents(tensor), expected[i].second) << name;
        EXPECT_STREQ(ggml_get_name(tensor), name.c_str());
        ++i;
    }
    // The same walk again gives the same map; a second tree joins it without clearing.
    auto again = tensors;
    tree.collect_param_tensors(again, "ff");
    EXPECT_EQ(again, tensors);
    // Brings exactly two entries, weight and bias, which is the + 2 expected of the joined map.
    Linear other(4, 4);
    other.init(h.ctx, {}, "other");
    other.collect_param_tensors(again, "other");
    EXPECT_EQ(again.size(), tensors.size() + 2);

    std::map<ggml_tensor*, ggml_op> ops;
    tree.collect_param_ops(ops);
    // The embedding weight is the one parameter of the tree that reports an operation, since it is
    // read by gathering rows. Linear and norm weights add no entry, which the separate linear
    // below confirms with an empty map.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops.begin()->first, tensors["ff.emb.weight"]);
    EXPECT_EQ(ops.begin()->second, GGML_OP_GET_ROWS);
    std::map<ggml_tensor*, ggml_op> none;
    other.collect_param_ops(none);
    EXPECT_TRUE(none.empty());

    std::vector<GGMLBlock*> all;
    // The walk visits the root first and descends into children of children, so nested linears
    // such as GELU's proj count as blocks too.
    tree.collect_blocks(all);
    EXPECT_EQ(all.size(), 8u);  // root, GELU + proj, norm, emb, attn + in_proj + out_proj
    EXPECT_EQ(all.front(), &tree);
}

// With an empty prefix the names must start directly with the child or parameter name. A joining
// rule that put in the dot regardless would give ".norm.weight" and break every lookup.
TEST(BlockTree, EmptyPrefixAndDottedChildNames) {
    CtxHolder h;
    TinyTree tree;
    tree.init(h.ctx, {}, "");
    std::map<std::string, ggml_tensor*> tensors;
    tree.collect_param_tensors(tensors, "");
    EXPECT_TRUE(tensors.count("scale_shift_table"));
    EXPECT_TRUE(tensors.count("net.0.proj.weight"));
    EXPECT_TRUE(tensors.count("norm.weight"));
}

TEST(BlockTree, InitCreatesHeadersOnlyAndAccountsMemory) {
    // The pool is 1 MiB while the weight alone would need 4096 * 4096 * 4 bytes, which is 64 MiB.
    // Init can therefore succeed only if it creates headers and leaves the data to a later
    // allocation.
    CtxHolder h(true, size_t{1} << 20);
    Linear big(4096, 4096, true);
    big.init(h.ctx, {}, "big");
    EXPECT_EQ(big.get_params_num(), 4096 * 4096 + 4096);
    // The byte count comes from the tensor types and shapes, not from allocated data: 67,108,864
    // bytes for the weight plus 16,384 for the bias.
    EXPECT_EQ(big.get_params_mem_size(), size_t{4096} * 4096 * 4 + 4096 * 4);
    EXPECT_LT(ggml_used_mem(h.ctx), size_t{1} << 20);  // headers, no data

    String2TensorStorage storage;
    // Only the catalogue entry makes the weight Q8_0. Its width of 64 is two blocks of 32 values,
    // so the type fits and the 8 rows take 8 * 2 * 34 = 544 bytes, against 2048 bytes in F32.
    storage["q.weight"] = bt::storage_entry("q.weight", GGML_TYPE_Q8_0, {64, 8});
    Linear q(64, 8, false);
    q.init(h.ctx, storage, "q");
    EXPECT_EQ(q.get_params_mem_size(), size_t{8} * 2 * 34);  // two Q8_0 blocks of 34 bytes per row
}

TEST(BlockTree, FindPrefixedTensorStorage) {
    String2TensorStorage storage;
    storage["model.diffusion_model.x_embedder.proj.weight"] =
        bt::storage_entry("model.diffusion_model.x_embedder.proj.weight", GGML_TYPE_F16, {2, 2, 16, 64});
    const std::string prefix = "model.diffusion_model";
    // The lookup joins prefix and name with a dot and wants an exact key. The fourth extent, 64,
    // shows that the entry itself was found and not merely some non-null result.
    const TensorStorage* ts  = find_prefixed_tensor_storage({storage, prefix}, "x_embedder.proj.weight");
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->ne[3], 64);
    const std::string empty;
    // An empty prefix looks up the bare name. The catalogue holds just the long name, so the
    // result is null: there is no search by suffix.
    EXPECT_EQ(find_prefixed_tensor_storage({storage, empty}, "x_embedder.proj.weight"), nullptr);
    EXPECT_EQ(find_prefixed_tensor_storage({storage, prefix}, "absent"), nullptr);
}

// Each row builds a block, offers it one catalogue entry and checks the type its weight ends up
// with. The order of the rules shows in the rows: a forced type or a requested conversion comes
// before the stored type, and a type the block cannot hold falls back to its default, F32 for
// linear and embedding, F16 for convolutions.
TEST(BlockTree, ParameterTypeRules) {
    struct Case {
        const char* what;
        // A factory rather than a finished block, so that each row's block is created inside the
        // loop next to the context that holds its tensors.
        std::function<std::shared_ptr<GGMLBlock>()> make;
        ggml_type stored;  // GGML_TYPE_COUNT: absent from the catalogue
        // GGML_TYPE_COUNT here means that no conversion was asked for, so the stored type is the
        // candidate.
        ggml_type convert;
        ggml_type expected;
    };
    auto lin = [](int64_t in, bool force = false) {
        return [=] { return std::static_pointer_cast<GGMLBlock>(std::make_shared<Linear>(in, 4, false, force)); };
    };
    auto emb  = [](int64_t width = 256) {
        return [=] { return std::static_pointer_cast<GGMLBlock>(std::make_shared<Embedding>(width, 4)); };
    };
    auto c1d  = [](int kernel = 1) {
        return [=] { return std::static_pointer_cast<GGMLBlock>(std::make_shared<Conv1d>(256, 4, kernel)); };
    };
    auto c2d  = [] { return std::static_pointer_cast<GGMLBlock>(std::make_shared<Conv2d>(256, 4, std::pair{1, 1})); };
    // K-quants pack 256 values per block. A width of 1024 is exactly 4 blocks and keeps Q4_K,
    // while 1000 is 3 blocks and 232 values over, so it falls back to F32. For a 1D convolution
    // the row width is the kernel size, and 3 cannot fill a Q8_0 block of 32.
    const Case cases[] = {
        {"linear Q4_K, width 1000", lin(1000), GGML_TYPE_Q4_K, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"linear Q4_K, width 1024", lin(1024), GGML_TYPE_Q4_K, GGML_TYPE_COUNT, GGML_TYPE_Q4_K},
        {"linear conversion type wins", lin(1024), GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0},
        {"linear forced F32", lin(1024, true), GGML_TYPE_F16, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"linear absent", lin(1024), GGML_TYPE_COUNT, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"linear FP8 kept", lin(256), GGML_TYPE_F8_E4M3, GGML_TYPE_COUNT, GGML_TYPE_F8_E4M3},
        {"embedding Q8_1", emb(), GGML_TYPE_Q8_1, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"embedding I32", emb(), GGML_TYPE_I32, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"embedding FP8", emb(), GGML_TYPE_F8_E5M2, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"embedding Q6_K", emb(), GGML_TYPE_Q6_K, GGML_TYPE_COUNT, GGML_TYPE_Q6_K},
        {"embedding BF16", emb(), GGML_TYPE_BF16, GGML_TYPE_COUNT, GGML_TYPE_BF16},
        // A width the type's blocks do not divide could not hold the tensor: the default type instead.
        {"embedding Q6_K, width 100", emb(100), GGML_TYPE_Q6_K, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"conv1d Q8_0, kernel 3", c1d(3), GGML_TYPE_Q8_0, GGML_TYPE_COUNT, GGML_TYPE_F16},
        {"embedding absent", emb(), GGML_TYPE_COUNT, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"conv1d absent", c1d(), GGML_TYPE_COUNT, GGML_TYPE_COUNT, GGML_TYPE_F16},
        {"conv1d F32", c1d(), GGML_TYPE_F32, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"conv2d always F16", c2d, GGML_TYPE_F32, GGML_TYPE_COUNT, GGML_TYPE_F16},
    };
    for (const Case& c : cases) {
        CtxHolder h;
        String2TensorStorage storage;
        if (c.stored != GGML_TYPE_COUNT) {
            // The entry is {256, 4} for every row, even where the block is 1000 or 100 wide. Q4_K
            // would divide 256, yet the 1000-wide linear must still become F32, so the fit is
            // judged by the block's own width and not by the stored shape.
            TensorStorage ts  = bt::storage_entry("b.weight", c.stored, {256, 4});
            ts.expected_type  = c.convert;
            storage["b.weight"] = ts;
        }
        auto block = c.make();
        block->init(h.ctx, storage, "b");
        EXPECT_EQ(block->params["weight"]->type, c.expected) << c.what;
    }
}

// Inconsistent int8 metadata has to fail in init, before any graph exists, because a wrong scale
// or rotation would otherwise give wrong numbers without an error. A scale must have one element
// or one per output row, so 3 is refused for a linear with 4 outputs.
TEST(BlockTree, LinearRefusesBrokenInt8AndScaleTensors) {
    struct Case {
        const char* what;
        ggml_type type;
        bool int8;
        int64_t scale_n;  // 0: no weight_scale
        bool convrot;
        int group;
    };
    const Case cases[] = {
        {"scale of 3 elements", GGML_TYPE_F16, false, 3, false, 0},
        {"int8 flag on an F16 weight", GGML_TYPE_F16, true, 4, false, 0},
        {"int8 without weight_scale", GGML_TYPE_I8, true, 0, false, 0},
        {"I8 weight without the int8 flag nor a weight_scale", GGML_TYPE_I8, false, 0, false, 0},
        {"rotation group 8", GGML_TYPE_I8, true, 4, true, 8},
        {"rotation group 1024", GGML_TYPE_I8, true, 4, true, 1024},
    };
    for (const Case& c : cases) {
        CtxHolder h;
        String2TensorStorage storage;
        TensorStorage w       = bt::storage_entry("l.weight", c.type, {64, 4});
        w.is_int8_tensorwise  = c.int8;
        w.convrot             = c.convrot;
        w.convrot_group_size  = c.group;
        storage["l.weight"]   = w;
        // A count of 0 leaves the entry out of the catalogue altogether, which is different from
        // storing an empty tensor.
        if (c.scale_n > 0) storage["l.weight_scale"] = bt::storage_entry("l.weight_scale", GGML_TYPE_F32, {c.scale_n});
        Linear l(64, 4);
        EXPECT_THROW(l.init(h.ctx, storage, "l"), std::runtime_error) << c.what;
    }
    // The counterpart that must load: same weight shape, a scale per output row and a rotation
    // group of 16. Without it, an init that threw on any rotated weight would pass the table
    // above.
    CtxHolder h;
    String2TensorStorage storage;
    TensorStorage w       = bt::storage_entry("l.weight", GGML_TYPE_I8, {64, 4});
    w.is_int8_tensorwise  = true;
    w.convrot             = true;
    w.convrot_group_size  = 16;
    storage["l.weight"]   = w;
    storage["l.weight_scale"] = bt::storage_entry("l.weight_scale", GGML_TYPE_F32, {4});
    Linear l(64, 4);
    l.init(h.ctx, storage, "l");
    EXPECT_TRUE(l.has_weight_scale);
    EXPECT_TRUE(l.convrot);
    EXPECT_EQ(l.convrot_group_size, 16);
}

// ---------------------------------------------------------------------------------------------

TEST(LinearBlock, FloatScaleTricksAndWeightScales) {
    // Four combinations share one golden because the scale is applied to the input and undone on
    // the output. An override of 0 must mean "use the block's own scale", as dividing by it could
    // not give finite results. 1/128 and 0.25 are powers of two, so scaling changes only the
    // exponent and the tight 1e-5 tolerance holds.
    for (float scale : {1.0f, 1.0f / 128.0f}) {
        for (float override_scale : {0.0f, 0.25f}) {
            Graph g;
            Linear l(8, 5, true, false, false, scale);
            // The name is part of the test data: weights are filled from a seed derived from the
            // parameter name, and the goldens were computed for those names. Renaming a block
            // changes its weights and breaks the comparison.
            g.init_block(l, "lin");
            g.rctx.linear_scale_override = override_scale;
            ggml_tensor* y = l.forward(&g.rctx, g.input({8, 3, 2}, 1.0));
            bt::expect_near_all(g.compute(y), bt::golden("linear"), 1e-5f, "linear");
        }
    }
    {
        Graph g;
        String2TensorStorage storage;
        // Five elements for five outputs: each output row has its own factor. The weight has no
        // entry of its own and so stays at the default F32.
        storage["lin.weight_scale"] = bt::storage_entry("lin.weight_scale", GGML_TYPE_F32, {5});
        Linear l(8, 5);
        g.init_block(l, "lin", storage);
        ggml_tensor* y = l.forward(&g.rctx, g.input({8, 3, 2}, 1.0));
        bt::expect_near_all(g.compute(y), bt::golden("linear_ws_rows"), 1e-5f, "per-row weight scale");
    }
    {
        Graph g;
        String2TensorStorage storage;
        // A single element applies to all five output rows, so it must broadcast instead of being
        // matched row by row.
        storage["lin1.weight_scale"] = bt::storage_entry("lin1.weight_scale", GGML_TYPE_F32, {1});
        Linear l(8, 5);
        g.init_block(l, "lin1", storage);
        ggml_tensor* y = l.forward(&g.rctx, g.input({8, 3, 2}, 1.0));
        bt::expect_near_all(g.compute(y), bt::golden("linear_ws_one"), 1e-5f, "one weight scale");
    }
}

TEST(LinearBlock, QuantisedWeight) {
    Graph g;
    String2TensorStorage storage;
    storage["q8.weight"] = bt::storage_entry("q8.weight", GGML_TYPE_Q8_0, {64, 4});
    Linear l(64, 4, false);
    g.init_block(l, "q8", storage);
    // Guards the comparison below. If the type fell back to F32 the values would still be within
    // the wide 2e-2 tolerance, and the quantised path would go untested without notice.
    EXPECT_EQ(l.params["weight"]->type, GGML_TYPE_Q8_0);
    ggml_tensor* y = l.forward(&g.rctx, g.input({64, 3}, 2.0));
    bt::expect_near_all(g.compute(y), bt::golden("linear_q8"), 2e-2f, "Q8_0 linear");
}

// Pins the threshold for folding the outer dimensions. 32 * 33 = 1056 slices take the reshape
// route and must come back in the original four dimensions; 32 * 32 = 1024 slices are multiplied
// as they are. Only headers exist, so the check is on graph structure and not on values.
TEST(LinearBlock, ManySlicesAreFlattened) {
    CtxHolder h;
    GGMLRunnerContext rctx;
    rctx.ctx = h.ctx;
    Linear l(8, 3, true);
    l.init(h.ctx, {}, "l");
    ggml_tensor* x = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 8, 2, 32, 33);
    ggml_tensor* y = l.forward(&rctx, x);
    EXPECT_EQ(extents(y), (std::vector<int64_t>{3, 2, 32, 33}));
    EXPECT_TRUE(bt::graph_has_op(h.ctx, y, GGML_OP_RESHAPE));
    ggml_tensor* small = l.forward(&rctx, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 8, 2, 32, 32));
    EXPECT_FALSE(bt::graph_has_op(h.ctx, small, GGML_OP_RESHAPE));
    // With a scale of 1 no scaling node may be added, since it would cost time and memory on each
    // call for no change in the result.
    EXPECT_FALSE(bt::graph_has_op(h.ctx, small, GGML_OP_SCALE));
}

// Catalogue for a 64 by 4 int8 linear with one scale per output row. The group size is 16 only
// when rotation is on and 0 otherwise, so the two settings stay consistent.
String2TensorStorage int8_storage(const std::string& prefix, bool convrot) {
    String2TensorStorage storage;
    TensorStorage w          = bt::storage_entry(prefix + ".weight", GGML_TYPE_I8, {64, 4});
    w.is_int8_tensorwise     = true;
    w.convrot                = convrot;
    w.convrot_group_size     = convrot ? 16 : 0;
    storage[prefix + ".weight"]       = w;
    storage[prefix + ".weight_scale"] = bt::storage_entry(prefix + ".weight_scale", GGML_TYPE_F32, {4});
    return storage;
}

TEST(LinearBlock, Int8InputQuantisedOncePerGraph) {
    CtxHolder h(true, size_t{8} << 20);
    GGMLRunnerContext rctx;
    rctx.ctx = h.ctx;
    String2TensorStorage storage = int8_storage("q", true);
    Linear l(64, 4);
    l.init(h.ctx, storage, "q");
    ggml_tensor* x = ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 64, 3);
    // All three calls share one context and one input tensor. The first creates the quantised
    // input and the later ones have to reuse it.
    ggml_tensor* a = l.forward(&rctx, x);
    ggml_tensor* b = l.forward(&rctx, x);
    ggml_tensor* c = l.forward(&rctx, x);
    // Adding the outputs gives one root from which all three multiplications are reachable.
    // Counting from each output alone would find one node every time, even if nothing were shared.
    ggml_tensor* sum = ggml_add(h.ctx, ggml_add(h.ctx, a, b), c);
    EXPECT_EQ(bt::graph_count_op(h.ctx, sum, GGML_OP_QUANTIZE_I8_CONVROT), 1);
    // The output is the multiplication node itself, with the bias folded in, so the group size can
    // be read from it directly. With a scale override this no longer holds, and the code below has
    // to search the graph.
    EXPECT_EQ(a->op_params[2], 16);

    // A fresh context with a scale override. The shared quantised input is not used on this route,
    // but the group size must still reach the multiplication, or rotated weights would meet an
    // unrotated input.
    GGMLRunnerContext scaled;
    scaled.ctx                   = h.ctx;
    scaled.linear_scale_override = 0.5f;
    ggml_tensor* y               = l.forward(&scaled, x);
    EXPECT_EQ(bt::graph_count_op(h.ctx, y, GGML_OP_QUANTIZE_I8_CONVROT), 0);
    // Without this flag the loop would pass on a graph that holds no int8 multiplication at all.
    bool found = false;
    ggml_cgraph* gf = ggml_new_graph(h.ctx);
    ggml_build_forward_expand(gf, y);
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        ggml_tensor* n = ggml_graph_node(gf, i);
        if (n->op == GGML_OP_MUL_MAT && n->src[0]->type == GGML_TYPE_I8) {
            found = true;
            EXPECT_EQ(n->op_params[2], 16);
            EXPECT_EQ(n->src[3], nullptr);  // the bias is added after the scale is undone
        }
    }
    EXPECT_TRUE(found);
}

TEST(LinearBlock, Int8Values) {
    for (bool convrot : {false, true}) {
        Graph g;
        String2TensorStorage storage = int8_storage("q", convrot);
        Linear l(64, 4);
        // Weights are written by hand right after init, which works because this context allocates
        // data, unlike the header-only ones.
        l.init(g.ctx(), storage, "q");
        const auto wf = bt::fill(64 * 4, bt::name_seed("q.weight"));
        // Multiplying by 127 fits an int8 as long as the fill stays within -1 to 1. A value of 0.5
        // gives 63.5 and is rounded to the even neighbour, 64.
        for (int i = 0; i < 64 * 4; ++i) static_cast<int8_t*>(l.params["weight"]->data)[i] = (int8_t)std::nearbyint(wf[i] * 127.0f);
        auto sf = bt::fill(4, bt::name_seed("q.weight_scale"));
        // Makes each scale positive and at least 0.001. A fill of -0.5 becomes 0.5 * 0.01 + 0.001
        // = 0.006.
        for (auto& s : sf) s = std::fabs(s) * 0.01f + 0.001f;
        Graph::set(l.params["weight_scale"], sf);
        Graph::set(l.params["bias"], bt::fill(4, bt::name_seed("q.bias")));
        ggml_tensor* y = l.forward(&g.rctx, g.input({64, 3}, 2.0));
        // This graph is built only to inspect the nodes before computing, so an unsupported
        // operation is reported by name instead of failing inside the back end.
        ggml_cgraph* gf = ggml_new_graph(g.ctx());
        ggml_build_forward_expand(gf, y);
        // the int8 kernels have a portable path: every node must run on the CPU
        for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
            ASSERT_TRUE(ggml_backend_supports_op(g.backend(), ggml_graph_node(gf, i))) << ggml_op_desc(ggml_graph_node(gf, i));
        }
        bt::expect_near_all(g.compute(y), bt::golden(convrot ? "linear_i8_rot" : "linear_i8"), 2e-2f,
                            convrot ? "int8 rotated" : "int8");
    }
}

// Encodes one float as an FP8 byte. For 1.5, frexp gives 0.75 and e = 1, so the exponent is 7, the
// mantissa is (1.5 - 1) * 8 = 4 and the byte is 0x3C. Zero needs its own return because it has no
// leading 1 bit, and the formula would give a mantissa of -8.
uint8_t e4m3_bits(float v) {
    // v = k/8 with |k| <= 16: exact in E4M3 (bias 7, 3 mantissa bits).
    if (v == 0.0f) return 0;
    const uint8_t sign = v < 0 ? 0x80 : 0;
    float a            = std::fabs(v);
    int e              = 0;
    float m            = std::frexp(a, &e);  // a = m·2^e, m in [0.5, 1)
    // frexp normalises to [0.5, 1) while the format stores 1.x, so the exponent is one lower
    // before the bias of 7 is added. The smallest non-zero input, 1/8, has e = -2 and gives 4,
    // well inside the normal range.
    int exp            = e - 1 + 7;
    int mant           = (int)std::lround((m * 2.0f - 1.0f) * 8.0f);
    return (uint8_t)(sign | (exp << 3) | mant);
}

TEST(LinearBlock, Fp8WeightGoesThroughBf16) {
    {
        CtxHolder h;
        GGMLRunnerContext rctx;
        rctx.ctx = h.ctx;  // no back end: always cast
        String2TensorStorage storage;
        storage["f8.weight"] = bt::storage_entry("f8.weight", GGML_TYPE_F8_E4M3, {64, 4});
        Linear l(64, 4, false);
        l.init(h.ctx, storage, "f8");
        ggml_tensor* y = l.forward(&rctx, ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 64, 3));
        // The layer has no bias, so the output is the multiplication and its first source is the
        // weight as actually used. A bias would put an addition on top and this access would read
        // something else.
        EXPECT_EQ(y->src[0]->type, GGML_TYPE_BF16);
    }
    Graph g;
    String2TensorStorage storage;
    storage["f8.weight"] = bt::storage_entry("f8.weight", GGML_TYPE_F8_E4M3, {64, 4});
    Linear l(64, 4, false);
    l.init(g.ctx(), storage, "f8");
    const auto wf = bt::fill(64 * 4, bt::name_seed("f8.weight"));
    // Rounds to eighths so that the encoding is exact and the golden need not model FP8 rounding.
    // A fill of 0.3 gives 4.8, rounds to 5 and becomes 0.625, encoded as 0x32.
    for (int i = 0; i < 64 * 4; ++i) static_cast<uint8_t*>(l.params["weight"]->data)[i] = e4m3_bits(std::nearbyint(wf[i] * 16.0f) / 8.0f);
    ggml_tensor* x     = g.input({64, 3}, 2.0);
    // Asks the back end with a throwaway node that is not part of the computed graph. The answer
    // decides which weight type the linear must choose, so the test holds on back ends with and
    // without direct FP8 multiplication.
    const bool direct  = ggml_backend_supports_op(g.backend(), ggml_mul_mat(g.ctx(), l.params["weight"], x));
    ggml_tensor* y     = l.forward(&g.rctx, x);
    ASSERT_EQ(y->src[0]->type, direct ? GGML_TYPE_F8_E4M3 : GGML_TYPE_BF16);
    // the FP8 -> BF16 conversion is portable: the cast node must run on the CPU
    if (!direct) ASSERT_TRUE(ggml_backend_supports_op(g.backend(), y->src[0]));
    bt::expect_near_all(g.compute(y), bt::golden("linear_f8"), 1e-2f, "FP8 linear");
}

// ---------------------------------------------------------------------------------------------

TEST(ConvBlocks, Conv1dAgainstTorch) {
    // F16 and forced F32 weights share the goldens; the 5e-3 tolerance leaves room for F16
    // rounding. The second layer has two groups, so each of its 6 filters sees 2 of the 4 input
    // channels.
    for (bool f32 : {false, true}) {
        Graph g;
        Conv1d c(4, 6, 3, 2, 1, 1, 1, true, f32);
        g.init_block(c, "c1");
        EXPECT_EQ(c.describe(), "Conv1d");
        bt::expect_near_all(g.compute(c.forward(&g.rctx, g.input({9, 4, 2}, 3.0))), bt::golden("conv1d_g1"), 5e-3f,
                            "conv1d");
        Graph g2;
        Conv1d cg(4, 6, 3, 1, 2, 2, 2, true, f32);
        g2.init_block(cg, "c1g");
        bt::expect_near_all(g2.compute(cg.forward(&g2.rctx, g2.input({9, 4, 2}, 3.0))), bt::golden("conv1d_g2"), 5e-3f,
                            "conv1d groups");
    }
}

TEST(ConvBlocks, Conv2dPlainStridedCircularScaledDirect) {
    struct Case {
        const char* golden;
        std::pair<int, int> stride;
        bool cx, cy, direct;
        float scale;
    };
    // The first three rows share a golden: the direct kernel and the 0.25 scale are choices of
    // route and precision and must not change the result. Stride and circular padding do change
    // it, so those rows have their own.
    const Case cases[] = {
        {"conv2d", {1, 1}, false, false, false, 1.0f},          {"conv2d", {1, 1}, false, false, true, 1.0f},
        {"conv2d", {1, 1}, false, false, false, 0.25f},         {"conv2d_s2", {2, 2}, false, false, false, 1.0f},
        {"conv2d_circular", {1, 1}, true, true, false, 1.0f},   {"conv2d_circular_x", {1, 1}, true, false, false, 1.0f},
    };
    for (const Case& c : cases) {
        Graph g;
        Conv2d conv(3, 4, {3, 3}, c.stride, {1, 1}, {1, 1}, true, c.scale);
        g.init_block(conv, "c2");
        EXPECT_EQ(conv.describe(), "Conv2d");
        g.rctx.circular_pad_x = c.cx;
        g.rctx.circular_pad_y = c.cy;
        g.rctx.conv2d_direct  = c.direct;
        bt::expect_near_all(g.compute(conv.forward(&g.rctx, g.input({6, 5, 3, 2}, 4.0))), bt::golden(c.golden), 5e-3f,
                            c.golden);
    }
}

// Logs which hook a block calls, in call order, while leaving the numbers alone: weights come back
// unpatched and forwards run the plain operation. params is shared by the two output hooks, so its
// entries follow the combined order of both.
struct RecordingAdapter : WeightAdapter {
    std::vector<std::string> patched;
    std::vector<std::string> forwarded;
    std::vector<std::string> added;
    std::vector<ForwardParams> params;
    ggml_tensor* patch_weight(ggml_context*, ggml_backend_t, ggml_tensor* w, const std::string& name) override {
        patched.push_back(name);
        return w;
    }
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend_t, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                   const std::string& prefix, const ForwardParams& fp) override {
        forwarded.push_back(prefix);
        params.push_back(fp);
        // The parameter struct serves both operations, and only the part that matches op_type is
        // used. The result must be a real output tensor because the caller goes on building its
        // graph from it.
        if (fp.op_type == ForwardParams::op_type_t::OP_LINEAR) return ggml_ext_linear(ctx, x, w, b, fp.force_prec_f32, fp.scale);
        const auto& c = fp.conv2d;
        return ggml_ext_conv_2d(ctx, x, w, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.direct, c.circular_x, c.circular_y,
                                c.scale);
    }
    ggml_tensor* add_lora_outputs(ggml_context*, ggml_backend_t, ggml_tensor*, ggml_tensor*, ggml_tensor* out,
                                  const std::string& prefix, const ForwardParams& fp) override {
        added.push_back(prefix);
        params.push_back(fp);
        return out;
    }
    size_t extra_graph_nodes() override { return 10240; }
};

TEST(ConvBlocks, GroupedAndDepthwise) {
    {
        Graph g;
        // Two groups split 4 inputs and 6 outputs into 2 inputs and 3 filters each.
        Conv2d_grouped conv(4, 6, 2, {3, 3}, {1, 1}, {1, 1});
        g.init_block(conv, "cg");
        EXPECT_EQ(conv.describe(), "Conv2d_grouped");
        bt::expect_near_all(g.compute(conv.forward(&g.rctx, g.input({5, 5, 4, 1}, 5.0))), bt::golden("conv2d_groups2"),
                            5e-3f, "grouped");
    }
    Graph g;
    // As many groups as input and output channels selects the depthwise path.
    Conv2d_grouped conv(4, 4, 4, {3, 3}, {1, 1}, {1, 1});
    g.init_block(conv, "cd");
    auto adapter          = std::make_shared<RecordingAdapter>();
    g.rctx.weight_adapter = adapter;
    g.rctx.circular_pad_x = true;  // the depthwise path ignores adapters and circular padding
    ggml_tensor* y        = conv.forward(&g.rctx, g.input({5, 5, 4, 1}, 5.0));
    EXPECT_TRUE(adapter->forwarded.empty());
    EXPECT_TRUE(adapter->patched.empty());
    bt::expect_near_all(g.compute(y), bt::golden("conv2d_depthwise"), 5e-3f, "depthwise");
}

TEST(ConvBlocks, Conv3dAgainstTorch) {
    for (bool im2col_f32 : {false, true}) {
        // All four combinations of im2col type and direct kernel must meet the same golden. The
        // input's last extent holds the 2 channels, as ggml's 3D convolution folds channels and
        // batch into the fourth dimension.
        for (bool direct : {false, true}) {
            Graph g;
            Conv3d conv(2, 3, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, true, im2col_f32);
            g.init_block(conv, "c3");
            g.rctx.conv3d_direct = direct;
            bt::expect_near_all(g.compute(conv.forward(&g.rctx, g.input({5, 5, 4, 2}, 6.0))), bt::golden("conv3d"),
                                5e-3f, "conv3d");
        }
    }
}

TEST(ConvBlocks, AdapterReceivesNamesAndSettings) {
    CtxHolder h;
    auto adapter = std::make_shared<RecordingAdapter>();
    GGMLRunnerContext rctx;
    rctx.ctx            = h.ctx;
    rctx.weight_adapter = adapter;
    rctx.circular_pad_y = true;
    rctx.conv2d_direct  = true;

    Linear l(8, 4, true, false, true);
    l.init(h.ctx, {}, "m.lin");
    l.forward(&rctx, ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 8, 2));
    // Kernel, stride and padding differ per axis on purpose. The block takes height first and the
    // adapter gets width first, so stride {2, 1} must arrive as s0 = 1 and s1 = 2; equal values
    // would hide a swap.
    Conv2d c(3, 4, {3, 1}, {2, 1}, {1, 0});
    c.init(h.ctx, {}, "m.conv");
    c.forward(&rctx, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 8, 8, 3, 1));
    Conv3d c3(2, 2, {3, 1, 1}, {1, 1, 1}, {1, 0, 0});
    c3.init(h.ctx, {}, "m.c3");
    c3.forward(&rctx, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 4, 4, 4, 2));
    LayerNorm ln(8);
    ln.init(h.ctx, {}, "m.ln");
    ln.forward(&rctx, ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 8, 2));

    // Linear and 2D convolution hand the whole operation to the adapter with a prefix that ends in
    // a dot. The 3D convolution and the layer norm only ask for patched tensors, by full name and
    // weight before bias.
    EXPECT_EQ(adapter->forwarded, (std::vector<std::string>{"m.lin.", "m.conv."}));
    ASSERT_EQ(adapter->params.size(), 2u);
    EXPECT_EQ(adapter->params[0].op_type, WeightAdapter::ForwardParams::op_type_t::OP_LINEAR);
    EXPECT_TRUE(adapter->params[0].force_prec_f32);
    const auto& cp = adapter->params[1];
    EXPECT_EQ(cp.op_type, WeightAdapter::ForwardParams::op_type_t::OP_CONV2D);
    EXPECT_EQ(cp.conv2d.s0, 1);  // width first
    EXPECT_EQ(cp.conv2d.s1, 2);
    EXPECT_EQ(cp.conv2d.p0, 0);
    EXPECT_EQ(cp.conv2d.p1, 1);
    EXPECT_TRUE(cp.conv2d.direct);
    EXPECT_FALSE(cp.conv2d.circular_x);
    EXPECT_TRUE(cp.conv2d.circular_y);
    EXPECT_EQ(adapter->patched,
              (std::vector<std::string>{"m.c3.weight", "m.c3.bias", "m.ln.weight", "m.ln.bias"}));

    // With a weight scale the adapter adds its outputs and the bias is patched.
    adapter->patched.clear();
    String2TensorStorage storage;
    storage["s.weight_scale"] = bt::storage_entry("s.weight_scale", GGML_TYPE_F32, {4});
    // The scaled weight itself must not be patched: the adapter adds its contribution to the
    // output instead, so "s.bias" is the single patched name.
    Linear s(8, 4);
    s.init(h.ctx, storage, "s");
    s.forward(&rctx, ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 8, 2));
    EXPECT_EQ(adapter->added, (std::vector<std::string>{"s."}));
    EXPECT_EQ(adapter->patched, (std::vector<std::string>{"s.bias"}));
}

// ---------------------------------------------------------------------------------------------

TEST(NormBlocks, AgainstTorch) {
    {
        Graph g;
        LayerNorm ln(8);
        g.init_block(ln, "ln");
        bt::expect_near_all(g.compute(ln.forward(&g.rctx, g.input({8, 3, 2}, 7.0))), bt::golden("layer_norm"), 1e-5f,
                            "layer norm");
    }
    {
        Graph g;
        LayerNorm ln(8, 1e-5f, false, true);
        g.init_block(ln, "ln");
        // With the affine part off the block must own no parameters, or loading would look for
        // tensors that a model does not have.
        EXPECT_TRUE(ln.params.empty());
        bt::expect_near_all(g.compute(ln.forward(&g.rctx, g.input({8, 3, 2}, 7.0))), bt::golden("layer_norm_plain"),
                            1e-5f, "layer norm without affine");
    }
    {
        Graph g;
        GroupNorm gn(2, 4, 1e-6f);
        g.init_block(gn, "gn");
        bt::expect_near_all(g.compute(gn.forward(&g.rctx, g.input({3, 3, 4, 2}, 8.0))), bt::golden("group_norm"),
                            1e-5f, "group norm");
    }
    {
        Graph g;
        RMSNorm rms(8, 1e-6f);
        g.init_block(rms, "rms");
        bt::expect_near_all(g.compute(rms.forward(&g.rctx, g.input({8, 3, 2}, 7.0))), bt::golden("rms_norm"), 1e-5f,
                            "rms norm");
    }
}

TEST(EmbeddingBlock, GathersRows) {
    Graph g;
    Embedding e(4, 10);
    g.init_block(e, "emb");
    ggml_tensor* ids = g.new_tensor(GGML_TYPE_I32, {3, 2});
    // Covers the first row, the last row and a repeated index. At position 1 the id is 9, so
    // outputs 4 to 7 must equal weights 36 to 39, the last of the 40.
    const int32_t idv[6] = {0, 9, 3, 3, 1, 7};
    for (int i = 0; i < 6; ++i) static_cast<int32_t*>(ids->data)[i] = idv[i];
    ggml_tensor* y = e.forward(&g.rctx, ids);
    EXPECT_EQ(extents(y), (std::vector<int64_t>{4, 3, 2}));
    const auto out = g.compute(y);
    const auto w   = bt::fill(40, bt::name_seed("emb.weight"));
    // Gathering copies rows without arithmetic, so the comparison needs no wider tolerance.
    for (int t = 0; t < 6; ++t)
        for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(out[t * 4 + c], w[idv[t] * 4 + c]);
}

TEST(PerceptronBlocks, AgainstTorch) {
    {
        Graph g;
        FeedForward ff(8, 6, 2, FeedForward::Activation::GEGLU);
        g.init_block(ff, "ff");
        bt::expect_near_all(g.compute(ff.forward(&g.rctx, g.input({8, 3, 2}, 9.0))), bt::golden("ff_geglu"), 1e-4f,
                            "feed-forward GEGLU");
    }
    {
        Graph g;
        FeedForward ff(8, 6, 2, FeedForward::Activation::GELU, true);
        g.init_block(ff, "ffg");
        // The precision flag must reach the final linear, and the values alone cannot show it
        // because the scale cancels out. The cast is unchecked, so "net.2" has to stay a Linear.
        EXPECT_FLOAT_EQ(std::static_pointer_cast<Linear>(ff.blocks["net.2"])->scale, 1.0f / 128.0f);
        bt::expect_near_all(g.compute(ff.forward(&g.rctx, g.input({8, 3, 2}, 9.0))), bt::golden("ff_gelu"), 1e-4f,
                            "feed-forward GELU, 1/128 precision scale");
    }
    {
        Graph g;
        Mlp mlp(8, 12, 6);
        g.init_block(mlp, "mlp");
        bt::expect_near_all(g.compute(mlp.forward(&g.rctx, g.input({8, 3, 2}, 9.0))), bt::golden("mlp"), 1e-4f, "mlp");
    }
    CtxHolder h;
    // With only the input width given, hidden and output widths both default to it, so both layers
    // are 8 by 8.
    Mlp square(8);
    square.init(h.ctx, {}, "m");
    EXPECT_EQ(extents(square.blocks["fc1"]->params["weight"]), (std::vector<int64_t>{8, 8}));
    EXPECT_EQ(extents(square.blocks["fc2"]->params["weight"]), (std::vector<int64_t>{8, 8}));
}

TEST(AttentionBlock, AgainstTorchOnEveryRoute) {
    struct Route {
        bool sage;
        bool flash;
    };
    for (Route r : {Route{false, false}, Route{true, false}}) {
        for (const char* which : {"mha", "mha_mask", "mha_fused"}) {
            Graph g;
            const bool fused = std::string(which) == "mha_fused";
            MultiheadAttention mha(16, 2, true, true, fused);
            // The fused layer has its own name because its weights have another layout and golden.
            // The plain and masked cases share "attn" and thus the same weights, so only the mask
            // tells them apart.
            g.init_block(mha, fused ? "fattn" : "attn");
            g.rctx.use_sage_attention = r.sage;
            ggml_tensor* mask         = nullptr;
            // A causal mask that is added to the attention scores: query q may see keys up to q.
            // Row 1 is 0, 0 and then three times minus infinity, which softmax turns into zero
            // weight. Its side of 5 matches the sequence length of the input.
            if (std::string(which) == "mha_mask") {
                mask = g.new_tensor(GGML_TYPE_F32, {5, 5});
                for (int q = 0; q < 5; ++q)
                    for (int k = 0; k < 5; ++k) static_cast<float*>(mask->data)[q * 5 + k] = k > q ? -INFINITY : 0.0f;
            }
            ggml_tensor* y = mha.forward(&g.rctx, g.input({16, 5, 2}, 10.0), mask);
            // Requesting the other attention route must not change the result, so both share the
            // goldens.
            bt::expect_near_all(g.compute(y), bt::golden(which), 2e-3f, which);
        }
    }
}

}  // namespace
