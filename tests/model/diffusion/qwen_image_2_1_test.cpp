// The Qwen Image 2.1 network: widths read back from the file, the token layout (placeholder runs,
// positions and its refusals), the attention masks, whole denoising calls against the PyTorch
// reference (tools/gen_qwen_image_2_1_goldens.py: a plain-MLP network on text alone, a gated-MLP
// network with two reference pictures at their placeholders) and the prefix cache: the second step
// reads the cached keys and values instead of recomputing the prefix, its key follows the wrap
// flags and the storage type, the model arguments switch and type it, and failed runs are retried.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/qwen_image_2_1.h"
#include "model_io/model_loader.h"
#include "support/block_test_util.h"
#include "support/dit_fixture.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"
#include "support/qwen_image_2_1_files.h"
#include "support/temp_dir.h"

namespace qwen21_test {

using Qwen::QwenImage21CacheMode;
using Qwen::QwenImage21Runner;

const std::string kPrefix = "model.diffusion_model";

// The file is parsed on the first call and the same object is shared by the tests afterwards, so
// callers must treat it as read-only.
const dit_test::Fixture& fixture() {
    static const dit_test::Fixture f = dit_test::read_fixture("qwen_image_2_1/golden.txt");
    return f;
}

// The catalogue of one of the two networks: the plain one has "proj" and "gate_layer", the gated
// one "gate_up".
String2TensorStorage catalogue(bool gated) {
    // The fixture lists the tensors of both networks together. A name with none of the three
    // markers belongs to both, and only the feed-forward tensors are filtered, so the gated and
    // the plain catalogue differ just there.
    String2TensorStorage map;
    for (const auto& [name, ne] : fixture().tensors) {
        const bool gate_up = name.find("gate_up") != std::string::npos;
        const bool split   = name.find("img_mlp.proj") != std::string::npos ||
                           name.find("gate_layer") != std::string::npos;
        if ((gated && split) || (!gated && gate_up)) continue;
        map[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
    }
    return map;
}

sd::Tensor<float> record(const std::string& name, std::vector<int64_t> shape) {
    return sd::Tensor<float>(std::move(shape), fixture().record(name));
}

// The error is relative for reference values above 1 in size and absolute below. With a tolerance
// of 1e-5, 50.0004 against 50 passes at 8e-6, while 0.10002 against 0.1 fails at 2e-5. A size
// mismatch ends only this helper; the calling test goes on.
void expect_close(const sd::Tensor<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
    ASSERT_EQ(got.values().size(), want.size()) << what;
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double w = want[i];
        // The floor of 1 in the divisor keeps values near zero from turning rounding noise into a
        // huge relative error, and avoids dividing by zero.
        worst          = std::max(worst, std::fabs(double(got.values()[i]) - w) / std::max(1.0, std::fabs(w)));
    }
    EXPECT_LT(worst, tol) << what;
}

// A runner of the test class R over a fixture catalogue, filled like the reference.
template <typename R = QwenImage21Runner>
struct Net : pf::OwnedFilledRunner<R> {
    explicit Net(bool gated, const char* args = nullptr) : Net(catalogue(gated), args) {}
    // The lambda holds the map and the arguments by reference, and the constructor above passes a
    // temporary catalogue. The lambda is therefore valid only while the object is being
    // constructed.
    Net(const String2TensorStorage& map, const char* args,
        graph_test::BackendPtr device = graph_test::make_cpu_backend())
        : pf::OwnedFilledRunner<R>(
              kPrefix,
              [&](ggml_backend_t b, const auto& m) { return std::make_unique<R>(b, map, kPrefix, m, args); },
              std::move(device)) {}
};

// The inputs of one golden case and a call's record over them.
struct Case {
    // The gated case has nine text tokens, three of them placeholders. One placeholder stands for
    // four latent pixels: the 4x2 reference takes two and the 2x2 reference takes one. In the
    // sequence they are replaced by 8 and 4 picture tokens, so the prefix holds 9 - 3 + 12 = 18
    // tokens.
    explicit Case(bool gated) {
        if (gated) {
            x       = record("gated_x", {3, 4, 64, 1});
            context = record("gated_context", {32, 9, 1});
            refs    = {record("gated_ref0", {4, 2, 64, 1}), record("gated_ref1", {2, 2, 64, 1})};
            // 0 marks a text token and k marks a placeholder of reference k, counted from 1. The
            // runner takes these as floats, so the numbers must be whole.
            slots   = sd::Tensor<float>({9}, std::vector<float>{0, 0, 0, 1, 1, 0, 0, 2, 0});
        } else {
            x       = record("plain_x", {5, 3, 64, 1});
            context = record("plain_context", {32, 5, 1});
        }
        tag = gated ? "gated" : "plain";
    }
    // The result points into this Case and at t, so both must outlive its use. Empty references
    // and slots are passed as null. A prefix_id of 0 asks for a run without the prefix cache; any
    // test that wants caching passes another number.
    DiffusionParams params(const sd::Tensor<float>& t, uint64_t prefix_id = 0) {
        DiffusionParams p;
        p.x           = &x;
        p.timesteps   = &t;
        p.context     = &context;
        p.ref_latents = refs.empty() ? nullptr : &refs;
        QwenImage21Params extra;
        extra.vision_slots = slots.empty() ? nullptr : &slots;
        extra.prefix_id    = prefix_id;
        // The extra parameters are stored by value, so they must be filled in before this line;
        // later changes to the local copy would not reach the call.
        p.extra            = extra;
        return p;
    }
    sd::Tensor<float> x, context, slots;
    TensorFList refs;
    std::string tag;
};

// Named tensors instead of temporaries, because DiffusionParams keeps only the address of the
// timestep.
const sd::Tensor<float> kT700({1}, std::vector<float>{700.0f});
const sd::Tensor<float> kT300({1}, std::vector<float>{300.0f});
constexpr float kTol = 1e-5f;

TEST(QwenImage21Config, WidthsAndLayersComeFromTheFile) {
    // The same widths must come out of both networks although their feed-forward tensors have
    // different names; gated_mlp alone tells them apart.
    for (bool gated : {false, true}) {
        LogCapture log;
        const Qwen::QwenImage21Config c = Qwen::detect_qwen_image_2_1_config(catalogue(gated), kPrefix);
        EXPECT_EQ(c.in_channels, 64);
        EXPECT_EQ(c.out_channels, 64);
        EXPECT_EQ(c.hidden_size, 256);
        EXPECT_EQ(c.context_dim, 32);
        EXPECT_EQ(c.head_dim, 128);
        EXPECT_EQ(c.num_heads(), 2);
        EXPECT_EQ(c.mlp_hidden, 96);
        EXPECT_EQ(c.num_layers, 2);
        EXPECT_EQ(c.gated_mlp, gated);
        EXPECT_EQ(log.count("qwen_image_2_1: layers = 2, hidden_size = 256, context_dim = 32", SD_LOG_DEBUG), 1);
    }
    // The highest block index decides; widths without their tensors keep the defaults; nothing is
    // logged when there are no blocks.
    String2TensorStorage deep;
    // Index 47 gives 48 layers even though only two blocks are present, so the count is the
    // highest index plus one and not the number of blocks found. The 8x8 extents must not be taken
    // for the hidden size.
    for (const char* name : {"model.diffusion_model.transformer_blocks.47.attn.to_q.weight",
                             "model.diffusion_model.transformer_blocks.3.attn.to_q.weight"}) {
        deep[name] = bt::storage_entry(name, GGML_TYPE_F32, {8, 8});
    }
    const Qwen::QwenImage21Config d = Qwen::detect_qwen_image_2_1_config(deep, kPrefix);
    EXPECT_EQ(d.num_layers, 48);
    EXPECT_EQ(d.hidden_size, 4096);
    EXPECT_EQ(d.mlp_hidden, 12288);
    LogCapture log;
    // An empty catalogue gives the default of 32 layers, unlike the 48 above.
    EXPECT_EQ(Qwen::detect_qwen_image_2_1_config({}, kPrefix).num_layers, 32);
    EXPECT_FALSE(log.contains("qwen_image_2_1:"));
}

// Equal counts plus a successful lookup of each catalogue name show that the network creates
// neither more nor fewer tensors than the file holds, for both kinds of feed-forward layer.
TEST(QwenImage21Config, TheNetworkHoldsExactlyTheFileTensors) {
    for (bool gated : {false, true}) {
        Net<> net(gated);
        std::map<std::string, ggml_tensor*> tensors;
        net.runner->collect_param_tensors(tensors, kPrefix);
        const String2TensorStorage map = catalogue(gated);
        EXPECT_EQ(tensors.size(), map.size());
        for (const auto& [name, ts] : map) {
            auto it = tensors.find(name);
            ASSERT_NE(it, tensors.end()) << name;
            // Only the first two extents are compared, which covers matrices and one-dimensional
            // weights.
            for (int i = 0; i < 2; ++i) EXPECT_EQ(it->second->ne[i], ts.ne[i]) << name;
        }
        EXPECT_EQ(net.runner->describe(), "qwen_image_2_1");
    }
    // The small file of the test support has the same names and widths.
    const auto specs = qwen21_files::diffusion_tensors({});
    const String2TensorStorage plain = catalogue(false);
    EXPECT_EQ(specs.size(), plain.size());
    // With the counts equal, finding each name in the plain catalogue makes the two lists the same
    // set, as long as the support code lists no name twice.
    for (const auto& s : specs) EXPECT_NE(plain.find(s.name), plain.end()) << s.name;
}

// The small file of the test support (gated MLP, F16 matrices) reads back as Qwen Image 2.1 with its
// widths, loads, and computes the same with and without the prefix cache.
TEST(QwenImage21Config, TheSmallTestFileLoadsAndRuns) {
    qwen21_files::Sizes sizes;
    sizes.gated_mlp   = true;
    // The golden networks use a text width of 48 nowhere, so this width has to come from the file
    // just written.
    sizes.context_dim = 48;
    const std::string path = (sd_test::process_dir() / "qwen_image_2_1_small.gguf").string();
    ASSERT_TRUE(qwen21_files::write_diffusion_file(path, sizes, GGML_TYPE_F16));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    EXPECT_EQ(loader.get_sd_version(), VERSION_QWEN_IMAGE_2_1);

    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    QwenImage21Runner r(backend.get(), loader.tensor_storage_map, kPrefix, manager);
    EXPECT_EQ(r.config.context_dim, 48);
    EXPECT_TRUE(r.config.gated_mlp);
    EXPECT_EQ(r.config.num_layers, 2);
    // The order matters from here on: the parameters need memory before the loader can write into
    // them, and they are registered with the manager before the first compute.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(r.params_ctx, backend.get());
    std::map<std::string, ggml_tensor*> tensors;
    r.collect_param_tensors(tensors, kPrefix);
    for (const auto& [name, t] : tensors) manager->registered.insert(t);
    ASSERT_TRUE(loader.load_tensors(tensors));

    const sd::Tensor<float> x       = dit_test::value({4, 3, 64, 1}, 1.0);
    const sd::Tensor<float> context = dit_test::value({48, 6, 1}, 2.0, 1.0f);
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &kT700;
    p.context   = &context;
    QwenImage21Params extra;
    p.extra = extra;
    // The extra parameters are still at their defaults here. This run gives the values that the
    // cached run below is compared with.
    const sd::Tensor<float> plain = r.compute(1, p);
    ASSERT_EQ(plain.shape(), x.shape());
    for (float v : plain.values()) ASSERT_TRUE(std::isfinite(v));
    extra.prefix_id = 1;
    p.extra         = extra;
    // The first call with a new prefix id computes everything and stores the prefix; its output is
    // not needed, only the entries it leaves behind.
    r.compute(1, p);
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::BUILD);
    // Runs before the mode check on the next line, because that check looks at the mode this call
    // leaves behind.
    expect_close(r.compute(1, p), plain.values(), 1e-5f, "cached");
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::REUSE);
    // Drops the cached entries while the backend and the weights still exist; the buffer is freed
    // only afterwards.
    r.runner_end();
    ggml_backend_buffer_free(buffer);
}

