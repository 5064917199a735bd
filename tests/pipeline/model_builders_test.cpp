// The model builders: each kind's row gets its conditioner and diffusion network (kinds without a
// row, the unknown one included, are built as the UNet family), with the option cases of the Flux
// conditioners (CLIP-L + T5, T5 alone for Chroma-style files, the LLM embedder), PixArt's latent
// scale by file and model argument, and the rows whose files fail with the network's sentence;
// every other kind fails with its message and leaves the output as it was; the autoencoder
// options and overrides are reported as they are used; malformed CLIP towers are refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "conditioning/anima_conditioner.h"
#include "conditioning/clip_conditioner.h"
#include "conditioning/flux_conditioner.h"
#include "conditioning/hidream_o1_conditioner.h"
#include "conditioning/llada_image_conditioner.h"
#include "conditioning/llm_embedder.h"
#include "conditioning/ltxav_conditioner.h"
#include "conditioning/ming_image_conditioner.h"
#include "conditioning/minit2i_conditioner.h"
#include "conditioning/sd3_conditioner.h"
#include "conditioning/sensenova_conditioner.h"
#include "conditioning/t5_conditioner.h"
#include "model/audio/wav2vec2.h"
#include "model/diffusion/anima.h"
#include "model/diffusion/boogu.h"
#include "model/diffusion/ernie_image.h"
#include "model/diffusion/flux.h"
#include "model/diffusion/hidream_o1.h"
#include "model/diffusion/hunyuan_video.h"
#include "model/diffusion/ideogram4.h"
#include "model/diffusion/krea2.h"
#include "model/diffusion/lens.h"
#include "model/diffusion/lingbot_video.h"
#include "model/diffusion/llada_image.h"
#include "model/diffusion/ltxav.h"
#include "model/diffusion/mage_flow.h"
#include "model/diffusion/ming_image.h"
#include "model/diffusion/minimax_h3.h"
#include "model/diffusion/minit2i.h"
#include "model/diffusion/mmdit.h"
#include "model/diffusion/pid.h"
#include "model/diffusion/pixart.h"
#include "model/diffusion/qwen_image.h"
#include "model/diffusion/qwen_image_2_1.h"
#include "model/diffusion/sensenova.h"
#include "model/diffusion/unet.h"
#include "model/diffusion/wan.h"
#include "model/diffusion/z_image.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/fake_vae.h"
#include "model/vae/hunyuan_video_vae.h"
#include "model/vae/ltx_audio_vae.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "model/vae/ltx_vae.h"
#include "model/vae/minimax_h3_vae.h"
#include "model/vae/mage_vae.h"
#include "model/vae/tae.h"
#include "model/vae/wan_vae.h"
#include "pipeline/model_builders.h"
#include "support/block_test_util.h"
#include "support/lens_model_set.h"
#include "support/log_capture.h"
#include "support/t5_test_util.h"
#include "support/wav2vec2_test_util.h"
#include "support/temp_dir.h"
#include "support/wan_vae_test_util.h"

namespace {

struct BuildSetup {
    sd_ctx_params_t params{};
    std::unique_ptr<ModelConfig> config;
    String2TensorStorage storage;
    SDBackendManager backends;
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    BuildSetup() {
        sd_ctx_params_init(&params);
        config = std::make_unique<ModelConfig>(params);
        EXPECT_TRUE(backends.init("cpu", nullptr, nullptr));
    }
    sd::model_builders::Context context(SDVersion v) {
        return sd::model_builders::Context{*config, v, storage, backends, manager};
    }
};

TEST(ModelBuilders, CoreRunnersByKind) {
    const SDVersion built[] = {VERSION_SD1, VERSION_SD2, VERSION_SDXL, VERSION_SVD, VERSION_ESRGAN, VERSION_COUNT};
    for (SDVersion v : built) {
        SCOPED_TRACE(static_cast<int>(v));
        BuildSetup s;
        sd::model_builders::CoreRunners out;
        ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(v), out));
        EXPECT_NE(dynamic_cast<FrozenCLIPEmbedderWithCustomWords*>(out.cond_stage_model.get()), nullptr);
        EXPECT_NE(dynamic_cast<UNetModelRunner*>(out.diffusion_model.get()), nullptr);
        EXPECT_EQ(out.diffusion_model->prefix, "model.diffusion_model");
        EXPECT_FALSE(out.high_noise_diffusion_model);
        EXPECT_FALSE(out.clip_vision);
    }
    {
        // SD3.x: the three-encoder conditioner and the MMDiT; CLIP tower sizes come from the catalogue.
        BuildSetup s;
        const std::string l = "text_encoders.clip_l.transformer.text_model.embeddings.token_embedding.weight";
        s.storage[l]        = bt::storage_entry(l, GGML_TYPE_F16, {512, 49408});
        sd::model_builders::CoreRunners out;
        s.params.diffusion_direct_conv = true;
        s.config                       = std::make_unique<ModelConfig>(s.params);
        ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_SD3), out));
        auto* cond = dynamic_cast<SD3CLIPEmbedder*>(out.cond_stage_model.get());
        ASSERT_NE(cond, nullptr);
        ASSERT_TRUE(cond->clip_l);
        EXPECT_FALSE(cond->clip_g);
        EXPECT_EQ(cond->clip_l->model.config.hidden_size, 512);
        auto* mmdit = dynamic_cast<MMDiTRunner*>(out.diffusion_model.get());
        ASSERT_NE(mmdit, nullptr);
        EXPECT_EQ(mmdit->prefix, "model.diffusion_model");
        EXPECT_TRUE(mmdit->conv2d_direct);
    }
    {
        // PixArt: the masked T5 conditioner and the PixArt network with the model arguments.
        BuildSetup s;
        s.params.model_args = "pixart_pos_embed_base_size=32";
        s.config            = std::make_unique<ModelConfig>(s.params);
        const std::string t5 = "text_encoders.t5xxl.transformer.shared.weight";
        s.storage[t5]        = bt::storage_entry(t5, GGML_TYPE_F16, {64, 32128});
        sd::model_builders::CoreRunners out;
        ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_PIXART), out));
        auto* cond = dynamic_cast<T5CLIPEmbedder*>(out.cond_stage_model.get());
        ASSERT_NE(cond, nullptr);
        EXPECT_TRUE(cond->use_mask);
        EXPECT_EQ(cond->mask_pad, 0);
        auto* pixart = dynamic_cast<PixArt::PixArtRunner*>(out.diffusion_model.get());
        ASSERT_NE(pixart, nullptr);
        EXPECT_EQ(pixart->prefix, "model.diffusion_model");
        EXPECT_EQ(pixart->config.pos_embed_base_size, 32);
    }
}

// The UMT5 vocabulary of the Wan rows, which comes from the tokenizer option: a file of four pieces.
std::string wan_umt5_tokenizer() {
    const std::string path = (sd_test::process_dir() / "wan_umt5.json").string();
    std::ofstream(path) << R"({"model":{"type":"Unigram","unk_id":3,"vocab":[["<pad>",0.0],["</s>",0.0],)"
                           R"(["<s>",0.0],["<unk>",0.0]]},"pre_tokenizer":{"type":"Metaspace","replacement":"\u2581","add_prefix_space":true}})";
    return path;
}

// Wan 2.x (kinds 21-24): the UMT5 conditioner and the Wan network named from the catalogue; the
// high-noise expert under its own prefix when its file is configured; the CLIP vision tower for the
// image-to-video models with CLIP image tokens only; the speech encoder for the speech-to-video
// kind when the set holds one; block counts of no Wan model and a speech encoder without its
// positional convolution fail the group with their sentences.
TEST(ModelBuilders, WanRows) {
    struct Case {
        SDVersion version;
        std::vector<std::string> extra;  // names under the diffusion prefix beside blocks.0-29
        int32_t layers;
        bool high_noise;
        const char* description;
        bool clip_vision;
    };
    const Case cases[] = {
        {VERSION_WAN2, {}, 30, false, "Wan2.1-T2V-1.3B", false},
        {VERSION_WAN2, {"img_emb.proj.0.weight"}, 30, true, "Wan2.1-I2V-1.3B", true},
        {VERSION_WAN2, {"vace_blocks.14.after_proj.weight"}, 30, false, "Wan2.1-VACE-1.3B", false},
        {VERSION_WAN2_2_TI2V, {}, 30, true, "Wan2.2-TI2V-5B", false},
        {VERSION_WAN2_2_I2V, {}, 40, true, "Wan2.2-I2V-14B", false},
        {VERSION_WAN2, {"img_emb.emb_pos"}, 40, false, "Wan2.1-FLF2V-14B", true},
    };
    const std::string umt5 = wan_umt5_tokenizer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        BuildSetup s;
        s.params.tokenizer = umt5.c_str();
        if (c.high_noise) s.params.high_noise_diffusion_model_path = "high.safetensors";
        s.config = std::make_unique<ModelConfig>(s.params);
        for (const std::string pre : {"model.diffusion_model.", "model.high_noise_diffusion_model."}) {
            if (pre[6] == 'h' && !c.high_noise) continue;
            for (int32_t i = 0; i < c.layers; ++i) {
                const std::string n = pre + "blocks." + std::to_string(i) + ".norm3.weight";
                s.storage[n]        = bt::storage_entry(n, GGML_TYPE_F32, {16});
            }
            for (const std::string& e : c.extra) s.storage[pre + e] = bt::storage_entry(pre + e, GGML_TYPE_F32, {16});
        }
        sd::model_builders::CoreRunners out;
        LogCapture log;
        const bool built = sd::model_builders::build_core_runners(s.context(c.version), out);
        for (const auto& l : log.lines()) {
            if (l.level >= SD_LOG_ERROR) ADD_FAILURE() << l.text;
        }
        ASSERT_TRUE(built);
        auto* cond = dynamic_cast<T5CLIPEmbedder*>(out.cond_stage_model.get());
        ASSERT_NE(cond, nullptr);
        EXPECT_TRUE(cond->use_mask);
        EXPECT_EQ(cond->mask_pad, 0);
        auto* net = dynamic_cast<WAN::WanRunner*>(out.diffusion_model.get());
        ASSERT_NE(net, nullptr);
        EXPECT_EQ(net->prefix, "model.diffusion_model");
        EXPECT_EQ(net->describe(), c.description);
        EXPECT_EQ(net->params.num_layers, c.layers);
        auto* high = dynamic_cast<WAN::WanRunner*>(out.high_noise_diffusion_model.get());
        EXPECT_EQ(high != nullptr, c.high_noise);
        if (high != nullptr) {
            EXPECT_EQ(high->prefix, "model.high_noise_diffusion_model");
            EXPECT_EQ(high->describe(), c.description);
        }
        EXPECT_EQ(static_cast<bool>(out.clip_vision), c.clip_vision);
    }
    struct Refusal {
        SDVersion version;
        int32_t layers;
        std::string extra;
        std::string message;
    };
    const Refusal refusals[] = {
        {VERSION_WAN2, 20, "", "invalid num_layers(20) of wan"},
        {VERSION_WAN2, 30, "vace_blocks.6.after_proj.weight", "wan: 7 VACE blocks do not divide the 30 main blocks"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.message);
        BuildSetup s;
        s.params.tokenizer = umt5.c_str();
        s.config           = std::make_unique<ModelConfig>(s.params);
        const std::string pre = "model.diffusion_model.";
        for (int32_t i = 0; i < r.layers; ++i) {
            const std::string n = pre + "blocks." + std::to_string(i) + ".norm3.weight";
            s.storage[n]        = bt::storage_entry(n, GGML_TYPE_F32, {16});
        }
        if (!r.extra.empty()) s.storage[pre + r.extra] = bt::storage_entry(pre + r.extra, GGML_TYPE_F32, {25});
        sd::model_builders::CoreRunners out;
        LogCapture log;
        EXPECT_FALSE(sd::model_builders::build_core_runners(s.context(r.version), out));
        EXPECT_TRUE(log.contains("failed to build model runners: " + r.message, SD_LOG_ERROR));
        EXPECT_FALSE(out.diffusion_model);
    }
}

