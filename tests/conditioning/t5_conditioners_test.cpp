// The T5-only, Flux and SD3 conditioners against a PyTorch recomputation (tools/gen_t5_goldens.py)
// from the same small encoders: token ids and weights, context rows, masks and pooled vectors;
// then their behaviour without some encoders, with zero_out_masked, with Chroma's model arguments and
// encoder masks (against the published pipeline's), with BREAK, with prompts beyond the token bound,
// and when an encoder run fails.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "conditioning/flux_conditioner.h"
#include "conditioning/sd3_conditioner.h"
#include "conditioning/t5_conditioner.h"
#include "support/clip_test_util.h"
#include "support/log_capture.h"
#include "support/t5_test_util.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/vocab.h"

namespace {

// The same prefix serves three places that must agree: the catalogue key, the parameter names
// collected in Filled::clip, and the names looked up in the Flux parameter test.
const std::string kClipL = "text_encoders.clip_l.transformer.text_model";
const std::string kClipG = "text_encoders.clip_g.transformer.text_model";

// Which encoders a catalogue holds.
struct Encoders {
    // Tests fill this by position, so the field order is part of its use: {false, false, true}
    // means T5 alone, {true, false, true} means CLIP-L with T5, and {} means no encoder.
    bool clip_l = false, clip_g = false, t5 = false;
};

// A CLIP tower is announced by a single tensor, its final layer norm weight of 32 elements, while
// T5 gets its full small catalogue. The tower sizes do not come from here: make_flux and make_sd3
// pass them in separately.
String2TensorStorage catalogue(const Encoders& e) {
    String2TensorStorage map;
    // This has to come before the CLIP entries, because the assignment replaces the whole map and
    // would drop them.
    if (e.t5) map = t5_test::catalogue(t5_test::small_config(false));
    for (const auto& [on, prefix] : {std::pair{e.clip_l, kClipL}, std::pair{e.clip_g, kClipG}}) {
        if (!on) continue;
        const std::string name = prefix + ".final_layer_norm.weight";
        map[name]              = bt::storage_entry(name, GGML_TYPE_F32, {32});
    }
    return map;
}

// Allocates and fills the parameters of every runner given.
struct Filled {
    // Shared with the conditioner under test, so a test can change the manager's behaviour after
    // construction, as the failed-run test does with prepare_ok. Tests declare Filled before the
    // conditioner; locals are destroyed in reverse order, so the buffers kept here are still held
    // while the conditioner goes away.
    std::shared_ptr<graph_test::RecordingManager> manager = std::make_shared<graph_test::RecordingManager>();
    std::vector<clip_test::BufferPtr> buffers;

    // A null runner is skipped, which lets the make_ functions call this for every encoder the
    // conditioner could have without asking which ones the catalogue switched on.
    void clip(const std::shared_ptr<CLIPTextModelRunner>& runner, const std::string& prefix) {
        if (!runner) return;
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors, prefix);
        buffers.emplace_back(clip_test::fill_runner(*runner, tensors, manager.get()));
    }
    void t5(const std::shared_ptr<T5Runner>& runner) {
        if (runner) buffers.emplace_back(t5_test::fill_runner(*runner, manager.get()));
    }
};

// Read once, on first use, and kept for the whole run, so references into the records stay valid
// across tests. Of the header fields, 0 is the record's name, 2 the use_mask flag and 3 the
// mask_pad number; rest is the prompt text.
const std::vector<clip_test::GoldenRecord>& goldens() {
    static const auto records = clip_test::read_golden("t5_conditioner_golden.txt", "cond", 4);
    return records;
}

