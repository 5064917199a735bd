// Flux configuration and position ids: variant and size detection of every Flux kind from small
// sets of real tensor names, the detection's edge cases, the position-id layouts per kind with
// reference pictures in each index mode, and the radiance pixel position table.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/diffusion/flux.h"
#include "model/diffusion/flux_config.h"
#include "model/diffusion/flux_position_ids.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace {

using Flux::FluxConfig;
using Flux::detect_flux_config;

const std::string kPrefix = "model.diffusion_model";

using Names = std::vector<std::pair<std::string, std::vector<int64_t>>>;

String2TensorStorage catalogue(const Names& names) {
    String2TensorStorage map;
    for (const auto& [name, ne] : names) {
        const std::string full = kPrefix + "." + name;
        map[full]              = bt::storage_entry(full, GGML_TYPE_BF16, ne);
    }
    return map;
}

// The block tensors of a file with `depth` double and `single` single blocks of width e (heads of 128).
Names flux_blocks(int depth, int single, int64_t e, int64_t ctx) {
    Names n = {{"img_in.weight", {64, e}}, {"txt_in.weight", {ctx, e}}, {"txt_in.bias", {e}}};
    for (int i = 0; i < depth; ++i) {
        const std::string b = "double_blocks." + std::to_string(i) + ".";
        n.push_back({b + "img_attn.qkv.weight", {e, 3 * e}});
        n.push_back({b + "txt_attn.norm.key_norm.scale", {128}});
    }
    for (int i = 0; i < single; ++i) {
        const std::string b = "single_blocks." + std::to_string(i) + ".";
        n.push_back({b + "linear2.weight", {5 * e, e}});
        n.push_back({b + "norm.key_norm.scale", {128}});
    }
    return n;
}

Names with(Names n, const Names& more) {
    n.insert(n.end(), more.begin(), more.end());
    return n;
}

struct VariantCase {
    const char* what;
    SDVersion version;
    Names names;
    int depth, single;
    int64_t hidden, context, in_channels, out_channels, vec_in_dim;
    int heads, patch;
    bool guidance, chroma, sefi, share_modulation, silu_act, yak, txt_norm, pulid, fake_x2, x0;
    std::vector<int32_t> axes;
};

