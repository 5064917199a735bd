// The SD3 MMDiT: configuration detection from stored tensor names and shapes, the joint blocks
// (query/key norms, the pre-only last block, the MMDiT-X second self-attention) and the patch
// embedding with the cropped position table against the PyTorch reference
// (tools/gen_mmdit_goldens.py), graph-cut marks with a skip list, the refusals of calls the
// network cannot run, and whole denoising calls through the runner on two small networks.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/dit_embedders.h"
#include "model/diffusion/mmdit.h"
#include "support/block_test_util.h"
#include "support/dit_fixture.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace {

// Most tests start from a catalogue of tensor names and extents, either written out in the test or
// read from a fixture, and let detect_mmdit_config turn it into a configuration from which the
// network is built. Tests that compare numbers then fill the weights and inputs by a fixed rule,
// compute, and hold the result against stored records, so kScale and the input numbers must stay
// in step with those records. Tests of structure read only tensor names, extents, types or graph
// node names and compute nothing. Network bundles backend, weights and runner for whole calls, and
// kCases holds the two calls that several tests repeat by different routes.
const std::string kPrefix = "model.diffusion_model";
// Passed to every init_scaled and fill_runner call below. The stored results belong to this value,
// so changing it means making the golden files again.
constexpr float kScale    = 0.25f;

// The file is parsed on the first call and kept for the life of the process, which keeps the
// returned references valid. An unknown name records a failure and yields an empty vector instead
// of stopping, so the caller's comparison still has something to refer to.
const std::vector<float>& golden(const std::string& name) {
    static const auto table = load_golden_records<float>("mmdit/blocks_golden.txt");
    auto it = table.find(name);
    if (it == table.end()) {
        ADD_FAILURE() << "no golden " << name;
        static const std::vector<float> empty;
        return empty;
    }
    return it->second;
}

// Entries go in in the order given, and that order matters: several rows of the detection test
// expect a result that depends on which tensor is met first or last.
String2TensorStorage storage(const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries) {
    String2TensorStorage map;
    for (const auto& [name, ne] : entries) {
        const std::string full = kPrefix + "." + name;
        map[full]              = bt::storage_entry(full, GGML_TYPE_F16, ne);
    }
    return map;
}

// Gives the same tail and extents to blocks 0 to count - 1, so the highest block index present is
// count - 1 and detection should see count blocks.
std::vector<std::pair<std::string, std::vector<int64_t>>> blocks_with(int count, const std::string& tail,
                                                                     std::vector<int64_t> ne) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> out;
    for (int i = 0; i < count; ++i) out.emplace_back("joint_blocks." + std::to_string(i) + "." + tail, ne);
    return out;
}