// Wan 2.2 S2V (kind 24): the speech encoder is built, on the audio-encoder back end under
// "wav2vec2.", exactly when the set holds "wav2vec2.encoder.layer_norm.bias".
TEST(ModelBuilders, WanSpeechToVideoRowWithItsAudioEncoder) {
    const std::string umt5 = wan_umt5_tokenizer();
    enum class Encoder { none, base, broken };
    for (const Encoder e : {Encoder::none, Encoder::base, Encoder::broken}) {
        SCOPED_TRACE(static_cast<int>(e));
        BuildSetup s;
        s.params.tokenizer = umt5.c_str();
        s.config           = std::make_unique<ModelConfig>(s.params);
        for (int32_t i = 0; i < 40; ++i) {
            const std::string n = "model.diffusion_model.blocks." + std::to_string(i) + ".norm3.weight";
            s.storage[n]        = bt::storage_entry(n, GGML_TYPE_F32, {16});
        }
        const std::string w = "model.diffusion_model.casual_audio_encoder.weights";
        s.storage[w]        = bt::storage_entry(w, GGML_TYPE_F32, {25});
        if (e != Encoder::none) {
            for (const auto& [name, ts] : w2v_test::catalogue(w2v_test::base_config(), "wav2vec2")) {
                if (e == Encoder::broken && name.find("weight_v") != std::string::npos) continue;
                s.storage[name] = ts;
            }
        }
        sd::model_builders::CoreRunners out;
        LogCapture log;
        const bool built = sd::model_builders::build_core_runners(s.context(VERSION_WAN2_2_S2V), out);
        if (e == Encoder::broken) {
            EXPECT_FALSE(built);
            EXPECT_TRUE(log.contains("failed to build model runners: wav2vec2: the model file lacks the positional "
                                     "convolution's weights (wav2vec2.encoder.pos_conv_embed.conv.weight_v)",
                                     SD_LOG_ERROR));
            continue;
        }
        ASSERT_TRUE(built);
        ASSERT_NE(out.diffusion_model, nullptr);
        EXPECT_EQ(out.diffusion_model->describe(), "Wan2.2-S2V-14B");
        EXPECT_FALSE(out.clip_vision);
        auto* encoder = dynamic_cast<Wav2Vec2::Wav2Vec2ModelRunner*>(out.audio_encoder.get());
        EXPECT_EQ(encoder != nullptr, e == Encoder::base);
        if (encoder != nullptr) {
            EXPECT_EQ(encoder->prefix, "wav2vec2.");
            EXPECT_EQ(encoder->config.num_layers, 12);
            EXPECT_EQ(encoder->describe(), "wav2vec2");
        }
    }
}

// Z-Image: the LLM embedder (qwen3, no vision tower) and the Z-Image network, whose widths come
// from the file; a configuration the network cannot run fails the group with its message.
TEST(ModelBuilders, ZImageRow) {
    BuildSetup s;
    const std::string dm = "model.diffusion_model.";
    for (const auto& [name, ne] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
             {dm + "x_embedder.weight", {64, 256}},
             {dm + "cap_embedder.1.weight", {32, 256}},
             {dm + "layers.0.attention.q_norm.weight", {128}},
             {dm + "layers.0.attention.qkv.weight", {256, 128 * 6}},
             {dm + "context_refiner.0.ffn_norm1.weight", {256}},
             {"text_encoders.llm.model.layers.0.input_layernorm.weight", {32}}}) {
        s.storage[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
    }
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_Z_IMAGE), out));
    auto* net = dynamic_cast<ZImage::ZImageRunner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->config.hidden_size, 256);
    EXPECT_EQ(net->config.num_heads, 2);
    EXPECT_EQ(net->config.num_kv_heads, 2);
    EXPECT_EQ(net->config.num_layers, 1);
    EXPECT_EQ(net->config.num_refiner_layers, 1);
    auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->llm->describe(), "qwen3");
    EXPECT_FALSE(llm->llm->enable_vision);
    EXPECT_FALSE(out.high_noise_diffusion_model);
    EXPECT_FALSE(out.clip_vision);

    const std::string q_norm = dm + "layers.0.attention.q_norm.weight";
    s.storage[q_norm]        = bt::storage_entry(q_norm, GGML_TYPE_F32, {64});
    const auto* before       = out.diffusion_model.get();
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(s.context(VERSION_Z_IMAGE), out));
    EXPECT_TRUE(log.contains("failed to build model runners: z_image: attention heads of 64 cannot take the "
                             "128-wide rotary table",
                             SD_LOG_ERROR));
    EXPECT_EQ(out.diffusion_model.get(), before);
}

// Hunyuan Video: the Qwen2.5-VL prompt encoder (with the ByT5 glyph encoder when the file has
// one) and the Hunyuan network read from the catalogue; heads of another width than the rotary
// table's fail the group with their sentence.
TEST(ModelBuilders, HunyuanVideoRow) {
    BuildSetup s;
    const std::string dm = "model.diffusion_model.";
    for (const auto& [name, ne] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
             {dm + "img_in.proj.weight", {2, 2, 1, 9, 256}},
             {dm + "txt_in.input_embedder.weight", {32, 256}},
             {dm + "txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight", {256, 512}},
             {dm + "byt5_in.fc1.weight", {1472, 2048}},
             {dm + "double_blocks.0.img_attn.norm.key_norm.scale", {128}},
             {dm + "final_layer.linear.weight", {256, 16}},
             {"text_encoders.llm.model.layers.0.input_layernorm.weight", {32}},
             {"text_encoders.t5xxl.transformer.shared.weight", {64, 384}}}) {
        s.storage[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
    }
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_HUNYUAN_VIDEO), out));
    auto* net = dynamic_cast<Hunyuan::HunyuanVideoRunner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->config.hidden_size, 256);
    EXPECT_EQ(net->config.num_heads, 2);
    EXPECT_EQ(net->config.in_channels, 9);
    EXPECT_EQ(net->config.out_channels, 4);
    EXPECT_EQ(net->config.depth, 1);
    EXPECT_TRUE(net->config.use_byt5);
    auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->llm->describe(), "qwen2.5vl");
    EXPECT_FALSE(llm->llm->enable_vision);
    EXPECT_TRUE(llm->glyph);
    EXPECT_FALSE(out.high_noise_diffusion_model);
    EXPECT_FALSE(out.clip_vision);
    EXPECT_FALSE(out.siglip_vision);

    // A network with vision_in and a SigLIP vision file: the tower of image-to-video; a tower of
    // another width than vision_in takes fails the group.
    {
        BuildSetup v;
        v.storage                = s.storage;
        const std::string proj   = dm + "vision_in.proj.0.weight";
        const std::string tower  = "cond_stage_model.transformer.vision_model.embeddings.position_embedding.weight";
        v.storage[proj]          = bt::storage_entry(proj, GGML_TYPE_F32, {1152});
        v.storage[tower]         = bt::storage_entry(tower, GGML_TYPE_F32, {1152, 729});
        sd::model_builders::CoreRunners with;
        ASSERT_TRUE(sd::model_builders::build_core_runners(v.context(VERSION_HUNYUAN_VIDEO), with));
        ASSERT_TRUE(with.siglip_vision);
        EXPECT_EQ(with.siglip_vision->describe(), "siglip_vision");
        EXPECT_EQ(with.siglip_vision->model.config.num_patches(), 729);
        EXPECT_FALSE(with.clip_vision);
        v.storage[proj] = bt::storage_entry(proj, GGML_TYPE_F32, {1280});
        LogCapture log;
        EXPECT_FALSE(sd::model_builders::build_core_runners(v.context(VERSION_HUNYUAN_VIDEO), with));
        EXPECT_TRUE(log.contains("the vision file's SigLIP tower is 1152 wide, vision_in takes 1280", SD_LOG_ERROR));
    }

    const std::string key_norm = dm + "double_blocks.0.img_attn.norm.key_norm.scale";
    s.storage[key_norm]        = bt::storage_entry(key_norm, GGML_TYPE_F32, {64});
    const auto* before         = out.diffusion_model.get();
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(s.context(VERSION_HUNYUAN_VIDEO), out));
    EXPECT_TRUE(log.contains("failed to build model runners: hunyuan video: the attention heads are 64 wide, the "
                             "rotary positions take heads of 128",
                             SD_LOG_ERROR));
    EXPECT_EQ(out.diffusion_model.get(), before);
}

