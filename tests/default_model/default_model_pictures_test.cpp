// Pictures of the default models judged by what they show, measured on the PNG files as written
// and read back by the engine program's picture code: a table of prompts (the object's colour in
// the region the prompt puts it, the background's in the corners) over the same seeds for every
// row, another seed (another picture of the same scene), inpainting (the masked region takes the
// prompt's colour, the rest stays), image-to-image at strength 0.3 (the layout stays) and the
// upscaler (its x4 picture, shrunk back, is its input). The judging mirrors
// tools/default_model/evaluate.py, which scores trained models the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "pictures.h"
#include "support/temp_dir.h"

namespace {

// The scene set's palette (tools/default_model/scenes.py).
enum Colour { red, green, blue, yellow, white, black };
constexpr std::array<std::array<int, 3>, 6> kPalette{{
    {220, 30, 30}, {30, 170, 50}, {30, 60, 220}, {240, 220, 30}, {245, 245, 245}, {15, 15, 15}}};
constexpr const char* kColourNames[] = {"red", "green", "blue", "yellow", "white", "black"};

// A picture as read back from its PNG file: RGB, rows from the top.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;

    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

int nearest_colour(const uint8_t* p) {
    int best = 0;
    long best_d = -1;
    for (int c = 0; c < 6; ++c) {
        long d = 0;
        for (int k = 0; k < 3; ++k) d += long(p[k] - kPalette[c][k]) * (p[k] - kPalette[c][k]);
        if (best_d < 0 || d < best_d) best_d = d, best = c;
    }
    return best;
}

// Share of the pixels of [x0, x1) x [y0, y1) whose nearest palette colour is `colour`.
double share(const Picture& p, int x0, int y0, int x1, int y1, Colour colour) {
    int hits = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) hits += nearest_colour(p.at(x, y)) == colour;
    return double(hits) / double((x1 - x0) * (y1 - y0));
}

// Places of the prompts: the object's centre as a fraction of the picture.
struct Place {
    const char* words;
    double x, y;
};
constexpr Place kLeft{"at the left", 0.27, 0.5}, kRight{"at the right", 0.73, 0.5}, kTop{"at the top", 0.5, 0.27},
    kBottom{"at the bottom", 0.5, 0.73}, kCentre{"in the centre", 0.5, 0.5}, kTopLeft{"at the top left", 0.27, 0.27},
    kTopRight{"at the top right", 0.73, 0.27}, kBottomLeft{"at the bottom left", 0.27, 0.73};

// Share of the object's region (10 x 10 pixels at the place's centre) in `colour`.
double region_share(const Picture& p, const Place& place, Colour colour) {
    const int x = int(place.x * p.width), y = int(place.y * p.height);
    return share(p, x - 5, y - 5, x + 5, y + 5, colour);
}

// Share of the 8 x 8 corners in `colour`, leaving out the corner the object sits in.
double corner_share(const Picture& p, const Place& place, Colour colour) {
    double sum = 0;
    int n      = 0;
    for (int top = 0; top < 2; ++top)
        for (int left = 0; left < 2; ++left) {
            if (place.y != 0.5 && place.x != 0.5 && (place.y < 0.5) == bool(top) && (place.x < 0.5) == bool(left))
                continue;
            const int x0 = left ? 0 : p.width - 8, y0 = top ? 0 : p.height - 8;
            sum += share(p, x0, y0, x0 + 8, y0 + 8, colour);
            ++n;
        }
    return sum / n;
}

// Mean absolute difference in levels over [x0, x1) x [y0, y1), every channel.
double mean_difference(const Picture& a, const Picture& b, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int k = 0; k < 3; ++k) sum += std::abs(int(a.at(x, y)[k]) - int(b.at(x, y)[k]));
    return sum / double((x1 - x0) * (y1 - y0) * 3);
}

// A picture of plain colour `ground` with a square of colour `object` over [x0, x1) x [y0, y1).
Picture scene_picture(Colour ground, Colour object, int x0, int y0, int x1, int y1) {
    Picture p{64, 64, std::vector<uint8_t>(64 * 64 * 3)};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const Colour c = (x >= x0 && x < x1 && y >= y0 && y < y1) ? object : ground;
            for (int k = 0; k < 3; ++k) p.rgb[(y * 64 + x) * 3 + k] = uint8_t(kPalette[c][k]);
        }
    return p;
}

