// The denoiser, default flow shift and log line chosen per model kind and prediction setting, the
// model file's alphas_cumprod table against the built-in schedules, the generator factory and the
// latent channels per kind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model_io/writers/model_writers.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/random_generators.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Marks a table row whose build should leave default_flow_shift unset; the engine uses infinity
// for that state.
constexpr float kNone = std::numeric_limits<float>::infinity();

enum class Kind { compvis, v, edm, flow, flux, sefi, minit2i, sensenova, h3, ming };

// Says whether d is of exactly the kind asked for, as far as the kinds differ. dynamic_cast also
// accepts derived classes, so a base kind must rule out the kinds derived from it: an EDM denoiser
// answers true for edm but false for v and compvis. The recursion ends because each step asks for
// a more specific kind. A null d matches no kind.
bool is_kind(const Denoiser* d, Kind k) {
    switch (k) {
        case Kind::edm: return dynamic_cast<const EDMVDenoiser*>(d) != nullptr;
        case Kind::v: return dynamic_cast<const CompVisVDenoiser*>(d) != nullptr && !is_kind(d, Kind::edm);
        case Kind::compvis: return dynamic_cast<const CompVisDenoiser*>(d) != nullptr && !is_kind(d, Kind::v) &&
                                   !is_kind(d, Kind::edm);
        case Kind::sefi: return dynamic_cast<const SefiFlowDenoiser*>(d) != nullptr;
        case Kind::flux: return dynamic_cast<const FluxFlowDenoiser*>(d) != nullptr && !is_kind(d, Kind::sefi);
        case Kind::h3: return dynamic_cast<const H3AVFlowDenoiser*>(d) != nullptr;
        case Kind::ming: return dynamic_cast<const MingImageFlowDenoiser*>(d) != nullptr;
        case Kind::sensenova: return dynamic_cast<const SenseNovaU1FlowDenoiser*>(d) != nullptr;
        case Kind::minit2i: return dynamic_cast<const MiniT2IFlowDenoiser*>(d) != nullptr;
        case Kind::flow:
            return dynamic_cast<const DiscreteFlowDenoiser*>(d) != nullptr && !is_kind(d, Kind::flux) &&
                   !is_kind(d, Kind::sefi) && !is_kind(d, Kind::h3) && !is_kind(d, Kind::ming) &&
                   !is_kind(d, Kind::sensenova);
    }
    // Reached only for a value outside the enumeration, since every enumerator returns from its
    // own case.
    return false;
}

// A context with a catalogue of the given names and no runners.
struct Bare {
    RazezoRozudizedGGML engine;
    sd_ctx_params_t params{};

    // Fills in by hand what build_denoiser needs, without files and without init: the prediction
    // through the parameters, the version directly, and the tensor names through the loader.
    Bare(SDVersion version, prediction_t prediction, const std::vector<std::string>& names = {}) {
        sd_ctx_params_init(&params);
        params.prediction    = prediction;
        engine.model_config  = std::make_unique<ModelConfig>(params);
        engine.model_manager = std::make_shared<ModelManager>();
        for (const auto& n : names) {
            TensorStorage ts;
            // Only the name is set; type and shape keep their defaults, which is enough for a
            // catalogue in which the presence of a name is what counts.
            ts.name = n;
            engine.model_manager->loader.add_tensor_storage(ts);
        }
        engine.version = version;
    }
};

// One expectation: a version, a prediction and a set of catalogue names, and the denoiser kind,
// default shift and log line they must lead to.
struct Row {
    SDVersion version;
    prediction_t prediction;
    std::vector<std::string> names;
    Kind kind;
    float shift;
    const char* line;  // null: no line expected
};

