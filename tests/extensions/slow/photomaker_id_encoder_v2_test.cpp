// The second PhotoMaker ID encoder form (face-identity embeddings through the Q-Former perceiver)
// against the PyTorch reference. Its perceiver has fixed widths (four 2048-wide layers, about a
// gigabyte of parameters), hence a program of the slow checks.
#include <gtest/gtest.h>

#include "extensions/photomaker_id_test_util.h"

namespace {

TEST(PhotoMakerIDEncoderV2, MatchesTheReference) {
    // Two pictures give four rows, picture by picture with its first token first.
    pm_test::check_cases(1, {"pair", "one"}, 4);
}

TEST(PhotoMakerIDEncoderV2, RegistersOnlyItsOwnNetwork) {
    pm_test::Encoder enc(1);
    std::map<std::string, ggml_tensor*> tensors;
    enc.runner.runner->get_param_tensors(tensors);
    EXPECT_EQ(tensors.count("pmid.qformer_perceiver.perceiver_resampler.layers.3.1.1.fc2.weight"), 1u);
    EXPECT_EQ(tensors.count("pmid.qformer_perceiver.token_proj.fc1.bias"), 1u);
    EXPECT_EQ(tensors.count("pmid.visual_projection_2.weight"), 1u);
    EXPECT_EQ(tensors.count("pmid.fuse_module.mlp1.fc1.weight"), 1u);
}

}  // namespace