sd_image_t as_image(Picture& p, int channels = 3) {
    return sd_image_t{uint32_t(p.width), uint32_t(p.height), uint32_t(channels), p.rgb.data()};
}

class DefaultModelPicturesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string model = std::string(SD_DEFAULT_MODELS_DIR) + "/drelm-default-sd1.safetensors";
        sd_ctx_params_t p;
        sd_ctx_params_init(&p);
        p.model_path       = model.c_str();
        p.n_threads        = 1;
        p.auto_fit         = false;
        p.rng_type         = CPU_RNG;
        p.sampler_rng_type = CPU_RNG;
        ctx_               = new_sd_ctx(&p);
    }
    static void TearDownTestSuite() {
        free_sd_ctx(ctx_);
        ctx_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(ctx_, nullptr);
        dir_ = sd_test::temp_dir("default-pictures");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The picture through a PNG file: written as the engine program writes its results, read back.
    Picture through_png(const sd_image_t& image) {
        const std::string path = (dir_ / ("picture-" + std::to_string(files_++) + ".png")).string();
        EXPECT_TRUE(write_png(path, image));
        LoadedPicture loaded;
        EXPECT_TRUE(load_picture(path, 3, loaded));
        Picture out{loaded.width(), loaded.height(), {}};
        const sd_image_t view = loaded.image();
        out.rgb.assign(view.data, view.data + size_t(view.width) * view.height * 3);
        return out;
    }

    // Pictures of seeds seed .. seed + count - 1 drawn in one request (the prompt is encoded once;
    // each picture has its own seed's noise, as if drawn alone) with method_ (Euler) over steps_ (8)
    // steps, guidance 7 against the empty prompt; optionally from an initial picture (strength) and a mask (white:
    // drawn anew).
    std::vector<Picture> draw_seeds(const std::string& prompt, int64_t seed, int count, Picture* init = nullptr,
                                    float strength = 0.75f, Picture* mask = nullptr) {
        sd_img_gen_params_t r;
        sd_img_gen_params_init(&r);
        r.prompt                         = prompt.c_str();
        r.negative_prompt                = "";
        r.width                          = 64;
        r.height                         = 64;
        r.seed                           = seed;
        r.batch_count                    = count;
        r.sample_params.sample_steps     = steps_;
        r.sample_params.sample_method    = method_;
        r.sample_params.guidance.txt_cfg = 7.0f;
        if (init) {
            r.init_image = as_image(*init);
            r.strength   = strength;
        }
        std::vector<uint8_t> mask_gray;
        if (mask) {
            for (size_t i = 0; i < mask->rgb.size(); i += 3) mask_gray.push_back(mask->rgb[i]);
            r.mask_image = sd_image_t{uint32_t(mask->width), uint32_t(mask->height), 1, mask_gray.data()};
        }
        sd_image_t* images = nullptr;
        int drawn          = 0;
        EXPECT_TRUE(generate_image(ctx_, &r, &images, &drawn)) << prompt;
        EXPECT_EQ(drawn, count) << prompt;
        std::vector<Picture> out;
        for (int i = 0; i < drawn; ++i) out.push_back(through_png(images[i]));
        free_sd_images(images, drawn);
        out.resize(size_t(count));
        return out;
    }

    Picture draw(const std::string& prompt, int64_t seed, Picture* init = nullptr, float strength = 0.75f,
                 Picture* mask = nullptr) {
        return draw_seeds(prompt, seed, 1, init, strength, mask).front();
    }

    static sd_ctx_t* ctx_;
    std::filesystem::path dir_;
    int files_              = 0;
    sample_method_t method_ = EULER_SAMPLE_METHOD;
    int steps_              = 8;
};

sd_ctx_t* DefaultModelPicturesTest::ctx_ = nullptr;

struct PromptRow {
    Colour object;
    const char* shape;
    Place place;
    Colour ground;
};

// Every colour as object and as background; shapes and places of every kind.
const PromptRow kPromptRows[] = {
    {red, "circle", kLeft, blue},          {yellow, "star", kTopLeft, green},
    {blue, "square", kRight, white},       {green, "triangle", kBottom, red},
    {white, "circle", kCentre, black},     {black, "square", kTop, yellow},
    {blue, "circle", kTopRight, yellow},   {white, "square", kBottomLeft, green},
};
// The same seeds for every row, consecutive so that a row is drawn in one request.
constexpr int64_t kSeeds[] = {1, 2, 3};
constexpr int kSeedCount   = int(std::size(kSeeds));
static_assert(kSeeds[1] == kSeeds[0] + 1 && kSeeds[2] == kSeeds[0] + 2 && kSeedCount == 3);

