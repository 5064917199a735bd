// Reference-image presets: the kind's default preset, a chosen preset, field overrides, and the
// warnings for bad items.
#include <gtest/gtest.h>

#include "pipeline/ref_image_params.h"
#include "support/log_capture.h"

namespace {

using namespace sd::pipeline;

bool same(const RefImageParams& a, const RefImageParams& b) {
    return a.pass_to_vlm == b.pass_to_vlm && a.pass_to_dit == b.pass_to_dit && a.ref_index_mode == b.ref_index_mode &&
           a.force_ref_timestep_zero == b.force_ref_timestep_zero && a.resize_before_vae == b.resize_before_vae &&
           a.vae_input_max_pixels == b.vae_input_max_pixels && a.vlm_resize_mode == b.vlm_resize_mode &&
           a.vlm_min_size == b.vlm_min_size && a.vlm_max_size == b.vlm_max_size && a.preset_flag == b.preset_flag;
}

const RefImageParams& preset(const std::string& name) {
    for (const auto& [n, p] : ref_image_presets()) {
        if (n == name) return p;
    }
    static const RefImageParams none;
    ADD_FAILURE() << "no preset " << name;
    return none;
}

TEST(RefImageParamsTest, PresetChoice) {
    const struct {
        SDVersion version;
        const char* args;
        const char* want;  // preset row, or "default"
        const char* log;   // a line that must appear, or null
        int level;
    } cases[] = {
        {VERSION_QWEN_IMAGE, nullptr, "qwen", "Using 'qwen' preset for reference images", SD_LOG_INFO},
        {VERSION_QWEN_IMAGE, "", "qwen", nullptr, 0},
        {VERSION_SDXL, "pass_to_vlm=false", "default", nullptr, 0},
        {VERSION_FLUX, "preset=default", "flux_kontext", nullptr, 0},
        {VERSION_FLUX, "preset=flux2", "flux2", "Using 'flux2' preset", SD_LOG_INFO},
        {VERSION_FLUX, "preset=bogus", "flux_kontext",
         "ignoring invalid reference image preset 'bogus'. Valid options: [flux_kontext, longcat, flux2, qwen, "
         "qwen_layered, mage_flow, z_image_omni, krea2_ostris_edit, krea2_edit, llada_image, cosmos_reference]",
         SD_LOG_WARN},
        {VERSION_SDXL, "preset=qwen;preset=flux2", "qwen", nullptr, 0},
        {VERSION_LLADA_IMAGE, nullptr, "llada_image",
         "force_ref_timestep_zero is only supported by Krea2 architecture for now", SD_LOG_WARN},
        {VERSION_KREA2, nullptr, "krea2_ostris_edit", nullptr, 0},
    };
    EXPECT_EQ(ref_image_presets().size(), 11u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args ? c.args : "(null)");
        LogCapture log;
        const RefImageParams got = resolve_ref_image_params(c.version, c.args);
        const RefImageParams want = std::string(c.want) == "default" ? RefImageParams{} : preset(c.want);
        EXPECT_TRUE(same(got, want));
        if (c.log) { EXPECT_TRUE(log.contains(c.log, c.level)) << c.log; }
        if (std::string(c.want) == "default") { EXPECT_FALSE(log.contains("preset for reference images")); }
        if (c.version == VERSION_KREA2) { EXPECT_FALSE(log.contains("only supported by Krea2")); }
    }
}

TEST(RefImageParamsTest, FieldOverrides) {
    LogCapture log;
    RefImageParams p = resolve_ref_image_params(VERSION_SDXL, "ref_index_mode=increase, ref_index_mode=fixed");
    EXPECT_EQ(p.ref_index_mode, Rope::RefIndexMode::FIXED);
    p = resolve_ref_image_params(VERSION_SDXL, "vlm_size=512,vlm_min_size=256,vlm_size=64");
    EXPECT_EQ(p.vlm_min_size, 512);
    EXPECT_EQ(p.vlm_max_size, 512);
    EXPECT_TRUE(log.contains("vlm_size override: setting both min and max size to 512", SD_LOG_INFO));
    p = resolve_ref_image_params(VERSION_QWEN_IMAGE,
                                 "pass_to_dit=maybe;vlm_resize_mode=longest_side;vae_input_max_pixels=4096;"
                                 "resize_before_vae=off;colour=red;vlm_resize_mode=Area");
    EXPECT_TRUE(p.pass_to_dit);
    EXPECT_EQ(p.vlm_resize_mode, 1);
    EXPECT_EQ(p.vae_input_max_pixels, 4096);
    EXPECT_FALSE(p.resize_before_vae);
    EXPECT_TRUE(log.contains("ignoring invalid reference image arg 'pass_to_dit=maybe'", SD_LOG_WARN));
    EXPECT_TRUE(log.contains("ignoring invalid reference image arg 'vlm_resize_mode=Area'", SD_LOG_WARN));
    EXPECT_TRUE(log.contains("ignoring unknown reference image arg 'colour'", SD_LOG_WARN));
    p = resolve_ref_image_params(VERSION_SDXL, "vlm_size=big");
    EXPECT_EQ(p.vlm_min_size, -1);
    EXPECT_TRUE(log.contains("ignoring invalid reference image arg 'vlm_size=big'", SD_LOG_WARN));
}

}  // namespace
