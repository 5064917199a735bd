// The Hunyuan Video transformer against the PyTorch reference (tools/gen_hunyuan_video_goldens.py,
// tests/data/hunyuan_video/blocks.txt): the text token refiner and the ByT5 mapper; two small
// networks (concat latent with a zero channel appended, odd width; ByT5, vision and
// condition-type rows, guidance and a second timestep; a frame-padded 2x2x2 patch network
// without single blocks, with a pooled vector and ByT5 after the text); the runner built from
// the file's tensor names. Also the configuration detection with its log line, the refusals at
// construction (head width, block numbers) and of inputs the network cannot take.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/common/rope.h"
#include "model/diffusion/hunyuan_video.h"
#include "model_io/manager/model_manager.h"
#include "support/block_test_util.h"
#include "support/clip_layouts.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"
#include "support/temp_dir.h"

namespace hunyuan_video_test {

using flux_test::fill_block;
using flux_test::input;

const std::string kPrefix = "model.diffusion_model";
constexpr float kTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) {
    return dit_golden::record("hunyuan_video/blocks.txt", name);
}

TEST(HunyuanVideoBlocksTest, RefinerAndByT5MapperMatchTorch) {
    bt::Graph g(size_t{256} << 20);
    Hunyuan::TokenRefiner refiner(48, 2, 32, 2, 4.0f, true);
    Hunyuan::ByT5Mapper mapper(Hunyuan::kByT5Dim, 64);
    fill_block(g, refiner, "refiner");
    fill_block(g, mapper, "byt5");
    // Two refiner blocks, exactly.
    const auto& blocks = refiner.blocks.at("individual_token_refiner")->blocks;
    EXPECT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks.count("blocks.0") + blocks.count("blocks.1"), 2u);

    ggml_tensor* x = input(g, golden("refiner.x"), {48, 5, 1});
    ggml_tensor* t = input(g, {700.0f}, {1});
    ggml_tensor* r = refiner.forward(&g.rctx, x, t);
    EXPECT_EQ(bt::extents(r), (std::vector<int64_t>{64, 5}));
    bt::expect_near_all(g.compute(r), golden("refiner.out"), kTol, "refiner");
    ggml_tensor* b = input(g, golden("byt5.x"), {Hunyuan::kByT5Dim, 3, 1});
    bt::expect_near_all(g.compute(mapper.forward(&g.rctx, b)), golden("byt5.out"), kTol, "ByT5 mapper");
}

// The ByT5 mapper takes the exact (erf) GELU twice: with the input norm's scale 0 its shift v passes
// identity layers as GELU(GELU(v)); the tanh form is about 4.7e-4 away at 2.7.
TEST(HunyuanVideoBlocksTest, ByT5MapperUsesTheExactGelu) {
    bt::Graph g(size_t{128} << 20);
    Hunyuan::ByT5Mapper mapper(Hunyuan::kByT5Dim, 3);
    const std::vector<float> v = {2.7f, -1.3f, 0.8f};
    bt::init_identity_block(g, mapper, "byt5", {{"layernorm.bias", v}});
    const std::vector<float> got = g.compute(mapper.forward(&g.rctx, g.input({Hunyuan::kByT5Dim, 2}, 1.0)));
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], bt::gelu_erf(bt::gelu_erf(v[i % 3])), 2e-5) << i;
}

Hunyuan::HunyuanVideoConfig small_config() {
    Hunyuan::HunyuanVideoConfig c;
    c.out_channels   = 4;
    c.hidden_size    = 256;
    c.num_heads      = 2;
    c.context_in_dim = 32;
    c.mlp_ratio      = 2.0f;
    c.depth          = 2;
    return c;
}

ggml_tensor* rotary(bt::Graph& g, int64_t text, int T, int H, int W, int pt, int ph, int pw) {
    const Rope::Ids ids = Rope::concat_ids(Rope::text_ids(1, static_cast<int>(text), 3, {}),
                                           Rope::video_ids(T, H, W, pt, ph, pw, 1, 0, false), 1);
    return dit_golden::rotary_input(g, ids, 256.0f, {16, 56, 56});
}