// The length of the query norm weight is the width of one head. At 64 the constructor itself
// throws, so no runner with an unsupported head width can exist.
TEST(QwenImage21Config, HeadsOtherThan128AreRefused) {
    String2TensorStorage map;
    const std::string name = "model.diffusion_model.transformer_blocks.0.attn.norm_q.weight";
    map[name]              = bt::storage_entry(name, GGML_TYPE_F32, {64});
    auto backend = graph_test::make_cpu_backend();
    EXPECT_THROW(QwenImage21Runner(backend.get(), map, kPrefix, nullptr), std::invalid_argument);
}

// A segment is either a run of text or one picture. Its start and end count tokens of the whole
// sequence, while text_index counts entries of the text input, so the two drift apart once a
// picture has taken the place of its placeholders.
TEST(QwenImage21Layout, PlacesTextReferencesAndTarget) {
    using Grid = std::vector<std::pair<int64_t, int64_t>>;
    // No slots: one text run, then the target (2 rows -1..0, 3 columns -2..0) at position n.
    auto plain = Qwen::build_qwen_image_2_1_layout(4, {}, Grid{{2, 3}});
    ASSERT_EQ(plain.segments.size(), 2u);
    EXPECT_EQ(plain.prefix_count, 4);
    // A picture's slot is its index in the list of grids, and the target is the last grid. Without
    // references the target therefore has slot 0.
    EXPECT_EQ(plain.segments[1].slot, 0);
    EXPECT_EQ(plain.positions[3], (std::array<float, 3>{3, 3, 3}));
    // Picture tokens share one first coordinate, and their rows and columns are centred. A side of
    // n starts at -(n - n / 2) in whole numbers: 2 gives -1, 3 gives -2, 4 gives -2 and 6 gives
    // -3.
    EXPECT_EQ(plain.positions[4], (std::array<float, 3>{4, -1, -2}));
    // Token 9 is the last of the 2 * 3 target pixels after 4 text tokens, and the centred ranges
    // end at 0 for both sides.
    EXPECT_EQ(plain.positions[9], (std::array<float, 3>{4, 0, 0}));

    // A 4x6 reference (a placeholder run of 6) after 10 text tokens: first coordinate 10, rows
    // -2..1, columns -3..2; the text after it continues at 16, the target after that text.
    std::vector<int32_t> slots(10, 0);
    slots.insert(slots.end(), 6, 1);
    slots.insert(slots.end(), 2, 0);
    // 4 * 6 = 24 latent pixels at four per placeholder need exactly the 6 placeholders given. The
    // text length of 18 includes them.
    auto ref = Qwen::build_qwen_image_2_1_layout(18, slots, Grid{{4, 6}, {2, 2}});
    ASSERT_EQ(ref.segments.size(), 4u);
    EXPECT_EQ(ref.segments[1].start, 10);
    // The reference fills 24 places from 10 to 34, although it used only 6 entries of the text
    // input; the next text segment therefore has text_index 16.
    EXPECT_EQ(ref.segments[1].end, 34);
    EXPECT_EQ(ref.segments[1].text_index, 10);
    EXPECT_EQ(ref.segments[1].slot, 0);
    EXPECT_EQ(ref.segments[2].text_index, 16);
    EXPECT_EQ(ref.positions[10], (std::array<float, 3>{10, -2, -3}));
    EXPECT_EQ(ref.positions[33], (std::array<float, 3>{10, 1, 2}));
    EXPECT_EQ(ref.positions[34], (std::array<float, 3>{16, 16, 16}));
    // 10 text tokens, 24 reference pixels and 2 more text tokens.
    EXPECT_EQ(ref.prefix_count, 36);
    // The two text tokens after the reference hold positions 16 and 17, so the target sits at 18,
    // although it is token 36 of the sequence.
    EXPECT_EQ(ref.positions[36], (std::array<float, 3>{18, -1, -1}));
    EXPECT_EQ(ref.segments[3].slot, 1);
    // One region per picture, reference and target, each beginning at its first token; text has
    // none. The total of 40 is the prefix of 36 plus the 2x2 target.
    ASSERT_EQ(ref.circular.regions.size(), 2u);
    EXPECT_EQ(ref.circular.regions[0].begin, 10u);
    EXPECT_EQ(ref.circular.regions[1].begin, 36u);
    EXPECT_EQ(ref.circular.token_count, 40u);

    // The golden cases' positions and prefix sizes.
    for (const char* tag : {"plain", "gated"}) {
        const Case c(std::string(tag) == "gated");
        std::vector<int32_t> s;
        for (float v : c.slots.values()) s.push_back(static_cast<int32_t>(v));
        Grid grids;
        // Tensor shapes start with the width, grids hold rows first, so the two extents are
        // swapped here. Passing them straight through would transpose each picture that is not
        // square.
        for (const auto& r : c.refs) grids.emplace_back(r.shape()[1], r.shape()[0]);
        // The target grid must come last, after the references in their order.
        grids.emplace_back(c.x.shape()[1], c.x.shape()[0]);
        auto layout = Qwen::build_qwen_image_2_1_layout(c.context.shape()[1], s, grids);
        EXPECT_EQ(layout.prefix_count, fixture().record(std::string(tag) + "_prefix_count").at(0)) << tag;
        std::vector<float> flat;
        for (const auto& p : layout.positions) flat.insert(flat.end(), p.begin(), p.end());
        EXPECT_EQ(flat, fixture().record(std::string(tag) + "_positions")) << tag;
    }
}

