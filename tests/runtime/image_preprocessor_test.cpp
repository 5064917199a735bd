/*
 * Drives the picture preprocessor from rule text to finished pixels. The constructor parses the
 * rules, and prepare_inputs then resolves the options for each picture, works out crop, resize and
 * padding, and points the request's descriptors at new pixels. Results are observed in two ways:
 * through the changed request, and through log lines, which carry the computed geometry on success
 * and the reason on failure. A LogCapture therefore has to exist before the preprocessor whose
 * messages it should see. An instance prepares inputs once, and the tests keep it in scope while
 * they read the prepared pixels.
 */
#include "runtime/image_preprocessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using sd::ImagePreprocessor;

// A picture with its own pixels: channel c of (x, y) is (x * 7 + y * 13 + c * 50) & 0xFF unless filled.
struct Picture {
    uint32_t w, h, c;
    std::vector<uint8_t> px;
    // The size is widened to size_t before multiplying, so the product is not formed in 32 bits.
    Picture(uint32_t w_, uint32_t h_, uint32_t c_) : w(w_), h(h_), c(c_), px(size_t(w_) * h_ * c_) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t k = 0; k < c; ++k) at(x, y, k) = static_cast<uint8_t>((x * 7 + y * 13 + k * 50) & 0xFF);
    }
    uint8_t& at(uint32_t x, uint32_t y, uint32_t k) { return px[(size_t(y) * w + x) * c + k]; }
    // The descriptor borrows px, so the Picture has to outlive each request that holds it, and px
    // must not be resized meanwhile.
    sd_image_t image() { return sd_image_t{w, h, c, px.data()}; }
};

// Uses the same interleaved layout as Picture::at, but takes width and channel count from the
// descriptor, so it also reads prepared pictures whose size has changed.
uint8_t sample(const sd_image_t& img, uint32_t x, uint32_t y, uint32_t k) {
    return img.data[(size_t(y) * img.width + x) * img.channel + k];
}

// Zeroing leaves pictures that a test does not set with null data and zero counts, which the
// preprocessor treats as absent. Without it, prepare_inputs would read indeterminate pointers.
sd_img_gen_params_t request() {
    sd_img_gen_params_t p;
    std::memset(&p, 0, sizeof(p));
    return p;
}

// Error lines of the preprocessor, without the "image preprocessing: " prefix.
std::vector<std::string> errors(const LogCapture& log) {
    std::vector<std::string> out;
    const std::string prefix = "image preprocessing: ";
    for (const auto& l : log.lines()) {
        // The prefix is searched for anywhere in the line, so text that the logger puts in front
        // of it does not disturb the exact comparisons.
        size_t at = l.text.find(prefix);
        if (l.level == SD_LOG_ERROR && at != std::string::npos) {
            std::string m = l.text.substr(at + prefix.size());
            if (!m.empty() && m.back() == '\n') m.pop_back();
            out.push_back(m);
        }
    }
    return out;
}

std::vector<std::string> info_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
        // The trailing space matters: it keeps the search from matching the word "preprocessing"
        // in the common prefix, so the result starts at the geometry report itself.
        size_t at = l.text.find("preprocess ");
        if (l.level == SD_LOG_INFO && at != std::string::npos) {
            std::string m = l.text.substr(at);
            if (!m.empty() && m.back() == '\n') m.pop_back();
            out.push_back(m);
        }
    }
    return out;
}

