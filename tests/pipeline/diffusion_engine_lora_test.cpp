// LoRA application on a small SD 1.x set: a run-time adapter and the immediate merge both give the
// condition and UNet output of the same set with the delta merged into its file, and an empty list
// afterwards gives the base output again; the mode choice follows the stored types; unchanged lists
// reuse their runners and keep the conditioning cache, changed ones empty it; a file that only
// touches one network installs an adapter there alone.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "conditioning/clip_conditioner.h"
#include "model_io/writers/model_writers.h"
#include "pipeline/diffusion_engine.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

// The parameters keep only the pointer from model_path.c_str(), so the string must outlive init.
// Callers therefore hold the path in a named local instead of passing a temporary.
sd_ctx_params_t base_params(const std::string& model_path, lora_apply_mode_t mode = LORA_APPLY_AT_RUNTIME) {
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads       = 2;
    p.auto_fit        = false;
    p.model_path      = model_path.c_str();
    p.lora_apply_mode = mode;
    return p;
}

// Also written as each layer's alpha, which keeps the file's scale at 4 / 4 = 1. The plain sum in
// Factors::merge relies on that.
constexpr int64_t kRank = 4;

// Rank-4 factors of one layer, in the tensor library's extents: down [in, rank], up [rank, out].
struct Factors {
    int64_t in, out;
    // Flat arrays, addressed as down[r * in + i] and up[j * kRank + r]. For 768 inputs and 64
    // outputs that is 3072 and 256 values.
    std::vector<float> down, up;
    // The values are a pure function of seed and amplitude, so the LoRA file and the merged model
    // can be built from separate but equal instances. The amplitude scales both factors, so the
    // delta grows with its square: 20 gives 400 times the delta of 1.
    Factors(int64_t in_, int64_t out_, float seed, float amplitude)
        : in(in_), out(out_), down(in_ * kRank), up(kRank * out_) {
        for (size_t i = 0; i < down.size(); ++i) down[i] = 0.02f * amplitude * std::sin(seed + 0.37f * static_cast<float>(i));
        for (size_t i = 0; i < up.size(); ++i) up[i] = 0.05f * amplitude * std::cos(seed + 0.11f * static_cast<float>(i));
    }
    // W[j][i] += m * sum_r up[j][r] down[r][i], with scale alpha / rank = 1.
    void merge(std::vector<float>& w, float m) const {
        // Works in place on a weight of out rows with in values each. The delta is added on every
        // call, so a tensor must pass through here once per merge.
        for (int64_t j = 0; j < out; ++j) {
            for (int64_t i = 0; i < in; ++i) {
                float d = 0.0f;
                for (int64_t r = 0; r < kRank; ++r) d += up[j * kRank + r] * down[r * in + i];
                w[j * in + i] += m * d;
            }
        }
    }
};

// Each Layer and Name pair has to mean the same weight: the first is the key prefix in the LoRA
// file, the second the tensor that the reference model gets the delta merged into. If they drift
// apart, the two results no longer compare.
const char* kClipLayer = "lora_te_text_model_encoder_layers_0_mlp_fc1";
const char* kClipName  = "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight";
const char* kUnetLayer = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";
const char* kUnetName  = "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight";

// The extents must equal those of the layer's weight in the test set, since merge walks the weight
// with them and has no bounds check.
Factors clip_factors() { return Factors(768, 64, 1.0f, 1.0f); }
Factors unet_factors() { return Factors(32, 32, 2.0f, 20.0f); }