// The checks are on the shape of the inputs alone, so no network is needed. Each case gives the
// text length, the slots and the grids, with the target as the last grid; a case with one grid
// thus has no reference at all.
TEST(QwenImage21Layout, MismatchedSlotsAreRefused) {
    using Grid = std::vector<std::pair<int64_t, int64_t>>;
    const std::string matching = "Qwen Image 2.1: vision slots and reference latents must have matching sizes";
    const std::string missing  = "Qwen Image 2.1: missing reference image slots";
    struct Bad {
        int64_t n;
        std::vector<int32_t> slots;
        Grid grids;
        std::string message;
    };
    // The first case has two slots for three tokens. In the last one there is no text at all, so
    // the reference cannot have a placeholder either, and it must be reported as missing instead
    // of being dropped.
    const std::vector<Bad> cases = {
        {3, {0, 0}, {{2, 2}}, "Qwen Image 2.1: invalid image token layout"},
        {3, {0, 1, 0}, {{2, 2}}, matching},                  // slots without a reference
        {3, {0, 1, 1}, {{2, 2}, {2, 2}}, matching},          // 4 latent pixels for 2 placeholders
        {4, {1, 0, 1, 0}, {{2, 2}, {2, 2}, {2, 2}}, matching},  // the same reference twice
        {4, {2, 0, 0, 0}, {{2, 2}, {2, 2}, {2, 2}}, matching},  // out of order
        {3, {0, 0, 0}, {{2, 2}, {2, 2}}, missing},           // a reference without its run
        {0, {}, {{2, 2}, {2, 2}}, missing},
    };
    for (const Bad& b : cases) {
        try {
            Qwen::build_qwen_image_2_1_layout(b.n, b.slots, b.grids);
            // Reached only if the layout was accepted; without this line a lost check would go
            // unnoticed.
            ADD_FAILURE() << "accepted: " << b.message;
        } catch (const std::runtime_error& e) {
            // The whole text is compared, because several cases differ from each other only in
            // which message they must give.
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
}

// A text token sees every earlier token and its run up to itself; pictures have no mask; no
// segment before the target reaches a target key.
TEST(QwenImage21Layout, ThePrefixNeverAttendsToTheTarget) {
    // These are the slots and grids of the gated golden case. The segments cover tokens 0-3, 3-11,
    // 11-13, 13-17, 17-18 and, for the target, 18-30, each end exclusive.
    std::vector<int32_t> slots = {0, 0, 0, 1, 1, 0, 0, 2, 0};
    auto layout = Qwen::build_qwen_image_2_1_layout(9, slots, {{2, 4}, {2, 2}, {4, 3}});
    const auto masks = Qwen::qwen_image_2_1_masks(layout);
    ASSERT_EQ(masks.size(), layout.segments.size());
    for (size_t i = 0; i < masks.size(); ++i) {
        const auto& s = layout.segments[i];
        // This is what makes the prefix cache possible: if an earlier segment saw a target key,
        // its keys and values would change with the latent from step to step.
        if (i + 1 < masks.size()) EXPECT_LE(s.end, layout.prefix_count);
        // A slot of 0 or more marks a picture. Its tokens see the whole of their own picture and
        // all that comes before it, so an empty mask is enough.
        if (s.slot >= 0) {
            EXPECT_TRUE(masks[i].empty());
            continue;
        }
        // One row per token of the segment and one column per key up to the segment's end. The
        // text segment 11-13 has 2 * 13 = 26 values.
        ASSERT_EQ(masks[i].size(), static_cast<size_t>((s.end - s.start) * s.end));
        for (int64_t q = 0; q < s.end - s.start; ++q) {
            for (int64_t k = 0; k < s.end; ++k) {
                const float m = masks[i][static_cast<size_t>(q * s.end + k)];
                // In the segment starting at 11, the first token may see keys 0 to 11 and gets
                // minus infinity for key 12; the second one sees all 13.
                if (k <= s.start + q) {
                    EXPECT_EQ(m, 0.0f);
                } else {
                    EXPECT_TRUE(std::isinf(m) && m < 0.0f);
                }
            }
        }
    }
    // The target must begin exactly where the prefix ends, so that cached and freshly computed
    // tokens join without a gap.
    EXPECT_EQ(layout.segments.back().start, layout.prefix_count);
}

TEST(QwenImage21Runner, DenoisingCallsMatchTorch) {
    for (bool gated : {false, true}) {
        Net<> net(gated);
        Case c(gated);
        // Both timesteps run on the same network, so the second call also shows that the first
        // left nothing behind. The prefix id stays 0, which is why NO_CACHE is expected.
        for (const auto& [t, name] : {std::pair{&kT700, "_out_700"}, std::pair{&kT300, "_out_300"}}) {
            const sd::Tensor<float> out = net.runner->compute(2, c.params(*t));
            ASSERT_EQ(out.shape(), c.x.shape());
            expect_close(out, fixture().record(c.tag + name), kTol, c.tag + name);
            EXPECT_EQ(net.runner->last_cache_mode, QwenImage21CacheMode::NO_CACHE);
        }
        net.runner->runner_end();
    }
}

// Bad input must not escape from compute as an exception: the messages that the layout throws are
// expected here as a logged error together with an empty result.
TEST(QwenImage21Runner, BadInputsAreRefused) {
    Net<> net(true);
    Case c(true);
    const std::string batch = "Qwen Image 2.1 requires an image latent and text conditioning with batch size 1";
    // These tensors are named because the edits below store their addresses, which are read only
    // later, during compute.
    const sd::Tensor<float> two_pictures({3, 4, 64, 2});
    const sd::Tensor<float> channels({3, 4, 16, 1});
    const sd::Tensor<float> wide_context({48, 9, 1});
    const sd::Tensor<float> two_times({2}, std::vector<float>{1.0f, 2.0f});
    const sd::Tensor<float> bad_ref({2, 2, 32, 1});
    struct Bad {
        std::function<void(DiffusionParams&)> edit;
        std::string message;
    };
    // The first reference is valid and the second has 32 channels, so checking only the first one
    // would not be enough.
    const TensorFList refs = {c.refs[0], bad_ref};
    // Slots arrive as floats. 2.5 would turn into a valid 2 if it were simply cut to an integer,
    // so it has to be refused before the conversion.
    const sd::Tensor<float> fractional({9}, std::vector<float>{0, 0, 0, 1, 1, 0, 0, 2.5f, 0});
    const std::vector<Bad> cases = {
        {[&](DiffusionParams& p) { p.x = &two_pictures; }, batch},
        {[&](DiffusionParams& p) { p.x = &channels; }, batch},
        {[&](DiffusionParams& p) { p.context = &wide_context; }, batch},
        {[&](DiffusionParams& p) { p.context = nullptr; }, batch},
        {[&](DiffusionParams& p) { p.timesteps = &two_times; }, batch},
        {[&](DiffusionParams& p) { p.ref_latents = &refs; }, "Qwen Image 2.1: invalid reference latent shape"},
        {[&](DiffusionParams& p) { std::get<QwenImage21Params>(p.extra).vision_slots = &fractional; },
         "Qwen Image 2.1: invalid image token layout"},
        // Slots while the references are kept from the network.
        {[&](DiffusionParams& p) { p.ref_image_params.pass_to_dit = false; },
         "Qwen Image 2.1: vision slots and reference latents must have matching sizes"},
    };
    for (const Bad& b : cases) {
        // A caching id is used on purpose: the check after the loop then shows that refused calls
        // leave no entry in the store.
        DiffusionParams p = c.params(kT700, 1);
        // Each edit changes one thing in a fresh, valid set of parameters, so the cases do not
        // influence each other.
        b.edit(p);
        LogCapture log;
        EXPECT_TRUE(net.runner->compute(1, p).empty()) << b.message;
        EXPECT_EQ(log.count(b.message, SD_LOG_ERROR), 1) << b.message;
    }
    EXPECT_EQ(net.runner->runner_cache.entry_count(), 0u);
}

TEST(QwenImage21PrefixCache, TheSecondStepReusesTheCachedPrefix) {
    Net<> net(true);
    Case c(true);
    QwenImage21Runner& r = *net.runner;
    LogCapture log;
    const sd::Tensor<float> first = r.compute(2, c.params(kT700, 1));
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::BUILD);
    // Kept now because the next compute overwrites it; it is the yardstick for the smaller graph
    // of the reuse step.
    const int build_nodes = r.last_graph_nodes;
    expect_close(first, fixture().record("gated_out_700"), kTol, "build step");
    EXPECT_EQ(log.count("Qwen Image 2.1: cached prefix 1 (18 tokens, f32)", SD_LOG_TRACE), 1);
    EXPECT_EQ(r.runner_cache.entry_count(), 4u);  // keys and values of 2 blocks
    // The name consists of the prefix id, the two wrap flags, the block index and k or v. The
    // storage type is not part of it and is checked on the entry itself.
    const ggml_tensor* k0 = r.runner_cache.get("qwen_image_2_1.prefix.1.circular.00.0.k");
    ASSERT_NE(k0, nullptr);
    EXPECT_EQ(k0->type, GGML_TYPE_F32);
    // 256 is the hidden size, both heads of 128 side by side, and 18 is the number of prefix
    // tokens. Target tokens are not stored.
    EXPECT_EQ(k0->ne[0], 256);
    EXPECT_EQ(k0->ne[1], 18);

    // Clearing the log lets the check for "cached prefix" below speak only of the second step.
    log.clear();
    // The timestep differs from the one the cache was built with, and the result must still match
    // the reference, so the cached prefix may not depend on the timestep.
    const sd::Tensor<float> second = r.compute(2, c.params(kT300, 1));
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::REUSE);
    expect_close(second, fixture().record("gated_out_300"), kTol, "reuse step");
    EXPECT_LT(r.last_graph_nodes * 2, build_nodes);  // no text projection, no prefix tokens
    EXPECT_FALSE(log.contains("cached prefix"));

    // The prefix does not depend on the target: another latent over the same cache equals its
    // uncached evaluation.
    sd::Tensor<float> other = c.x;
    // Any latent that differs from the golden one will do; no record exists for it, so an uncached
    // run on the same latent serves as the reference.
    for (float& v : other.values()) v = -0.5f * v + 0.1f;
    DiffusionParams p = c.params(kT300, 1);
    p.x               = &other;
    const sd::Tensor<float> reused = r.compute(2, p);
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::REUSE);
    // Assigning new parameters points x back at the golden latent, so it has to be replaced again
    // on the next line.
    p = c.params(kT300, 0);
    p.x = &other;
    const sd::Tensor<float> uncached = r.compute(2, p);
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::NO_CACHE);
    expect_close(reused, uncached.values(), 1e-5f, "another target");

    // Another conditioning builds its own entries; the end of the run empties the store.
    EXPECT_EQ(r.compute(2, c.params(kT300, 2)).empty(), false);
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::BUILD);
    EXPECT_EQ(r.runner_cache.entry_count(), 8u);
    r.runner_end();
    EXPECT_EQ(r.runner_cache.entry_count(), 0u);
    // The id is one that was cached before, but the run has ended in between, so it must be built
    // anew.
    r.compute(2, c.params(kT300, 1));
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::BUILD);
    r.runner_end();
}

