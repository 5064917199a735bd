// The UNet: parameter layouts of the full-size kinds against lists written from the published
// architecture, configuration detection from stored tensors, the tiny and pruned block trees,
// graph-cut points, and one denoising call through the runner against the PyTorch reference on
// small configurations of SD 1.x, 2.x, XL and SVD (tools/gen_unet_goldens.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/residual_block.h"
#include "model/diffusion/unet.h"
#include "model/diffusion/unet_transformer.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace {

// Given without a trailing dot, because the code that joins it to a block or tensor name adds the
// dot. PrefixedLookup below shows that a prefix ending in a dot finds nothing.
const std::string kPrefix = "model.diffusion_model";

// One parsed text file. A tensor line holds a name followed by its extents in ggml order,
// fastest-varying first, so a linear weight reads inputs then outputs. The layout lists use only
// tensors; the golden files also carry output.
struct Fixture {
    std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;  // in file order
    std::vector<float> output;
};

// A file that cannot be opened records a failure but still returns an empty fixture, since the
// function returns a value and so cannot use ASSERT. Callers have to compare counts before they
// trust the contents.
Fixture read_fixture(const std::string& file) {
    Fixture f;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/unet/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name;
        ls >> name;
        // The word output is reserved: the number after it is a count of values, not an extent, so
        // the line must not reach the tensor branch below.
        if (name == "output") {
            size_t n = 0;
            ls >> n;
            f.output.resize(n);
            for (auto& v : f.output) ls >> v;
            continue;
        }
        std::vector<int64_t> ne;
        int64_t d = 0;
        while (ls >> d) ne.push_back(d);
        f.tensors.emplace_back(name, ne);
    }
    return f;
}