TEST(HunyuanVideoNetworkTest, SmallNetworksMatchTorch) {
    {
        SCOPED_TRACE("net_a: concat latent, ByT5, vision, condition types, guidance 4.5 (embedded as 4512), second "
                     "timestep");
        Hunyuan::HunyuanVideoConfig c  = small_config();
        c.in_channels                  = 9;
        c.single_depth                 = 2;
        c.vision_in_dim                = 24;
        c.guidance_embed               = true;
        c.use_byt5                     = true;
        c.use_time_r                   = true;
        c.use_cond_type_embedding      = true;
        bt::Graph g(size_t{512} << 20);
        Hunyuan::HunyuanVideoModel net(c);
        fill_block(g, net, kPrefix);
        ggml_tensor* x = ggml_concat(g.ctx(), input(g, golden("net_a.x"), {5, 4, 2, 4}),
                                     input(g, golden("net_a.concat"), {5, 4, 2, 4}), 3);
        x              = ggml_ext_pad(g.ctx(), x, 0, 0, 0, 1);
        ggml_tensor* out = net.forward(&g.rctx, x, input(g, {600.0f}, {1}), input(g, golden("net.ctx"), {32, 6, 1}),
                                       rotary(g, 6 + 3 + 2, 2, 4, 5, 1, 2, 2), input(g, {4512.0f}, {1}), nullptr,
                                       input(g, golden("net.byt5"), {Hunyuan::kByT5Dim, 3, 1}),
                                       input(g, golden("net_a.vision"), {24, 2, 1}), input(g, {0.3f}, {1}));
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{5, 4, 2, 4}));
        bt::expect_near_all(g.compute(out), golden("net_a.out"), 1e-3f, "output");
    }
    {
        SCOPED_TRACE("net_b: 2x2x2 patches over 3 frames (channel-major patch features), pooled vector, ByT5 after "
                     "the text, no single blocks, a second timestep of 0 without vision_in (not halved)");
        Hunyuan::HunyuanVideoConfig c = small_config();
        c.in_channels                 = 4;
        c.patch_size                  = {2, 2, 2};
        c.vec_in_dim                  = 16;
        c.use_byt5                    = true;
        c.use_time_r                  = true;
        bt::Graph g(size_t{512} << 20);
        Hunyuan::HunyuanVideoModel net(c);
        fill_block(g, net, kPrefix);
        EXPECT_EQ(net.params.count("cond_type_embedding.weight"), 0u);
        ggml_tensor* out = net.forward(&g.rctx, input(g, golden("net_b.x"), {4, 4, 3, 4}), input(g, {250.0f}, {1}),
                                       input(g, golden("net.ctx"), {32, 6, 1}), rotary(g, 6 + 3, 3, 4, 4, 2, 2, 2),
                                       nullptr, input(g, golden("net_b.y"), {16, 1}),
                                       input(g, golden("net.byt5"), {Hunyuan::kByT5Dim, 3, 1}), nullptr,
                                       input(g, {0.0f}, {1}));
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{4, 4, 3, 4}));
        bt::expect_near_all(g.compute(out), golden("net_b.out"), 1e-3f, "output");
    }
}

// The condition-type rows keep the file's type (here F32, F16 and Q8_0) and are added to every
// token as 32-bit values: row k of the table over zero tokens gives the row itself.
TEST(HunyuanVideoNetworkTest, ConditionTypeRowsInTheFileType) {
    Hunyuan::HunyuanVideoConfig c = small_config();
    c.use_cond_type_embedding     = true;
    const std::string name        = kPrefix + ".cond_type_embedding.weight";
    std::vector<float> table(256 * 3);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 256 + 1) + 0.25f * ((i % 7) / 7.0f);
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        String2TensorStorage storage;
        storage[name] = bt::storage_entry(name, type, {256, 3});
        bt::Graph g(size_t{128} << 20);
        Hunyuan::HunyuanVideoModel net(c);
        net.init(g.ctx(), storage, kPrefix);
        ggml_tensor* w = net.params.at("cond_type_embedding.weight");
        ASSERT_EQ(w->type, type);
        bt::Graph::set(w, table);
        for (int64_t row = 0; row < 3; ++row) {
            ggml_tensor* out = net.add_cond_type(&g.rctx, input(g, std::vector<float>(256 * 2, 0.0f), {256, 2, 1}), row);
            ASSERT_EQ(out->type, GGML_TYPE_F32);
            std::vector<float> want;
            for (int k = 0; k < 2; ++k) want.insert(want.end(), table.begin() + row * 256, table.begin() + (row + 1) * 256);
            bt::expect_near_all(g.compute(out), want, 1e-2f, "row " + std::to_string(row));
        }
    }
}

