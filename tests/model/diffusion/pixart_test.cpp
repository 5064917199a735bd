// PixArt: configuration detection and model arguments, the host position table, graph-cut
// marks, the refusals of calls the network cannot run, and whole denoising calls through the
// runner on small networks against the PyTorch reference (tools/gen_pixart_goldens.py), with odd
// latent sides, a narrower text width and a text mask.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/diffusion/pixart.h"
#include "support/block_test_util.h"
#include "support/dit_fixture.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace {

using PixArt::PixArtConfig;
using PixArt::PixArtRunner;

// The helpers join this prefix and a tensor name with a dot. The fixture tensor lists already
// carry it, so names collected from a network under kPrefix compare with them directly.
const std::string kPrefix = "model.diffusion_model";
// Used both to fill the weights and as the third argument of the unmasked golden text input. The
// recorded outputs rest on that same input, so a new value here would break the comparisons with
// them.
constexpr float kScale    = 0.25f;

// Builds a catalogue as a model file would give it: each name gets the prefix, and the full name
// serves as map key and inside the entry. A name given twice keeps its last extents.
String2TensorStorage storage(const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries) {
    String2TensorStorage map;
    for (const auto& [name, ne] : entries) {
        const std::string full = kPrefix + "." + name;
        map[full]              = bt::storage_entry(full, GGML_TYPE_F16, ne);
    }
    return map;
}

// One tensor per block is enough for the layer count, which is read from the index in the name.
// The 8x24 extents match none of the widths the detection test expects, so those have to come from
// the other tensors.
std::vector<std::pair<std::string, std::vector<int64_t>>> layers(int count) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> out;
    for (int i = 0; i < count; ++i) out.emplace_back("blocks." + std::to_string(i) + ".attn.qkv.weight", std::vector<int64_t>{8, 24});
    return out;
}

TEST(PixArtConfigTest, DetectionFromStoredTensors) {
    auto full = layers(28);
    full.push_back({"x_embedder.proj.weight", {2, 2, 4, 1152}});
    // 32 is patch * patch * output channels, so with a patch of 2 the expected channel count is 32
    // / 4 = 8, twice the 4 input channels.
    full.push_back({"final_layer.linear.weight", {1152, 32}});
    full.push_back({"y_embedder.y_proj.fc1.weight", {4096, 1152}});
    full.push_back({"blocks.0.cross_attn.kv_linear.weight", {1152, 2304}});
    full.push_back({"blocks.0.mlp.fc1.weight", {1152, 4608}});
    {
        LogCapture log;
        const PixArtConfig c = PixArt::detect_pixart_config(storage(full), kPrefix);
        EXPECT_EQ(c.layers, 28);
        EXPECT_EQ(c.hidden_size, 1152);
        EXPECT_EQ(c.in_channels, 4);
        EXPECT_EQ(c.out_channels, 8);
        EXPECT_EQ(c.patch_size, 2);
        EXPECT_EQ(c.caption_channels, 4096);
        EXPECT_EQ(c.context_dim, 1152);
        EXPECT_EQ(c.mlp_hidden, 4608);
        // None of the extents given above states the head count; 16 is what the configuration
        // holds without being told.
        EXPECT_EQ(c.num_heads, 16);
        EXPECT_TRUE(log.contains("pixart: layers = 28, hidden_size = 1152", SD_LOG_DEBUG));
        EXPECT_FALSE(log.contains("micro conditions"));
    }
    auto small = layers(12);
    small.push_back({"x_embedder.proj.weight", {4, 4, 16, 64}});
    // Here the patch is 4, so 256 / (4 * 4) gives 16 output channels, equal to the input channels.
    // Detection therefore has to divide by the patch area and not assume twice the input.
    small.push_back({"final_layer.linear.weight", {64, 16 * 16}});
    // The first extent is the input width of the layer, so the text width is 48 although the
    // hidden size is 64. The second extent is twice the hidden size, for keys and values together.
    small.push_back({"blocks.0.cross_attn.kv_linear.weight", {48, 128}});
    // The mere presence of this tensor has to raise the micro condition warning, once; the first
    // catalogue lacks it and has to stay silent.
    small.push_back({"csize_embedder.mlp.0.weight", {256, 64}});
    {
        LogCapture log;
        const PixArtConfig c = PixArt::detect_pixart_config(storage(small), kPrefix);
        EXPECT_EQ(c.layers, 12);
        EXPECT_EQ(c.patch_size, 4);
        EXPECT_EQ(c.out_channels, 16);
        EXPECT_EQ(c.context_dim, 48);
        EXPECT_TRUE(log.contains("pixart: layers = 12, hidden_size = 64", SD_LOG_DEBUG));
        EXPECT_EQ(log.count("pixart: resolution/aspect-ratio micro conditions are not supported; output may differ "
                            "from the reference",
                            SD_LOG_WARN),
                  1);
    }
    LogCapture log;
    // The name contains "blocks.3" but sits below "other.", so it must not count as a block. With
    // no block found the default of 28 layers stays and no line is logged.
    const PixArtConfig none = PixArt::detect_pixart_config(storage({{"other.blocks.3.x", {1}}}), kPrefix);
    EXPECT_EQ(none.layers, 28);
    EXPECT_FALSE(log.contains("pixart:"));
}

