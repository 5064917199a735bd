// Block tree: parameter names, shapes and types, walks and memory accounting.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/block_test_util.h"
#include "model/common/attention.h"
#include "model/common/block.h"
#include "model/common/conv.h"
#include "model/common/embedding.h"
#include "model/common/feed_forward.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace {

using bt::CtxHolder;
using bt::extents;

// A small tree that mixes the naming cases: a child whose key holds a dot, children that own
// children, a leaf norm and embedding, and a parameter on the root itself. Children are put in the
// map by the constructor because init walks whatever is there at that moment.
struct TinyTree : GGMLBlock {
    TinyTree() {
        blocks["net.0"] = std::make_shared<GELU>(4, 8);
        blocks["norm"]  = std::make_shared<LayerNorm>(4);
        blocks["emb"]   = std::make_shared<Embedding>(4, 10);
        blocks["attn"]  = std::make_shared<MultiheadAttention>(4, 2, true, false, true);
    }
    // Adds the root's own tensor only. The key carries no prefix; the base class supplies it,
    // which is how the walk arrives at "ff.scale_shift_table".
    void init_params(ggml_context* ctx, const String2TensorStorage&, std::string) override {
        params["scale_shift_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    }
};

TEST(BlockTree, NamesShapesAndWalks) {
    CtxHolder h;
    TinyTree tree;
    tree.init(h.ctx, {}, "ff");
    std::map<std::string, ggml_tensor*> tensors;
    tree.collect_param_tensors(tensors, "ff");
    // Listed in sorted order, because the std::map is iterated by key and compared with this list
    // by index; a new entry must go in its sorted place. The width-4 attention keeps query, key
    // and value in one in_proj of 3 · 4 = 12 outputs, hence {4, 12} and a bias of 12.
    const std::vector<std::pair<std::string, std::vector<int64_t>>> expected = {
        {"ff.attn.in_proj.bias", {12}},  {"ff.attn.in_proj.weight", {4, 12}}, {"ff.attn.out_proj.weight", {4, 4}},
        {"ff.emb.weight", {4, 10}},      {"ff.net.0.proj.bias", {8}},        {"ff.net.0.proj.weight", {4, 8}},
        {"ff.norm.bias", {4}},           {"ff.norm.weight", {4}},             {"ff.scale_shift_table", {4, 2}},
    };
    // Fatal on purpose: the loop below indexes expected[i] without a bound, so a longer map would
    // read past its end.
    ASSERT_EQ(tensors.size(), expected.size());
    size_t i = 0;
    for (const auto& [name, tensor] : tensors) {
        EXPECT_EQ(name, expected[i].first);
        EXPECT_EQ(extents(tensor), expected[i].second) << name;
        // The name is kept twice, as the map key and on the tensor, and the two must agree.
        EXPECT_STREQ(ggml_get_name(tensor), name.c_str());
        ++i;
    }
    // The same walk again gives the same map; a second tree joins it without clearing.
    auto again = tensors;
    tree.collect_param_tensors(again, "ff");
    // The values are pointers, so equality means the very same tensors were found, not tensors
    // with equal contents.
    EXPECT_EQ(again, tensors);
    Linear other(4, 4);
    other.init(h.ctx, {}, "other");
    other.collect_param_tensors(again, "other");
    // A default Linear owns a weight and a bias, hence two more entries.
    EXPECT_EQ(again.size(), tensors.size() + 2);

    std::map<ggml_tensor*, ggml_op> ops;
    tree.collect_param_ops(ops);
    // Fatal, since begin() of an empty map must not be dereferenced. The embedding's weight is the
    // single entry because it is read by row lookup; the Linear further down reports nothing.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops.begin()->first, tensors["ff.emb.weight"]);
    EXPECT_EQ(ops.begin()->second, GGML_OP_GET_ROWS);
    std::map<ggml_tensor*, ggml_op> none;
    other.collect_param_ops(none);
    EXPECT_TRUE(none.empty());

    std::vector<GGMLBlock*> all;
    tree.collect_blocks(all);
    EXPECT_EQ(all.size(), 8u);  // root, GELU + proj, norm, emb, attn + in_proj + out_proj
    // The walk puts a parent before its children, so the root comes first.
    EXPECT_EQ(all.front(), &tree);
}

// An empty prefix must not leave a leading dot, as in ".norm.weight". The dot in "net.0" belongs
// to one key of the child map and is not a level of its own.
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
    // The context gets 1 MiB, while the weight below would need 4096 · 4096 · 4 bytes = 64 MiB, so
    // data placed in it could not fit.
    CtxHolder h(true, size_t{1} << 20);
    Linear big(4096, 4096, true);
    big.init(h.ctx, {}, "big");
    // Elements, not bytes: 16,777,216 weights and 4,096 biases. The next check multiplies both by
    // the 4 bytes of an F32.
    EXPECT_EQ(big.get_params_num(), 4096 * 4096 + 4096);
    EXPECT_EQ(big.get_params_mem_size(), size_t{4096} * 4096 * 4 + 4096 * 4);
    EXPECT_LT(ggml_used_mem(h.ctx), size_t{1} << 20);  // headers, no data

    String2TensorStorage storage;
    // The key is the init prefix, a dot and the parameter name; through it the layer takes its
    // Q8_0 type from the catalogue.
    storage["q.weight"] = bt::storage_entry("q.weight", GGML_TYPE_Q8_0, {64, 8});
    Linear q(64, 8, false);
    q.init(h.ctx, storage, "q");
    // That makes 544 bytes, against 64 · 8 · 4 = 2048 had the weight fallen back to F32.
    EXPECT_EQ(q.get_params_mem_size(), size_t{8} * 2 * 34);  // two Q8_0 blocks of 34 bytes per row
}

TEST(BlockTree, FindPrefixedTensorStorage) {
    String2TensorStorage storage;
    storage["model.diffusion_model.x_embedder.proj.weight"] =
        bt::storage_entry("model.diffusion_model.x_embedder.proj.weight", GGML_TYPE_F16, {2, 2, 16, 64});
    // The lookup joins prefix and name with a dot. With the empty prefix the short name is
    // searched as it stands, and since the catalogue holds the long one the result is null, as for
    // a name that is absent.
    const std::string prefix = "model.diffusion_model";
    const TensorStorage* ts  = find_prefixed_tensor_storage({storage, prefix}, "x_embedder.proj.weight");
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->ne[3], 64);
    const std::string empty;
    EXPECT_EQ(find_prefixed_tensor_storage({storage, empty}, "x_embedder.proj.weight"), nullptr);
    EXPECT_EQ(find_prefixed_tensor_storage({storage, prefix}, "absent"), nullptr);
}