struct FilledHunyuanRunner : pf::OwnedFilledRunner<Hunyuan::HunyuanVideoRunner> {
    explicit FilledHunyuanRunner(const String2TensorStorage& storage)
        : OwnedFilledRunner(kPrefix, [&](ggml_backend_t b, const auto& m) {
              return std::make_unique<Hunyuan::HunyuanVideoRunner>(b, storage, kPrefix, VERSION_HUNYUAN_VIDEO, m);
          }) {}
};

TEST(HunyuanVideoRunnerTest, RunnerFromFileNamesMatchesTorch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The golden's catalogue is in name order: the key norm comes before the patch weight.
    const String2TensorStorage storage = dit_golden::record_catalogue("hunyuan_video/blocks.txt", "runner.tensor:");
    LogCapture log;
    FilledHunyuanRunner r(storage);
    EXPECT_TRUE(log.contains("HunyuanVideo blocks: 2 double, 2 single", SD_LOG_INFO));
    EXPECT_TRUE(log.contains("hunyuan video: depth = 2, single depth = 2, in_channels = 9, out_channels = 4, "
                             "hidden_size = 256, context_in_dim = 32, patch_size = 1x2x2",
                             SD_LOG_DEBUG));
    const Hunyuan::HunyuanVideoConfig& c = r.runner->config;
    EXPECT_EQ(c.vision_in_dim, 24);
    EXPECT_FLOAT_EQ(c.mlp_ratio, 2.0f);
    EXPECT_TRUE(c.guidance_embed && c.use_byt5 && c.use_time_r && c.use_cond_type_embedding && c.qkv_bias);
    EXPECT_EQ(c.vec_in_dim, 0);
    EXPECT_EQ(r.runner->describe(), "hunyuan_video");

    sd::Tensor<float> x({5, 4, 2, 4, 1}, golden("net_a.x"));
    sd::Tensor<float> concat({5, 4, 2, 4, 1}, golden("net_a.concat"));
    sd::Tensor<float> t({1}, std::vector<float>{600.0f});
    sd::Tensor<float> ctx({32, 6, 1}, golden("net.ctx"));
    sd::Tensor<float> byt5({Hunyuan::kByT5Dim, 3, 1}, golden("net.byt5"));
    sd::Tensor<float> vision({24, 2, 1}, golden("net_a.vision"));
    sd::Tensor<float> guidance({1}, std::vector<float>{4.5f});
    const std::vector<sd::Tensor<float>> next_sigma = {sd::Tensor<float>({1}, std::vector<float>{0.3f})};
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &ctx;
    p.c_concat  = &concat;
    p.pooled    = &vision;  // the sampler points the pooled vector at the vision states too
    HunyuanVideoExtra extra;
    extra.guidance       = &guidance;
    extra.byt5_context   = &byt5;
    extra.vision_context = &vision;
    extra.timestep_r     = &next_sigma;
    p.extra              = extra;
    const sd::Tensor<float> out = r.runner->compute(2, p);
    ASSERT_EQ(out.shape(), x.shape());
    bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()), golden("net_a.out"), 1e-3f,
                        "runner");
    // The kept table: 2 vision, 3 ByT5 and 6 text positions, then 2 x 2 x 3 patches.
    EXPECT_EQ(r.runner->pe_vec.size(), size_t{2} * 128 * (11 + 12));
    // Without a guidance scale guidance_in embeds the value the network was distilled at.
    const sd::Tensor<float> no_guidance;
    extra.guidance = &no_guidance;
    p.extra        = extra;
    const sd::Tensor<float> out_default = r.runner->compute(2, p);
    ASSERT_EQ(out_default.shape(), x.shape());
    bt::expect_near_all(std::vector<float>(out_default.data(), out_default.data() + out_default.numel()),
                        golden("net_a.out_default_guidance"), 1e-3f, "runner without guidance");

    // The other family's record stops the process.
    p.extra = WanExtra{};
    EXPECT_DEATH(r.runner->compute(1, p), "extra != nullptr");
}