// A LoRA file with the factors of the given layers (kohya naming).
std::string lora_file(const std::string& name, const std::vector<std::pair<std::string, Factors>>& layers) {
    const auto path = (sd_test::temp_dir("ctx-lora") / name).string();
    // With no_alloc false, tensor data lives in this 64 MiB pool, so t->data can be filled at once
    // and a single ggml_free releases everything.
    ggml_init_params ip{64 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    std::vector<TensorWriteInfo> infos;
    auto add = [&](const std::string& n, const std::vector<float>& v, std::vector<int64_t> ne) {
        int64_t e[4] = {1, 1, 1, 1};
        for (size_t i = 0; i < ne.size(); ++i) e[i] = ne[i];
        // The alpha comes with no extents. The tensor library needs at least one dimension, so it
        // becomes a one-element tensor here, while n_dims below stays 0 and describes it to the
        // writer as a scalar.
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, std::max<int>(1, static_cast<int>(ne.size())), e);
        ggml_set_name(t, n.c_str());
        // Copies all of v without a check, so the product of the extents must equal v.size(): 768
        // * 4 = 3072 for the text encoder's down factor.
        std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
        TensorWriteInfo info;
        info.tensor = t;
        info.n_dims = static_cast<int32_t>(ne.size());
        for (size_t i = 0; i < ne.size(); ++i) info.ne[i] = ne[i];
        // The entry holds a raw pointer into ctx, so the file has to be written before the context
        // is freed.
        infos.push_back(info);
    };
    for (const auto& [layer, f] : layers) {
        add(layer + ".lora_down.weight", f.down, {f.in, kRank});
        add(layer + ".lora_up.weight", f.up, {kRank, f.out});
        add(layer + ".alpha", {static_cast<float>(kRank)}, {});
    }
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. A failed
    // write is still reported and the context is still freed.
    EXPECT_TRUE(write_safetensors_file(path, infos));
    ggml_free(ctx);
    return path;
}

