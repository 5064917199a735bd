// The diffusion runner interface: family records by model kind, the record checks a family's
// compute makes, reference latents behind pass_to_dit, and the conditioning value's emptiness.
#include <gtest/gtest.h>

#include "conditioning/condition.h"
#include "ggml-backend.h"
#include "model/diffusion/model.h"

namespace {

// Every model kind is checked two ways, by the index function and by the record actually built,
// and then the default values of some records are pinned.
TEST(DiffusionParamsTest, FamilyRecordByModelKind) {
    // Each number is the position of a family's record type within the DiffusionExtra variant, so
    // kinds that share a number share a record type.
    const std::vector<std::pair<int32_t, std::vector<SDVersion>>> families = {
        {1, {VERSION_SD1, VERSION_SD1_INPAINT, VERSION_SD1_PIX2PIX, VERSION_SD1_TINY_UNET, VERSION_SD2,
             VERSION_SD2_INPAINT, VERSION_SD2_TINY_UNET, VERSION_SDXS_512_DS, VERSION_SDXS_09, VERSION_SDXL,
             VERSION_SDXL_INPAINT, VERSION_SDXL_PIX2PIX, VERSION_SDXL_VEGA, VERSION_SDXL_SSD1B, VERSION_SVD}},
        {2, {VERSION_SD3}},
        {3, {VERSION_FLUX, VERSION_FLUX_FILL, VERSION_FLUX_CONTROLS, VERSION_FLEX_2, VERSION_CHROMA_RADIANCE,
             VERSION_FLUX2, VERSION_FLUX2_KLEIN, VERSION_OVIS_IMAGE, VERSION_LONGCAT_IMAGE, VERSION_SEFI_IMAGE}},
        {4, {VERSION_ANIMA}},
        {5, {VERSION_QWEN_IMAGE_2_1}},
        {6, {VERSION_WAN2, VERSION_WAN2_2_I2V, VERSION_WAN2_2_TI2V, VERSION_WAN2_2_S2V}},
        {7, {VERSION_HIDREAM_O1}},
        {8, {VERSION_LTXAV}},
        {9, {VERSION_MINIMAX_H3}},
        {10, {VERSION_MINIT2I}},
        {11, {VERSION_SENSENOVA_U1_5}},
        {12, {VERSION_HUNYUAN_VIDEO}},
        {13, {VERSION_LLADA_IMAGE}},
        {14, {VERSION_MING_IMAGE}},
    };
    // Kinds the table leaves out keep 0. A new kind that gets a family record therefore fails here
    // until it is added to the table.
    std::vector<int32_t> expected(VERSION_COUNT, 0);
    for (const auto& [index, versions] : families)
        for (SDVersion v : versions) expected[v] = index;
    for (int v = 0; v < VERSION_COUNT; ++v) {
        const SDVersion version = static_cast<SDVersion>(v);
        EXPECT_EQ(diffusion_extra_index(version), expected[v]) << model_version_to_str[v];
        // index() reports the alternative really held, so reordering the variant's types shows up
        // here even if diffusion_extra_index still returns the old number.
        EXPECT_EQ(static_cast<int32_t>(make_diffusion_extra(version).index()), expected[v]) << model_version_to_str[v];
    }
    // VERSION_COUNT is one past the last kind and has no slot in expected, so the out-of-range
    // answer, 0, is checked on its own.
    EXPECT_EQ(diffusion_extra_index(VERSION_COUNT), 0);
    for (int32_t i = 0; i <= 14; ++i) EXPECT_EQ(static_cast<int32_t>(make_diffusion_extra_by_index(i).index()), i);

    // std::get throws when the variant holds another type, so these lines check the record's type
    // as well as its defaults.
    const DiffusionExtra unet = make_diffusion_extra(VERSION_SDXL);
    EXPECT_EQ(std::get<UNetExtraParams>(unet).num_video_frames, -1);
    EXPECT_EQ(std::get<UNetExtraParams>(unet).ip_scale, 1.0f);
    EXPECT_EQ(std::get<FluxExtraParams>(make_diffusion_extra(VERSION_FLUX)).pulid_weight, 1.0f);
    const auto minimax = std::get<MiniMaxH3Extra>(make_diffusion_extra(VERSION_MINIMAX_H3));
    EXPECT_EQ(minimax.video_shift, 12.0f);
    EXPECT_EQ(minimax.audio_shift, 3.0f);

    const RefImageParams ref;
    EXPECT_FALSE(ref.pass_to_vlm);
    EXPECT_TRUE(ref.pass_to_dit);
    EXPECT_EQ(ref.ref_index_mode, Rope::RefIndexMode::FIXED);
    EXPECT_EQ(ref.vlm_resize_mode, 2);
    EXPECT_EQ(ref.vae_input_max_pixels, -1);
}

// A Flux-type family: checks its inputs as the families do and answers with the latent it was
// given, plus one element per reference latent it saw.
class FluxLikeRunner : public DiffusionModelRunner {
public:
    explicit FluxLikeRunner(ggml_backend_t backend) : DiffusionModelRunner(backend, "model.diffusion_model", nullptr) {}
    std::string describe() const override { return "flux-like"; }
    // The result encodes what the call saw: the values of x, then a 1 for each visible reference
    // latent, then the guidance value if one is set. The thread count is ignored.
    sd::Tensor<float> compute(int, const DiffusionParams& diffusion_params) override {
        GGML_ASSERT(diffusion_params.x != nullptr);
        GGML_ASSERT(diffusion_params.timesteps != nullptr);
        GGML_ASSERT(diffusion_params.context != nullptr);
        // This lookup aborts when the params hold no record or another family's, which the death
        // test below relies on.
        const FluxExtraParams& extra = diffusion_extra<FluxExtraParams>(diffusion_params);
        std::vector<float> out = diffusion_params.x->values();
        // The helper, not the raw ref_latents pointer, decides what is visible: it yields nothing
        // once pass_to_dit is false.
        for (size_t i = 0; i < diffusion_ref_latents(diffusion_params).size(); ++i) out.push_back(1.0f);
        if (extra.guidance != nullptr) out.push_back(extra.guidance->values()[0]);
        return sd::Tensor<float>(std::move(out));
    }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
};

struct CpuBackend {
    CpuBackend() : backend(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)) {}
    ~CpuBackend() { ggml_backend_free(backend); }
    ggml_backend_t backend;
};