// On a device with a small graph budget the runner computes block by block; the cached keys and
// values are segment outputs and serve the next step there too.
TEST(QwenImage21PrefixCache, SegmentedComputeBuildsAndReusesTheCache) {
    // Must come before the Net below, whose backend is made from the first test device.
    graph_test::register_test_gpus();
    Net<> net(catalogue(true), nullptr, graph_test::make_test_gpu_backend(0));
    Case c(true);
    QwenImage21Runner& r     = *net.runner;
    r.max_graph_vram_bytes   = 5u << 20;
    LogCapture log;
    expect_close(r.compute(2, c.params(kT700, 1)), fixture().record("gated_out_700"), kTol, "segmented build");
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::BUILD);
    // Confirms that the 5 MiB budget really splits the graph; otherwise the build and reuse checks
    // would only repeat the unsegmented test.
    EXPECT_TRUE(log.contains("qwen_image_2_1 using 4 segments", SD_LOG_DEBUG));
    // The cached entries come out of several separate segments here, and the next step must find
    // all of them complete.
    expect_close(r.compute(2, c.params(kT300, 1)), fixture().record("gated_out_300"), kTol, "segmented reuse");
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::REUSE);
    r.runner_end();

    // A budget below one block's weights fails the build for memory (-2): the call is retried once
    // without the cache (and fails too), and the rest of the run is uncached.
    r.max_graph_vram_bytes = 3u << 20;
    log.clear();
    EXPECT_TRUE(r.compute(2, c.params(kT700, 1)).empty());
    // -2 is the status for a lack of memory, and it remains because the retry without the cache
    // fails in the same way.
    EXPECT_EQ(r.last_status, -2);
    EXPECT_EQ(log.count("insufficient memory for prefix caching", SD_LOG_WARN), 1);
    // One error from the attempt that builds the cache and one from the retry. A third would mean
    // that the runner keeps trying.
    EXPECT_EQ(log.count("failed during weight preparation", SD_LOG_ERROR), 2);
    // The flag covers the current run only; runner_end() ends that run, after which caching is
    // tried again.
    EXPECT_TRUE(r.cache_disabled_for_run);
    r.runner_end();
}