// Anima: its own conditioner (qwen3 and the T5 vocabulary) and the Anima network under the
// ".net" level, whose block count comes from the file; a tokenizer file that cannot be loaded
// fails the group.
TEST(ModelBuilders, AnimaRow) {
    BuildSetup s;
    for (const char* name : {"model.diffusion_model.net.blocks.0.mlp.layer1.weight",
                             "model.diffusion_model.net.blocks.2.mlp.layer1.weight"}) {
        s.storage[name] = bt::storage_entry(name, GGML_TYPE_F16, {2048, 8192});
    }
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_ANIMA), out));
    auto* net = dynamic_cast<Anima::AnimaRunner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->config.num_layers, 3);
    EXPECT_EQ(net->describe(), "anima");
    auto* cond = dynamic_cast<AnimaConditioner*>(out.cond_stage_model.get());
    ASSERT_NE(cond, nullptr);
    EXPECT_EQ(cond->llm->describe(), "qwen3");
    EXPECT_FALSE(cond->llm->enable_vision);
    EXPECT_FALSE(out.high_noise_diffusion_model);
    EXPECT_FALSE(out.clip_vision);

    BuildSetup bad;
    const std::string path = (sd_test::process_dir() / "no_such_tokenizer.json").string();
    bad.params.tokenizer   = path.c_str();
    bad.config             = std::make_unique<ModelConfig>(bad.params);
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(bad.context(VERSION_ANIMA), none));
    EXPECT_TRUE(log.contains("failed to build model runners: failed to load tokenizer '", SD_LOG_ERROR));
    EXPECT_FALSE(none.diffusion_model);
}

// LTXAV: the Gemma conditioner with its text projection and the audio-video network, its widths
// and block count from the file; a cross-modal width its rotary tables could not fill fails the group.
TEST(ModelBuilders, LTXAVRow) {
    BuildSetup s;
    const std::string p = "model.diffusion_model.";
    s.storage[p + "patchify_proj.weight"] = bt::storage_entry(p + "patchify_proj.weight", GGML_TYPE_F32, {128, 4096});
    const std::string q = p + "transformer_blocks.1.attn1.to_q.weight";
    s.storage[q]        = bt::storage_entry(q, GGML_TYPE_F16, {4096, 4096});
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_LTXAV), out));
    auto* net = dynamic_cast<LTXV::LTXAVRunner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->describe(), "ltxav");
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->config.hidden_size, 4096);
    EXPECT_EQ(net->config.num_attention_heads, 32);
    EXPECT_EQ(net->config.num_layers, 2);
    auto* cond = dynamic_cast<LTXAVEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(cond, nullptr);
    EXPECT_EQ(cond->llm_prefix, "text_encoders.llm");
    EXPECT_EQ(cond->projection_prefix, "text_embedding_projection");
    EXPECT_FALSE(out.high_noise_diffusion_model);

    BuildSetup bad;
    const std::string k = p + "transformer_blocks.0.audio_attn2.to_k.weight";
    bad.storage[k]      = bt::storage_entry(k, GGML_TYPE_F16, {1000, 2048});
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(bad.context(VERSION_LTXAV), none));
    EXPECT_TRUE(log.contains("failed to build model runners: ltxav: the cross-modal attention width 1000 is not the "
                             "32 audio heads times their width 64",
                             SD_LOG_ERROR));
    EXPECT_FALSE(none.diffusion_model);
}

// Qwen Image 2.1: the LLM embedder with its vision tower (qwen3vl) and the network, whose widths
// come from the file and which reads the model arguments.
TEST(ModelBuilders, QwenImage21Row) {
    BuildSetup s;
    s.params.model_args = "qwen_image_2_1_prefix_cache=false";
    s.config            = std::make_unique<ModelConfig>(s.params);
    const std::string img_in = "model.diffusion_model.img_in.weight";
    const std::string visual = "text_encoders.llm.visual.merger.ln_q.weight";
    s.storage[img_in]        = bt::storage_entry(img_in, GGML_TYPE_F16, {64, 256});
    s.storage[visual]        = bt::storage_entry(visual, GGML_TYPE_F32, {1280});
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_QWEN_IMAGE_2_1), out));
    auto* net = dynamic_cast<Qwen::QwenImage21Runner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->config.hidden_size, 256);
    EXPECT_FALSE(net->prefix_cache_enabled);
    auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->llm->describe(), "qwen3vl");
    EXPECT_TRUE(llm->llm->enable_vision);

    // Widths the rotary axes cannot serve fail the group with the network's message.
    BuildSetup bad;
    const std::string norm_q = "model.diffusion_model.transformer_blocks.0.attn.norm_q.weight";
    bad.storage[norm_q]      = bt::storage_entry(norm_q, GGML_TYPE_F32, {64});
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(bad.context(VERSION_QWEN_IMAGE_2_1), none));
    EXPECT_EQ(log.count("failed to build model runners: Qwen Image 2.1: head width 64", SD_LOG_ERROR), 1);
    EXPECT_FALSE(none.diffusion_model);
}

// LingBot Video: the qwen3vl LLM embedder, with its vision tower exactly when the file holds one, and
// the LingBot network read from the file; widths the rotary table cannot serve fail the group.
TEST(ModelBuilders, LingBotVideoRow) {
    for (const bool vision : {false, true}) {
        SCOPED_TRACE(vision);
        BuildSetup s;
        const std::string patch  = "model.diffusion_model.patch_embedder.weight";
        const std::string norm_q = "model.diffusion_model.blocks.0.attn.norm_q.weight";
        const std::string visual = "text_encoders.llm.visual.merger.ln_q.weight";
        s.storage[patch]         = bt::storage_entry(patch, GGML_TYPE_F16, {64, 128});
        s.storage[norm_q]        = bt::storage_entry(norm_q, GGML_TYPE_F32, {128});
        if (vision) s.storage[visual] = bt::storage_entry(visual, GGML_TYPE_F32, {1280});
        sd::model_builders::CoreRunners out;
        ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_LINGBOT_VIDEO), out));
        auto* net = dynamic_cast<LingBotVideo::LingBotVideoRunner*>(out.diffusion_model.get());
        ASSERT_NE(net, nullptr);
        EXPECT_EQ(net->prefix, "model.diffusion_model");
        EXPECT_EQ(net->describe(), "lingbot_video");
        EXPECT_EQ(net->config.hidden_size, 128);
        EXPECT_EQ(net->config.depth, 1);
        auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
        ASSERT_NE(llm, nullptr);
        EXPECT_EQ(llm->llm->describe(), "qwen3vl");
        EXPECT_EQ(llm->llm->enable_vision, vision);
        EXPECT_FALSE(out.high_noise_diffusion_model);
        EXPECT_FALSE(out.clip_vision);
    }
    BuildSetup bad;
    const std::string patch = "model.diffusion_model.patch_embedder.weight";
    const std::string norm_q = "model.diffusion_model.blocks.0.attn.norm_q.weight";
    bad.storage[patch]       = bt::storage_entry(patch, GGML_TYPE_F16, {64, 256});
    bad.storage[norm_q]      = bt::storage_entry(norm_q, GGML_TYPE_F32, {64});
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(bad.context(VERSION_LINGBOT_VIDEO), none));
    EXPECT_EQ(log.count("failed to build model runners: lingbot_video: attention heads of 64 cannot take the "
                        "128-wide rotary table",
                        SD_LOG_ERROR),
              1);
    EXPECT_FALSE(none.diffusion_model);
}

// Lens: the GPT-OSS LLM embedder without its vision tower and the Lens network, whose widths come
// from the file; without an external tokenizer the row fails with the embedder's message.
TEST(ModelBuilders, LensRow) {
    const std::string tokenizer = (sd_test::process_dir() / "lens-tokenizer.json").string();
    ASSERT_TRUE(lens_set::write_tokenizer(tokenizer));
    BuildSetup s;
    s.params.tokenizer = tokenizer.c_str();
    s.config           = std::make_unique<ModelConfig>(s.params);
    for (const auto& t : lens_set::diffusion_tensors()) s.storage[t.name] = bt::storage_entry(t.name, t.type, t.ne);
    sd::model_builders::CoreRunners out;
    {
        LogCapture build_log;
        const bool built = sd::model_builders::build_core_runners(s.context(VERSION_LENS), out);
        for (const auto& l : build_log.lines()) {
            if (!built && l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
        }
        ASSERT_TRUE(built);
    }
    auto* net = dynamic_cast<Lens::LensRunner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->config.hidden_size(), 64);
    EXPECT_EQ(net->config.num_layers, 1);
    EXPECT_EQ(net->config.selected_layer_count, 1);
    auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->llm->describe(), "gpt_oss_20b");
    EXPECT_FALSE(llm->llm->enable_vision);

    BuildSetup bare;
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(bare.context(VERSION_LENS), none));
    EXPECT_EQ(log.count("failed to build model runners: Lens requires an external GPT-OSS tokenizer.json; pass "
                        "--tokenizer FILE or set sd_ctx_params_t::tokenizer",
                        SD_LOG_ERROR),
              1);
    EXPECT_FALSE(none.diffusion_model);
}

