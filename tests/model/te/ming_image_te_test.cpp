// The Ming-Image text encoder against the PyTorch reference at reduced widths
// (tools/gen_ming_image_te_goldens.py, tests/data/ming_image/te.txt): the host sequence, masks and
// rotary tables, and the whole encoder (the backbone's image routing of the query tokens and its
// external rotary tables, the three-layer direct condition, the connector and the zero-padded
// query condition). Also the configuration detection from a catalogue and its refusals with their
// messages.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/te/ming_image_te.h"
#include "support/block_test_util.h"
#include "support/ming_image_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace ming_image_te_test {
namespace {

using ming_test::kTePrefix;
using ming_test::ReducedTextRunner;
// Five ids, so n = 5 in the tests below; the golden records hold the results for exactly these
// ids, so changing them means regenerating te.txt.
const std::vector<int32_t> kPrompt = {11, 2000, 157000, 5, 42};

// The static table is read from disk on the first call and then stays loaded for the later lookups
// in both tests.
const std::vector<float>& te_golden(const std::string& name) {
    static const auto table = load_golden_records<float>("ming_image/te.txt");
    return golden_record(table, name);
}

TEST(MingImageTextInputsTest, SequenceMasksAndRotaryTables) {
    const auto in   = MingImageTE::ming_image_text_inputs(kPrompt, 256);
    // The 258 covers 256 query tokens plus one start and one end token, so L = 263: prompt at
    // 0..4, start at 5, queries at 6..261, end at 262.
    const size_t n  = kPrompt.size(), L = n + 258;
    ASSERT_EQ(in.ids.size(), L);
    // The golden table stores floats, so the ids are converted before comparing; ids this small
    // (below 2^24) survive the conversion exactly.
    EXPECT_EQ(std::vector<float>(in.ids.begin(), in.ids.end()), te_golden("te.ids"));
    EXPECT_EQ(in.ids[n], 157158);
    EXPECT_EQ(in.ids[n + 1], 157157);
    EXPECT_EQ(in.ids[L - 1], 157159);
    bt::expect_near_all(in.rope_cos, te_golden("te.cos"), 1e-6f, "cos");
    bt::expect_near_all(in.rope_sin, te_golden("te.sin"), 1e-6f, "sin");
    // Causal mask, image mask on the queries only, connector positions 0 .. 255.
    EXPECT_EQ(in.attention_mask[0 * L + 0], 0.0f);
    // The mask is indexed as row * L + column, the row being the token that attends. Token 0 must
    // not see token 1, hence minus infinity, while the last row may look back at column 0.
    EXPECT_TRUE(std::isinf(in.attention_mask[0 * L + 1]) && in.attention_mask[0 * L + 1] < 0);
    EXPECT_EQ(in.attention_mask[(L - 1) * L + 0], 0.0f);
    EXPECT_EQ(in.image_mask[n], 0.0f);
    EXPECT_EQ(in.image_mask[n + 1], 1.0f);
    // Index n + 256 = 261 is the last query; together with the zeros at n and L - 1 this pins both
    // edges of the image span.
    EXPECT_EQ(in.image_mask[n + 256], 1.0f);
    EXPECT_EQ(in.image_mask[L - 1], 0.0f);
    ASSERT_EQ(in.query_positions.size(), 256u);
    EXPECT_EQ(in.query_positions.back(), 255);
    // Query token H = n + 1: pair 1 turns by H - 127, pair 0 by n + 1; the end token by n + 2.
    const double f1 = std::pow(600000.0, -2.0 / 64.0);
    const size_t h  = n + 1;
    // Each position owns 32 consecutive entries, one per rotary pair. Here h = 6, so pair 1 turns
    // by -121 * f1; cosine is even, so the sign shows only in the sine table compared above.
    EXPECT_NEAR(in.rope_cos[h * 32 + 1], std::cos((static_cast<double>(h) - 127.0) * f1), 1e-6);
    EXPECT_NEAR(in.rope_cos[h * 32 + 0], std::cos(static_cast<double>(n + 1)), 1e-6);
    // The end token sits at index 262 but pair 0 turns by just 7, because the 256 queries together
    // advance that pair by a single step.
    EXPECT_NEAR(in.rope_sin[(L - 1) * 32 + 0], std::sin(static_cast<double>(n + 2)), 1e-6);
}

TEST(MingImageTextRunnerTest, ReducedEncoderMatchesTorch) {
    ReducedTextRunner r;
    EXPECT_EQ(r.runner->describe(), "ming_image_text");
    EXPECT_EQ(r.tensors.count(kTePrefix + ".connector.embed_tokens.weight"), 0u);
    // Extents list the backbone width (128) first and the number of queries (256) second.
    EXPECT_EQ(bt::extents(r.tensors.at(kTePrefix + ".query_tokens_dict.16x16")), (std::vector<int64_t>{128, 256}));
    EXPECT_EQ(r.tensors.at(kTePrefix + ".query_tokens_dict.16x16")->type, GGML_TYPE_F32);
    const sd::Tensor<float> out = r.runner->compute(2, kPrompt);
    // Columns are tokens: 256 query columns come first, then one for each of the 5 prompt ids. The
    // flat indexing below relies on this shape, so a mismatch stops the test.
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{256, 256 + 5}));
    bt::expect_near_all(out.values(), te_golden("te.out"), 2e-3f, "text encoder");
    // The query condition's rows past caption_dim are zero.
    for (int64_t col = 0; col < 256; ++col) {
        // Rows vary fastest, so column 1, row 40 is element 296. The reduced caption_dim is 40,
        // which leaves rows 40..255 as padding that must be exactly zero.
        for (int64_t row = 40; row < 256; ++row) ASSERT_EQ(out.values()[static_cast<size_t>(col * 256 + row)], 0.0f);
    }
}