const clip_test::GoldenRecord& golden(const std::string& name) {
    for (const auto& r : goldens()) {
        if (r.header[0] == name) return r;
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so something must
    // still be returned. The empty record is static because the caller receives a reference.
    ADD_FAILURE() << "no golden " << name;
    static const clip_test::GoldenRecord none;
    return none;
}

// Golden numbers are held as doubles, which represent every int32_t exactly, so nothing is lost
// when ids are converted back.
std::vector<int32_t> as_ids(const std::vector<double>& v) { return std::vector<int32_t>(v.begin(), v.end()); }

// The golden's rows of the context, read from a context of width `width` (at least the golden's)
// at feature offset 0; the features past the golden's width must be zero.
void expect_rows(const sd::Tensor<float>& context, const clip_test::GoldenRecord& g, int64_t row_offset = 0,
                 int64_t width = 0) {
    // A golden keeps only selected context rows: "rows" lists their indices, "context" holds their
    // features one row after another, and "shape" gives the feature width first and the row count
    // second.
    const int64_t gw = static_cast<int64_t>(g.values.at("shape")[0]);
    const int64_t w  = width > 0 ? width : gw;
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_EQ(context.shape()[0], w);
    const auto& rows = g.values.at("rows");
    const auto want  = clip_test::as_float(g.values.at("context"));
    std::vector<float> got, rest;
    for (double r : rows) {
        // Rows lie one after another, w floats each. With a golden width of 96 in a context 4096
        // wide, golden row 2 starts at float 8192; its first 96 values are compared and the other
        // 4000 go to the zero check. A row_offset of 77 would read row 79 instead.
        const float* row = context.data() + (static_cast<int64_t>(r) + row_offset) * w;
        got.insert(got.end(), row, row + gw);
        rest.insert(rest.end(), row + gw, row + w);
    }
    bt::expect_near_all(got, want, 1e-4f, g.header[0]);
    // Compared exactly rather than within a tolerance, since these features are padding and not
    // the result of a computation.
    for (float x : rest) ASSERT_EQ(x, 0.0f);
}

// The returned additive mask: 0 where the golden marks a position visible, minus infinity elsewhere.
void expect_visible(const sd::Tensor<float>& mask, const clip_test::GoldenRecord& g) {
    const auto& visible = g.values.at("visible");
    // One mask value per token position and no batch dimension, unlike the context, which has a
    // trailing dimension of 1.
    ASSERT_EQ(mask.shape(), (std::vector<int64_t>{static_cast<int64_t>(visible.size())}));
    for (size_t i = 0; i < visible.size(); ++i) {
        if (visible[i] == 1.0) {
            ASSERT_EQ(mask.values()[i], 0.0f) << i;
        } else {
            // The sign is tested as well because isinf also accepts plus infinity, which in an
            // additive mask would not hide the position.
            ASSERT_TRUE(std::isinf(mask.values()[i]) && mask.values()[i] < 0) << i;
        }
    }
}

// The largest difference between the context rows a golden holds and those rows of `context`.
float row_distance(const sd::Tensor<float>& context, const clip_test::GoldenRecord& g) {
    // The context's own width is used to step through the golden too, so both must be equally
    // wide. The result is the largest single difference, so a value above a threshold means that
    // at least one feature of one stored row is that far off.
    const int64_t w  = context.shape()[0];
    const auto& rows = g.values.at("rows");
    const auto& want = g.values.at("context");
    float most       = 0.0f;
    for (size_t k = 0; k < rows.size(); ++k) {
        const float* row = context.data() + static_cast<int64_t>(rows[k]) * w;
        for (int64_t i = 0; i < w; ++i) {
            most = std::max(most, std::abs(row[i] - static_cast<float>(want[k * static_cast<size_t>(w) + i])));
        }
    }
    return most;
}

// Checks the half-open range from begin up to end. The end is clamped to the vector's size, so the
// default npos means "to the last element"; an empty range counts as zero.
bool all_zero(const std::vector<float>& v, size_t begin = 0, size_t end = std::string::npos) {
    for (size_t i = begin; i < std::min(end, v.size()); ++i) {
        if (v[i] != 0.0f) return false;
    }
    return true;
}

ggml_backend_t cpu() {
    // One backend, made on first use, serves all the tests here. The static keeps ownership and
    // callers get a plain pointer they must not free.
    static graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    return backend.get();
}

std::unique_ptr<T5CLIPEmbedder> make_t5(const Encoders& e, bool use_mask, int mask_pad, Filled& filled) {
    // The false after mask_pad picks the plain T5 set-up; the UMT5 test passes true in the same
    // place.
    auto c = std::make_unique<T5CLIPEmbedder>(cpu(), catalogue(e), use_mask, mask_pad, false, filled.manager);
    filled.t5(c->t5);
    return c;
}

std::unique_ptr<FluxCLIPEmbedder> make_flux(const Encoders& e, Filled& filled) {
    // Static because its address goes to the constructor: the pointer stays valid after this
    // function returns, however long the conditioner lives.
    static const CLIPTextConfig small = clip_test::small_tower("L");
    auto c = std::make_unique<FluxCLIPEmbedder>(cpu(), catalogue(e), filled.manager, TokenizerConfig(nullptr), &small);
    filled.clip(c->clip_l, kClipL);
    filled.t5(c->t5);
    return c;
}

std::unique_ptr<SD3CLIPEmbedder> make_sd3(const Encoders& e, Filled& filled) {
    // Position decides which tower gets which size: CLIP-L first, then CLIP-G, the same order as
    // the encoders in the conditioner's token lists.
    const std::vector<CLIPTextConfig> sizes = {clip_test::small_tower("L"), clip_test::small_tower("bigG")};
    auto c = std::make_unique<SD3CLIPEmbedder>(cpu(), catalogue(e), filled.manager, TokenizerConfig(nullptr), sizes);
    filled.clip(c->clip_l, kClipL);
    filled.clip(c->clip_g, kClipG);
    filled.t5(c->t5);
    return c;
}

ConditionerParams prompt(const std::string& text, bool zero_out_masked = false) {
    ConditionerParams p;
    p.text            = text;
    p.zero_out_masked = zero_out_masked;
    return p;
}

TEST(T5Conditioner, MatchesTheReference) {
    for (const char* name : {"chroma_plain", "pixart_weighted", "chroma_two_chunks"}) {
        const auto& g = golden(name);
        SCOPED_TRACE(name);
        Filled filled;
        // The golden's header carries the mask settings it was recorded with, so each name runs
        // under its own use_mask and mask_pad.
        auto c = make_t5({false, false, true}, g.header[2] == "1", std::stoi(g.header[3]), filled);
        const auto tokens = c->tokenize(g.rest, 512, 512);
        EXPECT_EQ(tokens.ids, as_ids(g.values.at("ids")));
        EXPECT_EQ(tokens.weights, clip_test::as_float(g.values.at("weights")));

        // Capturing starts after the direct tokenize call above, which logs the same "parse" line;
        // the count of 1 below therefore belongs to get_learned_condition alone.
        LogCapture log;
        const SDCondition cond = c->get_learned_condition(2, prompt(g.rest));
        const int64_t n        = static_cast<int64_t>(g.values.at("ids").size());
        EXPECT_EQ(log.count("parse '" + g.rest + "' to [['", SD_LOG_DEBUG), 1);
        // The encoder runs once per chunk of 512 tokens and logs one line each time: 512 ids give
        // one line, 1024 ids give two.
        EXPECT_EQ(log.count("computing condition graph completed, taking ", SD_LOG_DEBUG), n / 512);
        ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{96, n, 1}));
        expect_rows(cond.context, g);
        // This conditioner returns its attention mask in the vector field, where the Flux and SD3
        // conditioners put the pooled vector.
        expect_visible(cond.vector, g);
        EXPECT_TRUE(cond.concat.empty() && cond.extra3.empty());
    }
}