TEST(DiffusionModelRunnerTest, RecordsAndReferenceLatents) {
    // Declared before the runner, so it is destroyed after it and the backend outlives its user.
    CpuBackend cpu;
    FluxLikeRunner runner(cpu.backend);
    EXPECT_EQ(runner.prefix, "model.diffusion_model");
    const sd::Tensor<float> x(std::vector<float>{1, 2}), t(std::vector<float>{0.5f}), ctx(std::vector<float>{3});
    const sd::Tensor<float> guidance(std::vector<float>{3.5f});
    const TensorFList refs = {sd::Tensor<float>(std::vector<float>{9}), sd::Tensor<float>(std::vector<float>{8})};
    DiffusionParams p;
    // The params store plain pointers, so the tensors and the list must stay alive through each
    // compute call.
    p.x           = &x;
    p.timesteps   = &t;
    p.context     = &ctx;
    p.ref_latents = &refs;
    FluxExtraParams flux;
    flux.guidance = &guidance;
    p.extra       = flux;
    // 1 and 2 come from x, the two 1s count the two references (their values 9 and 8 are not
    // read), and 3.5 is the guidance.
    EXPECT_EQ(runner.compute(1, p).values(), (std::vector<float>{1, 2, 1, 1, 3.5f}));
    // ref_latents stays set, so the flag alone removes the two 1s.
    p.ref_image_params.pass_to_dit = false;
    EXPECT_EQ(runner.compute(1, p).values(), (std::vector<float>{1, 2, 3.5f}));
    // With a Flux record held, asking for the UNet one gives null here instead of aborting.
    EXPECT_EQ(diffusion_extra_or_null<UNetExtraParams>(p), nullptr);
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so the same runner
// and params serve all three cases.
TEST(DiffusionModelRunnerDeathTest, MissingRecordOrContext) {
    CpuBackend cpu;
    FluxLikeRunner runner(cpu.backend);
    const sd::Tensor<float> x(std::vector<float>{1}), t(std::vector<float>{0.5f}), ctx(std::vector<float>{3});
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &ctx;
    EXPECT_DEATH(runner.compute(1, p), "extra != nullptr");
    // A record of the wrong family fails with the same message as no record at all.
    p.extra = UNetExtraParams{};
    EXPECT_DEATH(runner.compute(1, p), "extra != nullptr");
    // With a matching record in place, the null context is the only thing left to fail.
    p.extra   = FluxExtraParams{};
    p.context = nullptr;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.context != nullptr");
}

TEST(SDConditionTest, Emptiness) {
    SDCondition c;
    EXPECT_TRUE(c.empty());
    // Neither extra records nor entries holding an empty tensor count as content: after all three
    // additions the condition is still empty.
    c.extra_records.push_back({1, 2, 3});
    c.token_embeddings.emplace_back(4, sd::Tensor<float>());
    c.ref_latents.emplace_back();
    EXPECT_TRUE(c.empty());
    struct Case {
        const char* what;
        std::function<void(SDCondition&)> set;
    };
    const sd::Tensor<float> one(std::vector<float>{1});
    const Case cases[] = {
        {"context", [&](SDCondition& s) { s.context = one; }},
        {"extra8", [&](SDCondition& s) { s.extra8 = one; }},
        {"token embedding", [&](SDCondition& s) { s.token_embeddings.emplace_back(0, one); }},
        {"reference latent", [&](SDCondition& s) { s.ref_latents.push_back(one); }},
        {"extra tensors", [&](SDCondition& s) { s.extra_tensors.push_back(one); }},
        {"second extra tensors", [&](SDCondition& s) { s.extra_tensors2.push_back(one); }},
    };
    // Each case starts from a fresh condition, which proves that its one field is enough to make
    // it non-empty.
    for (const Case& k : cases) {
        SDCondition s;
        k.set(s);
        EXPECT_FALSE(s.empty()) << k.what;
    }
}

}  // namespace
