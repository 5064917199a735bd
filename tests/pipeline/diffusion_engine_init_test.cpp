// The drawing context's initialisation on small SD 1.x model sets: the kind is detected, the runners
// are built and their weights validated against the files, the parameter checks refuse what they
// must, the generators and the worker pool follow the settings, and a set that cannot be used fails
// with its message.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <string>

#include "conditioning/clip_conditioner.h"
#include "core/base/cpu_cores.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/ltx_audio_vae.h"
#include "model/vae/tae.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/random_generators.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

// Common starting point for most tests here: two threads and no automatic fitting. The struct
// keeps a pointer into model_path, so the string must outlive every use of the parameters, which
// is why the tests hold it in a local.
sd_ctx_params_t base_params(const std::string& model_path) {
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads  = 2;
    p.auto_fit   = false;
    p.model_path = model_path.c_str();
    return p;
}

// The warnings and errors of a capture, for failure messages.
void expect_built(const RazezoRozudizedGGML& engine) {
    // Checks the state that a successful SD 1.x init shares across the tests, whatever files it
    // came from. The EXPECTs report and carry on; the ASSERT on model_manager guards the loop that
    // dereferences it, and on failure it returns from this helper but not from the calling test.
    EXPECT_EQ(engine.version, VERSION_SD1);
    EXPECT_TRUE(engine.cond_stage_model);
    EXPECT_TRUE(engine.diffusion_model);
    EXPECT_TRUE(engine.first_stage_model);
    EXPECT_FALSE(engine.control_net);
    EXPECT_TRUE(engine.extensions.empty());
    EXPECT_TRUE(engine.sources_captured);
    ASSERT_TRUE(engine.model_manager);
    // A state counts as validated once its tensor has been checked against the files; the name is
    // printed so that a failure points at the weight concerned.
    for (const auto& s : engine.model_manager->tensor_states) EXPECT_TRUE(s->validated) << s->name;
}