std::vector<float> encode(RazezoRozudizedGGML& engine, const std::string& text) {
    ConditionerParams p;
    p.text = text;
    return engine.get_learned_condition(p).context.values();
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    // A size mismatch is recorded without stopping the test, which is why the loop also ends at
    // the shorter vector.
    EXPECT_EQ(a.size(), b.size());
    float m = 0.0f;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// One UNet evaluation on a fixed 8x8 latent with the given context.
std::vector<float> denoise(RazezoRozudizedGGML& engine, const sd::Tensor<float>& context) {
    // Latent, timestep and extra are the same on every call for a given model version, so two
    // outputs differ only through the weights and the context.
    sd::Tensor<float> x({8, 8, 4, 1});
    for (size_t i = 0; i < x.values().size(); ++i) x.values()[i] = std::sin(0.1f * static_cast<float>(i));
    sd::Tensor<float> t({1}, {500.0f});
    DiffusionParams params;
    // The parameters hold pointers to the tensors above, which must stay alive until compute
    // returns.
    params.x         = &x;
    params.timesteps = &t;
    params.context   = &context;
    params.extra     = make_diffusion_extra(engine.version);
    return engine.diffusion_model->compute(2, params).values();
}

TEST(DiffusionEngineLora, BothModesMatchTheMergedFileAndAnEmptyListRestoresTheBase) {
    // This multiplier appears in four places that must agree: the merged file's name, the merge
    // itself, the LoRA entry and the expected log text \":0.80\".
    const float m          = 0.8f;
    const std::string base = sd1_set::cached_single_file("sd1");
    const Factors clip = clip_factors(), unet = unet_factors();
    const auto merged = sd_test::process_dir() / "sd1-lora-merged-0.8.gguf";
    if (!std::filesystem::exists(merged)) {
        ASSERT_TRUE(sd1_set::write_single_file(merged.string(), sd1_set::model_tensors(), 1,
                                               [&](const sd1_set::TensorSpec& s, std::vector<float>& v) {
                                                   // The callback sees each tensor's values before they
                                                   // are written. Only these two change, so any
                                                   // difference between reference and base comes from
                                                   // the two deltas.
                                                   if (s.name == kClipName) clip.merge(v, m);
                                                   if (s.name == kUnetName) unet.merge(v, m);
                                               }));
    }
    const std::string lora = lora_file("both.safetensors", {{kClipLayer, clip}, {kUnetLayer, unet}});

    const std::string merged_path = merged.string();
    sd_ctx_params_t q             = base_params(merged_path);
    RazezoRozudizedGGML reference;
    {
        // The inner block ends this capture before the loop opens its own.
        LogCapture log;
        ASSERT_TRUE(reference.init(&q)) << log.problems();
    }
    ConditionerParams prompt;
    prompt.text                    = "a cat on a mat";
    const SDCondition want         = reference.get_learned_condition(prompt);
    const std::vector<float> want_x = denoise(reference, want.context);

    for (lora_apply_mode_t mode : {LORA_APPLY_AT_RUNTIME, LORA_APPLY_IMMEDIATELY}) {
        SCOPED_TRACE(lora_apply_mode_name(mode));
        sd_ctx_params_t p = base_params(base, mode);
        RazezoRozudizedGGML engine;
        ASSERT_TRUE(engine.init(&p));
        // Confirms that the requested mode took effect. Otherwise both passes of the loop could
        // exercise the same path.
        ASSERT_EQ(engine.lora_apply_immediately, mode == LORA_APPLY_IMMEDIATELY);
        // Taken before apply_loras, as it serves twice: to show that the delta has an effect, and
        // as the exact values to be restored at the end.
        const SDCondition plain = engine.get_learned_condition(prompt);
        // The same context into both networks isolates the UNet's delta.
        const std::vector<float> plain_x = denoise(engine, want.context);
        const sd_lora_t entry{false, m, lora.c_str()};
        LogCapture log;
        ASSERT_TRUE(engine.apply_loras(&entry, 1)) << log.problems();
        EXPECT_EQ(log.count("apply_loras completed, taking ", SD_LOG_INFO), 1);
        EXPECT_EQ(log.count("lora " + lora + ":0.80", SD_LOG_DEBUG), 1);
        EXPECT_EQ(log.count(mode == LORA_APPLY_IMMEDIATELY ? "apply lora immediately" : "apply lora at runtime",
                            SD_LOG_INFO),
                  1);
        const SDCondition got = engine.get_learned_condition(prompt);
        // Guards the next check. The base must be more than 1e-3 away from the reference, so an
        // engine that ignored the LoRA could not pass the 2e-4 limit.
        EXPECT_GT(max_abs_diff(plain.context.values(), want.context.values()), 1e-3f);
        EXPECT_LT(max_abs_diff(got.context.values(), want.context.values()), 2e-4f);
        const std::vector<float> got_x = denoise(engine, want.context);
        // The limit for the UNet is relative to the size of the delta's effect: with an effect of
        // 0.05, the result may miss the reference by less than 0.0005.
        const float effect = max_abs_diff(plain_x, want_x);
        EXPECT_GT(effect, 1e-4f);
        EXPECT_LT(max_abs_diff(got_x, want_x), 0.01f * effect);
        // Both sides are booleans: the runner list must be empty after an immediate merge and
        // filled in run-time mode.
        EXPECT_TRUE(engine.runtime_lora_models.empty() == (mode == LORA_APPLY_IMMEDIATELY));

        // A request without LoRAs takes the delta back: the base output bit for bit.
        ASSERT_TRUE(engine.apply_loras(nullptr, 0)) << log.problems();
        EXPECT_TRUE(engine.runtime_lora_models.empty());
        EXPECT_EQ(engine.get_learned_condition(prompt).context.values(), plain.context.values());
        EXPECT_EQ(denoise(engine, want.context), plain_x);
    }
}

// Run-time LoRA weights are the model manager's, like the networks' own: registered with the
// module's back ends, counted in its accounting, read when a graph needs them and given back
// with the list.
TEST(DiffusionEngineLora, RunTimeWeightsAreRegisteredWithTheManager) {
    const std::string base = sd1_set::cached_single_file("sd1");
    const Factors clip = clip_factors(), unet = unet_factors();
    const std::string lora = lora_file("managed.safetensors", {{kClipLayer, clip}, {kUnetLayer, unet}});
    sd_ctx_params_t p      = base_params(base);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    ASSERT_TRUE(engine.model_manager);
    const std::set<ModelComponent> lora_only = {ModelComponent::Lora};
    EXPECT_EQ(engine.model_manager->registered_params_size(lora_only), 0u);
    const sd_lora_t entry{false, 0.8f, lora.c_str()};
    LogCapture log;
    ASSERT_TRUE(engine.apply_loras(&entry, 1)) << log.problems();
    // Only the factors count, not the alphas: 3072 + 256 + 128 + 128 = 3584 floats, or 14336
    // bytes.
    const uint64_t factor_bytes = sizeof(float) * (clip.down.size() + clip.up.size() + unet.down.size() + unet.up.size());
    EXPECT_EQ(engine.model_manager->registered_params_size(lora_only), factor_bytes);
    // The LoRA tensors carry the model's tensor names, so this substring separates the text
    // encoder's from the rest, which are expected on the diffusion back end.
    auto is_te = [](const std::string& name) { return name.find("cond_stage_model") != std::string::npos; };
    int te_states = 0;
    for (const auto& s : engine.model_manager->tensor_states) {
        if (s->component != ModelComponent::Lora) continue;
        EXPECT_EQ(s->mode, ModelManager::ResidencyMode::Resident) << s->name;
        EXPECT_EQ(s->compute_backend, engine.backend_for(is_te(s->name) ? SD_BACKEND_MODULE_TE : SD_BACKEND_MODULE_DIFFUSION))
            << s->name;
        // Applying the list only registers the weights; nothing is read until a graph asks for
        // them.
        EXPECT_FALSE(s->loaded) << s->name;
        te_states += is_te(s->name);
    }
    // The down and up factor of the one text encoder layer.
    EXPECT_EQ(te_states, 2);
    // Encoding a prompt reads the text encoder's adapter weights, and only those.
    encode(engine, "a cat on a mat");
    for (const auto& s : engine.model_manager->tensor_states) {
        // Checked in both directions: the text encoder's factors must now be loaded, and the
        // UNet's must still be unread.
        if (s->component == ModelComponent::Lora) EXPECT_EQ(s->loaded, is_te(s->name)) << s->name;
    }
    ASSERT_TRUE(engine.apply_loras(nullptr, 0)) << log.problems();
    EXPECT_EQ(engine.model_manager->registered_params_size(lora_only), 0u);
}

// In automatic mode a file with quantized tensors selects run-time adapters, and one with only f16
// and f32 selects the merge. An explicit mode wins over the stored types, as the last two cases
// show.
TEST(DiffusionEngineLora, ModeChoiceFollowsTheStoredTypes) {
    const std::string quantized = sd1_set::cached_single_file("sd1");         // a q4_0 token table
    const std::string halves    = sd1_set::cached_diffusers_folder("sd1-diffusers");  // f16 and f32 only
    struct Case {
        const std::string* path;
        lora_apply_mode_t mode;
        bool immediate;
    } cases[] = {
        {&quantized, LORA_APPLY_AUTO, false},      {&halves, LORA_APPLY_AUTO, true},
        {&halves, LORA_APPLY_AT_RUNTIME, false},   {&quantized, LORA_APPLY_IMMEDIATELY, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.path + " " + lora_apply_mode_name(c.mode));
        sd_ctx_params_t p = base_params(*c.path, c.mode);
        RazezoRozudizedGGML engine;
        ASSERT_TRUE(engine.init(&p));
        EXPECT_EQ(engine.lora_apply_immediately, c.immediate);
    }
    // Automatic mode on this folder resolves to the merge, which is the condition for the mmap
    // warning expected below.
    sd_ctx_params_t p = base_params(halves, LORA_APPLY_AUTO);
    p.use_mmap     = true;
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p));
    EXPECT_EQ(log.count("in mode 'immediately', LoRAs will cause extra memory usage with mmap", SD_LOG_WARN), 1);
}