TEST(MMDiTConfigTest, DetectionFromTensorNames) {
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> stored;
        // pos_max is the side of the square position grid and pos_len its number of rows, kept
        // apart because a stored table may have a length that is no square. For the defaults, 192
        // * 192 = 36864.
        int64_t layers, x_layers, hidden, pos_max, pos_len, in_ch, out_ch, context, context_embed, adm;
        int patch;
        const char* qk_norm;
    };
    // Takes the first list by value and appends the second, so the entries of a stay ahead of
    // those of b in the catalogue.
    auto concat = [](std::vector<std::pair<std::string, std::vector<int64_t>>> a,
                     const std::vector<std::pair<std::string, std::vector<int64_t>>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Worked numbers: 38 blocks give a width of 38 * 64 = 2432 and 30 give 1920, while 12 leave
    // the minimum of 24 blocks and 24 * 64 = 1536. The final layer's 64 outputs divided by the
    // squared patch size give the channels: 64 / 16 = 4 once patch size 4 is known, but 64 / 4 =
    // 16 when the final layer comes first. A table of 100 rows gives side 10; one of 99 changes
    // the length and leaves the side at 192. Blocks with attn2 and no table select 384 * 384 =
    // 147456.
    const Row rows[] = {
        {"empty catalogue: defaults", {}, 24, 0, 1536, 192, 36864, 16, 16, 4096, 1536, 2048, 2, ""},
        {"SD3.5 large",
         concat({{"x_embedder.proj.weight", {2, 2, 16, 2432}}, {"pos_embed", {2432, 36864, 1}}},
                blocks_with(38, "x_block.attn.qkv.weight", {2432, 7296})),
         38, 0, 2432, 192, 36864, 16, 16, 4096, 2432, 2048, 2, ""},
        {"MMDiT-X without a position table",
         concat(blocks_with(13, "x_block.attn2.qkv.weight", {1536, 4608}),
                blocks_with(24, "context_block.attn.qkv.weight", {1536, 4608})),
         24, 13, 1536, 384, 147456, 16, 16, 4096, 1536, 2048, 2, ""},
        {"weights only: rms", blocks_with(2, "x_block.attn.ln_q.weight", {64}), 24, 0, 1536, 192, 36864, 16, 16,
         4096, 1536, 2048, 2, "rms"},
        {"a bias last: ln",
         {{"joint_blocks.0.x_block.attn.ln_k.weight", {64}}, {"joint_blocks.0.x_block.attn.ln_k.bias", {64}}}, 24,
         0, 1536, 192, 36864, 16, 16, 4096, 1536, 2048, 2, "ln"},
        {"a weight last: rms",
         {{"joint_blocks.0.x_block.attn.ln_k.bias", {64}}, {"joint_blocks.1.x_block.attn.ln_k.weight", {64}}}, 24,
         0, 1536, 192, 36864, 16, 16, 4096, 1536, 2048, 2, "rms"},
        {"12 blocks stay 24, width from the block count", blocks_with(12, "x_block.attn.qkv.weight", {64, 192}), 24,
         0, 1536, 192, 36864, 16, 16, 4096, 1536, 2048, 2, ""},
        {"30 blocks and no width: 64 per block", blocks_with(30, "x_block.attn.qkv.weight", {64, 192}), 30, 0, 1920,
         192, 36864, 16, 16, 4096, 1920, 2048, 2, ""},
        {"embedders, context and final layer",
         {{"x_embedder.proj.weight", {4, 4, 8, 96}},
          {"y_embedder.mlp.0.weight", {48, 96}},
          {"context_embedder.weight", {40, 80}},
          {"final_layer.linear.weight", {96, 64}},
          {"pos_embed", {96, 100, 1}}},
         24, 0, 96, 10, 100, 8, 4, 40, 80, 48, 4, ""},
        {"final layer before the patch embedding uses patch 2",
         {{"final_layer.linear.weight", {96, 64}}, {"x_embedder.proj.weight", {4, 4, 8, 96}}}, 24, 0, 96, 192, 36864,
         8, 16, 4096, 96, 2048, 4, ""},
        // A GGUF catalogue holds the table without its trailing extent of 1.
        {"a two-dimensional position table", {{"pos_embed", {96, 64}}}, 24, 0, 96, 8, 64, 16, 16, 4096, 96, 2048, 2, ""},
        {"a position table that is not square", {{"pos_embed", {96, 99, 1}}}, 24, 0, 96, 192, 99, 16, 16, 4096, 96,
         2048, 2, ""},
        {"other dimension counts are ignored",
         {{"x_embedder.proj.weight", {2, 16, 96}}, {"context_embedder.weight", {40}}, {"pos_embed", {96, 64, 1, 1}}}, 24,
         0, 1536, 192, 36864, 16, 16, 4096, 1536, 2048, 2, ""},
    };
    for (const auto& r : rows) {
        String2TensorStorage map = storage(r.stored);
        // Block number 90 and the attn2 in this name would raise both layer counts to 91 if
        // detection looked at names without checking the prefix, so every row also tests the
        // filter.
        const std::string outside = "text_encoders.joint_blocks.90.attn2.weight";  // not under the prefix
        map[outside]              = bt::storage_entry(outside, GGML_TYPE_F16, {8});
        const MMDiTConfig c       = detect_mmdit_config(map, kPrefix);
        EXPECT_EQ(c.num_layers, r.layers) << r.what;
        EXPECT_EQ(c.num_mmdit_x_layers, r.x_layers) << r.what;
        EXPECT_EQ(c.hidden_size, r.hidden) << r.what;
        EXPECT_EQ(c.pos_embed_max_size, r.pos_max) << r.what;
        EXPECT_EQ(c.pos_embed_len, r.pos_len) << r.what;
        EXPECT_EQ(c.in_channels, r.in_ch) << r.what;
        EXPECT_EQ(c.out_channels, r.out_ch) << r.what;
        EXPECT_EQ(c.context_size, r.context) << r.what;
        EXPECT_EQ(c.context_embed_dim, r.context_embed) << r.what;
        EXPECT_EQ(c.adm_in_channels, r.adm) << r.what;
        EXPECT_EQ(c.patch_size, r.patch) << r.what;
        EXPECT_EQ(c.qk_norm, r.qk_norm) << r.what;
    }
}

TEST(MMDiTConfigTest, DebugLineOnlyWhenSomethingWasRead) {
    {
        // The inner scope ends this capture before the next one starts, so the lines of the two
        // calls stay apart.
        LogCapture log;
        detect_mmdit_config({}, kPrefix);
        EXPECT_FALSE(log.contains("mmdit:", SD_LOG_DEBUG));
    }
    LogCapture log;
    // Two blocks do not lower the count: the line still reports 24 layers, and only the norm
    // differs from the defaults.
    detect_mmdit_config(storage(blocks_with(2, "x_block.attn.ln_q.weight", {64})), kPrefix);
    EXPECT_TRUE(log.contains("mmdit: num_layers = 24, num_mmdit_x_layers = 0, hidden_size = 1536, patch_size = 2, "
                             "in_channels = 16, out_channels = 16, context_size = 4096, adm_in_channels = 2048, "
                             "qk_norm = rms",
                             SD_LOG_DEBUG));
    LogCapture none;
    // The empty qk_norm string is printed as the word none, which keeps the line readable when the
    // catalogue has no norm tensors.
    detect_mmdit_config(storage({{"pos_embed", {96, 64, 1}}}), kPrefix);
    EXPECT_TRUE(none.contains("qk_norm = none", SD_LOG_DEBUG));
}