TEST(DiffusionEngineInit, BuildsAnSd1SingleFile) {
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    RazezoRozudizedGGML engine;
    // Opened before init so that the lines logged while loading are counted.
    LogCapture log;
    ASSERT_TRUE(engine.init(&p));
    expect_built(engine);
    EXPECT_EQ(log.count("Version: SD 1.x ", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("loading model from '" + path + "'", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("running in eps-prediction mode", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("using VAE for encoding / decoding", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("total params memory size = ", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("Weight type stat:                 ", SD_LOG_INFO), 1);
    // Every stored tensor of the three networks is a registered weight.
    EXPECT_EQ(engine.model_manager->tensor_states.size(), engine.model_manager->loader.tensor_storage_map.size());
    // No table in the file: the built-in scaled-linear schedule.
    auto* d = dynamic_cast<CompVisDenoiser*>(engine.denoiser.get());
    ASSERT_NE(d, nullptr);
    EXPECT_NEAR(d->sigmas[0], 0.0292f, 1e-4f);
    EXPECT_NEAR(d->sigmas[999], 14.61f, 0.01f);
    // An eps-prediction model has no flow shift, and infinity is how the engine says so.
    EXPECT_EQ(engine.default_flow_shift, std::numeric_limits<float>::infinity());
    // The thread's executor is put back after init.
    EXPECT_EQ(sd::parallel_detail::executor, nullptr);
}

// An audio autoencoder file: the LTX audio autoencoder is built from its shapes, its weights are
// registered and validated with the others and it decodes.
TEST(DiffusionEngineInit, BuildsAnLtxAudioAutoencoderFromItsFile) {
    // The sizes are shrunk so that the network is quick to write and run. The engine is not told
    // about them: it has to find them again from the file.
    LTXV::LTXAudioVAEConfig small;
    small.latent_channels          = 4;
    small.latent_frequency_bins    = 4;
    small.mel_bins                 = 16;
    small.base_channels            = 8;
    small.num_res_blocks           = 1;
    small.vocoder_initial_channels = 64;
    // Built to list its tensors' names and shapes for the file; the runner tested below is a
    // separate object made by the engine.
    LTXV::LTXAudioVAE block(small);
    const std::string audio = (sd_test::process_dir() / "ltx_audio.gguf").string();
    ASSERT_TRUE(sd1_set::write_single_file(audio, sd1_set::block_tensor_specs(block, "", GGML_TYPE_F16)));
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    p.audio_vae_path       = audio.c_str();
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p)) << log.problems();
    expect_built(engine);
    EXPECT_EQ(log.count("loading audio VAE from '" + audio + "'", SD_LOG_INFO), 1);
    // audio_vae is held through a base type, so the cast both proves which runner was chosen and
    // gives access to its config.
    auto* vae = dynamic_cast<LTXV::LTXAudioVAERunner*>(engine.audio_vae.get());
    ASSERT_NE(vae, nullptr);
    // These match the values set in small at the top, which shows that the config was worked out
    // from the stored shapes.
    EXPECT_EQ(vae->config.latent_channels, 4);
    EXPECT_EQ(vae->config.base_channels, 8);
    // Covers both files at once: the audio weights must be registered in addition to those of the
    // main model, with no stored tensor left over.
    EXPECT_EQ(engine.model_manager->tensor_states.size(), engine.model_manager->loader.tensor_storage_map.size());
    // Matching shapes alone do not show that the network runs, so one small latent is decoded and
    // the size of the resulting wave is checked.
    const sd::Tensor<float> wave = vae->decode(2, sd::Tensor<float>(std::vector<int64_t>{4, 2, 4, 1}));
    EXPECT_EQ(wave.shape(), (std::vector<int64_t>{800, 2, 1, 1})) << log.problems();
}

// The library's defaults: automatic fitting, physical core count, automatic generators.
TEST(DiffusionEngineInit, BuildsWithTheDefaultParameters) {
    const std::string path = sd1_set::cached_single_file("sd1");
    // base_params is not used here because it would switch off the automatic fitting that this
    // test is about.
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.model_path = path.c_str();
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p)) << log.problems();
    EXPECT_TRUE(engine.auto_fit);
    expect_built(engine);
}

TEST(DiffusionEngineInit, BuildsAnSd1DiffusersFolder) {
    const std::string dir = sd1_set::cached_diffusers_folder("sd1-diffusers");
    sd_ctx_params_t p     = base_params(dir);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    expect_built(engine);
    // The folder holds the same networks as the single file, under the same internal names.
    RazezoRozudizedGGML single;
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t q      = base_params(path);
    ASSERT_TRUE(single.init(&q));
    EXPECT_EQ(engine.model_manager->tensor_names(), single.model_manager->tensor_names());
}

// The networks as separate files: the diffusion network and the autoencoder each under the prefix
// its row gives it, the text encoder in the main file.
TEST(DiffusionEngineInit, BuildsSplitComponents) {
    // The struct must stay in scope through init, since the parameters point into its strings.
    const auto files = sd1_set::cached_split_files("sd1-split");
    sd_ctx_params_t p      = base_params(files.main);
    p.diffusion_model_path = files.unet.c_str();
    p.vae_path             = files.vae.c_str();
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p)) << log.problems();
    expect_built(engine);
    EXPECT_EQ(log.count("loading diffusion model from '" + files.unet + "'", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("loading vae from '" + files.vae + "'", SD_LOG_INFO), 1);
    EXPECT_FALSE(engine.vae_load_failed);
    // One source each for the main file, the diffusion network and the autoencoder.
    EXPECT_EQ(engine.model_manager->loader.files.size(), 3u);
}

// Empty and null paths are skipped without a line.
TEST(DiffusionEngineInit, EmptyPathsAreSkipped) {
    const auto files = sd1_set::cached_split_files("sd1-split");
    sd_ctx_params_t p      = base_params(files.main);
    p.diffusion_model_path = files.unet.c_str();
    p.vae_path             = files.vae.c_str();
    // An empty string and a null pointer are the two ways to leave a path unset, so one optional
    // encoder gets each.
    p.clip_l_path          = "";
    p.t5xxl_path           = nullptr;
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p));
    EXPECT_EQ(log.count("clip_l"), 0);
    EXPECT_EQ(log.count("t5xxl"), 0);
}

// One change to otherwise valid parameters and the error it must cause. edit is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct ParamCase {
    const char* what;
    void (*edit)(sd_ctx_params_t&);
    const char* message;  // null: init succeeds
};

