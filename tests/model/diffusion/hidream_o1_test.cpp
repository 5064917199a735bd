// HiDream O1 network: multimodal positions and attention mask, the parameter tree, the sequence
// assembly and the whole network at reduced widths against tools/gen_hidream_o1_goldens.py, the
// vision tower runner, and the refusals of inconsistent token data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "support/hidream_o1_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace HiDreamO1;

// Checks the HiDream O1 code from the inside out: first the functions that compute positions and
// mask from plain integers, then the fixed configuration, then the filled network and the vision
// tower at reduced widths. Inputs and expected results come from records looked up by key, so a
// test and its record must agree on shapes. Two kinds of failure are kept apart: missing fields
// and impossible grids stop the process and are tested with EXPECT_DEATH, while inconsistent token
// data gives an empty tensor and an error in the log.
constexpr int32_t VS  = kVisionStartId;
constexpr int32_t PAD = kImagePadId;

// Appends a block of exactly count ids: the start id takes the first place and count - 1 pads
// follow, so count 6 fits a 2 x 3 grid. count must be at least 1, since 0 would turn into a huge
// unsigned length. Taking ids by value lets calls be nested to append several blocks.
std::vector<int32_t> with_block(std::vector<int32_t> ids, int count) {
    ids.push_back(VS);
    ids.insert(ids.end(), static_cast<size_t>(count - 1), PAD);
    return ids;
}

// grids are listed in the order in which their blocks appear in ids, and t, h and w each hold one
// entry per id.
struct PositionCase {
    const char* name;
    std::vector<int32_t> ids;
    std::vector<PictureGrid> grids;
    std::vector<int32_t> t, h, w;
};

