// The MiniMax-H3 audio autoencoder: tensor names and shapes at the family's widths, the causal
// attention projection, the encoder, the decoder and whole encodes and decodes at reduced widths
// against the PyTorch reference (tools/sdref/minimax_h3_audio.py,
// tools/gen_minimax_h3_audio_goldens.py), the layouts and lengths of the runner, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/minimax_h3_audio_test_util.h"

namespace minimax_h3_audio_vae_test {

using namespace minimax_h3_audio_test;
using MiniMaxH3::AudioWidths;

// Returns all four extents, trailing ones included, which is why the rows below spell out every 1.
std::vector<int64_t> ne_of(const ggml_tensor* t) { return std::vector<int64_t>(t->ne, t->ne + 4); }

TEST(MiniMaxH3AudioVAE, FamilyWidthsHaveTheNamesAndShapes) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    // No widths are passed, so the defaults apply. There is no manager and no weight data either,
    // since the test reads only names, extents, types and sizes.
    MiniMaxH3::AudioVAERunner vae(backend.get(), {}, "", nullptr);
    std::map<std::string, ggml_tensor*> t;
    vae.get_param_tensors(t);
    // Kernels list width, input channels, output channels: dec_in_proj takes 32 to 2048. The
    // transposed convolutions under decoder.ups have the last two the other way round, so {9, 512,
    // 1024} takes 1024 to 512. The type is checked as well: in these rows the plain convolution
    // kernels are F16, while the decoder.ups kernels, biases and linear weights are F32.
    const struct {
        const char* name;
        std::vector<int64_t> ne;
        ggml_type type;
    } rows[] = {
        {"latents_mean", {32, 1, 1, 1}, GGML_TYPE_F32},
        {"latents_std", {32, 1, 1, 1}, GGML_TYPE_F32},
        {"mean_proj.weight", {1, 32, 32, 1}, GGML_TYPE_F16},
        {"logs_proj.bias", {32, 1, 1, 1}, GGML_TYPE_F32},
        {"dec_in_proj.weight", {1, 32, 2048, 1}, GGML_TYPE_F16},
        {"dec_in_proj.bias", {2048, 1, 1, 1}, GGML_TYPE_F32},
        {"encoder.block.0.weight", {7, 1, 64, 1}, GGML_TYPE_F16},
        {"encoder.block.1.block.0.block.0.alpha", {1, 64, 1, 1}, GGML_TYPE_F32},
        {"encoder.block.1.block.0.block.1.weight", {7, 64, 64, 1}, GGML_TYPE_F16},
        {"encoder.block.1.block.2.block.3.weight", {1, 64, 64, 1}, GGML_TYPE_F16},
        {"encoder.block.1.block.4.weight", {4, 64, 128, 1}, GGML_TYPE_F16},
        {"encoder.block.1.block.4.bias", {128, 1, 1, 1}, GGML_TYPE_F32},
        {"encoder.block.4.block.4.weight", {10, 512, 1024, 1}, GGML_TYPE_F16},
        {"encoder.block.5.block.3.alpha", {1, 1024, 1, 1}, GGML_TYPE_F32},
        {"encoder.block.6.alpha", {1, 2048, 1, 1}, GGML_TYPE_F32},
        {"encoder.block.7.weight", {3, 2048, 2048, 1}, GGML_TYPE_F16},
        {"pre_block.norm1.weight", {2048, 1, 1, 1}, GGML_TYPE_F32},
        {"pre_block.attn.qkv.weight", {2048, 6144, 1, 1}, GGML_TYPE_F32},
        {"pre_block.attn.q_bias", {2048, 1, 1, 1}, GGML_TYPE_F32},
        {"pre_block.attn.zero_k_bias", {2048, 1, 1, 1}, GGML_TYPE_F32},
        {"pre_block.attn.v_bias", {2048, 1, 1, 1}, GGML_TYPE_F32},
        {"pre_block.attn.proj.weight", {32, 32, 1, 1}, GGML_TYPE_F32},
        {"pre_block.proj.weight", {2048, 32, 1, 1}, GGML_TYPE_F32},
        {"pre_block.norm3.bias", {2048, 1, 1, 1}, GGML_TYPE_F32},
        {"pre_block.norm2.weight", {32, 1, 1, 1}, GGML_TYPE_F32},
        {"pre_block.mlp.norm.weight", {32, 1, 1, 1}, GGML_TYPE_F32},
        {"pre_block.mlp.w0.weight", {32, 64, 1, 1}, GGML_TYPE_F32},
        {"pre_block.mlp.w2.weight", {64, 32, 1, 1}, GGML_TYPE_F32},
        {"pre_block.mlp.w2.bias", {32, 1, 1, 1}, GGML_TYPE_F32},
        {"decoder.conv_pre.weight", {7, 2048, 1024, 1}, GGML_TYPE_F16},
        {"decoder.ups.0.0.weight", {9, 512, 1024, 1}, GGML_TYPE_F32},
        {"decoder.ups.2.0.weight", {4, 128, 256, 1}, GGML_TYPE_F32},
        {"decoder.ups.6.0.weight", {4, 8, 16, 1}, GGML_TYPE_F32},
        {"decoder.ups.6.0.bias", {8, 1, 1, 1}, GGML_TYPE_F32},
        {"decoder.resblocks.0.convs1.0.weight", {3, 512, 512, 1}, GGML_TYPE_F16},
        {"decoder.resblocks.1.convs1.2.weight", {7, 512, 512, 1}, GGML_TYPE_F16},
        {"decoder.resblocks.20.convs2.2.bias", {8, 1, 1, 1}, GGML_TYPE_F32},
        {"decoder.resblocks.20.convs2.2.weight", {11, 8, 8, 1}, GGML_TYPE_F16},
        {"decoder.resblocks.0.activations.5.act.beta", {512, 1, 1, 1}, GGML_TYPE_F32},
        {"decoder.resblocks.0.activations.0.upsample.filter", {12, 1, 1, 1}, GGML_TYPE_F32},
        {"decoder.activation_post.upsample.filter", {12, 1, 1, 1}, GGML_TYPE_F32},
        {"decoder.activation_post.downsample.lowpass.filter", {12, 1, 1, 1}, GGML_TYPE_F16},
        {"decoder.conv_post.weight", {7, 8, 1, 1}, GGML_TYPE_F16},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto it = t.find(r.name);
        // Ends the test at a missing name, because the lines below dereference the iterator.
        ASSERT_NE(it, t.end());
        EXPECT_EQ(ne_of(it->second), r.ne);
        EXPECT_EQ(it->second->type, r.type);
    }
    // These names mark where the numbering stops: the rows above reach resblock 20, upsampling 6,
    // encoder block 7 and activation 5. The other two are biases: the last convolution has none,
    // and that of qkv is kept as separate q_bias, zero_k_bias and v_bias tensors.
    for (const char* absent : {"decoder.conv_post.bias", "decoder.resblocks.21.convs1.0.weight",
                               "decoder.ups.7.0.weight", "encoder.block.8.weight", "pre_block.attn.qkv.bias",
                               "decoder.resblocks.0.activations.6.act.alpha"}) {
        EXPECT_EQ(t.count(absent), 0u) << absent;
    }
    EXPECT_EQ(vae.get_desc(), "minimax_h3_audio_vae");
    EXPECT_EQ(vae.input_sample_rate(), 32000);
    EXPECT_EQ(vae.output_sample_rate(), 32000);
    // The sum goes through ggml_nbytes because F16 and F32 tensors are mixed, so an element count
    // times one size would be wrong.
    uint64_t bytes = 0;
    for (const auto& [name, tensor] : t) bytes += ggml_nbytes(tensor);
    EXPECT_EQ(vae.param_bytes(), bytes);

