// Using an initialised drawing context: prompts through the conditioning cache, the extension
// hooks, the execution guard with its executor swap, the cancel flag, the ControlNet swap entry
// checks, and the model update when files change between requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "model/audio/wav2vec2.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/imatrix.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"
#include "support/wav2vec2_test_util.h"

namespace fs = std::filesystem;

namespace {

// The returned struct holds only a pointer into model_path's characters. Callers therefore keep
// the string in a named local, or in OwnSet's members, that lives as long as the struct is read. A
// temporary string passed here would leave model_path dangling.
sd_ctx_params_t base_params(const std::string& model_path) {
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads  = 2;
    p.auto_fit   = false;
    p.model_path = model_path.c_str();
    return p;
}

TEST(DiffusionEngineUse, IdenticalPromptsGiveIdenticalConditionsFromTheCache) {
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    ConditionerParams a;
    a.text = "a red house";
    // The capture starts after init, so the counts below cover the prompts alone.
    LogCapture log;
    const SDCondition first = engine.get_learned_condition(a);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.context.shape(), (std::vector<int64_t>{768, 77, 1}));
    EXPECT_EQ(log.count("conditioning cache hit"), 0);
    const SDCondition second = engine.get_learned_condition(a);
    // The capture still spans both calls. A count of 1 after the 0 above therefore means that
    // exactly the second request was answered from the cache.
    EXPECT_EQ(log.count("conditioning cache hit", SD_LOG_INFO), 1);
    EXPECT_EQ(second.context.values(), first.context.values());
    ConditionerParams b = a;
    b.text              = "a blue house";
    const SDCondition other = engine.get_learned_condition(b);
    EXPECT_NE(other.context.values(), first.context.values());
    // Three requests leave two entries: "a red house" was stored once and reused, and "a blue
    // house" got its own.
    EXPECT_EQ(engine.conditioning_cache.size(), 2u);
}

// Collecting importance values while a prompt is encoded records the text encoder's matrices under
// the names the loader looks them up by.
TEST(DiffusionEngineUse, ImportanceValuesOfARealGraph) {
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    // The collector is reached through a global accessor and outlives this engine. It is emptied
    // here so the lookup below can't find values from earlier work, and again at the end so none
    // are left behind.
    get_imatrix_collector().clear();
    enable_imatrix_collection();
    ConditionerParams a;
    a.text = "a red house";
    // The outcome is kept in a variable because a failing ASSERT returns from the test at once.
    // Asserting here would leave collection switched on for the tests that follow.
    const bool encoded = !engine.get_learned_condition(a).empty();
    disable_imatrix_collection();
    ASSERT_TRUE(encoded);
    const auto& table = get_imatrix_collector().table();
    auto it = table.find("cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight");
    ASSERT_NE(it, table.end());
    // fc1 takes the encoder's 768-wide states as input, and the table holds one value per input
    // column, not one per weight.
    EXPECT_EQ(it->second.values.size(), 768u);
    // The recorded key has to equal a registered tensor name character for character. Otherwise a
    // lookup by tensor name would miss the collected values.
    EXPECT_EQ(engine.model_manager->tensor_names().count(it->first), 1u);
    get_imatrix_collector().clear();
}

// The SD 2.x v-prediction probe on a real network: one evaluation, then the runner's use ends.
TEST(DiffusionEngineUse, VPredictionProbeRunsTheNetworkOnce) {
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    LogCapture log;
    // Small random weights move the output little from its input: eps, not v.
    EXPECT_FALSE(engine.is_using_v_parameterization_for_sd2(false));
    EXPECT_EQ(log.count("check is_using_v_parameterization_for_sd2, taking ", SD_LOG_DEBUG), 1);
    // No end_runners() call comes before this check, so the probe itself has to release the
    // runner.
    EXPECT_FALSE(engine.diffusion_model->runner_active());
    // The inpainting probe needs 9 input channels; this network has 4.
    EXPECT_FALSE(engine.is_using_v_parameterization_for_sd2(true));
    EXPECT_EQ(log.count("v-prediction probe skipped: the network takes 4 input channels", SD_LOG_WARN), 1);
}

