// AnimateDiff motion modules: one module over 8 frames against the PyTorch reference
// (tools/gen_animatediff_goldens.py), the frame-count guards, and where the UNet runs its modules.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/diffusion/animatediff.h"
#include "model/diffusion/unet.h"
#include "model/diffusion/unet_model.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace {

struct Fixture {
    std::vector<float> input, output;
};

Fixture read_fixture(const std::string& file) {
    Fixture f;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/unet/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name;
        ls >> name;
        if (name != "input" && name != "output") continue;
        size_t n = 0;
        ls >> n;
        auto& v = name == "input" ? f.input : f.output;
        v.resize(n);
        for (auto& e : v) ls >> e;
    }
    return f;
}

void init_scaled(bt::Graph& g, GGMLBlock& block, const std::string& prefix) {
    block.init(g.ctx(), {}, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    for (auto& [name, t] : tensors) {
        std::vector<float> v = bt::fill(ggml_nelements(t), bt::name_seed(name));
        for (auto& e : v) e *= 0.25f;
        bt::Graph::set(t, v);
    }
}

TEST(AnimateDiffTest, MotionModuleOverEightFramesMatchesTorch) {
    const Fixture f = read_fixture("animatediff_golden.txt");
    bt::Graph g;
    AnimateDiff::MotionModule mm(64, 8, 32, 32);
    init_scaled(g, mm, "mm");
    ggml_tensor* x = g.new_tensor(GGML_TYPE_F32, {4, 3, 64, 8});
    bt::Graph::set(x, f.input);
    bt::expect_near_all(g.compute(mm.forward(&g.rctx, x, 8)), f.output, 1e-4f, "motion module");
    // 32 frames use the whole position table.
    ggml_tensor* full = g.input({2, 1, 64, 32}, 4.0);
    EXPECT_EQ(bt::extents(mm.forward(&g.rctx, full, 32)), (std::vector<int64_t>{2, 1, 64, 32}));
}

TEST(AnimateDiffDeathTest, FrameCountGuards) {
    bt::CtxHolder h;
    AnimateDiff::MotionModule mm(64, 8, 32, 32);
    mm.init(h.ctx, {}, "mm");
    GGMLRunnerContext rctx;
    rctx.ctx = h.ctx;
    EXPECT_DEATH(mm.forward(&rctx, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 2, 2, 64, 8), 4),
                 "x->ne\\[3\\] == num_frames");
    EXPECT_DEATH(mm.forward(&rctx, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 2, 2, 64, 33), 33),
                 "F <= max_position");
}

// The motion modules whose position tables a UNet graph of the given frame count reads.
std::set<std::string> modules_run(bool mid, int frames, std::map<std::string, std::vector<int64_t>>* shapes = nullptr) {
    const std::string prefix = "model.diffusion_model";
    String2TensorStorage map;
    for (std::string name : {std::string("motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight"),
                             std::string("motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight")}) {
        if (!mid && name.find("mid_block") != std::string::npos) continue;
        map[prefix + "." + name] = bt::storage_entry(prefix + "." + name, GGML_TYPE_F16, {1280, 1280});
    }
    UnetModelBlock unet(detect_unet_config(map, prefix, VERSION_SD1));
    bt::CtxHolder h(true, size_t{512} << 20);
    unet.init(h.ctx, {}, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    unet.collect_param_tensors(tensors, prefix);
    if (shapes) {
        for (const auto& [name, t] : tensors) (*shapes)[name] = bt::extents(t);
    }
    GGMLRunnerContext rctx;
    rctx.ctx        = h.ctx;
    ggml_tensor* x  = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 8, 8, 4, frames);
    ggml_tensor* t  = ggml_new_tensor_1d(h.ctx, GGML_TYPE_F32, frames);
    ggml_tensor* c  = ggml_new_tensor_3d(h.ctx, GGML_TYPE_F32, 768, 2, frames);
    ggml_tensor* out = unet.forward(&rctx, x, t, c, nullptr, nullptr, frames, {}, 1.0f);
    ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, 65536, false);
    ggml_build_forward_expand(gf, out);
    std::set<const ggml_tensor*> used;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        for (const ggml_tensor* s : ggml_graph_node(gf, i)->src) {
            while (s != nullptr && s->view_src != nullptr) s = s->view_src;
            if (s) used.insert(s);
        }
    }
    std::set<std::string> names;
    const std::string pe = ".temporal_transformer.transformer_blocks.0.attention_blocks.0.pos_encoder.pe";
    for (const auto& [name, tensor] : tensors) {
        const auto at = name.find(pe);
        if (at != std::string::npos && used.count(tensor)) {
            names.insert(name.substr(prefix.size() + 15, at - prefix.size() - 15));
        }
    }
    return names;
}