// The published sizes: the tree built from the detected configuration holds exactly the tensors of
// the reference module (tools/gen_mmdit_goldens.py), with their extents.
TEST(MMDiTLayoutTest, PublishedSizesMatchTheReferenceTensorLists) {
    struct Row {
        const char* file;
        size_t count;
        int64_t layers, x_layers, hidden, pos_max;
        const char* qk_norm;
    };
    // The three files cover the cases that differ in structure: no norms, norms with 13 second
    // self-attentions and the larger 384 grid, and 38 wide blocks without a second self-attention.
    const Row rows[] = {{"sd3_medium_tensors.txt", 491, 24, 0, 1536, 192, ""},
                        {"sd35_medium_tensors.txt", 665, 24, 13, 1536, 384, "rms"},
                        {"sd35_large_tensors.txt", 923, 38, 0, 2432, 192, "rms"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        const dit_test::Fixture f = dit_test::read_fixture(std::string("mmdit/") + r.file);
        // Checks the fixture before the network, so a shortened list fails here instead of making
        // the comparison below weaker.
        ASSERT_EQ(f.tensors.size(), r.count);
        const String2TensorStorage map = f.catalogue(GGML_TYPE_F16);
        const MMDiTConfig c            = detect_mmdit_config(map, kPrefix);
        EXPECT_EQ(c.num_layers, r.layers);
        EXPECT_EQ(c.num_mmdit_x_layers, r.x_layers);
        EXPECT_EQ(c.hidden_size, r.hidden);
        EXPECT_EQ(c.pos_embed_max_size, r.pos_max);
        EXPECT_EQ(c.qk_norm, r.qk_norm);
        EXPECT_EQ(c.context_size, 4096);
        EXPECT_EQ(c.adm_in_channels, 2048);
        MMDiT net(c);
        // These 16 MiB cannot hold the weights, as the position table of the large model alone has
        // 2432 * 36864 elements. The context carries tensor descriptions only, which is enough to
        // compare names and extents.
        bt::CtxHolder h(true, size_t{16} << 20);
        net.init(h.ctx, map, kPrefix);
        std::map<std::string, ggml_tensor*> tensors;
        net.collect_param_tensors(tensors, kPrefix);
        // Together with the lookup of each listed name below, the equal count rules out extra
        // tensors as well as missing ones.
        EXPECT_EQ(tensors.size(), r.count);
        for (const auto& [name, ne] : f.tensors) {
            auto it = tensors.find(name);
            ASSERT_NE(it, tensors.end()) << "missing " << name;
            // The reference lists the position table with a last extent of 1, which the extents
            // read back from ggml do not show. Trailing ones are dropped before comparing, but one
            // extent is kept, so a list of {1} does not become empty.
            std::vector<int64_t> want = ne;
            while (want.size() > 1 && want.back() == 1) want.pop_back();
            EXPECT_EQ(bt::extents(it->second), want) << name;
        }
    }
}

TEST(MMDiTLayoutTest, BlockTreeFollowsTheConfiguration) {
    // The layer count stays at its default of 24, which is also the number of heads, so a width of
    // 96 gives 4 features per head. That is the length expected of the query norm's bias below.
    MMDiTConfig c;
    c.hidden_size        = 96;
    c.context_embed_dim  = 96;
    c.num_mmdit_x_layers = 2;
    // A negative width means there is no pooled vector, and the tree then has no y_embedder.
    c.adm_in_channels    = -1;
    c.qk_norm            = "ln";
    c.pos_embed_max_size = 8;
    c.pos_embed_len      = 64;
    MMDiT net(c);
    bt::CtxHolder h(true, size_t{64} << 20);
    net.init(h.ctx, {}, kPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    net.collect_param_tensors(tensors, kPrefix);
    // Returns an empty list for a tensor that does not exist, so the checks for empty() below are
    // checks for absence.
    auto ne = [&](const std::string& name) {
        auto it = tensors.find(kPrefix + "." + name);
        return it == tensors.end() ? std::vector<int64_t>{} : bt::extents(it->second);
    };
    EXPECT_EQ(ne("pos_embed"), (std::vector<int64_t>{96, 64}));
    // The modulation layer produces shift, scale and gate for each branch of a block: two branches
    // need 6 * 96 values, and the second self-attention in blocks 0 and 1 adds three more for 9 *
    // 96. The context side of the last block has only a shift and a scale, hence 2 * 96.
    EXPECT_EQ(ne("joint_blocks.1.x_block.adaLN_modulation.1.weight"), (std::vector<int64_t>{96, 9 * 96}));
    EXPECT_EQ(ne("joint_blocks.2.x_block.adaLN_modulation.1.weight"), (std::vector<int64_t>{96, 6 * 96}));
    EXPECT_EQ(ne("joint_blocks.1.x_block.attn2.ln_q.bias"), (std::vector<int64_t>{4}));
    EXPECT_TRUE(ne("joint_blocks.2.x_block.attn2.qkv.weight").empty());
    EXPECT_TRUE(ne("joint_blocks.1.context_block.attn2.qkv.weight").empty());
    EXPECT_EQ(ne("joint_blocks.23.context_block.adaLN_modulation.1.weight"), (std::vector<int64_t>{96, 2 * 96}));
    EXPECT_TRUE(ne("joint_blocks.23.context_block.attn.proj.weight").empty());
    EXPECT_TRUE(ne("joint_blocks.23.context_block.mlp.fc1.weight").empty());
    EXPECT_EQ(ne("joint_blocks.23.x_block.mlp.fc1.weight"), (std::vector<int64_t>{96, 384}));
    EXPECT_TRUE(ne("y_embedder.mlp.0.weight").empty());
    // 64 outputs are one patch of 2 * 2 positions with 16 channels each.
    EXPECT_EQ(ne("final_layer.linear.weight"), (std::vector<int64_t>{96, 64}));
    // The embedder, text and final projections keep F32 weights; the others take the file's type.
    String2TensorStorage q8;
    for (const char* name : {"context_embedder.weight", "final_layer.linear.weight", "joint_blocks.0.x_block.attn.qkv.weight"}) {
        const std::string full = kPrefix + "." + name;
        // Only the type of these entries matters here; their extents are not those of the real
        // tensors, as the final layer's {96, 64} above shows. A first extent of 96 is a multiple
        // of the 32 values in a Q8_0 block, so the type is valid for it.
        q8[full]               = bt::storage_entry(full, GGML_TYPE_Q8_0, {96, 96});
    }
    MMDiT quant(c);
    quant.init(h.ctx, q8, kPrefix);
    // Both networks use the same tensor names, so the map is emptied to make sure that the types
    // read below belong to quant and not to net.
    tensors.clear();
    quant.collect_param_tensors(tensors, kPrefix);
    EXPECT_EQ(tensors.at(kPrefix + ".context_embedder.weight")->type, GGML_TYPE_F32);
    EXPECT_EQ(tensors.at(kPrefix + ".final_layer.linear.weight")->type, GGML_TYPE_F32);
    EXPECT_EQ(tensors.at(kPrefix + ".joint_blocks.0.x_block.attn.qkv.weight")->type, GGML_TYPE_Q8_0);
}

TEST(MMDiTBlockTest, JointBlocksMatchTorch) {
    struct Row {
        const char* name;
        const char* qk_norm;
        bool pre_only, self_attn;
    };
    // One row for each shape of block: joint attention with both streams carried on, the last
    // block whose context stream ends in the attention, and the block with a second self-attention
    // on the image stream. The first two also cover the two kinds of norm.
    const Row rows[] = {{"joint_rms", "rms", false, false}, {"joint_last_ln", "ln", true, false},
                        {"joint_x", "", false, true}};
    for (const auto& r : rows) {
        bt::Graph g;
        JointBlock jb(32, 4, 4.0f, r.qk_norm, true, r.pre_only, r.self_attn);
        dit_test::init_scaled(g, jb, "jb", kScale);
        // The context has 3 tokens and x has 6, so a mix-up of the two streams when the joint
        // attention output is split shows in the extents. The last argument sets the contents of
        // each input and must match what the golden records were made with.
        ggml_tensor* context = g.input({32, 3, 2}, 5.0);
        ggml_tensor* x       = g.input({32, 6, 2}, 6.0);
        ggml_tensor* c       = g.input({32, 2}, 7.0);
        auto [context_out, x_out] = jb.forward(&g.rctx, context, x, c);
        // A pre-only block returns a null context. Asserting this first keeps the later steps from
        // looking for a context record that such a row does not have.
        ASSERT_EQ(context_out == nullptr, r.pre_only) << r.name;
        EXPECT_EQ(bt::extents(x_out), (std::vector<int64_t>{32, 6, 2})) << r.name;
        bt::expect_near_all(g.compute(x_out), golden(std::string(r.name) + "_x"), 1e-4f, r.name);
        if (context_out != nullptr) {
            EXPECT_EQ(bt::extents(context_out), (std::vector<int64_t>{32, 3, 2})) << r.name;
            bt::expect_near_all(g.compute(context_out), golden(std::string(r.name) + "_context"), 1e-4f, r.name);
        }
    }
}

TEST(MMDiTBlockDeathTest, InternalInvariants) {
    bt::CtxHolder h;
    DismantledBlock pre_only(32, 4, 4.0f, "", true, true, false);
    pre_only.init(h.ctx, {}, "b");
    GGMLRunnerContext rctx;
    rctx.ctx       = h.ctx;
    ggml_tensor* a = ggml_new_tensor_3d(h.ctx, GGML_TYPE_F32, 32, 3, 1);
    // A pre-only block has no output projection or MLP, so running the second half of the block on
    // it must abort. EXPECT_DEATH runs the call in a child process and matches the text of the
    // failed condition, so this process goes on to the next case.
    EXPECT_DEATH(pre_only.post_attention(&rctx, a, nullptr, {}), "!pre_only");
    DismantledBlock plain(32, 4, 4.0f, "", true, false, false);
    plain.init(h.ctx, {}, "b");
    ggml_tensor* gate = ggml_new_tensor_3d(h.ctx, GGML_TYPE_F32, 32, 1, 1);
    DismantledBlock::Prepared p;
    // The third argument below is a second attention output, which a block built without self_attn
    // cannot use. The saved entries are filled with real tensors, so the call does not depend on
    // null ones.
    p.saved = {a, gate, gate, gate, gate};
    EXPECT_DEATH(plain.post_attention(&rctx, a, a, p), "self_attn");
}

// A small network of the fixtures on the CPU, or on a test device when `device` is set.
struct Network {
    // Kept after construction because the tests read the expected output from it.
    dit_test::Fixture fixture;
    String2TensorStorage map;
    bool device;
    ggml_backend_t backend;
    // Shared with the runner and also handed to fill_runner, so both work with the same manager.
    std::shared_ptr<graph_test::RecordingManager> manager = std::make_shared<graph_test::RecordingManager>();
    std::unique_ptr<MMDiTRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    // Members are initialised in the order they are declared, so the fixture is read before the
    // backend is opened; the body then derives the catalogue, builds the runner from it and fills
    // the weights last, since filling needs the runner's tensors.
    explicit Network(const std::string& file, bool device = false)
        : fixture(dit_test::read_fixture("mmdit/" + file)),
          device(device),
          backend(device ? ggml_backend_dev_init(graph_test::test_gpu_device(0), nullptr)
                         : ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)) {
        map    = fixture.catalogue();
        runner = std::make_unique<MMDiTRunner>(backend, map, kPrefix, manager);
        runner->conv2d_direct = true;  // F32 patch convolution
        // The returned buffer belongs to this struct, which frees it in the destructor.
        buffer = dit_test::fill_runner(*runner, backend, *manager, kPrefix, kScale);
    }
    // The order is needed: the runner goes first while its weights and backend still exist, then
    // the buffer, and last the backend that the buffer was allocated from. The unique_ptr member
    // rules out copies, so nothing is freed twice.
    ~Network() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

// Height and width are in latent positions, not patches, and the tests build tensors with width
// first, as ggml orders extents.
struct ForwardCase {
    const char* file;
    int64_t batch, height, width, tokens;
    std::vector<float> timesteps;
    bool pooled;
    std::vector<int32_t> skip;
    const char* config_line;
};

// The sizes are odd on purpose of the padding: 7 x 9 rounds up to 4 x 5 patches, or 20 tokens, and
// 6 x 5 to 3 x 3, or 9. The first case also has a batch of 2 with a different timestep for each
// latent.
const ForwardCase kCases[] = {
    {"mmdit_golden_sd3.txt", 2, 7, 9, 5, {1.0f, 500.0f}, true, {},
     "mmdit: num_layers = 24, num_mmdit_x_layers = 0, hidden_size = 96, patch_size = 2, in_channels = 16, "
     "out_channels = 16, context_size = 40, adm_in_channels = 48, qk_norm = none"},
    // Layer-norm query/key norms, the second self-attention in blocks 0 and 1, no pooled vector, and a
    // skip list whose repeated, too large and negative entries leave out block 3 only.
    {"mmdit_golden_sd35x.txt", 1, 6, 5, 4, {250.0f}, false, {3, 3, 40, -1},
     "mmdit: num_layers = 24, num_mmdit_x_layers = 2, hidden_size = 96, patch_size = 2, in_channels = 16, "
     "out_channels = 16, context_size = 40, adm_in_channels = 48, qk_norm = ln"},
};

TEST(MMDiTRunnerTest, PatchEmbeddingWithCroppedPositionsMatchesTorch) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        const dit_test::Fixture f = dit_test::read_fixture(std::string("mmdit/") + c.file);
        const MMDiTConfig config  = detect_mmdit_config(f.catalogue(), kPrefix);
        bt::Graph g(size_t{256} << 20);
        g.rctx.conv2d_direct = true;
        MMDiT net(config);
        dit_test::init_scaled(g, net, kPrefix, kScale);
        const sd::Tensor<float> xv = dit_test::value({c.width, c.height, 16, c.batch}, 1.0);
        ggml_tensor* x             = g.new_tensor(GGML_TYPE_F32, xv.shape());
        bt::Graph::set(x, xv.values());
        // Calls the embedder without the rest of the network, so an error in the patch convolution
        // or the crop shows here before it is hidden behind 24 blocks. The cast is unchecked and
        // relies on x_embedder being a PatchEmbed.
        ggml_tensor* tokens = std::static_pointer_cast<PatchEmbed>(net.blocks.at("x_embedder"))->forward(&g.rctx, x);
        ggml_tensor* pos    = net.cropped_pos_embed(&g.rctx, c.height, c.width);
        // Adding 1 before halving rounds odd sizes up: a height of 7 gives 4 patch rows.
        const int64_t grid  = ((c.height + 1) / 2) * ((c.width + 1) / 2);
        EXPECT_EQ(bt::extents(pos), (std::vector<int64_t>{96, grid}));
        // The position table has no batch extent, and ggml_add repeats its second operand over the
        // first, so the tokens must come first.
        bt::expect_near_all(g.compute(ggml_add(g.ctx(), tokens, pos)), f.record("tokens"), 1e-4f, "tokens");
    }
}