// Only names and shapes come from the file, and every entry is declared F32. This is enough for
// detection and for building blocks; the parameter values are written separately by the test that
// needs them.
String2TensorStorage catalogue(const Fixture& f) {
    String2TensorStorage map;
    for (const auto& [name, ne] : f.tensors) map[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
    return map;
}

// Builds the parameters of a block tree and returns name to shape. init has to run before the
// collection, because it creates the tensors in ctx. The shapes are copied out, so the result does
// not depend on the context afterwards. Passing stored tensors lets the layout follow them instead
// of the defaults.
std::map<std::string, std::vector<int64_t>> block_tensors(UnetModelBlock& unet, ggml_context* ctx,
                                                          const String2TensorStorage& storage = {}) {
    unet.init(ctx, storage, kPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    unet.collect_param_tensors(tensors, kPrefix);
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& [name, t] : tensors) {
        // ggml_n_dims drops trailing extents of 1, so a tensor of {320, 1, 1, 1} is reported as
        // {320}, while a 1x1 convolution weight {1, 1, 320, 320} keeps all four. Expected lists
        // must be written in the same reduced form.
        std::vector<int64_t> ne(t->ne, t->ne + ggml_n_dims(t));
        out[name] = ne;
    }
    return out;
}

struct LayoutCase {
    const char* file;
    SDVersion version;
    // Expected number of tensors, checked against both the list file and the built tree, so a
    // truncated list cannot pass unnoticed.
    size_t count;
};

TEST(UnetLayoutTest, DefaultKindsMatchThePublishedTensorLists) {
    const LayoutCase cases[] = {{"sd1_unet_tensors.txt", VERSION_SD1, 686},
                                {"sd2_unet_tensors.txt", VERSION_SD2, 686},
                                {"sdxl_unet_tensors.txt", VERSION_SDXL, 1680}};
    for (const auto& c : cases) {
        const Fixture want = read_fixture(c.file);
        ASSERT_EQ(want.tensors.size(), c.count) << c.file;
        bt::CtxHolder h(true, size_t{64} << 20);
        UnetModelBlock unet(detect_unet_config({}, kPrefix, c.version));
        const auto got = block_tensors(unet, h.ctx);
        EXPECT_EQ(got.size(), c.count) << c.file;
        // The loop only looks for listed names in the tree. Together with the equal counts above
        // it also rules out extra parameters, provided the names in the file are distinct.
        for (const auto& [name, ne] : want.tensors) {
            auto it = got.find(name);
            ASSERT_NE(it, got.end()) << c.file << ": missing " << name;
            EXPECT_EQ(it->second, ne) << c.file << ": " << name;
        }
    }
    // Spot checks of the layouts' differences.
    bt::CtxHolder h(true, size_t{64} << 20);
    UnetModelBlock sd2(detect_unet_config({}, kPrefix, VERSION_SD2));
    UnetModelBlock sdxl(detect_unet_config({}, kPrefix, VERSION_SDXL));
    const auto t2  = block_tensors(sd2, h.ctx);
    const auto txl = block_tensors(sdxl, h.ctx);
    // Two extents mean a linear projection; a convolutional one would have four. The next check
    // reads as 1024 text features in, 320 channels out.
    EXPECT_EQ(t2.at(kPrefix + ".input_blocks.1.1.proj_in.weight"), (std::vector<int64_t>{320, 320}));
    EXPECT_EQ(t2.at(kPrefix + ".input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight"),
              (std::vector<int64_t>{1024, 320}));
    // The label embedding takes the 2816-wide vector condition to the 1280-wide time embedding.
    // The checks after it show a depth of at least ten at the third level, since index 9 exists,
    // and no transformer at the first level.
    EXPECT_EQ(txl.at(kPrefix + ".label_emb.0.0.weight"), (std::vector<int64_t>{2816, 1280}));
    EXPECT_TRUE(txl.count(kPrefix + ".input_blocks.7.1.transformer_blocks.9.ff.net.2.weight"));
    EXPECT_FALSE(txl.count(kPrefix + ".input_blocks.1.1.norm.weight"));
    // The upsampler's convolution sits in slot 2 because slot 0 is the residual block and slot 1
    // the transformer. Without a transformer it would move to slot 1, as output_blocks.2.1 does
    // for SD 1.x in the next test.
    EXPECT_EQ(txl.at(kPrefix + ".output_blocks.2.2.conv.weight"), (std::vector<int64_t>{3, 3, 1280, 1280}));
}

struct TreeCase {
    SDVersion version;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// Removed blocks leave gaps in the numbering instead of shifting later ones. In the tiny kind
// input_blocks.2 is gone but the downsampler is still input_blocks.3, and output_blocks.5.2 exists
// although output_blocks.5.0 does not. Renumbering would make the stored tensor names miss their
// blocks.
TEST(UnetLayoutTest, TinyAndPrunedKindsKeepTheFileNumbering) {
    const TreeCase cases[] = {
        {VERSION_SD1,
         {"input_blocks.3.0", "input_blocks.11.0", "middle_block.1", "output_blocks.2.1", "output_blocks.5.2",
          "output_blocks.8.2", "output_blocks.11.1"},
         {"label_emb.0.0", "input_blocks.12.0", "output_blocks.11.2", "input_blocks.10.1"}},
        {VERSION_SD1_TINY_UNET,
         {"input_blocks.1.1", "input_blocks.3.0", "input_blocks.4.1", "input_blocks.6.0", "input_blocks.7.1",
          "output_blocks.0.1", "output_blocks.1.1", "output_blocks.2.1", "output_blocks.3.1", "output_blocks.4.1",
          "output_blocks.5.2", "output_blocks.6.1", "output_blocks.7.1"},
         {"middle_block.0", "input_blocks.2.0", "input_blocks.5.0", "output_blocks.2.0", "output_blocks.5.0",
          "output_blocks.8.0"}},
        {VERSION_SDXL_SSD1B, {"middle_block.0", "label_emb.0.2"}, {"middle_block.1", "middle_block.2"}},
        {VERSION_SDXL_VEGA, {"middle_block.0"}, {"middle_block.1", "middle_block.2"}},
    };
    // The constructor alone fills blocks, so no ggml context is needed here. Its keys are relative
    // to the UNet and do not contain kPrefix.
    for (const auto& c : cases) {
        UnetModelBlock unet(detect_unet_config({}, kPrefix, c.version));
        for (const auto& name : c.present) EXPECT_TRUE(unet.blocks.count(name)) << c.version << " " << name;
        for (const auto& name : c.absent) EXPECT_FALSE(unet.blocks.count(name)) << c.version << " " << name;
    }
}

// The cast is unchecked: name must refer to a spatial transformer, otherwise the read is
// undefined. A missing name throws from at().
int64_t depth_of(UnetModelBlock& unet, const std::string& name) {
    return std::static_pointer_cast<SpatialTransformer>(unet.blocks.at(name))->depth;
}

TEST(UnetLayoutTest, PrunedKindsTransformerDepths) {
    UnetModelBlock ssd1b(detect_unet_config({}, kPrefix, VERSION_SDXL_SSD1B));
    EXPECT_EQ(depth_of(ssd1b, "input_blocks.7.1"), 4);
    EXPECT_EQ(depth_of(ssd1b, "input_blocks.8.1"), 4);
    // Depths for output_blocks.0 to 2 and 3 to 5 in file order. They differ inside one level, 4,
    // 4, 10 for the first, so a single depth per level cannot describe the decoder of this kind.
    const int64_t up2[] = {4, 4, 10}, up1[] = {2, 1, 1};
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(depth_of(ssd1b, "output_blocks." + std::to_string(j) + ".1"), up2[j]) << j;
        EXPECT_EQ(depth_of(ssd1b, "output_blocks." + std::to_string(3 + j) + ".1"), up1[j]) << j;
    }
    UnetModelBlock vega(detect_unet_config({}, kPrefix, VERSION_SDXL_VEGA));
    // With two residual blocks per level, input_blocks.1 and 2 form level 0, 3 downsamples, 4 and
    // 5 form level 1, 6 downsamples, and 7 starts level 2. The per-level depths {1, 1, 2}
    // therefore give 1 at block 4 and 2 at block 7.
    EXPECT_EQ(depth_of(vega, "input_blocks.4.1"), 1);
    EXPECT_EQ(depth_of(vega, "input_blocks.7.1"), 2);

    // Heads times head width has to equal the channels at each level. This kind uses one head of
    // 320 at the 320-channel level, but ten heads of 64 at the 640-channel level, so neither
    // number is constant over the network.
    UnetModelBlock sdxs(detect_unet_config({}, kPrefix, VERSION_SDXS_09));
    auto one = std::static_pointer_cast<SpatialTransformer>(sdxs.blocks.at("input_blocks.1.1"));
    EXPECT_EQ(one->n_head, 1);
    EXPECT_EQ(one->d_head, 320);
    auto attn1 = std::static_pointer_cast<CrossAttention>(one->blocks.at("transformer_blocks.0")->blocks.at("attn1"));
    // attn1 is self-attention, so its input has 320 channels, yet its key and value projections
    // expect 1024. context_dim reports the padded width, not the width of the tensor passed in;
    // WideKeyValueInputIsZeroExtended covers the padding itself.
    EXPECT_TRUE(attn1->wide_kv_input);
    EXPECT_EQ(attn1->context_dim, 1024);
    auto wide = std::static_pointer_cast<SpatialTransformer>(sdxs.blocks.at("input_blocks.4.1"));
    EXPECT_EQ(wide->d_head, 64);
    EXPECT_EQ(wide->n_head, 10);
}

TEST(UnetLayoutTest, VideoKindBuildsVideoBlocks) {
    // The dynamic casts return null when the block is of another type, so they test which class
    // was built under a name that both families share. The SD 1.x checks below confirm that the
    // image kind does not get the video classes.
    UnetModelBlock svd(detect_unet_config({}, kPrefix, VERSION_SVD));
    EXPECT_TRUE(std::dynamic_pointer_cast<VideoResBlock>(svd.blocks.at("input_blocks.1.0")));
    EXPECT_TRUE(std::dynamic_pointer_cast<VideoResBlock>(svd.blocks.at("middle_block.2")));
    EXPECT_TRUE(std::dynamic_pointer_cast<SpatialVideoTransformer>(svd.blocks.at("output_blocks.11.1")));
    EXPECT_TRUE(svd.blocks.count("label_emb.0.0"));
    UnetModelBlock sd1(detect_unet_config({}, kPrefix, VERSION_SD1));
    EXPECT_FALSE(std::dynamic_pointer_cast<VideoResBlock>(sd1.blocks.at("input_blocks.1.0")));
    EXPECT_FALSE(std::dynamic_pointer_cast<SpatialVideoTransformer>(sd1.blocks.at("input_blocks.1.1")));
}

// Motion modules are switched on by stored names, not by the kind. One tensor under motion_module
// is enough to build the whole set for the down and up levels, while the middle module needs a
// name of its own and stays absent here.
TEST(UnetLayoutTest, MotionModulesAndOddHeads) {
    String2TensorStorage motion;
    const std::string mm = kPrefix + ".motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight";
    motion[mm]           = bt::storage_entry(mm, GGML_TYPE_F16, {320, 320});
    const UNetConfig c   = detect_unet_config(motion, kPrefix, VERSION_SD1);
    EXPECT_TRUE(c.has_motion_module);
    EXPECT_FALSE(c.has_mid_motion_module);
    UnetModelBlock unet(c);
    ASSERT_TRUE(unet.blocks.count("motion_module"));
    const auto& modules = unet.blocks.at("motion_module")->blocks;
    EXPECT_EQ(modules.size(), 20u);  // 4 levels x 2 down, 4 x 3 up, no middle module
    EXPECT_TRUE(modules.count("up_blocks.3.motion_modules.2"));
    EXPECT_FALSE(modules.count("mid_block.motion_modules.0"));
    EXPECT_FALSE(UnetModelBlock(detect_unet_config({}, kPrefix, VERSION_SD1)).blocks.count("motion_module"));
    // Heads that do not divide the channels.
    UNetConfig odd     = detect_unet_config({}, kPrefix, VERSION_SD2);
    odd.model_channels = 32;
    // The braces matter: with parentheses the statement would declare a new variable called odd
    // instead of constructing a block from the config. The check is in the constructor, so no init
    // call is needed to reach it.
    EXPECT_THROW(UnetModelBlock{odd}, std::invalid_argument);
}

// One detection case. Names in stored are written without the prefix, which the loop adds, and
// what labels the failure messages. The last six fields are the full expected result, so values
// that the stored tensors do not touch are checked too.
struct DetectCase {
    const char* what;
    SDVersion version;
    std::vector<std::pair<std::string, std::vector<int64_t>>> stored;
    int in_channels, model_channels, time_embed_dim, context_dim, adm_in_channels, out_channels;
};

TEST(UnetConfigTest, StoredTensorsOverrideTheKind) {
    // How extents map to fields: an input convolution {3, 3, 4, 32} gives 4 input and 32 model
    // channels, and the time embedding follows as 4 x 32 = 128 unless time_embed.0 says otherwise,
    // as with {32, 96} giving 96. A label embedding {768, 512} sets both the vector width 768 and
    // the time embedding 512. For the text width the four-extent to_k is skipped, 1024 is taken,
    // and the later 2048 is not considered.
    const DetectCase cases[] = {
        {"sdxl inpaint input", VERSION_SDXL, {{"input_blocks.0.0.weight", {3, 3, 9, 320}}}, 9, 320, 1280, 2048, 2816, 4},
        {"no time_embed: 4x channels", VERSION_SD1, {{"input_blocks.0.0.weight", {3, 3, 4, 32}}}, 4, 32, 128, 768,
         2816, 4},
        {"time_embed wins", VERSION_SD1,
         {{"input_blocks.0.0.weight", {3, 3, 4, 32}}, {"time_embed.0.weight", {32, 96}}}, 4, 32, 96, 768, 2816, 4},
        {"label embedding", VERSION_SDXL, {{"label_emb.0.0.weight", {768, 512}}}, 4, 320, 512, 2048, 768, 4},
        {"out conv", VERSION_SD1, {{"out.2.weight", {3, 3, 320, 8}}}, 4, 320, 1280, 768, 2816, 8},
        {"odd dimension counts ignored", VERSION_SD1,
         {{"input_blocks.0.0.weight", {3, 9, 320}}, {"time_embed.0.weight", {320}}, {"out.2.weight", {8}}}, 4, 320,
         1280, 768, 2816, 4},
        {"first 2-d attn2.to_k", VERSION_SD1,
         {{"input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", {1, 1, 512, 320}},
          {"input_blocks.2.1.transformer_blocks.0.attn2.to_k.weight", {1024, 320}},
          {"input_blocks.4.1.transformer_blocks.0.attn2.to_k.weight", {2048, 320}}},
         4, 320, 1280, 1024, 2816, 4},
    };
    for (const auto& c : cases) {
        String2TensorStorage map;
        // Its 4096 appears in no expected row, so a search that ignored the prefix would show up
        // as a wrong context_dim.
        const std::string other = "cond_stage_model.x.attn2.to_k.weight";  // outside the prefix
        map[other]              = bt::storage_entry(other, GGML_TYPE_F32, {4096, 320});
        for (const auto& [name, ne] : c.stored) {
            map[kPrefix + "." + name] = bt::storage_entry(kPrefix + "." + name, GGML_TYPE_F16, ne);
        }
        const UNetConfig got = detect_unet_config(map, kPrefix, c.version);
        EXPECT_EQ(got.in_channels, c.in_channels) << c.what;
        EXPECT_EQ(got.model_channels, c.model_channels) << c.what;
        EXPECT_EQ(got.time_embed_dim, c.time_embed_dim) << c.what;
        EXPECT_EQ(got.context_dim, c.context_dim) << c.what;
        EXPECT_EQ(got.adm_in_channels, c.adm_in_channels) << c.what;
        EXPECT_EQ(got.out_channels, c.out_channels) << c.what;
    }
}

// No tensors are stored here, so the values come from the kind alone. Each line is a fragment, and
// the fields in it must appear in this order and spelling; changing the debug message means
// changing these rows and the golden cases.
TEST(UnetConfigTest, KindRulesInTheDebugLine) {
    struct Row {
        SDVersion version;
        const char* line;
    };
    const Row rows[] = {
        {VERSION_SDXL_VEGA, "context_dim = 2048, adm_in_channels = 2816, num_res_blocks = 2, tiny_unet = false"},
        {VERSION_SDXL_SSD1B, "num_res_blocks = 2, tiny_unet = false"},
        {VERSION_SDXS_512_DS, "context_dim = 768, adm_in_channels = 2816, num_res_blocks = 1, tiny_unet = true"},
        {VERSION_SD1_INPAINT, "unet: in_channels = 9, out_channels = 4, model_channels = 320, time_embed_dim = 1280"},
        {VERSION_SD2_INPAINT, "unet: in_channels = 9, out_channels = 4, model_channels = 320, time_embed_dim = 1280, "
                              "context_dim = 1024"},
    };
    for (const auto& r : rows) {
        // A separate capture for each row keeps the message of an earlier kind from satisfying a
        // later match.
        LogCapture log;
        detect_unet_config({}, kPrefix, r.version);
        EXPECT_TRUE(log.contains(r.line, SD_LOG_DEBUG)) << r.version << ": " << r.line;
    }
    // These two lists are read from the returned config. transformer_depth has one entry per
    // level, which is where the depths 1 and 2 in PrunedKindsTransformerDepths come from.
    EXPECT_EQ(detect_unet_config({}, kPrefix, VERSION_SDXS_512_DS).attention_resolutions, (std::vector<int32_t>{4, 2}));
    EXPECT_EQ(detect_unet_config({}, kPrefix, VERSION_SDXL_VEGA).transformer_depth, (std::vector<int32_t>{1, 1, 2}));
}

TEST(UnetConfigTest, PrefixedLookup) {
    String2TensorStorage map;
    map["a.b"] = bt::storage_entry("a.b", GGML_TYPE_F32, {1});
    map["b"]   = bt::storage_entry("b", GGML_TYPE_F32, {2});
    // An empty prefix looks up the bare name, without a leading dot. Otherwise prefix and name are
    // joined by one dot: "a" and "b" find "a.b", while "a." would ask for "a..b". The last lookup
    // must not fall back to the bare "b" when "c.b" is missing.
    EXPECT_EQ(find_tensor_storage_with_prefix("", map, "b")->ne[0], 2);
    EXPECT_EQ(find_tensor_storage_with_prefix("a", map, "b")->ne[0], 1);
    EXPECT_EQ(find_tensor_storage_with_prefix("a.", map, "b"), nullptr);
    EXPECT_EQ(find_tensor_storage_with_prefix("c", map, "b"), nullptr);
    // Failed lookups must leave the map as it was. Searching with operator[] would have inserted
    // empty entries for the two misses and made this 4.
    EXPECT_EQ(map.size(), 2u);
}

// The layout is settled in init, once the stored tensors are known, so use_linear_projection may
// differ afterwards from the constructor argument.
TEST(UnetTransformerTest, ProjectionLayoutFollowsTheFile) {
    struct Row {
        bool configured_linear;
        std::vector<int64_t> stored;
        bool want_linear;
    };
    // Two stored extents force a linear projection and four a convolution, against the configured
    // value in both of the first rows. One extent, or no stored tensor at all, decides nothing and
    // the configured value stays.
    const Row rows[] = {{false, {320, 320}, true},
                        {true, {1, 1, 320, 320}, false},
                        {true, {320}, true},
                        {false, {}, false}};
    for (const auto& r : rows) {
        bt::CtxHolder h;
        String2TensorStorage map;
        // Only proj_out is stored, yet proj_in is checked as well: the one tensor decides the
        // layout of both projections.
        if (!r.stored.empty()) map["st.proj_out.weight"] = bt::storage_entry("st.proj_out.weight", GGML_TYPE_F16, r.stored);
        SpatialTransformer st(320, 8, 40, 1, 768, r.configured_linear);
        st.init(h.ctx, map, "st");
        EXPECT_EQ(st.use_linear_projection, r.want_linear);
        EXPECT_EQ(ggml_n_dims(st.blocks.at("proj_in")->params.at("weight")), r.want_linear ? 2 : 4);
        EXPECT_EQ(ggml_n_dims(st.blocks.at("proj_out")->params.at("weight")), r.want_linear ? 2 : 4);
    }
}

// The one-head 320-channel self-attention of the distilled kind has 1024-wide key and value
// projections: its 320-channel input is zero-extended, never read past its end.
TEST(UnetTransformerTest, WideKeyValueInputIsZeroExtended) {
    bt::Graph g;
    CrossAttention attn(320, 320, 1, 320, false);
    // An ASSERT, because the loops below index 1024 columns per row and would run past the weights
    // if they were only 320 wide.
    ASSERT_TRUE(attn.wide_kv_input);
    g.init_block(attn, "a");
    EXPECT_EQ(bt::extents(attn.blocks.at("to_k")->params.at("weight")), (std::vector<int64_t>{1024, 320}));
    ggml_tensor* x = g.input({320, 3, 1}, 5.0);
    // The same tensor serves as query input and as context, which makes this self-attention: 3
    // tokens of 320 channels.
    ggml_tensor* y = attn.forward(&g.rctx, x, x);
    EXPECT_EQ(bt::extents(y), (std::vector<int64_t>{320, 3}));
    const auto got = g.compute(y);
    // Zeroing the key and value weights' extra columns leaves the result unchanged.
    for (const char* name : {"to_k", "to_v"}) {
        ggml_tensor* w = attn.blocks.at(name)->params.at("weight");
        auto v         = bt::Graph::read(w);
        // Each of the 320 rows holds the 1024 input weights of one output, so column c of row r is
        // at r * 1024 + c; the first extra weight of row 1 is at 1344. Columns 320 to 1023 meet
        // only padding. If the padding held anything but zeros, the second result would differ
        // from the first.
        for (int64_t r = 0; r < 320; ++r)
            for (int64_t c = 320; c < 1024; ++c) v[static_cast<size_t>(r * 1024 + c)] = 0.0f;
        bt::Graph::set(w, v);
    }
    bt::expect_near_all(g.compute(y), got, 1e-6f, "wide key/value input");
}

// With the blend factor saturated towards the spatial side, the video transformer is the image
// transformer with the same parameters: the frame embedding only feeds the temporal branch.
TEST(UnetTransformerTest, VideoTransformerSaturatedBlendIsSpatial) {
    bt::Graph g;
    SpatialVideoTransformer video(32, 2, 16, 1, 16, true);
    SpatialTransformer image(32, 2, 16, 1, 16, true);
    // The comparison needs equal values in the parameters that the two blocks share, so both are
    // initialised under the same name.
    g.init_block(video, "st");
    g.init_block(image, "st");
    bt::Graph::set(video.blocks.at("time_mixer")->params.at("mix_factor"), {60.0f});
    // Two frames of 3x2 with 32 channels. The frame count passed to the video forward below is 2
    // as well, so the batch is exactly one video.
    ggml_tensor* x   = g.input({3, 2, 32, 2}, 7.0);
    ggml_tensor* ctx = g.input({16, 4, 2}, 8.0);
    const auto want  = g.compute(image.forward(&g.rctx, x, ctx));
    const auto got   = g.compute(video.forward(&g.rctx, x, ctx, 2));
    bt::expect_near_all(got, want, 1e-5f, "saturated blend");
    // Saturating the blend the other way must change the result by more than 0.01 somewhere.
    // Without this counter-check the first comparison would also pass if the temporal branch were
    // never connected.
    bt::Graph::set(video.blocks.at("time_mixer")->params.at("mix_factor"), {-60.0f});
    const auto temporal = g.compute(video.forward(&g.rctx, x, ctx, 2));
    float diff = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) diff = std::max(diff, std::fabs(temporal[i] - want[i]));
    EXPECT_GT(diff, 1e-2f);
}

