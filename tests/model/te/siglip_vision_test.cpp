// The SigLIP vision tower of Hunyuan Video image-to-video against the PyTorch reference
// (tools/gen_hunyuan_video_vision_goldens.py, tests/data/hunyuan_video/vision.txt) on a small tower
// under the published names: the post-normed states of every position, from the maker's
// preprocessed pixels; the kernel type follows the file; the catalogue test.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "model/te/siglip_vision.h"
#include "model_io/manager/model_manager.h"
#include "support/clip_layouts.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"
#include "support/temp_dir.h"

namespace {

const std::string kPrefix = "cond_stage_model.transformer";

SiglipVisionConfig small_tower() {
    SiglipVisionConfig c;
    c.image_size = 28, c.hidden_size = 32, c.intermediate_size = 48, c.n_head = 2, c.n_layer = 2;
    return c;
}

const std::vector<float>& golden(const std::string& name) {
    return dit_golden::record("hunyuan_video/vision.txt", name);
}

TEST(SiglipVision, LastHiddenStatesMatchTheReference) {
    auto backend = graph_test::make_cpu_backend();
    pf::FilledRunner<SiglipVisionRunner> r(backend.get(), String2TensorStorage{}, small_tower());
    EXPECT_EQ(r.runner->describe(), "siglip_vision");
    std::map<std::string, ggml_tensor*> tensors;
    r.runner->get_param_tensors(tensors);
    for (const char* name : {".vision_model.embeddings.patch_embedding.bias", ".vision_model.post_layernorm.weight",
                             ".vision_model.encoder.layers.1.self_attn.out_proj.weight",
                             ".vision_model.encoder.layers.0.mlp.fc2.bias"}) {
        EXPECT_EQ(tensors.count(kPrefix + name), 1u) << name;
    }
    EXPECT_EQ(tensors.at(kPrefix + ".vision_model.embeddings.patch_embedding.weight")->type, GGML_TYPE_F32);
    EXPECT_EQ(tensors.at(kPrefix + ".vision_model.embeddings.position_embedding.weight")->ne[1], 4);
    const sd::Tensor<float> pixels({28, 28, 3, 1}, golden("vision_21x16"));
    const sd::Tensor<float> out = r.runner->compute(2, pixels);
    ASSERT_EQ(out.numel(), 32 * 4);
    EXPECT_EQ(out.shape()[0], 32);
    bt::expect_near_all(out.values(), golden("tower"), 2e-4f, "tower");
}

// The tower written in the published file names ("vision_model." with its unread pooling head)
// loads through the vision file's prefix and the model manager and computes the reference states.
TEST(SiglipVision, PublishedFileLoadsAsTheVisionTower) {
    auto backend = graph_test::make_cpu_backend();
    std::vector<clip_layouts::NamedValues> file;
    {
        auto manager = std::make_shared<graph_test::RecordingManager>();
        SiglipVisionRunner shapes(backend.get(), {}, small_tower(), manager);
        std::map<std::string, ggml_tensor*> tensors;
        shapes.get_param_tensors(tensors);
        for (const auto& [name, t] : tensors) {
            file.push_back({name.substr(kPrefix.size() + 1), bt::extents(t), pf::param_values(t, name)});
        }
    }
    file.push_back({"vision_model.head.probe", {32, 1, 1}, std::vector<float>(32, 0.5f)});
    const std::string path = (sd_test::process_dir() / "siglip_small.safetensors").string();
    clip_layouts::write_f32_safetensors(path, file);

    auto manager = std::make_shared<ModelManager>();
    ASSERT_TRUE(manager->loader.init_from_file_and_convert_name(path, "clip_vision.", VERSION_HUNYUAN_VIDEO));
    EXPECT_TRUE(catalogue_has_siglip_vision(manager->loader.tensor_storage_map));
    SiglipVisionRunner runner(backend.get(), manager->loader.tensor_storage_map, small_tower(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    ASSERT_TRUE(manager->register_param_tensors(ModelComponent::ClipVision, tensors,
                                                ModelManager::ResidencyMode::Resident, backend.get(), backend.get()));
    ASSERT_TRUE(manager->validate_registered_tensors());
    const sd::Tensor<float> out = runner.compute(2, sd::Tensor<float>({28, 28, 3, 1}, golden("vision_21x16")));
    ASSERT_EQ(out.numel(), 32 * 4);
    bt::expect_near_all(out.values(), golden("tower"), 2e-4f, "from the file");
    runner.runner_end();
    manager->unregister_param_tensors(ModelComponent::ClipVision);
    std::filesystem::remove(path);
}

TEST(SiglipVision, KernelTypeAndCatalogue) {
    auto backend = graph_test::make_cpu_backend();
    const std::string kernel = kPrefix + ".vision_model.embeddings.patch_embedding.weight";
    const std::string pos    = kPrefix + ".vision_model.embeddings.position_embedding.weight";
    String2TensorStorage half;
    half[kernel] = bt::storage_entry(kernel, GGML_TYPE_F16, {14, 14, 3, 32});
    half[pos]    = bt::storage_entry(pos, GGML_TYPE_F32, {32, 4});
    auto manager = std::make_shared<graph_test::RecordingManager>();
    SiglipVisionRunner runner(backend.get(), half, small_tower(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    EXPECT_EQ(tensors.at(kernel)->type, GGML_TYPE_F16);
    EXPECT_TRUE(catalogue_has_siglip_vision(half));
    // A CLIP tower has a class embedding.
    const std::string cls = kPrefix + ".vision_model.embeddings.class_embedding";
    half[cls]             = bt::storage_entry(cls, GGML_TYPE_F32, {32});
    EXPECT_FALSE(catalogue_has_siglip_vision(half));
    EXPECT_FALSE(catalogue_has_siglip_vision({}));

    // The published tower with the stored layer count; layers beyond it, gaps and other widths are refused.
    String2TensorStorage stored;
    const std::string layer = kPrefix + ".vision_model.encoder.layers.";
    stored[pos]             = bt::storage_entry(pos, GGML_TYPE_F32, {1152, 729});
    for (const char* n : {"0", "1"}) {
        const std::string name = layer + n + ".layer_norm1.weight";
        stored[name]           = bt::storage_entry(name, GGML_TYPE_F32, {1152});
    }
    EXPECT_EQ(siglip_vision_config(stored).n_layer, 2);
    EXPECT_EQ(siglip_vision_config({}).n_layer, 27);
    for (const auto& [name, ne] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
             {layer + "27.layer_norm1.weight", {1152}}, {layer + "5.layer_norm1.weight", {1152}}, {pos, {1024, 729}}}) {
        SCOPED_TRACE(name);
        String2TensorStorage bad = stored;
        bad[name]                = bt::storage_entry(name, GGML_TYPE_F32, ne);
        EXPECT_THROW(siglip_vision_config(bad), std::runtime_error);
    }
}

}  // namespace
