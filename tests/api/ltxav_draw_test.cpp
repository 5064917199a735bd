// The LTX audio-video family end to end through the library's generate_video (the engine program
// asks for no videos): a small audio-video network (128 latent channels, video 64 wide and audio 32
// wide in two gated heads each, both text connectors with registers, two joint blocks) in the
// published tensor names, a one-layer Gemma 3 text model 64 wide with the split text projection
// (a 40-wide video and a 32-wide audio context) and the character-level tokenizer.json of the test
// data, and the small LTX autoencoder of the autoencoder tests. Nine frames at 64x64 in two steps
// come back with their frame rate and, as the set has no audio autoencoder, without a
// sound track. The files are written into the process folder and deleted afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "support/block_test_util.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/ltxav_model_set.h"
#include "support/temp_dir.h"

namespace {

using namespace ltxav_set;

TEST(LTXAVDraw, TextToVideoNineFramesAtSixtyFourWithoutSound) {
    const SetFiles files;
    sd_ctx_params_t cp = files.context_params();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    ASSERT_NE(ctx, nullptr) << log.problems();
    EXPECT_STREQ(sd_get_model_version_name(ctx), "LTXAV");
    EXPECT_TRUE(sd_ctx_supports_video_generation(ctx));
    EXPECT_TRUE(log.contains("ltxav: num_layers = 2, hidden_size = 64, num_attention_heads = 2, audio_hidden_size = "
                             "32, audio_num_attention_heads = 2"));

    sd_vid_gen_params_t p = sd_test::small_video_request("sea waves at dusk", "fog", 9, 24, 3.0f, 11);
    sd_image_t* frames    = nullptr;
    sd_audio_t* audio     = nullptr;
    int count = 0, audio_count = -1, fps = 0;
    ASSERT_TRUE(generate_video(ctx, &p, &frames, &count, &audio, &audio_count, &fps)) << log.problems();
    EXPECT_EQ(count, 9);
    EXPECT_EQ(fps, 24);
    EXPECT_EQ(audio, nullptr);  // silent: no audio decoder in this set
    EXPECT_EQ(audio_count, 0);
    sd_test::expect_video_frames(p, frames, count);
    free_sd_images(frames, count);

    // A start picture conditions the first frame and the clip still draws.
    std::vector<uint8_t> pixels(64 * 64 * 3, 128);
    p.init_image = {64, 64, 3, pixels.data()};
    ASSERT_TRUE(generate_video(ctx, &p, &frames, &count, &audio, &audio_count, &fps)) << log.problems();
    EXPECT_EQ(count, 9);
    sd_test::expect_video_frames(p, frames, count);
    free_sd_images(frames, count);
    free_sd_ctx(ctx);
}

}  // namespace