TEST(UnetTransformerDeathTest, VideoTransformerInvariants) {
    EXPECT_DEATH(SpatialVideoTransformer(32, 2, 16, 2, 16, true, 1), "depth == time_depth");
    EXPECT_DEATH(SpatialVideoTransformer(64, 2, 16, 1, 16, true, 1), "in_channels == inner_dim");
    bt::CtxHolder h;
    SpatialVideoTransformer video(32, 2, 16, 1, 16, true);
    video.init(h.ctx, {}, "st");
    GGMLRunnerContext rctx;
    rctx.ctx = h.ctx;
    ggml_tensor* x   = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 2, 2, 32, 4);
    ggml_tensor* ctx = ggml_new_tensor_3d(h.ctx, GGML_TYPE_F32, 16, 3, 4);
    // The batch holds 4 frames but the call announces 2. Two videos in one batch are refused, and
    // the check fires while the graph is being built, so the tensors need no data.
    EXPECT_DEATH(video.forward(&rctx, x, ctx, 2), "n == timesteps");
}

// Builds the forward graph without running it and returns the names of its cut points with the
// marker removed, for example "unet.middle_block|h|". The 8x8 input is the smallest that survives
// three halvings down to 1x1.
std::set<std::string> cut_names(UnetModelBlock& unet, int in_channels, int context_dim) {
    bt::CtxHolder h(true, size_t{256} << 20);
    unet.init(h.ctx, {}, kPrefix);
    GGMLRunnerContext rctx;
    rctx.ctx          = h.ctx;
    ggml_tensor* x    = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 8, 8, in_channels, 1);
    ggml_tensor* t    = ggml_new_tensor_1d(h.ctx, GGML_TYPE_F32, 1);
    ggml_tensor* ctx  = ggml_new_tensor_3d(h.ctx, GGML_TYPE_F32, context_dim, 2, 1);
    ggml_tensor* out  = unet.forward(&rctx, x, t, ctx, nullptr, nullptr, 1, {}, 1.0f);
    // The second argument is the capacity of the graph, and ggml aborts when expansion needs more
    // nodes than that.
    ggml_cgraph* gf   = ggml_new_graph_custom(h.ctx, 20000, false);
    ggml_build_forward_expand(gf, out);
    std::set<std::string> names;
    const std::string mark = "ggml_runner_cut:";
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const std::string name = ggml_get_name(ggml_graph_node(gf, i));
        // rfind with position 0 tests for a leading marker only, so a name that contains the
        // marker further on is not taken.
        if (name.rfind(mark, 0) == 0) names.insert(name.substr(mark.size()));
    }
    EXPECT_STREQ(ggml_get_name(out), "bench-end");
    return names;
}

