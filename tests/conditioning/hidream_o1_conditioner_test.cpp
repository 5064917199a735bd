// HiDreamO1Conditioner over the built-in Qwen2 tokenizer and the reduced vision tower: the chat
// template and token layout, the positions, token types and picture-token mask, vision tokens
// spliced at the image-pad tokens, the reference size budget, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "conditioning/hidream_o1_conditioner.h"
#include "support/hidream_o1_test_util.h"
#include "support/log_capture.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/vocab.h"

namespace {

using namespace HiDreamO1;

// The ids expected at the start of the sequence, right after the image pads and at its end.
constexpr int32_t kImStart  = 151644;
constexpr int32_t kVisionEnd = 151653;
constexpr int32_t kTms      = 151673;

// Built on the first call and then shared by the fixtures and by the expected encodings, so the
// vocabulary is loaded once.
std::shared_ptr<Tokenizer> qwen2() {
    static std::shared_ptr<Tokenizer> t = std::make_shared<Qwen2Tokenizer>();
    return t;
}

// The conditioner hands over ids and positions as floats. A float holds whole numbers exactly up
// to 2^24, so ids such as 151673 survive the way there and back.
std::vector<int32_t> as_ids(const sd::Tensor<float>& t) { return std::vector<int32_t>(t.values().begin(), t.values().end()); }

class HiDreamO1ConditionerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body does not run, so no test touches the
        // conditioner while it is still null.
        if (!has_builtin_vocab("qwen2_merges")) GTEST_SKIP() << "qwen2 vocabulary not embedded";
        conditioner = std::make_unique<HiDreamO1Conditioner>(vision.runner, qwen2());
    }
    // Stores the address of the list, not a copy, so the caller's list has to outlive the request.
    ConditionerParams request(int w, int h, const std::vector<sd::Tensor<float>>* refs = nullptr) {
        ConditionerParams p;
        p.text       = "a red fox";
        p.width      = w;
        p.height     = h;
        p.ref_images = refs;
        return p;
    }
    // Declared before the conditioner, which is built on its runner, and therefore destroyed after
    // it.
    hidream_test::FilledVision vision;
    std::unique_ptr<HiDreamO1Conditioner> conditioner;
};

TEST_F(HiDreamO1ConditionerTest, PromptWithoutReferences) {
    const SDCondition c = conditioner->get_learned_condition(1, request(64, 96));
    ASSERT_FALSE(c.empty());
    std::vector<int32_t> want;
    ASSERT_TRUE(qwen2()->encode(std::string(HiDreamO1Conditioner::kOpening) + "a red fox" +
                                    HiDreamO1Conditioner::kClosing,
                                want));
    const auto ids = as_ids(c.extra5);
    EXPECT_EQ(ids, want);
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids.front(), kImStart);
    EXPECT_EQ(ids.back(), kTms);
    // 64 x 96 pixels make 2 columns and 3 rows of 32-pixel patches, so six picture tokens follow
    // the text.
    const size_t n_text = ids.size(), n = n_text + 2 * 3;
    std::vector<int32_t> types(n, 1), mask(n, 1);
    // The two rows differ in one place: the last text token already has type 1 like the picture,
    // while the mask starts at the first picture token.
    std::fill(types.begin(), types.begin() + (n_text - 1), 0);
    std::fill(mask.begin(), mask.begin() + n_text, 0);
    EXPECT_EQ(as_ids(c.extra7), types);
    EXPECT_EQ(as_ids(c.extra8), mask);
    std::vector<int32_t> seq = ids;
    // Six ids stand in for the six picture tokens, one vision start and five image pads, so that
    // the position builder can lay out the grid of 3 rows and 2 columns.
    seq.push_back(kVisionStartId);
    seq.insert(seq.end(), 5, kImagePadId);
    EXPECT_EQ(as_ids(c.extra6), build_mrope_positions(seq, {{1, 3, 2, 1}}));
    // Text positions simply count up from 0, whereas the picture starts at 4096 however short the
    // prompt is.
    EXPECT_EQ(c.extra6.values()[n_text - 1], static_cast<float>(n_text - 1));
    EXPECT_EQ(c.extra6.values()[n_text], 4096.0f);
    EXPECT_TRUE(c.token_embeddings.empty());
    EXPECT_TRUE(c.ref_latents.empty());
}