// Every network of the set runs on the weights the context registered: a prompt, one UNet step and
// the decode of the result.
TEST(DiffusionEngineUse, TheNetworksRunOnTheirRegisteredWeights) {
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    ConditionerParams prompt;
    prompt.text            = "a lighthouse at dusk";
    const SDCondition cond = engine.get_learned_condition(prompt);
    ASSERT_FALSE(cond.empty());
    sd::Tensor<float> x({8, 8, 4, 1});
    // A sine gives varied values that are the same on each run, with no random generator to seed.
    for (size_t i = 0; i < x.values().size(); ++i) x.values()[i] = std::sin(0.3f * static_cast<float>(i));
    // The network is conditioned on a timestep, not a noise level, so the engine's own denoiser
    // converts sigma 1.0 first.
    sd::Tensor<float> t({1}, {engine.denoiser->sigma_to_t(1.0f)});
    DiffusionParams dp;
    // DiffusionParams receives addresses here, so x, t and cond have to stay alive and in place
    // until compute returns.
    dp.x                    = &x;
    dp.timesteps            = &t;
    dp.context              = &cond.context;
    dp.extra                = make_diffusion_extra(engine.version);
    const sd::Tensor<float> eps = engine.diffusion_model->compute(2, dp);
    ASSERT_EQ(eps.shape(), x.shape());
    sd_tiling_params_t tiling = engine.vae_tiling_params;
    // The raw network output is decoded as if it were a finished latent. The picture has no
    // meaning; only its shape and its finite values are checked.
    const sd::Tensor<float> picture =
        engine.first_stage_model->decode(2, engine.first_stage_model->diffusion_to_vae_latents(eps), tiling);
    // The 8x8 latent with 4 channels becomes a 64x64 picture with 3 channels, a factor of 8 per
    // side.
    ASSERT_EQ(picture.shape(), (std::vector<int64_t>{64, 64, 3, 1}));
    for (float v : picture.values()) ASSERT_TRUE(std::isfinite(v));
    engine.end_runners();
    EXPECT_FALSE(engine.diffusion_model->runner_active());
}

TEST(DiffusionEngineUse, ClipVisionOutput) {
    RazezoRozudizedGGML engine;
    {
        LogCapture log;
        // A default-constructed engine has no clip_vision, so the call logs one error and returns
        // an empty tensor instead of dereferencing null.
        EXPECT_TRUE(engine.get_clip_vision_output(sd::Tensor<float>({4, 4, 3, 1}), true, -1, true).empty());
        EXPECT_EQ(log.count("clip_vision compute failed", SD_LOG_ERROR), 1);
    }
    // Zero output needs no run: the sizes of the encoder's configuration.
    SDBackendManager backends;
    ASSERT_TRUE(backends.init("cpu", nullptr, nullptr));
    CLIPVisionConfig config;
    config.hidden_size = 64, config.projection_dim = 32, config.n_layer = 1, config.intermediate_size = 64;
    config.n_head      = 1;
    // The tensor map is empty and the last argument is null, so the encoder gets no weights. That
    // is enough because the calls below ask for zero output, which is shaped from the
    // configuration.
    engine.clip_vision = std::make_shared<FrozenCLIPVisionEmbedder>(
        backends.runtime_backend(SD_BACKEND_MODULE_CLIP_VISION), String2TensorStorage{}, config, nullptr);
    const sd::Tensor<float> projected = engine.get_clip_vision_output(sd::Tensor<float>({4, 4, 3, 1}), true, -1, true);
    // With the second argument true the result is the projected vector, so its length is
    // projection_dim, 32.
    EXPECT_EQ(projected.shape(), (std::vector<int64_t>{32}));
    for (float v : projected.values()) EXPECT_EQ(v, 0.0f);
    // With the second argument false the result is the hidden states: hidden_size 64 for each of
    // 257 positions.
    const sd::Tensor<float> hidden = engine.get_clip_vision_output(sd::Tensor<float>({4, 4, 3, 1}), false, -1, true);
    EXPECT_EQ(hidden.shape(), (std::vector<int64_t>{64, 257}));
    // Locals are destroyed in reverse order, so backends goes before engine. Without this reset
    // the embedder would outlive the backend it was built on.
    engine.clip_vision.reset();
}