// With text alone the prefix is just the text tokens, and it must be cached and reused like one
// with pictures. Id 0 must leave the store empty, so a later call with another id still starts
// with a build.
TEST(QwenImage21PrefixCache, TextAloneAndPrefixIdZero) {
    Net<> net(false);
    Case c(false);
    QwenImage21Runner& r = *net.runner;
    r.compute(1, c.params(kT700, 0));
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::NO_CACHE);
    EXPECT_EQ(r.runner_cache.entry_count(), 0u);
    r.compute(1, c.params(kT700, 3));
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::BUILD);
    expect_close(r.compute(1, c.params(kT300, 3)), fixture().record("plain_out_300"), kTol, "plain reuse");
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::REUSE);
    r.runner_end();
}

// Automatic storage is F16 when flash attention runs the attention, F32 otherwise; entries of
// another type or another wrap setting are not reused.
TEST(QwenImage21PrefixCache, TheKeyFollowsWrapAndStorageType) {
    Net<> net(true);
    Case c(true);
    QwenImage21Runner& r = *net.runner;
    r.use_flash_attention = true;
    LogCapture log;
    r.compute(2, c.params(kT700, 1));
    EXPECT_EQ(log.count("Qwen Image 2.1: cached prefix 1 (18 tokens, f16)", SD_LOG_TRACE), 1);
    // The entry name is the same as for F32 storage would be; only its type shows that F16 was
    // chosen.
    const ggml_tensor* k0 = r.runner_cache.get("qwen_image_2_1.prefix.1.circular.00.1.v");
    ASSERT_NE(k0, nullptr);
    EXPECT_EQ(k0->type, GGML_TYPE_F16);
    const sd::Tensor<float> f16 = r.compute(2, c.params(kT300, 1));
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::REUSE);
    // Rounding the stored keys and values to F16 shifts the result, so this step has its own
    // record and a tolerance twice as wide.
    expect_close(f16, fixture().record("gated_out_300_f16cache"), 2e-5f, "f16 cache");

    r.use_flash_attention = false;  // F32 now: the F16 entries do not match
    r.compute(2, c.params(kT300, 1));
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::BUILD);
    // The rebuild must have replaced the F16 entries under the same names; if they were still
    // there, this call would have to build once more.
    r.compute(2, c.params(kT300, 1));
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::REUSE);

    // Wrapping changes what the prefix computes, so the F32 entries that were just reused no
    // longer apply.
    r.circular_pad_x = true;
    r.compute(2, c.params(kT300, 1));
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::BUILD);
    // The first digit stands for wrapping along x and the second for y. Turning x off and y on
    // below gives 01, a third set of names.
    EXPECT_NE(r.runner_cache.get("qwen_image_2_1.prefix.1.circular.10.0.k"), nullptr);
    r.circular_pad_x = false;
    r.circular_pad_y = true;
    r.compute(2, c.params(kT300, 1));
    EXPECT_EQ(r.last_cache_mode, QwenImage21CacheMode::BUILD);
    EXPECT_NE(r.runner_cache.get("qwen_image_2_1.prefix.1.circular.01.1.v"), nullptr);
    r.runner_end();
}