TEST(T5Conditioner, LogsThePromptPieces) {
    Filled filled;
    auto c = make_t5({false, false, true}, false, 1, filled);
    LogCapture log;
    c->tokenize("a (cat:1.5) [dog]", 512, 512);
    // Round brackets take the weight written in them, while square brackets divide by 1.1: 1 / 1.1
    // = 0.909091. Text outside brackets, including the lone space between the two groups, stays a
    // piece of its own with weight 1.
    EXPECT_EQ(log.count("parse 'a (cat:1.5) [dog]' to [['a ', 1], ['cat', 1.5], [' ', 1], ['dog', 0.909091], ]",
                        SD_LOG_DEBUG),
              1);
}

TEST(T5Conditioner, ZeroOutMaskedClearsOnlyThePadding) {
    const auto& g = golden("chroma_plain");
    Filled filled;
    auto c                 = make_t5({false, false, true}, false, 1, filled);
    const SDCondition cond = c->get_learned_condition(2, prompt(g.rest, true));
    ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{96, 512, 1}));
    // The prompt's 7 ids and the end token keep their states; every padding row is zero.
    clip_test::GoldenRecord prompt_rows = g;
    // Keeps only the golden rows with an index below 8. Here k is the row's place in the golden's
    // packed storage and rows[k] its place in the context, so the filter tests rows[k] but the
    // copied slice starts at k * 96.
    std::vector<double> rows, values;
    for (size_t k = 0; k < g.values.at("rows").size(); ++k) {
        if (g.values.at("rows")[k] < 8) {
            rows.push_back(g.values.at("rows")[k]);
            values.insert(values.end(), g.values.at("context").begin() + static_cast<std::ptrdiff_t>(k * 96),
                          g.values.at("context").begin() + static_cast<std::ptrdiff_t>((k + 1) * 96));
        }
    }
    prompt_rows.values["rows"]    = rows;
    prompt_rows.values["context"] = values;
    expect_rows(cond.context, prompt_rows);
    // The golden holds only some rows, so the padding is checked directly on the whole context,
    // from float 8 * 96 = 768 to the end.
    EXPECT_TRUE(all_zero(cond.context.values(), 8 * 96));
}

