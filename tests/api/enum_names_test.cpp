// The enumerations' names both ways: every table entry, the count value, values out of range and
// texts that are not names.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/sd_api.h"

namespace {

// Checks the conversions between enumeration values and their names. Each table pairs the expected
// names with the two library functions, wrapped to work on plain ints so that different
// enumerations fit one vector and one loop. A name's index is its expected value, and the length
// of the list is the expected count value, which parsing returns for a text that is no name.
// Autoencoder formats and weight types are tested apart, because the first start at -1 and the
// second can share names.
struct EnumTable {
    const char* enumeration;
    std::vector<const char*> names;  // in value order; the count value follows the last
    std::function<const char*(int)> name;
    std::function<int(const char*)> parse;  // null: no parse function
};

template <typename E>
std::function<const char*(int)> name_fn(const char* (*f)(E)) {
    // The cast lets the loop pass numbers that are no enumerator, such as -1 or the count value.
    return [f](int v) { return f(static_cast<E>(v)); };
}
template <typename E>
std::function<int(const char*)> parse_fn(E (*f)(const char*)) {
    return [f](const char* s) { return static_cast<int>(f(s)); };
}

// Order matters: "karras" stands at index 1, so scheduler value 1 must have that name. A value
// added to an enumeration needs its name at the same position here, or the later names and the
// count no longer match.
std::vector<EnumTable> tables() {
    return {
        {"sample_method_t",
         {"euler", "euler_a", "heun", "dpm2", "dpm++2s_a", "dpm++2m", "dpm++2mv2", "ipndm", "ipndm_v", "lcm",
          "ddim_trailing", "tcd", "res_multistep", "res_2s", "er_sde", "euler_cfg_pp", "euler_a_cfg_pp", "euler_ge",
          "dpm++2m_sde", "dpm++2m_sde_bt", "lms"},
         name_fn(sd_sample_method_name), parse_fn(str_to_sample_method)},
        {"scheduler_t",
         {"discrete", "karras", "exponential", "ays", "gits", "sgm_uniform", "simple", "smoothstep", "kl_optimal",
          "lcm", "bong_tangent", "ltx2", "logit_normal", "flux2", "flux", "beta", "llada_image"},
         name_fn(sd_scheduler_name), parse_fn(str_to_scheduler)},
        {"rng_type_t", {"std_default", "cuda", "cpu"}, name_fn(sd_rng_type_name), parse_fn(str_to_rng_type)},
        {"prediction_t",
         {"eps", "v", "edm_v", "sd3_flow", "flux_flow", "sefi_flow", "minit2i_flow", "sensenova_u1_flow"},
         name_fn(sd_prediction_name), parse_fn(str_to_prediction)},
        {"preview_t", {"none", "proj", "tae", "vae"}, name_fn(sd_preview_name), parse_fn(str_to_preview)},
        {"lora_apply_mode_t", {"auto", "immediately", "at_runtime"}, name_fn(sd_lora_apply_mode_name),
         parse_fn(str_to_lora_apply_mode)},
        {"sd_hires_upscaler_t",
         {"None", "Latent", "Latent (nearest)", "Latent (nearest-exact)", "Latent (antialiased)", "Latent (bicubic)",
          "Latent (bicubic antialiased)", "Lanczos", "Nearest", "Model"},
         name_fn(sd_hires_upscaler_name), parse_fn(str_to_sd_hires_upscaler)},
    };
}

TEST(EnumNames, EveryTableBothWays) {
    for (const EnumTable& t : tables()) {
        SCOPED_TRACE(t.enumeration);
        const int count = static_cast<int>(t.names.size());
        for (int v = 0; v < count; ++v) {
            EXPECT_STREQ(t.name(v), t.names[v]) << v;
            EXPECT_EQ(t.parse(t.names[v]), v) << t.names[v];
            // Matching is exact: a changed case, a blank or a prefix is no name.
            std::string upper = t.names[v];
            // Swaps the case of each letter instead of only raising it, because some names already
            // hold capitals: "Lanczos" becomes "lANCZOS". Digits and signs stay, and since every
            // name has a letter, the result always differs from it.
            for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c);
            EXPECT_EQ(t.parse(upper.c_str()), count) << upper;
            EXPECT_EQ(t.parse((std::string(t.names[v]) + " ").c_str()), count);
        }
        for (int v : {count, count + 1, -1, -1000, 1 << 30}) EXPECT_STREQ(t.name(v), "NONE") << v;
        // "NONE", the text given for values out of range, is not itself a name, so parsing it
        // gives the count value.
        for (const char* text : {"", "NONE", "unknown"}) EXPECT_EQ(t.parse(text), count) << text;
    }
}