TEST(AnimateDiffTest, UnetRunsItsModulesAfterEveryBlock) {
    std::map<std::string, std::vector<int64_t>> shapes;
    const auto with_mid = modules_run(true, 2, &shapes);
    EXPECT_EQ(with_mid.size(), 21u);
    EXPECT_TRUE(with_mid.count("mid_block.motion_modules.0"));
    EXPECT_TRUE(with_mid.count("down_blocks.3.motion_modules.1"));
    EXPECT_TRUE(with_mid.count("up_blocks.0.motion_modules.2"));
    const auto no_mid = modules_run(false, 2);
    EXPECT_EQ(no_mid.size(), 20u);
    EXPECT_FALSE(no_mid.count("mid_block.motion_modules.0"));
    EXPECT_TRUE(modules_run(true, 1).empty());  // one frame: an image UNet
    // The module after input block 4 (level 1) and the one after output block 0.
    const std::string mm = "model.diffusion_model.motion_module.";
    EXPECT_EQ(shapes.at(mm + "down_blocks.1.motion_modules.0.temporal_transformer.proj_in.weight"),
              (std::vector<int64_t>{640, 640}));
    EXPECT_EQ(shapes.at(mm + "up_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight"),
              (std::vector<int64_t>{1280, 1280}));
    EXPECT_EQ(shapes.at(mm + "up_blocks.3.motion_modules.2.temporal_transformer.transformer_blocks.0."
                             "attention_blocks.1.pos_encoder.pe"),
              (std::vector<int64_t>{320, 32}));
}

// Frame counts the motion modules cannot take are refused before a graph is built.
TEST(AnimateDiffTest, UnetRefusesFrameCountsTheModulesCannotTake) {
    const std::string prefix = "model.diffusion_model";
    const std::string name   = prefix + ".motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight";
    String2TensorStorage map;
    map[name] = bt::storage_entry(name, GGML_TYPE_F16, {320, 320});
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    {
        UNetModelRunner unet(backend, map, prefix, VERSION_SD1, std::make_shared<graph_test::RecordingManager>());
        struct Row {
            int samples, frames;
        };
        for (const Row r : {Row{33, -1}, Row{33, 33}, Row{8, 4}}) {
            const sd::Tensor<float> x({8, 8, 4, r.samples}, std::vector<float>(8 * 8 * 4 * r.samples, 0.0f));
            const sd::Tensor<float> ts(std::vector<float>(static_cast<size_t>(r.samples), 1.0f));
            const sd::Tensor<float> ctx({768, 2, 1}, std::vector<float>(768 * 2, 0.0f));
            LogCapture log;
            EXPECT_TRUE(unet.compute(1, x, ts, ctx, {}, {}, r.frames, {}, 0.0f, {}, 1.0f).empty());
            EXPECT_TRUE(log.contains("the motion modules take one video of at most 32 frames", SD_LOG_ERROR))
                << r.samples << " " << r.frames;
        }
    }
    ggml_backend_free(backend);
}

}  // namespace