TEST(UnetForwardTest, TinyCutPointsCarryTheFileNumbering) {
    UNetConfig cfg     = detect_unet_config({}, kPrefix, VERSION_SD1_TINY_UNET);
    // The time embedding is narrowed together with the channels to keep the 4 to 1 ratio, because
    // detection has already run and will not derive it again.
    cfg.model_channels = 32;
    cfg.time_embed_dim = 128;
    UnetModelBlock unet(cfg);
    // Cuts use the same gapped numbers as the blocks. The cut at the end of an upsampling level is
    // named after the upsampler's slot, 2 or 5, with none for 1 or 4. This kind has no middle
    // block, yet a middle_block cut exists, while input_blocks.7 has none.
    const std::set<std::string> want = {"unet.input_blocks.1|h|",  "unet.input_blocks.4|h|",
                                        "unet.middle_block|h|",    "unet.output_blocks.0|h|",
                                        "unet.output_blocks.2|h|", "unet.output_blocks.3|h|",
                                        "unet.output_blocks.5|h|", "unet.output_blocks.6|h|",
                                        "unet.output_blocks.7|h|"};
    EXPECT_EQ(cut_names(unet, 4, 768), want);
}

// The middle block's control residual is added after its cut point, so a cut there separates
// the addition from the block.
TEST(UnetForwardTest, MiddleControlIsAddedAfterTheCut) {
    UNetConfig cfg     = detect_unet_config({}, kPrefix, VERSION_SD1);
    cfg.model_channels = 32;
    cfg.time_embed_dim = 128;
    UnetModelBlock unet(cfg);
    bt::CtxHolder h(true, size_t{256} << 20);
    unet.init(h.ctx, {}, kPrefix);
    GGMLRunnerContext rctx;
    rctx.ctx       = h.ctx;
    ggml_tensor* x = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 8, 8, 4, 1);
    std::vector<ggml_tensor*> controls;
    // Twelve residuals for the skip connections and one for the middle, which comes last.
    // Single-element tensors suffice because ggml_add repeats its second operand to the shape of
    // the first, and the graph is only built, not run.
    for (int k = 0; k < 13; ++k) controls.push_back(ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 1, 1, 1, 1));
    ggml_tensor* middle = controls.back();
    ggml_tensor* out    = unet.forward(&rctx, x, ggml_new_tensor_1d(h.ctx, GGML_TYPE_F32, 1),
                                       ggml_new_tensor_3d(h.ctx, GGML_TYPE_F32, 768, 2, 1), nullptr, nullptr, 1,
                                       controls, 0.5f);
    ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, 20000, false);
    ggml_build_forward_expand(gf, out);
    bool found = false;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        // The addition is recognised by its right operand: a scale, for the control strength,
        // applied to the very tensor passed as the middle control. Comparing pointers avoids any
        // reliance on names, but the match depends on the control being the second operand.
        if (node->op != GGML_OP_ADD || node->src[1] == nullptr || node->src[1]->op != GGML_OP_SCALE ||
            node->src[1]->src[0] != middle) {
            continue;
        }
        found = true;
        EXPECT_STREQ(ggml_get_name(node->src[0]), "ggml_runner_cut:unet.middle_block|h|");
    }
    // Without this the test would pass when no node matched, for example if the middle control
    // were dropped.
    EXPECT_TRUE(found);
}