TEST(T5Conditioner, ModelArguments) {
    struct Row {
        const char* args;
        bool use_mask;
        int mask_pad;
        const char* warning;
        bool encoder_mask_pad = false;
    };
    // The constructor below is given use_mask false and mask_pad 1, and an invalid value leaves
    // them so. The fifth row shows three rules at once: the last of two equal keys wins (3, not
    // 2), spaces around the key and "=" are ignored, and an unknown key passes without a warning.
    // The last row shows that the encoder flag takes words such as "yes" but not the number 2.
    const Row rows[] = {
        {"chroma_use_t5_mask=true", true, 1, nullptr},
        {"chroma_t5_mask_pad=0", false, 0, nullptr},
        {"chroma_t5_mask_pad=abc", false, 1, "ignoring invalid Chroma T5 model arg 'chroma_t5_mask_pad=abc'"},
        {"chroma_use_t5_mask=maybe", false, 1, "ignoring invalid Chroma T5 model arg 'chroma_use_t5_mask=maybe'"},
        {"chroma_t5_mask_pad=2, chroma_t5_mask_pad = 3,other=1", false, 3, nullptr},
        {"chroma_t5_encoder_mask_pad=yes", false, 1, nullptr, true},
        {"chroma_t5_encoder_mask_pad=2", false, 1,
         "ignoring invalid Chroma T5 model arg 'chroma_t5_encoder_mask_pad=2'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args);
        LogCapture log;
        // An empty catalogue is enough, as the arguments are parsed whether or not an encoder
        // exists. It also sets off the missing-encoder notice, so the warnings are counted below
        // by their text and not in total.
        T5CLIPEmbedder c(cpu(), {}, false, 1, false, nullptr, row.args);
        EXPECT_EQ(c.use_mask, row.use_mask);
        EXPECT_EQ(c.mask_pad, row.mask_pad);
        EXPECT_EQ(c.encoder_mask_pad, row.encoder_mask_pad);
        EXPECT_EQ(log.count("ignoring invalid Chroma T5 model arg", SD_LOG_WARN), row.warning ? 1 : 0);
        if (row.warning) {
            EXPECT_EQ(log.count(row.warning, SD_LOG_WARN), 1);
        }
    }
}

// Chroma's conditioner as the drawing context makes it, on a prompt shorter than the 512 positions,
// against the published pipeline's encoding: by default the encoder sees the prompt and its end
// token with every padding token hidden, and the network also sees the first padding token. The
// model arguments give the unmasked encoder and the encoder that sees that padding token too; each
// of the three forms is told apart from the others' states.
TEST(T5Conditioner, ChromaEncoderMaskFollowsThePublishedPipeline) {
    struct Row {
        const char* args;
        const char* golden;
    };
    // The first two rows share a golden because the mask is on by default; passing true must
    // change nothing.
    const Row rows[] = {
        {nullptr, "chroma_masked"},
        {"chroma_use_t5_mask=true", "chroma_masked"},
        {"chroma_use_t5_mask=false", "chroma_plain"},
        {"chroma_t5_encoder_mask_pad=true", "chroma_pad_in_encoder"},
    };
    const char* forms[] = {"chroma_masked", "chroma_plain", "chroma_pad_in_encoder"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args ? row.args : "defaults");
        Filled filled;
        auto c = T5CLIPEmbedder::make_chroma(cpu(), catalogue({false, false, true}), filled.manager, row.args);
        filled.t5(c->t5);
        const auto& g          = golden(row.golden);
        const SDCondition cond = c->get_learned_condition(2, prompt(g.rest));
        ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{96, 512, 1}));
        EXPECT_EQ(c->tokenize(g.rest, 512, 512).ids, as_ids(g.values.at("ids")));
        expect_rows(cond.context, g);
        expect_visible(cond.vector, g);
        for (const char* other : forms) {
            // Compared as std::string, since two equal literals need not share an address.
            if (std::string(other) == row.golden) continue;
            // The match above allows a difference of 1e-4 and this asks for more than 0.05, 500
            // times as much. Without it, goldens that were nearly alike would let a conditioner
            // using the wrong mask pass.
            EXPECT_GT(row_distance(cond.context, golden(other)), 0.05f) << other;
        }
    }
}