TEST(MMDiTRunnerTest, CropOfAnOddLatentIsCentred) {
    // 129 x 97 latent of the 192-grid: 65 x 49 patches from rows 71..119 and columns 63..127.
    MMDiTConfig c;
    c.hidden_size = 24;  // one feature per head; features 0 and 1 hold each table row's grid position
    MMDiT net(c);
    bt::Graph g(size_t{128} << 20);
    net.init(g.ctx(), {}, "m");
    std::vector<float> table(static_cast<size_t>(24 * 192 * 192), 0.0f);
    // Each table row stores its own grid row in feature 0 and its column in feature 1, so the
    // output tells directly which rows the crop took. Small whole numbers are exact in float,
    // which allows the comparisons with EXPECT_EQ below.
    for (int64_t r = 0; r < 192; ++r)
        for (int64_t col = 0; col < 192; ++col) {
            table[static_cast<size_t>((r * 192 + col) * 24)]     = static_cast<float>(r);
            table[static_cast<size_t>((r * 192 + col) * 24 + 1)] = static_cast<float>(col);
        }
    bt::Graph::set(net.params.at("pos_embed"), table);
    // Height comes before width here. The crop starts at (192 - 49) / 2 = 71 for rows and (192 -
    // 65) / 2 = 63 for columns, both halves rounded down.
    const auto got = g.compute(net.cropped_pos_embed(&g.rctx, 97, 129));
    ASSERT_EQ(got.size(), size_t{24 * 65 * 49});
    auto at = [&](int64_t token, int k) { return got[static_cast<size_t>(token * 24 + k)]; };
    EXPECT_EQ(at(0, 0), 71.0f);
    EXPECT_EQ(at(0, 1), 63.0f);
    // Tokens run along the width first: token 64 ends the first row of 65, and token 65 starts the
    // next row at column 63 again.
    EXPECT_EQ(at(64, 0), 71.0f);
    EXPECT_EQ(at(64, 1), 127.0f);
    EXPECT_EQ(at(65, 0), 72.0f);
    EXPECT_EQ(at(65, 1), 63.0f);
    EXPECT_EQ(at(65 * 49 - 1, 0), 119.0f);
    EXPECT_EQ(at(65 * 49 - 1, 1), 127.0f);
}