TEST_F(HiDreamO1ConditionerTest, ReferencePictureIsSplicedAtItsImagePads) {
    // 96 x 64 under a 64 x 64 request: picture side 64 x 32, vision side 512 x 256 (16 x 8 tokens).
    std::vector<float> v(96 * 64 * 3);
    // The remainder runs from 0 to 96, so the pixels cover 0 to 1 in full. The conditioner has to
    // map them to the -1 to 1 checked further down.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 97) / 96.0f;
    const std::vector<sd::Tensor<float>> refs = {sd::Tensor<float>({96, 64, 3, 1}, v)};
    const SDCondition c = conditioner->get_learned_condition(1, request(64, 64, &refs));
    ASSERT_FALSE(c.empty());

    std::vector<int32_t> head;
    ASSERT_TRUE(qwen2()->encode(std::string(HiDreamO1Conditioner::kOpening) + "<|vision_start|>", head));
    // The head ends with the vision start token, so its length is the index of the first image
    // pad.
    const size_t index = head.size();
    const auto ids     = as_ids(c.extra5);
    // Stops the test before the fixed offsets below can run past the end: 128 pads, the vision end
    // token and at least one token more.
    ASSERT_GT(ids.size(), index + 129);
    EXPECT_EQ(ids[index - 1], kVisionStartId);
    EXPECT_TRUE(std::all_of(ids.begin() + index, ids.begin() + index + 128, [](int32_t id) { return id == kImagePadId; }));
    EXPECT_EQ(ids[index + 128], kVisionEnd);
    EXPECT_EQ(ids.back(), kTms);

    ASSERT_EQ(c.token_embeddings.size(), 1u);
    EXPECT_EQ(c.token_embeddings[0].first, static_cast<int32_t>(index));
    // One embedding 64 values wide for each of the 16 x 8 = 128 pads, so the splice replaces
    // exactly the run of pads that starts at index.
    EXPECT_EQ(c.token_embeddings[0].second.shape(), (std::vector<int64_t>{64, 128}));
    ASSERT_EQ(c.ref_latents.size(), 1u);
    EXPECT_EQ(c.ref_latents[0].shape(), (std::vector<int64_t>{64, 32, 3, 1}));
    const auto [lo, hi] = std::minmax_element(c.ref_latents[0].values().begin(), c.ref_latents[0].values().end());
    EXPECT_GE(*lo, -1.0f);
    EXPECT_LE(*hi, 1.0f);

    // The 64 x 64 drawing adds 2 x 2 patches and the 64 x 32 reference adds 2 x 1.
    const size_t n_text = ids.size(), n = n_text + 4 + 2;
    ASSERT_EQ(c.extra7.numel(), static_cast<int64_t>(n));
    // Four runs of n values follow one another. Temporal positions start at 0, rows at n and
    // columns at 2 * n, which is how the offsets below are built.
    ASSERT_EQ(c.extra6.numel(), static_cast<int64_t>(4 * n));
    const auto pos = as_ids(c.extra6);
    // The vision tokens: temporal = index, rows index .. index + 7, columns index .. index + 15.
    EXPECT_EQ(pos[index], static_cast<int32_t>(index));
    EXPECT_EQ(pos[n + index + 127], static_cast<int32_t>(index + 7));
    EXPECT_EQ(pos[2 * n + index + 127], static_cast<int32_t>(index + 15));
    // "<|vision_end|>" resumes one past the picture's last column, the largest position so far.
    EXPECT_EQ(pos[index + 128], static_cast<int32_t>(index + 16));
    EXPECT_EQ(pos[n_text], 4096);                                   // the generated picture (2 x 2)
    EXPECT_EQ(pos[n_text + 4], 4098);                               // the reference block after its 4097
    // The second reference patch lies one column to the right of the first: 4098 + 1.
    EXPECT_EQ(pos[2 * n + n_text + 5], 4099);
    EXPECT_EQ(as_ids(c.extra8)[n_text - 1], 0);
    EXPECT_EQ(as_ids(c.extra8)[n_text], 1);
}