// The published size: the tree built from the detected configuration holds exactly the tensors of
// the reference module (tools/gen_pixart_goldens.py), with their extents.
TEST(PixArtConfigTest, PublishedSizeMatchesTheReferenceTensorList) {
    const dit_test::Fixture f = dit_test::read_fixture("pixart/pixart_alpha_tensors.txt");
    // Checks the fixture itself first, since a truncated list would weaken the comparison that
    // follows.
    ASSERT_EQ(f.tensors.size(), 435u);
    const String2TensorStorage map = f.catalogue(GGML_TYPE_F16);
    const PixArtConfig c           = PixArt::detect_pixart_config(map, kPrefix);
    EXPECT_EQ(c.layers, 28);
    EXPECT_EQ(c.hidden_size, 1152);
    EXPECT_EQ(c.out_channels, 8);
    PixArt::PixArtModel net(c);
    bt::CtxHolder h(true, size_t{16} << 20);
    net.init(h.ctx, map, kPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    net.collect_param_tensors(tensors, kPrefix);
    // Equal counts together with the lookup of each listed name below mean that the two sets are
    // the same: a surplus tensor in the network fails here, a lacking one fails in the loop.
    EXPECT_EQ(tensors.size(), f.tensors.size());
    for (const auto& [name, ne] : f.tensors) {
        auto it = tensors.find(name);
        ASSERT_NE(it, tensors.end()) << "missing " << name;
        EXPECT_EQ(bt::extents(it->second), ne) << name;
    }
    // The modulation tables take the file's type.
    EXPECT_EQ(tensors.at(kPrefix + ".blocks.5.scale_shift_table")->type, GGML_TYPE_F16);
}

// Checks how the argument string changes a default configuration, whose values are 64 and 2.0.
// Entries may be split by commas or semicolons and may carry spaces. A bad value for a PixArt key
// keeps the default and warns, while a key of another model is skipped silently, even with a value
// such as "maybe".
TEST(PixArtConfigTest, ModelArguments) {
    struct Row {
        const char* args;
        int64_t base;
        float scale;
        // Null means that no "ignoring" warning may appear at all.
        const char* warning;
    };
    const Row rows[] = {
        {"pixart_pos_embed_base_size=32,pixart_interpolation_scale=1", 32, 1.0f, nullptr},
        {"pixart_pos_embed_base_size=32.5", 64, 2.0f, "ignoring invalid PixArt model arg 'pixart_pos_embed_base_size=32.5'"},
        {"pixart_interpolation_scale=big; chroma_use_dit_mask=false", 64, 2.0f,
         "ignoring invalid PixArt model arg 'pixart_interpolation_scale=big'"},
        {"chroma_use_dit_mask=maybe;pixart_interpolation_scale= 0.5 ", 64, 0.5f, nullptr},
        {"", 64, 2.0f, nullptr},
    };
    for (const auto& r : rows) {
        LogCapture log;
        PixArtConfig c;
        PixArt::apply_pixart_model_args(c, r.args);
        EXPECT_EQ(c.pos_embed_base_size, r.base) << r.args;
        // Exact comparison works here because 0.5, 1 and 2 have exact float forms.
        EXPECT_EQ(c.interpolation_scale, r.scale) << r.args;
        EXPECT_EQ(log.count("ignoring", SD_LOG_WARN), r.warning ? 1 : 0) << r.args;
        if (r.warning) { EXPECT_TRUE(log.contains(r.warning, SD_LOG_WARN)) << r.args; }
    }
}

TEST(PixArtPositionTest, TableRowsAndColumns) {
    PixArtConfig c;
    // The width splits into four groups of q = 8 / 4 = 2 floats: sine and cosine of the column
    // position, then sine and cosine of the row position. The offsets 0, 2, 4 and 7 checked below
    // follow from this order.
    c.hidden_size = 8;  // q = 2
    const std::vector<float> t = PixArt::pixart_pos_embed(c, 64, 64);
    ASSERT_EQ(t.size(), size_t{64 * 64 * 8});
    // Positions run 0, 0.5, 1.0, ... 31.5 along both axes (base 64, scale 2).
    const int64_t token = 3 * 64 + 5;  // row 3, column 5
    // Token 3 * 64 + 5 = 197 starts at float 1576. With a step of 0.5 its column position is 2.5
    // and its row position 1.5, and the column comes first in the row of floats.
    const float* row    = t.data() + token * 8;
    const float omega1  = 1.0f / 100.0f;  // 1 / 10000^(1/2)
    EXPECT_NEAR(row[0], std::sin(2.5f), 1e-6f);
    EXPECT_NEAR(row[1], std::sin(2.5f * omega1), 1e-6f);
    EXPECT_NEAR(row[2], std::cos(2.5f), 1e-6f);
    EXPECT_NEAR(row[4], std::sin(1.5f), 1e-6f);
    EXPECT_NEAR(row[7], std::cos(1.5f * omega1), 1e-6f);
    // Token 4095 is row 63, column 63, so both of its positions are 63 * 0.5 = 31.5.
    const float* last = t.data() + (64 * 64 - 1) * 8;
    EXPECT_NEAR(last[0], std::sin(31.5f), 1e-5f);
    EXPECT_NEAR(last[4], std::sin(31.5f), 1e-5f);
    // A width that is not a multiple of 4 leaves the last floats of every row at 0.
    c.hidden_size                = 1154;
    // 1154 / 4 gives groups of 288, which fill floats 0 to 1151; floats 1152 and 1153 belong to no
    // group. The 3 by 2 grid has the 6 tokens the loop walks.
    const std::vector<float> odd = PixArt::pixart_pos_embed(c, 3, 2);
    for (int64_t r = 0; r < 6; ++r) {
        EXPECT_EQ(odd[static_cast<size_t>(r * 1154 + 1152)], 0.0f);
        EXPECT_EQ(odd[static_cast<size_t>(r * 1154 + 1153)], 0.0f);
        // The last filled float is the cosine at the slowest frequency, where the angle is tiny
        // and the value close to 1. A zero here would mean that the padding had started too early.
        EXPECT_NE(odd[static_cast<size_t>(r * 1154 + 1151)], 0.0f);
    }
    // With a width below 4 the groups are empty, so the whole table has to come out as zeros.
    c.hidden_size = 3;
    for (float v : PixArt::pixart_pos_embed(c, 2, 2)) EXPECT_EQ(v, 0.0f);
}

// A small network of the fixtures on the CPU, or on a test device when `device` is set.
struct Network {
    dit_test::Fixture fixture;
    // Owned by this struct and released last in the destructor, since both the runner and the
    // weight buffer were made on it.
    ggml_backend_t backend;
    std::shared_ptr<graph_test::RecordingManager> manager = std::make_shared<graph_test::RecordingManager>();
    std::unique_ptr<PixArtRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    // The runner reads its configuration from the fixture catalogue while it is constructed, so a
    // test that wants to see the detection log line must create its LogCapture before the Network.
    Network(const std::string& file, const std::string& args, bool device = false)
        : fixture(dit_test::read_fixture("pixart/" + file)),
          backend(device ? ggml_backend_dev_init(graph_test::test_gpu_device(0), nullptr)
                         : ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)) {
        runner = std::make_unique<PixArtRunner>(backend, fixture.catalogue(), kPrefix, args, manager);
        runner->conv2d_direct = true;  // F32 patch convolution
        // The returned buffer is kept because it has to outlive the runner's use of the weights;
        // the destructor frees it.
        buffer = dit_test::fill_runner(*runner, backend, *manager, kPrefix, kScale);
    }
    ~Network() {
        // The explicit reset is needed because members are destroyed only after the destructor
        // body, and by then the buffer and backend the runner uses would already be gone.
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

TEST(PixArtRunnerTest, DenoisingCallMatchesTorch) {
    struct Case {
        const char* file;
        const char* args;
        int64_t height, width, tokens;
        float timestep;
        bool masked;
    };
    const Case cases[] = {
        {"pixart_golden_plain.txt", "", 7, 9, 5, 500.0f, false},
        {"pixart_golden_masked.txt", "pixart_pos_embed_base_size=4, pixart_interpolation_scale=1", 8, 6, 6, 999.0f,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        LogCapture log;
        Network n(c.file, c.args);
        EXPECT_TRUE(log.contains("pixart: layers = 3, hidden_size = 64", SD_LOG_DEBUG));
        dit_test::expect_same_tensors(*n.runner, n.fixture, kPrefix);
        const PixArtConfig& cfg = n.runner->config;
        // Odd sides lose their last row or column. The plain case of 9 by 7 latent pixels gives 4
        // by 3 patches, so the output is 8 by 6 and the position table holds 64 * 12 = 768 floats.
        const int64_t gw = c.width / 2, gh = c.height / 2;
        bt::expect_near_all(PixArt::pixart_pos_embed(cfg, gw, gh), n.fixture.record("pos"), 1e-5f, "position table");

        const sd::Tensor<float> x = dit_test::value({c.width, c.height, 4, 1}, 1.0);
        const sd::Tensor<float> ts(std::vector<float>{c.timestep});
        const sd::Tensor<float> context = dit_test::value({32, c.tokens, 1}, 2.0, c.masked ? 1.0f : kScale);
        sd::Tensor<float> mask;
        if (c.masked) mask = sd::Tensor<float>(std::vector<int64_t>{c.tokens}, n.fixture.record("mask"));
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &ts;
        p.context   = &context;
        // The runner takes the text mask through the pooled field; null means that no mask is
        // applied.
        p.pooled    = c.masked ? &mask : nullptr;
        const sd::Tensor<float> out = n.runner->compute(2, p);
        EXPECT_EQ(n.runner->last_status, 0);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{gw * 2, gh * 2, 4, 1}));
        const std::vector<float>& all = n.fixture.record("output");  // 8 predicted channels
        ASSERT_EQ(all.size(), 2 * out.values().size());
        // Channels are the slowest extent within a picture, so the first half of the record is the
        // first 4 of the 8 predicted channels, which are the ones the runner returns. For the
        // plain case that is 192 of 384 floats.
        const std::vector<float> first(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(out.values().size()));
        bt::expect_near_all(out.values(), first, 1e-4f, c.file);
        EXPECT_EQ(n.runner->pos_buffer.size(), static_cast<size_t>(64 * gw * gh));
        // A warning also fails the test, so an argument that was dropped or an unsupported feature
        // cannot hide behind matching numbers.
        for (const auto& l : log.lines()) {
            if (l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
        }
    }
}

// Under a graph budget below its weights the network runs block by block on a device.
TEST(PixArtRunnerTest, SegmentedRunMatchesTorch) {
    Network n("pixart_golden_masked.txt", "pixart_pos_embed_base_size=4,pixart_interpolation_scale=1", true);
    // 600 KiB.
    n.runner->max_graph_vram_bytes = size_t{600} << 10;
    const sd::Tensor<float> x = dit_test::value({6, 8, 4, 1}, 1.0);
    const sd::Tensor<float> ts(std::vector<float>{999.0f});
    const sd::Tensor<float> context = dit_test::value({32, 6, 1}, 2.0, 1.0f);
    const sd::Tensor<float> mask(std::vector<int64_t>{6}, n.fixture.record("mask"));
    LogCapture log;
    const sd::Tensor<float> out = n.runner->compute(2, x, ts, context, mask);
    for (const auto& l : log.lines()) {
        if (l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
    }
    ASSERT_FALSE(out.empty()) << n.runner->last_status;
    // Without this check the test would also pass if the budget were ignored and the graph ran in
    // one piece.
    EXPECT_GT(n.runner->reported_segment_count, 1u);
    const std::vector<float>& all = n.fixture.record("output");
    bt::expect_near_all(out.values(), std::vector<float>(all.begin(), all.begin() + 6 * 8 * 4), 1e-4f, "segmented");
}

// Compares runs of one network with each other. The position arguments are left at their defaults
// here, unlike in the golden masked case, so the recorded output does not apply.
TEST(PixArtRunnerTest, MaskChangesTheResult) {
    Network n("pixart_golden_masked.txt", "");
    const sd::Tensor<float> x = dit_test::value({6, 8, 4, 1}, 1.0);
    const sd::Tensor<float> ts(std::vector<float>{999.0f});
    const sd::Tensor<float> context = dit_test::value({32, 6, 1}, 2.0, 1.0f);
    const sd::Tensor<float> open(std::vector<float>(6, 0.0f));
    // A mask holds one bias per text token, not an on/off flag: zeros have to behave like no mask,
    // while -30 on the last two tokens must visibly change the result.
    const sd::Tensor<float> masked(std::vector<float>{0, 0, 0, 0, -30, -30});
    const auto without = n.runner->compute(1, x, ts, context, sd::Tensor<float>());
    const auto zeros   = n.runner->compute(1, x, ts, context, open);
    const auto with    = n.runner->compute(1, x, ts, context, masked);
    bt::expect_near_all(zeros.values(), without.values(), 1e-6f, "an all-zero mask is no mask");
    float diff = 0.0f;
    for (size_t i = 0; i < with.values().size(); ++i) diff = std::max(diff, std::fabs(with.values()[i] - without.values()[i]));
    // 3e-3 is thirty times the 1e-4 allowed against the reference, so ignoring the mask could not
    // pass as rounding.
    EXPECT_GT(diff, 3e-3f);  // well past the golden tolerance
}

// A refused call returns an empty tensor and logs an error instead of throwing. The rows share one
// runner, so each refusal must also leave it able to judge the next call.
TEST(PixArtRunnerTest, CallsTheNetworkCannotRunFailWithAnError) {
    Network n("pixart_golden_plain.txt", "");
    const sd::Tensor<float> ts(std::vector<float>{500.0f});
    const sd::Tensor<float> context = dit_test::value({32, 5, 1}, 2.0);
    struct Row {
        std::vector<int64_t> x;
        bool with_context;
        std::vector<float> mask;
        const char* error;
    };
    // Each row breaks one condition, so the message shows which check fired. Extents are width,
    // height, channels and batch; in the fourth row a width of 1 divided by the patch of 2 leaves
    // no patch.
    const Row rows[] = {
        {{8, 8, 4, 1}, false, {}, "pixart: the network needs the text context; none was given"},
        {{8, 8, 4, 2}, true, {}, "pixart: the network runs one picture at a time, got a batch of 2"},
        {{8, 8, 4, 1}, true, {0, 0, 0}, "pixart: the text mask has 3 values for 5 text tokens"},
        {{1, 8, 4, 1}, true, {}, "pixart: the latent is smaller than one patch"},
        {{8, 8, 3, 1}, true, {}, "pixart: the network takes 4 latent channels and 32-wide text features, got 3 and 32"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        const sd::Tensor<float> x = dit_test::value(r.x, 1.0);
        const sd::Tensor<float> mask = r.mask.empty() ? sd::Tensor<float>() : sd::Tensor<float>(r.mask);
        const auto out = n.runner->compute(1, x, ts, r.with_context ? context : sd::Tensor<float>(), mask);
        EXPECT_TRUE(out.empty()) << r.error;
        EXPECT_TRUE(log.contains(r.error, SD_LOG_ERROR)) << r.error;
    }
}

// Builds the graph of a three-block network without computing it, then reads the cut marks from
// the node names. A segmented run can split the network only where such marks stand.
TEST(PixArtForwardTest, CutMarksAfterEveryBlockAndTableTypes) {
    PixArtConfig c;
    c.hidden_size      = 32;
    c.context_dim      = 32;
    c.caption_channels = 16;
    c.mlp_hidden       = 64;
    c.layers           = 3;
    String2TensorStorage map;
    const std::string table = kPrefix + ".blocks.1.scale_shift_table";
    // Only block 1 has a stored table. It takes the stored F16 type, while the tables without an
    // entry fall back to F32, as the type checks below expect.
    map[table]              = bt::storage_entry(table, GGML_TYPE_F16, {32, 6});
    PixArt::PixArtModel net(c);
    bt::Graph g;  // holds the build-in tensors the F16 table cast reads
    ggml_context* hc = g.ctx();
    net.init(hc, map, kPrefix);
    EXPECT_EQ(net.blocks.at("blocks.1")->params.at("scale_shift_table")->type, GGML_TYPE_F16);
    EXPECT_EQ(net.blocks.at("blocks.0")->params.at("scale_shift_table")->type, GGML_TYPE_F32);
    EXPECT_EQ(net.params.at("final_layer.scale_shift_table")->type, GGML_TYPE_F32);
    GGMLRunnerContext rctx;
    rctx.ctx         = hc;
    ggml_tensor* x   = ggml_new_tensor_4d(hc, GGML_TYPE_F32, 4, 4, 4, 1);
    ggml_tensor* t   = ggml_new_tensor_1d(hc, GGML_TYPE_F32, 1);
    ggml_tensor* ctx = ggml_new_tensor_3d(hc, GGML_TYPE_F32, 16, 3, 1);
    // A 4x4 latent with a patch of 2 gives 4 tokens, so the position input needs 4 rows of the
    // hidden width 32.
    ggml_tensor* pos = ggml_new_tensor_3d(hc, GGML_TYPE_F32, 32, 4, 1);
    ggml_tensor* out = net.forward(&rctx, x, t, ctx, pos, nullptr);
    // The bare network returns all 8 predicted channels; the runner's result in the tests above
    // has only the first 4.
    EXPECT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), (std::vector<int64_t>{4, 4, 8, 1}));
    ggml_cgraph* gf = ggml_new_graph_custom(hc, 8192, false);
    ggml_build_forward_expand(gf, out);
    std::set<std::string> names;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const std::string name = ggml_get_name(ggml_graph_node(gf, i));
        // "ggml_runner_cut:" is 16 characters long, so substr(16) leaves just the mark. The set
        // drops repeats and order.
        if (name.rfind("ggml_runner_cut:", 0) == 0) names.insert(name.substr(16));
    }
    EXPECT_EQ(names, (std::set<std::string>{"pixart.blocks.0|h|", "pixart.blocks.1|h|", "pixart.blocks.2|h|"}));
}

TEST(PixArtForwardTest, WidthsThatDoNotSplitIntoHeadsAreRefused) {
    PixArtConfig c;
    // 1160 / 16 = 72.5, so the heads would not get a whole width; 1152 / 16 = 72 does divide.
    c.hidden_size = 1160;  // 16 heads
    EXPECT_THROW(PixArt::PixArtModel{c}, std::invalid_argument);
    // Back to a valid width, so that the second throw can only come from the patch size of 0.
    c.hidden_size = 1152;
    c.patch_size  = 0;
    EXPECT_THROW(PixArt::PixArtModel{c}, std::invalid_argument);
}

// EXPECT_DEATH runs its statement in a child process, so the runner here survives the first abort
// and serves the second check.
TEST(PixArtRunnerDeathTest, MissingInputsStop) {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    {
        // The inner scope destroys the runner before its backend is freed. Block names alone
        // suffice for the catalogue, since the calls stop before any weight is needed.
        PixArtRunner runner(backend, storage(layers(2)), kPrefix, "", std::make_shared<graph_test::RecordingManager>());
        EXPECT_EQ(runner.describe(), "pixart");
        const sd::Tensor<float> x = dit_test::value({8, 8, 4, 1}, 1.0);
        DiffusionParams p;
        EXPECT_DEATH(runner.compute(1, p), "diffusion_params.x != nullptr");
        // With x present the call gets past the first check and reaches the one for the timesteps.
        p.x = &x;
        EXPECT_DEATH(runner.compute(1, p), "diffusion_params.timesteps != nullptr");
    }
    ggml_backend_free(backend);
}

}  // namespace
