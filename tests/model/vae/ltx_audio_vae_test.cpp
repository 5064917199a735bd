// The LTX audio autoencoder: tensor names and shapes of the published configuration, the
// configuration detection from a catalogue (and its refusals), the skip filter's taps, and the mel
// decoder, the vocoder and whole decodes with and without the bandwidth extension at tiny widths
// against the PyTorch reference (tools/sdref/ltx_audio.py, tools/gen_ltx_audio_goldens.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tensor/tensor_ggml.h"
#include "support/log_capture.h"
#include "support/ltx_audio_test_util.h"

namespace ltx_audio_vae_test {

using namespace ltx_audio_test;

String2TensorStorage without(const String2TensorStorage& storage, const std::string& part) {
    String2TensorStorage out;
    for (const auto& [name, ts] : storage) {
        if (name.find(part) == std::string::npos) out[name] = ts;
    }
    return out;
}

const TensorStorage& entry(const String2TensorStorage& storage, const std::string& name) {
    auto it = storage.find(name);
    EXPECT_NE(it, storage.end()) << name;
    return it->second;
}

std::vector<int64_t> ne_of(const ggml_tensor* t) { return std::vector<int64_t>(t->ne, t->ne + 4); }

TEST(LTXAudioVAE, PublishedConfigurationHasTheNamesAndShapes) {
    LTXAudioVAEConfig config;
    config.has_bwe                 = true;
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    LTXAudioVAERunner vae(backend.get(), {}, "", nullptr, config);
    std::map<std::string, ggml_tensor*> t;
    vae.get_param_tensors(t);
    const struct {
        const char* name;
        std::vector<int64_t> ne;
        ggml_type type;
    } rows[] = {
        {"audio_vae.decoder.conv_in.conv.weight", {3, 3, 8, 512}, GGML_TYPE_F16},
        {"audio_vae.decoder.conv_in.conv.bias", {512, 1, 1, 1}, GGML_TYPE_F32},
        {"audio_vae.decoder.mid.block_2.conv2.conv.weight", {3, 3, 512, 512}, GGML_TYPE_F16},
        {"audio_vae.decoder.up.1.block.0.nin_shortcut.conv.weight", {1, 1, 512, 256}, GGML_TYPE_F16},
        {"audio_vae.decoder.up.2.upsample.conv.conv.weight", {3, 3, 512, 512}, GGML_TYPE_F16},
        {"audio_vae.decoder.up.0.block.2.conv1.conv.weight", {3, 3, 128, 128}, GGML_TYPE_F16},
        {"audio_vae.decoder.conv_out.conv.weight", {3, 3, 128, 2}, GGML_TYPE_F16},
        {"audio_vae.per_channel_statistics.mean-of-means", {128, 1, 1, 1}, GGML_TYPE_F32},
        {"audio_vae.per_channel_statistics.std-of-means", {128, 1, 1, 1}, GGML_TYPE_F32},
        {"vocoder.vocoder.conv_pre.weight", {7, 128, 1536, 1}, GGML_TYPE_F16},
        {"vocoder.vocoder.conv_pre.bias", {1536, 1, 1, 1}, GGML_TYPE_F32},
        {"vocoder.vocoder.ups.0.weight", {11, 768, 1536, 1}, GGML_TYPE_F32},
        {"vocoder.vocoder.ups.5.weight", {4, 24, 48, 1}, GGML_TYPE_F32},
        {"vocoder.vocoder.resblocks.0.convs1.0.weight", {3, 768, 768, 1}, GGML_TYPE_F16},
        {"vocoder.vocoder.resblocks.17.convs2.2.weight", {11, 24, 24, 1}, GGML_TYPE_F16},
        {"vocoder.vocoder.resblocks.0.acts1.0.act.alpha", {768, 1, 1, 1}, GGML_TYPE_F32},
        {"vocoder.vocoder.resblocks.0.acts1.0.act.beta", {768, 1, 1, 1}, GGML_TYPE_F32},
        {"vocoder.vocoder.resblocks.0.acts1.0.upsample.filter", {12, 1, 1, 1}, GGML_TYPE_F32},
        {"vocoder.vocoder.resblocks.0.acts1.0.downsample.lowpass.filter", {12, 1, 1, 1}, GGML_TYPE_F16},
        {"vocoder.vocoder.act_post.act.alpha", {24, 1, 1, 1}, GGML_TYPE_F32},
        {"vocoder.vocoder.act_post.upsample.filter", {12, 1, 1, 1}, GGML_TYPE_F32},
        {"vocoder.vocoder.conv_post.weight", {7, 24, 2, 1}, GGML_TYPE_F16},
        {"vocoder.bwe_generator.conv_pre.weight", {7, 128, 512, 1}, GGML_TYPE_F16},
        {"vocoder.bwe_generator.ups.0.weight", {12, 256, 512, 1}, GGML_TYPE_F32},
        {"vocoder.bwe_generator.resblocks.14.convs1.2.weight", {11, 16, 16, 1}, GGML_TYPE_F16},
        {"vocoder.bwe_generator.conv_post.weight", {7, 16, 2, 1}, GGML_TYPE_F16},
        {"vocoder.mel_stft.mel_basis", {257, 64, 1, 1}, GGML_TYPE_F32},
        {"vocoder.mel_stft.stft_fn.forward_basis", {512, 1, 514, 1}, GGML_TYPE_F32},
        {"vocoder.mel_stft.stft_fn.inverse_basis", {512, 1, 514, 1}, GGML_TYPE_F32},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto it = t.find(r.name);
        ASSERT_NE(it, t.end());
        EXPECT_EQ(ne_of(it->second), r.ne);
        EXPECT_EQ(it->second->type, r.type);
    }
    for (const char* absent : {"vocoder.vocoder.conv_post.bias", "vocoder.vocoder.resblocks.18.convs1.0.weight",
                               "vocoder.bwe_generator.resblocks.15.convs1.0.weight", "vocoder.vocoder.ups.6.weight",
                               "audio_vae.decoder.up.0.upsample.conv.conv.weight",
                               "audio_vae.decoder.up.2.block.0.nin_shortcut.conv.weight"}) {
        EXPECT_EQ(t.count(absent), 0u) << absent;
    }
    EXPECT_EQ(vae.get_desc(), "ltx_audio_vae");
    EXPECT_EQ(vae.output_sample_rate(), 48000);
    EXPECT_EQ(vae.input_sample_rate(), 48000);
    EXPECT_EQ(vae.bwe_skip_filter.shape(), (std::vector<int64_t>{43}));
    uint64_t bytes = 0;
    for (const auto& [name, tensor] : t) bytes += ggml_nbytes(tensor);
    EXPECT_EQ(vae.param_bytes(), bytes);
    EXPECT_TRUE(vae.encode(1, sd::Tensor<float>(std::vector<int64_t>{4, 1, 2})).empty());

    LTXAudioVAERunner plain(backend.get(), {}, "", nullptr, LTXAudioVAEConfig{});
    EXPECT_EQ(plain.output_sample_rate(), 16000);
    EXPECT_TRUE(plain.bwe_skip_filter.empty());
}

TEST(LTXAudioVAE, DetectsTheConfigurationFromTheCatalogue) {
    LTXAudioVAEConfig with_bwe;
    with_bwe.has_bwe                         = true;
    const String2TensorStorage published     = catalogue_of(with_bwe);
    const String2TensorStorage tiny          = catalogue_of(tiny_config(false));
    const String2TensorStorage two_amp       = without(published, "vocoder.vocoder.resblocks.");
    String2TensorStorage two_kernels         = two_amp;
    for (const char* name : {"vocoder.vocoder.resblocks.0.convs1.0.weight", "vocoder.vocoder.resblocks.1.convs1.0.weight"}) {
        two_kernels[name] = entry(published, name);
    }
    struct Row {
        const char* what;
        const String2TensorStorage* storage;
        bool has_bwe;
        int latent_channels, bins, mel, base, res_blocks, initial;
        std::vector<int> multipliers, amp_kernels;
        const char* logged;
    } rows[] = {
        {"published with the extension", &published, true, 8, 16, 64, 128, 2, 1536, {1, 2, 4}, {3, 7, 11},
         "ltx_audio_vae: sample_rate = 16000, mel_bins = 64, latent_channels = 8, latent_frequency_bins = 16, "
         "has_bwe = true"},
        {"tiny", &tiny, false, 4, 4, 16, 8, 1, 64, {1, 2, 4}, {3, 7, 11}, nullptr},
        {"two AMP kernels", &two_kernels, false, 8, 16, 64, 128, 2, 1536, {1, 2, 4}, {3, 7}, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log;
        const LTXAudioVAEConfig c = LTXV::detect_ltx_audio_vae_config(*r.storage);
        EXPECT_EQ(c.has_bwe, r.has_bwe);
        EXPECT_EQ(c.latent_channels, r.latent_channels);
        EXPECT_EQ(c.latent_frequency_bins, r.bins);
        EXPECT_EQ(c.mel_bins, r.mel);
        EXPECT_EQ(c.base_channels, r.base);
        EXPECT_EQ(c.num_res_blocks, r.res_blocks);
        EXPECT_EQ(c.vocoder_initial_channels, r.initial);
        EXPECT_EQ(c.channel_multipliers, r.multipliers);
        EXPECT_EQ(c.resblock_kernel_sizes, r.amp_kernels);
        EXPECT_EQ(c.upsample_kernel_sizes, (std::vector<int>{11, 4, 4, 4, 4, 4}));
        EXPECT_EQ(log.count("ltx_audio_vae: sample_rate"), r.logged ? 1 : 0);
        if (r.logged) {
            EXPECT_EQ(log.count(r.logged, SD_LOG_DEBUG), 1);
        }
    }
    {
        LogCapture log;
        const LTXAudioVAEConfig c = LTXV::detect_ltx_audio_vae_config(without(published, "vocoder.bwe_generator."));
        EXPECT_FALSE(c.has_bwe);
        EXPECT_EQ(log.count("ltx_audio_vae: sample_rate = 16000, mel_bins = 64, latent_channels = 8, "
                            "latent_frequency_bins = 16, has_bwe = false",
                            SD_LOG_DEBUG),
                  1);
    }
    {
        // Last convolutions with output biases in the file are built with them; the published files have none.
        String2TensorStorage biased = published;
        for (const std::string owner : {"vocoder.vocoder", "vocoder.bwe_generator"}) {
            TensorStorage b = entry(published, "vocoder.vocoder.conv_pre.bias");
            b.name          = owner + ".conv_post.bias";
            b.ne[0]         = 2;
            biased[b.name]  = b;
        }
        const LTXAudioVAEConfig c = LTXV::detect_ltx_audio_vae_config(biased);
        EXPECT_TRUE(c.post_bias);
        EXPECT_TRUE(c.bwe_post_bias);
        EXPECT_FALSE(LTXV::detect_ltx_audio_vae_config(published).post_bias);
        graph_test::BackendPtr backend = graph_test::make_cpu_backend();
        LTXAudioVAERunner vae(backend.get(), {}, "", nullptr, c);
        std::map<std::string, ggml_tensor*> t;
        vae.get_param_tensors(t);
        for (const char* name : {"vocoder.vocoder.conv_post.bias", "vocoder.bwe_generator.conv_post.bias"}) {
            ASSERT_EQ(t.count(name), 1u) << name;
            EXPECT_EQ(ne_of(t.at(name)), (std::vector<int64_t>{2, 1, 1, 1}));
        }
    }
    // The vocoder's rates and final activation from the file's configuration, else the published ones.
    struct Meta {
        const char* what;
        std::string config;
        std::vector<int> rates, bwe_rates;
        bool tanh;
        const char* logged;
    } metas[] = {
        {"no configuration", "", {5, 2, 2, 2, 2, 2}, {6, 5, 2, 2, 2}, true,
         "vocoder upsample_rates not in the file, the published 5, 2, 2, 2, 2, 2"},
        {"nested with the extension",
         R"({"vocoder": {"vocoder": {"upsample_rates": [5, 4, 2, 2, 2, 2], "use_tanh_at_final": false},
             "bwe": {"upsample_rates": [6, 5, 2, 2, 2]}}})",
         {5, 4, 2, 2, 2, 2}, {6, 5, 2, 2, 2}, false, nullptr},
        {"flat", R"({"vocoder": {"upsample_rates": [5, 2, 2, 2, 2, 2], "use_tanh_at_final": true}})",
         {5, 2, 2, 2, 2, 2}, {6, 5, 2, 2, 2}, true, nullptr},
        {"unusable rates", R"({"vocoder": {"upsample_rates": [5, 0, 2]}})", {5, 2, 2, 2, 2, 2}, {6, 5, 2, 2, 2}, true,
         "the file's vocoder upsample_rates [5,0,2] are not usable"},
        {"without the final activation", R"({"vocoder": {}})", {5, 2, 2, 2, 2, 2}, {6, 5, 2, 2, 2}, true,
         "use_tanh_at_final not in the file, the published tanh"},
    };
    for (const Meta& m : metas) {
        SCOPED_TRACE(m.what);
        std::map<std::string, std::string> metadata;
        if (!m.config.empty()) metadata["config"] = m.config;
        LogCapture log;
        const LTXAudioVAEConfig c = LTXV::detect_ltx_audio_vae_config(published, metadata);
        EXPECT_EQ(c.upsample_rates, m.rates);
        EXPECT_EQ(c.bwe_upsample_rates, m.bwe_rates);
        EXPECT_EQ(c.tanh_at_final, m.tanh);
        if (m.logged != nullptr) EXPECT_TRUE(log.contains(m.logged)) << m.logged;
    }
    // Without any one of the five probes the defaults stay, silently, even on a tiny catalogue.
    for (const char* probe : {"audio_vae.decoder.conv_in.conv.weight", "audio_vae.decoder.conv_out.conv.weight",
                              "audio_vae.per_channel_statistics.std-of-means", "vocoder.vocoder.conv_pre.weight",
                              "vocoder.vocoder.conv_post.weight"}) {
        SCOPED_TRACE(probe);
        LogCapture log;
        const LTXAudioVAEConfig c = LTXV::detect_ltx_audio_vae_config(without(tiny, probe));
        EXPECT_EQ(c.latent_channels, 8);
        EXPECT_EQ(c.base_channels, 128);
        EXPECT_FALSE(c.has_bwe);
        EXPECT_EQ(log.lines().size(), 0u);
    }
}