// Ernie Image: the Ministral 3B embedder without its vision tower and the network, whose sizes come
// from the file; sizes no graph can be built from fail the group with the network's sentence.
TEST(ModelBuilders, ErnieImageRow) {
    BuildSetup s;
    const std::string proj   = "model.diffusion_model.x_embedder.proj.weight";
    const std::string norm_q = "model.diffusion_model.layers.0.self_attention.norm_q.weight";
    s.storage[proj]          = bt::storage_entry(proj, GGML_TYPE_F16, {1, 1, 128, 256});
    s.storage[norm_q]        = bt::storage_entry(norm_q, GGML_TYPE_F32, {128});
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_ERNIE_IMAGE), out));
    auto* net = dynamic_cast<ErnieImage::ErnieImageRunner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->config.hidden_size, 256);
    EXPECT_EQ(net->config.num_heads, 2);
    EXPECT_EQ(net->config.num_layers, 1);
    auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->llm->describe(), "ministral3.3b");
    EXPECT_FALSE(llm->llm->enable_vision);

    BuildSetup bad;
    bad.storage[norm_q] = bt::storage_entry(norm_q, GGML_TYPE_F32, {64});
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(bad.context(VERSION_ERNIE_IMAGE), none));
    EXPECT_EQ(log.count("failed to build model runners: Ernie Image: hidden size 4096 in 64 heads leaves no room for "
                        "the 128 rotary entries of a head",
                        SD_LOG_ERROR),
              1);
    EXPECT_FALSE(none.diffusion_model);
}

// PiD: the Gemma 2 2B embedder (with an external tokenizer file) and the PiD network under
// "model.diffusion_model.net"; without the tokenizer, or with a version-1.5 projection of another
// width, the group fails with the sentence.
TEST(ModelBuilders, PiDRow) {
    const std::string tokenizer = (sd_test::process_dir() / "pid-tokenizer.json").string();
    ASSERT_TRUE(lens_set::write_tokenizer(tokenizer));
    const std::string q = "model.diffusion_model.net.lq_proj.";
    BuildSetup s;
    s.params.tokenizer = tokenizer.c_str();
    s.config           = std::make_unique<ModelConfig>(s.params);
    s.storage[q + "latent_proj.0.weight"] = bt::storage_entry(q + "latent_proj.0.weight", GGML_TYPE_F16, {3, 3, 64, 512});
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_PID), out));
    auto* net = dynamic_cast<Pid::PiDRunner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model.net");
    EXPECT_EQ(net->describe(), "PiD");
    EXPECT_EQ(net->config.lq_latent_channels, 64);
    EXPECT_EQ(net->config.lq_latent_down_factor, 16);
    auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->llm->describe(), "gemma2_2b");
    EXPECT_FALSE(llm->llm->enable_vision);

    const struct {
        bool tokenizer;
        const char* message;
    } refused[] = {
        {false, "failed to build model runners: PiD requires an external Gemma 2 tokenizer.json; pass --tokenizer FILE "
                "or set sd_ctx_params_t::tokenizer"},
        {true, "failed to build model runners: latent_proj_in_channels == 32"},
    };
    for (const auto& r : refused) {
        BuildSetup bad;
        if (r.tokenizer) bad.params.tokenizer = tokenizer.c_str();
        bad.config = std::make_unique<ModelConfig>(bad.params);
        bad.storage[q + "pit_head.weight"] = bt::storage_entry(q + "pit_head.weight", GGML_TYPE_F16, {512, 1536});
        bad.storage[q + "latent_proj.0.weight"] =
            bt::storage_entry(q + "latent_proj.0.weight", GGML_TYPE_F16, {3, 3, 24, 512});
        sd::model_builders::CoreRunners none;
        LogCapture log;
        EXPECT_FALSE(sd::model_builders::build_core_runners(bad.context(VERSION_PID), none));
        EXPECT_EQ(log.count(r.message, SD_LOG_ERROR), 1) << r.message;
        EXPECT_FALSE(none.diffusion_model);
    }
}

// Ideogram 4: the Qwen3-VL embedder without its vision tower and the network, whose layer count
// comes from the file; an unconditional copy in the file is built beside it.
TEST(ModelBuilders, Ideogram4Row) {
    BuildSetup s;
    for (const char* n : {"model.diffusion_model.layers.1.ffn_norm1.weight",
                          "model.diffusion_model.uncond.input_proj.weight"}) {
        s.storage[n] = bt::storage_entry(n, GGML_TYPE_F32, {8});
    }
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_IDEOGRAM4), out));
    auto* net = dynamic_cast<Ideogram4::Ideogram4Runner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->describe(), "ideogram4");
    EXPECT_EQ(net->config.num_layers, 2);
    EXPECT_NE(net->uncond_model, nullptr);
    EXPECT_EQ(net->uncond_prefix, "model.diffusion_model.uncond");
    auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->llm->describe(), "qwen3vl");
    EXPECT_FALSE(llm->llm->enable_vision);
}

// Boogu Image: the LLM embedder with its vision tower (qwen3vl) and the Boogu network, whose widths
// come from the file; widths its rotary axes cannot serve fail the group with the network's reason.
TEST(ModelBuilders, BooguImageRow) {
    BuildSetup s;
    const std::string dm     = "model.diffusion_model.";
    const std::string visual = "text_encoders.llm.visual.merger.ln_q.weight";
    const auto add           = [](BuildSetup& b, const std::string& name, std::vector<int64_t> ne) {
        b.storage[name] = bt::storage_entry(name, ne.size() == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16, ne);
    };
    add(s, dm + "x_embedder.weight", {64, 96});
    add(s, dm + "single_stream_layers.0.attn.norm_q.weight", {24});
    add(s, dm + "single_stream_layers.0.attn.to_k.weight", {96, 48});
    add(s, dm + "double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight", {96, 96});
    add(s, visual, {1280});
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_BOOGU_IMAGE), out));
    auto* net = dynamic_cast<Boogu::BooguImageRunner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->params.hidden_size, 96);
    EXPECT_EQ(net->params.num_kv_heads, 2);
    EXPECT_EQ(net->params.num_double_stream_layers, 1);
    auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->llm->describe(), "qwen3vl");
    EXPECT_TRUE(llm->llm->enable_vision);

    BuildSetup bad;
    add(bad, dm + "x_embedder.weight", {64, 256});
    add(bad, dm + "single_stream_layers.0.attn.norm_q.weight", {64});
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(bad.context(VERSION_BOOGU_IMAGE), none));
    EXPECT_EQ(log.count("failed to build model runners: Boogu Image: head width 64 is not a multiple of 3",
                        SD_LOG_ERROR),
              1);
    EXPECT_FALSE(none.diffusion_model);
}

// Krea2: the LLM embedder with its vision tower (qwen3vl) and the Krea 2 network, whose sizes come
// from the file; widths that do not split into the heads fail the group with the network's sentence.
TEST(ModelBuilders, Krea2Row) {
    const std::string dm = "model.diffusion_model.";
    const auto add       = [](BuildSetup& b, const std::string& name, std::vector<int64_t> ne) {
        b.storage[name] = bt::storage_entry(name, ne.size() == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16, ne);
    };
    BuildSetup s;
    add(s, dm + "first.weight", {64, 128});
    add(s, dm + "blocks.0.attn.qknorm.qnorm.scale", {32});
    add(s, dm + "blocks.0.attn.wk.weight", {128, 64});
    add(s, dm + "txtfusion.layerwise_blocks.0.prenorm.scale", {64});
    add(s, dm + "txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", {32});
    add(s, dm + "txtfusion.layerwise_blocks.0.attn.wk.weight", {64, 32});
    add(s, dm + "txtfusion.projector.weight", {2, 1});
    add(s, "text_encoders.llm.visual.merger.ln_q.weight", {1280});
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_KREA2), out));
    auto* net = dynamic_cast<Krea2::Krea2Runner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->config.features, 128);
    EXPECT_EQ(net->config.heads, 4);
    EXPECT_EQ(net->config.kv_heads, 2);
    EXPECT_EQ(net->config.text_layers, 2);
    EXPECT_EQ(net->config.text_heads, 2);
    EXPECT_EQ(net->config.text_kv_heads, 1);
    EXPECT_EQ(net->config.layers, 1);
    auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->llm->describe(), "qwen3vl");
    EXPECT_TRUE(llm->llm->enable_vision);

    BuildSetup bad;
    add(bad, dm + "first.weight", {64, 100});
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(bad.context(VERSION_KREA2), none));
    EXPECT_EQ(log.count("failed to build model runners: Krea2: block width 100 does not split into 48 heads",
                        SD_LOG_ERROR),
              1);
    EXPECT_FALSE(none.diffusion_model);
}

// MiniMax-H3: the LLM embedder with its vision tower and the MiniMax-H3 network read from the file;
// a one-row time table fails the group with the network's sentence.
TEST(ModelBuilders, MiniMaxH3Row) {
    const std::string dm = "model.diffusion_model.";
    const auto add       = [](BuildSetup& b, const std::string& name, std::vector<int64_t> ne) {
        b.storage[name] = bt::storage_entry(name, ne.size() == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16, ne);
    };
    BuildSetup s;
    add(s, dm + "video_patch_proj.weight", {16, 64});
    add(s, dm + "blocks.0.attn.q_norm.weight", {32});
    add(s, dm + "blocks.0.attn.qkv_proj.weight", {64, 192});
    add(s, dm + "blocks.0.mlp.fc1.weight", {64, 96});
    add(s, dm + "rope.inv_freq", {4});
    add(s, "text_encoders.llm.visual.merger.ln_q.weight", {1280});
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_MINIMAX_H3), out));
    auto* net = dynamic_cast<MiniMaxH3::MiniMaxH3Runner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->describe(), "minimax_h3");
    EXPECT_EQ(net->config.hidden, 64);
    EXPECT_EQ(net->config.heads, 2);
    EXPECT_EQ(net->config.video_in_channels, 4);
    EXPECT_EQ(net->config.layers, 1);
    auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(llm, nullptr);
    EXPECT_TRUE(llm->llm->enable_vision);

    BuildSetup bad;
    add(bad, dm + "adaln_t_table", {2688, 1});
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(bad.context(VERSION_MINIMAX_H3), none));
    EXPECT_EQ(log.count("failed to build model runners: minimax_h3: the time table adaln_t_table has a single row; "
                        "at least two are needed",
                        SD_LOG_ERROR),
              1);
    EXPECT_FALSE(none.diffusion_model);
}