// The mask the conditioner returns after unhiding mask_pad padding positions; the encoder itself
// saw no mask, so the context does not change with mask_pad.
TEST(T5Conditioner, MaskPadUnhidesPaddingInTheReturnedMaskOnly) {
    const auto& g = golden("chroma_plain");
    for (int pad : {0, 1, 5}) {
        Filled filled;
        auto c                 = make_t5({false, false, true}, false, pad, filled);
        const SDCondition cond = c->get_learned_condition(2, prompt(g.rest));
        // The same golden rows must match for every pad value, which shows that the encoder's
        // input did not change.
        expect_rows(cond.context, g);
        int visible = 0;
        for (float m : cond.vector.values()) visible += m == 0.0f;
        // The 8 are the prompt's 7 ids and the end token; padding positions come on top, so pads
        // of 0, 1 and 5 give 8, 9 and 13 visible positions.
        EXPECT_EQ(visible, 8 + pad);
    }
}

// Wan's UMT5 set-up: the built-in vocabulary may be missing from the build (the constructor then
// says so); a given unigram tokenizer serves instead, and the runner owns a bias table per block.
TEST(T5Conditioner, Umt5TakesAGivenTokenizer) {
    String2TensorStorage map = t5_test::catalogue(t5_test::small_config(true));
    // The throw is checked only in a build without the vocabulary; where it is built in, the same
    // call is not made at all.
    if (!has_builtin_vocab("umt5_tokenizer")) {
        EXPECT_THROW(T5CLIPEmbedder(cpu(), map, true, 0, true, nullptr), std::runtime_error);
    }
    auto tokenizer = std::make_shared<T5UniGramTokenizer>(false);
    T5CLIPEmbedder c(cpu(), map, true, 0, true, nullptr, nullptr, tokenizer);
    // Compares the pointers, so the conditioner must hold the very tokenizer it was given and not
    // one it made itself.
    EXPECT_EQ(c.tokenizer, tokenizer);
    ASSERT_TRUE(c.t5);
    EXPECT_FALSE(c.t5->config.first_block_relative_bias_only);
    EXPECT_EQ(c.t5->config.num_layers, 3);
}

TEST(T5Conditioner, ParamTensorsAndForwarding) {
    Filled filled;
    auto c = make_t5({false, false, true}, false, 1, filled);
    std::map<std::string, ggml_tensor*> all, rows;
    c->get_param_tensors(all);
    c->get_row_split_param_tensors(rows);
    EXPECT_EQ(all.size(), t5_test::catalogue(t5_test::small_config(false)).size());
    // With T5 alone both collections are identical, so every parameter may be split by rows. The
    // Flux test shows the contrast, where the CLIP parameters are left out.
    EXPECT_EQ(all, rows);
    c->set_max_graph_vram_bytes(123);
    c->set_flash_attention_enabled(true);
    // Two different values, so that swapping the linear and the attention scale on the way to the
    // runner would show up below.
    c->set_scale_overrides(0.5f, 2.0f);
    EXPECT_EQ(c->t5->max_graph_vram_bytes, 123u);
    EXPECT_TRUE(c->t5->use_flash_attention);
    EXPECT_EQ(c->t5->linear_scale_override, 0.5f);
    EXPECT_EQ(c->t5->attention_scale_override, 2.0f);
}

TEST(FluxConditioner, MatchesTheReference) {
    for (const char* name : {"flux_plain", "flux_weighted_long"}) {
        const auto& g = golden(name);
        SCOPED_TRACE(name);
        Filled filled;
        auto c     = make_flux({true, false, true}, filled);
        // One pair of ids and weights per encoder, CLIP-L first and T5 second.
        auto pairs = c->tokenize(g.rest, 256, 256);
        ASSERT_EQ(pairs.size(), 2u);
        EXPECT_EQ(pairs[0].first, as_ids(g.values.at("clip_ids")));
        EXPECT_EQ(pairs[1].first, as_ids(g.values.at("ids")));
        EXPECT_EQ(pairs[1].second, clip_test::as_float(g.values.at("weights")));

        LogCapture log;
        const SDCondition cond = c->get_learned_condition(2, prompt(g.rest));
        const int64_t n        = static_cast<int64_t>(g.values.at("ids").size());
        // Flux cuts its T5 tokens into chunks of 256, so 512 ids mean two logged runs.
        EXPECT_EQ(log.count("computing condition graph completed, taking ", SD_LOG_DEBUG), n / 256);
        ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{96, n, 1}));
        expect_rows(cond.context, g);
        bt::expect_near_all(cond.vector.values(), clip_test::as_float(g.values.at("vector")), 1e-4f, "pooled");
    }
}