TEST(QwenImage21PrefixCache, ModelArguments) {
    struct Arg {
        const char* args;
        bool enabled;
        bool automatic;
        // Compared only when automatic is false, because in automatic mode the type is chosen from
        // the attention setting when the cache is used.
        ggml_type type;
        std::string warning;
    };
    // Arguments are applied from left to right. A valid entry replaces an earlier one, as with f16
    // followed by auto, while an invalid one leaves what was set before, as with q8_0 followed by
    // fp33. Keys of other models cause no warning.
    const std::vector<Arg> cases = {
        {"", true, true, GGML_TYPE_F32, ""},
        {"qwen_image_2_1_prefix_cache=off", false, true, GGML_TYPE_F32, ""},
        {"qwen_image_2_1_prefix_cache=maybe", true, true, GGML_TYPE_F32,
         "ignoring invalid Qwen Image 2.1 model arg 'qwen_image_2_1_prefix_cache=maybe'"},
        {"qwen_image_2_1_prefix_cache_type=q8_0", true, false, GGML_TYPE_Q8_0, ""},
        {"qwen_image_2_1_prefix_cache_type=f16,qwen_image_2_1_prefix_cache_type=auto", true, true, GGML_TYPE_F16, ""},
        {"qwen_image_2_1_prefix_cache_type=q8_0,qwen_image_2_1_prefix_cache_type=fp33", true, false, GGML_TYPE_Q8_0,
         "ignoring unknown Qwen Image 2.1 cache type 'fp33'"},
        {"qwen_image_2_1_prefix_cache_type=i32", true, true, GGML_TYPE_F32,
         "ignoring Qwen Image 2.1 cache type 'i32': runtime conversion to and from F32 is unavailable"},
        {"qwen_image_zero_cond_t=true,other=1", true, true, GGML_TYPE_F32, ""},
    };
    for (const Arg& a : cases) {
        LogCapture log;
        // The log capture must exist before the network, since the arguments are read and warned
        // about in the constructor.
        Net<> net(false, a.args);
        EXPECT_EQ(net.runner->prefix_cache_enabled, a.enabled) << a.args;
        EXPECT_EQ(net.runner->prefix_cache_auto, a.automatic) << a.args;
        if (!a.automatic) EXPECT_EQ(net.runner->prefix_cache_type, a.type) << a.args;
        if (a.warning.empty()) {
            EXPECT_EQ(log.count("ignoring", SD_LOG_WARN), 0) << a.args;
        } else {
            EXPECT_EQ(log.count(a.warning, SD_LOG_WARN), 1) << a.args;
        }
    }
    // A block of 256 does not divide a hidden size of 384.
    String2TensorStorage wide;
    // The second extent sets the hidden size to 384. A row of that width would be one and a half
    // blocks of 256, which a block type cannot store, so the type is refused and automatic mode
    // stays on.
    wide["model.diffusion_model.img_in.weight"] =
        bt::storage_entry("model.diffusion_model.img_in.weight", GGML_TYPE_F32, {64, 384});
    LogCapture log;
    auto backend = graph_test::make_cpu_backend();
    QwenImage21Runner r(backend.get(), wide, kPrefix, nullptr, "qwen_image_2_1_prefix_cache_type=q4_K");
    EXPECT_TRUE(r.prefix_cache_auto);
    EXPECT_EQ(log.count("ignoring Qwen Image 2.1 cache type 'q4_K': block size 256 does not divide hidden size 384",
                        SD_LOG_WARN),
              1);
    EXPECT_TRUE(QwenImage21Runner::cache_type_convertible(GGML_TYPE_F16));
    EXPECT_TRUE(QwenImage21Runner::cache_type_convertible(GGML_TYPE_Q8_0));
    EXPECT_FALSE(QwenImage21Runner::cache_type_convertible(GGML_TYPE_F8_E4M3));
    // GGML_TYPE_COUNT is the number of types and not a type itself, so the query must answer false
    // without looking it up.
    EXPECT_FALSE(QwenImage21Runner::cache_type_convertible(GGML_TYPE_COUNT));
}