// The driving audio's speech-encoder states: refused without an encoder and for audio records
// without samples, frames, channels or a rate, before the encoder runs (its weights are headers
// only here). The whole path through a filled encoder is a slow test.
TEST(DiffusionEngineUse, AudioEmbeddingRefusals) {
    RazezoRozudizedGGML engine;
    std::vector<float> samples(2 * 1600, 0.1f);
    // The fields are rate, channels, frames and samples. The buffer holds 2 * 1600 floats because
    // a frame has one sample per channel. The record is valid, so the refusal below can only come
    // from the absent encoder.
    const sd_audio_t good = {16000, 2, 1600, samples.data()};
    {
        LogCapture log;
        EXPECT_TRUE(engine.get_audio_embedding(good).empty());
        EXPECT_EQ(log.count("audio encoder model is not loaded", SD_LOG_ERROR), 1);
    }
    SDBackendManager backends;
    ASSERT_TRUE(backends.init("cpu", nullptr, nullptr));
    engine.audio_encoder = std::make_shared<Wav2Vec2::Wav2Vec2ModelRunner>(
        backends.runtime_backend(SD_BACKEND_MODULE_AUDIO_ENCODER),
        w2v_test::catalogue(w2v_test::base_config(), "wav2vec2"), "wav2vec2.", nullptr);
    // These records spoil one field of the good one at a time: null samples, then zero frames,
    // zero channels and a zero rate. A refusal thus points to that one field.
    const sd_audio_t bad[] = {{16000, 2, 1600, nullptr}, {16000, 2, 0, samples.data()},
                              {16000, 0, 1600, samples.data()}, {0, 2, 1600, samples.data()}};
    for (const sd_audio_t& a : bad) {
        // A fresh capture per record lets the count be exactly 1 each time instead of adding up
        // over the loop.
        LogCapture log;
        EXPECT_TRUE(engine.get_audio_embedding(a).empty());
        EXPECT_EQ(log.count("invalid driving audio", SD_LOG_ERROR), 1);
    }
    // As with the vision encoder above, backends is destroyed before engine, so the runner has to
    // be released first.
    engine.audio_encoder.reset();
}

// Records the hook calls it receives.
class RecordingExtension : public GenerationExtension {
public:
    // The list is borrowed, not owned, and is shared by the instances so that their calls
    // interleave in one sequence. It has to outlive them.
    explicit RecordingExtension(std::vector<std::string>* calls, std::string name) : calls_(calls), name_(name) {}
    ModelComponent component() const override { return ModelComponent::Pulid; }
    bool is_enabled() const override { return true; }
    // add() returns void, so the comma operator records the call and then yields true as the
    // result.
    bool init(const GenerationExtensionInitContext&) override { return add("init"), true; }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&) override { add("collect"); }
    // This hook and runner_end() record nothing, so the exact call lists compared below say
    // nothing about when they run.
    void add_lora_specs(std::vector<ModelManager::LoraSpec>&) override {}
    void add_ignored_tensor_prefixes(std::set<std::string>&) override { add("ignore"); }
    void runner_end() override {}
    void reset() override { add("reset"); }
    // The request's text is edited in place. A later extension therefore sees what an earlier one
    // appended, which makes the order and number of calls visible in the final prompt.
    bool prepare(GenerationExtensionRequest& r) override {
        add("prepare");
        r.conditioner_params.text += " with an id";
        return true;
    }
    const SDCondition* condition_for_step(int, const SDCondition* c) override { return c; }
    void apply_to_diffusion_params(DiffusionParams&, int) override {}

private:
    void add(const char* what) { calls_->push_back(name_ + ":" + what); }
    std::vector<std::string>* calls_;
    std::string name_;
};

