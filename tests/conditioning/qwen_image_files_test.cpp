// The files of the small Qwen Image model sets (tests/support/qwen_image_model_set.h) as the
// engine reads them: the 2.1 text-encoder file loads into the kind's LLM embedder with its vision
// tower and encodes a prompt (and a reference picture) through the published tokenizer; the
// writers' autoencoder trees are those of the reference name lists, and the autoencoder files come
// out of the loader's naming under the engine names and extents of their configurations.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "conditioning/llm_embedder.h"
#include "model_io/model_loader.h"
#include "support/qwen_image_model_set.h"
#include "support/wan_vae_test_util.h"

namespace {

TEST(QwenImageFiles, Qwen21TextEncoderLoadsAndEncodes) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(qwen_set::cached_qwen21_text_encoder(), "text_encoders.llm.",
                                                       VERSION_QWEN_IMAGE_2_1));
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    LLMEmbedder e(backend.get(), loader.tensor_storage_map, VERSION_QWEN_IMAGE_2_1, "", true, manager,
                  TokenizerConfig(""));
    EXPECT_TRUE(e.llm->enable_vision);
    EXPECT_EQ(e.llm->config.num_layers, 2);
    EXPECT_EQ(e.llm->config.hidden_size, qwen_set::kQwen21TextWidth);
    EXPECT_EQ(e.llm->config.vocab_size, 151936);

    std::map<std::string, ggml_tensor*> tensors;
    e.get_param_tensors(tensors);
    EXPECT_EQ(tensors.size(), loader.tensor_storage_map.size());
    EXPECT_EQ(tensors.at("text_encoders.llm.model.embed_tokens.weight")->type, GGML_TYPE_F16);
    clip_test::BufferPtr params(ggml_backend_alloc_ctx_tensors(e.llm->params_ctx, backend.get()));
    for (const auto& [name, t] : tensors) manager->registered.insert(t);
    ASSERT_TRUE(loader.load_tensors(tensors));

    ConditionerParams p;
    p.text              = "a red circle on a blue square";
    const SDCondition c = e.get_learned_condition(2, p);
    ASSERT_EQ(c.context.shape().size(), 2u);
    EXPECT_EQ(c.context.shape()[0], qwen_set::kQwen21TextWidth);
    // The prompt's tokens and the template's closing ones, each with a text slot.
    EXPECT_GT(c.context.shape()[1], 8);
    ASSERT_EQ(c.extra7.numel(), c.context.shape()[1]);
    for (float s : c.extra7.values()) EXPECT_EQ(s, 0.0f);
    float largest = 0.0f;
    for (float v : c.context.values()) {
        ASSERT_TRUE(std::isfinite(v));
        largest = std::max(largest, std::fabs(v));
    }
    EXPECT_GT(largest, 0.0f);
    // Another prompt, another context.
    p.text               = "a green triangle";
    const SDCondition c2 = e.get_learned_condition(2, p);
    EXPECT_NE(c2.context.values(), c.context.values());

    // A reference picture: its tokens stand at placeholder slots numbered 1.
    const std::vector<sd::Tensor<float>> refs(1, sd::Tensor<float>({64, 64, 3, 1}));
    p.ref_images         = &refs;
    const SDCondition c3 = e.get_learned_condition(2, p);
    ASSERT_EQ(c3.extra7.numel(), c3.context.shape()[1]);
    int slots = 0;
    for (float s : c3.extra7.values()) slots += s == 1.0f;
    EXPECT_EQ(slots, 4);
    e.runner_end();
}

// The writers' autoencoder trees are those of the name lists of the PyTorch reference.
TEST(QwenImageFiles, AutoencoderTreesMatchTheReferenceNames) {
    const struct {
        const char* list;
        qwen_set::WanVaeShape shape;
    } cases[] = {{"wan_names_std.txt", {false, false}}, {"wan_names_std_2d.txt", {false, true}},
                 {"wan_names_q21.txt", {true, false}}, {"wan_names_layered.txt", {false, false, GGML_TYPE_F16, true}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        std::map<std::string, std::vector<int64_t>> mine;
        const qwen_set::WanVaeTensors tree(c.shape);
        for (const auto& t : tree.tensors()) mine["first_stage_model." + t.name] = t.ne;
        EXPECT_EQ(mine, wan_test::published_names(c.list));
    }
}

// Each autoencoder file through the loader's naming for its kind: exactly the engine names of
// the configuration, with the stored extents (5-D time-causal weights folded into four).
TEST(QwenImageFiles, AutoencoderFilesCarryTheEngineNames) {
    struct Case {
        const char* what;
        std::string path;
        SDVersion version;
        qwen_set::WanVaeShape shape;
        ggml_type conv_type;
        const char* probe;               // one weight and its extents in the catalogue
        std::vector<int64_t> probe_ne;
    };
    const Case cases[] = {
        {"2.1, nested diffusers names", qwen_set::cached_qwen21_vae(), VERSION_QWEN_IMAGE_2_1,
         {true, true, GGML_TYPE_F8_E4M3}, GGML_TYPE_F8_E4M3, "first_stage_model.decoder.conv1.weight",
         {3, 3, 64, 1152}},
        {"standard, 3-D", qwen_set::cached_wan_vae(false), VERSION_QWEN_IMAGE, {false, false, GGML_TYPE_F16},
         GGML_TYPE_F16, "first_stage_model.decoder.upsamples.3.time_conv.weight", {1, 1, 3, 384 * 768}},
        {"standard, 2-D", qwen_set::cached_wan_vae(true), VERSION_QWEN_IMAGE, {false, true, GGML_TYPE_F8_E4M3},
         GGML_TYPE_F8_E4M3, "first_stage_model.decoder.conv1.weight", {3, 3, 16, 384}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file_and_convert_name(c.path, "vae.", c.version));
        std::set<std::string> want, got;
        int64_t params = 0;
        const qwen_set::WanVaeTensors tree(c.shape);
        for (const auto& t : tree.tensors()) want.insert("first_stage_model." + t.name);
        for (const auto& [name, ts] : loader.tensor_storage_map) {
            got.insert(name);
            params += ts.nelements();
            // Every weight of the tree is a convolution's.
            if (qwen_set::has_suffix(name, ".weight")) {
                EXPECT_EQ(ts.type, c.conv_type) << name;
            }
        }
        EXPECT_EQ(got, want);
        auto found = loader.tensor_storage_map.find(c.probe);
        ASSERT_NE(found, loader.tensor_storage_map.end());
        const TensorStorage& probe = found->second;
        EXPECT_EQ(std::vector<int64_t>(probe.ne, probe.ne + probe.n_dims), c.probe_ne);
        RecordProperty(std::string(c.what) + " parameters", std::to_string(params));
    }
}

}  // namespace