std::string prompt_of(const PromptRow& row) {
    return std::string("a big ") + kColourNames[row.object] + " " + row.shape + " " + row.place.words + " on a " +
           kColourNames[row.ground] + " background";
}

TEST_F(DefaultModelPicturesTest, ObjectColourFillsItsPlaceAndBackgroundColourTheCorners) {
    for (const PromptRow& row : kPromptRows) {
        const std::string prompt        = prompt_of(row);
        const std::vector<Picture> pics = draw_seeds(prompt, kSeeds[0], kSeedCount);
        for (int i = 0; i < kSeedCount; ++i) {
            SCOPED_TRACE(prompt + " | seed " + std::to_string(kSeeds[i]));
            const Picture& p = pics[size_t(i)];
            ASSERT_EQ(p.width, 64);
            ASSERT_EQ(p.height, 64);
            EXPECT_GE(region_share(p, row.place, row.object), 0.5);
            EXPECT_GE(corner_share(p, row.place, row.ground), 0.75);
        }
    }
}

// The multistep methods at 20 steps draw what Euler draws: the same palette colour at (nearly) every
// pixel, for every seed.
TEST_F(DefaultModelPicturesTest, MultistepMethodsDrawWhatEulerDraws) {
    const std::string prompt = prompt_of({red, "circle", kLeft, blue});
    steps_                   = 20;
    const std::vector<Picture> euler = draw_seeds(prompt, kSeeds[0], kSeedCount);
    for (sample_method_t m : {IPNDM_SAMPLE_METHOD, IPNDM_V_SAMPLE_METHOD, LMS_SAMPLE_METHOD}) {
        method_                         = m;
        const std::vector<Picture> pics = draw_seeds(prompt, kSeeds[0], kSeedCount);
        for (int i = 0; i < kSeedCount; ++i) {
            SCOPED_TRACE(std::string(sd_sample_method_name(m)) + " | seed " + std::to_string(kSeeds[i]));
            const Picture &p = pics[size_t(i)], &e = euler[size_t(i)];
            ASSERT_EQ(p.rgb.size(), e.rgb.size());
            int same = 0;
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) same += nearest_colour(p.at(x, y)) == nearest_colour(e.at(x, y));
            EXPECT_GE(double(same) / (p.width * p.height), 0.95);
        }
    }
}

TEST_F(DefaultModelPicturesTest, AnotherSeedDrawsAnotherPictureOfTheSameScene) {
    const PromptRow row{red, "circle", kLeft, blue};
    const std::vector<Picture> batch = draw_seeds(prompt_of(row), 1, 2);
    const Picture a = draw(prompt_of(row), 1), b = draw(prompt_of(row), 2);
    ASSERT_EQ(a.rgb.size(), b.rgb.size());
    // A picture of a batch is the picture of its seed drawn alone.
    EXPECT_EQ(batch[0].rgb, a.rgb);
    EXPECT_EQ(batch[1].rgb, b.rgb);
    EXPECT_GT(mean_difference(a, b, 0, 0, 64, 64), 0.5);
    for (const Picture* p : {&a, &b}) {
        EXPECT_GE(region_share(*p, row.place, row.object), 0.5);
        EXPECT_GE(corner_share(*p, row.place, row.ground), 0.75);
    }
}

TEST_F(DefaultModelPicturesTest, InpaintingRepaintsTheMaskedRegionInThePromptsColourAndKeepsTheRest) {
    // A red square at the left on blue; the mask covers the square's 8 x 8 blocks and a margin.
    Picture init       = scene_picture(blue, red, 8, 24, 32, 40);
    Picture mask       = scene_picture(black, white, 0, 16, 32, 48);
    const Place& place = kLeft;
    const std::vector<Picture> pics =
        draw_seeds("a big green square at the left on a blue background", kSeeds[0], kSeedCount, &init, 1.0f, &mask);
    for (int i = 0; i < kSeedCount; ++i) {
        SCOPED_TRACE("seed " + std::to_string(kSeeds[i]));
        const Picture& out = pics[size_t(i)];
        ASSERT_EQ(out.width, 64);
        EXPECT_GE(region_share(out, place, green), 0.5);
        EXPECT_LT(region_share(out, place, red), 0.1);
        // Outside the mask: the initial picture within a level or two.
        EXPECT_LE(mean_difference(out, init, 32, 0, 64, 64), 2.0);
        EXPECT_LE(mean_difference(out, init, 0, 0, 32, 16), 2.0);
        EXPECT_LE(mean_difference(out, init, 0, 48, 32, 64), 2.0);
    }
}

