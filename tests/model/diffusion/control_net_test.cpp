// The ControlNet: its layouts per base kind, one evaluation against the PyTorch reference on small
// SD 1.x and SDXL networks (tools/gen_controlnet_goldens.py), the cached hint encoding across steps,
// and the UNet driven by the residuals: against PyTorch, and strength 0 equal to no residuals.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/diffusion/control_net.h"
#include "model/diffusion/unet.h"
#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// One parsed golden file. Tensor extents are kept in the order ggml uses for ne, and residuals in
// the order their lines appear in the file, so the position in the vector is the residual index
// used by the comparisons.
struct Fixture {
    std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
    std::vector<std::vector<float>> residuals;
    std::vector<float> unet_output;
};

// Expects the rest of the line to be a count followed by that many numbers. A line that ends early
// leaves the remaining elements at 0, because the vector is zero-filled first, so the values then
// differ from the computed ones instead of shortening the vector.
std::vector<float> read_values(std::istringstream& ls) {
    size_t n = 0;
    ls >> n;
    std::vector<float> v(n);
    for (auto& e : v) ls >> e;
    return v;
}

// The first word of each line decides how the rest is read: two kinds of result line, plus tensor
// declarations for any other word. A file that cannot be opened fails the test through EXPECT but
// still returns an empty fixture, since ASSERT cannot be used in a function that returns a value.
Fixture read_fixture(const std::string& file) {
    Fixture f;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/unet/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name;
        ls >> name;
        if (name == "residual") {
            int k = 0;
            // The index is read only to step past it. The values are appended, so the file must
            // list its residuals in ascending order, starting from 0.
            ls >> k;
            f.residuals.push_back(read_values(ls));
        } else if (name == "unet_output") {
            f.unet_output = read_values(ls);
        } else if (name == "output") {
            // Both spellings of the result line fill the same field, so a file should carry just
            // one of them; a second would replace the first.
            f.unet_output = read_values(ls);
        } else {
            std::vector<int64_t> ne;
            int64_t d = 0;
            while (ls >> d) ne.push_back(d);
            // For example, a line "zero_convs.8.0.weight 1 1 1280 1280" becomes that name with the
            // extents {1, 1, 1280, 1280}.
            f.tensors.emplace_back(name, ne);
        }
    }
    return f;
}

// Turns the golden file's tensor list into the map a model loader would supply, so a network can
// be sized from names and extents without any weight file. Every entry is declared F32, whatever
// type the network then picks for its own parameter.
String2TensorStorage catalogue(const Fixture& f) {
    String2TensorStorage map;
    for (const auto& [name, ne] : f.tensors) map[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
    return map;
}

// Deterministic test data: the element count is the product of the extents, and each filled value
// becomes e * scale + offset. Seed, scale and offset must agree with those behind the golden
// values, or the comparisons fail even though the network is right.
sd::Tensor<float> value(std::vector<int64_t> shape, double seed, float scale = 0.25f, float offset = 0.0f) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v = bt::fill(n, seed);
    for (auto& e : v) e = e * scale + offset;
    return sd::Tensor<float>(shape, v);
}

// Allocates the parameters on the back end and fills them by name as the reference does.
ggml_backend_buffer_t fill_params(ggml_context* params_ctx, std::map<std::string, ggml_tensor*> tensors,
                                  ggml_backend_t backend, graph_test::RecordingManager& manager) {
    // The caller owns the returned buffer and has to free it while the back end still exists.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
    for (auto& [name, t] : tensors) {
        std::vector<float> v = bt::fill(ggml_nelements(t), bt::name_seed(name));
        for (auto& e : v) e *= 0.25f;
        // ggml_backend_tensor_set copies raw bytes, so the values must already have the tensor's
        // own type. An F16 tensor takes 2 bytes per element, and passing the float vector directly
        // would store meaningless halves.
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
        manager.registered.insert(t);
    }
    return buffer;
}