// LLaDA-Image: its prompt encoder (LLaDA2 text encoder and the top-level connectors, SigVQ only with
// its tensors) and its network; without a tokenizer.json the group fails with the encoder's message.
TEST(ModelBuilders, LLaDAImageRow) {
    BuildSetup s;
    s.params.tokenizer = SD_TEST_DATA_DIR "/te/llada_image/tokenizer.json";
    s.config           = std::make_unique<ModelConfig>(s.params);
    const std::string x_embedder = "model.diffusion_model.x_embedder.weight";
    const std::string sigvq      = "sigvq.vqmodel.quant_conv.bias";
    s.storage[x_embedder]        = bt::storage_entry(x_embedder, GGML_TYPE_F16, {128, 256});
    s.storage[sigvq]             = bt::storage_entry(sigvq, GGML_TYPE_F32, {2048});
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_LLADA_IMAGE), out));
    auto* net = dynamic_cast<LLaDAImage::LLaDAImageRunner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prefix, "model.diffusion_model");
    EXPECT_EQ(net->config.hidden_size, 256);
    auto* cond = dynamic_cast<LLaDAImageEmbedder*>(out.cond_stage_model.get());
    ASSERT_NE(cond, nullptr);
    EXPECT_EQ(cond->llm->describe(), "llada2_moe");
    EXPECT_EQ(cond->query_former_prefix, "queryformer");
    EXPECT_EQ(cond->text_projection_prefix, "text_projection");
    EXPECT_NE(cond->sigvq, nullptr);

    BuildSetup bare;
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(bare.context(VERSION_LLADA_IMAGE), none));
    EXPECT_EQ(log.count("failed to build model runners: LLaDA-Image requires an external LLaDA2 tokenizer.json",
                        SD_LOG_ERROR),
              1);
    EXPECT_FALSE(none.diffusion_model);
}

// MiniT2I: its T5 conditioner (with the encoder only when the file holds it) and its network under
// the family's own prefix, sized from the file; a configuration the blocks cannot take fails the
// group with its message.
TEST(ModelBuilders, MiniT2IRow) {
    const std::string net = "model.diffusion_model.model.net.";
    BuildSetup s;
    s.storage = t5_test::catalogue(t5_test::small_config(false));
    s.storage[net + "double_blocks.0.img_qkv.weight"] =
        bt::storage_entry(net + "double_blocks.0.img_qkv.weight", GGML_TYPE_F16, {128, 384});
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_MINIT2I), out));
    auto* cond = dynamic_cast<MiniT2IConditioner*>(out.cond_stage_model.get());
    ASSERT_NE(cond, nullptr);
    EXPECT_TRUE(cond->t5);
    auto* runner = dynamic_cast<MiniT2I::MiniT2IRunner*>(out.diffusion_model.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->prefix, "model.diffusion_model.model.net");
    EXPECT_EQ(runner->describe(), "MiniT2I");
    EXPECT_EQ(runner->config.hidden_size, 128);
    EXPECT_EQ(runner->config.num_heads, 2);

    BuildSetup bad;
    bad.storage[net + "double_blocks.0.img_qkv.weight"] =
        bt::storage_entry(net + "double_blocks.0.img_qkv.weight", GGML_TYPE_F16, {66, 192});
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(bad.context(VERSION_MINIT2I), none));
    EXPECT_EQ(log.count("failed to build model runners: minit2i: a picture width of 66 cannot take the 2-D "
                        "sine-cosine table (a multiple of 4 is needed)",
                        SD_LOG_ERROR),
              1);
    EXPECT_FALSE(none.diffusion_model);
}

// Ming-Image: its prompt encoder (published sizes only, a tokenizer file required) and its network,
// whose projections follow the file.
TEST(ModelBuilders, MingImageRow) {
    auto entry = [](BuildSetup& s, const std::string& name, std::vector<int64_t> ne) {
        s.storage[name] = bt::storage_entry(name, GGML_TYPE_F16, std::move(ne));
    };
    auto encoder = [&](BuildSetup& s, int64_t backbone_layers) {
        const std::string te = "text_encoders.llm.";
        entry(s, te + "backbone.embed_tokens.weight", {2048, 157184});
        for (int64_t i = 0; i < backbone_layers; ++i) {
            entry(s, te + "backbone.layers." + std::to_string(i) + ".input_layernorm.weight", {2048});
        }
        for (int i = 0; i < 28; ++i) entry(s, te + "connector.layers." + std::to_string(i) + ".input_layernorm.weight", {1536});
        entry(s, te + "query_tokens_dict.16x16", {2048, 256});
        entry(s, te + "proj_out.weight", {1536, 2560});
        entry(s, te + "proj_directvlm.1.weight", {6144, 3840});
        entry(s, "model.diffusion_model.layers.0.attention.qkv.weight", {3840, 11520});
    };
    const std::string tokenizer = std::string(SD_TEST_DATA_DIR) + "/ming_image/tokenizer.json";
    {
        BuildSetup s;
        encoder(s, 20);
        s.params.tokenizer = tokenizer.c_str();
        s.config           = std::make_unique<ModelConfig>(s.params);
        sd::model_builders::CoreRunners out;
        ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_MING_IMAGE), out));
        auto* cond = dynamic_cast<MingImageEmbedder*>(out.cond_stage_model.get());
        ASSERT_NE(cond, nullptr);
        EXPECT_EQ(cond->text->describe(), "ming_image_text");
        EXPECT_EQ(cond->text->config.backbone.num_layers, 20);
        EXPECT_EQ(cond->text->config.connector.num_layers, 28);
        EXPECT_EQ(cond->text->config.diffusion_dim, 3840);
        auto* net = dynamic_cast<MingImage::MingImageRunner*>(out.diffusion_model.get());
        ASSERT_NE(net, nullptr);
        EXPECT_EQ(net->prefix, "model.diffusion_model");
        EXPECT_FALSE(net->config.separate_qkv);
    }
    struct Refused {
        int64_t backbone_layers;
        bool tokenizer;
        const char* message;
    };
    const Refused refused[] = {
        {20, false, "Ming-Image requires the Ling tokenizer.json; pass --tokenizer FILE"},
        {24, true, "unsupported Ming-Image text encoder configuration"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.message);
        BuildSetup s;
        encoder(s, r.backbone_layers);
        if (r.tokenizer) s.params.tokenizer = tokenizer.c_str();
        s.config = std::make_unique<ModelConfig>(s.params);
        sd::model_builders::CoreRunners none;
        LogCapture log;
        EXPECT_FALSE(sd::model_builders::build_core_runners(s.context(VERSION_MING_IMAGE), none));
        EXPECT_EQ(log.count(std::string("failed to build model runners: ") + r.message, SD_LOG_ERROR), 1);
        EXPECT_FALSE(none.diffusion_model);
    }
}

// HiDream O1: its own conditioner (the vision tower under "model.visual", the built-in Qwen2
// tokenizer without a tokenizer option) and the fixed-size network under "model", with FakeVAE.
TEST(ModelBuilders, HiDreamO1Row) {
    BuildSetup s;
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_HIDREAM_O1), out));
    auto* cond = dynamic_cast<HiDreamO1::HiDreamO1Conditioner*>(out.cond_stage_model.get());
    ASSERT_NE(cond, nullptr);
    ASSERT_TRUE(cond->vision);
    EXPECT_EQ(cond->vision->describe(), "hidream_o1_vision");
    EXPECT_EQ(cond->vision->prefix, "model.visual");
    EXPECT_TRUE(cond->tokenizer);
    std::map<std::string, ggml_tensor*> vision;
    cond->get_param_tensors(vision);
    EXPECT_EQ(vision.count("model.visual.blocks.26.attn.qkv.weight"), 1u);
    EXPECT_EQ(vision.count("model.visual.deepstack_merger_list.0.norm.weight"), 0u);
    auto* net = dynamic_cast<HiDreamO1::HiDreamO1Runner*>(out.diffusion_model.get());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->describe(), "hidream_o1");
    EXPECT_EQ(net->prefix, "model");
    std::map<std::string, ggml_tensor*> tensors;
    net->collect_param_tensors(tensors, net->prefix);
    EXPECT_EQ(tensors.count("model.x_embedder.proj1.weight"), 1u);
    EXPECT_EQ(tensors.count("model.language_model.layers.35.mlp.down_proj.weight"), 1u);
    EXPECT_EQ(tensors.at("model.language_model.embed_tokens.weight")->ne[1], 151936);
    EXPECT_FALSE(out.clip_vision);

    sd::model_builders::VAERunners vae;
    ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_HIDREAM_O1), {}, vae));
    EXPECT_NE(dynamic_cast<FakeVAE*>(vae.first_stage_model.get()), nullptr);
}

// SenseNova U1.5: the query conditioner (no text encoder) and the network under the empty prefix;
// a file of another model width fails the group with the pixel decoder's sentence.
TEST(ModelBuilders, SenseNovaRow) {
    auto setup = [](BuildSetup& s, int64_t width) {
        for (const auto& [name, ne] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
                 {"language_model.model.embed_tokens.weight", {width, 151936}},
                 {"language_model.model.layers.0.self_attn.q_proj_mot_gen.weight", {width, 4096}},
                 {"language_model.model.layers.1.mlp.gate_proj.weight", {width, 1024}}}) {
            s.storage[name] = bt::storage_entry(name, GGML_TYPE_F16, ne);
        }
    };
    {
        BuildSetup s;
        setup(s, 4096);
        sd::model_builders::CoreRunners out;
        ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_SENSENOVA_U1_5), out));
        EXPECT_NE(dynamic_cast<SenseNovaU1Conditioner*>(out.cond_stage_model.get()), nullptr);
        auto* net = dynamic_cast<SenseNovaU1::SenseNovaU1Runner*>(out.diffusion_model.get());
        ASSERT_NE(net, nullptr);
        EXPECT_EQ(net->prefix, "");
        EXPECT_EQ(net->describe(), "SenseNova U1.5");
        EXPECT_EQ(net->config.num_layers, 2);
        // The conditioner owns no parameters.
        std::map<std::string, ggml_tensor*> tensors;
        out.cond_stage_model->get_param_tensors(tensors);
        EXPECT_TRUE(tensors.empty());
    }
    BuildSetup s;
    setup(s, 2048);
    sd::model_builders::CoreRunners none;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(s.context(VERSION_SENSENOVA_U1_5), none));
    EXPECT_EQ(log.count("failed to build model runners: SenseNova U1.5: the pixel decoder has fixed widths that take "
                        "a model width of 4096, and this file's width is 2048",
                        SD_LOG_ERROR),
              1);
    EXPECT_FALSE(none.diffusion_model);
}