// The maker's own checkpoint names: query, key and value (and the single blocks' MLP input) stored
// apart, linear2 under ".fc", the single blocks' norms as q_norm / k_norm, the embedders as mlp.0 /
// linear_1. A small network written once in the engine's names and once in the maker's names
// loads through the model manager to the same weights and the same output.
std::string makers_name(std::string name) {
    static const std::vector<std::pair<std::string, std::string>> pieces = {
        {"_mod.lin.", "_mod.linear."},
        {".modulation.lin.", ".modulation.linear."},
        {"_attn.norm.query_norm.scale", "_attn_q_norm.weight"},
        {"_attn.norm.key_norm.scale", "_attn_k_norm.weight"},
        {".norm.query_norm.scale", ".q_norm.weight"},
        {".norm.key_norm.scale", ".k_norm.weight"},
        {"self_attn.qkv.", "self_attn_qkv."},
        {"self_attn.proj.", "self_attn_proj."},
        {"_attn.proj.", "_attn_proj."},
        {".linear2.", ".linear2.fc."},
        {"mlp.0.", "mlp.fc1."},
        {"mlp.2.", "mlp.fc2."},
        {"_in.in_layer.", "_in.mlp.0."},
        {"_in.out_layer.", "_in.mlp.2."},
        {"t_embedder.in_layer.", "t_embedder.mlp.0."},
        {"t_embedder.out_layer.", "t_embedder.mlp.2."},
        {"c_embedder.in_layer.", "c_embedder.linear_1."},
        {"c_embedder.out_layer.", "c_embedder.linear_2."},
    };
    for (const auto& [from, to] : pieces) {
        const size_t at = name.find(from);
        if (at != std::string::npos) {
            name.replace(at, from.size(), to);
            break;
        }
    }
    return name;
}

// The fused projections cut into the maker's parts along their outermost extent (rows).
std::vector<clip_layouts::NamedValues> makers_tensors(const clip_layouts::NamedValues& t, int64_t width) {
    struct Split {
        const char* fused;
        std::vector<const char*> parts;
    };
    static const Split splits[] = {
        {"img_attn.qkv.", {"img_attn_q.", "img_attn_k.", "img_attn_v."}},
        {"txt_attn.qkv.", {"txt_attn_q.", "txt_attn_k.", "txt_attn_v."}},
        {".linear1.", {".linear1_q.", ".linear1_k.", ".linear1_v.", ".linear1_mlp."}},
    };
    for (const Split& split : splits) {
        const size_t at = t.name.find(split.fused);
        if (at == std::string::npos || t.name.starts_with("txt_in.")) continue;
        const int64_t rows = t.ne.back(), row_size = static_cast<int64_t>(t.values.size()) / rows;
        std::vector<clip_layouts::NamedValues> out;
        int64_t first = 0;
        for (size_t k = 0; k < split.parts.size(); ++k) {
            const int64_t count = k + 1 < split.parts.size() ? width : rows - first;
            std::vector<int64_t> ne = t.ne;
            ne.back()               = count;
            std::string name        = t.name;
            name.replace(at, std::string(split.fused).size(), split.parts[k]);
            out.push_back({name, ne,
                           std::vector<float>(t.values.begin() + first * row_size,
                                              t.values.begin() + (first + count) * row_size)});
            first += count;
        }
        return out;
    }
    return {{makers_name(t.name), t.ne, t.values}};
}

