// The ESRGAN network: scale and depth read from the tensor names, the parameter tree against the
// published names and widths, the graph's cut marks per scale, and a stray block index refused
// before anything is built.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/block_numbers.h"
#include "model/upscaler/esrgan.h"
#include "support/block_test_util.h"
#include "support/esrgan_files.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace {

using esrgan_test::FileSpec;

// The catalogue of a file with these settings, current names, optionally under a prefix.
String2TensorStorage catalogue(const FileSpec& spec, const std::string& prefix = "") {
    String2TensorStorage cat;
    for (const auto& p : esrgan_test::esrgan_params(spec)) {
        const std::string base = prefix.empty() ? p.name : prefix + "." + p.name;
        cat[base + ".weight"]  = bt::storage_entry(base + ".weight", GGML_TYPE_F16, {3, 3, p.in, p.out});
        cat[base + ".bias"]    = bt::storage_entry(base + ".bias", GGML_TYPE_F32, {p.out});
    }
    return cat;
}

String2TensorStorage names(const std::vector<std::string>& list) {
    String2TensorStorage cat;
    for (const auto& n : list) cat[n] = bt::storage_entry(n, GGML_TYPE_F16, {3, 3, 64, 64});
    return cat;
}

struct DetectCase {
    const char* what;
    String2TensorStorage cat;
    std::string prefix;
    int scale;
    int num_block;
    bool logged;
};

TEST(ESRGANConfig, ScaleAndDepthComeFromTheTensorNames) {
    const DetectCase cases[] = {
        {"4x, 23 blocks", catalogue({4, 23}), "", 4, 23, true},
        {"2x: conv_up1 without conv_up2", catalogue({2, 3}), "", 2, 3, true},
        {"1x: neither upsampling", catalogue({1, 2}), "", 1, 2, true},
        {"1x from conv_first alone", names({"conv_first.weight"}), "", 1, 23, true},
        {"1x from conv_hr alone", names({"conv_hr.weight"}), "", 1, 23, true},
        {"1x from conv_last alone", names({"conv_last.weight"}), "", 1, 23, true},
        {"nothing recognisable keeps the defaults", names({"model.diffusion_model.x.weight", "bodyx.0.w"}), "", 4, 23,
         false},
        {"highest index plus one, not the count", names({"body.0.rdb1.conv1.weight", "body.1.rdb1.conv1.weight",
                                                         "body.5.rdb1.conv1.weight"}),
         "", 1, 6, true},
        {"an index that is no number is skipped", names({"body.x.rdb1.conv1.weight", "body.0.rdb1.conv1.weight"}), "",
         1, 1, true},
        {"a name without a dot after the index is skipped", names({"body.7", "body.1.rdb1.conv1.weight"}), "", 1, 2,
         true},
        {"only a non-numeric body is no body", names({"body.x.rdb1.conv1.weight", "conv_up1.weight"}), "", 2, 23,
         true},
        {"under a prefix", catalogue({2, 4}, "up"), "up", 2, 4, true},
        {"the prefix must match", catalogue({2, 4}, "up"), "", 4, 23, false},
    };
    for (const DetectCase& c : cases) {
        LogCapture log;
        const ESRGANConfig config = detect_esrgan_config(c.cat, c.prefix);
        EXPECT_EQ(config.scale, c.scale) << c.what;
        EXPECT_EQ(config.num_block, c.num_block) << c.what;
        EXPECT_EQ(config.num_in_ch, 3) << c.what;
        EXPECT_EQ(config.num_out_ch, 3) << c.what;
        EXPECT_EQ(config.num_feat, 64) << c.what;
        EXPECT_EQ(config.num_grow_ch, 32) << c.what;
        EXPECT_EQ(log.contains("esrgan: scale = "), c.logged) << c.what;
    }
    LogCapture log;
    detect_esrgan_config(catalogue({2, 3}), "");
    EXPECT_TRUE(log.contains("esrgan: scale = 2, num_block = 3, num_in_ch = 3, num_out_ch = 3, num_feat = 64, "
                             "num_grow_ch = 32",
                             SD_LOG_DEBUG));
}