// Each text is parsed by a new preprocessor and must give either no error or exactly the one
// listed. Null or blank text means no rules and is accepted, while a trailing semicolon makes an
// empty rule and is refused. A rule needs a target and at least one further option, and width and
// height must come together. Spaces around keys and values are ignored when matching, but messages
// quote the option as written, which explains the double space before "=crop".
TEST(ImagePreprocessorTest, RuleParsingTable) {
    struct Case {
        const char* rules_text;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {nullptr, ""},
        {"   ", ""},
        {" target = init , mode = crop ", ""},
        {"target=ref,index=2,width=64,height=32;target=id,filter=lanczos", ""},
        {"target=init,pad_color=#A0b1C2d3", ""},
        {"target=init,antialias=true", ""},
        {"target=init", "invalid target, index, or incomplete dimensions: target=init"},
        {"target=init,index=0,mode=crop", "invalid target, index, or incomplete dimensions: target=init,index=0,mode=crop"},
        {"target=init,width=256", "invalid target, index, or incomplete dimensions: target=init,width=256"},
        {"mode=crop", "invalid target, index, or incomplete dimensions: mode=crop"},
        {"target=init,mode=crop;", "empty rule"},
        {"target=init,mode=crop,mode=none", "invalid or duplicate option: mode=none"},
        {"target=init,target=mask,mode=crop", "invalid or duplicate option: target=mask"},
        {"target=init,modecrop", "expected key=value: modecrop"},
        {"target=init,,mode=crop", "expected key=value: "},
        {"target=init, =crop", "invalid or duplicate option:  =crop"},
        {"target=init,size=4", "invalid or duplicate option: size=4"},
        {"target=sky,mode=crop", "invalid or duplicate option: target=sky"},
        {"target=init,Mode=crop", "invalid or duplicate option: Mode=crop"},
        {"target=ref,index=-1,mode=crop", "invalid or duplicate option: index=-1"},
        {"target=init,width=0,height=5", "invalid or duplicate option: width=0"},
        {"target=init,mode=zoom", "invalid or duplicate option: mode=zoom"},
        {"target=init,pad_color=#fffff", "invalid or duplicate option: pad_color=#fffff"},
        {"target=init,pad_color=ffffff", "invalid or duplicate option: pad_color=ffffff"},
        {"target=init,pad_color=#ggffff", "invalid or duplicate option: pad_color=#ggffff"},
        {"target=init,canny=yes", "invalid or duplicate option: canny=yes"},
        {"target=init,antialias=true,filter=nearest", "antialias requires bilinear, bicubic, or lanczos"},
        // Resolved over rules: the filter of one rule and the antialias of another.
        {"target=mask,filter=nearest-exact;target=mask,antialias=true", "antialias requires bilinear, bicubic, or lanczos"},
        // The first error ends parsing.
        {"target=init,modecrop;target=mask", "expected key=value: modecrop"},
    };
    for (const Case& c : cases) {
        // Created before the preprocessor, because parsing happens in the constructor and its
        // errors would otherwise be missed.
        LogCapture log;
        ImagePreprocessor pre(c.rules_text);
        const std::vector<std::string> errs = errors(log);
        if (c.error.empty()) {
            // The null case is replaced by a word, since streaming a null char pointer is not
            // allowed. The failing cases below have text and need no such guard.
            EXPECT_TRUE(pre.valid()) << (c.rules_text ? c.rules_text : "null");
            EXPECT_TRUE(errs.empty()) << (c.rules_text ? c.rules_text : "null") << ": " << (errs.empty() ? "" : errs[0]);
        } else {
            EXPECT_FALSE(pre.valid()) << c.rules_text;
            // Comparing the whole list also proves that nothing is reported after the first error.
            EXPECT_EQ(errs, std::vector<std::string>{c.error}) << c.rules_text;
        }
    }
}

// Options are merged key by key. Among rules without an index the later one wins, so lanczos
// replaces bilinear while anchor=top survives from the earlier rule. A rule with a matching index
// wins over both even though it is written first, so picture 1 gets bicubic but still inherits the
// anchor.
TEST(ImagePreprocessorTest, OptionResolutionOrder) {
    ImagePreprocessor pre(
        "target=ref,index=1,filter=bicubic;target=ref,filter=bilinear,anchor=top;target=ref,filter=lanczos");
    ASSERT_TRUE(pre.valid());
    EXPECT_EQ(pre.resolve_options(sd::ImageTarget::Ref, 0),
              (sd::ImageOptions{{"anchor", "top"}, {"filter", "lanczos"}}));
    EXPECT_EQ(pre.resolve_options(sd::ImageTarget::Ref, 1),
              (sd::ImageOptions{{"anchor", "top"}, {"filter", "bicubic"}}));
    EXPECT_TRUE(pre.resolve_options(sd::ImageTarget::Init, 0).empty());
}