TEST(MMDiTRunnerTest, DenoisingCallMatchesTorch) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        // Must exist before the network, because the configuration line is logged while the runner
        // is being built.
        LogCapture log;
        Network n(c.file);
        EXPECT_TRUE(log.contains(c.config_line, SD_LOG_DEBUG)) << c.config_line;
        dit_test::expect_same_tensors(*n.runner, n.fixture, kPrefix);
        // The numbers 1.0, 2.0 and 3.0 for latent, context and pooled vector are the same in every
        // test that compares with the fixture's records.
        const sd::Tensor<float> x  = dit_test::value({c.width, c.height, 16, c.batch}, 1.0);
        const sd::Tensor<float> ts(c.timesteps);
        const sd::Tensor<float> context = dit_test::value({40, c.tokens, c.batch}, 2.0);
        const sd::Tensor<float> y       = dit_test::value({48, c.batch}, 3.0);
        // The parameters hold pointers to the local tensors, which therefore have to live until
        // the last compute call.
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &ts;
        p.context   = &context;
        p.pooled    = c.pooled ? &y : nullptr;
        MMDiTExtra extra;
        extra.skip_layers = c.skip.empty() ? nullptr : &c.skip;
        p.extra           = extra;
        // The second pass reuses the runner, so it checks that neither the thread count nor an
        // earlier call changes the result.
        for (int threads : {1, 4}) {
            const sd::Tensor<float> out = n.runner->compute(threads, p);
            EXPECT_EQ(n.runner->last_status, 0);
            ASSERT_EQ(out.shape(), (std::vector<int64_t>{c.width, c.height, 16, c.batch}));
            bt::expect_near_all(out.values(), n.fixture.record("output"), 1e-4f, c.file);
        }
        // A warning fails the test even when the numbers match, so a call that works only with
        // complaints does not pass.
        for (const auto& l : log.lines()) {
            if (l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
        }
    }
}