TEST_F(DefaultModelPicturesTest, ImageToImageAtStrengthPointThreeKeepsTheLayout) {
    // A yellow square at the top left on green, drawn over with the empty prompt, which leaves the
    // layout to the picture: at strength 0.3 nearly every 8 x 8 block keeps its colour (the square
    // may lose a block at its edge, not its place); at strength 1 the picture is another one.
    Picture init      = scene_picture(green, yellow, 8, 8, 32, 32);
    auto kept_blocks  = [&](const Picture& out) {
        int kept = 0;
        for (int by = 0; by < 8; ++by)
            for (int bx = 0; bx < 8; ++bx)
                kept += nearest_colour(out.at(bx * 8 + 4, by * 8 + 4)) == nearest_colour(init.at(bx * 8 + 4, by * 8 + 4));
        return kept;
    };
    const std::vector<Picture> pics = draw_seeds("", kSeeds[0], kSeedCount, &init, 0.3f);
    for (int i = 0; i < kSeedCount; ++i) {
        SCOPED_TRACE("seed " + std::to_string(kSeeds[i]));
        const Picture& out = pics[size_t(i)];
        ASSERT_EQ(out.width, 64);
        EXPECT_GE(kept_blocks(out), 56) << "of 64 blocks";
        EXPECT_GE(share(out, 16, 16, 24, 24, yellow), 0.5) << "the square's middle block";
    }
    const Picture anew = draw("", kSeeds[0], &init, 1.0f);
    ASSERT_EQ(anew.width, 64);
    EXPECT_LT(kept_blocks(anew), 48);
}

TEST_F(DefaultModelPicturesTest, UpscalersPictureShrunkBackIsItsInput) {
    upscaler_ctx_t* up = new_upscaler_ctx((std::string(SD_DEFAULT_MODELS_DIR) + "/drelm-default-esrgan.safetensors").c_str(),
                                          false, 2, 0, nullptr, nullptr);
    ASSERT_NE(up, nullptr);
    ASSERT_EQ(get_upscale_factor(up), 4);
    // A drawn picture and a made one with smooth gradients and a disc with soft edges.
    Picture drawn = draw(prompt_of(kPromptRows[1]), 1);
    Picture made{64, 64, std::vector<uint8_t>(64 * 64 * 3)};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const double d = std::hypot(x - 30.5, y - 34.0), inside = std::clamp(18.0 - d, 0.0, 1.0);
            uint8_t* px    = &made.rgb[(y * 64 + x) * 3];
            px[0]          = uint8_t(std::lround(4 * x * (1 - inside) + 240 * inside));
            px[1]          = uint8_t(std::lround(4 * y * (1 - inside) + 20 * inside));
            px[2]          = uint8_t(std::lround(128 * (1 - inside) + 60 * inside));
        }
    for (Picture* input : {&drawn, &made}) {
        ASSERT_EQ(input->width, 64);
        sd_image_t* result = nullptr;
        int count          = 0;
        ASSERT_TRUE(upscale(up, as_image(*input), 4, &result, &count));
        ASSERT_EQ(count, 1);
        const Picture big = through_png(result[0]);
        free_sd_images(result, count);
        ASSERT_EQ(big.width, 256);
        ASSERT_EQ(big.height, 256);
        // Shrunk back by 4 x 4 box means.
        Picture small{64, 64, std::vector<uint8_t>(64 * 64 * 3)};
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                for (int k = 0; k < 3; ++k) {
                    int sum = 0;
                    for (int dy = 0; dy < 4; ++dy)
                        for (int dx = 0; dx < 4; ++dx) sum += big.at(x * 4 + dx, y * 4 + dy)[k];
                    small.rgb[(y * 64 + x) * 3 + k] = uint8_t((sum + 8) / 16);
                }
        EXPECT_LE(mean_difference(small, *input, 0, 0, 64, 64), 1.0);
        int worst = 0;
        for (size_t i = 0; i < small.rgb.size(); ++i) worst = std::max(worst, std::abs(small.rgb[i] - input->rgb[i]));
        EXPECT_LE(worst, 6);
    }
    free_upscaler_ctx(up);
}

}  // namespace