TEST(DiffusionEngineInit, ChecksItsParameters) {
    const std::string path = sd1_set::cached_single_file("sd1");
    // Zero for a scale means "keep the model's default" and is accepted. 1e-40 is finite and
    // positive but its reciprocal, 1e40, is beyond the float maximum of about 3.4e38, so it is
    // refused with the same message. A ControlNet file that is missing stops init, unlike a
    // missing autoencoder file, which the next test covers.
    const ParamCase cases[] = {
        {"negative linear scale", [](sd_ctx_params_t& p) { p.linear_scale = -1.0f; },
         "scale overrides must be finite positive values, or 0 to keep model defaults"},
        {"infinite attention scale", [](sd_ctx_params_t& p) { p.attn_scale = INFINITY; },
         "scale overrides must be finite positive values, or 0 to keep model defaults"},
        {"NaN linear scale", [](sd_ctx_params_t& p) { p.linear_scale = NAN; },
         "scale overrides must be finite positive values, or 0 to keep model defaults"},
        {"scale whose reciprocal overflows", [](sd_ctx_params_t& p) { p.linear_scale = 1e-40f; },
         "scale overrides must be finite positive values, or 0 to keep model defaults"},
        {"negative cache size", [](sd_ctx_params_t& p) { p.conditioning_cache_size = -1; },
         "conditioning_cache_size must be non-negative"},
        {"unknown weight type", [](sd_ctx_params_t& p) { p.wtype = static_cast<sd_type_t>(77); },
         "is not supported by this ggml build"},
        {"unreadable budget", [](sd_ctx_params_t& p) { p.max_vram = "lots"; }, "invalid --max-vram"},
        {"unknown back end", [](sd_ctx_params_t& p) { p.backend = "nosuchdevice"; }, "backend config failed: "},
        {"missing ControlNet file", [](sd_ctx_params_t& p) { p.control_net_path = "/nonexistent/cn.safetensors"; },
         "init control net model loader from file failed: '/nonexistent/cn.safetensors'"},
        {"no kind detected", [](sd_ctx_params_t& p) { p.model_path = "/nonexistent/model.gguf"; },
         "get sd version from file failed: '/nonexistent/model.gguf'"},
        {"SageAttention on the CPU", [](sd_ctx_params_t& p) { p.sage_attn = true, p.backend = "cpu"; },
         "SageAttention is unavailable on CPU; it requires patched GGML"},
        {"accepted scales", [](sd_ctx_params_t& p) { p.linear_scale = 2.5f, p.attn_scale = 0.0f; }, nullptr},
        {"cache off", [](sd_ctx_params_t& p) { p.conditioning_cache_size = 0; }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from valid parameters and a new engine, so a refusal can be put
        // down to the single edit.
        sd_ctx_params_t p = base_params(path);
        c.edit(p);
        RazezoRozudizedGGML engine;
        LogCapture log;
        const bool ok = engine.init(&p);
        // init must succeed exactly when the case names no message, so one line checks both
        // outcomes.
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message != nullptr) {
            // At least one and not exactly one, so further error lines with the same text do no
            // harm.
            EXPECT_GE(log.count(c.message, SD_LOG_ERROR), 1);
        }
        // The thread's executor must be put back on the failure paths as well as after success, or
        // the next engine on this thread would start with a stale one.
        EXPECT_EQ(sd::parallel_detail::executor, nullptr);
    }
}

TEST(DiffusionEngineInit, AMissingVaeFileIsNotFatal) {
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    // The main file already contains an autoencoder, so init can go on without this one. It has to
    // record the failure in vae_load_failed and warn once.
    p.vae_path             = "/nonexistent/vae.safetensors";
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p));
    EXPECT_TRUE(engine.vae_load_failed);
    EXPECT_EQ(log.count("loading vae from '/nonexistent/vae.safetensors' failed", SD_LOG_WARN), 1);
}

TEST(DiffusionEngineInit, IdentityFilesWithoutAnExtensionAreReported) {
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    // Two separate warnings are expected for this one path: the file cannot be read, and no
    // extension exists to use it. Neither stops init, and the extension list stays empty.
    p.photo_maker_path     = "/nonexistent/photomaker.safetensors";
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p));
    EXPECT_EQ(log.count("loading stacked ID embedding from '/nonexistent/photomaker.safetensors' failed", SD_LOG_WARN),
              1);
    EXPECT_EQ(log.count("PhotoMaker is not part of this build; '/nonexistent/photomaker.safetensors' is not used",
                        SD_LOG_WARN),
              1);
    EXPECT_TRUE(engine.extensions.empty());
}