// Flux-network kinds get the Flux network under the default prefix with the model arguments; the
// conditioner is CLIP-L + T5 for the Flux kinds, T5 alone (its encoder masked) when a Flux or Ovis
// file has Chroma's approximator, and the LLM embedder of the kind otherwise (its vision tower for
// Longcat only).
TEST(ModelBuilders, FluxRows) {
    const std::string approximator = "model.diffusion_model.distilled_guidance_layer.in_proj.weight";
    const std::string visual       = "text_encoders.llm.visual.merger.ln_q.weight";
    enum Cond { CLIP_T5, T5_ALONE, LLM_TEXT, LLM_VISION };
    struct Row {
        SDVersion version;
        bool chroma;
        Cond cond;
        const char* llm;  // the LLM architecture of the embedder
    };
    const Row rows[] = {{VERSION_FLUX, false, CLIP_T5, ""},
                        {VERSION_FLUX_FILL, false, CLIP_T5, ""},
                        {VERSION_FLUX_CONTROLS, false, CLIP_T5, ""},
                        {VERSION_FLEX_2, false, CLIP_T5, ""},
                        {VERSION_CHROMA_RADIANCE, false, CLIP_T5, ""},
                        {VERSION_FLUX, true, T5_ALONE, ""},
                        {VERSION_CHROMA_RADIANCE, true, T5_ALONE, ""},
                        {VERSION_OVIS_IMAGE, true, T5_ALONE, ""},
                        {VERSION_OVIS_IMAGE, false, LLM_TEXT, "qwen3"},
                        {VERSION_FLUX2, false, LLM_TEXT, "mistral_small3.2"},
                        {VERSION_FLUX2_KLEIN, false, LLM_TEXT, "qwen3"},
                        {VERSION_SEFI_IMAGE, false, LLM_TEXT, "qwen3vl"},
                        {VERSION_FLUX2, true, LLM_TEXT, "mistral_small3.2"},  // no Chroma test for Flux.2
                        {VERSION_LONGCAT_IMAGE, false, LLM_VISION, "qwen2.5vl"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(r.version)) + (r.chroma ? " chroma" : ""));
        BuildSetup s;
        s.params.model_args = "chroma_use_dit_mask=false";
        s.config            = std::make_unique<ModelConfig>(s.params);
        if (r.chroma) s.storage[approximator] = bt::storage_entry(approximator, GGML_TYPE_F16, {64, 5120});
        // The LLM's vision weights are present, so the tower is on exactly when the row asks for it.
        s.storage[visual] = bt::storage_entry(visual, GGML_TYPE_F32, {1280});
        sd::model_builders::CoreRunners out;
        ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(r.version), out));
        auto* flux = dynamic_cast<Flux::FluxRunner*>(out.diffusion_model.get());
        ASSERT_NE(flux, nullptr);
        EXPECT_EQ(flux->prefix, "model.diffusion_model");
        EXPECT_EQ(flux->version, r.version);
        EXPECT_EQ(flux->config.is_chroma, r.chroma);
        EXPECT_FALSE(flux->use_dit_mask);
        EXPECT_EQ(dynamic_cast<FluxCLIPEmbedder*>(out.cond_stage_model.get()) != nullptr, r.cond == CLIP_T5);
        auto* t5 = dynamic_cast<T5CLIPEmbedder*>(out.cond_stage_model.get());
        ASSERT_EQ(t5 != nullptr, r.cond == T5_ALONE);
        if (t5 != nullptr) {
            // Chroma's encoder sees the prompt's mask; the network also the first padding token.
            EXPECT_TRUE(t5->use_mask);
            EXPECT_EQ(t5->mask_pad, 1);
            EXPECT_FALSE(t5->encoder_mask_pad);
        }
        auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
        ASSERT_EQ(llm != nullptr, r.cond == LLM_TEXT || r.cond == LLM_VISION);
        if (llm != nullptr) {
            EXPECT_EQ(llm->llm->describe(), r.llm);
            EXPECT_EQ(llm->llm->enable_vision, r.cond == LLM_VISION);
        }
    }
    // Their first stage is the 16-channel KL autoencoder.
    BuildSetup s;
    sd::model_builders::VAERunners vae;
    ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_FLUX), {}, vae));
    auto* kl = dynamic_cast<AutoEncoderKL*>(vae.first_stage_model.get());
    ASSERT_NE(kl, nullptr);
    EXPECT_EQ(kl->model.latent_channels, 16);
}

// Qwen Image and its layered kind get the Qwen Image runner with the version and the model
// arguments, Mage Flow its own runner; all take the LLM embedder, with the vision tower except for
// the layered kind.
TEST(ModelBuilders, QwenImageRows) {
    const std::string visual = "text_encoders.llm.visual.merger.ln_q.weight";
    struct Row {
        SDVersion version;
        bool vision;
        bool mage_flow;
    };
    const Row rows[] = {{VERSION_QWEN_IMAGE, true, false},
                        {VERSION_QWEN_IMAGE_LAYERED, false, false},
                        {VERSION_MAGE_FLOW, true, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.version));
        BuildSetup s;
        s.params.model_args = "qwen_image_zero_cond_t=true";
        s.config            = std::make_unique<ModelConfig>(s.params);
        s.storage[visual]   = bt::storage_entry(visual, GGML_TYPE_F32, {1280});
        sd::model_builders::CoreRunners out;
        ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(r.version), out));
        EXPECT_EQ(out.diffusion_model->prefix, "model.diffusion_model");
        auto* llm = dynamic_cast<LLMEmbedder*>(out.cond_stage_model.get());
        ASSERT_NE(llm, nullptr);
        EXPECT_EQ(llm->llm->enable_vision, r.vision);
        auto* qwen = dynamic_cast<Qwen::QwenImageRunner*>(out.diffusion_model.get());
        auto* mage = dynamic_cast<MageFlow::MageFlowRunner*>(out.diffusion_model.get());
        ASSERT_EQ(qwen != nullptr, !r.mage_flow);
        ASSERT_EQ(mage != nullptr, r.mage_flow);
        if (qwen != nullptr) {
            EXPECT_EQ(qwen->version, r.version);
            EXPECT_TRUE(qwen->params.zero_cond_t);  // the model argument reached the runner
            EXPECT_EQ(qwen->params.use_additional_t_cond, r.version == VERSION_QWEN_IMAGE_LAYERED);
        } else {
            EXPECT_FALSE(mage->params.zero_cond_t);  // Mage Flow reads no model argument
            EXPECT_EQ(mage->params.num_layers, 12);
        }
    }
}

TEST(ModelBuilders, OptionsReachTheRunners) {
    BuildSetup s;
    s.params.diffusion_direct_conv = true;
    s.params.linear_scale          = 2.5f;
    s.params.attn_scale            = 0.5f;
    s.config                       = std::make_unique<ModelConfig>(s.params);
    sd::model_builders::CoreRunners out;
    LogCapture log;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_SD1), out));
    EXPECT_EQ(log.count("Using Conv2d direct in the diffusion model", SD_LOG_INFO), 1);
    EXPECT_TRUE(out.diffusion_model->conv2d_direct);
    EXPECT_EQ(out.diffusion_model->linear_scale_override, 2.5f);
    EXPECT_EQ(out.diffusion_model->attention_scale_override, 0.5f);
    auto* clip = dynamic_cast<FrozenCLIPEmbedderWithCustomWords*>(out.cond_stage_model.get());
    EXPECT_EQ(clip->text_model->linear_scale_override, 2.5f);
}

// An IP-Adapter file brings a CLIP vision tower and the adapter on the diffusion back end, both
// with the scale overrides; the ControlNet takes its width from the file's first convolution.
TEST(ModelBuilders, ControlAdapters) {
    BuildSetup s;
    s.params.ip_adapter_path       = "/somewhere/ip-adapter.safetensors";
    s.params.linear_scale          = 2.5f;
    s.params.attn_scale            = 0.5f;
    s.params.diffusion_direct_conv = true;
    s.config                       = std::make_unique<ModelConfig>(s.params);
    sd::model_builders::CoreRunners out;
    ASSERT_TRUE(sd::model_builders::build_core_runners(s.context(VERSION_SD1), out));
    ASSERT_TRUE(out.clip_vision);
    ASSERT_TRUE(out.ip_adapter);
    EXPECT_EQ(out.ip_adapter->prefix, "ip_adapter");
    EXPECT_FALSE(out.ip_adapter->use_resampler);
    for (GGMLRunner* r : {static_cast<GGMLRunner*>(out.clip_vision.get()),
                          static_cast<GGMLRunner*>(out.ip_adapter.get())}) {
        EXPECT_EQ(r->linear_scale_override, 2.5f);
        EXPECT_EQ(r->attention_scale_override, 0.5f);
    }

    struct Case {
        std::vector<int64_t> first_conv;  // empty: not stored
        int want;
    };
    for (const Case& c : {Case{{}, 320}, Case{{3, 3, 4, 32}, 32}, Case{{3, 3, 4, 320}, 320}}) {
        SCOPED_TRACE(c.want);
        BuildSetup cs;
        cs.params.diffusion_direct_conv = true;
        cs.params.linear_scale          = 2.5f;
        cs.config                       = std::make_unique<ModelConfig>(cs.params);
        if (!c.first_conv.empty()) {
            cs.storage["input_blocks.0.0.weight"] =
                bt::storage_entry("input_blocks.0.0.weight", GGML_TYPE_F16, c.first_conv);
        }
        std::shared_ptr<ControlNet> net;
        LogCapture log;
        ASSERT_TRUE(sd::model_builders::build_control_net_runner(cs.context(VERSION_SD1), net));
        ASSERT_TRUE(net);
        EXPECT_EQ(net->control_net.model_channels, c.want);
        EXPECT_EQ(net->prefix, "");
        EXPECT_TRUE(net->conv2d_direct);
        EXPECT_EQ(net->linear_scale_override, 2.5f);
        EXPECT_EQ(log.count("Using Conv2d direct in the control net", SD_LOG_INFO), 1);
    }
}