TEST(DiffusionEngineDenoiser, ChoiceByKindAndPrediction) {
    // Stands for "no prediction chosen", which leaves the choice to the version and the tensor
    // names.
    const auto A = PREDICTION_COUNT;
    // The presence of this tensor matters for the shift: plain Flux is expected at 1.0 without it
    // and at 1.15 with it.
    const std::string guidance = "model.diffusion_model.guidance_in.in_layer.weight";
    // Names can override the kind's usual mode: for the SDXL family "v_pred" alone gives
    // v-prediction, and "edm_vpred.sigma_max" beside it gives the EDM form. An explicit prediction
    // wins over the version, so SD 1.x can be made to flow, but Ming-Image keeps its own denoiser
    // even under SD3_FLOW_PRED.
    const Row rows[] = {
        {VERSION_SD1, A, {}, Kind::compvis, kNone, "running in eps-prediction mode"},
        {VERSION_SVD, A, {}, Kind::compvis, kNone, "running in eps-prediction mode"},
        {VERSION_PIXART, A, {}, Kind::compvis, kNone, "running in eps-prediction mode"},
        {VERSION_COUNT, A, {}, Kind::compvis, kNone, "running in eps-prediction mode"},
        // Without a diffusion runner the SD 2.x probe answers eps.
        {VERSION_SD2, A, {}, Kind::compvis, kNone, "running in eps-prediction mode"},
        {VERSION_SDXL, A, {}, Kind::compvis, kNone, "running in eps-prediction mode"},
        {VERSION_SDXL, A, {"v_pred"}, Kind::v, kNone, "running in v-prediction mode"},
        {VERSION_SDXL_SSD1B, A, {"v_pred", "edm_vpred.sigma_max"}, Kind::edm, kNone, "running in v-prediction EDM mode"},
        {VERSION_SD1, V_PRED, {}, Kind::v, kNone, "running in v-prediction mode"},
        {VERSION_SD3, A, {}, Kind::flow, 3.0f, "running in FLOW mode"},
        {VERSION_Z_IMAGE, A, {}, Kind::flow, 3.0f, "running in FLOW mode"},
        {VERSION_WAN2_2_TI2V, A, {}, Kind::flow, 5.0f, "running in FLOW mode"},
        {VERSION_WAN2, A, {}, Kind::flow, 5.0f, "running in FLOW mode"},  // one expert: no A14B
        {VERSION_WAN2_2_I2V, A, {}, Kind::flow, 5.0f, "running in FLOW mode"},
        {VERSION_WAN2_2_S2V, A, {}, Kind::flow, 3.0f, "running in FLOW mode"},
        {VERSION_HUNYUAN_VIDEO, A, {}, Kind::flow, 7.0f, "running in FLOW mode"},
        {VERSION_BOOGU_IMAGE, A, {}, Kind::flow, 3.16f, nullptr},
        {VERSION_ERNIE_IMAGE, A, {}, Kind::flow, 4.0f, nullptr},
        {VERSION_PID, A, {}, Kind::flow, 1.5f, nullptr},
        {VERSION_IDEOGRAM4, A, {}, Kind::flow, 1.0f, nullptr},
        {VERSION_LLADA_IMAGE, A, {}, Kind::flow, 1.0f, nullptr},
        {VERSION_MAGE_FLOW, A, {}, Kind::flow, 6.0f, nullptr},
        {VERSION_MINIMAX_H3, A, {}, Kind::h3, 12.0f, "running in MiniMax H3 AV FLOW mode"},
        {VERSION_MINIT2I, A, {}, Kind::minit2i, kNone, "running in MiniT2I FLOW mode"},
        {VERSION_SEFI_IMAGE, A, {}, Kind::sefi, kNone, "running in SeFi-Image dual-time FLOW mode"},
        {VERSION_SENSENOVA_U1_5, A, {}, Kind::sensenova, 3.0f, "running in SenseNova U1.5 FLOW mode"},
        {VERSION_MING_IMAGE, A, {}, Kind::ming, kNone, nullptr},
        {VERSION_FLUX, A, {}, Kind::flux, 1.0f, "running in Flux FLOW mode"},
        {VERSION_FLUX, A, {guidance}, Kind::flux, 1.15f, "running in Flux FLOW mode"},
        {VERSION_CHROMA_RADIANCE, A, {}, Kind::flux, 1.0f, "running in Flux FLOW mode"},
        {VERSION_LTXAV, A, {}, Kind::flux, 2.37f, "running in Flux FLOW mode"},
        {VERSION_LENS, A, {guidance}, Kind::flux, 1.83f, "running in Flux FLOW mode"},
        {VERSION_LONGCAT_IMAGE, A, {}, Kind::flux, 3.0f, "running in Flux FLOW mode"},
        {VERSION_KREA2, A, {}, Kind::flux, 1.15f, "running in Flux FLOW mode"},
        // An explicit prediction keeps the shift unset.
        {VERSION_LTXAV, SD3_FLOW_PRED, {}, Kind::flux, kNone, "running in LTXAV FLOW mode"},
        {VERSION_SD1, SD3_FLOW_PRED, {}, Kind::flow, kNone, "running in FLOW mode"},
        {VERSION_MING_IMAGE, SD3_FLOW_PRED, {}, Kind::ming, kNone, nullptr},
        {VERSION_FLUX, FLUX_FLOW_PRED, {}, Kind::flux, kNone, "running in Flux FLOW mode"},
        {VERSION_SD1, SEFI_FLOW_PRED, {}, Kind::sefi, kNone, "running in SeFi-Image dual-time FLOW mode"},
        {VERSION_SD1, EDM_V_PRED, {}, Kind::edm, kNone, "running in v-prediction EDM mode"},
    };
    for (const auto& r : rows) {
        // The name can be null for a value such as VERSION_COUNT, and building a std::string from
        // null is undefined, hence the fallback text.
        SCOPED_TRACE(std::string(sd_version_info(r.version).name ? sd_version_info(r.version).name : "unknown") +
                     " prediction " + std::to_string(r.prediction));
        // A new engine for each row keeps one row's denoiser and shift from leaking into the next.
        // The log capture starts after it, so the count covers the build alone.
        Bare b(r.version, r.prediction, r.names);
        LogCapture log;
        // A failure here ends the whole test, so the rows after it are not run.
        ASSERT_TRUE(b.engine.build_denoiser());
        EXPECT_TRUE(is_kind(b.engine.denoiser.get(), r.kind));
        // Only whether the shift is infinite matters for unset rows; the finite shifts are
        // compared with a tolerance of a few float steps.
        if (std::isinf(r.shift)) {
            EXPECT_TRUE(std::isinf(b.engine.default_flow_shift));
        } else {
            EXPECT_FLOAT_EQ(b.engine.default_flow_shift, r.shift);
        }
        // A null line skips the check. It does not assert that nothing was logged.
        if (r.line != nullptr) {
            EXPECT_EQ(log.count(r.line, SD_LOG_INFO), 1);
        }
    }
}