TEST(DiffusionEngineUse, ExtensionsAreCalledInListOrder) {
    std::vector<std::string> calls;
    // This is a reference to the shared factory list, not a copy, so what is pushed here is what
    // engine.init() finds.
    auto& factories = generation_extension_factories();
    factories.push_back([&] { return std::make_shared<RecordingExtension>(&calls, "first"); });
    factories.push_back([&] { return std::make_shared<RecordingExtension>(&calls, "second"); });
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    RazezoRozudizedGGML engine;
    const bool ok = engine.init(&p);
    // The factories capture the local calls by reference. They are removed before the first ASSERT
    // can leave the test, since a later init would otherwise write through a dangling reference.
    factories.clear();
    ASSERT_TRUE(ok);
    ASSERT_EQ(engine.extensions.size(), 2u);
    // A hook is run on both extensions before the next hook starts, so the list reads init, init,
    // collect, collect and not one extension's hooks in a row.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:init", "second:init", "first:collect", "second:collect",
                                               "first:ignore", "second:ignore"}));
    // The init calls are dropped so the next comparison holds only what preparing a request adds.
    calls.clear();
    sd_pm_params_t pm{};
    sd_pulid_params_t pulid{};
    ConditionerParams cp;
    cp.text = "a face";
    engine.prepare_generation_extensions(pm, pulid, cp, 20);
    // Both resets come before the first prepare, so state from an earlier request is gone before
    // an extension starts on the new one.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:reset", "second:reset", "first:prepare", "second:prepare"}));
    // The suffix appears twice because both extensions appended it to the caller's own cp, which
    // is passed by reference.
    EXPECT_EQ(cp.text, "a face with an id with an id");
}

TEST(DiffusionEngineUse, ExecutionGuardIsExclusive) {
    RazezoRozudizedGGML engine;
    // The engine is not initialised here, so the executor the guard publishes has to be supplied
    // by hand.
    engine.executor = std::make_unique<sd::ParallelExecutor>(2);
    {
        EngineExecutionGuard guard(engine);
        ASSERT_TRUE(guard.acquired());
        EXPECT_TRUE(engine.busy);
        // Holding the guard makes the engine's executor the current one for the parallel code;
        // leaving the scope sets the pointer back to null.
        EXPECT_EQ(sd::parallel_detail::executor, engine.executor.get());
        // A nested use on the same thread and a use from another thread are both refused at once.
        EngineExecutionGuard nested(engine);
        EXPECT_FALSE(nested.acquired());
        // It starts as true so that only a refusal actually written by the thread can satisfy the
        // check below.
        bool other = true;
        std::thread t([&] {
            EngineExecutionGuard g(engine);
            other = g.acquired();
        });
        // The join has to come before other is read; it also orders the thread's write before that
        // read.
        t.join();
        EXPECT_FALSE(other);
        // The ControlNet swap goes through the guard too.
        EXPECT_FALSE(engine.unload_control_net());
        EXPECT_FALSE(engine.load_control_net_from_file("/some/cn.safetensors"));
        // By now the other thread's guard has been refused and destroyed. The engine is still
        // busy, so destroying a guard that acquired nothing must not release the holder's claim.
        EXPECT_TRUE(engine.busy);
    }
    EXPECT_FALSE(engine.busy);
    EXPECT_EQ(sd::parallel_detail::executor, nullptr);
    // Taking the guard again shows that the release was complete and the engine is not left locked
    // after one use.
    EngineExecutionGuard again(engine);
    EXPECT_TRUE(again.acquired());
}

TEST(DiffusionEngineUse, CancelFlagModes) {
    RazezoRozudizedGGML engine;
    EXPECT_EQ(engine.get_cancel_flag(), SD_CANCEL_NONE);
    for (sd_cancel_mode_t m : {SD_CANCEL_ALL, SD_CANCEL_NEW_ONLY, SD_CANCEL_NONE}) {
        // The flag is set on another thread and read on this one, the way a cancel request reaches
        // a running generation.
        std::thread t([&] { engine.set_cancel_flag(m); });
        t.join();
        EXPECT_EQ(engine.get_cancel_flag(), m);
    }
    // The loop ended on SD_CANCEL_NONE, so another mode is set first; otherwise the reset would
    // have nothing to change.
    engine.set_cancel_flag(SD_CANCEL_ALL);
    engine.reset_cancel_flag();
    EXPECT_EQ(engine.get_cancel_flag(), SD_CANCEL_NONE);
}

TEST(DiffusionEngineUse, ControlNetSwapChecksItsInputs) {
    RazezoRozudizedGGML engine;
    LogCapture log;
    EXPECT_FALSE(engine.load_control_net_from_file(""));
    EXPECT_FALSE(engine.load_control_net_from_file(nullptr));
    // The empty and the null path end in the same message, hence a count of 2.
    EXPECT_EQ(log.count("cannot load ControlNet: invalid path or uninitialized context", SD_LOG_ERROR), 2);
    EXPECT_FALSE(engine.unload_control_net());
    EXPECT_EQ(log.count("cannot unload ControlNet: context is not initialized", SD_LOG_ERROR), 1);
}