TEST(MingImageTextConfigTest, DetectionAndRefusals) {
    ReducedTextRunner r;
    const String2TensorStorage map = r.catalogue();
    const auto c = MingImageTE::detect_ming_image_text_config(map, kTePrefix);
    EXPECT_EQ(c.queries, 256);
    EXPECT_EQ(c.caption_dim, 40);
    EXPECT_EQ(c.diffusion_dim, 256);
    EXPECT_EQ(c.backbone.num_layers, 20);
    EXPECT_EQ(c.backbone.hidden_size, 128);
    EXPECT_EQ(c.backbone.num_experts, 16);
    EXPECT_EQ(c.connector.num_layers, 28);
    // Turns a construction attempt into a string: the refusal's text, or "(built)" if nothing was
    // thrown, so an unexpected success shows up as a readable mismatch.
    auto message = [&](const String2TensorStorage& m) {
        try {
            MingImageTE::MingImageTextRunner runner(r.backend.get(), m, kTePrefix, r.manager);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("(built)");
    };
    // Reduced widths are refused by the full constructor.
    EXPECT_EQ(message(map), "unsupported Ming-Image text encoder configuration");
    // The remaining tensors still have the reduced widths, so getting this message instead of the
    // configuration one also shows that missing tensors are reported before widths are checked.
    for (const char* missing : {"query_tokens_dict.16x16", "proj_out.weight", "proj_directvlm.1.weight"}) {
        SCOPED_TRACE(missing);
        String2TensorStorage m;
        for (const auto& [name, ts] : map) {
            if (name != kTePrefix + "." + missing) m[name] = ts;
        }
        EXPECT_EQ(message(m), "Ming-Image requires the learned queries, connector and both condition projections");
    }
    String2TensorStorage int8 = map;
    // Changing the type of one expert tensor in one layer is enough for refusal, and this too is
    // reported ahead of the reduced widths.
    int8[kTePrefix + ".backbone.layers.3.mlp.experts.down_proj.weight"].type = GGML_TYPE_I8;
    EXPECT_EQ(message(int8), "Ming-Image INT8/W4A8 text encoder experts are not supported; use the BF16 text encoder");

    // Only the layer counts and hidden sizes are set; queries, caption_dim and diffusion_dim keep
    // their defaults, which the log line below shows as 256, 2560 and 3840.
    MingImageTE::MingImageTextConfig published;
    published.backbone.num_layers   = 20;
    published.backbone.hidden_size  = 2048;
    published.connector.num_layers  = 28;
    published.connector.hidden_size = 1536;
    {
        // The capture must exist before the check runs, and the braces end it before the refusal
        // cases.
        LogCapture log;
        EXPECT_NO_THROW(MingImageTE::check_ming_image_text_config(published));
        EXPECT_TRUE(log.contains("ming_image_te: queries = 256, caption_dim = 2560, diffusion_dim = 3840", SD_LOG_DEBUG));
    }
    struct Bad {
        const char* name;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*change)(MingImageTE::MingImageTextConfig&);
    };
    const Bad bad[] = {
        {"24 backbone layers", [](MingImageTE::MingImageTextConfig& x) { x.backbone.num_layers = 24; }},
        {"backbone width", [](MingImageTE::MingImageTextConfig& x) { x.backbone.hidden_size = 1024; }},
        {"connector layers", [](MingImageTE::MingImageTextConfig& x) { x.connector.num_layers = 24; }},
        {"connector width", [](MingImageTE::MingImageTextConfig& x) { x.connector.hidden_size = 2048; }},
        {"queries", [](MingImageTE::MingImageTextConfig& x) { x.queries = 128; }},
        {"proj_out width", [](MingImageTE::MingImageTextConfig& x) { x.caption_dim = 2048; }},
        {"direct width", [](MingImageTE::MingImageTextConfig& x) { x.diffusion_dim = 3072; }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        // A fresh copy for each row keeps the changes from adding up, so a refusal can only come
        // from the one field that row altered.
        MingImageTE::MingImageTextConfig x = published;
        b.change(x);
        EXPECT_THROW(
            {
                try {
                    MingImageTE::check_ming_image_text_config(x);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "unsupported Ming-Image text encoder configuration");
                    // EXPECT_THROW checks only the exception type, so the text is compared here
                    // and the exception passed on; without the rethrow the outer macro would see
                    // no throw and fail.
                    throw;
                }
            },
            std::runtime_error);
    }
}

}  // namespace
}  // namespace ming_image_te_test