// Each row builds a block, offers it a stored type and perhaps a conversion type, and checks the
// type its weight is created with.
TEST(BlockTree, ParameterTypeRules) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<GGMLBlock>()> make;
        ggml_type stored;  // GGML_TYPE_COUNT: absent from the catalogue
        // GGML_TYPE_COUNT here means that no conversion is requested, so the stored type is the
        // candidate.
        ggml_type convert;
        ggml_type expected;
    };
    auto lin = [](int64_t in, bool force = false) {
        // Captured by value: the returned factory runs after this call has ended, when references
        // to the arguments would dangle. The cast gives all factories the same return type.
        return [=] { return std::static_pointer_cast<GGMLBlock>(std::make_shared<Linear>(in, 4, false, force)); };
    };
    auto emb  = [](int64_t width = 256) {
        return [=] { return std::static_pointer_cast<GGMLBlock>(std::make_shared<Embedding>(width, 4)); };
    };
    auto c1d  = [](int kernel = 1) {
        return [=] { return std::static_pointer_cast<GGMLBlock>(std::make_shared<Conv1d>(256, 4, kernel)); };
    };
    auto c2d  = [] { return std::static_pointer_cast<GGMLBlock>(std::make_shared<Conv2d>(256, 4, std::pair{1, 1})); };
    // Q4_K and Q6_K pack 256 elements to a block: 1024 is 4 blocks, but 1000 leaves 232 over and
    // falls back to the default. That default is F32 for linear and embedding, F16 for
    // convolutions. A conv weight's first extent is its kernel, so a kernel of 3 cannot hold Q8_0
    // blocks of 32.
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
            // The stored shape stays {256, 4} even for the row of width 1000. As 256 would divide
            // evenly, the F32 expected there shows that the block's own width decides.
            TensorStorage ts  = bt::storage_entry("b.weight", c.stored, {256, 4});
            ts.expected_type  = c.convert;
            storage["b.weight"] = ts;
        }
        auto block = c.make();
        block->init(h.ctx, storage, "b");
        EXPECT_EQ(block->params["weight"]->type, c.expected) << c.what;
    }
}

}  // namespace