// Initialises a block with an empty prefix and returns the extents of each parameter by name.
// Nothing is computed and no weights are filled in. With the default empty storage the layout can
// come only from the block's own settings.
std::map<std::string, std::vector<int64_t>> block_tensors(ControlNetBlock& block, ggml_context* ctx,
                                                          const String2TensorStorage& storage = {}) {
    block.init(ctx, storage, "");
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, "");
    std::map<std::string, std::vector<int64_t>> out;
    // ggml_n_dims ignores trailing extents of 1, so a bias with ne {320, 1, 1, 1} is reported as
    // {320}, while {1, 1, 1280, 1280} keeps all four. Expected extents must be written in that
    // trimmed form.
    for (const auto& [name, t] : tensors) out[name] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    return out;
}

TEST(ControlNetLayoutTest, KindChoosesTheLayout) {
    struct Row {
        SDVersion version;
        int zero_convs;
        bool label_emb;
        std::vector<std::pair<std::string, std::vector<int64_t>>> spots;
        // Names just outside the layout, such as a transformer at a level that has none or the
        // block after the last one. They catch a layout that is too large, which the spot checks
        // alone would let through.
        std::vector<std::string> absent;
    };
    const Row rows[] = {
        {VERSION_SD1, 12, false,
         {{"input_hint_block.14.weight", {3, 3, 256, 320}},
          {"input_hint_block.4.weight", {3, 3, 16, 32}},
          {"input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", {768, 320}},
          {"input_blocks.9.0.op.weight", {3, 3, 1280, 1280}},
          {"zero_convs.11.0.weight", {1, 1, 1280, 1280}},
          {"middle_block_out.0.weight", {1, 1, 1280, 1280}}},
         {"input_blocks.10.1.norm.weight", "input_blocks.12.0.in_layers.0.weight"}},
        // The tiny-UNet kind still has the full layout.
        {VERSION_SD2_TINY_UNET, 12, false,
         {{"input_blocks.2.1.transformer_blocks.0.attn2.to_k.weight", {1024, 320}},
          {"middle_block.1.proj_in.weight", {1, 1, 1280, 1280}}},
         {}},
        {VERSION_SDXL, 9, true,
         {{"label_emb.0.0.weight", {2816, 1280}},
          {"input_blocks.7.1.transformer_blocks.9.attn2.to_k.weight", {2048, 1280}},
          {"middle_block.1.transformer_blocks.9.ff.net.2.weight", {5120, 1280}},
          {"zero_convs.8.0.weight", {1, 1, 1280, 1280}}},
         {"input_blocks.1.1.norm.weight", "input_blocks.9.0.in_layers.0.weight"}},
        {VERSION_SVD, 12, true,
         {{"input_blocks.0.0.weight", {3, 3, 8, 320}}, {"label_emb.0.0.weight", {768, 1280}}},
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.version);
        bt::CtxHolder h(true, size_t{64} << 20);
        ControlNetBlock block(r.version);
        const auto got = block_tensors(block, h.ctx);
        for (int j = 0; j < r.zero_convs; ++j) EXPECT_TRUE(got.count("zero_convs." + std::to_string(j) + ".0.bias")) << j;
        // The loop above proves that indices 0 to n-1 exist, and this proves that n does not,
        // which together fix the count. For SDXL, 0 to 8 must be present and 9 absent.
        EXPECT_FALSE(got.count("zero_convs." + std::to_string(r.zero_convs) + ".0.bias"));
        EXPECT_EQ(got.count("label_emb.0.2.weight"), r.label_emb ? 1u : 0u);
        for (const auto& [name, ne] : r.spots) {
            auto it = got.find(name);
            // ASSERT leaves the test here when the name is missing, so the end iterator is never
            // dereferenced below.
            ASSERT_NE(it, got.end()) << name;
            EXPECT_EQ(it->second, ne) << name;
        }
        for (const auto& name : r.absent) EXPECT_FALSE(got.count(name)) << name;
    }
}