TEST(HunyuanVideoRunnerTest, TheMakersSplitNamesLoadTheSameNetwork) {
    Hunyuan::HunyuanVideoConfig c;
    c.in_channels = 4, c.out_channels = 4, c.hidden_size = 256, c.num_heads = 2, c.context_in_dim = 32;
    c.depth = 1, c.single_depth = 1, c.mlp_ratio = 2.0f, c.vision_in_dim = 16;
    c.guidance_embed = c.use_byt5 = c.use_time_r = c.use_cond_type_embedding = true;
    std::vector<clip_layouts::NamedValues> engine;
    {
        Hunyuan::HunyuanVideoModel model(c);
        bt::CtxHolder holder(true, size_t{64} << 20);
        model.init(holder.ctx, {}, "");
        std::map<std::string, ggml_tensor*> tensors;
        model.collect_param_tensors(tensors, "");
        for (const auto& [name, t] : tensors) {
            const std::vector<int64_t> ne = bt::extents(t);
            std::vector<float> v          = pf::hash_fill(ggml_nelements(t), name);
            if (ne.size() >= 2) {
                for (float& x : v) x /= std::sqrt(static_cast<float>(ggml_nelements(t) / ne.back()));
            }
            engine.push_back({name, ne, std::move(v)});
        }
    }
    std::vector<clip_layouts::NamedValues> makers;
    for (const auto& t : engine) {
        for (auto& part : makers_tensors(t, c.hidden_size)) makers.push_back(std::move(part));
    }
    EXPECT_GT(makers.size(), engine.size());
    const auto& dir             = sd_test::process_dir();
    const std::string converted = (dir / "hunyuan_engine_names.safetensors").string();
    const std::string maker     = (dir / "hunyuan_maker_names.safetensors").string();
    clip_layouts::write_f32_safetensors(converted, engine);
    clip_layouts::write_f32_safetensors(maker, makers);

    auto backend = graph_test::make_cpu_backend();
    auto wave = [](std::vector<int64_t> shape, float seed) {
        sd::Tensor<float> v(std::move(shape));
        for (int64_t i = 0; i < v.numel(); ++i) v.values()[i] = std::sin(seed + 0.37f * static_cast<float>(i));
        return v;
    };
    const sd::Tensor<float> x   = wave({4, 4, 2, 4, 1}, 1.0f);
    const sd::Tensor<float> t({1}, std::vector<float>{500.0f});
    const sd::Tensor<float> ctx = wave({32, 3, 1}, 2.0f);
    auto run = [&](const std::string& path) {
        ModelLoader detect;
        EXPECT_TRUE(detect.init_from_file(path, "model.diffusion_model."));
        EXPECT_EQ(detect.get_sd_version(), VERSION_HUNYUAN_VIDEO);
        auto manager = std::make_shared<ModelManager>();
        EXPECT_TRUE(
            manager->loader.init_from_file_and_convert_name(path, "model.diffusion_model.", VERSION_HUNYUAN_VIDEO));
        Hunyuan::HunyuanVideoRunner runner(backend.get(), manager->loader.tensor_storage_map, kPrefix,
                                           VERSION_HUNYUAN_VIDEO, manager);
        EXPECT_EQ(runner.config.single_depth, 1);
        EXPECT_FLOAT_EQ(runner.config.mlp_ratio, 2.0f);
        std::map<std::string, ggml_tensor*> tensors;
        runner.collect_param_tensors(tensors, kPrefix);
        EXPECT_TRUE(manager->register_param_tensors(ModelComponent::Diffusion, tensors,
                                                    ModelManager::ResidencyMode::Resident, backend.get(),
                                                    backend.get()));
        EXPECT_TRUE(manager->validate_registered_tensors());
        const sd::Tensor<float> out = runner.compute(2, x, t, ctx, {}, {}, {}, {}, {}, {});
        runner.runner_end();
        manager->unregister_param_tensors(ModelComponent::Diffusion);
        return out;
    };
    LogCapture log;
    const sd::Tensor<float> a = run(converted);
    const sd::Tensor<float> b = run(maker);
    ASSERT_FALSE(a.empty()) << log.problems();
    ASSERT_EQ(a.shape(), x.shape());
    ASSERT_EQ(b.shape(), a.shape());
    EXPECT_EQ(b.values(), a.values());
    double size = 0.0;
    for (float v : a.values()) size += std::fabs(v);
    EXPECT_GT(size, 1e-3 * static_cast<double>(a.numel()));
    std::filesystem::remove(converted);
    std::filesystem::remove(maker);
}

