// The LTX audio-video family end to end with the hires pass through the library's generate_video:
// the small audio-video set of the draw test with a reduced audio autoencoder (bandwidth extension
// to 48 kHz) and a latent upsampler doubling the size. Nine frames drawn at 32x32 are upscaled in
// the latent, refined and decoded at 64x64 with a 48 kHz stereo sound track as long as the clip;
// the frames are written as PNG files and the track as a 16-bit PCM WAV file that `sox --i`
// reads back. The files are written into the process folder and deleted afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "pictures.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/ltxav_model_set.h"
#include "support/temp_dir.h"

namespace {

void put_le(std::ofstream& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Interleaved float samples in [−1, 1] as a 16-bit PCM WAV file.
bool write_pcm16_wav(const std::string& path, const sd_audio_t& audio) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const uint64_t values  = audio.samples * audio.channels;
    const uint32_t data    = static_cast<uint32_t>(values * 2);
    const uint32_t block   = audio.channels * 2;
    out.write("RIFF", 4);
    put_le(out, 36 + data, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, audio.channels, 2);
    put_le(out, audio.sample_rate, 4);
    put_le(out, audio.sample_rate * block, 4);
    put_le(out, block, 2);
    put_le(out, 16, 2);
    out.write("data", 4);
    put_le(out, data, 4);
    for (uint64_t i = 0; i < values; ++i) {
        const float v = std::clamp(audio.data[i], -1.0f, 1.0f);
        put_le(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767.0f))), 2);
    }
    return out.good();
}

std::string command_output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string text;
    std::array<char, 256> chunk{};
    while (fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) text += chunk.data();
    return text;
}

TEST(LTXAVHiresDraw, UpscalesRefinesAndDecodesFramesWithAStereoTrack) {
    const auto& dir = sd_test::process_dir();
    ltxav_set::SetFiles files;
    const std::string audio_vae =
        files.add("ltx-audio-vae-small.safetensors", ltxav_set::audio_autoencoder_tensors(), 4);
    const std::string upsampler = files.add("ltx-upsampler-x2.safetensors", ltxav_set::latent_upsampler_tensors(), 5);
    sd_ctx_params_t cp          = files.context_params();
    cp.audio_vae_path           = audio_vae.c_str();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    ASSERT_NE(ctx, nullptr) << log.problems();
    EXPECT_STREQ(sd_get_model_version_name(ctx), "LTXAV");

    sd_vid_gen_params_t p = sd_test::small_video_request("sea waves at dusk", "fog", 9, 24, 3.0f, 11);
    p.width                           = 32;
    p.height                          = 32;
    p.hires_params.enabled            = true;
    p.hires_params.upscaler           = SD_HIRES_UPSCALER_MODEL;
    p.hires_params.model_path         = upsampler.c_str();
    p.hires_params.denoising_strength = 0.5f;
    sd_image_t* frames = nullptr;
    sd_audio_t* audio  = nullptr;
    int count = 0, audio_count = -1, fps = 0;
    ASSERT_TRUE(generate_video(ctx, &p, &frames, &count, &audio, &audio_count, &fps)) << log.problems();
    EXPECT_TRUE(log.contains("LTX latent spatial upscale completed"));
    EXPECT_TRUE(log.contains("sampling(latent upscale) completed"));
    EXPECT_EQ(count, 9);
    EXPECT_EQ(fps, 24);
    sd_vid_gen_params_t upscaled = p;
    upscaled.width               = 64;
    upscaled.height              = 64;
    sd_test::expect_video_frames(upscaled, frames, count);
    for (int i = 0; i < count; ++i) {
        const std::string png = (dir / ("ltxav-hires-" + std::to_string(i) + ".png")).string();
        EXPECT_TRUE(write_png(png, frames[i]));
        EXPECT_GT(std::filesystem::file_size(png), 0u);
        std::filesystem::remove(png);
    }
    free_sd_images(frames, count);

    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio_count, 1);
    EXPECT_EQ(audio->sample_rate, 48000u);
    EXPECT_EQ(audio->channels, 2u);
    // About as long as the nine frames at 24 per second.
    const double seconds = static_cast<double>(audio->samples) / audio->sample_rate;
    EXPECT_GT(seconds, 0.2);
    EXPECT_LT(seconds, 0.6);
    bool finite = true, silent = true;
    for (uint64_t i = 0; i < audio->samples * audio->channels; ++i) {
        finite = finite && std::isfinite(audio->data[i]);
        silent = silent && audio->data[i] == 0.0f;
    }
    EXPECT_TRUE(finite);
    EXPECT_FALSE(silent);
    const std::string wav = (dir / "ltxav-hires.wav").string();
    ASSERT_TRUE(write_pcm16_wav(wav, *audio));
    const uint64_t samples = audio->samples;
    free_sd_audio(audio);
    free_sd_ctx(ctx);

    if (!std::filesystem::exists("/usr/bin/sox")) {
        std::filesystem::remove(wav);
        GTEST_SKIP() << "sox is not installed";
    }
    const std::string info = command_output("/usr/bin/sox --i '" + wav + "' 2>&1");
    std::filesystem::remove(wav);
    EXPECT_NE(info.find("Channels       : 2"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
    EXPECT_NE(info.find("Precision      : 16-bit"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Encoding: 16-bit Signed Integer PCM"), std::string::npos) << info;
    EXPECT_NE(info.find(std::to_string(samples) + " samples"), std::string::npos) << info;
}

}  // namespace
