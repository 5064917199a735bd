// The PhotoMaker extension in a drawing context on a small SDXL set with a PhotoMaker file: listed
// with its encoder's weights, its LoRA request and ignored prefix; a request's ID condition differs
// from the plain condition only at the class word and is used after the start step. Missing and
// broken PhotoMaker files leave it out; the second form's missing or mismatched identity
// embeddings turn it off for the request with the prompt unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "conditioning/clip_conditioner.h"
#include "extensions/photomaker_extension.h"
#include "extensions/photomaker_model_set.h"
#include "pipeline/diffusion_engine.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using pm_set::IdPicture;
using pm_set::problems;
using pm_set::set_params;

TEST(PhotoMakerInContext, ListedWithItsWeightsAndLoRA) {
    register_photomaker_extension();
    const pm_set::Files f = pm_set::cached_files();
    sd_ctx_params_t p     = set_params(f, f.photomaker.c_str());
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p)) << problems(log);
    ASSERT_EQ(engine.extensions.size(), 1u);
    auto* pm = dynamic_cast<PhotoMakerExtension*>(engine.extensions[0].get());
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->id_encoder->pm_version, 0);
    EXPECT_EQ(log.count("using PhotoMaker Version 2"), 0);
    const std::set<std::string> names = engine.model_manager->tensor_names();
    for (const char* name : {"pmid.fuse_module.mlp1.fc1.weight", "pmid.visual_projection.weight",
                             "pmid.vision_model.encoder.layers.0.mlp.fc1.weight"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    std::vector<ModelManager::LoraSpec> specs;
    pm->add_lora_specs(specs);
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].path, f.photomaker);
    EXPECT_EQ(specs[0].tensor_prefix, "lora.model");
    EXPECT_TRUE(specs[0].required);
    EXPECT_FALSE(specs[0].is_high_noise);
    EXPECT_EQ(specs[0].multiplier, 1.0f);
    std::set<std::string> ignored;
    pm->add_ignored_tensor_prefixes(ignored);
    EXPECT_EQ(ignored, (std::set<std::string>{"pmid.unet."}));

    // The request's ID condition: the prompt without the trigger, the class word ("man", token 5
    // after the begin token) replaced by its fused embedding, every other token as in the plain
    // condition of the rewritten prompt.
    IdPicture face;
    sd_pm_params_t pmp{&face.image, 1, nullptr, 30.0f};
    sd_pulid_params_t pulid{};
    ConditionerParams cp;
    cp.text = "a photo of a man img";
    engine.prepare_generation_extensions(pmp, pulid, cp, 10);
    EXPECT_EQ(cp.text, "a photo of a man");
    EXPECT_EQ(pm->start_merge_step, 3);
    ASSERT_FALSE(pm->id_condition.empty()) << problems(log);
    const SDCondition plain = engine.get_learned_condition(cp);
    ASSERT_EQ(pm->id_condition.context.shape(), plain.context.shape());
    ASSERT_EQ(plain.context.shape()[0], pm_set::kContext);
    EXPECT_EQ(pm->id_condition.vector.values(), plain.vector.values());
    const int64_t w = pm_set::kContext;
    for (int64_t t = 0; t < plain.context.shape()[1]; ++t) {
        const std::vector<float> a(pm->id_condition.context.values().begin() + t * w,
                                   pm->id_condition.context.values().begin() + (t + 1) * w);
        const std::vector<float> b(plain.context.values().begin() + t * w, plain.context.values().begin() + (t + 1) * w);
        if (t == 5) {
            EXPECT_NE(a, b);
        } else {
            EXPECT_EQ(a, b) << "token " << t;
        }
    }
    SDCondition normal;
    EXPECT_EQ(pm->condition_for_step(3, &normal), &normal);
    EXPECT_EQ(pm->condition_for_step(4, &normal), &pm->id_condition);
    engine.reset_generation_extensions();
    EXPECT_EQ(pm->condition_for_step(4, &normal), &normal);
}