// One reference run. size is the side of the square latent, concat_channels of 0 means no
// concatenated input, and context_batch may be 1 for a larger batch, in which case one context
// serves all of it. config_line is a fragment of the debug line and shows that the reduced width
// was detected from the fixture.
struct GoldenCase {
    const char* file;
    SDVersion version;
    int batch, size, tokens, context_batch, concat_channels;
    bool controls, y;
    const char* config_line;
};

// Input tensor whose values follow from the shape and the seed alone. The references depend on
// these exact numbers, so a change to a seed or to the 0.25 scale invalidates the golden files.
sd::Tensor<float> value(std::vector<int64_t> shape, double seed) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v = bt::fill(n, seed);
    for (auto& e : v) e *= 0.25f;
    return sd::Tensor<float>(shape, v);
}

// Skip-connection shapes in encoder order for an 8x8 latent of the SD 1.x layout, then the middle.
std::vector<std::vector<int64_t>> sd1_control_shapes(int64_t mc, int64_t batch) {
    std::vector<std::vector<int64_t>> s;
    const int64_t mult[] = {1, 2, 4, 4};
    int64_t size = 8;
    // For a width of 32 the sizes and channels run 8x8x32 three times, 4x4x32, 4x4x64 twice,
    // 2x2x64, 2x2x128 twice, 1x1x128, 1x1x128 twice, then the middle at 1x1x128: 13 shapes in all.
    s.push_back({size, size, mc, batch});
    for (int L = 0; L < 4; ++L) {
        for (int r = 0; r < 2; ++r) s.push_back({size, size, mult[L] * mc, batch});
        // A downsampler halves the size but keeps the channels of the level it leaves, so it uses
        // mult[L]. The last level has none.
        if (L < 3) {
            size /= 2;
            s.push_back({size, size, mult[L] * mc, batch});
        }
    }
    s.push_back({size, size, mult[3] * mc, batch});
    return s;
}