// With no rules, the largest centred area with the target's aspect ratio is cut out and resized.
// For a square target, 1024 x 768 gives a 768 x 768 crop at x = (1024 - 768) / 2 = 128.
TEST(ImagePreprocessorTest, DefaultRulesCropCentrallyAndResize) {
    Picture init(1024, 768, 3);
    LogCapture log;
    ImagePreprocessor pre(nullptr);
    sd_img_gen_params_t p = request();
    p.init_image          = init.image();
    ASSERT_TRUE(pre.prepare_inputs(p, 512, 512));
    EXPECT_EQ(info_lines(log), std::vector<std::string>{
                                   "preprocess init[0]: 1024x768 crop=(128,0,768,768) resize=512x512 pad=(0,0) "
                                   "output=512x512 filter=auto(0) antialias=false"});
    // The size is asserted first because the loop below samples up to row and column 511. There,
    // output (77, 101) reads source (128 + 115, 151), with both divisions rounding down.
    ASSERT_EQ(p.init_image.width, 512u);
    ASSERT_EQ(p.init_image.height, 512u);
    EXPECT_NE(p.init_image.data, init.px.data());
    // Nearest: output (x, y) comes from (128 + x * 768 / 512, y * 768 / 512).
    for (uint32_t y : {0u, 101u, 511u})
        for (uint32_t x : {0u, 77u, 511u})
            for (uint32_t k = 0; k < 3; ++k)
                EXPECT_EQ(sample(p.init_image, x, y, k), init.at(128 + x * 768 / 512, y * 768 / 512, k));
    // The rule text is cleared once it has been applied, so the prepared request no longer carries
    // rules.
    EXPECT_EQ(p.preprocess_rules, nullptr);
    // The caller's pixels are only read.
    EXPECT_EQ(init.px, Picture(1024, 768, 3).px);
}

TEST(ImagePreprocessorTest, BilinearShrinkIsAntialiasedAutomatically) {
    Picture init(1024, 768, 3);
    LogCapture log;
    // The rule leaves antialias unset. Shrinking 768 to 512 with bilinear turns it on, whereas the
    // default nearest filter in the previous test reports false for the same geometry.
    ImagePreprocessor pre("target=init,filter=bilinear");
    sd_img_gen_params_t p = request();
    p.init_image          = init.image();
    ASSERT_TRUE(pre.prepare_inputs(p, 512, 512));
    EXPECT_EQ(info_lines(log), std::vector<std::string>{
                                   "preprocess init[0]: 1024x768 crop=(128,0,768,768) resize=512x512 pad=(0,0) "
                                   "output=512x512 filter=bilinear(5) antialias=true"});
}

TEST(ImagePreprocessorTest, FitPadPlacesByAnchorOnPadColour) {
    // The scale is the smaller of 512 / 1024 and 512 / 768, so the picture becomes 512 x 384 and
    // 128 rows remain. The anchor decides how many of them go above it: none, half or all.
    for (auto [anchor, pad_y] : {std::pair{"top", 0}, {"center", 64}, {"bottom", 128}}) {
        Picture init(1024, 768, 3);
        LogCapture log;
        std::string rules_text = std::string("target=init,mode=fit-pad,anchor=") + anchor + ",pad_color=#ffffff";
        ImagePreprocessor pre(rules_text.c_str());
        sd_img_gen_params_t p = request();
        p.init_image          = init.image();
        ASSERT_TRUE(pre.prepare_inputs(p, 512, 512)) << anchor;
        EXPECT_EQ(info_lines(log)[0], "preprocess init[0]: 1024x768 crop=(0,0,1024,768) resize=512x384 pad=(0," +
                                          std::to_string(pad_y) + ") output=512x512 filter=auto(0) antialias=false");
        for (uint32_t y = 0; y < 512; y += 7) {
            // Rows from pad_y up to, but not including, pad_y + 384 hold the picture. With the
            // centre anchor, row 70 is the seventh picture row and comes from source row (70 - 64)
            // * 2 = 12.
            const bool pad = static_cast<int>(y) < pad_y || static_cast<int>(y) >= pad_y + 384;
            if (pad) {
                EXPECT_EQ(sample(p.init_image, 300, y, 1), 255) << anchor << " row " << y;
            } else {
                EXPECT_EQ(sample(p.init_image, 300, y, 1), init.at(600, (y - pad_y) * 2, 1)) << anchor << " row " << y;
            }
        }
    }
}