// Catalogues the vocoder cannot be built from are refused by the constructor, never read out of
// range; a decoder level without a number is an error too.
TEST(LTXAudioVAE, RefusesCataloguesItCannotBuild) {
    const String2TensorStorage published = catalogue_of(LTXAudioVAEConfig{});
    String2TensorStorage level_text      = published;
    level_text["audio_vae.decoder.up.x.block.0.conv1.conv.weight"] =
        entry(published, "audio_vae.decoder.up.0.block.0.conv1.conv.weight");
    String2TensorStorage narrow_level = published;
    narrow_level["audio_vae.decoder.up.1.block.0.conv1.conv.weight"] =
        bt::storage_entry("audio_vae.decoder.up.1.block.0.conv1.conv.weight", GGML_TYPE_F16, {3, 3, 512, 64});
    const struct {
        const char* what;
        String2TensorStorage storage;
        const char* message;
    } rows[] = {
        {"five upsample kernels for six rates", without(published, "vocoder.vocoder.ups.5."),
         "ltx_audio_vae: the vocoder has 5 upsample kernel sizes for 6 upsample rates"},
        {"no AMP kernels", without(published, "vocoder.vocoder.resblocks."),
         "ltx_audio_vae: the vocoder has no residual block kernel sizes"},
        {"level without a number", level_text, "ltx_audio_vae: decoder level without a number"},
        {"level narrower than the first", narrow_level,
         "ltx_audio_vae: a decoder level has a channel multiplier below 1"},
    };
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        try {
            LTXAudioVAERunner vae(backend.get(), r.storage, "", nullptr);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
    // More kernels than rates is fine: the detection stops with the defaults' rates.
    String2TensorStorage extra = published;
    extra["vocoder.vocoder.ups.6.weight"] = entry(published, "vocoder.vocoder.ups.5.weight");
    EXPECT_NO_THROW(LTXAudioVAERunner(backend.get(), extra, "", nullptr));
}

TEST(LTXAudioVAE, SkipFilterTaps) {
    LTXAudioVAEConfig config;
    config.has_bwe                 = true;
    const std::vector<float> taps  = LTXV::make_bwe_skip_filter(config);
    ASSERT_EQ(taps.size(), 43u);
    EXPECT_FLOAT_EQ(taps[21], 0.33f);
    EXPECT_NEAR(taps[20], 0.271943, 1e-6);
    EXPECT_NEAR(taps[22], 0.271943, 1e-6);
    EXPECT_NEAR(taps[18], 0.00311387, 1e-8);
    EXPECT_NEAR(taps[24], 0.00311387, 1e-8);
    EXPECT_LT(std::fabs(taps[0]), 1e-30f);
    EXPECT_LT(std::fabs(taps[42]), 1e-30f);
    const std::vector<float>& want = ltx_audio_golden("skip_taps");
    ASSERT_EQ(want.size(), taps.size());
    for (size_t i = 0; i < taps.size(); ++i) EXPECT_NEAR(taps[i], want[i], 1e-7) << i;
}

TEST(LTXAudioVAE, DecoderAndVocoderMatchTorch) {
    FilledAudioVAE f(tiny_config(false));
    LTXAudioVAERunner& vae = *f.vae;
    vae.conv2d_direct      = true;  // single-precision activations, as the reference
    auto run               = [&](const sd::Tensor<float>& input, bool decoder) {
        auto builder = [&]() -> ggml_cgraph* {
            ggml_cgraph* gf       = vae.new_graph_custom(65536);
            ggml_tensor* x        = make_input_tensor_f32(&vae, input);
            GGMLRunnerContext ctx = vae.get_context(gf);
            ggml_tensor* out      = nullptr;
            if (decoder) {
                auto dec = std::static_pointer_cast<LTXV::AudioDecoder>(vae.model.blocks.at("audio_vae.decoder"));
                out      = dec->forward(&ctx, x, vae.model.params["audio_vae.per_channel_statistics.mean-of-means"],
                                   vae.model.params["audio_vae.per_channel_statistics.std-of-means"],
                                   4 * input.shape()[1] - 3, 16);
            } else {
                out = std::static_pointer_cast<LTXV::Vocoder>(vae.model.blocks.at("vocoder.vocoder"))->forward(&ctx, x);
            }
            ggml_build_forward_expand(gf, out);
            return gf;
        };
        return sd::restore_output_rank(vae.compute(builder, 2), 4);
    };
    // 4 bins x 3 frames become 16 bins x 9 mel frames.
    const sd::Tensor<float> mel = run(filled({4, 3, 4, 1}, 1.0), true);
    ASSERT_EQ(mel.shape(), (std::vector<int64_t>{16, 9, 2, 1}));
    expect_close(mel.values(), "decoder_mel_t3", 1e-5f);
    const sd::Tensor<float> wave = run(filled({16, 3, 2, 1}, 2.0), false);
    ASSERT_EQ(wave.shape(), (std::vector<int64_t>{480, 2, 1, 1}));
    expect_close(wave.values(), "vocoder_t3", 1e-5f);
    // A file whose use_tanh_at_final is false clamps instead.
    auto& vocoder = *std::static_pointer_cast<LTXV::Vocoder>(vae.model.blocks.at("vocoder.vocoder"));
    vocoder.config.tanh_at_final = false;
    expect_close(run(filled({16, 3, 2, 1}, 2.0), false).values(), "vocoder_t3_clamp", 1e-5f);
}

// T latent frames give 160·(4T − 3) samples at 16 kHz, three times as many with the extension
// (whose analysis hop of 48 samples does not divide 160·13 = 2080: the padded tail is cut).
TEST(LTXAudioVAE, DecodeLengthsRangeAndValues) {
    for (bool bwe : {false, true}) {
        SCOPED_TRACE(bwe);
        FilledAudioVAE f(tiny_config(bwe));
        LTXAudioVAERunner& vae = *f.vae;
        EXPECT_EQ(vae.output_sample_rate(), bwe ? 48000 : 16000);
        const int64_t factor = bwe ? 3 : 1;
        for (int64_t t : {1, 2, 10}) {
            LogCapture log;
            const sd::Tensor<float> wave = vae.decode(2, filled({4, t, 4, 1}, 0.3 * t));
            ASSERT_EQ(wave.shape(), (std::vector<int64_t>{factor * 160 * (4 * t - 3), 2, 1, 1})) << t;
            const auto [lo, hi] = std::minmax_element(wave.values().begin(), wave.values().end());
            EXPECT_GE(*lo, -1.0f);
            EXPECT_LE(*hi, 1.0f);
            EXPECT_GT(*hi - *lo, 0.1f);
            EXPECT_EQ(log.count("ltx audio vae decode completed, taking ", SD_LOG_INFO), 1);
        }
        // The decoder's unfolded activations are half precision unless the convolutions are direct.
        const char* golden           = bwe ? "decode_bwe_t4" : "decode_t4";
        expect_close(vae.decode(2, filled({4, 4, 4, 1}, 3.0)).values(), golden, 1e-3f);
        vae.conv2d_direct            = true;
        const sd::Tensor<float> wave = vae.decode(2, filled({4, 4, 4, 1}, 3.0));
        expect_close(wave.values(), golden, 1e-5f);
        // A three-dimensional latent is the same latent.
        EXPECT_EQ(vae.decode(2, filled({4, 4, 4}, 3.0)).values(), wave.values());
    }
}

// Latents of another layout are refused with a message; a failed graph run gives no waveform and
// still reports its time.
TEST(LTXAudioVAE, RefusedLatentsAndFailedRunsGiveNoWaveform) {
    FilledAudioVAE f(tiny_config(false));
    {
        f.manager->prepare_ok = false;
        LogCapture log;
        EXPECT_TRUE(f.vae->decode(1, filled({4, 2, 4, 1}, 1.0)).empty());
        EXPECT_EQ(log.count("ltx audio vae decode completed, taking ", SD_LOG_INFO), 1);
        f.manager->prepare_ok = true;
        EXPECT_EQ(f.vae->decode(1, filled({4, 2, 4, 1}, 1.0)).shape(), (std::vector<int64_t>{800, 2, 1, 1}));
    }
    for (const std::vector<int64_t>& shape : std::vector<std::vector<int64_t>>{
             {}, {4, 3}, {5, 3, 4, 1}, {4, 3, 8, 1}, {4, 3, 4, 2}, {4, 3, 4, 1, 1}}) {
        LogCapture log;
        const sd::Tensor<float> latent = shape.empty() ? sd::Tensor<float>() : filled(shape, 1.0);
        EXPECT_TRUE(f.vae->decode(1, latent).empty());
        EXPECT_EQ(log.count("ltx_audio_vae: cannot decode a latent", SD_LOG_ERROR), 1);
    }
}

}  // namespace ltx_audio_vae_test
