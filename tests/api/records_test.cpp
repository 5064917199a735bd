// The interface records: the defaults their init functions fill and their text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/sd_api.h"

namespace {

std::string take(char* text) {
    EXPECT_NE(text, nullptr);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// Filled with a pattern first, so that a field the init function forgets shows.
template <typename T>
T dirty() {
    T t;
    std::memset(&t, 0xA5, sizeof(t));
    return t;
}

const char* kFreshSampleText =
    "(txt_cfg: 7.00, img_cfg: 7.00, distilled_guidance: 3.50, slg.layer_count: 0, slg.layer_start: 0.01, "
    "slg.layer_end: 0.20, slg.scale: 0.00, scheduler: NONE, sample_method: NONE, sample_steps: 20, eta: inf, "
    "shifted_timestep: 0, flow_shift: inf, extra_sample_args: )";

void expect_fresh_sample(const sd_sample_params_t& s, int steps) {
    EXPECT_EQ(s.guidance.txt_cfg, 7.0f);
    EXPECT_TRUE(std::isinf(s.guidance.img_cfg) && s.guidance.img_cfg > 0);
    EXPECT_EQ(s.guidance.distilled_guidance, 3.5f);
    EXPECT_EQ(s.guidance.slg.layers, nullptr);
    EXPECT_EQ(s.guidance.slg.layer_count, 0u);
    EXPECT_EQ(s.guidance.slg.layer_start, 0.01f);
    EXPECT_EQ(s.guidance.slg.layer_end, 0.2f);
    EXPECT_EQ(s.guidance.slg.scale, 0.0f);
    EXPECT_EQ(s.scheduler, SCHEDULER_COUNT);
    EXPECT_EQ(s.sample_method, SAMPLE_METHOD_COUNT);
    EXPECT_EQ(s.sample_steps, steps);
    EXPECT_TRUE(std::isinf(s.eta));
    EXPECT_EQ(s.shifted_timestep, 0);
    EXPECT_EQ(s.custom_sigmas, nullptr);
    EXPECT_EQ(s.custom_sigmas_count, 0);
    EXPECT_TRUE(std::isinf(s.flow_shift));
    EXPECT_EQ(s.extra_sample_args, nullptr);
}

void expect_fresh_hires(const sd_hires_params_t& h) {
    EXPECT_FALSE(h.enabled);
    EXPECT_EQ(h.upscaler, SD_HIRES_UPSCALER_LATENT);
    EXPECT_EQ(h.model_path, nullptr);
    EXPECT_EQ(h.scale, 2.0f);
    EXPECT_EQ(h.target_width, 0);
    EXPECT_EQ(h.target_height, 0);
    EXPECT_EQ(h.steps, 0);
    EXPECT_EQ(h.denoising_strength, 0.7f);
    EXPECT_EQ(h.upscale_tile_size, 128);
    EXPECT_EQ(h.custom_sigmas, nullptr);
    EXPECT_EQ(h.custom_sigmas_count, 0);
}

void expect_fresh_tiling(const sd_tiling_params_t& t) {
    EXPECT_FALSE(t.enabled);
    EXPECT_FALSE(t.temporal);
    EXPECT_EQ(t.tile_width, 0);
    EXPECT_EQ(t.tile_height, 0);
    EXPECT_EQ(t.target_overlap, 0.5f);
    EXPECT_EQ(t.relative_width, 0.0f);
    EXPECT_EQ(t.relative_height, 0.0f);
    EXPECT_EQ(t.extra_tiling_args, nullptr);
}

void expect_fresh_cache(const sd_cache_params_t& c) {
    sd_cache_params_t expected = dirty<sd_cache_params_t>();
    sd_cache_params_init(&expected);
    EXPECT_EQ(c.mode, SD_CACHE_DISABLED);
    EXPECT_EQ(std::memcmp(&c, &expected, sizeof(c)), 0);
}

TEST(Records, ContextParameterDefaults) {
    sd_ctx_params_t p = dirty<sd_ctx_params_t>();
    sd_ctx_params_init(&p);
    for (const char* s : {p.model_path, p.clip_l_path, p.clip_g_path, p.clip_vision_path, p.t5xxl_path, p.llm_path,
                          p.llm_vision_path, p.diffusion_model_path, p.high_noise_diffusion_model_path,
                          p.uncond_diffusion_model_path, p.embeddings_connectors_path, p.vae_path, p.audio_vae_path,
                          p.audio_encoder_path, p.taesd_path, p.control_net_path, p.ip_adapter_path,
                          p.motion_module_path, p.photo_maker_path, p.pulid_weights_path, p.tensor_type_rules,
                          p.max_vram, p.backend, p.params_backend, p.split_mode, p.rpc_devices, p.model_args,
                          p.tokenizer}) {
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(p.embeddings, nullptr);
    EXPECT_EQ(p.embeddings_count, 0u);
    EXPECT_EQ(p.n_threads, 0);  // chosen per graph
    EXPECT_EQ(p.wtype, SD_TYPE_COUNT);
    EXPECT_EQ(p.rng_type, CUDA_RNG);
    EXPECT_EQ(p.sampler_rng_type, RNG_TYPE_COUNT);
    EXPECT_EQ(p.prediction, PREDICTION_COUNT);
    EXPECT_EQ(p.lora_apply_mode, LORA_APPLY_AUTO);
    for (bool b : {p.use_mmap, p.flash_attn, p.diffusion_flash_attn, p.tae_preview_only, p.diffusion_direct_conv,
                   p.vae_direct_conv, p.force_sdxl_vae_conv_scale, p.disable_prefetch, p.eager_load,
                   p.disable_segmented_compute, p.sage_attn, p.bf16_products}) {
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(p.vae_format, SD_VAE_FORMAT_AUTO);
    EXPECT_TRUE(p.auto_fit);
    EXPECT_EQ(p.linear_scale, 0.0f);
    EXPECT_EQ(p.attn_scale, 0.0f);
    EXPECT_EQ(p.conditioning_cache_size, 4);
}

TEST(Records, ImageRequestDefaults) {
    sd_img_gen_params_t p = dirty<sd_img_gen_params_t>();
    sd_img_gen_params_init(&p);
    EXPECT_EQ(p.loras, nullptr);
    EXPECT_EQ(p.lora_count, 0u);
    EXPECT_EQ(p.prompt, nullptr);
    EXPECT_EQ(p.negative_prompt, nullptr);
    EXPECT_EQ(p.clip_skip, -1);
    for (const sd_image_t* img : {&p.init_image, &p.mask_image, &p.control_image, &p.ip_adapter_image}) {
        EXPECT_EQ(img->data, nullptr);
        EXPECT_EQ(img->width, 0u);
    }
    EXPECT_EQ(p.ref_images, nullptr);
    EXPECT_EQ(p.ref_images_count, 0);
    ASSERT_NE(p.ref_image_args, nullptr);
    EXPECT_STREQ(p.ref_image_args, "");
    EXPECT_EQ(p.width, 512);
    EXPECT_EQ(p.height, 512);
    // An image request leaves the guidance scale and the embedded guidance to the family.
    sd_sample_params_t sample = p.sample_params;
    EXPECT_TRUE(std::isinf(sample.guidance.txt_cfg) && sample.guidance.txt_cfg > 0);
    EXPECT_TRUE(std::isinf(sample.guidance.distilled_guidance) && sample.guidance.distilled_guidance > 0);
    sample.guidance.txt_cfg            = 7.0f;
    sample.guidance.distilled_guidance = 3.5f;
    expect_fresh_sample(sample, 20);
    EXPECT_EQ(p.strength, 0.75f);
    EXPECT_EQ(p.seed, -1);
    EXPECT_EQ(p.batch_count, 1);
    EXPECT_EQ(p.control_strength, 0.9f);
    EXPECT_EQ(p.ip_adapter_strength, 1.0f);
    EXPECT_EQ(p.pm_params.id_images, nullptr);
    EXPECT_EQ(p.pm_params.id_images_count, 0);
    EXPECT_EQ(p.pm_params.id_embed_path, nullptr);
    EXPECT_EQ(p.pm_params.style_strength, 20.0f);
    EXPECT_EQ(p.pulid_params.id_embedding_path, nullptr);
    EXPECT_EQ(p.pulid_params.weight, 1.0f);
    expect_fresh_tiling(p.vae_tiling_params);
    expect_fresh_cache(p.cache_params);
    expect_fresh_hires(p.hires_params);
    EXPECT_EQ(p.qwen_image_layers, 3);
    EXPECT_FALSE(p.circular_x);
    EXPECT_FALSE(p.circular_y);
    EXPECT_EQ(p.preprocess_rules, nullptr);
}

TEST(Records, VideoRequestDefaults) {
    sd_vid_gen_params_t p = dirty<sd_vid_gen_params_t>();
    sd_vid_gen_params_init(&p);
    EXPECT_EQ(p.loras, nullptr);
    EXPECT_EQ(p.prompt, nullptr);
    EXPECT_EQ(p.clip_skip, 0);
    EXPECT_EQ(p.init_image.data, nullptr);
    EXPECT_EQ(p.end_image.data, nullptr);
    EXPECT_EQ(p.ref_videos, nullptr);
    EXPECT_EQ(p.audio_inputs, nullptr);
    EXPECT_EQ(p.audio_inputs_count, 0);
    EXPECT_EQ(p.control_frames, nullptr);
    EXPECT_EQ(p.width, 512);
    EXPECT_EQ(p.height, 512);
    // A video request leaves the step count, the guidance scale, the embedded guidance and the expert
    // boundary to the family.
    sd_sample_params_t main = p.sample_params;
    EXPECT_TRUE(std::isinf(main.guidance.txt_cfg) && main.guidance.txt_cfg > 0);
    EXPECT_TRUE(std::isinf(main.guidance.distilled_guidance) && main.guidance.distilled_guidance > 0);
    main.guidance.txt_cfg            = 7.0f;
    main.guidance.distilled_guidance = 3.5f;
    expect_fresh_sample(main, 0);
    expect_fresh_sample(p.high_noise_sample_params, -1);
    EXPECT_TRUE(std::isinf(p.high_noise_boundary) && p.high_noise_boundary > 0);
    EXPECT_EQ(p.strength, 0.75f);
    EXPECT_EQ(p.seed, -1);
    EXPECT_EQ(p.video_frames, 6);
    EXPECT_EQ(p.fps, 16);
    EXPECT_EQ(p.video_strength, 1.0f);
    expect_fresh_tiling(p.vae_tiling_params);
    expect_fresh_cache(p.cache_params);
    expect_fresh_hires(p.hires_params);
    EXPECT_EQ(p.preprocess_rules, nullptr);
}

TEST(Records, StandAloneInitsMatchTheNestedOnes) {
    sd_sample_params_t s = dirty<sd_sample_params_t>();
    sd_sample_params_init(&s);
    expect_fresh_sample(s, 20);
    sd_hires_params_t h = dirty<sd_hires_params_t>();
    sd_hires_params_init(&h);
    expect_fresh_hires(h);
    // Null records are ignored.
    sd_ctx_params_init(nullptr);
    sd_sample_params_init(nullptr);
    sd_hires_params_init(nullptr);
    sd_img_gen_params_init(nullptr);
    sd_vid_gen_params_init(nullptr);
    EXPECT_EQ(sd_ctx_params_to_str(nullptr), nullptr);
    EXPECT_EQ(sd_sample_params_to_str(nullptr), nullptr);
    EXPECT_EQ(sd_img_gen_params_to_str(nullptr), nullptr);
}

TEST(Records, SampleParamsText) {
    sd_sample_params_t s;
    sd_sample_params_init(&s);
    EXPECT_EQ(take(sd_sample_params_to_str(&s)), kFreshSampleText);

    int layers[3]            = {7, 8, 9};
    s.guidance.txt_cfg       = 4.5f;
    s.guidance.img_cfg       = 1.25f;
    s.guidance.slg.layers    = layers;
    s.guidance.slg.layer_count = 3;
    s.scheduler              = KARRAS_SCHEDULER;
    s.sample_method          = static_cast<sample_method_t>(-3);
    s.sample_steps           = 8;
    s.eta                    = 0.5f;
    s.flow_shift             = 3.0f;
    s.extra_sample_args      = "a=1";
    EXPECT_EQ(take(sd_sample_params_to_str(&s)),
              "(txt_cfg: 4.50, img_cfg: 1.25, distilled_guidance: 3.50, slg.layer_count: 3, slg.layer_start: 0.01, "
              "slg.layer_end: 0.20, slg.scale: 0.00, scheduler: karras, sample_method: NONE, sample_steps: 8, "
              "eta: 0.50, shifted_timestep: 0, flow_shift: 3.00, extra_sample_args: a=1)");
    s.guidance.img_cfg = NAN;  // any value that is not finite prints txt_cfg
    EXPECT_NE(take(sd_sample_params_to_str(&s)).find("img_cfg: 4.50,"), std::string::npos);
}

TEST(Records, ImageRequestText) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    // The guidance scale and the embedded guidance are unset (the family's), so they print as inf.
    std::string sample = kFreshSampleText;
    sample.replace(0, std::strlen("(txt_cfg: 7.00, img_cfg: 7.00, distilled_guidance: 3.50"),
                   "(txt_cfg: inf, img_cfg: inf, distilled_guidance: inf");
    const std::string fresh =
        std::string("prompt: \nnegative_prompt: \nclip_skip: -1\nwidth: 512\nheight: 512\nsample_params: ") +
        sample +
        "\nstrength: 0.75\nseed: -1\nbatch_count: 1\nqwen_image_layers: 3\nref_images_count: 0\nref_image_args: \n"
        "control_strength: 0.90\nphoto maker: {style_strength = 20.00, id_images_count = 0, id_embed_path = }\n"
        "VAE tiling: false (temporal=false, extra_tiling_args=)\ncircular_x: false\ncircular_y: false\n"
        "hires: {enabled=false, upscaler=Latent, model_path=, scale=2.00, target=0x0, steps=0, "
        "denoising_strength=0.70}\ncache: disabled (threshold=inf, start=0.15, end=0.95)\n";
    EXPECT_EQ(take(sd_img_gen_params_to_str(&p)), fresh);

    p.prompt                 = "a cat";
    p.seed                   = 1234567890123LL;
    p.hires_params.enabled   = true;
    p.hires_params.upscaler  = static_cast<sd_hires_upscaler_t>(-1);
    p.vae_tiling_params.enabled = true;
    const std::string text   = take(sd_img_gen_params_to_str(&p));
    EXPECT_EQ(text.rfind("prompt: a cat\n", 0), 0u);
    EXPECT_NE(text.find("\nseed: 1234567890123\n"), std::string::npos);
    EXPECT_NE(text.find("hires: {enabled=true, upscaler=NONE,"), std::string::npos);
    EXPECT_NE(text.find("\nVAE tiling: true (temporal=false"), std::string::npos);
}

TEST(Records, CacheLineOfTheImageRequestText) {
    const struct {
        int mode;
        float threshold;
        const char* line;
    } cases[] = {
        {0, INFINITY, "cache: disabled (threshold=inf, start=0.15, end=0.95)\n"},
        {1, INFINITY, "cache: easycache (threshold=0.200, start=0.15, end=0.95)\n"},
        {2, INFINITY, "cache: ucache (threshold=1.000, start=0.15, end=0.95)\n"},
        {3, INFINITY, "cache: disabled (threshold=inf, start=0.15, end=0.95)\n"},
        {6, 0.5f, "cache: disabled (threshold=0.500, start=0.15, end=0.95)\n"},
        {1, 0.125f, "cache: easycache (threshold=0.125, start=0.15, end=0.95)\n"},
        {2, -3.0f, "cache: ucache (threshold=0.000, start=0.15, end=0.95)\n"},
    };
    for (const auto& c : cases) {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.cache_params.mode      = static_cast<sd_cache_mode_t>(c.mode);
        p.cache_params.threshold = c.threshold;
        const std::string text   = take(sd_img_gen_params_to_str(&p));
        ASSERT_GE(text.size(), std::strlen(c.line));
        EXPECT_EQ(text.substr(text.size() - std::strlen(c.line)), c.line) << c.mode;
    }
}

TEST(Records, ContextParameterText) {
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.model_path    = "/m/sd.safetensors";
    p.wtype         = SD_TYPE_Q8_0;
    p.linear_scale  = 0.5f;
    p.vae_format    = SD_VAE_FORMAT_WAN;
    p.bf16_products = true;
    const std::string expected =
        "model_path: /m/sd.safetensors\nclip_l_path: \nclip_g_path: \nclip_vision_path: \nt5xxl_path: \nllm_path: \n"
        "llm_vision_path: \ntokenizer: \ndiffusion_model_path: \nhigh_noise_diffusion_model_path: \n"
        "uncond_diffusion_model_path: \nembeddings_connectors_path: \nvae_path: \naudio_vae_path: \n"
        "audio_encoder_path: \ntaesd_path: \ncontrol_net_path: \nphoto_maker_path: \npulid_weights_path: \n"
        "tensor_type_rules: \nn_threads: " +
        std::to_string(p.n_threads) +
        "\nconditioning_cache_size: 4\nwtype: q8_0\nrng_type: cuda\nsampler_rng_type: NONE\nprediction: NONE\n"
        "max_vram: \ndisable_prefetch: false\ndisable_segmented_compute: false\neager_load: false\nbackend: \n"
        "params_backend: \nsplit_mode: \nmodel_args: \nauto_fit: true\nflash_attn: false\n"
        "diffusion_flash_attn: false\nsage_attn: false\nbf16_products: true\nlinear_scale: 0.5\nattn_scale: 0\n"
        "vae_format: wan\n";
    EXPECT_EQ(take(sd_ctx_params_to_str(&p)), expected);

    // A text longer than the 8192-byte buffer is cut to 8191 bytes.
    const std::string long_path(10000, 'x');
    p.model_path = long_path.c_str();
    const std::string cut = take(sd_ctx_params_to_str(&p));
    EXPECT_EQ(cut.size(), 8191u);
    EXPECT_EQ(cut.rfind("model_path: xxx", 0), 0u);
}

}  // namespace