// Under a graph budget far below its weights the network runs in segments cut at its marks, on a
// device, with the same result.
TEST(MMDiTRunnerTest, SegmentedRunMatchesTorch) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        Network n(c.file, true);
        // Has to be set before compute, which plans the segments under this budget of 6 MiB.
        n.runner->max_graph_vram_bytes = size_t{6} << 20;
        const sd::Tensor<float> x       = dit_test::value({c.width, c.height, 16, c.batch}, 1.0);
        const sd::Tensor<float> ts(c.timesteps);
        const sd::Tensor<float> context = dit_test::value({40, c.tokens, c.batch}, 2.0);
        const sd::Tensor<float> y       = c.pooled ? dit_test::value({48, c.batch}, 3.0) : sd::Tensor<float>();
        // This overload takes tensors directly, and an empty tensor stands for an input that is
        // not given, where DiffusionParams uses a null pointer.
        const sd::Tensor<float> out     = n.runner->compute(2, x, ts, context, y, c.skip);
        ASSERT_FALSE(out.empty()) << n.runner->last_status;
        // Without this check a run in one piece would also pass, and the cut marks would go
        // untested.
        EXPECT_GT(n.runner->reported_segment_count, 1u);
        bt::expect_near_all(out.values(), n.fixture.record("output"), 1e-4f, "segmented");
    }
}