TEST(ImagePreprocessorTest, SmallPicturesWithKnownResults) {
    // 4 x 2 grey picture, bytes 0..7 row by row (times 10).
    Picture src(4, 2, 1);
    // Each byte names its own position, so the expected lists below can be read as source
    // coordinates: 60 is the pixel at column 2, row 1.
    for (uint32_t i = 0; i < 8; ++i) src.px[i] = static_cast<uint8_t>(i * 10);
    struct Case {
        const char* rules_text;
        int width, height;
        std::vector<uint8_t> expected;
        uint32_t ew, eh;
    };
    // Width and height are the size of the request, while ew and eh are the size expected
    // afterwards. They differ where mode=none keeps the source size or where the rule gives its
    // own. In the first case nearest sampling takes columns 0 and 2 of row 0. In the last, each
    // output is the mean of a 2 x 2 block: (0 + 10 + 40 + 50) / 4 = 25 and (20 + 30 + 60 + 70) / 4
    // = 45.
    const std::vector<Case> cases = {
        {"target=init,mode=stretch", 2, 1, {0, 20}, 2, 1},
        {"target=init,mode=none", 2, 1, {0, 10, 20, 30, 40, 50, 60, 70}, 4, 2},
        {"target=init,mode=crop,anchor=left", 2, 2, {0, 10, 40, 50}, 2, 2},
        {"target=init,mode=crop,anchor=right", 2, 2, {20, 30, 60, 70}, 2, 2},
        {"target=init,mode=crop", 2, 1, {10, 20}, 2, 1},           // centre: x 1, y 0 (1 / 2 rounds down)
        {"target=init,mode=crop,anchor=bottom", 2, 1, {50, 60}, 2, 1},
        {"target=init,mode=crop-resize,anchor=right", 1, 1, {20}, 1, 1},  // crop 2 x 2 at x 2, nearest
        // Same aspect ratio: the whole picture, each pixel doubled.
        {"target=init,mode=crop-resize", 8, 4, {0, 0, 10, 10, 20, 20, 30, 30, 0, 0, 10, 10, 20, 20, 30, 30,
                                                40, 40, 50, 50, 60, 60, 70, 70, 40, 40, 50, 50, 60, 60, 70, 70}, 8, 4},
        {"target=init,mode=fit-pad,pad_color=#808080", 4, 4, {128, 128, 128, 128, 0, 10, 20, 30, 40, 50, 60, 70,
                                                              128, 128, 128, 128}, 4, 4},
        {"target=init,mode=fit-pad,anchor=top,pad_color=#404040", 2, 2, {0, 20, 64, 64}, 2, 2},
        {"target=init,width=2,height=2,mode=stretch", 100, 100, {0, 20, 40, 60}, 2, 2},  // rule size wins
        {"target=init,width=2,height=1", -1, -1, {0, 20}, 2, 1},  // a size without a mode stretches
        {"target=init,filter=bilinear,antialias=false", 2, 1, {25, 45}, 2, 1},  // 2 x 2 means
    };
    for (const Case& c : cases) {
        Picture pic = src;
        LogCapture log;
        ImagePreprocessor pre(c.rules_text);
        sd_img_gen_params_t p = request();
        p.init_image          = pic.image();
        // The streamed text is evaluated only when the assertion fails, so at(0) does not touch
        // the empty error list of a successful run.
        ASSERT_TRUE(pre.prepare_inputs(p, c.width, c.height)) << c.rules_text << ": " << errors(log).at(0);
        ASSERT_EQ(p.init_image.width, c.ew) << c.rules_text;
        ASSERT_EQ(p.init_image.height, c.eh) << c.rules_text;
        // The source has one channel, so width times height is also the number of bytes.
        EXPECT_EQ(std::vector<uint8_t>(p.init_image.data, p.init_image.data + c.ew * c.eh), c.expected) << c.rules_text;
    }
}