TEST(PhotoMakerInContext, MissingOrBrokenFilesLeaveItOut) {
    register_photomaker_extension();
    const pm_set::Files f     = pm_set::cached_files();
    const std::filesystem::path dir = sd_test::temp_dir("photomaker-files");
    const std::string broken  = (dir / "broken.safetensors").string();
    std::ofstream(broken, std::ios::binary) << "\x10\x00\x00\x00\x00\x00\x00\x00{\"a\":";
    const std::string missing = (dir / "absent.gguf").string();
    for (const std::string& path : {missing, broken}) {
        SCOPED_TRACE(path);
        sd_ctx_params_t p = set_params(f, path.c_str());
        RazezoRozudizedGGML engine;
        LogCapture log;
        ASSERT_TRUE(engine.init(&p)) << problems(log);
        EXPECT_TRUE(engine.extensions.empty());
        EXPECT_EQ(log.count("loading stacked ID embedding from '" + path + "' failed", SD_LOG_WARN), 1)
            << problems(log);
    }
    std::filesystem::remove_all(dir);
}

// The second form is chosen by "v2" in the file name; its identity embeddings must be readable and
// hold one row per ID picture. These checks come before the encoder runs.
TEST(PhotoMakerInContext, SecondFormNeedsMatchingIdentityEmbeddings) {
    register_photomaker_extension();
    const pm_set::Files f = pm_set::cached_files();
    sd_ctx_params_t p     = set_params(f, nullptr);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    auto backend = graph_test::make_cpu_backend();
    PhotoMakerExtension pm;
    pm.enabled    = true;
    pm.id_encoder = std::make_shared<PhotoMakerIDEncoder>(backend.get(), String2TensorStorage{}, "pmid", 1, nullptr);

    const std::filesystem::path dir = sd_test::temp_dir("photomaker-embeds");
    const std::string three = (dir / "three.bin").string();
    auto write_embeds = [](const std::string& path, int32_t width, int32_t rows) {
        std::ofstream out(path, std::ios::binary);
        const int32_t head[5] = {2, 0, 0, width, rows};
        out.write(reinterpret_cast<const char*>(head), sizeof(head));
        const std::vector<float> zeros(static_cast<size_t>(width) * rows, 0.0f);
        out.write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(zeros.size() * 4));
    };
    write_embeds(three, 512, 3);
    const std::string narrow = (dir / "narrow.bin").string();
    write_embeds(narrow, 256, 2);
    const std::string garbage = (dir / "garbage.bin").string();
    std::ofstream(garbage, std::ios::binary) << "not a tensor";
    IdPicture face;
    sd_image_t two[2] = {face.image, face.image};
    struct Case {
        const char* what;
        const char* embeds;
        const char* message;
        int level = SD_LOG_WARN;
    };
    const Case cases[] = {
        {"no embeddings file", nullptr, "Provided PhotoMaker images, but NO valid ID embeds file for PM v2"},
        {"unreadable file", garbage.c_str(), "Provided PhotoMaker images, but NO valid ID embeds file for PM v2"},
        {"absent file", "/nonexistent/embeds.bin", "Provided PhotoMaker images, but NO valid ID embeds file for PM v2"},
        {"three rows for two pictures", three.c_str(),
         "PhotoMaker image count (2) does NOT match ID embeds (3). You should run face_detect.py again."},
        // Embeddings of another width are refused by the encoder before it builds a graph.
        {"256-wide embeddings", narrow.c_str(), "Photomaker ID Stacking failed", SD_LOG_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sd_pm_params_t pmp{two, 2, c.embeds, 20.0f};
        sd_pulid_params_t pulid{};
        ConditionerParams cp;
        cp.text = "a photo of a woman img";
        GenerationExtensionRequest request{engine.cond_stage_model.get(), cp, pmp, pulid, 2, 10};
        LogCapture log;
        EXPECT_FALSE(pm.prepare(request));
        EXPECT_EQ(log.count(c.message, c.level), 1) << problems(log);
        EXPECT_EQ(log.count("Turn off PhotoMaker for this request", SD_LOG_WARN), 1);
        EXPECT_EQ(cp.text, "a photo of a woman img");
        EXPECT_EQ(pm.start_merge_step, -1);
        EXPECT_TRUE(pm.id_condition.empty());
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