TEST(QwenImage21PrefixCache, OffNeverCachesAndQ8EntriesServeReuse) {
    // "false" has to work like the "off" in the argument table. The call below passes a caching
    // id, so only the argument can be what keeps the cache away.
    Net<> off(true, "qwen_image_2_1_prefix_cache=false");
    Case c(true);
    off.runner->compute(1, c.params(kT700, 1));
    EXPECT_EQ(off.runner->last_cache_mode, QwenImage21CacheMode::NO_CACHE);
    off.runner->runner_end();

    Net<> q8(true, "qwen_image_2_1_prefix_cache_type=q8_0");
    q8.runner->compute(2, c.params(kT700, 1));
    EXPECT_EQ(q8.runner->runner_cache.get("qwen_image_2_1.prefix.1.circular.00.0.k")->type, GGML_TYPE_Q8_0);
    const sd::Tensor<float> out = q8.runner->compute(2, c.params(kT300, 1));
    EXPECT_EQ(q8.runner->last_cache_mode, QwenImage21CacheMode::REUSE);
    // Eight-bit blocks lose more precision than F16, hence a tolerance a hundred times wider than
    // kTol.
    expect_close(out, fixture().record("gated_out_300"), 1e-3f, "q8_0 cache");
    q8.runner->runner_end();
}