TEST(ESRGANNetwork, ParametersHaveThePublishedNamesAndWidths) {
    auto backend = graph_test::make_cpu_backend();
    for (int scale : {1, 2, 4}) {
        const FileSpec spec{scale, 2};
        ESRGAN runner(backend.get(), catalogue(spec), nullptr);
        EXPECT_EQ(runner.scale(), scale);
        EXPECT_EQ(runner.describe(), "esrgan");
        std::map<std::string, ggml_tensor*> tensors;
        runner.rrdb_net->collect_param_tensors(tensors, "");
        std::map<std::string, std::vector<int64_t>> want;
        for (const auto& p : esrgan_test::esrgan_params(spec)) {
            want[p.name + ".weight"] = {3, 3, p.in, p.out};
            want[p.name + ".bias"]   = {p.out};
        }
        ASSERT_EQ(tensors.size(), want.size()) << scale;
        for (const auto& [name, t] : tensors) {
            ASSERT_TRUE(want.count(name)) << name;
            const bool weight = name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0;
            EXPECT_EQ(t->type, weight ? GGML_TYPE_F16 : GGML_TYPE_F32) << name;
            std::vector<int64_t> ne(t->ne, t->ne + (weight ? 4 : 1));
            EXPECT_EQ(ne, want[name]) << name;
        }
    }
}

std::vector<std::string> cut_names(ESRGAN& runner, const sd::Tensor<float>& x) {
    runner.alloc_compute_ctx();
    ggml_cgraph* gf = runner.build_graph(x);
    std::vector<std::string> out;
    const std::string mark = sd::ggml_graph_cut::kCutPrefix;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const std::string name = ggml_get_name(ggml_graph_node(gf, i));
        if (name.rfind(mark, 0) == 0) out.push_back(name.substr(mark.size()));
    }
    runner.free_compute_ctx();
    return out;
}

TEST(ESRGANNetwork, GraphIsCutAfterEachStage) {
    auto backend               = graph_test::make_cpu_backend();
    const sd::Tensor<float> x  = esrgan_test::picture(3, 2, 3, 0.0);
    const std::vector<std::string> body = {"esrgan.prelude|feat|", "esrgan.body.0|feat|", "esrgan.body.1|feat|",
                                           "esrgan.body.out|feat|"};
    struct Case {
        int scale;
        std::vector<std::string> tail;
    };
    const Case cases[] = {
        {4, {"esrgan.up1|feat|", "esrgan.up2|feat|", "esrgan.final|out|"}},
        {2, {"esrgan.up1|feat|", "esrgan.final|out|"}},
        {1, {"esrgan.final|out|"}},
    };
    for (const Case& c : cases) {
        ESRGAN runner(backend.get(), catalogue({c.scale, 2}), nullptr);
        std::vector<std::string> want = body;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(cut_names(runner, x), want) << c.scale;
    }
}

TEST(ESRGANNetwork, DepthTheFileCannotHoldIsRefusedBeforeBuilding) {
    auto backend = graph_test::make_cpu_backend();
    // One stray index would otherwise ask for a hundred million blocks.
    String2TensorStorage cat = catalogue({4, 1});
    cat["body.99999999.rdb1.conv1.weight"] =
        bt::storage_entry("body.99999999.rdb1.conv1.weight", GGML_TYPE_F16, {3, 3, 64, 32});
    EXPECT_THROW(ESRGAN(backend.get(), cat, nullptr), std::invalid_argument);
    // Above the ceiling even when the catalogue is large enough.
    EXPECT_THROW(ESRGAN(backend.get(), catalogue({4, BlockLimit::kESRGAN + 1}), nullptr), std::invalid_argument);
    EXPECT_NO_THROW(ESRGAN(backend.get(), catalogue({4, 23}), nullptr));
}

}  // namespace