TEST(EnumNames, SpecialCases) {
    EXPECT_EQ(str_to_sample_method("Euler"), SAMPLE_METHOD_COUNT);
    EXPECT_EQ(str_to_sample_method("euler"), EULER_SAMPLE_METHOD);
    // "normal" is a second spelling that only parsing knows: the value's name comes back as
    // "discrete". The tables hold one name per value, so the alias is checked here.
    EXPECT_EQ(str_to_scheduler("normal"), DISCRETE_SCHEDULER);
    EXPECT_EQ(str_to_scheduler("discrete"), DISCRETE_SCHEDULER);
    EXPECT_STREQ(sd_scheduler_name(DISCRETE_SCHEDULER), "discrete");
    EXPECT_EQ(str_to_lora_apply_mode("merge"), LORA_APPLY_MODE_COUNT);
    EXPECT_EQ(static_cast<int>(LORA_APPLY_MODE_COUNT), 3);
}

TEST(EnumNames, AutoencoderFormats) {
    const struct {
        int value;
        // The rows at -2 and 4 lie just outside the named range and must give "NONE"; "auto" is a
        // real value below zero.
        const char* name;
    } cases[] = {{-2, "NONE"}, {-1, "auto"}, {0, "flux"}, {1, "sd3"}, {2, "flux2"}, {3, "wan"}, {4, "NONE"}};
    for (const auto& c : cases) EXPECT_STREQ(sd_vae_format_name(static_cast<sd_vae_format_t>(c.value)), c.name);
}

TEST(EnumNames, WeightTypes) {
    const struct {
        int value;
        const char* name;
    } cases[] = {
        {0, "f32"},      {1, "f16"},      {2, "q4_0"},     {8, "q8_0"},     {14, "q6_K"},   {30, "bf16"},
        {39, "mxfp4"},   {43, "f8_e4m3"}, {44, "f8_e5m2"}, {45, "NONE"},    {100, "NONE"},  {-1, "NONE"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(sd_type_name(static_cast<sd_type_t>(c.value)), c.name) << c.value;
        // Rows out of range are left out of the way back: their name is "NONE", which parses to
        // SD_TYPE_COUNT and not to the row's number.
        if (c.value >= 0 && c.value < SD_TYPE_COUNT) {
            EXPECT_EQ(str_to_sd_type(c.name), c.value) << c.name;
        }
    }
    EXPECT_EQ(str_to_sd_type("NONE"), SD_TYPE_COUNT);
    EXPECT_EQ(str_to_sd_type("Q8_0"), SD_TYPE_COUNT);
    EXPECT_EQ(str_to_sd_type(""), SD_TYPE_COUNT);
    // Every name parses back to the first number that carries it (retired slots share names).
    for (int t = 0; t < SD_TYPE_COUNT; ++t) {
        // Held as a std::string so that the comparison below is by content and not by pointer.
        const std::string name = sd_type_name(static_cast<sd_type_t>(t));
        const sd_type_t back   = str_to_sd_type(name.c_str());
        // Less or equal, because a shared name leads back to its first holder: if slots 4 and 5
        // had the same name, 5 would come back as 4. The next check makes sure that the earlier
        // slot really carries the name.
        EXPECT_LE(back, t) << name;
        EXPECT_EQ(sd_type_name(back), name);
    }
}

}  // namespace