TEST(DiffusionEngineDenoiser, UnknownPredictionFails) {
    // 9 is cast in from outside the named predictions to reach the error path.
    Bare b(VERSION_SD1, static_cast<prediction_t>(9));
    LogCapture log;
    EXPECT_FALSE(b.engine.build_denoiser());
    // The spelling in this text has to match the engine's message letter for letter, because the
    // count looks for the string as written.
    EXPECT_EQ(log.count("Unknown predition type 9", SD_LOG_ERROR), 1);
    // The failed build must still leave a usable pointer: a CompVis denoiser is in place, not
    // null.
    EXPECT_NE(dynamic_cast<CompVisDenoiser*>(b.engine.denoiser.get()), nullptr);
}

TEST(DiffusionEngineDenoiser, SenseNovaDenoiserTakesTheDefaultShift) {
    Bare b(VERSION_SENSENOVA_U1_5, PREDICTION_COUNT);
    ASSERT_TRUE(b.engine.build_denoiser());
    // The table above checks the engine's default_flow_shift; here the same 3.0 must also have
    // been stored in the denoiser object itself.
    auto* d = dynamic_cast<SenseNovaU1FlowDenoiser*>(b.engine.denoiser.get());
    ASSERT_NE(d, nullptr);
    EXPECT_FLOAT_EQ(d->shift, 3.0f);
}