    // A prefix goes before every name with a dot.
    MiniMaxH3::AudioVAERunner prefixed(backend.get(), {}, "audio", nullptr, reduced());
    std::map<std::string, ggml_tensor*> p;
    prefixed.get_param_tensors(p);
    EXPECT_EQ(p.count("audio.latents_mean"), 1u);
    EXPECT_EQ(p.count("audio.decoder.conv_post.weight"), 1u);
}

TEST(MiniMaxH3AudioVAE, AttentionProjectionMatchesTorch) {
    FilledRunner f;
    auto& projection = f.block<MiniMaxH3::AudioAttentionProjection>("pre_block");
    // The child blocks are held by a base pointer, and the static cast is unchecked: "attn" has to
    // remain an AudioCausalAttention for this line to be valid.
    auto& attention  = *std::static_pointer_cast<MiniMaxH3::AudioCausalAttention>(projection.blocks.at("attn"));
    // Input is 512 channels by 3 frames, and the attention itself already narrows the channels to
    // 32. It is compared on its own before the whole projection, so a failure in the second
    // comparison alone points to the parts around the attention.
    const sd::Tensor<float> causal =
        f.run(filled({512, 3, 1}, 1.0), [&](GGMLRunnerContext* c, ggml_tensor* x) { return attention.forward(c, x); }, 3);
    ASSERT_EQ(causal.shape(), (std::vector<int64_t>{32, 3, 1}));
    expect_close(causal, "causal_attn_t3", 1e-5f);
    auto whole = [&](GGMLRunnerContext* c, ggml_tensor* x) { return projection.forward(c, x); };
    expect_close(f.run(filled({512, 3, 1}, 1.0), whole, 3), "pre_block_t3", 1e-5f);
    // One frame attends to itself only.
    const sd::Tensor<float> single = f.run(filled({512, 1, 1}, 2.0), whole, 3);
    ASSERT_EQ(single.shape(), (std::vector<int64_t>{32, 1, 1}));
    expect_close(single, "pre_block_t1", 1e-5f);
}