TEST(DiffusionEngineLora, UnchangedListsReuseTheirRunners) {
    const std::string base = sd1_set::cached_single_file("sd1");
    const std::string lora = lora_file("both.safetensors", {{kClipLayer, clip_factors()}, {kUnetLayer, unet_factors()}});
    sd_ctx_params_t p      = base_params(base);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    sd_lora_t entry{false, 0.8f, lora.c_str()};
    ASSERT_TRUE(engine.apply_loras(&entry, 1));
    // Fatal on purpose, because the lines below index both elements.
    ASSERT_EQ(engine.runtime_lora_models.size(), 2u);  // text encoder and diffusion network
    // Raw pointers kept only to compare identity: an equal address after the next call means the
    // runner was taken over and not rebuilt.
    const LoraModel* te   = engine.runtime_lora_models[0].model.get();
    const LoraModel* unet = engine.runtime_lora_models[1].model.get();
    EXPECT_EQ(engine.runtime_lora_models[0].module, SD_BACKEND_MODULE_TE);
    EXPECT_EQ(engine.runtime_lora_models[1].module, SD_BACKEND_MODULE_DIFFUSION);
    // Run for its side effect of putting one entry into the conditioning cache.
    encode(engine, "x");
    ASSERT_EQ(engine.conditioning_cache.size(), 1u);

    // The same list again: the runners are taken over and the cache stays.
    ASSERT_TRUE(engine.apply_loras(&entry, 1));
    EXPECT_EQ(engine.runtime_lora_models[0].model.get(), te);
    EXPECT_EQ(engine.runtime_lora_models[1].model.get(), unet);
    EXPECT_EQ(engine.conditioning_cache.size(), 1u);
    // The loader's new LoRA source is no change of the model files.
    EXPECT_TRUE(engine.refresh_model_sources());
    EXPECT_EQ(engine.conditioning_cache.size(), 1u);

    // Another multiplier: same runners with the new multiplier, the cache emptied.
    entry.multiplier = 0.9f;
    ASSERT_TRUE(engine.apply_loras(&entry, 1));
    EXPECT_EQ(engine.runtime_lora_models[0].model.get(), te);
    EXPECT_EQ(engine.runtime_lora_models[0].model->multiplier, 0.9f);
    // Cached conditions were computed with 0.8 and would be stale under 0.9.
    EXPECT_EQ(engine.conditioning_cache.size(), 0u);

    // An empty list: no adapter stays and nothing is reported as applied.
    LogCapture log;
    ASSERT_TRUE(engine.apply_loras(nullptr, 0));
    EXPECT_TRUE(engine.runtime_lora_models.empty());
    EXPECT_FALSE(engine.diffusion_model->weight_adapter);
    EXPECT_EQ(log.count("apply_loras completed"), 0);
    EXPECT_TRUE(engine.applied_loras.empty());
}

