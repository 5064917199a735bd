/*
 * Checks the per-kind table behind sd_version_info() and the predicates for network shape and
 * model family. The tests walk all enum values and compare each answer with an expectation written
 * independently here, so a wrong or misplaced row fails under its own name. Values outside the
 * enum's range must give one neutral row instead of reading past the table.
 */
#include "model_io/model_kind.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct FamilyCase {
    ModelFamily family;
    std::set<int> kinds;
};

}  // namespace

TEST(ModelKinds, RowsAndTheUnknownKind) {
    for (int k = 0; k < VERSION_COUNT; k++) {
        const ModelKindInfo& row = sd_version_info(static_cast<SDVersion>(k));
        // The row must carry its own index as kind, which catches rows listed in another order
        // than the enum.
        EXPECT_EQ(row.kind, k);
        // Stops the test on a missing name, since the messages of the other tests print these
        // names.
        ASSERT_NE(row.name, nullptr) << k;
        EXPECT_STREQ(row.name, model_version_to_str[k]);
    }
    // The end marker, a negative value and one far above the range must all give the unknown row:
    // kind VERSION_COUNT, a null name, no network shape and family other.
    for (int k : {static_cast<int>(VERSION_COUNT), -1, 1000}) {
        const SDVersion v = static_cast<SDVersion>(k);
        EXPECT_EQ(sd_version_info(v).kind, VERSION_COUNT) << k;
        EXPECT_EQ(sd_version_info(v).name, nullptr) << k;
        EXPECT_FALSE(sd_version_is_unet(v) || sd_version_is_dit(v)) << k;
        EXPECT_EQ(sd_version_family(v), ModelFamily::other) << k;
    }
}

// The step caches serve image UNets (SD 1.x through SDXL (SSD1B)) and transformers (SD3.x
// through LLaDA-Image, PixArt, Ming-Image); SVD and the upscaler are neither.
TEST(ModelKinds, NetworkShapes) {
    for (int k = 0; k < VERSION_COUNT; k++) {
        const SDVersion v = static_cast<SDVersion>(k);
        // These ranges rely on the order of the enum, so a kind inserted between their ends is
        // expected to have that shape.
        const bool unet   = k <= VERSION_SDXL_SSD1B;
        const bool dit    = (k >= VERSION_SD3 && k <= VERSION_LLADA_IMAGE) || k == VERSION_PIXART || k == VERSION_MING_IMAGE;
        EXPECT_EQ(sd_version_is_unet(v), unet) << model_version_to_str[k];
        EXPECT_EQ(sd_version_is_dit(v), dit) << model_version_to_str[k];
    }
    EXPECT_EQ(sd_version_info(VERSION_SVD).network, ModelNetwork::video_unet);
    EXPECT_EQ(sd_version_info(VERSION_ESRGAN).network, ModelNetwork::none);
}

TEST(ModelKinds, Families) {
    const FamilyCase cases[] = {
        {ModelFamily::sd1, {VERSION_SD1, VERSION_SD1_INPAINT, VERSION_SD1_PIX2PIX, VERSION_SD1_TINY_UNET, VERSION_SDXS_512_DS}},
        {ModelFamily::sd2, {VERSION_SD2, VERSION_SD2_INPAINT, VERSION_SD2_TINY_UNET, VERSION_SDXS_09}},
        {ModelFamily::sdxl,
         {VERSION_SDXL, VERSION_SDXL_INPAINT, VERSION_SDXL_PIX2PIX, VERSION_SDXL_VEGA, VERSION_SDXL_SSD1B}},
        {ModelFamily::svd, {VERSION_SVD}},
    };
    for (int k = 0; k < VERSION_COUNT; k++) {
        // A kind missing from the cases must report other, so one wrongly put into a UNet family
        // fails as well.
        ModelFamily want = ModelFamily::other;
        for (const auto& c : cases) {
            if (c.kinds.count(k)) want = c.family;
        }
        EXPECT_EQ(sd_version_family(static_cast<SDVersion>(k)), want) << model_version_to_str[k];
    }
    EXPECT_TRUE(sd_version_is_sd1(VERSION_SDXS_512_DS));
    EXPECT_TRUE(sd_version_is_sd2(VERSION_SDXS_09));
    EXPECT_TRUE(sd_version_is_sdxl(VERSION_SDXL_SSD1B));
    EXPECT_TRUE(sd_version_is_svd(VERSION_SVD));
}

// Only Qwen Image 2.1 brings its own "flux" schedule shift.
TEST(ModelKinds, OwnFluxShift) {
    for (int k = 0; k < VERSION_COUNT; k++) {
        const auto& shift = sd_version_info(static_cast<SDVersion>(k)).flux_shift;
        EXPECT_EQ(shift.has_value(), k == VERSION_QWEN_IMAGE_2_1) << model_version_to_str[k];
    }
    const FluxShift q = *sd_version_info(VERSION_QWEN_IMAGE_2_1).flux_shift;
    EXPECT_EQ(q.max_seq_len, 8192);
    EXPECT_FLOAT_EQ(q.max_shift, 0.9f);
    EXPECT_FLOAT_EQ(q.shift_terminal, 0.02f);
}