// The flash-attention route (F16 keys and values on the CPU) stays near the reference.
TEST(MMDiTRunnerTest, FlashAttentionRouteStaysNearTorch) {
    // The second case has both the joint attention and the second self-attention, so both take the
    // flash route.
    const ForwardCase& c = kCases[1];
    Network n(c.file);
    n.runner->use_flash_attention = true;
    const sd::Tensor<float> x       = dit_test::value({c.width, c.height, 16, c.batch}, 1.0);
    const sd::Tensor<float> ts(c.timesteps);
    const sd::Tensor<float> context = dit_test::value({40, c.tokens, c.batch}, 2.0);
    const sd::Tensor<float> out     = n.runner->compute(2, x, ts, context, sd::Tensor<float>(), c.skip);
    ASSERT_FALSE(out.empty());
    // The tolerance is ten times that of the other runs, because F16 keys and values lose
    // precision.
    bt::expect_near_all(out.values(), n.fixture.record("output"), 1e-3f, "flash attention");
}

TEST(MMDiTRunnerTest, CallsTheNetworkCannotRunFailWithAnError) {
    Network n("mmdit_golden_sd3.txt");
    const sd::Tensor<float> ts(std::vector<float>{500.0f});
    const sd::Tensor<float> context = dit_test::value({40, 5, 1}, 2.0);
    struct Row {
        std::vector<int64_t> x;
        bool with_context;
        const char* error;
    };
    // Each side of the grid is checked separately: a 17 x 2 latent makes only 9 patches, far fewer
    // than the 64 table rows, but is 9 wide where the table covers 8.
    const Row rows[] = {
        {{8, 8, 16, 1}, false, "mmdit: the joint blocks need the text context"},
        {{16, 17, 16, 1}, true, "mmdit: a 16x17 latent makes a 8x9 patch grid; the position table covers at most 8x8"},
        {{17, 2, 16, 1}, true, "patch grid"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        const sd::Tensor<float> x = dit_test::value(r.x, 1.0);
        const sd::Tensor<float> out =
            n.runner->compute(1, x, ts, r.with_context ? context : sd::Tensor<float>(), sd::Tensor<float>(), {});
        // A refused call returns an empty tensor and logs the reason; it neither throws nor
        // aborts, so the same runner serves all rows.
        EXPECT_TRUE(out.empty()) << r.error;
        EXPECT_TRUE(log.contains(r.error, SD_LOG_ERROR)) << r.error;
    }
    // Inputs of other widths or batches than the network's.
    struct Mismatch {
        std::vector<int64_t> x, context, y;
        const char* error;
    };
    // An empty y means that no pooled vector is passed. Each message is matched as a part of the
    // logged line, so rows may name just the piece that concerns them.
    const Mismatch mismatches[] = {
        {{8, 8, 4, 1}, {40, 5, 1}, {}, "mmdit: the network takes 16 latent channels and 40-wide text features, got 4 and 40"},
        {{8, 8, 16, 1}, {32, 5, 1}, {}, "got 16 and 32"},
        {{8, 8, 16, 2}, {40, 5, 1}, {}, "must come one per latent of the batch of 2"},
        {{8, 8, 16, 1}, {40, 5, 1}, {47, 1}, "the pooled vector 48 wide"},
        {{8, 8, 16, 2}, {40, 5, 2}, {48, 1}, "the pooled vector 48 wide"},
    };
    for (const auto& m : mismatches) {
        LogCapture log;
        const sd::Tensor<float> out = n.runner->compute(1, dit_test::value(m.x, 1.0), ts, dit_test::value(m.context, 2.0),
                                                        m.y.empty() ? sd::Tensor<float>() : dit_test::value(m.y, 3.0), {});
        EXPECT_TRUE(out.empty()) << m.error;
        EXPECT_TRUE(log.contains(m.error, SD_LOG_ERROR)) << m.error;
    }
    // The largest grid the table covers runs.
    const sd::Tensor<float> x = dit_test::value({16, 15, 16, 1}, 1.0);
    EXPECT_EQ(n.runner->compute(1, x, ts, context, sd::Tensor<float>(), {}).shape(),
              (std::vector<int64_t>{16, 15, 16, 1}));
    // A stored table that is not a square grid is refused at the call.
    String2TensorStorage odd = n.map;
    odd[kPrefix + ".pos_embed"] = bt::storage_entry(kPrefix + ".pos_embed", GGML_TYPE_F32, {96, 63, 1});
    // Building the runner succeeds, since the length is only checked when a crop is needed. It
    // borrows the backend of n and, being declared later, is destroyed before it.
    MMDiTRunner bad(n.backend, odd, kPrefix, n.manager);
    LogCapture log;
    EXPECT_TRUE(bad.compute(1, x, ts, context, sd::Tensor<float>(), {}).empty());
    EXPECT_TRUE(log.contains("mmdit: the position table of 63 rows is not a square grid", SD_LOG_ERROR));
}

// Builds the graph of one forward pass without computing it and returns the names that follow the
// cut prefix. The latent of 4 x 4 is 2 x 2 patches, and the null argument means no pooled vector,
// so the configuration must not require one.
std::set<std::string> cut_marks(MMDiT& net, const std::vector<int32_t>& skip) {
    bt::CtxHolder h(true, size_t{64} << 20);
    net.init(h.ctx, {}, kPrefix);
    GGMLRunnerContext rctx;
    rctx.ctx           = h.ctx;
    ggml_tensor* x     = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 4, 4, 16, 1);
    ggml_tensor* t     = ggml_new_tensor_1d(h.ctx, GGML_TYPE_F32, 1);
    ggml_tensor* ctx   = ggml_new_tensor_3d(h.ctx, GGML_TYPE_F32, 40, 2, 1);
    ggml_tensor* out   = net.forward(&rctx, x, t, nullptr, ctx, skip);
    // The default ggml graph holds 2048 nodes and aborts when it overflows, so 24 blocks get an
    // explicit capacity.
    ggml_cgraph* gf    = ggml_new_graph_custom(h.ctx, 20000, false);
    // Only nodes that the output depends on enter the graph, so a mark on an unused result would
    // not be found.
    ggml_build_forward_expand(gf, out);
    std::set<std::string> names;
    const std::string mark = "ggml_runner_cut:";
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const std::string name = ggml_get_name(ggml_graph_node(gf, i));
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (name.rfind(mark, 0) == 0) names.insert(name.substr(mark.size()));
    }
    return names;
}