TEST(DiffusionEngineInit, GeneratorsAndWorkerPoolFollowTheSettings) {
    const std::string path = sd1_set::cached_single_file("sd1");
    {
        sd_ctx_params_t p = base_params(path);
        // Zero asks for an automatic count.
        p.n_threads       = 0;
        RazezoRozudizedGGML engine;
        ASSERT_TRUE(engine.init(&p));
        // The setting is kept as given, while the pool is sized from the physical cores. The lower
        // limit of 1 keeps the pool from being empty if the core count comes back as 0.
        EXPECT_EQ(engine.n_threads, 0);
        EXPECT_EQ(engine.executor->thread_count(), std::max(1, sd_get_num_physical_cores()));
        // Automatic sampler generator: the very same object as the noise generator.
        EXPECT_EQ(engine.rng.get(), engine.sampler_rng.get());
        EXPECT_NE(dynamic_cast<PhiloxRNG*>(engine.rng.get()), nullptr);
    }
    {
        // With both generators named, the engine must build two separate objects of the two types
        // rather than share one as above.
        sd_ctx_params_t p  = base_params(path);
        p.rng_type         = STD_DEFAULT_RNG;
        p.sampler_rng_type = CPU_RNG;
        RazezoRozudizedGGML engine;
        ASSERT_TRUE(engine.init(&p));
        EXPECT_NE(engine.rng.get(), engine.sampler_rng.get());
        EXPECT_NE(dynamic_cast<STDDefaultRNG*>(engine.rng.get()), nullptr);
        EXPECT_NE(dynamic_cast<MT19937RNG*>(engine.sampler_rng.get()), nullptr);
        // An explicit count, the 2 from base_params, is passed to the pool unchanged.
        EXPECT_EQ(engine.executor->thread_count(), 2);
    }
}

TEST(DiffusionEngineInit, AttentionAndLoadingSwitches) {
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_ctx_params_t p      = base_params(path);
    p.flash_attn           = true;
    p.eager_load           = true;
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p));
    // The count matches part of a line, and the general message is also the beginning of the one
    // for the diffusion model, so both lines are counted.
    EXPECT_EQ(log.count("Using flash attention", SD_LOG_INFO), 2);  // and "... in the diffusion model"
    EXPECT_TRUE(engine.diffusion_model->use_flash_attention);
    EXPECT_TRUE(engine.first_stage_model->use_flash_attention);
    EXPECT_EQ(log.count("model metadata validated; weights pre-loaded to params backend", SD_LOG_DEBUG), 1);
    // Without eager_load the other tests ask for validated states only; with it, each weight must
    // also have been loaded by the time init returns.
    for (const auto& s : engine.model_manager->tensor_states) EXPECT_TRUE(s->loaded) << s->name;
}

// The context's bfloat16-products switch reaches every runner it builds (text encoder, diffusion
// network, autoencoder) through their shared manager, off unless asked for.
TEST(DiffusionEngineInit, Bf16ProductsReachEveryRunner) {
    const std::string path = sd1_set::cached_single_file("sd1");
    // Both settings are tried so that the test would notice a switch stuck on as well as one that
    // is ignored.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        sd_ctx_params_t p = base_params(path);
        p.bf16_products   = on;
        RazezoRozudizedGGML engine;
        LogCapture log;
        ASSERT_TRUE(engine.init(&p));
        EXPECT_EQ(log.count("Using bfloat16 products for F16 and BF16 weights", SD_LOG_INFO), on ? 1 : 0);
        // The text encoder's runner is a member of the concrete conditioner, so the cast is needed
        // to reach text_model.
        auto* clip = dynamic_cast<FrozenCLIPEmbedderWithCustomWords*>(engine.cond_stage_model.get());
        ASSERT_NE(clip, nullptr);
        // The three runners have different types; casting them to their common base lets one loop
        // ask them the same question.
        for (GGMLRunner* r : {static_cast<GGMLRunner*>(clip->text_model.get()),
                              static_cast<GGMLRunner*>(engine.diffusion_model.get()),
                              static_cast<GGMLRunner*>(engine.first_stage_model.get())}) {
            ASSERT_NE(r, nullptr);
            // bf16_products_enabled gives the setting in effect, while the field checked next is
            // the runner's own. On in the first and off in the second means that the value came
            // from outside the runner.
            EXPECT_EQ(r->bf16_products_enabled(), on) << r->describe();
            EXPECT_FALSE(r->bf16_products) << "the runner's own switch stays as it was";
        }
    }
}