TEST(ModelBuilders, BadTokenizerOptionFailsTheCoreGroup) {
    BuildSetup s;
    s.params.tokenizer = "main=a.json,nonsense";
    s.config           = std::make_unique<ModelConfig>(s.params);
    sd::model_builders::CoreRunners out;
    LogCapture log;
    EXPECT_FALSE(sd::model_builders::build_core_runners(s.context(VERSION_SD1), out));
    EXPECT_EQ(log.count("failed to build model runners: ", SD_LOG_ERROR), 1);
}

TEST(ModelBuilders, AutoencoderByKindAndOptions) {
    {
        BuildSetup s;
        sd::model_builders::VAERunners out;
        LogCapture log;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_SD1), {}, out));
        EXPECT_NE(dynamic_cast<AutoEncoderKL*>(out.first_stage_model.get()), nullptr);
        EXPECT_EQ(log.count("using VAE for encoding / decoding", SD_LOG_INFO), 1);
        EXPECT_FALSE(out.preview_vae);
    }
    {
        // SDXL without its own autoencoder file scales its convolutions.
        BuildSetup s;
        sd::model_builders::VAERunners out;
        LogCapture log;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_SDXL), {}, out));
        EXPECT_EQ(log.count("No valid VAE specified with --vae or --force-sdxl-vae-conv-scale flag set, using Conv2D "
                            "scale 0.031",
                            SD_LOG_WARN),
                  1);
    }
    {
        BuildSetup s;
        s.params.vae_format = static_cast<sd_vae_format_t>(4);
        s.config            = std::make_unique<ModelConfig>(s.params);
        sd::model_builders::VAERunners out;
        LogCapture log;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_SD1), {}, out));
        EXPECT_EQ(log.count("invalid VAE format override, using auto", SD_LOG_WARN), 1);
    }
    // The identity first stage of pixel-space kinds and the tiny autoencoders, image or video by kind.
    enum class Net { kl, fake, tae_image, tae_video };
    struct Made {
        SDVersion version;
        sd::model_builders::VAEOptions options;
        const char* message;
        Net first, preview;
        bool has_preview;
    } made[] = {
        {VERSION_CHROMA_RADIANCE, {}, "using FakeVAE", Net::fake, Net::fake, false},
        {VERSION_CHROMA_RADIANCE, {true, true, false, false}, "using FakeVAE", Net::fake, Net::fake, false},
        {VERSION_SD1, {true, false, false, false}, "using TAE for encoding / decoding", Net::tae_image, Net::kl, false},
        {VERSION_SD1, {true, true, false, false}, "using TAE for preview", Net::kl, Net::tae_image, true},
        {VERSION_WAN2, {true, false, false, false}, "using TAE for encoding / decoding", Net::tae_video, Net::kl, false},
    };
    auto is = [](VAE* v, Net n) {
        switch (n) {
            case Net::kl: return dynamic_cast<AutoEncoderKL*>(v) != nullptr;
            case Net::fake: return dynamic_cast<FakeVAE*>(v) != nullptr;
            case Net::tae_image: return dynamic_cast<TinyImageAutoEncoder*>(v) != nullptr;
            case Net::tae_video: return dynamic_cast<TinyVideoAutoEncoder*>(v) != nullptr;
        }
        return false;
    };
    for (const auto& m : made) {
        SCOPED_TRACE(m.message);
        BuildSetup s;
        sd::model_builders::VAERunners out;
        LogCapture log;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(m.version), m.options, out));
        EXPECT_EQ(log.count(m.message, SD_LOG_INFO), 1);
        EXPECT_TRUE(is(out.first_stage_model.get(), m.first));
        EXPECT_EQ(static_cast<bool>(out.preview_vae), m.has_preview);
        if (m.has_preview) {
            EXPECT_TRUE(is(out.preview_vae.get(), m.preview));
        }
    }
    // The Wan autoencoder of every kind in its latent space (built with its encoder, under the
    // first-stage prefix) and the Mage autoencoder.
    const SDVersion wan_kinds[] = {VERSION_WAN2,          VERSION_WAN2_2_I2V,         VERSION_WAN2_2_TI2V,
                                   VERSION_WAN2_2_S2V,    VERSION_LINGBOT_VIDEO,      VERSION_QWEN_IMAGE,
                                   VERSION_QWEN_IMAGE_LAYERED, VERSION_QWEN_IMAGE_2_1, VERSION_ANIMA,
                                   VERSION_KREA2,         VERSION_MING_IMAGE};
    for (SDVersion v : wan_kinds) {
        SCOPED_TRACE(static_cast<int>(v));
        BuildSetup s;
        sd::model_builders::VAERunners out;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(v), {}, out));
        auto* wan = dynamic_cast<WAN::WanVAERunner*>(out.first_stage_model.get());
        ASSERT_NE(wan, nullptr);
        EXPECT_EQ(wan->version, v);
        EXPECT_EQ(wan->prefix, "first_stage_model");
        EXPECT_FALSE(wan->decode_only);
        EXPECT_EQ(wan->model.blocks.count("encoder"), 1u);
    }
    {
        // PiD with the Wan format override takes the Wan 2.x autoencoder.
        BuildSetup s;
        s.params.vae_format = SD_VAE_FORMAT_WAN;
        s.config            = std::make_unique<ModelConfig>(s.params);
        sd::model_builders::VAERunners out;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_PID), {}, out));
        auto* wan = dynamic_cast<WAN::WanVAERunner*>(out.first_stage_model.get());
        ASSERT_NE(wan, nullptr);
        EXPECT_EQ(wan->version, VERSION_WAN2);
    }
    // PiD with the other formats takes the KL autoencoder of that format; without one, its own.
    const struct {
        int format;
        SDVersion kind;
    } pid_formats[] = {{SD_VAE_FORMAT_FLUX, VERSION_FLUX},
                       {SD_VAE_FORMAT_SD3, VERSION_SD3},
                       {SD_VAE_FORMAT_FLUX2, VERSION_FLUX2},
                       {SD_VAE_FORMAT_AUTO, VERSION_PID}};
    for (const auto& f : pid_formats) {
        SCOPED_TRACE(f.format);
        BuildSetup s;
        s.params.vae_format = static_cast<sd_vae_format_t>(f.format);
        s.config            = std::make_unique<ModelConfig>(s.params);
        sd::model_builders::VAERunners out;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_PID), {}, out));
        auto* kl = dynamic_cast<AutoEncoderKL*>(out.first_stage_model.get());
        ASSERT_NE(kl, nullptr);
        EXPECT_EQ(kl->version, f.kind);
    }
    {
        // LTXAV: the LTX video autoencoder with its encoder, stages read from the catalogue.
        BuildSetup s;
        s.storage = wan_test::catalogue("ltx_names_tiny.txt");
        sd::model_builders::VAERunners out;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_LTXAV), {}, out));
        auto* ltx = dynamic_cast<LTXVideoVAE*>(out.first_stage_model.get());
        ASSERT_NE(ltx, nullptr);
        EXPECT_EQ(ltx->prefix, "first_stage_model");
        EXPECT_EQ(ltx->version, VERSION_LTXAV);
        EXPECT_FALSE(ltx->decode_only);
        EXPECT_EQ(ltx->model.blocks.count("encoder"), 1u);
    }
    {
        BuildSetup s;
        sd::model_builders::VAERunners out;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_MAGE_FLOW), {}, out));
        auto* mage = dynamic_cast<MageVAE::MageVAERunner*>(out.first_stage_model.get());
        ASSERT_NE(mage, nullptr);
        EXPECT_EQ(mage->prefix, "first_stage_model");
    }
    for (bool with_encoder : {false, true}) {
        // Hunyuan Video: decode-only unless the file holds the encoder's first convolution.
        BuildSetup s;
        const std::string name = "first_stage_model.encoder.conv_in.conv.weight";
        if (with_encoder) s.storage[name] = bt::storage_entry(name, GGML_TYPE_F16, {3, 3, 3, 3 * 128});
        sd::model_builders::VAERunners out;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_HUNYUAN_VIDEO), {}, out));
        auto* hunyuan = dynamic_cast<Hunyuan::HunyuanVideoVAERunner*>(out.first_stage_model.get());
        ASSERT_NE(hunyuan, nullptr);
        EXPECT_EQ(hunyuan->prefix, "first_stage_model");
        EXPECT_EQ(hunyuan->version, VERSION_HUNYUAN_VIDEO);
        EXPECT_EQ(hunyuan->decode_only, !with_encoder);
    }
    {
        // MiniMax-H3: the causal convolution encoder and the transformer decoder, pixels in [0, 1].
        BuildSetup s;
        sd::model_builders::VAERunners out;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_MINIMAX_H3), {}, out));
        auto* minimax = dynamic_cast<MiniMaxH3VAE::MiniMaxH3VideoVAERunner*>(out.first_stage_model.get());
        ASSERT_NE(minimax, nullptr);
        EXPECT_EQ(minimax->prefix, "first_stage_model");
        EXPECT_EQ(minimax->version, VERSION_MINIMAX_H3);
        EXPECT_FALSE(minimax->scale_input);
        std::map<std::string, ggml_tensor*> params;
        minimax->get_param_tensors(params);
        EXPECT_EQ(params.count("first_stage_model.decoder.transformer_blocks.35.attn.to_qkv.weight"), 1u);
        EXPECT_EQ(params.count("first_stage_model.encoder.down.1.block.0.nin_shortcut.weight"), 1u);
        EXPECT_EQ(params.count("first_stage_model.encoder.down.0.block.0.nin_shortcut.weight"), 0u);
    }
    struct Missing {
        SDVersion version;
        sd::model_builders::VAEOptions options;
        const char* message;
    } missing[] = {
        {VERSION_LTXAV, {}, "failed to build the LTX video autoencoder: LTX VAE encoder is only implemented for version >= 2"},
    };
    for (const auto& m : missing) {
        SCOPED_TRACE(m.message);
        BuildSetup s;
        sd::model_builders::VAERunners out;
        LogCapture log;
        EXPECT_FALSE(sd::model_builders::build_vae_runners(s.context(m.version), m.options, out));
        EXPECT_EQ(log.count(m.message, SD_LOG_ERROR), 1);
        EXPECT_FALSE(out.first_stage_model);
    }
}