// Missing encoders give zeros in their place; zero_out_masked clears the context only.
TEST(FluxConditioner, MissingEncodersAndZeroOut) {
    const auto& g = golden("flux_plain");
    struct Row {
        const char* what;
        Encoders encoders;
        bool zero_out;
        const char* warning;
    };
    const Row rows[] = {
        {"both", {true, false, true}, true, nullptr},
        {"no T5", {true, false, false}, false, "t5xxl text encoder not found! Prompt adherence might be degraded."},
        {"no CLIP-L", {false, false, true}, false, "clip_l text encoder not found! Prompt adherence might be degraded."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Has to exist before make_flux, because the missing-encoder warning is logged during
        // construction.
        LogCapture log;
        Filled filled;
        auto c = make_flux(row.encoders, filled);
        if (row.warning) {
            EXPECT_EQ(log.count(row.warning, SD_LOG_WARN), 1);
        }
        const SDCondition cond = c->get_learned_condition(2, prompt(g.rest, row.zero_out));
        ASSERT_FALSE(cond.empty());
        if (row.encoders.clip_l) {
            bt::expect_near_all(cond.vector.values(), clip_test::as_float(g.values.at("vector")), 1e-4f, "pooled");
        } else {
            EXPECT_EQ(cond.vector.shape(), (std::vector<int64_t>{768}));
            EXPECT_TRUE(all_zero(cond.vector.values()));
        }
        if (!row.encoders.t5 || row.zero_out) {
            // With T5 present the cleared context keeps the encoder's width, 96 * 256 = 24576
            // floats; without it the zeros are 4096 wide, 4096 * 256 = 1048576 floats.
            EXPECT_EQ(cond.context.numel(), (row.encoders.t5 ? 96 : 4096) * 256);
            EXPECT_TRUE(all_zero(cond.context.values()));
        } else {
            expect_rows(cond.context, g);
        }
    }
}

TEST(FluxConditioner, ParamTensorsSplitOnlyT5) {
    Filled filled;
    auto c = make_flux({true, false, true}, filled);
    std::map<std::string, ggml_tensor*> all, rows;
    c->get_param_tensors(all);
    c->get_row_split_param_tensors(rows);
    EXPECT_EQ(rows.size(), t5_test::catalogue(t5_test::small_config(false)).size());
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // test.
    for (const auto& [name, t] : rows) EXPECT_EQ(name.rfind("text_encoders.t5xxl.transformer.", 0), 0u) << name;
    EXPECT_EQ(all.count(kClipL + ".embeddings.token_embedding.weight"), 1u);
    std::map<std::string, ggml_tensor*> clip;
    c->clip_l->get_param_tensors(clip, kClipL);
    // The full collection must be exactly the T5 part plus the CLIP-L part: a parameter left out,
    // or one name overwriting another in the map, would make the sum wrong.
    EXPECT_EQ(all.size(), rows.size() + clip.size());
}

TEST(SD3Conditioner, MatchesTheReference) {
    for (const char* name : {"sd3_weighted", "sd3_t5_longer"}) {
        const auto& g = golden(name);
        SCOPED_TRACE(name);
        Filled filled;
        auto c     = make_sd3({true, true, true}, filled);
        // Three pairs in the order CLIP-L, CLIP-G, T5; the golden keeps their ids under
        // "clip_ids", "clip_g_ids" and "ids".
        auto pairs = c->tokenize(g.rest, 77, 77, true);
        ASSERT_EQ(pairs.size(), 3u);
        EXPECT_EQ(pairs[0].first, as_ids(g.values.at("clip_ids")));
        EXPECT_EQ(pairs[1].first, as_ids(g.values.at("clip_g_ids")));
        EXPECT_EQ(pairs[2].first, as_ids(g.values.at("ids")));
        EXPECT_EQ(pairs[2].second, clip_test::as_float(g.values.at("weights")));

        LogCapture log;
        const SDCondition cond = c->get_learned_condition(2, prompt(g.rest));
        const auto& shape      = g.values.at("shape");
        // Each chunk adds 154 context rows, 77 from the CLIP encoders followed by 77 from T5, and
        // logs one line. A golden of 308 rows therefore expects two lines.
        EXPECT_EQ(log.count("computing condition graph completed, taking ", SD_LOG_DEBUG),
                  static_cast<int>(shape[1]) / 154);
        ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{96, static_cast<int64_t>(shape[1]), 1}));
        expect_rows(cond.context, g);
        bt::expect_near_all(cond.vector.values(), clip_test::as_float(g.values.at("vector")), 1e-4f, "pooled");
    }
}