TEST(ImagePreprocessorTest, GeometryFailures) {
    struct Case {
        const char* rules_text;
        uint32_t w, h;
        int rw, rh;
        std::string error;
    };
    // These rules parse without error and fail only once they meet a picture. Plain crop never
    // enlarges, so 512 x 512 cannot be cut from 400 x 300. With mode=none, a size given in the
    // rule must match the source, although a differing request size is tolerated. The antialias
    // rule fails here because the default filter resolves to nearest. The last case uses the
    // largest 32-bit signed value for both sides.
    const std::vector<Case> cases = {
        {"target=init,mode=crop,anchor=right", 400, 300, 512, 512, "init[0]: crop exceeds source dimensions"},
        {"target=init,mode=none,width=640,height=640", 512, 512, 512, 512,
         "init[0]: mode=none conflicts with requested dimensions"},
        {"target=init,antialias=true", 64, 64, 32, 32, "init[0]: antialias requires bilinear, bicubic, or lanczos"},
        {"target=init,width=2147483647,height=2147483647", 4, 4, 4, 4, "init[0]: image allocation size overflows"},
    };
    for (const Case& c : cases) {
        Picture pic(c.w, c.h, 3);
        LogCapture log;
        ImagePreprocessor pre(c.rules_text);
        sd_img_gen_params_t p = request();
        p.init_image          = pic.image();
        EXPECT_FALSE(pre.prepare_inputs(p, c.rw, c.rh)) << c.rules_text;
        EXPECT_EQ(errors(log), std::vector<std::string>{c.error}) << c.rules_text;
        EXPECT_EQ(p.init_image.data, pic.px.data()) << c.rules_text;  // the failed picture is not replaced
    }
}

// When both pictures are present, the mask has to undergo the same crop and resize as the initial
// picture, or the two would no longer line up. The mask may choose its own filter, but not a
// different geometry.
TEST(ImagePreprocessorTest, MaskFollowsTheInitialPicture) {
    Picture init(1024, 768, 3), mask(1024, 768, 1);
    {
        LogCapture log;
        ImagePreprocessor pre("target=mask,filter=bilinear");
        sd_img_gen_params_t p = request();
        p.init_image          = init.image();
        p.mask_image          = mask.image();
        ASSERT_TRUE(pre.prepare_inputs(p, 512, 512));
        const auto lines = info_lines(log);
        // The initial picture is reported first and the mask second, so two lines are needed
        // before lines[1] is read.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "preprocess mask[0]: 1024x768 crop=(128,0,768,768) resize=512x512 pad=(0,0) "
                            "output=512x512 filter=bilinear(5) antialias=true");
        EXPECT_EQ(p.mask_image.width, 512u);
        EXPECT_EQ(p.mask_image.channel, 1u);
    }
    {
        LogCapture log;
        // The left anchor would crop the mask at x = 0 while the initial picture is cropped at its
        // centred x = 128, which is the conflict reported below.
        ImagePreprocessor pre("target=mask,anchor=left");
        sd_img_gen_params_t p = request();
        p.init_image          = init.image();
        p.mask_image          = mask.image();
        EXPECT_FALSE(pre.prepare_inputs(p, 512, 512));
        EXPECT_EQ(errors(log), std::vector<std::string>{
                                   "mask geometry conflicts with init; configure geometry on init and filter on mask"});
        // A failure can thus leave the request partly changed: pictures handled before the failing
        // one already point at new pixels.
        EXPECT_NE(p.init_image.data, init.px.data());  // the initial picture was prepared before
    }
    {
        // Geometry on the mask that agrees with the initial picture's is accepted.
        LogCapture log;
        ImagePreprocessor pre("target=init,anchor=left;target=mask,anchor=left");
        sd_img_gen_params_t p = request();
        p.init_image          = init.image();
        p.mask_image          = mask.image();
        EXPECT_TRUE(pre.prepare_inputs(p, 512, 512)) << errors(log).at(0);
    }
    {
        // Half the size with the same aspect ratio is still refused; the source dimensions
        // themselves must be equal.
        Picture small_mask(512, 384, 1);
        LogCapture log;
        ImagePreprocessor pre(nullptr);
        sd_img_gen_params_t p = request();
        p.init_image          = init.image();
        p.mask_image          = small_mask.image();
        EXPECT_FALSE(pre.prepare_inputs(p, 512, 512));
        EXPECT_EQ(errors(log), std::vector<std::string>{"mask and init source dimensions must match"});
    }
    {
        // Without an initial picture the mask has its own geometry (nearest-exact by default).
        LogCapture log;
        ImagePreprocessor pre(nullptr);
        sd_img_gen_params_t p = request();
        p.mask_image          = mask.image();
        ASSERT_TRUE(pre.prepare_inputs(p, 256, 256));
        EXPECT_EQ(info_lines(log)[0], "preprocess mask[0]: 1024x768 crop=(128,0,768,768) resize=256x256 pad=(0,0) "
                                      "output=256x256 filter=auto(1) antialias=false");
    }
}