// With an audio autoencoder file every kind but MiniMax-H3 gets the LTX audio autoencoder with the
// empty prefix and the scale overrides; without one there is none.
TEST(ModelBuilders, LtxAudioAutoencoder) {
    for (SDVersion v : {VERSION_SD1, VERSION_LTXAV}) {
        SCOPED_TRACE(static_cast<int>(v));
        BuildSetup s;
        s.params.linear_scale = 0.5f;
        s.config              = std::make_unique<ModelConfig>(s.params);
        // The LTXAV video autoencoder is reached through the tiny one here.
        const sd::model_builders::VAEOptions options{v == VERSION_LTXAV, false, true, false};
        sd::model_builders::VAERunners out;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(v), options, out));
        auto* audio = dynamic_cast<LTXV::LTXAudioVAERunner*>(out.audio_vae.get());
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->prefix, "");
        EXPECT_EQ(audio->output_sample_rate(), 16000);
        EXPECT_FLOAT_EQ(audio->linear_scale_override, 0.5f);
        ASSERT_NE(out.first_stage_model, nullptr);
    }
    BuildSetup s;
    sd::model_builders::VAERunners out;
    ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_SD1), {}, out));
    EXPECT_EQ(out.audio_vae, nullptr);
}

// MiniMax-H3 gets its own audio autoencoder (32 kHz, empty prefix), reached here through the tiny
// first-stage autoencoder.
TEST(ModelBuilders, MiniMaxH3AudioAutoencoder) {
    BuildSetup s;
    sd::model_builders::VAERunners out;
    ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_MINIMAX_H3), {true, false, true, false}, out));
    auto* audio = dynamic_cast<MiniMaxH3::AudioVAERunner*>(out.audio_vae.get());
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->prefix, "");
    EXPECT_EQ(audio->output_sample_rate(), 32000);
    EXPECT_EQ(audio->get_desc(), "minimax_h3_audio_vae");
    ASSERT_NE(out.first_stage_model, nullptr);
}

// PixArt's latent scale: the SDXL autoencoder's for Σ files (a null caption of 300 T5 tokens, or
// none), the SD 1.x one for α files (the size embedder of α 1024, or the 120-token null caption of
// α 512 and 1024), and the model argument over both when it is a positive finite number (else a
// warning).
TEST(ModelBuilders, PixArtAutoencoderScale) {
    const std::string csize = "model.diffusion_model.csize_embedder.mlp.0.weight";
    const std::string null_caption = "model.diffusion_model.y_embedder.y_embedding";
    struct Row {
        bool has_csize;
        int64_t caption_tokens;  // 0: no null caption
        const char* args;
        float scale;
        const char* warning;
    };
    const Row rows[] = {
        {false, 0, "", 0.13025f, nullptr},
        {false, 300, "", 0.13025f, nullptr},  // Σ
        {false, 120, "", 0.18215f, nullptr},  // α 512
        {true, 120, "", 0.18215f, nullptr},   // α 1024
        {true, 0, "", 0.18215f, nullptr},
        {false, 120, "pixart_vae_scale_factor=0.13025", 0.13025f, nullptr},
        {true, 0, "pixart_vae_scale_factor=0.5", 0.5f, nullptr},
        {false, 0, "pixart_vae_scale_factor=0", 0.13025f,
         "ignoring invalid PixArt model arg 'pixart_vae_scale_factor=0'"},
        {true, 0, "pixart_vae_scale_factor=-1", 0.18215f,
         "ignoring invalid PixArt model arg 'pixart_vae_scale_factor=-1'"},
        {true, 0, "pixart_vae_scale_factor=big", 0.18215f,
         "ignoring invalid PixArt model arg 'pixart_vae_scale_factor=big'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.args) + " caption tokens " + std::to_string(r.caption_tokens));
        BuildSetup s;
        s.params.model_args = r.args;
        s.config            = std::make_unique<ModelConfig>(s.params);
        if (r.has_csize) s.storage[csize] = bt::storage_entry(csize, GGML_TYPE_F16, {256, 1152});
        if (r.caption_tokens > 0) {
            s.storage[null_caption] = bt::storage_entry(null_caption, GGML_TYPE_F32, {4096, r.caption_tokens});
        }
        sd::model_builders::VAERunners out;
        LogCapture log;
        ASSERT_TRUE(sd::model_builders::build_vae_runners(s.context(VERSION_PIXART), {}, out));
        auto* kl = dynamic_cast<AutoEncoderKL*>(out.first_stage_model.get());
        ASSERT_NE(kl, nullptr);
        EXPECT_FLOAT_EQ(kl->scale_factor, r.scale);
        if (r.warning != nullptr) EXPECT_EQ(log.count(r.warning, SD_LOG_WARN), 1);
    }
}

// CLIP towers a conditioner could not run are refused before any layer is built, naming the
// tensor: layer numbers beyond the family's 48, one of 20 digits, a gap, a token table with fewer
// rows than the vocabulary, positions other than 77.
TEST(ModelBuilders, MalformedClipTowersAreRefused) {
    const std::string p = "cond_stage_model.transformer.text_model";
    const std::string l = p + ".encoder.layers.";
    const std::string t = p + ".embeddings.token_embedding.weight";
    struct Row {
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
        std::string message;
    };
    const Row rows[] = {
        {{{l + "100000.mlp.fc1.weight", {64, 128}}},
         "tensor '" + l + "100000.mlp.fc1.weight' names CLIP text encoder layer 100000, but the encoder has at most 64 CLIP text encoder layers"},
        {{{l + "18446744073709551617.mlp.fc1.weight", {64, 128}}}, "names CLIP text encoder layer 18446744073709551617"},
        {{{l + "0.mlp.fc1.weight", {64, 128}}, {l + "2.mlp.fc1.weight", {64, 128}}},
         "tensor '" + l + "2.mlp.fc1.weight' names CLIP text encoder layer 2, but the file has no tensor of CLIP text "
         "encoder layer 1"},
        {{{t, {64, 1000}}}, "tensor '" + t + "' holds 1000 token rows, fewer than the 49408 of the CLIP vocabulary"},
        {{{t, {0, 49408}}}, "tensor '" + t + "' gives the CLIP text encoder a width of 0"},
        {{{t, {64, 49408}}, {p + ".embeddings.position_embedding.weight", {64, 76}}},
         "holds 76 positions; the CLIP text encoder reads 77"},
        {{{t, {64, 49408}}, {l + "0.mlp.fc1.weight", {64, 0}}}, "gives the CLIP text encoder a feed-forward width of 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        BuildSetup s;
        for (const auto& [name, ne] : row.entries) s.storage[name] = bt::storage_entry(name, GGML_TYPE_F16, ne);
        sd::model_builders::CoreRunners out;
        LogCapture log;
        EXPECT_FALSE(sd::model_builders::build_core_runners(s.context(VERSION_SD1), out));
        EXPECT_EQ(log.count(row.message, SD_LOG_ERROR), 1);
        EXPECT_EQ(log.count("failed to build model runners: tensor '", SD_LOG_ERROR), 1);
        EXPECT_FALSE(out.cond_stage_model);
    }
}

TEST(ModelBuilders, ClipSizesFromTheCatalogue) {
    String2TensorStorage storage;
    auto add = [&](const std::string& name, std::vector<int64_t> ne) {
        TensorStorage ts;
        ts.name = name;
        for (size_t i = 0; i < ne.size(); ++i) ts.ne[i] = ne[i];
        ts.n_dims     = static_cast<int>(ne.size());
        storage[name] = ts;
    };
    const std::string p = "cond_stage_model.transformer.text_model";
    add(p + ".embeddings.token_embedding.weight", {128, 49408});
    add(p + ".embeddings.position_embedding.weight", {128, 77});
    for (int i = 0; i < 3; ++i) add(p + ".encoder.layers." + std::to_string(i) + ".mlp.fc1.weight", {128, 256});
    add(p + ".text_projection", {128, 96});  // a linear weight [hidden, projection]
    const CLIPTextConfig c = sd::model_builders::detect_clip_text_config(storage, p, clip_text_config(VIT_L_14));
    EXPECT_EQ(c.hidden_size, 128);
    EXPECT_EQ(c.projection_dim, 96);
    EXPECT_EQ(c.n_head, 2);
    EXPECT_EQ(c.n_layer, 3);
    EXPECT_EQ(c.intermediate_size, 256);
    EXPECT_EQ(c.vocab_size, 49408);
    // Nothing stored: the published sizes.
    const CLIPTextConfig d =
        sd::model_builders::detect_clip_text_config(String2TensorStorage{}, p, clip_text_config(VIT_L_14));
    EXPECT_EQ(d.hidden_size, 768);
    EXPECT_EQ(d.n_layer, 12);
}

}  // namespace
