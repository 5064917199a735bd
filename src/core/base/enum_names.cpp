// Name tables of the interface's enumerations and their lookups both ways (declared in
// api/sd_api.h). They sit at the bottom of the layers so every part of the engine can print names.
#include <array>
#include <cstring>

#include "api/sd_api.h"

namespace {

// Position is meaning here: an entry's index must equal its enumeration value, so a new value
// needs its name at the same place. Too many names fail to compile, but a missing one leaves a
// null pointer at the end, which index_of would pass to strcmp.
constexpr std::array<const char*, SAMPLE_METHOD_COUNT> kSampleMethods = {
    "euler",   "euler_a",       "heun",   "dpm2",         "dpm++2s_a",      "dpm++2m",  "dpm++2mv2",
    "ipndm",   "ipndm_v",       "lcm",    "ddim_trailing", "tcd",           "res_multistep", "res_2s",
    "er_sde",  "euler_cfg_pp",  "euler_a_cfg_pp", "euler_ge", "dpm++2m_sde", "dpm++2m_sde_bt", "lms",
};

// "lcm" is also a sampling method name; the tables are searched separately, so the same text can
// stand for different values.
constexpr std::array<const char*, SCHEDULER_COUNT> kSchedulers = {
    "discrete", "karras", "exponential", "ays",  "gits",         "sgm_uniform", "simple", "smoothstep", "kl_optimal",
    "lcm",      "bong_tangent", "ltx2",  "logit_normal", "flux2", "flux",        "beta",   "llada_image",
};

constexpr std::array<const char*, RNG_TYPE_COUNT> kRngTypes = {"std_default", "cuda", "cpu"};

constexpr std::array<const char*, PREDICTION_COUNT> kPredictions = {
    "eps", "v", "edm_v", "sd3_flow", "flux_flow", "sefi_flow", "minit2i_flow", "sensenova_u1_flow",
};

constexpr std::array<const char*, PREVIEW_COUNT> kPreviews = {"none", "proj", "tae", "vae"};

constexpr std::array<const char*, LORA_APPLY_MODE_COUNT> kLoraApplyModes = {"auto", "immediately", "at_runtime"};

// These names hold capitals, spaces and brackets, and the lookup compares exactly: "lanczos" does
// not find "Lanczos".
constexpr std::array<const char*, SD_HIRES_UPSCALER_COUNT> kHiresUpscalers = {
    "None",  "Latent",  "Latent (nearest)", "Latent (nearest-exact)", "Latent (antialiased)", "Latent (bicubic)",
    "Latent (bicubic antialiased)", "Lanczos", "Nearest", "Model",
};

// Indexed by value + 1.
constexpr std::array<const char*, 5> kVaeFormats = {"auto", "flux", "sd3", "flux2", "wan"};

// Takes a long long so that callers can widen or shift a value before the range check without
// overflow. The "NONE" for a value outside the table is in none of the tables, so looking it up
// again gives the count value and not a real entry.
template <size_t N>
const char* name_of(const std::array<const char*, N>& table, long long value) {
    if (value < 0 || value >= static_cast<long long>(N)) return "NONE";
    return table[static_cast<size_t>(value)];
}

// The index of the first exact match, or N (the count value).
template <size_t N>
int index_of(const std::array<const char*, N>& table, const char* text) {
    // Null is treated as an unknown name. N equals the enumeration's count value for the tables
    // searched here, so a caller detects failure by comparing with that value.
    if (text == nullptr) return static_cast<int>(N);
    for (size_t i = 0; i < N; ++i) {
        if (std::strcmp(table[i], text) == 0) return static_cast<int>(i);
    }
    return static_cast<int>(N);
}

}  // namespace

// Values are read as plain integers first: an enumeration argument may hold any int.
extern "C" {

const char* sd_sample_method_name(sample_method_t method) { return name_of(kSampleMethods, static_cast<int>(method)); }
sample_method_t str_to_sample_method(const char* str) {
    return static_cast<sample_method_t>(index_of(kSampleMethods, str));
}

const char* sd_scheduler_name(scheduler_t scheduler) { return name_of(kSchedulers, static_cast<int>(scheduler)); }
scheduler_t str_to_scheduler(const char* str) {
    // An accepted alias that is not in the table; without this test it would come back as
    // SCHEDULER_COUNT. Printing the result gives the table's name for that value, never "normal".
    if (str != nullptr && std::strcmp(str, "normal") == 0) return DISCRETE_SCHEDULER;
    return static_cast<scheduler_t>(index_of(kSchedulers, str));
}

const char* sd_rng_type_name(rng_type_t rng_type) { return name_of(kRngTypes, static_cast<int>(rng_type)); }
rng_type_t str_to_rng_type(const char* str) { return static_cast<rng_type_t>(index_of(kRngTypes, str)); }

const char* sd_prediction_name(prediction_t prediction) {
    return name_of(kPredictions, static_cast<int>(prediction));
}
prediction_t str_to_prediction(const char* str) { return static_cast<prediction_t>(index_of(kPredictions, str)); }

const char* sd_preview_name(preview_t preview) { return name_of(kPreviews, static_cast<int>(preview)); }
preview_t str_to_preview(const char* str) { return static_cast<preview_t>(index_of(kPreviews, str)); }

const char* sd_lora_apply_mode_name(lora_apply_mode_t mode) {
    return name_of(kLoraApplyModes, static_cast<int>(mode));
}
lora_apply_mode_t str_to_lora_apply_mode(const char* str) {
    return static_cast<lora_apply_mode_t>(index_of(kLoraApplyModes, str));
}

// The value is taken as unsigned: every negative value is out of range.
const char* sd_hires_upscaler_name(sd_hires_upscaler_t upscaler) {
    // With a 32-bit unsigned, -1 becomes 4294967295, which long long holds, so it fails the upper
    // bound and prints "NONE".
    return name_of(kHiresUpscalers, static_cast<long long>(static_cast<unsigned>(upscaler)));
}
sd_hires_upscaler_t str_to_sd_hires_upscaler(const char* str) {
    return static_cast<sd_hires_upscaler_t>(index_of(kHiresUpscalers, str));
}

const char* sd_vae_format_name(sd_vae_format_t format) {
    // The shift makes -1 the first entry: -1 gives "auto", 0 gives "flux" and 3 gives "wan".
    // Widening comes before the addition, so the largest int cannot overflow.
    return name_of(kVaeFormats, static_cast<long long>(static_cast<int>(format)) + 1);
}

}  // extern "C"