TEST(ImagePreprocessorTest, RulesMustNameAvailablePictures) {
    Picture ref(32, 32, 3);
    sd_image_t refs[1] = {ref.image()};
    LogCapture log;
    // Only reference 0 exists, so index 1 matches nothing. A rule that finds no picture is an
    // error rather than being ignored, and the message gives the target without the index.
    ImagePreprocessor pre("target=ref,index=1,width=256,height=256");
    sd_img_gen_params_t p = request();
    p.ref_images          = refs;
    p.ref_images_count    = 1;
    EXPECT_FALSE(pre.prepare_inputs(p, 512, 512));
    EXPECT_EQ(errors(log), std::vector<std::string>{"rule targets an unavailable image: ref"});

    LogCapture log2;
    ImagePreprocessor end_rule("target=end,mode=crop");
    sd_img_gen_params_t p2 = request();
    // validate_inputs reports the missing target on its own, without a preparation call before it.
    EXPECT_FALSE(end_rule.validate_inputs(p2));  // image requests have no end picture
    EXPECT_EQ(errors(log2), std::vector<std::string>{"rule targets an unavailable image: end"});

    LogCapture log3;
    ImagePreprocessor mask_rule("target=mask,mode=crop");
    // Video requests offer no mask, so the same kind of rule fails here with a message that speaks
    // of a video input.
    sd_vid_gen_params_t v;
    std::memset(&v, 0, sizeof(v));
    EXPECT_FALSE(mask_rule.prepare_inputs(v, 64, 64));
    EXPECT_EQ(errors(log3), std::vector<std::string>{"rule targets an unavailable video input: mask"});
}