TEST(DiffusionEngineInit, FreshContextState) {
    // Constructed but not initialised: these are the values a caller sees before init.
    RazezoRozudizedGGML engine;
    EXPECT_EQ(engine.get_cancel_flag(), SD_CANCEL_NONE);
    EXPECT_EQ(engine.conditioning_cache.capacity(), 4u);
    EXPECT_NE(dynamic_cast<PhiloxRNG*>(engine.rng.get()), nullptr);
    // The noise generator exists from the start, but the sampler's is empty until init either
    // shares the first or builds another.
    EXPECT_FALSE(engine.sampler_rng);
    EXPECT_FALSE(engine.vae_tiling_params.enabled);
    EXPECT_EQ(engine.vae_tiling_params.target_overlap, 0.5f);
    EXPECT_EQ(engine.version, VERSION_COUNT);
    // Null parameters must be refused with a false return instead of being dereferenced.
    EXPECT_FALSE(engine.init(nullptr));
}

}  // namespace

namespace {

// A tiny image autoencoder file under its published names (the loader adds "tae.").
std::string cached_tae_file() {
    const auto path = sd_test::process_dir() / "taesd.gguf";
    // A file written earlier into the process directory is used again, so later calls skip reading
    // the name list and writing the weights.
    if (std::filesystem::exists(path)) return path.string();
    std::vector<sd1_set::TensorSpec> specs;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/vae/tae_names.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string variant, name, extents;
        // Each line holds a variant, a tensor name and comma-separated extents with no spaces
        // inside, because the stream splits at white space.
        ls >> variant >> name >> extents;
        if (variant != "taesd") continue;
        // Drops the first four characters, the "tae." prefix, since the loader puts it back:
        // "tae.x.weight" is stored as "x.weight". Keeping it would double the prefix after
        // loading.
        specs.push_back({name.substr(4), sd1_set::parse_extents(extents, ','), GGML_TYPE_F32});
    }
    // If the name list cannot be opened, the loop simply does nothing; this check turns that into
    // a reported failure instead of an empty weight file.
    EXPECT_FALSE(specs.empty());
    EXPECT_TRUE(sd1_set::write_single_file(path.string(), specs, 5));
    return path.string();
}

// A tiny autoencoder file either replaces the autoencoder or, for previews only, sits beside it.
TEST(DiffusionEngineInit, TinyAutoencoderFileEncodesAndDecodesOrPreviews) {
    const std::string path = sd1_set::cached_single_file("sd1");
    const std::string tae  = cached_tae_file();
    for (bool preview_only : {false, true}) {
        SCOPED_TRACE(preview_only ? "preview only" : "encoding and decoding");
        sd_ctx_params_t p  = base_params(path);
        p.taesd_path       = tae.c_str();
        p.tae_preview_only = preview_only;
        RazezoRozudizedGGML engine;
        LogCapture log;
        ASSERT_TRUE(engine.init(&p)) << log.problems();
        EXPECT_EQ(log.count(preview_only ? "using TAE for preview" : "using TAE for encoding / decoding", SD_LOG_INFO),
                  1);
        // The tiny network sits in a different slot in each mode: beside the main autoencoder for
        // previews, or in its place when it does all the work.
        VAE* decoder = preview_only ? engine.preview_vae.get() : engine.first_stage_model.get();
        ASSERT_NE(dynamic_cast<TinyImageAutoEncoder*>(decoder), nullptr);
        // Comparing against preview_only checks both directions: the KL autoencoder must still be
        // there for previews and must be gone otherwise.
        EXPECT_EQ(dynamic_cast<AutoEncoderKL*>(engine.first_stage_model.get()) != nullptr, preview_only);
        sd::Tensor<float> z({8, 8, 4, 1});
        // Gives the 256 latent values a smooth variation between -1 and 1 rather than one
        // constant.
        for (size_t i = 0; i < z.values().size(); ++i) z.values()[i] = std::sin(0.3f * static_cast<float>(i));
        // Works on a copy, so whatever decode does with its tiling argument leaves the engine's
        // own settings alone.
        sd_tiling_params_t tiling = engine.vae_tiling_params;
        const sd::Tensor<float> picture = decoder->decode(2, z, tiling);
        // The decoder enlarges each side by 8, so an 8 by 8 latent with 4 channels becomes a 64 by
        // 64 picture with 3.
        ASSERT_EQ(picture.shape(), (std::vector<int64_t>{64, 64, 3, 1})) << log.problems();
        // ASSERT stops at the first value that is infinite or NaN instead of reporting up to
        // 12,288 of them.
        for (float v : picture.values()) ASSERT_TRUE(std::isfinite(v));
    }
}

}  // namespace
