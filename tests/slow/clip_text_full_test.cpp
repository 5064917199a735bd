// The published CLIP ViT-L/14 text tower with filled weights (about 123 million parameters)
// against the PyTorch reference of tools/gen_clip_goldens.py: selected token rows of the hidden
// states and the pooled vector.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "model/te/clip.h"
#include "support/clip_test_util.h"

namespace {

const std::string kPrefix = "cond_stage_model.transformer.text_model";

TEST(ClipText, FullSizeClipLMatchesTheReference) {
    const auto cases = clip_test::read_golden("clip_text_full_golden.txt", "case", 6);
    ASSERT_EQ(cases.size(), 1u);
    const auto& c = cases[0];
    auto backend  = graph_test::make_cpu_backend();
    auto manager  = std::make_shared<graph_test::RecordingManager>();
    CLIPTextModelRunner runner(backend.get(), {}, kPrefix, VIT_L_14, true, false, manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get()));
    const auto& id_values = c.values.at("ids");
    sd::Tensor<int> ids({77}, std::vector<int>(id_values.begin(), id_values.end()));

    const sd::Tensor<float> hidden = runner.compute(4, ids, 0, nullptr, 0, false, 1);
    ASSERT_EQ(hidden.shape(), (std::vector<int64_t>{768, 77, 1}));
    std::vector<float> rows;
    for (size_t i = 1; i < c.header.size(); ++i) {
        const size_t t = std::stoul(c.header[i]);
        rows.insert(rows.end(), hidden.values().begin() + t * 768, hidden.values().begin() + (t + 1) * 768);
    }
    bt::expect_near_all(rows, clip_test::as_float(c.values.at("rows")), 1e-4f, "hidden rows");
    const sd::Tensor<float> pooled = runner.compute(4, ids, 0, nullptr, 6, true, 1);
    bt::expect_near_all(pooled.values(), clip_test::as_float(c.values.at("pooled")), 1e-4f, "pooled");
}

}  // namespace