TEST(HiDreamO1Positions, PlacesTextPicturesAndBlocks) {
    // A grid holds frames, rows, columns and a flag. With flag 1 the start id belongs to the grid
    // and the first block jumps to 4096: cell (1, 2) of a 2 x 3 picture gets h = 4097 and w =
    // 4098. With flag 0 the start id counts as text, here at position 2, and the six pads after it
    // form the grid from position 3 on.
    const std::vector<PositionCase> cases = {
        {"text then generated picture", with_block({1, 2, 3, 4, 5}, 6), {{1, 2, 3, 1}},
         {0, 1, 2, 3, 4, 4096, 4096, 4096, 4096, 4096, 4096},
         {0, 1, 2, 3, 4, 4096, 4096, 4096, 4097, 4097, 4097},
         {0, 1, 2, 3, 4, 4096, 4097, 4098, 4096, 4097, 4098}},
        // The next block starts one past the largest position on any axis (the columns' 4098).
        {"a reference block after it", with_block(with_block({1, 2, 3, 4, 5}, 6), 2), {{1, 2, 3, 1}, {1, 1, 2, 1}},
         {0, 1, 2, 3, 4, 4096, 4096, 4096, 4096, 4096, 4096, 4099, 4099},
         {0, 1, 2, 3, 4, 4096, 4096, 4096, 4097, 4097, 4097, 4099, 4099},
         {0, 1, 2, 3, 4, 4096, 4097, 4098, 4096, 4097, 4098, 4099, 4100}},
        // Text after a 2 x 3 vision picture resumes past its last column (5), not its frame (4).
        {"vision picture inside the text", {7, 8, VS, PAD, PAD, PAD, PAD, PAD, PAD, 9}, {{1, 2, 3, 0}},
         {0, 1, 2, 3, 3, 3, 3, 3, 3, 6}, {0, 1, 2, 3, 3, 3, 4, 4, 4, 6}, {0, 1, 2, 3, 4, 5, 3, 4, 5, 6}},
        {"text only", {4, 5, 6}, {}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        const auto p   = build_mrope_positions(c.ids, c.grids);
        const size_t n = c.ids.size();
        // The result is four planes of n values one after the other: t, h, w and a last one of
        // zeros. The size check is fatal because the slices below would otherwise run past the
        // end.
        ASSERT_EQ(p.size(), 4 * n) << c.name;
        EXPECT_EQ(std::vector<int32_t>(p.begin(), p.begin() + n), c.t) << c.name;
        EXPECT_EQ(std::vector<int32_t>(p.begin() + n, p.begin() + 2 * n), c.h) << c.name;
        EXPECT_EQ(std::vector<int32_t>(p.begin() + 2 * n, p.begin() + 3 * n), c.w) << c.name;
        EXPECT_EQ(std::vector<int32_t>(p.begin() + 3 * n, p.end()), std::vector<int32_t>(n, 0)) << c.name;
    }
}

TEST(HiDreamO1Positions, MixedSequenceMatchesTheReference) {
    const auto ids = hidream_test::ints("pos.mixed.ids");
    const auto g   = hidream_test::ints("pos.mixed.grids");
    std::vector<PictureGrid> grids;
    // The record is flat, four numbers to a grid. Testing i + 3 against the size avoids an
    // unsigned underflow on an empty record and ignores an incomplete group at the end.
    for (size_t i = 0; i + 3 < g.size(); i += 4) grids.push_back({g[i], g[i + 1], g[i + 2], g[i + 3]});
    const auto p = build_mrope_positions(std::vector<int32_t>(ids.begin(), ids.end()), grids);
    EXPECT_EQ(std::vector<int>(p.begin(), p.end()), hidream_test::ints("pos.mixed"));
}

TEST(HiDreamO1Positions, GridsLargerThanTheIdsStop) {
    // The grid asks for 2 x 3 = 6 positions but the block has only 2 ids, so together with the two
    // text ids 8 positions would be made for 4 ids. The dots in the pattern stand for the
    // parentheses, which are special characters in a regular expression.
    const std::vector<int32_t> ids         = with_block({1, 2}, 2);
    const std::vector<PictureGrid> grids   = {{1, 2, 3, 1}};
    EXPECT_DEATH(build_mrope_positions(ids, grids), "out_t.size.. == input_ids.size..");
}

TEST(HiDreamO1Mask, TextRowsAreCausalTheOthersSeeEverything) {
    // The mask is stored row by row, one row per token that looks. Row 0 sees itself, row 1 sees
    // tokens 0 and 1, and rows 2 and 3, of type 1, see all four. Despite its name, inf holds minus
    // infinity, which becomes a weight of zero once added to the scores before the softmax.
    const auto m       = build_attention_mask({0, 0, 1, 1});
    const float inf    = -std::numeric_limits<float>::infinity();
    const std::vector<float> want = {0, inf, inf, inf, 0, 0, inf, inf, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(m, want);
}

TEST(HiDreamO1Config, FixedBackboneAndTower) {
    // The function takes no catalogue, so these numbers are constants that must agree with each
    // other: 32 heads of 128 make the 4096 of hidden_size, and the tower's out_hidden_size has to
    // equal it for picture embeddings to replace text embeddings. Patches of 16 merged 2 by 2 make
    // one token per 32 x 32 pixels.
    const LLM::LLMConfig c = hidream_o1_config();
    EXPECT_EQ(c.arch, LLM::LLMArch::QWEN3_VL);
    EXPECT_EQ(c.num_layers, 36);
    EXPECT_EQ(c.hidden_size, 4096);
    EXPECT_EQ(c.intermediate_size, 12288);
    EXPECT_EQ(c.num_heads, 32);
    EXPECT_EQ(c.num_kv_heads, 8);
    EXPECT_EQ(c.head_dim, 128);
    EXPECT_FALSE(c.qkv_bias);
    EXPECT_TRUE(c.qk_norm);
    EXPECT_EQ(c.vocab_size, 151936);
    EXPECT_EQ(c.vision.kind, 1u);
    EXPECT_EQ(c.vision.depth, 27);
    EXPECT_EQ(c.vision.hidden_size, 1152);
    EXPECT_EQ(c.vision.intermediate_size, 4304);
    EXPECT_EQ(c.vision.num_heads, 16);
    EXPECT_EQ(c.vision.out_hidden_size, 4096);
    EXPECT_EQ(c.vision.patch_size, 16);
    EXPECT_EQ(c.vision.spatial_merge_size, 2);
    EXPECT_EQ(c.vision.num_position_embeddings, 2304);
    EXPECT_TRUE(c.vision.deepstack_visual_indexes.empty());
}

TEST(HiDreamO1Network, ParameterTreeUsesTheFileNames) {
    hidream_test::FilledNetwork net;
    EXPECT_EQ(net.runner->describe(), "hidream_o1");
    std::set<std::string> head;
    for (const auto& [name, t] : net.tensors) {
        // rfind with position 0 is a prefix test, so the backbone's names are left out. Comparing
        // whole sets then catches an extra tensor as well as a missing one.
        if (name.rfind("model.language_model.", 0) != 0) head.insert(name);
    }
    const std::set<std::string> want = {"model.x_embedder.proj1.weight",   "model.x_embedder.proj2.weight",
                                        "model.x_embedder.proj2.bias",     "model.t_embedder1.mlp.0.weight",
                                        "model.t_embedder1.mlp.0.bias",    "model.t_embedder1.mlp.2.weight",
                                        "model.t_embedder1.mlp.2.bias",    "model.final_layer2.linear.weight",
                                        "model.final_layer2.linear.bias"};
    EXPECT_EQ(head, want);
    // ggml puts a linear layer's input width in ne[0] and its output width in ne[1]. One token
    // covers 32 x 32 pixels of 3 channels, 3072 values, which is the input of proj1 and the output
    // of the final layer; in between proj1 narrows to 16.
    EXPECT_EQ(net.tensors.at("model.x_embedder.proj1.weight")->ne[0], 3072);
    EXPECT_EQ(net.tensors.at("model.x_embedder.proj1.weight")->ne[1], 16);
    EXPECT_EQ(net.tensors.at("model.final_layer2.linear.weight")->ne[1], 3072);
    EXPECT_TRUE(net.tensors.count("model.language_model.layers.1.self_attn.q_norm.weight"));
    EXPECT_TRUE(net.tensors.count("model.language_model.embed_tokens.weight"));
}

// Callers pass a default-constructed tensor for absent data instead of an empty row.
sd::Tensor<int> int_row(const std::vector<int>& v) { return sd::Tensor<int>({static_cast<int64_t>(v.size())}, v); }

struct NetCase {
    std::string key;
    std::vector<int64_t> x_shape;
    std::vector<int64_t> ref_shape;  // empty: none
    float t;
    bool embed;
    bool mask;
};

class HiDreamO1NetworkCases : public ::testing::TestWithParam<NetCase> {};

// The assembled sequence is compared before the full network, so a failure tells whether the
// embedding stage or the layers after it are wrong. In case a, 72 x 40 is rounded up to 96 x 64,
// giving 3 x 2 picture tokens, while the velocity must still come back as 72 x 40.
TEST_P(HiDreamO1NetworkCases, SequenceAndVelocityMatchTheReference) {
    const NetCase& c = GetParam();
    hidream_test::FilledNetwork net;
    const std::string k = "net." + c.key + ".";
    const sd::Tensor<float> x(c.x_shape, hidream_test::floats(k + "x"));
    const sd::Tensor<float> t(std::vector<float>{c.t});
    TensorFList refs;
    if (!c.ref_shape.empty()) refs.emplace_back(c.ref_shape, hidream_test::floats(k + "ref"));
    LLM::ImageEmbeds embeds;
    // The number is the token index at which the embedding is spliced in. It replaces two tokens
    // of the reduced width 64, the same shape that the vision tower test gets for a 64 x 32
    // picture.
    if (c.embed) embeds.emplace_back(2, sd::Tensor<float>({64, 2}, hidream_test::floats(k + "embed")));
    const auto ids = int_row(hidream_test::ints(k + "ids"));

    const auto seq = net.runner->compute_sequence(2, x, t, ids, embeds, refs);
    const auto want_seq = hidream_test::floats(k + "seq");
    // The token count comes from the record: its length divided by the width 64.
    ASSERT_EQ(seq.shape(), (std::vector<int64_t>{64, static_cast<int64_t>(want_seq.size() / 64)}));
    llm_test::expect_close(seq.values(), want_seq, 1e-5f, "sequence");

    const sd::Tensor<int> mask = c.mask ? int_row(hidream_test::ints(k + "mask")) : sd::Tensor<int>();
    const auto out = net.runner->compute(2, x, t, ids, int_row(hidream_test::ints(k + "pos")),
                                         int_row(hidream_test::ints(k + "types")), mask, embeds, refs);
    ASSERT_EQ(out.shape(), x.shape());
    // The tolerance is wider than the 1e-5 for the sequence, since rounding differences add up
    // through the layers.
    llm_test::expect_close(out.values(), hidream_test::floats(k + "out"), 2e-4f, "velocity");
}

INSTANTIATE_TEST_SUITE_P(Cases, HiDreamO1NetworkCases,
                         ::testing::Values(
                             // 72 x 40 padded to 3 x 2 patches, a reference, a spliced embedding, the mask
                             NetCase{"a", {72, 40, 3, 1}, {64, 32, 3, 1}, 0.3f, true, true},
                             // one prompt id: the timestep token alone heads the sequence; t = 1
                             NetCase{"b", {64, 32, 3, 1}, {}, 1.0f, false, false}),
                         [](const auto& info) { return info.param.key; });

// The generic parameters carry token data as float tensors, so ids, positions and types are
// converted here and must be turned back into integers inside. A float holds whole numbers exactly
// up to 2^24, well above the vocabulary size and the positions from 4096 on. Using the records of
// case b means both ways into the network are held to the same output.
TEST(HiDreamO1Network, ComputeFromDiffusionParamsMatchesTheTypedCompute) {
    hidream_test::FilledNetwork net;
    const sd::Tensor<float> x({64, 32, 3, 1}, hidream_test::floats("net.b.x"));
    const sd::Tensor<float> t(std::vector<float>{1.0f});
    auto as_float_row = [](const std::vector<int>& v) {
        return sd::Tensor<float>({static_cast<int64_t>(v.size())}, std::vector<float>(v.begin(), v.end()));
    };
    const auto ids = as_float_row(hidream_test::ints("net.b.ids"));
    const auto pos = as_float_row(hidream_test::ints("net.b.pos"));
    const auto types = as_float_row(hidream_test::ints("net.b.types"));
    DiffusionParams p;
    p.x              = &x;
    p.timesteps      = &t;
    HiDreamO1Extra extra;
    extra.input_ids   = &ids;
    extra.input_pos   = &pos;
    extra.token_types = &types;
    p.extra           = extra;
    const auto out    = net.runner->compute(2, p);
    ASSERT_EQ(out.shape(), x.shape());
    llm_test::expect_close(out.values(), hidream_test::floats("net.b.out"), 2e-4f, "velocity");
}

// The first call has no extra at all. The second has the ids but no positions, so it passes the
// check on input_ids and stops at the next field.
TEST(HiDreamO1Network, MissingTokenDataStops) {
    hidream_test::FilledNetwork net;
    const sd::Tensor<float> x({32, 32, 3, 1});
    const sd::Tensor<float> t(std::vector<float>{0.5f});
    const sd::Tensor<float> ids(std::vector<float>{1.0f});
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    EXPECT_DEATH(net.runner->compute(1, p), "extra != nullptr");
    HiDreamO1Extra extra;
    extra.input_ids = &ids;
    p.extra         = extra;
    EXPECT_DEATH(net.runner->compute(1, p), "extra->input_pos != nullptr");
}

TEST(HiDreamO1Network, InconsistentTokenDataIsRefused) {
    hidream_test::FilledNetwork net;
    const sd::Tensor<float> t(std::vector<float>{0.5f});
    struct Case {
        const char* name;
        std::vector<int64_t> x_shape;
        std::vector<int> ids;
        int64_t n;  // length of types, 4 n positions
        std::vector<int> mask;
        const char* message;
    };
    // Apart from the fault under test the lengths fit, so the intended check is the one that
    // fires. One 32 x 32 picture is one token, so two ids give n = 3 and one id gives n = 2. In
    // the first row 3 ids and 3 x 2 patches need 9 types, but only 5 are given. In the row on
    // picture rows the mask has the right length of 3, yet no entry marks a picture token.
    const std::vector<Case> cases = {
        // 72 x 40 pads to 3 x 2 patches; a count by truncating division (2 x 1) falls short
        {"truncated picture count", {72, 40, 3, 1}, {1, 2, 3}, 3 + 2, {}, "token types for a sequence of 9 tokens"},
        {"id outside the vocabulary", {32, 32, 3, 1}, {1, 300}, 3, {}, "token id 300 is outside the vocabulary"},
        {"mask of another length", {32, 32, 3, 1}, {1, 2}, 3, {0, 1}, "2 mask values for a sequence of 3 tokens"},
        {"picture rows past the end", {32, 32, 3, 1}, {1, 2}, 3, {0, 0, 0}, "past the sequence"},
        {"no ids", {32, 32, 3, 1}, {}, 1, {}, "no prompt tokens"},
        {"grey picture", {32, 32, 1, 1}, {1}, 2, {}, "not one RGB picture"},
    };
    // One network serves all the cases, so a refused call must leave it able to take the next. The
    // log is new for each case, so an earlier message can't satisfy a later check.
    for (const auto& c : cases) {
        LogCapture log;
        const sd::Tensor<float> x(c.x_shape);
        const sd::Tensor<int> ids = c.ids.empty() ? sd::Tensor<int>() : int_row(c.ids);
        const auto out = net.runner->compute(1, x, t, ids, sd::Tensor<int>({4 * c.n}), sd::Tensor<int>({c.n}),
                                             c.mask.empty() ? sd::Tensor<int>() : int_row(c.mask), {}, {});
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_TRUE(log.contains(c.message, SD_LOG_ERROR)) << c.name << ": " << log.problems();
    }
}

TEST(HiDreamO1Vision, TowerMatchesTheReference) {
    hidream_test::FilledVision vision;
    EXPECT_EQ(vision.runner->describe(), "hidream_o1_vision");
    EXPECT_TRUE(vision.tensors.count("model.visual.pos_embed.weight"));
    EXPECT_TRUE(vision.tensors.count("model.visual.merger.linear_fc2.weight"));
    const sd::Tensor<float> picture({64, 32, 3, 1}, hidream_test::floats("vision.picture"));
    const auto out = vision.runner->compute(2, picture);
    // 64 x 32 pixels are 4 x 2 patches of 16, and merging them 2 by 2 leaves 2 x 1 = 2 tokens,
    // each of the reduced width 64.
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{64, 2}));
    llm_test::expect_close(out.values(), hidream_test::floats("vision.out"), 1e-4f, "vision");
}

TEST(HiDreamO1Vision, PicturesOfOtherSizesAreRefused) {
    hidream_test::FilledVision vision;
    LogCapture log;
    // 48 is a multiple of the patch size 16 but not of 32, so its 3 patches can't be merged in
    // pairs. The second picture has a valid size but four channels; it is refused with the same
    // message, hence the count of 2.
    EXPECT_TRUE(vision.runner->compute(1, sd::Tensor<float>({48, 32, 3, 1})).empty());
    EXPECT_TRUE(vision.runner->compute(1, sd::Tensor<float>({32, 32, 4, 1})).empty());
    EXPECT_EQ(log.count("multiples of 32", SD_LOG_ERROR), 2) << log.problems();
}

}  // namespace