TEST(MiniMaxH3AudioVAE, EncoderAndDecoderMatchTorch) {
    FilledRunner f;
    // 1600 samples become 2 frames at 800 samples each. Frames come first in this layout, whereas
    // the attention projection above takes channels first.
    const sd::Tensor<float> features = f.run(
        filled({1600, 1, 1}, 0.5),
        [&](GGMLRunnerContext* c, ggml_tensor* x) { return f.block<MiniMaxH3::AudioEncoder>("encoder").forward(c, x); },
        3);
    ASSERT_EQ(features.shape(), (std::vector<int64_t>{2, 512, 1}));
    expect_close(features, "encoder_s1600", 1e-4f);
    // The decoder gets its own filled input and not the encoder's features, so an error in one
    // half cannot spread into the comparison of the other.
    const sd::Tensor<float> wave = f.run(
        filled({2, 512, 1}, 1.5),
        [&](GGMLRunnerContext* c, ggml_tensor* x) { return f.block<MiniMaxH3::BigVGAN>("decoder").forward(c, x); }, 3);
    ASSERT_EQ(wave.shape(), (std::vector<int64_t>{1600, 1, 1}));
    expect_close(wave, "decoder_t2", 1e-4f);
}

// A zero alpha passes the snake's input through unchanged.
TEST(MiniMaxH3AudioVAE, SnakeWithZeroAlphaIsTheIdentity) {
    FilledRunner f;
    auto& snake = f.block<MiniMaxH3::AudioEncoder>("encoder").blocks.at("block.6");
    // One zero for each of the 512 channels at the reduced widths. The upload has to come before
    // the run, which reads the parameter from the tensor.
    pf::upload_values(f.tensors.at("encoder.block.6.alpha"), std::vector<float>(512, 0.0f));
    const sd::Tensor<float> input = filled({5, 512, 1}, 0.7);
    const sd::Tensor<float> out   = f.run(
        input, [&](GGMLRunnerContext* c, ggml_tensor* x) { return std::static_pointer_cast<UnaryBlock>(snake)->forward(c, x); }, 3);
    // The usual snake, x + sin^2(ax) / a, is 0/0 at a = 0. Exact equality shows that a zero alpha
    // yields neither NaN nor a small offset.
    EXPECT_EQ(out.values(), input.values());
}

TEST(MiniMaxH3AudioVAE, EncodeAndDecodeMatchTorch) {
    FilledRunner f;
    LogCapture log;
    // The waveform is samples, 1, channels: 2400 samples in stereo give 3 frames, 2 channels and
    // 32 latent values.
    const sd::Tensor<float> latent = f.vae->encode(2, filled({2400, 1, 2}, 3.0));
    ASSERT_EQ(latent.shape(), (std::vector<int64_t>{3, 2, 32, 1}));
    expect_close(latent, "encode_s2400", 1e-4f);
    // Counted before the encodes below, each of which would log the line again.
    EXPECT_EQ(log.count("MiniMax-H3 audio VAE encode completed, taking ", SD_LOG_INFO), 1);
    // The channels on extent 3 are the same waveform.
    EXPECT_EQ(f.vae->encode(2, filled({2400, 1, 1, 2}, 3.0)).values(), latent.values());
    EXPECT_EQ(f.vae->encode(2, filled({2400, 1, 2, 1}, 3.0)).values(), latent.values());

    // A latent of rank 3 is accepted as well as one with a trailing 1. The result has its channels
    // on extent 1, unlike the waveform that encode takes, where they sit on extent 2 or 3.
    const sd::Tensor<float> wave = f.vae->decode(2, filled({2, 2, 32}, 4.0));
    ASSERT_EQ(wave.shape(), (std::vector<int64_t>{1600, 2, 1, 1}));
    expect_close(wave, "decode_t2", 1e-4f);
    EXPECT_EQ(log.count("MiniMax-H3 audio VAE decode completed, taking ", SD_LOG_INFO), 1);
}