TEST(FluxConfigTest, VariantsAndSizesFromTensorNames) {
    const Names guidance = {{"guidance_in.in_layer.weight", {256, 3072}}, {"guidance_in.out_layer.weight", {3072, 3072}}};
    const Names chroma   = {{"distilled_guidance_layer.in_proj.weight", {64, 5120}},
                            {"distilled_guidance_layer.layers.4.out_layer.weight", {5120, 5120}},
                            {"distilled_guidance_layer.out_proj.weight", {5120, 3072}}};
    const Names flux2_mod = {{"double_stream_modulation_img.lin.weight", {6144, 36864}},
                             {"double_stream_modulation_txt.lin.weight", {6144, 36864}},
                             {"single_stream_modulation.lin.weight", {6144, 18432}}};
    const Names klein_mod = {{"double_stream_modulation_img.lin.weight", {3072, 18432}},
                             {"single_stream_modulation.lin.weight", {3072, 9216}}};
    const Names sefi = {{"dual_time_embed.semantic_embedder.linear_1.weight", {256, 1536}},
                        {"dual_time_embed.texture_embedder.linear_2.weight", {1536, 1536}},
                        {"double_stream_modulation_img.lin.weight", {3072, 18432}}};
    const Names pulid = {{"pulid_ca.0.to_q.weight", {3072, 2048}}, {"pulid_ca.19.to_out.weight", {2048, 3072}}};
    const std::vector<int32_t> a3 = {16, 56, 56}, a4 = {32, 32, 32, 32};

    const VariantCase cases[] = {
        {"Flux dev", VERSION_FLUX, with(flux_blocks(19, 38, 3072, 4096), guidance), 19, 38, 3072, 4096, 64, 64, 768,
         24, 2, true, false, false, false, false, false, false, false, false, false, a3},
        {"Flux schnell (no guidance embedder)", VERSION_FLUX, flux_blocks(19, 38, 3072, 4096), 19, 38, 3072, 4096, 64,
         64, 768, 24, 2, false, false, false, false, false, false, false, false, false, false, a3},
        {"Flux Fill", VERSION_FLUX_FILL, with(flux_blocks(19, 38, 3072, 4096), guidance), 19, 38, 3072, 4096, 384, 64,
         768, 24, 2, true, false, false, false, false, false, false, false, false, false, a3},
        {"Flux Control", VERSION_FLUX_CONTROLS, with(flux_blocks(19, 38, 3072, 4096), guidance), 19, 38, 3072, 4096,
         128, 64, 768, 24, 2, true, false, false, false, false, false, false, false, false, false, a3},
        {"Flex.2 (8 double blocks)", VERSION_FLEX_2, with(flux_blocks(8, 38, 3072, 4096), guidance), 8, 38, 3072, 4096,
         196, 64, 768, 24, 2, true, false, false, false, false, false, false, false, false, false, a3},
        {"Chroma", VERSION_FLUX, with(flux_blocks(19, 38, 3072, 4096), chroma), 19, 38, 3072, 4096, 64, 64, 768, 24, 2,
         false, true, false, false, false, false, false, false, false, false, a3},
        {"Chroma with a guidance embedder", VERSION_FLUX, with(with(flux_blocks(19, 38, 3072, 4096), chroma), guidance),
         19, 38, 3072, 4096, 64, 64, 768, 24, 2, true, true, false, false, false, false, false, false, false, false,
         a3},
        {"Chroma Radiance", VERSION_CHROMA_RADIANCE,
         with(with(flux_blocks(19, 38, 3072, 4096), chroma), {{"img_in_patch.weight", {16, 16, 3, 3072}},
                                                              {"nerf_blocks.3.param_generator.weight", {3072, 49152}}}),
         19, 38, 3072, 4096, 3, 64, 768, 24, 16, false, true, false, false, false, false, false, false, false, false,
         a3},
        {"Chroma Radiance x0, half-size patch embedder", VERSION_CHROMA_RADIANCE,
         with(with(flux_blocks(19, 38, 3072, 4096), chroma),
              {{"img_in_patch.weight", {8, 8, 3, 3072}}, {"__x0__", {1}}}),
         19, 38, 3072, 4096, 3, 64, 768, 24, 16, false, true, false, false, false, false, false, false, true, true, a3},
        {"Chroma Radiance 32x32", VERSION_CHROMA_RADIANCE,
         with(with(flux_blocks(19, 38, 3072, 4096), chroma),
              {{"__32x32__", {1}}, {"img_in_patch.weight", {16, 16, 3, 3072}}}),
         19, 38, 3072, 4096, 3, 64, 768, 24, 32, false, true, false, false, false, false, false, false, true, false,
         a3},
        {"Flux.2 dev", VERSION_FLUX2,
         with(with(flux_blocks(8, 48, 6144, 15360), flux2_mod), {{"guidance_in.in_layer.weight", {256, 6144}}}), 8,
         48, 6144, 15360, 128, 128, 0, 48, 1, true, false, false, true, true, false, false, false, false, false, a4},
        {"Flux.2 klein", VERSION_FLUX2_KLEIN, with(flux_blocks(5, 20, 3072, 7680), klein_mod), 5, 20, 3072, 7680, 128,
         128, 0, 24, 1, false, false, false, true, true, false, false, false, false, false, a4},
        {"SeFi-Image", VERSION_SEFI_IMAGE, with(flux_blocks(8, 24, 3072, 7680), sefi), 8, 24, 3072, 7680, 144, 144, 0,
         24, 1, false, false, true, true, true, false, false, false, false, false, a4},
        {"Ovis Image", VERSION_OVIS_IMAGE,
         with(flux_blocks(6, 27, 3072, 2048), {{"txt_norm.scale", {2048}}, {"double_blocks.0.img_mlp.gate_proj.weight",
                                                                            {3072, 8192}}}),
         6, 27, 3072, 2048, 64, 64, 0, 24, 2, false, false, false, false, false, true, true, false, false, false, a3},
        {"Longcat-Image", VERSION_LONGCAT_IMAGE, with(flux_blocks(10, 20, 3072, 3584), guidance), 10, 20, 3072, 3584,
         64, 64, 0, 24, 2, true, false, false, false, false, false, false, false, false, false, a3},
        {"Flux with PuLID", VERSION_FLUX, with(with(flux_blocks(19, 38, 3072, 4096), guidance), pulid), 19, 38, 3072,
         4096, 64, 64, 768, 24, 2, true, false, false, false, false, false, false, true, false, false, a3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FluxConfig got = detect_flux_config(catalogue(c.names), kPrefix, c.version);
        EXPECT_EQ(got.version, c.version);
        EXPECT_EQ(got.depth, c.depth);
        EXPECT_EQ(got.depth_single_blocks, c.single);
        EXPECT_EQ(got.hidden_size, c.hidden);
        EXPECT_EQ(got.context_in_dim, c.context);
        EXPECT_EQ(got.in_channels, c.in_channels);
        EXPECT_EQ(got.out_channels, c.out_channels);
        EXPECT_EQ(got.vec_in_dim, c.vec_in_dim);
        EXPECT_EQ(got.num_heads, c.heads);
        EXPECT_EQ(got.patch_size, c.patch);
        EXPECT_EQ(got.guidance_embed, c.guidance);
        EXPECT_EQ(got.is_chroma, c.chroma);
        EXPECT_EQ(got.is_sefi, c.sefi);
        EXPECT_EQ(got.share_modulation, c.share_modulation);
        EXPECT_EQ(got.disable_bias, c.share_modulation);
        EXPECT_EQ(got.qkv_bias, !c.share_modulation);
        EXPECT_EQ(got.use_mlp_silu_act, c.silu_act);
        EXPECT_EQ(got.use_yak_mlp, c.yak);
        EXPECT_EQ(got.use_txt_norm, c.txt_norm);
        EXPECT_EQ(got.use_pulid, c.pulid);
        EXPECT_EQ(got.fake_patch_size_x2, c.fake_x2);
        EXPECT_EQ(got.x0_prediction, c.x0);
        EXPECT_EQ(got.axes_dim, c.axes);
        EXPECT_EQ(got.axes_dim_sum, 128);
        EXPECT_EQ(got.theta, c.axes.size() == 4 ? 2000 : 10000);
        EXPECT_FLOAT_EQ(got.mlp_ratio, c.axes.size() == 4 ? 3.0f : 4.0f);
        EXPECT_FLOAT_EQ(got.ref_index_scale, c.axes.size() == 4 ? 10.0f : 1.0f);
    }
}

TEST(FluxConfigTest, EmptyCatalogueGivesThePresetAndTheSummary) {
    LogCapture log;
    const FluxConfig c = detect_flux_config({}, kPrefix, VERSION_FLUX_FILL);
    EXPECT_EQ(c.depth, 0);
    EXPECT_EQ(c.depth_single_blocks, 0);
    EXPECT_FALSE(c.guidance_embed);
    EXPECT_EQ(c.in_channels, 384);
    EXPECT_EQ(c.hidden_size, 3072);
    EXPECT_TRUE(log.contains("flux: depth = 0, depth_single_blocks = 0, guidance_embed = false, context_in_dim = 4096, "
                             "hidden_size = 3072, num_heads = 24",
                             SD_LOG_DEBUG));
    // A kind outside the family keeps the declared defaults.
    const FluxConfig other = detect_flux_config({}, kPrefix, VERSION_SD1);
    EXPECT_EQ(other.in_channels, 64);
    EXPECT_EQ(other.patch_size, 2);
    EXPECT_EQ(other.vec_in_dim, 768);
}

TEST(FluxConfigTest, BlockCountsPrefixAndNumbers) {
    struct Row {
        const char* what;
        std::vector<std::string> names;  // full names
        int depth, single;
    };
    const std::string p = kPrefix + ".";
    const Row rows[] = {
        {"gap: blocks 0, 1 and 5", {p + "double_blocks.5.x", p + "double_blocks.0.x", p + "double_blocks.1.x"}, 6, 0},
        {"other prefixes never count", {"first_stage_model.double_blocks.40.x", "lora.single_blocks.99.x",
                                        p + "single_blocks.2.x"}, 0, 3},
        {"a name that is not a block number is passed over", {p + "double_blocks.x.y", p + "single_blocks.7"}, 0, 0},
        {"digits followed by more than a dot", {p + "double_blocks.12abc.w", p + "single_blocks.3.w"}, 0, 4},
    };
    for (const auto& r : rows) {
        String2TensorStorage map;
        for (const auto& n : r.names) map[n] = bt::storage_entry(n, GGML_TYPE_F16, {4});
        const FluxConfig c = detect_flux_config(map, kPrefix, VERSION_FLUX);
        EXPECT_EQ(c.depth, r.depth) << r.what;
        EXPECT_EQ(c.depth_single_blocks, r.single) << r.what;
    }
    // Order does not matter: blocks 18 down to 0 give 19.
    Names names;
    for (int i = 18; i >= 0; --i) names.push_back({"double_blocks." + std::to_string(i) + ".img_mod.lin.weight", {4}});
    EXPECT_EQ(detect_flux_config(catalogue(names), kPrefix, VERSION_FLUX).depth, 19);
}

TEST(FluxConfigTest, RadiancePatchEmbedderThatFitsNeitherSizeIsRefused) {
    LogCapture log;
    const Names names = {{"img_in_patch.weight", {5, 5, 3, 3072}}};
    EXPECT_THROW(detect_flux_config(catalogue(names), kPrefix, VERSION_CHROMA_RADIANCE), std::invalid_argument);
    EXPECT_TRUE(log.contains("radiance patch embedder of kernel 5", SD_LOG_ERROR));
    auto backend = graph_test::make_cpu_backend();
    EXPECT_THROW(Flux::FluxRunner(backend.get(), catalogue(names), kPrefix, VERSION_CHROMA_RADIANCE, nullptr),
                 std::invalid_argument);
}

// One row of ids; `expect_rows` lists (row index, expected values).
void expect_rows(const Rope::Ids& ids, const std::vector<std::pair<size_t, std::vector<float>>>& rows,
                 const char* what) {
    for (const auto& [i, want] : rows) {
        ASSERT_LT(i, ids.size()) << what;
        EXPECT_EQ(ids[i], want) << what << " row " << i;
    }
}

TEST(FluxPositionIdsTest, LayoutsPerKindWithReferences) {
    using Mode = Rope::RefIndexMode;
    // Flux: text rows all zero, a 5x7 latent with patch 2 gives 3x4 tokens.
    {
        Rope::CircularPositions regions;
        const auto ids = Flux::build_position_ids(5, 7, 2, 1, 3, 2, {}, 1.0f, Rope::RefSizes{}, Mode::FIXED, false,
                                                  &regions);
        ASSERT_EQ(ids.size(), 2u + 12u);
        expect_rows(ids, {{0, {0, 0, 0}}, {1, {0, 0, 0}}, {2, {0, 0, 0}}, {5, {0, 0, 3}}, {6, {0, 1, 0}},
                          {13, {0, 2, 3}}},
                    "flux 5x7");
        EXPECT_EQ(regions.token_count, 14u);
        ASSERT_EQ(regions.regions.size(), 1u);
        EXPECT_EQ(regions.regions[0].begin, 2u);
        EXPECT_EQ(regions.regions[0].count, 12);
        EXPECT_FLOAT_EQ(regions.regions[0].row_period, 3.0f);
        EXPECT_FLOAT_EQ(regions.regions[0].column_period, 4.0f);
    }
    // Fixed mode: two 64x64 references both go below, the second at row offset 64, index 1.
    {
        Rope::CircularPositions regions;
        const auto ids = Flux::build_position_ids(4, 4, 2, 1, 3, 1, {}, 1.0f, Rope::RefSizes{{64, 64}, {64, 64}},
                                                  Mode::FIXED, false, &regions);
        ASSERT_EQ(ids.size(), 1u + 4u + 2u * 1024u);
        expect_rows(ids, {{5, {1, 0, 0}}, {5 + 1023, {1, 31, 31}}, {5 + 1024, {1, 64, 0}},
                          {5 + 2047, {1, 64 + 31, 31}}},
                    "fixed 64x64 twice");
        EXPECT_EQ(regions.token_count, ids.size());
        EXPECT_EQ(regions.regions.size(), 3u);
        EXPECT_EQ(regions.regions[2].begin, 5u + 1024u);
    }
    // Fixed mode: a narrow reference after a square one goes to the right (column offset 4).
    {
        const auto ids = Flux::build_position_ids(2, 2, 2, 1, 3, 0, {}, 1.0f, Rope::RefSizes{{4, 4}, {2, 6}},
                                                  Mode::FIXED, false, nullptr);
        ASSERT_EQ(ids.size(), 1u + 4u + 3u);
        expect_rows(ids, {{0, {0, 0, 0}}, {1, {1, 0, 0}}, {5, {1, 0, 4}}, {7, {1, 2, 4}}}, "fixed, to the right");
    }
    // Flux.2: four axes, text index on axis 3, increasing reference index scaled by 10.
    {
        const auto ids = Flux::build_position_ids(2, 2, 1, 1, 4, 3, {3}, 10.0f, Rope::RefSizes{{1, 1}, {2, 1}, {1, 1}},
                                                  Mode::INCREASE, false, nullptr);
        ASSERT_EQ(ids.size(), 3u + 4u + 4u);
        expect_rows(ids, {{0, {0, 0, 0, 0}}, {2, {0, 0, 0, 2}}, {3, {0, 0, 0, 0}}, {6, {0, 1, 1, 0}},
                          {7, {10, 0, 0, 0}}, {8, {20, 0, 0, 0}}, {9, {20, 0, 1, 0}}, {10, {30, 0, 0, 0}}},
                    "flux2 increase");
    }
    // Decrease mode with scale 1: indices 0, -1, -2.
    {
        const auto ids = Flux::build_position_ids(1, 1, 1, 1, 3, 0, {}, 1.0f, Rope::RefSizes{{1, 1}, {1, 1}, {1, 1}},
                                                  Mode::DECREASE, false, nullptr);
        expect_rows(ids, {{1, {0, 0, 0}}, {2, {-1, 0, 0}}, {3, {-2, 0, 0}}}, "decrease");
    }
    // Ovis: text index on axes 1 and 2.
    {
        const auto ids = Flux::build_position_ids(2, 2, 2, 1, 3, 3, Flux::text_axes_of(VERSION_OVIS_IMAGE), 1.0f,
                                                  Rope::RefSizes{}, Mode::FIXED, false, nullptr);
        expect_rows(ids, {{1, {0, 1, 1}}, {2, {0, 2, 2}}, {3, {0, 0, 0}}}, "ovis");
    }
    // Longcat: the picture starts at row and column L with index 1, references from index 2.
    {
        Rope::CircularPositions regions;
        const auto ids = Flux::build_position_ids(4, 4, 2, 1, 3, 77, {3}, 1.0f, Rope::RefSizes{{2, 2}}, Mode::FIXED,
                                                  true, &regions);
        ASSERT_EQ(ids.size(), 77u + 4u + 1u);
        expect_rows(ids, {{5, {0, 5, 5}}, {77, {1, 77, 77}}, {80, {1, 78, 78}}, {81, {2, 77, 77}}}, "longcat");
        EXPECT_EQ(regions.token_count, 82u);
        EXPECT_EQ(regions.regions[0].begin, 77u);
    }
    // No text tokens, batch of two: per batch item its image rows.
    {
        const auto ids = Flux::build_position_ids(2, 4, 2, 2, 3, 0, {}, 1.0f, Rope::RefSizes{}, Mode::FIXED, false,
                                                  nullptr);
        ASSERT_EQ(ids.size(), 4u);
        expect_rows(ids, {{0, {0, 0, 0}}, {1, {0, 0, 1}}, {2, {0, 0, 0}}, {3, {0, 0, 1}}}, "no text, batch 2");
    }
}

TEST(FluxPositionIdsTest, TextAxesPerKind) {
    EXPECT_EQ(Flux::text_axes_of(VERSION_FLUX), std::set<int>{});
    EXPECT_EQ(Flux::text_axes_of(VERSION_CHROMA_RADIANCE), std::set<int>{});
    EXPECT_EQ(Flux::text_axes_of(VERSION_FLUX2), std::set<int>{3});
    EXPECT_EQ(Flux::text_axes_of(VERSION_FLUX2_KLEIN), std::set<int>{3});
    EXPECT_EQ(Flux::text_axes_of(VERSION_SEFI_IMAGE), std::set<int>{3});
    EXPECT_EQ((Flux::text_axes_of(VERSION_OVIS_IMAGE)), (std::set<int>{1, 2}));
    EXPECT_EQ(Flux::text_axes_of(VERSION_LONGCAT_IMAGE), std::set<int>{});
}

// The runner's rotary table: Flux.2 always increases the reference index, Flux takes the
// request's mode; a picture side less than half a patch past a multiple of the patch still gets
// one position per padded patch (20 rows with patches of 16 are two rows of tokens).
TEST(FluxPositionIdsTest, RunnerRotaryTable) {
    using Mode = Rope::RefIndexMode;
    const Rope::RefSizes refs = {{4, 4}, {4, 4}};
    auto backend              = graph_test::make_cpu_backend();
    for (SDVersion v : {VERSION_FLUX, VERSION_FLUX2}) {
        Flux::FluxRunner runner(backend.get(), {}, kPrefix, v, nullptr);
        const int64_t n = runner.build_rotary_table(8, 8, 1, 3, refs, Mode::FIXED);
        const int p     = runner.config.patch_size;
        EXPECT_EQ(n, 3 + 2 * (4 / p) * (4 / p) + (8 / p) * (8 / p));
        EXPECT_EQ(runner.pe_values.size(), static_cast<size_t>(n) * 2 * 128);
        const std::vector<float> fixed = runner.pe_values;
        runner.build_rotary_table(8, 8, 1, 3, refs, Mode::INCREASE);
        if (v == VERSION_FLUX2) {
            EXPECT_EQ(runner.pe_values, fixed) << "Flux.2 ignores the requested mode";
        } else {
            EXPECT_NE(runner.pe_values, fixed) << "Flux takes the requested mode";
        }
    }
    Flux::FluxRunner radiance(backend.get(), {}, kPrefix, VERSION_CHROMA_RADIANCE, nullptr);
    EXPECT_EQ(radiance.build_rotary_table(30, 20, 1, 4, {}, Mode::FIXED), 4 + 2 * 2);
    EXPECT_EQ(radiance.build_rotary_table(32, 32, 1, 4, {}, Mode::FIXED), 4 + 2 * 2);
}

TEST(FluxPositionIdsTest, PixelPositionTable) {
    const std::vector<float> t = Flux::pixel_position_table(16, 8);
    ASSERT_EQ(t.size(), 256u * 64u);
    for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 8; ++b) EXPECT_FLOAT_EQ(t[a * 8 + b], 1.0f / (1.0f + a * b)) << a << "," << b;
    }
    for (int j = 0; j < 256; ++j) EXPECT_FLOAT_EQ(t[j * 64], 1.0f) << j;
    // Pixel 1 (row 0, column 1): x = 1/15, y = 0; value[1][a][0] = cos(pi·a/15).
    EXPECT_NEAR(t[64 + 2 * 8], std::cos(3.14159265 * 2.0 / 15.0), 1e-6);
    // Pixel 16 (row 1, column 0): y = 1/15, value[16][0][b] = cos(pi·b/15).
    EXPECT_NEAR(t[16 * 64 + 3], std::cos(3.14159265 * 3.0 / 15.0), 1e-6);
}

}  // namespace