// A file holding only an "alphas_cumprod" tensor of the given values.
std::string table_file(const std::string& name, const std::vector<float>& values) {
    const auto path = (sd_test::temp_dir("ctx-alphas") / name).string();
    // Room for the values, the tensor's bookkeeping and 1024 spare bytes; a table of 1000 floats
    // takes 4000 bytes of it. The last field, no_alloc, is false so that t->data points at real
    // memory for the copy below.
    ggml_init_params ip{values.size() * sizeof(float) + ggml_tensor_overhead() + 1024, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* t    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(values.size()));
    ggml_set_name(t, "alphas_cumprod");
    std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    TensorWriteInfo info;
    info.tensor = t;
    info.n_dims = 1;
    info.ne[0]  = t->ne[0];
    // The write must come before ggml_free, since info.tensor points into the context.
    EXPECT_TRUE(write_safetensors_file(path, {info}));
    ggml_free(ctx);
    return path;
}

TEST(DiffusionEngineDenoiser, AlphasCumprodFromTheFileWhenValid) {
    std::vector<float> good(1000);
    // Falls in a straight line from 1 at index 0 to 1 - 0.8991 = 0.1009 at index 999, so every
    // entry lies above 0 and at most at 1.
    for (size_t i = 0; i < good.size(); ++i) good[i] = 1.0f - 0.0009f * static_cast<float>(i);
    good[0] = 1.0f;  // the largest valid value
    // The bad tables differ from the good one in a single entry, which shows that one wrong value
    // is enough to have the whole table refused.
    std::vector<float> with_zero = good;
    with_zero[500]               = 0.0f;
    std::vector<float> with_nan  = good;
    with_nan[10]                 = NAN;
    std::vector<float> subnormal = good;
    // 1e-40 is below the smallest normal float, about 1.18e-38, but still greater than zero, so a
    // range check that asks for positive values must accept it.
    subnormal[999]               = 1e-40f;
    // The warning is read only for tables that are refused, so it is null where kept is true.
    struct Case {
        const char* what;
        std::vector<float> values;
        bool kept;
        const char* warning;
    } cases[] = {
        {"valid", good, true, nullptr},
        {"positive subnormal", subnormal, true, nullptr},
        {"999 values", std::vector<float>(good.begin(), good.end() - 1), false,
         "ignore alphas_cumprod from model file: expected 1000 values, got 999"},
        {"a zero", with_zero, false, "ignore invalid alphas_cumprod from model file"},
        {"a NaN", with_nan, false, "ignore invalid alphas_cumprod from model file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bare b(VERSION_SD1, PREDICTION_COUNT);
        ASSERT_TRUE(b.engine.model_manager->loader.init_from_file(table_file("t.safetensors", c.values), ""));
        LogCapture log;
        // The table has to be loaded before build_denoiser, which turns it into the sigmas checked
        // below.
        b.engine.load_alphas_cumprod();
        ASSERT_TRUE(b.engine.build_denoiser());
        auto* d = dynamic_cast<CompVisDenoiser*>(b.engine.denoiser.get());
        ASSERT_NE(d, nullptr);
        if (c.kept) {
            EXPECT_EQ(b.engine.alphas_cumprod.size(), 1000u);
            // sigma is sqrt((1 - a) / a). For a = 1 it is 0, and for the second entry, 0.9991, it
            // is about 0.0300. The built-in schedule starts near 0.0292, so an exact 0 tells the
            // two apart.
            EXPECT_EQ(d->sigmas[0], 0.0f);
            EXPECT_FLOAT_EQ(d->sigmas[1], std::sqrt((1.0f - c.values[1]) / c.values[1]));
        } else {
            // A refused table is dropped entirely and the built-in schedule takes its place; the
            // first sigma shows the switch.
            EXPECT_TRUE(b.engine.alphas_cumprod.empty());
            EXPECT_EQ(log.count(c.warning, SD_LOG_WARN), 1);
            EXPECT_NEAR(d->sigmas[0], 0.0292f, 1e-4f);
        }
    }
}

TEST(DiffusionEngineDenoiser, BuiltInSchedules) {
    Bare sd1(VERSION_SD1, PREDICTION_COUNT);
    ASSERT_TRUE(sd1.engine.build_denoiser());
    auto* a = dynamic_cast<CompVisDenoiser*>(sd1.engine.denoiser.get());
    // The scaled-linear schedule starts at beta 0.00085, so the first sigma is sqrt(0.00085 /
    // 0.99915), about 0.0292.
    EXPECT_NEAR(a->sigmas[0], 0.0292f, 1e-4f);
    EXPECT_NEAR(a->sigmas[999], 14.61f, 0.01f);
    // log_sigmas holds the natural logarithm of the same entry, about 2.68 for 14.61, so the two
    // tables must be kept in step.
    EXPECT_FLOAT_EQ(a->log_sigmas[999], std::log(a->sigmas[999]));
    // PixArt: the linear-beta schedule, beta from 0.0001 to 0.02.
    Bare pixart(VERSION_PIXART, PREDICTION_COUNT);
    ASSERT_TRUE(pixart.engine.build_denoiser());
    auto* b = dynamic_cast<CompVisDenoiser*>(pixart.engine.denoiser.get());
    // With the first beta at 0.0001 the cumulative product starts at 0.9999, which makes sigma
    // about 0.0100.
    EXPECT_NEAR(b->sigmas[0], std::sqrt(0.0001f / 0.9999f), 1e-6f);
    // The betas add up to roughly 10, so the product shrinks to about 4e-5 and the last sigma is
    // near 157, far above the 14.61 of SD 1.x. The wide bound is enough to tell the schedules
    // apart.
    EXPECT_GT(b->sigmas[999], 100.0f);
}

TEST(DiffusionEngineDenoiser, GeneratorsAndLatentChannels) {
    EXPECT_NE(dynamic_cast<MT19937RNG*>(RazezoRozudizedGGML::get_rng(CPU_RNG).get()), nullptr);
    EXPECT_NE(dynamic_cast<STDDefaultRNG*>(RazezoRozudizedGGML::get_rng(STD_DEFAULT_RNG).get()), nullptr);
    EXPECT_NE(dynamic_cast<PhiloxRNG*>(RazezoRozudizedGGML::get_rng(CUDA_RNG).get()), nullptr);
    // RNG_TYPE_COUNT, the "not chosen" value, gets the same generator type as CUDA_RNG.
    EXPECT_NE(dynamic_cast<PhiloxRNG*>(RazezoRozudizedGGML::get_rng(RNG_TYPE_COUNT).get()), nullptr);
    const std::pair<SDVersion, int> rows[] = {
        {VERSION_SD1, 4},          {VERSION_SVD, 4},        {VERSION_PIXART, 4},     {VERSION_COUNT, 4},
        {VERSION_CHROMA_RADIANCE, 3}, {VERSION_PID, 3},     {VERSION_SD3, 16},       {VERSION_FLUX, 16},
        {VERSION_MING_IMAGE, 16},  {VERSION_MINIMAX_H3, 24}, {VERSION_HUNYUAN_VIDEO, 32},
        {VERSION_WAN2_2_TI2V, 48}, {VERSION_QWEN_IMAGE_2_1, 64}, {VERSION_FLUX2, 128}, {VERSION_LTXAV, 128},
        {VERSION_SEFI_IMAGE, 144},
    };
    for (const auto& [v, channels] : rows) {
        // Only the version is set, so the channel count must be available before any model has
        // been loaded. VERSION_COUNT, which names no model, gives 4.
        RazezoRozudizedGGML engine;
        engine.version = v;
        EXPECT_EQ(engine.get_latent_channel(), channels) << static_cast<int>(v);
    }
}

}  // namespace