// Lengths: 800 samples per frame both ways, every sample within [-1, 1]; a zero latent decodes to
// the same waveform in both channels.
TEST(MiniMaxH3AudioVAE, LengthsRangeAndChannels) {
    FilledRunner f;
    // One frame is the shortest accepted length; three covers a longer sequence with an odd count.
    for (int64_t frames : {1, 3}) {
        SCOPED_TRACE(frames);
        EXPECT_EQ(f.vae->encode(2, filled({800 * frames, 1, 2}, 0.1)).shape(),
                  (std::vector<int64_t>{frames, 2, 32, 1}));
        const sd::Tensor<float> wave = f.vae->decode(2, filled({frames, 2, 32, 1}, 0.2 * frames));
        ASSERT_EQ(wave.shape(), (std::vector<int64_t>{800 * frames, 2, 1, 1}));
        const auto [lo, hi] = std::minmax_element(wave.values().begin(), wave.values().end());
        EXPECT_GE(*lo, -1.0f);
        EXPECT_LE(*hi, 1.0f);
        // A constant output would also satisfy the two bounds, so some spread between lowest and
        // highest sample is required.
        EXPECT_GT(*hi - *lo, 0.01f);
    }
    const sd::Tensor<float> silent = f.vae->decode(2, sd::Tensor<float>(std::vector<int64_t>{2, 2, 32}));
    ASSERT_EQ(silent.shape(), (std::vector<int64_t>{1600, 2, 1, 1}));
    const std::vector<float>& v = silent.values();
    // Samples are the innermost extent: values 0 to 1599 are the first channel and 1600 to 3199
    // the second. Equal latents must give equal channels exactly, so neither may influence the
    // other.
    EXPECT_TRUE(std::equal(v.begin(), v.begin() + 1600, v.begin() + 1600));
}

// Waveforms of another layout or of a length that is not a multiple of 800, and latents of another
// layout, are refused with a message; a failed graph run gives nothing and still reports its time.
TEST(MiniMaxH3AudioVAE, RefusalsAndFailedRuns) {
    FilledRunner f;
    // The empty shape stands for an empty tensor. {1600, 1, 2, 2} is ambiguous, with 2 on both
    // extents that may hold the channels, and {1600, 1, 2, 1, 1} is refused for its rank although
    // the added extents are 1. {1599, 1, 2} and {1, 1, 2} have the right layout but no multiple of
    // 800 samples.
    for (const std::vector<int64_t>& shape : std::vector<std::vector<int64_t>>{
             {}, {1600}, {1600, 2}, {1600, 2, 1}, {1600, 1, 3}, {1600, 1, 2, 2}, {1599, 1, 2}, {1, 1, 2},
             {1600, 1, 2, 1, 1}}) {
        SCOPED_TRACE(shape.size());
        // A fresh capture for each shape, so the count of 1 below belongs to this case alone.
        LogCapture log;
        const sd::Tensor<float> wave = shape.empty() ? sd::Tensor<float>() : filled(shape, 1.0);
        EXPECT_TRUE(f.vae->encode(1, wave).empty());
        EXPECT_EQ(log.count("minimax_h3_audio_vae: cannot encode this waveform; expected [samples, 1, 2] with a "
                            "positive multiple of 800 samples",
                            SD_LOG_ERROR),
                  1);
    }
    // The cases cover a single channel, 16 latent values in place of 32, a batch of two and
    // swapped channel and latent extents. {2, 2, 32, 1} is missing because decode accepts a
    // trailing 1; a fifth extent is refused.
    for (const std::vector<int64_t>& shape : std::vector<std::vector<int64_t>>{
             {}, {2, 2}, {2, 1, 32}, {2, 2, 16}, {2, 2, 32, 2}, {2, 32, 2}, {2, 2, 32, 1, 1}}) {
        LogCapture log;
        const sd::Tensor<float> latent = shape.empty() ? sd::Tensor<float>() : filled(shape, 1.0);
        EXPECT_TRUE(f.vae->decode(1, latent).empty());
        EXPECT_EQ(log.count("minimax_h3_audio_vae: cannot decode this latent; expected [frames, 2, 32]",
                            SD_LOG_ERROR),
                  1);
    }
    // Makes the preparation step fail from here on. It stays set for this runner, so the block
    // comes last.
    f.manager->prepare_ok = false;
    LogCapture log;
    // Both shapes are valid, one frame and 800 samples, so the empty results come from the failed
    // run and not from the layout checks.
    EXPECT_TRUE(f.vae->decode(1, filled({1, 2, 32}, 1.0)).empty());
    EXPECT_TRUE(f.vae->encode(1, filled({800, 1, 2}, 1.0)).empty());
    // The completion line is logged once for each call even though the run failed, so it cannot be
    // read as a sign of success.
    EXPECT_EQ(log.count("MiniMax-H3 audio VAE decode completed, taking ", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("MiniMax-H3 audio VAE encode completed, taking ", SD_LOG_INFO), 1);
}

}  // namespace minimax_h3_audio_vae_test