// A runner whose graph runs fail as told: out of memory (-2) or without flash attention, the
// first `failures` times; or that loses its entries after a build.
class FailingRunner : public QwenImage21Runner {
public:
    using QwenImage21Runner::QwenImage21Runner;
    // MEMORY and NO_FLASH replace a graph run by a failure as long as failures is above 0.
    // LOSE_ENTRIES ignores that counter and acts after each real run.
    enum class Fault { NONE, MEMORY, NO_FLASH, LOSE_ENTRIES } fault = Fault::NONE;
    int failures = 0;
    // One entry per graph run, including those that fail, so a retry inside a single compute call
    // shows up as a second entry.
    std::vector<QwenImage21CacheMode> modes;

protected:
    sd::Tensor<float> run(int n_threads, const sd::Tensor<float>& x, float t, const sd::Tensor<float>& context,
                          const TensorFList& refs, const Qwen::QwenImage21TokenLayout& layout,
                          const Qwen::QwenImage21PrefixCache& cache) override {
        // Recorded before the fault is applied, otherwise the failed attempt would be invisible to
        // the tests.
        modes.push_back(cache.mode);
        if (failures > 0 && (fault == Fault::MEMORY || fault == Fault::NO_FLASH)) {
            --failures;
            runner_start();
            last_status      = fault == Fault::MEMORY ? -2 : -1;
            // A false value here is how the runner learns that flash attention was the reason for
            // the failure, and not something a run without the cache could cure.
            attention_check_ = fault != Fault::NO_FLASH;
            return {};
        }
        sd::Tensor<float> out = QwenImage21Runner::run(n_threads, x, t, context, refs, layout, cache);
        // The output has already been computed and stays correct; only the stored keys and values
        // vanish, which is what an incomplete build looks like to the caller.
        if (fault == Fault::LOSE_ENTRIES) free_cache_ctx_and_buffer();
        return out;
    }
};

// The tests reach this sequence in two ways: by a retry within one call after a memory failure,
// and by two separate calls after lost entries.
const std::vector<QwenImage21CacheMode> kBuildThenUncached = {QwenImage21CacheMode::BUILD,
                                                              QwenImage21CacheMode::NO_CACHE};

TEST(QwenImage21PrefixCache, AnOutOfMemoryBuildIsRetriedWithoutTheCache) {
    Net<FailingRunner> net(true);
    Case c(true);
    FailingRunner& r = *net.runner;
    r.fault          = FailingRunner::Fault::MEMORY;
    // One failure hits the build, and the retry then finds the counter at 0 and runs normally.
    r.failures       = 1;
    LogCapture log;
    // The caller gets the full result of the retry and does not see that the first attempt failed.
    const sd::Tensor<float> out = r.compute(2, c.params(kT700, 1));
    expect_close(out, fixture().record("gated_out_700"), kTol, "retried");
    EXPECT_EQ(r.modes, kBuildThenUncached);
    EXPECT_EQ(log.count("Qwen Image 2.1: insufficient memory for prefix caching; retrying without it for this "
                        "sampling run",
                        SD_LOG_WARN),
              1);
    // The rest of the run is uncached, and a failure there is not retried.
    r.modes.clear();
    // The id still asks for caching, but the run has already been marked as uncached.
    r.compute(2, c.params(kT300, 1));
    r.failures = 1;
    EXPECT_TRUE(r.compute(2, c.params(kT300, 1)).empty());
    // Two calls give two entries. A retry after the second call's failure would have added a
    // third.
    EXPECT_EQ(r.modes, (std::vector<QwenImage21CacheMode>(2, QwenImage21CacheMode::NO_CACHE)));
    // The total is still the one warning from the first call, as the log was not cleared.
    EXPECT_EQ(log.count("insufficient memory"), 1);
    // The next run caches again.
    r.runner_end();
    r.modes.clear();
    // The failure counter is used up by now, so this build succeeds although the fault kind is
    // still set.
    r.compute(2, c.params(kT300, 1));
    EXPECT_EQ(r.modes, (std::vector<QwenImage21CacheMode>{QwenImage21CacheMode::BUILD}));
    r.runner_end();
}

TEST(QwenImage21PrefixCache, MissingFlashAttentionFallsBackToF32Entries) {
    Net<FailingRunner> net(true);
    Case c(true);
    FailingRunner& r      = *net.runner;
    r.use_flash_attention = true;
    r.fault               = FailingRunner::Fault::NO_FLASH;
    // Only the first attempt fails, so the second attempt shows what the runner does once it knows
    // that flash attention is not available.
    r.failures            = 1;
    LogCapture log;
    const sd::Tensor<float> out = r.compute(2, c.params(kT700, 1));
    EXPECT_FALSE(out.empty());
    // Both attempts build. Unlike a lack of memory, missing flash attention does not switch the
    // cache off; it only changes the type of the entries from F16 to F32.
    EXPECT_EQ(r.modes, (std::vector<QwenImage21CacheMode>{QwenImage21CacheMode::BUILD, QwenImage21CacheMode::BUILD}));
    EXPECT_EQ(log.count("Qwen Image 2.1: Flash Attention unavailable; using F32 prefix caching for this sampling run",
                        SD_LOG_TRACE),
              1);
    EXPECT_EQ(log.count("cached prefix 1 (18 tokens, f32)", SD_LOG_TRACE), 1);
    // F32 stays forced for the run, so the entries are reused.
    r.compute(2, c.params(kT300, 1));
    // use_flash_attention is still true, so without the forced type F16 would be expected again,
    // the F32 entries would not match and each step would rebuild.
    EXPECT_EQ(r.modes.back(), QwenImage21CacheMode::REUSE);
    r.runner_end();
}

TEST(QwenImage21PrefixCache, AnIncompleteBuildDisablesTheCache) {
    Net<FailingRunner> net(false);
    Case c(false);
    FailingRunner& r = *net.runner;
    r.fault          = FailingRunner::Fault::LOSE_ENTRIES;
    LogCapture log;
    // The step that built the cache still delivers its correct result; only later steps are
    // affected by the lost entries.
    expect_close(r.compute(1, c.params(kT700, 1)), fixture().record("plain_out_700"), kTol, "incomplete build");
    EXPECT_EQ(log.count("Qwen Image 2.1: incomplete prefix cache; disabling it for this sampling run", SD_LOG_WARN), 1);
    r.compute(1, c.params(kT300, 1));
    // Here the two modes come from the two compute calls. The first is not repeated, because its
    // output was good, and the second goes straight to an uncached run instead of building in vain
    // again.
    EXPECT_EQ(r.modes, kBuildThenUncached);
    r.runner_end();
}

}  // namespace qwen21_test