TEST(DiffusionEngineUse, UnloadingAnAbsentControlNetRunsAnUpdate) {
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    const auto* unet = engine.diffusion_model.get();
    EXPECT_TRUE(engine.unload_control_net());
    // An unchanged address shows that the update left the UNet's runner in place.
    EXPECT_EQ(engine.diffusion_model.get(), unet);
    // The stored path is an empty string and not null; EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(engine.model_config->params.control_net_path, "");
}

// A copy of the split set in a folder of the test's own, so files can be replaced.
struct OwnSet {
    fs::path dir;
    std::string main, unet, vae;
    // The cached set is reused under its name by other tests, so the files are copied before being
    // overwritten or removed.
    OwnSet() : dir(sd_test::temp_dir("ctx-update")) {
        const auto src = sd1_set::cached_split_files("sd1-split");
        main           = (dir / "clip.gguf").string();
        unet           = (dir / "unet.gguf").string();
        vae            = (dir / "vae.gguf").string();
        fs::copy_file(src.main, main, fs::copy_options::overwrite_existing);
        fs::copy_file(src.unet, unet, fs::copy_options::overwrite_existing);
        fs::copy_file(src.vae, vae, fs::copy_options::overwrite_existing);
    }
    ~OwnSet() {
        std::error_code ec;
        // The error_code overload reports failure without throwing. An exception leaving a
        // destructor would end the whole test program.
        fs::remove_all(dir, ec);
    }
    // The paths point into this object's strings, so the OwnSet has to outlive the use of the
    // returned struct. The tests declare it before the engine for that reason.
    sd_ctx_params_t params() const {
        sd_ctx_params_t p      = base_params(main);
        p.diffusion_model_path = unet.c_str();
        p.vae_path             = vae.c_str();
        return p;
    }
    // Replaces a file with the same set written under another seed, stamped a second later.
    static void replace(const std::string& path, uint32_t seed) {
        // The other set is found by seed and the matching file by name, so replacing
        // ".../vae.gguf" takes "vae.gguf" from the other set's folder. Both sets therefore have to
        // use the same file names.
        const auto other = sd1_set::cached_split_files("sd1-split-seed" + std::to_string(seed), seed);
        const fs::path name = fs::path(path).filename();
        const fs::path from = fs::path(other.main).parent_path() / name;
        // The old time is read before the copy, which changes it. Setting it to old plus one
        // second afterwards makes the change visible even where file times are coarse and the test
        // runs fast.
        const auto stamp    = fs::last_write_time(path);
        fs::copy_file(from, path, fs::copy_options::overwrite_existing);
        fs::last_write_time(path, stamp + std::chrono::seconds(1));
    }
};

TEST(DiffusionEngineUse, RefreshRebuildsOnlyWhatChanged) {
    OwnSet set;
    sd_ctx_params_t p = set.params();
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    // The raw addresses serve only as identities: an equal pointer later means the runner was
    // kept, a different one that it was rebuilt.
    const void* cond = engine.cond_stage_model.get();
    const void* unet = engine.diffusion_model.get();
    const void* vae  = engine.first_stage_model.get();

    // Nothing changed: nothing is touched, the cache keeps its entries.
    ConditionerParams a;
    a.text = "x";
    // The result is not needed; the call puts one entry into the cache so that the checks below
    // can tell keeping from emptying.
    engine.get_learned_condition(a);
    // Two refreshes in a row make sure that the first does not itself cause the second to see a
    // change.
    EXPECT_TRUE(engine.refresh_model_sources());
    EXPECT_TRUE(engine.refresh_model_sources());
    EXPECT_EQ(engine.conditioning_cache.size(), 1u);
    EXPECT_EQ(engine.first_stage_model.get(), vae);

    // A new autoencoder file: only the vae group is rebuilt, the cache is emptied all the same.
    OwnSet::replace(set.vae, 7);
    EXPECT_TRUE(engine.refresh_model_sources());
    EXPECT_EQ(engine.cond_stage_model.get(), cond);
    EXPECT_EQ(engine.diffusion_model.get(), unet);
    EXPECT_NE(engine.first_stage_model.get(), vae);
    EXPECT_EQ(engine.conditioning_cache.size(), 0u);
    EXPECT_TRUE(engine.sources_captured);

    // A new diffusion file: the core group is rebuilt, the autoencoder kept.
    vae = engine.first_stage_model.get();
    OwnSet::replace(set.unet, 7);
    EXPECT_TRUE(engine.refresh_model_sources());
    EXPECT_NE(engine.diffusion_model.get(), unet);
    EXPECT_EQ(engine.first_stage_model.get(), vae);

    // A file gone: the request is refused and nothing is rebuilt.
    fs::remove(set.vae);
    EXPECT_FALSE(engine.refresh_model_sources());
    EXPECT_EQ(engine.first_stage_model.get(), vae);
}