TEST(HunyuanVideoRunnerTest, InputsTheNetworkCannotTakeAreRefused) {
    FilledHunyuanRunner r(dit_golden::record_catalogue("hunyuan_video/blocks.txt", "runner.tensor:"));
    const sd::Tensor<float> x({5, 4, 2, 4, 1}), x8({5, 4, 2, 8, 1}), c4({5, 4, 2, 4, 1}), c6({5, 4, 2, 6, 1});
    const sd::Tensor<float> small({4, 4, 2, 4, 1}), t({1}), t2({2}), ctx({32, 6, 1}), wide({48, 6, 1}), none;
    const sd::Tensor<float> byt5_narrow({1024, 3, 1}), vision_wide({32, 2, 1});
    struct Case {
        const sd::Tensor<float>* x;
        const sd::Tensor<float>* t;
        const sd::Tensor<float>* ctx;
        const sd::Tensor<float>* concat;
        const sd::Tensor<float>* byt5;
        const sd::Tensor<float>* vision;
        std::string message;
    };
    const Case cases[] = {
        {&x8, &t, &ctx, &none, &none, &none, "hunyuan video: the latent has 8 channels, the network predicts 4"},
        {&x, &t, &ctx, &c6, &none, &none,
         "hunyuan video: the latent and its conditioning have 10 channels, the network takes 9"},
        {&x, &t, &ctx, &small, &none, &none, "hunyuan video: the concatenated latent differs in size from the latent"},
        {&x, &t, &wide, &c4, &none, &none, "hunyuan video: the text context is 48 wide, the network takes 32"},
        {&x, &t, &none, &c4, &none, &none, "hunyuan video: a text context [width, tokens] is needed"},
        {&x, &t2, &ctx, &c4, &none, &none, "hunyuan video: one timestep per call"},
        {&x, &t, &ctx, &c4, &byt5_narrow, &none, "hunyuan video: the glyph-text states are 1024 wide, not 1472"},
        {&x, &t, &ctx, &c4, &none, &vision_wide, "hunyuan video: the vision states are 32 wide, the network takes 24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        const sd::Tensor<float> out = r.runner->compute(1, *c.x, *c.t, *c.ctx, *c.concat, none, none, *c.byt5,
                                                        *c.vision, none);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.contains(c.message, SD_LOG_ERROR));
    }
}

// A catalogue of the published layout: 5-D (or 4-D) patch weight, double and single blocks,
// the heads' key norm of the given width, the extra embedders.
String2TensorStorage published_catalogue(const std::string& prefix, bool five_d, int64_t key_norm, int doubles,
                                         int singles) {
    String2TensorStorage map;
    auto add = [&](const std::string& n, std::vector<int64_t> ne) {
        map[prefix + "." + n] = bt::storage_entry(prefix + "." + n, GGML_TYPE_F16, std::move(ne));
    };
    add("img_in.proj.bias", {2048});
    if (five_d) {
        add("img_in.proj.weight", {2, 2, 1, 65, 2048});
    } else {
        add("img_in.proj.weight", {2, 2, 1, 65 * 2048});
    }
    add("txt_in.input_embedder.weight", {3584, 2048});
    add("byt5_in.fc1.weight", {1472, 2048});
    add("vision_in.proj.0.weight", {1152});
    add("cond_type_embedding.weight", {2048, 3});
    add("double_blocks.0.img_attn.qkv.bias", {3 * 2048});
    add("double_blocks.0.img_attn.norm.key_norm.scale", {key_norm});
    add("double_blocks.0.img_mlp.0.weight", {2048, 8192});
    for (int i = 0; i < doubles; ++i) add("double_blocks." + std::to_string(i) + ".img_mod.lin.weight", {2048, 12288});
    for (int i = 0; i < singles; ++i) add("single_blocks." + std::to_string(i) + ".linear2.weight", {10240, 2048});
    add("final_layer.linear.weight", {2048, 128});
    return map;
}