// Arrays are handled picture by picture, and the request is pointed at a new array of descriptors.
// The 512 x 512 request size is not imposed on references: picture 0 has no matching rule and
// stays 40 pixels wide, while picture 1 follows its indexed rule.
TEST(ImagePreprocessorTest, ArraysAndIndexedRules) {
    Picture a(40, 20, 3), b(30, 30, 4);
    sd_image_t refs[2] = {a.image(), b.image()};
    LogCapture log;
    ImagePreprocessor pre("target=ref,index=1,width=10,height=10,mode=crop-resize;target=id,mode=stretch,width=8,height=4");
    sd_img_gen_params_t p = request();
    p.ref_images          = refs;
    p.ref_images_count    = 2;
    Picture id(16, 16, 3);
    sd_image_t ids[1]         = {id.image()};
    p.pm_params.id_images       = ids;
    p.pm_params.id_images_count = 1;
    ASSERT_TRUE(pre.prepare_inputs(p, 512, 512)) << errors(log).at(0);
    ASSERT_NE(p.ref_images, refs);
    EXPECT_EQ(refs[0].data, a.px.data());  // the caller's array is left as it was
    EXPECT_EQ(p.ref_images[0].width, 40u);  // no size requested: unchanged
    EXPECT_EQ(p.ref_images[1].width, 10u);
    EXPECT_EQ(p.ref_images[1].channel, 4u);
    EXPECT_EQ(p.pm_params.id_images[0].width, 8u);
    EXPECT_EQ(p.pm_params.id_images[0].height, 4u);

    // Both a negative count and an entry without pixels make the whole array invalid. The second
    // case keeps a valid first entry, so the check has to look beyond it.
    for (auto [count, null_data, error] : {std::tuple{-1, false, "invalid image array: ref"},
                                           std::tuple{2, true, "empty image in array: ref"}}) {
        LogCapture l;
        ImagePreprocessor q(nullptr);
        sd_img_gen_params_t r = request();
        sd_image_t arr[2]     = {a.image(), a.image()};
        if (null_data) arr[1].data = nullptr;
        r.ref_images       = arr;
        r.ref_images_count = count;
        EXPECT_FALSE(q.prepare_inputs(r, 64, 64));
        EXPECT_EQ(errors(l), std::vector<std::string>{error});
        // On failure the request still refers to the caller's own array.
        EXPECT_EQ(r.ref_images, arr);  // not repointed
    }
}

TEST(ImagePreprocessorTest, TransparentPixelsHaveNoColourAfterFiltering) {
    Picture rgba(8, 8, 4);
    // The left half is fully transparent but keeps non-zero colours from the pattern, for example
    // 13 in channel 0 at (0, 1). The zeros expected in output column 0 therefore have to come from
    // the filtering step and not from the source.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) rgba.at(x, y, 3) = x < 4 ? 0 : 255;
    ImagePreprocessor pre("target=init,filter=bicubic,mode=stretch");
    sd_img_gen_params_t p = request();
    p.init_image          = rgba.image();
    ASSERT_TRUE(pre.prepare_inputs(p, 5, 5));
    for (uint32_t y = 0; y < 5; ++y) {
        EXPECT_EQ(sample(p.init_image, 0, y, 3), 0);
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(sample(p.init_image, 0, y, k), 0) << "row " << y;
        // The last column draws on the opaque half and must keep full alpha.
        EXPECT_EQ(sample(p.init_image, 4, y, 3), 255);
    }
}

// A 4 x 2 picture anchored at the top of a 4 x 4 output leaves rows 2 and 3 as padding, and row 3
// is sampled. Pictures take the leading bytes of the pad colour, one per channel, so a single
// channel gets 0x10 and the fourth channel gets 0x40.
TEST(ImagePreprocessorTest, PadColourPerChannelCount) {
    for (uint32_t c : {1u, 2u, 4u}) {
        Picture pic(4, 2, c);
        ImagePreprocessor pre("target=init,mode=fit-pad,anchor=top,pad_color=#10203040");
        sd_img_gen_params_t p = request();
        p.init_image          = pic.image();
        ASSERT_TRUE(pre.prepare_inputs(p, 4, 4));
        const uint8_t want[4] = {0x10, 0x20, 0x30, 0x40};
        for (uint32_t k = 0; k < c; ++k) EXPECT_EQ(sample(p.init_image, 1, 3, k), want[k]) << c << " channels";
    }
}