// A rebuild that fails leaves the context without runners; once the files are good again the next
// refresh rebuilds everything.
TEST(DiffusionEngineUse, AFailedRebuildIsRetriedInFull) {
    OwnSet set;
    sd_ctx_params_t p = set.params();
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    // The copy lies in the same folder under a name no parameter refers to, so the engine does not
    // load it.
    const auto good = set.dir / "unet.good";
    fs::copy_file(set.unet, good);
    // The autoencoder's weights where the UNet file was: another kind is detected and cannot be built.
    const auto stamp = fs::last_write_time(set.unet);
    fs::copy_file(set.vae, set.unet, fs::copy_options::overwrite_existing);
    fs::last_write_time(set.unet, stamp + std::chrono::seconds(1));
    EXPECT_FALSE(engine.refresh_model_sources());
    // The loader has already taken on the version it detected in the wrong file, so the failed
    // attempt does change the model manager's state.
    EXPECT_NE(engine.model_manager->loader.get_sd_version(), VERSION_SD1);
    // With no valid record of the sources, the next refresh can't compare single files and has to
    // rebuild the groups in full.
    EXPECT_FALSE(engine.sources_captured);
    EXPECT_FALSE(engine.diffusion_model);
    EXPECT_FALSE(engine.first_stage_model);
    EXPECT_FALSE(engine.cond_stage_model);

    fs::copy_file(good, set.unet, fs::copy_options::overwrite_existing);
    // Two seconds past the original time differs from both the first file's time and the bad
    // file's, which was one second past it.
    fs::last_write_time(set.unet, stamp + std::chrono::seconds(2));
    ASSERT_TRUE(engine.refresh_model_sources());
    EXPECT_EQ(engine.version, VERSION_SD1);
    EXPECT_TRUE(engine.diffusion_model);
    EXPECT_TRUE(engine.first_stage_model);
    EXPECT_TRUE(engine.cond_stage_model);
}

TEST(DiffusionEngineUse, RunnerGroupTable) {
    EXPECT_EQ(RazezoRozudizedGGML::all_runner_groups().size(), 4u);
    const auto& t = RazezoRozudizedGGML::runner_components();
    EXPECT_EQ(t.at(RazezoRozudizedGGML::RunnerGroup::core).size(), 6u);
    EXPECT_EQ(t.at(RazezoRozudizedGGML::RunnerGroup::vae).count(ModelComponent::PreviewVae), 1u);
    EXPECT_EQ(t.at(RazezoRozudizedGGML::RunnerGroup::control_net),
              (std::set<ModelComponent>{ModelComponent::ControlNet}));
    EXPECT_EQ(t.at(RazezoRozudizedGGML::RunnerGroup::extensions),
              (std::set<ModelComponent>{ModelComponent::PhotoMaker, ModelComponent::Pulid}));
    RazezoRozudizedGGML engine;
    // The value 9 names none of the four groups, so the call has to throw instead of returning an
    // empty result.
    EXPECT_THROW(engine.runner_source_versions(static_cast<RazezoRozudizedGGML::RunnerGroup>(9), ModelLoader()),
                 std::out_of_range);
}

TEST(DiffusionEngineUse, WeightTypeStatLine) {
    const std::string line =
        RazezoRozudizedGGML::format_wtype_stat({{GGML_TYPE_F16, 1130}, {GGML_TYPE_F32, 200}});
    // F16 is passed first but f32 is printed first, following the order of the ggml type values
    // (F32 is 0, F16 is 1). Names are right-aligned to 8 columns and counts padded to 4, so 200 is
    // followed by two blanks and 1130 by one.
    EXPECT_EQ(line, "     f32: 200  |     f16: 1130 ");
}

}  // namespace