TEST(HunyuanVideoConfigTest, ConfigurationFromTheCatalogue) {
    {
        SCOPED_TRACE("empty catalogue: the defaults, no log line");
        LogCapture log;
        const Hunyuan::HunyuanVideoConfig c = Hunyuan::detect_hunyuan_video_config({}, kPrefix);
        EXPECT_EQ(c.patch_size, (std::array<int, 3>{1, 2, 2}));
        EXPECT_EQ(c.in_channels, 65);
        EXPECT_EQ(c.out_channels, 32);
        EXPECT_EQ(c.hidden_size, 2048);
        EXPECT_EQ(c.num_heads, 16);
        EXPECT_EQ(c.depth, 0);
        EXPECT_EQ(c.single_depth, 0);
        EXPECT_FALSE(c.use_byt5 || c.use_time_r || c.guidance_embed || c.use_cond_type_embedding || c.qkv_bias);
        EXPECT_FALSE(log.contains("hunyuan video:", SD_LOG_DEBUG));
    }
    for (const bool five_d : {true, false}) {
        SCOPED_TRACE(five_d ? "5-D patch weight" : "4-D patch weight");
        String2TensorStorage storage = published_catalogue(kPrefix, five_d, 128, 54, 0);
        // Names under other prefixes are not read.
        storage["first_stage_model.double_blocks.70.x.weight"] =
            bt::storage_entry("first_stage_model.double_blocks.70.x.weight", GGML_TYPE_F16, {4});
        LogCapture log;
        const Hunyuan::HunyuanVideoConfig c = Hunyuan::detect_hunyuan_video_config(storage, kPrefix);
        EXPECT_EQ(c.depth, 54);
        EXPECT_EQ(c.single_depth, 0);
        EXPECT_EQ(c.in_channels, 65);
        EXPECT_EQ(c.hidden_size, 2048);
        EXPECT_EQ(c.num_heads, 16);
        EXPECT_EQ(c.out_channels, 32);
        EXPECT_EQ(c.context_in_dim, 3584);
        EXPECT_EQ(c.vision_in_dim, 1152);
        EXPECT_FLOAT_EQ(c.mlp_ratio, 4.0f);
        EXPECT_TRUE(c.use_byt5 && c.use_cond_type_embedding && c.qkv_bias);
        EXPECT_FALSE(c.use_time_r || c.guidance_embed);
        EXPECT_TRUE(log.contains("hunyuan video: depth = 54, single depth = 0, in_channels = 65, out_channels = 32, "
                                 "hidden_size = 2048, context_in_dim = 3584, patch_size = 1x2x2",
                                 SD_LOG_DEBUG));
    }
}

TEST(HunyuanVideoConfigTest, HeadWidthsAndBlockNumbersOutsideTheFamilyAreRefused) {
    struct Case {
        String2TensorStorage storage;
        std::string message;
    };
    String2TensorStorage far = published_catalogue(kPrefix, true, 128, 2, 0);
    const std::string n      = kPrefix + ".double_blocks.4000000000.img_mod.lin.weight";
    far[n]                   = bt::storage_entry(n, GGML_TYPE_F16, {4});
    const Case cases[] = {
        {published_catalogue(kPrefix, true, 64, 2, 1),
         "hunyuan video: the attention heads are 64 wide, the rotary positions take heads of 128"},
        {published_catalogue(kPrefix, true, 96, 2, 1),
         "hunyuan video: the width 2048 does not split into 21 attention heads"},
        {published_catalogue(kPrefix, true, 4096, 2, 1),
         "hunyuan video: the width 2048 does not split into 0 attention heads"},
        {far, "tensor '" + n + "' names Hunyuan Video double block 4000000000, but the family has at most 108 "
              "Hunyuan Video double blocks"},
    };
    auto backend = graph_test::make_cpu_backend();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            Hunyuan::HunyuanVideoRunner runner(backend.get(), c.storage, kPrefix, VERSION_HUNYUAN_VIDEO, nullptr);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace hunyuan_video_test
