// The PhotoMaker ID encoder (pooled-picture form) against the PyTorch reference
// (tools/gen_photomaker_goldens.py): fused rows at the marked positions for runs after the begin
// token, ending at the last token and starting at token 0, two pictures in order, a prompt with a
// large mean; unmarked tokens unchanged bit for bit; the tower's sizes read from the catalogue;
// inputs the network cannot take refused with an empty result.
#include <gtest/gtest.h>

#include "extensions/photomaker_id_test_util.h"
#include "support/log_capture.h"

namespace {

TEST(PhotoMakerIDEncoder, MatchesTheReference) {
    // The order of the names matters: check_cases derives the input seeds from a case's place in
    // the list, so reordering or leaving out a case feeds the later ones inputs that no longer
    // belong to their goldens.
    pm_test::check_cases(0, {"pair", "after_bos", "at_end", "at_start", "large_mean"}, 3);
    // "pair" is again first and so gets the same inputs; one thread instead of three must meet the
    // same reference values.
    pm_test::check_cases(0, {"pair"}, 1);
}

TEST(PhotoMakerIDEncoder, ParametersOfTheSelectedNetworkOnly) {
    pm_test::Encoder enc(0);
    EXPECT_EQ(enc.runner.runner->describe(), "pmid");
    std::map<std::string, ggml_tensor*> tensors;
    enc.runner.runner->get_param_tensors(tensors);
    for (const char* name : {"pmid.vision_model.embeddings.patch_embedding.weight", "pmid.visual_projection.weight",
                             "pmid.visual_projection_2.weight", "pmid.fuse_module.mlp1.layernorm.weight",
                             "pmid.fuse_module.mlp2.fc2.bias", "pmid.fuse_module.layer_norm.bias",
                             "pmid.vision_model.encoder.layers.0.mlp.fc1.weight"}) {
        EXPECT_EQ(tensors.count(name), 1u) << name;
    }
    for (const auto& [name, t] : tensors) EXPECT_EQ(name.find("qformer"), std::string::npos) << name;
    // The test catalogue names layer 0 alone, so the tower must have one layer. The 64 below is
    // likewise the MLP width from that entry, and 4096 is twice the 2048-wide prompt embedding.
    EXPECT_EQ(tensors.count("pmid.vision_model.encoder.layers.1.mlp.fc1.weight"), 0u);
    EXPECT_EQ(tensors.at("pmid.vision_model.encoder.layers.0.mlp.fc1.weight")->ne[1], 64);
    EXPECT_EQ(tensors.at("pmid.fuse_module.mlp1.fc1.weight")->ne[0], 4096);
}

TEST(PhotoMakerIDEncoder, TowerSizesComeFromTheCatalogue) {
    // With nothing in the catalogue to read, the sizes fall back to the full tower.
    const CLIPVisionConfig published = photomaker_vision_config(String2TensorStorage{}, "pmid");
    EXPECT_EQ(published.n_layer, 24);
    EXPECT_EQ(published.intermediate_size, 4096);
    EXPECT_EQ(published.hidden_size, 1024);
    EXPECT_EQ(published.projection_dim, 768);
    String2TensorStorage c = pm_test::tower_catalogue();
    // Layer 1 is left out on purpose: the depth is the highest layer index plus one, here 2 + 1 =
    // 3, not the number of layers found, which would be 2.
    const std::string l2   = "pmid.vision_model.encoder.layers.2.layer_norm1.weight";
    c[l2]                  = bt::storage_entry(l2, GGML_TYPE_F32, {1024});
    // "x9" is not a layer number and must not affect the depth.
    const std::string other = "pmid.vision_model.encoder.layers.x9.weight";
    c[other]                = bt::storage_entry(other, GGML_TYPE_F32, {1024});
    const CLIPVisionConfig read = photomaker_vision_config(c, "pmid");
    EXPECT_EQ(read.n_layer, 3);
    EXPECT_EQ(read.intermediate_size, 64);
}

TEST(PhotoMakerIDEncoder, RefusesInputsTheNetworkCannotTake) {
    pm_test::Encoder enc(0);
    PhotoMakerIDEncoder& r         = *enc.runner.runner;
    // A picture and a prompt the network accepts; each case below spoils one property, so the
    // expected message can be tied to it. The broken run marks two positions for two pictures,
    // leaving the gap as the sole reason for refusal.
    const sd::Tensor<float> px1    = pm_test::pictures(1, 1.0);
    const sd::Tensor<float> prompt = pm_test::sinusoid({2048, 8}, 2.0);
    struct Case {
        const char* what;
        sd::Tensor<float> pixels, prompt;
        std::vector<bool> mask;
        const char* message;
    };
    const Case cases[] = {
        {"narrow prompt", px1, pm_test::sinusoid({768, 8}, 2.0), pm_test::run_mask(8, 1, 1), "2048 wide"},
        {"no marked position", px1, prompt, pm_test::run_mask(8, 0, 0), "one unbroken run"},
        {"broken run", pm_test::pictures(2, 1.0), prompt, {false, true, false, true, false, false, false, false},
         "one unbroken run"},
        {"mask of another length", px1, prompt, pm_test::run_mask(7, 1, 1), "mask has 7 entries"},
        {"more rows than positions", pm_test::pictures(2, 1.0), prompt, pm_test::run_mask(8, 1, 1), "2 ID rows"},
        {"small pictures", pm_test::sinusoid({64, 64, 3, 1}, 1.0), prompt, pm_test::run_mask(8, 1, 1), "224 x 224"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // One encoder serves all cases, so each refusal must also leave it able to check the next
        // input. The empty fourth argument is the identity embeddings, which the pooled-picture
        // form does without.
        EXPECT_TRUE(r.compute(1, c.pixels, c.prompt, {}, c.mask).empty()) << c.what;
        EXPECT_GE(log.count(c.message, SD_LOG_ERROR), 1) << c.what;
    }
}

}  // namespace