// The small networks have exactly the reference's tensors.
TEST(ControlNetLayoutTest, SmallNetworksMatchTheReferenceTensors) {
    for (auto [file, version] : {std::pair{"controlnet_golden_sd1.txt", VERSION_SD1},
                                 std::pair{"controlnet_golden_sdxl.txt", VERSION_SDXL}}) {
        const Fixture f = read_fixture(file);
        bt::CtxHolder h(true, size_t{64} << 20);
        // The second argument shrinks the network: its first level has 32 channels where the full
        // layout has 320.
        ControlNetBlock block(version, 32);
        const auto got = block_tensors(block, h.ctx, catalogue(f));
        // Equal sizes, together with every fixture name being found below, rule out extra tensors
        // as well as missing ones.
        EXPECT_EQ(got.size(), f.tensors.size()) << file;
        for (const auto& [name, ne] : f.tensors) {
            auto it = got.find(name);
            ASSERT_NE(it, got.end()) << file << ": missing " << name;
            EXPECT_EQ(it->second, ne) << file << ": " << name;
        }
    }
}

// Owns a CPU back end for one scope. Declare it before the manager and the networks: locals are
// destroyed in reverse order, so the back end is then released after everything that uses it.
struct Backend {
    Backend() : backend(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)) {}
    ~Backend() { ggml_backend_free(backend); }
    ggml_backend_t backend;
};

// Inputs shared by the runner tests: two 8x8 latents with 4 channels, one timestep per latent, and
// a single hint for both. The hint is 64x64 because its encoding is 8 times smaller on each side
// and has to match the latent. The context and y stay empty until a test sets them, as their
// widths depend on the model kind.
struct Inputs {
    sd::Tensor<float> x    = value({8, 8, 4, 2}, 1.0);
    sd::Tensor<float> ts   = sd::Tensor<float>(std::vector<float>{1.0f, 500.0f});
    sd::Tensor<float> hint = value({64, 64, 3, 1}, 5.0, 0.25f, 0.5f);
    sd::Tensor<float> ctx;
    sd::Tensor<float> y;
};

// The count is checked first so that indexing the fixture stays in range. An ASSERT inside this
// helper returns only from the helper; the calling test goes on.
void expect_residuals(const std::vector<sd::Tensor<float>>& got, const Fixture& f, const char* what) {
    ASSERT_EQ(got.size(), f.residuals.size()) << what;
    for (size_t k = 0; k < got.size(); ++k) {
        bt::expect_near_all(got[k].values(), f.residuals[k], 1e-4f, std::string(what) + " residual " + std::to_string(k));
    }
}