TEST(DiffusionEngineLora, AnAdapterOnlyWhereTheFileHasTensors) {
    const std::string base = sd1_set::cached_single_file("sd1");
    const std::string lora = lora_file("unet.safetensors", {{kUnetLayer, unet_factors()}});
    sd_ctx_params_t p      = base_params(base);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    const sd_lora_t entry{false, 1.0f, lora.c_str()};
    ASSERT_TRUE(engine.apply_loras(&entry, 1));
    EXPECT_TRUE(engine.diffusion_model->weight_adapter);
    EXPECT_FALSE(engine.first_stage_model->weight_adapter);
    // The text model is reachable only through the concrete conditioner type, so the cast is
    // asserted before its adapter is read.
    auto* clip = dynamic_cast<FrozenCLIPEmbedderWithCustomWords*>(engine.cond_stage_model.get());
    ASSERT_NE(clip, nullptr);
    EXPECT_FALSE(clip->text_model->weight_adapter);
    LogCapture log;
    engine.lora_stat();
    EXPECT_EQ(log.count("runtime_lora_models:", SD_LOG_INFO), 1);
}

TEST(DiffusionEngineLora, UnusableFilesAreLeftOut) {
    const std::string base = sd1_set::cached_single_file("sd1");
    const std::string lora = lora_file("unet.safetensors", {{kUnetLayer, unet_factors()}});
    sd_ctx_params_t p      = base_params(base);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    // The missing file comes first, which shows that its failure does not stop the entries after
    // it.
    const sd_lora_t entries[] = {{false, 1.0f, "/nonexistent/gone.safetensors"}, {true, 0.5f, lora.c_str()}};
    LogCapture log;
    // A file that cannot be registered costs a warning, not the call: the result is still true and
    // the list keeps just the usable entry.
    ASSERT_TRUE(engine.apply_loras(entries, 2));
    EXPECT_EQ(log.count("cannot register LoRA source '/nonexistent/gone.safetensors'", SD_LOG_WARN), 1);
    EXPECT_EQ(log.count("lora |high_noise|" + lora + ":0.50", SD_LOG_DEBUG), 1);
    ASSERT_EQ(engine.applied_loras.size(), 1u);
    EXPECT_TRUE(engine.applied_loras[0].is_high_noise);
    EXPECT_NE(engine.applied_loras[0].source_id, 0u);
}

}  // namespace