TEST(HiDreamO1ReferencePlan, SizeBudget) {
    // w0 and h0 are the source size, q and s the budgets for the picture side and the vision side.
    // Either budget is the side of a square whose area the result must not exceed.
    struct Case {
        int64_t w0, h0;
        int32_t q, s;
        ReferencePlan want;
    };
    // Every expected side is a multiple of 32. For 1000 x 500 and q = 1024, the scale sqrt(1024 *
    // 1024 / 500000) gives about 1448 x 724, and rounding down gives 1440 x 704.
    const std::vector<Case> cases = {
        {1000, 500, 1024, 384, {1440, 704, 544, 256}},
        {2000, 40, 1024, 384, {7232, 128, 2880, 32}},  // a thin picture keeps a vision side of 32
        {96, 64, 64, 384, {64, 32, 512, 256}},
        {300, 700, 512, 288, {320, 768, 160, 416}},
        {500, 500, 256, 192, {256, 256, 192, 192}},
    };
    for (const auto& c : cases) {
        const ReferencePlan p = plan_reference(c.w0, c.h0, c.q, c.s);
        // Compared as lists so that a failure prints all four sides together.
        EXPECT_EQ(std::vector<int32_t>({p.width, p.height, p.vision_width, p.vision_height}),
                  std::vector<int32_t>({c.want.width, c.want.height, c.want.vision_width, c.want.vision_height}))
            << c.w0 << "x" << c.h0;
    }
    // The counts sit on both sides of each step. With a base of 1024 the picture side falls to 3/4
    // for two references, 1/2 for three and four, 3/8 from five to eight and 1/4 at nine. The
    // vision side drops only after four and after eight.
    const std::vector<std::pair<size_t, std::pair<int32_t, int32_t>>> sides = {
        {1, {1024, 384}}, {2, {768, 384}}, {3, {512, 384}}, {4, {512, 384}},
        {5, {384, 288}},  {8, {384, 288}}, {9, {256, 192}},
    };
    for (const auto& [k, want] : sides) {
        EXPECT_EQ(reference_side(1024, k), want.first) << k;
        EXPECT_EQ(vision_side(k), want.second) << k;
    }
}

TEST_F(HiDreamO1ConditionerTest, Refusals) {
    {
        // The network counts padded patches, the layout truncated ones: such sizes are refused.
        LogCapture log;
        // 72 x 40 shows the mismatch: rounding up gives 3 x 2 patches and truncating gives 2 x 1,
        // so the tokens would not line up.
        EXPECT_TRUE(conditioner->get_learned_condition(1, request(72, 40)).empty());
        EXPECT_TRUE(log.contains("HiDream O1 draws sizes whose width and height are multiples of 32; 72x40 is not one",
                                 SD_LOG_ERROR))
            << log.problems();
    }
    {
        // A prompt the tokenizer cannot read: empty, nothing logged.
        LogCapture log;
        ConditionerParams p = request(64, 64);
        // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so encoding fails although the
        // size is fine.
        p.text              = "bad \xff\xfe text";
        EXPECT_TRUE(conditioner->get_learned_condition(1, p).empty());
        EXPECT_EQ(log.count("", SD_LOG_ERROR), 0) << log.problems();
    }
    {
        LogCapture log;
        // Four channels where three are needed; the other extents are valid, so the refusal can
        // only come from the channel count.
        const std::vector<sd::Tensor<float>> refs = {sd::Tensor<float>({32, 32, 4, 1})};
        EXPECT_TRUE(conditioner->get_learned_condition(1, request(64, 64, &refs)).empty());
        EXPECT_TRUE(log.contains("a reference picture is not one RGB picture", SD_LOG_ERROR)) << log.problems();
    }
    {
        // The vision tower's run fails: the error line and the empty conditioning.
        vision.manager->prepare_ok = false;
        LogCapture log;
        // A well-formed RGB picture, so the request passes the shape check and gets as far as the
        // failing run.
        const std::vector<sd::Tensor<float>> refs = {sd::Tensor<float>({64, 64, 3, 1})};
        EXPECT_TRUE(conditioner->get_learned_condition(1, request(64, 64, &refs)).empty());
        EXPECT_TRUE(log.contains("hidream_o1 conditioner: encode VLM image failed", SD_LOG_ERROR)) << log.problems();
        vision.manager->prepare_ok = true;
    }
}

}  // namespace