TEST(ControlNetRunnerTest, ResidualsMatchTorch) {
    struct Case {
        const char* file;
        SDVersion version;
        int64_t context_dim;
        int64_t adm;
        // The index equal to the number of zero convolutions is the middle block's residual: 12
        // for SD 1.x and 9 for SDXL.
        std::vector<std::vector<int64_t>> shapes;  // spot checks: residual index, extents
    };
    const Case cases[] = {
        {"controlnet_golden_sd1.txt", VERSION_SD1, 768, 0,
         {{0, 8, 8, 32, 2}, {3, 4, 4, 32, 2}, {6, 2, 2, 64, 2}, {11, 1, 1, 128, 2}, {12, 1, 1, 128, 2}}},
        {"controlnet_golden_sdxl.txt", VERSION_SDXL, 2048, 2816, {{0, 8, 8, 32, 2}, {8, 2, 2, 128, 2}, {9, 2, 2, 128, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Fixture f = read_fixture(c.file);
        Backend be;
        auto manager = std::make_shared<graph_test::RecordingManager>();
        // Created before the network, so warnings logged during construction are counted too.
        LogCapture log;
        ControlNet net(be.backend, catalogue(f), c.version, "", manager, 32);
        EXPECT_EQ(net.describe(), "control_net");
        net.conv2d_direct = true;
        std::map<std::string, ggml_tensor*> tensors;
        net.collect_param_tensors(tensors);
        ggml_backend_buffer_t buffer = fill_params(net.params_ctx, tensors, be.backend, *manager);
        Inputs in;
        in.ctx = value({c.context_dim, 3, 1}, 2.0);  // one sample for two latents: repeated
        // Only the SDXL case has this vector, and its width of 2816 matches the input of
        // label_emb.0.0.weight. For SD 1.x adm is 0 and y stays empty.
        if (c.adm) in.y = value({c.adm, 2}, 4.0);
        const auto got = net.compute(2, in.x, in.hint, in.ts, in.ctx, in.y);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(net.last_status, 0);
        expect_residuals(*got, f, c.file);
        for (const auto& s : c.shapes) {
            const auto& shape = (*got)[static_cast<size_t>(s[0])].shape();
            std::vector<int64_t> want(s.begin() + 1, s.end());
            std::vector<int64_t> have(shape.begin(), shape.end());
            // Pads a shape of lower rank with ones, so it can be compared with the four extents
            // written in the table.
            have.resize(4, 1);
            EXPECT_EQ(have, want) << s[0];
        }
        EXPECT_TRUE(net.guided_hint_cached);
        net.reset_hint_cache();
        ggml_backend_buffer_free(buffer);
        // Checked last, so a warning or error from any step above, including the cache reset,
        // fails the case.
        for (const auto& l : log.lines()) {
            if (l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
        }
    }
}

// A control file (safetensors, F16 convolution weights) read through the model loader drives the
// residuals.
TEST(ControlNetRunnerTest, ControlFileDrivesTheResiduals) {
    const Fixture f = read_fixture("controlnet_golden_sd1.txt");
    bt::CtxHolder host(false, size_t{64} << 20);
    std::vector<TensorWriteInfo> infos;
    for (const auto& [name, ne] : f.tensors) {
        // The lambda multiplies the extents to get the element count; {3, 3, 16, 32} gives 4608.
        // Seed and scale are the same as in fill_params, so the file holds the weights the golden
        // residuals were made with.
        std::vector<float> v = bt::fill([&] {
            int64_t n = 1;
            for (int64_t d : ne) n *= d;
            return n;
        }(), bt::name_seed(name));
        for (auto& e : v) e *= 0.25f;
        // Four extents mark a convolution weight, which is stored as F16. Everything else, such as
        // biases and linear weights, stays F32.
        const ggml_type type = ne.size() == 4 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ggml_tensor* t       = ggml_new_tensor(host.ctx, type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name.c_str());
        bt::Graph::set(t, v);
        TensorWriteInfo info;
        info.n_dims = static_cast<int32_t>(ne.size());
        for (size_t i = 0; i < ne.size(); ++i) info.ne[i] = ne[i];
        // Only a pointer is stored, so the host context must stay alive until the file has been
        // written.
        info.tensor = t;
        infos.push_back(info);
    }
    const auto path = (sd_test::temp_dir("controlnet") / "control.safetensors").string();
    std::string err;
    ASSERT_TRUE(write_safetensors_file(path, infos, &err)) << err;
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));

    Backend be;
    auto manager = std::make_shared<graph_test::RecordingManager>();
    ControlNet net(be.backend, loader.tensor_storage_map, VERSION_SD1, "", manager, 32);
    net.conv2d_direct = true;
    std::map<std::string, ggml_tensor*> tensors;
    net.collect_param_tensors(tensors);
    // Shows that the type found in the file reaches the network's own parameter.
    EXPECT_EQ(tensors.at("zero_convs.4.0.weight")->type, GGML_TYPE_F16);
    // The parameters need memory before load_tensors can write into them, so this allocation has
    // to come first.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(net.params_ctx, be.backend);
    ASSERT_TRUE(loader.load_tensors(tensors));
    // Done by hand here because the loader fills the tensors instead of fill_params, which
    // otherwise registers them.
    for (const auto& [name, t] : tensors) manager->registered.insert(t);
    Inputs in;
    in.ctx         = value({768, 3, 1}, 2.0);
    const auto got = net.compute(2, in.x, in.hint, in.ts, in.ctx, in.y);
    ASSERT_TRUE(got.has_value());
    expect_residuals(*got, f, "control file");
    net.reset_hint_cache();
    ggml_backend_buffer_free(buffer);
}

// Within a sampling run the first hint's encoding is reused; a reset makes the next run encode
// its own hint.
TEST(ControlNetRunnerTest, HintEncodingIsCachedUntilReset) {
    const Fixture f = read_fixture("controlnet_golden_sd1.txt");
    Backend be;
    auto manager = std::make_shared<graph_test::RecordingManager>();
    ControlNet net(be.backend, catalogue(f), VERSION_SD1, "", manager, 32);
    net.conv2d_direct = true;
    std::map<std::string, ggml_tensor*> tensors;
    net.collect_param_tensors(tensors);
    ggml_backend_buffer_t buffer = fill_params(net.params_ctx, tensors, be.backend, *manager);
    Inputs in;
    in.ctx                          = value({768, 3, 1}, 2.0);
    // Seed and scale both differ from those of in.hint, so encoding this hint would give visibly
    // different residuals.
    const sd::Tensor<float> other   = value({64, 64, 3, 1}, 9.0, 0.5f, 0.5f);
    EXPECT_FALSE(net.guided_hint_cached);
    ASSERT_TRUE(net.compute(2, in.x, in.hint, in.ts, in.ctx, in.y).has_value());
    EXPECT_TRUE(net.guided_hint_cached);
    // Second step: another hint (even an empty one) is not read.
    auto second = net.compute(2, in.x, other, in.ts, in.ctx, in.y);
    ASSERT_TRUE(second.has_value());
    expect_residuals(*second, f, "cached");
    // An empty hint is accepted only because an encoding is already cached; MisfitHintIsRefused
    // shows the same input being rejected when there is none.
    auto third = net.compute(2, in.x, sd::Tensor<float>(), in.ts, in.ctx, in.y);
    ASSERT_TRUE(third.has_value());
    expect_residuals(*third, f, "cached, no hint");

    net.reset_hint_cache();
    EXPECT_FALSE(net.guided_hint_cached);
    EXPECT_TRUE(net.outputs.empty());
    auto fresh = net.compute(2, in.x, other, in.ts, in.ctx, in.y);
    ASSERT_TRUE(fresh.has_value());
    float diff = 0.0f;
    for (size_t i = 0; i < f.residuals[0].size(); ++i) {
        diff = std::max(diff, std::fabs((*fresh)[0].values()[i] - f.residuals[0][i]));
    }
    // The limit is ten times the 1e-4 tolerance used for matching, so residuals still made from
    // the first hint's encoding could not pass as new ones.
    EXPECT_GT(diff, 1e-3f);
    ggml_backend_buffer_free(buffer);
}

// A hint whose encoding would not match the latent, or of the wrong channel count, is refused
// with an error instead of reaching the graph.
TEST(ControlNetRunnerTest, MisfitHintIsRefused) {
    const Fixture f = read_fixture("controlnet_golden_sd1.txt");
    Backend be;
    auto manager = std::make_shared<graph_test::RecordingManager>();
    // No parameters are allocated or filled in this test, so the refusal has to come before any
    // evaluation.
    ControlNet net(be.backend, catalogue(f), VERSION_SD1, "", manager, 32);
    Inputs in;
    in.ctx = value({768, 3, 1}, 2.0);
    // In turn: a width of 72, which would encode to 9 instead of 8; one channel instead of three;
    // a hint at latent size, which would encode to 1x1; and no hint at all.
    const std::vector<std::vector<int64_t>> hints = {{72, 64, 3, 1}, {64, 64, 1, 1}, {8, 8, 3, 1}, {}};
    for (const auto& shape : hints) {
        // A new capture for each hint, so every refusal must log its own error and cannot pass on
        // an earlier one.
        LogCapture log;
        const sd::Tensor<float> hint = shape.empty() ? sd::Tensor<float>() : value(shape, 5.0);
        EXPECT_FALSE(net.compute(1, in.x, hint, in.ts, in.ctx, in.y).has_value());
        EXPECT_TRUE(log.contains("does not fit the latent", SD_LOG_ERROR));
        EXPECT_TRUE(net.outputs.empty());
        // A refused hint must not count as cached, or the next call would skip encoding a good
        // one.
        EXPECT_FALSE(net.guided_hint_cached);
    }
}

// The residuals of a control file drive the UNet; strength 0 leaves its output exactly as without them.
TEST(ControlNetRunnerTest, ResidualsDriveTheUnet) {
    const Fixture cf = read_fixture("controlnet_golden_sd1.txt");
    // Only the tensor list of this fixture is used. The expected output with residuals applied
    // comes from the ControlNet fixture.
    const Fixture uf = read_fixture("unet_golden_sd1.txt");
    Backend be;
    auto manager = std::make_shared<graph_test::RecordingManager>();
    ControlNet net(be.backend, catalogue(cf), VERSION_SD1, "", manager, 32);
    net.conv2d_direct = true;
    std::map<std::string, ggml_tensor*> ctensors;
    net.collect_param_tensors(ctensors);
    ggml_backend_buffer_t cbuf = fill_params(net.params_ctx, ctensors, be.backend, *manager);
    UNetModelRunner unet(be.backend, catalogue(uf), "model.diffusion_model", VERSION_SD1, manager);
    unet.conv2d_direct = true;
    std::map<std::string, ggml_tensor*> utensors;
    // The prefix is the one given to the constructor, so the collected names agree with the
    // catalogue, and fill_params derives each tensor's seed from the collected name.
    unet.collect_param_tensors(utensors, "model.diffusion_model");
    ggml_backend_buffer_t ubuf = fill_params(unet.params_ctx, utensors, be.backend, *manager);

    Inputs in;
    in.ctx               = value({768, 3, 1}, 2.0);
    const auto residuals = net.compute(2, in.x, in.hint, in.ts, in.ctx, in.y);
    ASSERT_TRUE(residuals.has_value());

    // Runs the UNet once on the shared inputs. The parameters hold pointers to the inputs, not
    // copies, so these must outlive the call; only the residuals and their strength vary between
    // runs.
    auto run = [&](const TensorFList* controls, float strength) {
        DiffusionParams p;
        p.x         = &in.x;
        p.timesteps = &in.ts;
        p.context   = &in.ctx;
        UNetExtraParams extra;
        extra.controls         = controls;
        extra.control_strength = strength;
        p.extra                = extra;
        return unet.compute(2, p);
    };
    const TensorFList controls(residuals->begin(), residuals->end());
    // The stored output belongs to strength 0.7, so this number and the fixture have to change
    // together.
    const sd::Tensor<float> driven = run(&controls, 0.7f);
    bt::expect_near_all(driven.values(), cf.unet_output, 1e-4f, "unet with residuals");
    const sd::Tensor<float> plain = run(nullptr, 0.0f);
    // The residuals are passed here, unlike in the plain run, so this tests the strength itself
    // and not the absence of controls.
    const sd::Tensor<float> zero  = run(&controls, 0.0f);
    ASSERT_EQ(plain.values().size(), zero.values().size());
    // Compared exactly, with no tolerance: at strength 0 the residuals must not shift even the
    // last bit of the result.
    EXPECT_EQ(plain.values(), zero.values());
    // Both buffers are freed by hand before the end of the scope, while the back end that
    // allocated them is still alive.
    ggml_backend_buffer_free(cbuf);
    ggml_backend_buffer_free(ubuf);
}

}  // namespace