TEST(MMDiTForwardTest, CutMarksAndSkippedBlocks) {
    MMDiTConfig c;
    c.hidden_size        = 48;
    c.context_embed_dim  = 48;
    c.context_size       = 40;
    c.adm_in_channels    = -1;
    c.pos_embed_max_size = 4;
    c.pos_embed_len      = 16;
    MMDiT net(c);
    // Of the skip entries only 3 names a block; 40 and -1 lie outside 0 to 23, and the repeated 3
    // has no further effect.
    const std::set<std::string> marks = cut_marks(net, {3, 3, 40, -1});
    for (const char* want : {"mmdit.prelude|x|", "mmdit.prelude|c|", "mmdit.prelude|context|",
                             "mmdit.joint_blocks.0|x|", "mmdit.joint_blocks.0|context|", "mmdit.joint_blocks.22|context|",
                             "mmdit.joint_blocks.23|x|"}) {
        EXPECT_TRUE(marks.count(want)) << want;
    }
    for (const char* absent : {"mmdit.joint_blocks.3|x|", "mmdit.joint_blocks.3|context|",
                               "mmdit.joint_blocks.23|context|"}) {
        EXPECT_FALSE(marks.count(absent)) << absent;
    }
    // Three marks come from the prelude, two from each of the 22 blocks that are neither skipped
    // nor last, and one from the last block, which has no context output: 48 in all.
    EXPECT_EQ(marks.size(), 3u + 2u * 22u + 1u);
}

TEST(MMDiTLayoutTest, WidthsThatDoNotSplitIntoHeadsAreRefused) {
    MMDiTConfig c;
    // 100 / 24 leaves a remainder of 4, so the heads would not get equal shares.
    c.hidden_size = 100;  // 24 heads
    EXPECT_THROW(MMDiT{c}, std::invalid_argument);
    // Back to a valid width, so that the patch size of 0 is the only reason left to refuse.
    c.hidden_size = 96;
    c.patch_size  = 0;
    EXPECT_THROW(MMDiT{c}, std::invalid_argument);
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    // Here the width of 100 is read from the stored patch embedding, which shows that the same
    // refusal reaches a caller who only supplies a catalogue.
    EXPECT_THROW(MMDiTRunner(backend, storage({{"x_embedder.proj.weight", {2, 2, 16, 100}}}), kPrefix, nullptr),
                 std::invalid_argument);
    ggml_backend_free(backend);
}

TEST(MMDiTRunnerDeathTest, MissingInputsOrAnotherFamilyRecordStop) {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    {
        MMDiTRunner runner(backend, storage({{"pos_embed", {96, 64, 1}}}), kPrefix,
                           std::make_shared<graph_test::RecordingManager>());
        EXPECT_EQ(runner.describe(), "mmdit");
        const sd::Tensor<float> x = dit_test::value({8, 8, 16, 1}, 1.0);
        // The inputs are filled in one after another, so each call gets past the earlier checks
        // and stops at the next one: latent, timesteps, then the extra record.
        DiffusionParams p;
        EXPECT_DEATH(runner.compute(1, p), "diffusion_params.x != nullptr");
        p.x = &x;
        EXPECT_DEATH(runner.compute(1, p), "diffusion_params.timesteps != nullptr");
        // Any non-null tensor will do, because the call stops at the extra record before timesteps
        // are used.
        p.timesteps = &x;
        // The record of another network family is present but of the wrong type, and must be
        // refused just like a missing one.
        p.extra     = UNetExtraParams{};
        EXPECT_DEATH(runner.compute(1, p), "extra != nullptr");
    }
    // The runner's scope has ended by now, so nothing uses the backend any more.
    ggml_backend_free(backend);
}

}  // namespace