TEST(UnetRunnerTest, DenoisingCallMatchesTorch) {
    // The concatenated channels add to the 4 latent ones: 4 + 5 = 9 for the inpainting case and 4
    // + 4 = 8 for the video, as their config lines expect.
    const GoldenCase cases[] = {
        {"unet_golden_sd1.txt", VERSION_SD1, 2, 8, 3, 2, 0, false, false,
         "unet: in_channels = 4, out_channels = 4, model_channels = 32, time_embed_dim = 128, context_dim = 768"},
        {"unet_golden_sd1_inpaint_control.txt", VERSION_SD1_INPAINT, 2, 8, 3, 1, 5, true, false,
         "unet: in_channels = 9, out_channels = 4, model_channels = 32"},
        {"unet_golden_sd2.txt", VERSION_SD2, 1, 8, 4, 1, 0, false, false,
         "model_channels = 64, time_embed_dim = 256, context_dim = 1024"},
        {"unet_golden_sdxl.txt", VERSION_SDXL, 2, 8, 3, 2, 0, false, true,
         "model_channels = 32, time_embed_dim = 128, context_dim = 2048, adm_in_channels = 2816"},
        // One video of three frames whose text context differs per frame.
        {"unet_golden_svd.txt", VERSION_SVD, 3, 8, 2, 3, 4, false, true,
         "unet: in_channels = 8, out_channels = 4, model_channels = 64, time_embed_dim = 256, context_dim = 1024, "
         "adm_in_channels = 768"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Fixture f               = read_fixture(c.file);
        const String2TensorStorage map = catalogue(f);
        ggml_backend_t backend        = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
        auto manager                  = std::make_shared<graph_test::RecordingManager>();
        LogCapture log;
        {
            // The runner lives in an inner scope so that it is destroyed before the backend it was
            // given is freed.
            UNetModelRunner runner(backend, map, kPrefix, c.version, manager);
            EXPECT_TRUE(log.contains(c.config_line, SD_LOG_DEBUG)) << c.config_line;
            runner.conv2d_direct = true;  // F32 convolutions
            // The parameters have no memory until this call, so it has to come before the values
            // are written below.
            ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner.params_ctx, backend);
            std::map<std::string, ggml_tensor*> tensors;
            runner.collect_param_tensors(tensors, kPrefix);
            // Equal counts, together with the lookup of each collected name in the loop, mean that
            // the runner's parameters and the tensors of the reference model are the same set.
            EXPECT_EQ(tensors.size(), f.tensors.size());
            for (auto& [name, t] : tensors) {
                ASSERT_TRUE(map.find(name) != map.end()) << name;
                // The seed comes from the name, so the values do not depend on the order in which
                // parameters are visited.
                std::vector<float> v = bt::fill(ggml_nelements(t), bt::name_seed(name));
                for (auto& e : v) e *= 0.25f;
                // The backend copies raw bytes. An F16 parameter has two bytes per element, so
                // copying from the float array would fill it with halves of floats; the values are
                // converted first.
                if (t->type == GGML_TYPE_F16) {
                    std::vector<ggml_fp16_t> h(v.size());
                    for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
                    ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
                } else {
                    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
                }
                manager->registered.insert(t);
            }
            const int64_t ctx_dim = runner.config.context_dim;
            const sd::Tensor<float> x   = value({c.size, c.size, 4, c.batch}, 1.0);
            // One timestep per batch entry, which limits a case to a batch of 3.
            const float tv[]            = {1.0f, 500.0f, 999.0f};
            const sd::Tensor<float> ts(std::vector<float>(tv, tv + c.batch));
            const sd::Tensor<float> ctx = value({ctx_dim, c.tokens, c.context_batch}, 2.0);
            // Declared at this level because the parameters below hold only pointers; both
            // tensors, and the controls, must outlive the compute call.
            sd::Tensor<float> concat, y;
            // The concatenated input has a batch of 1 even where the latent has 2 or 3, so the
            // runner has to repeat it.
            if (c.concat_channels) concat = value({c.size, c.size, c.concat_channels, 1}, 3.0);
            if (c.y) y = value({runner.config.adm_in_channels, c.batch}, 4.0);
            TensorFList controls;
            if (c.controls) {
                int k = 0;
                for (const auto& shape : sd1_control_shapes(runner.config.model_channels, c.batch)) {
                    // Each residual gets its own seed, 10 to 22, so swapping two of equal shape
                    // would still change the output.
                    controls.push_back(value(shape, 10.0 + k++));
                }
            }
            DiffusionParams p;
            p.x         = &x;
            p.timesteps = &ts;
            p.context   = &ctx;
            p.c_concat  = c.concat_channels ? &concat : nullptr;
            p.pooled    = c.y ? &y : nullptr;
            UNetExtraParams extra;
            extra.controls         = c.controls ? &controls : nullptr;
            extra.control_strength = 0.5f;
            p.extra                = extra;
            const sd::Tensor<float> out = runner.compute(2, p);
            EXPECT_EQ(runner.last_status, 0);
            ASSERT_EQ(out.shape(), (std::vector<int64_t>{c.size, c.size, 4, c.batch}));
            bt::expect_near_all(out.values(), f.output, 1e-4f, c.file);
            if (buffer) ggml_backend_buffer_free(buffer);
        }
        ggml_backend_free(backend);
        // Runs after the runner is gone, so messages from its destruction count too. Any warning
        // or error fails the test even when the numbers match.
        for (const auto& l : log.lines()) {
            if (l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
        }
    }
}

TEST(UnetRunnerDeathTest, WrongFamilyRecordStops) {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    UNetModelRunner runner(backend, {}, kPrefix, VERSION_SD1, std::make_shared<graph_test::RecordingManager>());
    const sd::Tensor<float> x = value({8, 8, 4, 1}, 1.0);
    DiffusionParams p;
    // The fields are filled in one at a time, so each call gets past the previous check and stops
    // at the next. A death test runs in a child process, which leaves this runner usable for the
    // following call.
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.x != nullptr");
    p.x = &x;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.timesteps != nullptr");
    // Any non-null tensor will do here, since the check on the extra record stops the call before
    // the timesteps are used.
    p.timesteps = &x;
    p.extra     = FluxExtraParams{};
    EXPECT_DEATH(runner.compute(1, p), "extra != nullptr");
    ggml_backend_free(backend);
}

}  // namespace