// Without T5 the context is 4096 wide with a zero T5 half; without the CLIP encoders the first 77
// rows of each chunk and the pooled vector are zero and the T5 rows are padded to 2048 features.
TEST(SD3Conditioner, MissingEncodersGiveZeros) {
    const auto& g = golden("sd3_weighted");
    const auto& rows = g.values.at("rows");
    const auto& values = g.values.at("context");
    // Cuts the golden down to its CLIP rows (index below 77) or its T5 rows. T5 rows are
    // renumbered from 0, so row 80 becomes 3, and expect_rows reads it back at 3 + 77 when given
    // the offset. This works only for a golden of one chunk, since a second chunk's CLIP rows
    // would start at 154.
    auto golden_rows = [&](bool t5_half) {
        clip_test::GoldenRecord part = g;
        std::vector<double> r, v;
        for (size_t k = 0; k < rows.size(); ++k) {
            if ((rows[k] >= 77) != t5_half) continue;
            r.push_back(rows[k] - (t5_half ? 77 : 0));
            v.insert(v.end(), values.begin() + static_cast<std::ptrdiff_t>(k * 96),
                     values.begin() + static_cast<std::ptrdiff_t>((k + 1) * 96));
        }
        part.values["rows"]    = r;
        part.values["context"] = v;
        return part;
    };
    {
        Filled filled;
        auto c                 = make_sd3({true, true, false}, filled);
        const SDCondition cond = c->get_learned_condition(2, prompt(g.rest));
        ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{4096, 154, 1}));
        expect_rows(cond.context, golden_rows(false), 0, 4096);
        // The T5 half begins at float 77 * 4096 = 315392 and runs to the end.
        EXPECT_TRUE(all_zero(cond.context.values(), 77 * 4096));
        bt::expect_near_all(cond.vector.values(), clip_test::as_float(g.values.at("vector")), 1e-4f, "pooled");
        // zero_out_masked clears the context and keeps the pooled vector.
        const SDCondition zeroed = c->get_learned_condition(2, prompt(g.rest, true));
        EXPECT_EQ(zeroed.context.shape(), cond.context.shape());
        EXPECT_TRUE(all_zero(zeroed.context.values()));
        // Exact equality is asked for, as both conditions come from the same prompt and the same
        // filled parameters.
        EXPECT_EQ(zeroed.vector.values(), cond.vector.values());
    }
    {
        Filled filled;
        auto c                 = make_sd3({false, false, true}, filled);
        const SDCondition cond = c->get_learned_condition(2, prompt(g.rest));
        ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{2048, 154, 1}));
        EXPECT_TRUE(all_zero(cond.context.values(), 0, 77 * 2048));
        expect_rows(cond.context, golden_rows(true), 77, 2048);
        EXPECT_EQ(cond.vector.shape(), (std::vector<int64_t>{2048}));
        EXPECT_TRUE(all_zero(cond.vector.values()));
    }
}

// BREAK marks chunks for the CLIP conditioner only: here it adds no tokens, and its marker weight
// never reaches the hidden states (also inside brackets, where it is scaled).
TEST(T5FamilyConditioners, BreakAddsNoTokens) {
    Filled filled;
    auto sd3  = make_sd3({true, true, true}, filled);
    auto flux = make_flux({true, false, true}, filled);
    auto t5   = make_t5({false, false, true}, false, 1, filled);
    for (const char* text : {"a cat BREAK a dog", "a cat (BREAK) a dog"}) {
        SCOPED_TRACE(text);
        const auto with = sd3->tokenize(text, 77, 77, true);
        const auto without = sd3->tokenize("a cat a dog", 77, 77, true);
        ASSERT_EQ(with.size(), 3u);
        for (size_t e = 0; e < 3; ++e) {
            EXPECT_EQ(with[e].first, without[e].first);
            // Every weight must be exactly 1, so a marker weight that slipped in at any position
            // would be caught, even where the ids still agree.
            EXPECT_EQ(with[e].second, std::vector<float>(77, 1.0f));
        }
        const auto flux_with = flux->tokenize(text, 256, 256);
        EXPECT_EQ(flux_with[0].first, flux->tokenize("a cat a dog", 256, 256)[0].first);
        EXPECT_EQ(flux_with[1].second, std::vector<float>(256, 1.0f));
        const auto t5_with = t5->tokenize(text, 512, 512);
        EXPECT_EQ(t5_with.ids, t5->tokenize("a cat a dog", 512, 512).ids);
        EXPECT_EQ(t5_with.weights, std::vector<float>(512, 1.0f));
    }
}

