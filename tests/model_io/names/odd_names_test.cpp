// Names of untrusted files that stop short, repeat separators or carry huge numbers: every
// converter returns a name for every kind and never reads past the end of one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "name_rows.h"

namespace {

// Shared input of the two sweeps below. The list is built once, on the first call, and lives until
// the program ends, so the returned reference stays valid. Its entries include prefixes with
// nothing after them, doubled dots, negative block numbers and numbers too large for 64 bits:
// 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold.
const std::vector<std::string>& odd_names() {
    // The last entry gives its length explicitly because it contains a zero byte. The prefix has
    // 22 characters, and the zero byte and the x make 24; built from the literal alone, the string
    // would end at 22 and equal the plain prefix entry.
    static const std::vector<std::string> names = {
        "",
        ".",
        "..",
        "_",
        "lora.",
        "lora.lora.",
        "lora.lora_",
        "lora.lycoris_",
        "lora..alpha",
        ".alpha",
        ".lora_A",
        "model.diffusion_model.",
        "model.diffusion_model",
        "cond_stage_model.",
        "cond_stage_model.1.",
        "text_encoders.",
        "text_encoders.llm.visual.",
        "text_encoders.llm.model.visual.",
        "first_stage_model.",
        "vae.",
        "te.",
        "unet.",
        "transformer.",
        "transformer_blocks.",
        "transformer_blocks",
        "transformer_blocks..",
        "transformer_blocks.99999999999999999999999999.attn.to_q.weight",
        "single_transformer_blocks.-1.attn.to_q.weight",
        "double_blocks.18446744073709551616.img_attn_qkv.weight",
        "model.diffusion_model.transformer_blocks.",
        "model.diffusion_model.transformer_blocks.7",
        "model.diffusion_model.down_blocks.",
        "model.diffusion_model.up_blocks.99999999999.resnets.0.conv1.weight",
        "model.transformer.resblocks.",
        "cond_stage_model.model.transformer.resblocks.",
        "cond_stage_model.model.transformer.resblocks.123456789012345678901234567890",
        "controlnet_down_blocks.",
        "controlnet_down_blocks",
        "control_model.",
        "control_model",
        "ip_adapter.",
        "ip_adapter...",
        "ip_adapter....",
        "ip_adapter.99999999999999999999999999999.to_k_ip.weight",
        "ip_adapter.-99999999999999999999999999999.to_k_ip.weight",
        "ip_adapter.-1.to_k_ip.weight",
        "image_proj.",
        "pmid.",
        "pmid.qformer_perceiver",
        "model.1.sub.",
        "model.1.sub.99999999999999999999.RDB1.conv1.0.weight",
        "encoder.down_blocks.",
        "decoder.up_blocks.4.",
        "weight.",
        "a.scale_weight",
        std::string(4096, '_'),
        std::string(4096, '.'),
        std::string("model.diffusion_model.\0x", 24),
    };
    return names;
}

// The loop includes VERSION_COUNT itself, since that value is also passed to the converter
// elsewhere in these tests. No exact result is expected here; an exception, for example from
// parsing a huge block number, would fail the test.
TEST(OddNames, EntryHandlesEveryKind) {
    for (int kind = 0; kind <= VERSION_COUNT; kind++) {
        for (const std::string& name : odd_names()) {
            std::string got = convert_tensor_name(name, static_cast<SDVersion>(kind));
            // Prefixes may be added, but the growth is capped at 128 characters, so a replacement
            // that keeps feeding on its own output shows up. The run of 4096 underscores may grow
            // to 4224 at most. The message cuts the name to 64 characters to keep such entries
            // readable.
            EXPECT_LE(got.size(), name.size() + 128) << "kind " << kind << ": " << name.substr(0, 64);
        }
    }
}

TEST(OddNames, SpecificResults) {
    // Names with a missing or unusable number come back whole, not half converted: the Flux row
    // with the huge block number does not even gain a model prefix. Two rows do change, because a
    // bare prefix is enough for their rule: image_proj. moves under ip_adapter. for SD1, and Anima
    // inserts net. after the diffusion model prefix.
    names_test::expect_entry_rows({
        {VERSION_SD1, "", ""},
        {VERSION_ESRGAN, "", ""},
        {VERSION_COUNT, "", ""},
        {VERSION_SD1, "lora.", "lora."},
        {VERSION_SD1, "model.diffusion_model.", "model.diffusion_model."},
        {VERSION_PIXART, "model.diffusion_model.transformer_blocks.7", "model.diffusion_model.transformer_blocks.7"},
        {VERSION_SD1, "ip_adapter.99999999999999999999999999999.to_k_ip.weight", "ip_adapter.99999999999999999999999999999.to_k_ip.weight"},
        {VERSION_SDXL, "ip_adapter.-1.to_k_ip.weight", "ip_adapter.-1.to_k_ip.weight"},
        {VERSION_SD1, "ip_adapter....", "ip_adapter...."},
        {VERSION_SD1, "image_proj.", "ip_adapter.image_proj."},
        {VERSION_SDXL, "controlnet_down_blocks.", "controlnet_down_blocks."},
        {VERSION_SD1, "cond_stage_model.model.transformer.resblocks.", "cond_stage_model.model.transformer.resblocks."},
        {VERSION_FLUX, "transformer_blocks.99999999999999999999999999.attn.to_q.weight",
         "transformer_blocks.99999999999999999999999999.attn.to_q.weight"},
        {VERSION_ANIMA, "model.diffusion_model.", "model.diffusion_model.net."},
    });
}

// Each family converter on its own, fed the same odd names.
TEST(OddNames, FamilyConvertersHandleThem) {
    using Convert = std::function<std::string(std::string)>;
    // The lambdas give converters with different parameters one common signature, fixing the extra
    // arguments such as the prefix, the kind or the flag. The Wan VAE converter is listed twice to
    // cover both values of its flag. Each lambda receives its own copy of the name, so a converter
    // may modify or move from it without spoiling the list for the next one.
    const std::vector<Convert> converters = {
        [](std::string n) { return convert_sep_to_dot(std::move(n)); },
        [](std::string n) { return convert_open_clip_to_hf_clip_name(std::move(n)); },
        [](std::string n) { return convert_llada2_moe_te_name(std::move(n)); },
        [](std::string n) { return convert_qwen3_vl_vision_name(std::move(n)); },
        [](std::string n) { return convert_cond_stage_model_name(std::move(n), "text_encoders.", VERSION_MING_IMAGE); },
        [](std::string n) { return convert_diffusers_unet_to_original_sd1(std::move(n)); },
        [](std::string n) { return convert_diffusers_unet_to_original_sdxl(std::move(n)); },
        [](std::string n) { return convert_diffusers_controlnet_to_original_sdxl(std::move(n)); },
        [](std::string n) { return convert_diffusers_dit_to_original_sd3(std::move(n)); },
        [](std::string n) { return convert_diffusers_dit_to_original_flux(std::move(n)); },
        [](std::string n) { return convert_hunyuan_video_to_original_flux(std::move(n)); },
        [](std::string n) { return convert_diffusers_dit_to_original_llada_image(std::move(n)); },
        [](std::string n) { return convert_diffusers_dit_to_original_lumina2(std::move(n)); },
        [](std::string n) { return convert_other_dit_to_original_anima(std::move(n)); },
        [](std::string n) { return convert_diffusers_dit_to_original_krea2(std::move(n)); },
        [](std::string n) { return convert_diffusers_dit_to_original_pixart(std::move(n)); },
        [](std::string n) { return convert_diffusers_dit_to_original_ming_image(std::move(n)); },
        [](std::string n) { return convert_diffusers_vae_to_original_sd1(std::move(n)); },
        [](std::string n) { return convert_diffusers_to_original_wan_vae(std::move(n), false); },
        [](std::string n) { return convert_diffusers_to_original_wan_vae(std::move(n), true); },
        [](std::string n) { return convert_pmid_name(n); },
        [](std::string n) { return convert_pmid_v2_name(n); },
        [](std::string n) { return convert_ip_adapter_name(n, VERSION_SDXL); },
        [](std::string n) { return convert_esrgan_name(std::move(n)); },
    };
    // Calling the converters directly gives each one the full list, including names meant for
    // another family, whatever the entry point would have routed to it.
    for (size_t c = 0; c < converters.size(); c++) {
        for (const std::string& name : odd_names()) {
            std::string got = converters[c](name);
            // Failures identify the converter by its position in the list, counted from 0:
            // converter 19 is the Wan VAE row with the flag set to true. Inserting a row in the
            // middle shifts the numbers after it.
            EXPECT_LE(got.size(), name.size() + 128) << "converter " << c << ": " << name.substr(0, 64);
        }
    }
}

}  // namespace