TEST(ImagePreprocessorTest, CannyRuleMakesAnEdgeMap) {
    Picture control(32, 32, 3);
    // A white 12 x 12 square on black, well away from the borders, so that edges can arise only
    // along its outline.
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            for (uint32_t k = 0; k < 3; ++k) control.at(x, y, k) = (x >= 10 && x < 22 && y >= 10 && y < 22) ? 255 : 0;
    ImagePreprocessor pre("target=control,canny=true");
    sd_img_gen_params_t p = request();
    p.control_image       = control.image();
    ASSERT_TRUE(pre.prepare_inputs(p, 32, 32));
    int strong = 0;
    for (uint32_t i = 0; i < 32 * 32; ++i) {
        // The index steps over three bytes because the edge map keeps the three channels of the
        // control picture; the first one is read.
        uint8_t v = p.control_image.data[i * 3];
        EXPECT_TRUE(v == 0 || v == 255 || v <= 2);
        strong += v == 255;
    }
    // The outline of a 12 x 12 square has 44 pixels, so more than 20 is a loose lower bound that
    // does not depend on exactly where the detector places the edge.
    EXPECT_GT(strong, 20);
    EXPECT_EQ(sample(p.control_image, 16, 16, 0), 0);  // inside the square: no edge
}

TEST(ImagePreprocessorTest, VideoRequestAndSecondPreparation) {
    Picture init(64, 48, 3), end(64, 48, 3), f0(64, 48, 3), f1(32, 32, 3);
    sd_image_t frames[2] = {f0.image(), f1.image()};
    sd_vid_gen_params_t v;
    std::memset(&v, 0, sizeof(v));
    v.init_image           = init.image();
    v.end_image            = end.image();
    v.control_frames       = frames;
    v.control_frames_count = 2;
    // The indexed rule covers frame 1 only. Frame 0 uses the default crop and resize, and both
    // frames end up at the requested width.
    const char* rules      = "target=control-frame,index=1,mode=fit-pad";
    // The constructor has to receive this text before prepare_inputs runs, since that call sets
    // the field to null.
    v.preprocess_rules     = rules;
    LogCapture log;
    ImagePreprocessor pre(v.preprocess_rules);
    ASSERT_TRUE(pre.prepare_inputs(v, 32, 32)) << errors(log).at(0);
    EXPECT_EQ(v.preprocess_rules, nullptr);
    EXPECT_EQ(v.init_image.width, 32u);
    EXPECT_EQ(v.end_image.width, 32u);
    EXPECT_EQ(v.control_frames[0].width, 32u);
    EXPECT_EQ(v.control_frames[1].width, 32u);

    // The same valid request is refused the second time: the instance remembers that it has been
    // used, whatever the state of the inputs.
    EXPECT_FALSE(pre.prepare_inputs(v, 32, 32));
    EXPECT_EQ(errors(log).back(), "inputs have already been prepared");

    // Even when the first call failed.
    LogCapture log2;
    ImagePreprocessor bad("target=init");
    sd_img_gen_params_t p = request();
    EXPECT_FALSE(bad.prepare_inputs(p, 8, 8));
    EXPECT_FALSE(bad.prepare_inputs(p, 8, 8));
    // The first call already failed on the incomplete rule, so back() picks out the message of the
    // second call.
    EXPECT_EQ(errors(log2).back(), "inputs have already been prepared");
}

TEST(ImagePreprocessorTest, InvalidPictureDescriptors) {
    Picture pic(4, 4, 3);
    // One bad field at a time: a width of 2^31, just above the signed 32-bit range, a zero height,
    // five channels and no channels. The pixel pointer is set in each case, so null data cannot be
    // what causes the refusal.
    for (sd_image_t img : {sd_image_t{0x80000000u, 4, 3, pic.px.data()}, sd_image_t{4, 0, 3, pic.px.data()},
                           sd_image_t{4, 4, 5, pic.px.data()}, sd_image_t{4, 4, 0, pic.px.data()}}) {
        LogCapture log;
        ImagePreprocessor pre(nullptr);
        sd_img_gen_params_t p = request();
        p.control_image       = img;
        EXPECT_FALSE(pre.prepare_inputs(p, 8, 8));
        EXPECT_EQ(errors(log), std::vector<std::string>{"control: invalid input image"});
    }
}

}  // namespace