// A prompt of more tokens than any encoder takes is refused with a sentence naming the first
// encoder it overflows, and gives the empty condition without running an encoder.
TEST(T5FamilyConditioners, PromptTokensAreBounded) {
    std::string words;
    // Each word needs at least one token, so the prompt has 5000 or more for any of the encoders.
    for (int i = 0; i < 5000; ++i) words += "x ";
    Filled filled;
    struct Row {
        std::unique_ptr<Conditioner> conditioner;
        const char* encoder;
    };
    // The rows fix the order of the checks. Flux with both encoders names CLIP-L; without CLIP-L
    // it names T5; SD3 without CLIP-L names CLIP-G ahead of T5.
    Row rows[] = {{make_t5({false, false, true}, true, 0, filled), "tokens for the T5 text encoder"},
                  {make_flux({true, false, true}, filled), "tokens for the CLIP-L text encoder"},
                  {make_flux({false, false, true}, filled), "tokens for the T5 text encoder"},
                  {make_sd3({false, true, true}, filled), "tokens for the CLIP-G text encoder"}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.encoder);
        LogCapture log;
        EXPECT_TRUE(row.conditioner->get_learned_condition(1, prompt(words)).empty());
        EXPECT_EQ(log.count("the prompt is too long: ", SD_LOG_ERROR), 1);
        EXPECT_EQ(log.count(row.encoder, SD_LOG_ERROR), 1);
        // Counted without a log level, so a completed run would be noticed at whatever level it
        // was logged.
        EXPECT_EQ(log.count("computing condition graph completed"), 0);
    }
}

// Conditioners without any encoder warn once and encode nothing; a failing encoder run gives the
// empty condition with an error line.
TEST(T5FamilyConditioners, NoEncodersAndFailedRuns) {
    const std::string notice = "IMPORTANT NOTICE: No text encoders provided, cannot process prompts!";
    {
        LogCapture log;
        Filled filled;
        auto t5   = make_t5({}, false, 1, filled);
        auto flux = make_flux({}, filled);
        auto sd3  = make_sd3({}, filled);
        // One notice from each of the three constructors, none of which refuses to build.
        EXPECT_EQ(log.count(notice, SD_LOG_WARN), 3);
        for (Conditioner* c : std::initializer_list<Conditioner*>{t5.get(), flux.get(), sd3.get()}) {
            // With no encoder behind them, this and the calls that follow must all do nothing. The
            // one map is passed to both collectors and has to stay empty after the two.
            EXPECT_TRUE(c->get_learned_condition(1, prompt("a photo of a cat")).empty());
            std::map<std::string, ggml_tensor*> tensors;
            c->get_param_tensors(tensors);
            c->get_row_split_param_tensors(tensors);
            c->set_max_graph_vram_bytes(1);
            c->set_weight_adapter(nullptr);
            c->runner_end();
            EXPECT_TRUE(tensors.empty());
        }
    }
    struct Row {
        const char* what;
        std::function<std::unique_ptr<Conditioner>(Filled&)> make;
        const char* error;
    };
    // Each row holds a factory, not a finished conditioner, so that every run gets its own Filled
    // and manager. Flux appears with one encoder at a time, which makes the expected error name
    // exactly the encoder that failed; the CLIP-L message carries no chunk number.
    const Row rows[] = {
        {"t5", [](Filled& f) { return make_t5({false, false, true}, false, 1, f); }, "T5 encoding failed at chunk 1/1"},
        {"flux", [](Filled& f) { return make_flux({false, false, true}, f); }, "Flux T5 encoding failed at chunk 1/1"},
        {"flux clip", [](Filled& f) { return make_flux({true, false, false}, f); }, "Flux CLIP-L encoding failed"},
        {"sd3", [](Filled& f) { return make_sd3({true, true, true}, f); }, "SD3 text encoding failed at chunk 1/1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Filled filled;
        auto c                      = row.make(filled);
        // Switched off only after the conditioner is built and its parameters are filled, because
        // filling is given this same manager. The failure then falls in the encoder run itself.
        filled.manager->prepare_ok = false;
        LogCapture log;
        EXPECT_TRUE(c->get_learned_condition(1, prompt("a photo of a cat")).empty());
        EXPECT_EQ(log.count(row.error, SD_LOG_ERROR), 1);
    }
}

}  // namespace
