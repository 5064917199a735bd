// The end-to-end tests of the video kinds: model-file entries of the small sets (storage types,
// a T5-kind encoder from its own block tree) and one run of generate_video through the library
// interface checked frame by frame.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "model/te/t5.h"
#include "pictures.h"
#include "support/block_test_util.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"

namespace sd_test {

// Matrices whose rows split into Q8_0 blocks take it, other matrices F16, vectors F32.
inline ggml_type video_set_type(const std::vector<int64_t>& ne) {
    if (ne.size() < 2) return GGML_TYPE_F32;
    return ne[0] % ggml_blck_size(GGML_TYPE_Q8_0) == 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
}

// A T5-kind encoder of configuration c from its own block tree, its tables (embedding, relative
// positions) in F16 and the rest by video_set_type.
inline std::vector<sd1_set::TensorSpec> t5_encoder_tensors(const T5Config& c) {
    T5 model(c);
    bt::CtxHolder holder(true, size_t{16} << 20);
    model.init(holder.ctx, {}, "");
    std::map<std::string, ggml_tensor*> tensors;
    model.collect_param_tensors(tensors, "");
    std::vector<sd1_set::TensorSpec> out;
    for (const auto& [name, tensor] : tensors) {
        std::vector<int64_t> ne = bt::extents(tensor);
        const bool table = name.find("relative_attention_bias") != std::string::npos || name == "shared.weight";
        out.push_back({name, ne, table && ne.size() >= 2 ? GGML_TYPE_F16 : video_set_type(ne)});
    }
    return out;
}

// Draws `p` on `ctx` and expects its frames at its frame rate without a sound track, each as
// expect_video_frames checks it; each frame is written as a PNG file `stem`-i.png into `dir` and
// deleted again. A failed drawing reports the warnings and errors of `log`.
inline void draw_video(sd_ctx_t* ctx, const sd_vid_gen_params_t& p, const LogCapture& log,
                       const std::filesystem::path& dir, const std::string& stem) {
    sd_image_t* frames = nullptr;
    sd_audio_t* audio  = nullptr;
    int count = 0, audio_count = -1, fps = 0;
    ASSERT_TRUE(generate_video(ctx, &p, &frames, &count, &audio, &audio_count, &fps)) << log.problems();
    EXPECT_EQ(count, p.video_frames);
    EXPECT_EQ(fps, p.fps);
    EXPECT_EQ(audio, nullptr);
    EXPECT_EQ(audio_count, 0);
    expect_video_frames(p, frames, count);
    for (int i = 0; i < count; ++i) {
        const std::string png = (dir / (stem + "-" + std::to_string(i) + ".png")).string();
        EXPECT_TRUE(write_png(png, frames[i]));
        EXPECT_GT(std::filesystem::file_size(png), 0u);
        std::filesystem::remove(png);
    }
    free_sd_images(frames, count);
}

}  // namespace sd_test
