// The LLaDA-Image connectors (query former, text projection, SigVQ) on small widths under the
// checkpoint names against the PyTorch reference of tools/gen_llada_image_goldens.py; the
// resampling of the learned position grid; their sizes read from the tensors; bad inputs and files.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "model/te/llada_image_te.h"
#include "support/llm_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace LLaDAImageTE;

llm_test::Records load(const std::string& name) { return load_golden_records<double>("te/llada_image/" + name + ".txt"); }

std::vector<int64_t> as_shape(const std::vector<double>& v) {
    std::vector<int64_t> s;
    for (double x : v) s.push_back(static_cast<int64_t>(std::lround(x)));
    return s;
}

// A runner of type R on the case file's tensors, filled by the rule of the reference.
template <typename R>
struct Fixture {
    explicit Fixture(const std::string& file, const std::string& prefix)
        : records(load(file)), cat(llm_test::catalogue(records)), backend(graph_test::make_cpu_backend()),
          manager(std::make_shared<graph_test::RecordingManager>()),
          runner(std::make_unique<R>(backend.get(), cat, prefix, manager)) {
        runner->get_param_tensors(tensors);
        params.reset(clip_test::fill_runner(*runner, tensors, manager.get(), llm_test::weight_values));
    }
    // The runner asks for exactly the file's tensors (the weight-free norms have none).
    void expect_file_names() const {
        std::set<std::string> want, got;
        for (const auto& [name, ts] : cat) want.insert(name);
        for (const auto& [name, t] : tensors) {
            got.insert(name);
            auto it = cat.find(name);
            if (it != cat.end()) {
                EXPECT_EQ(ggml_nelements(t), it->second.nelements()) << name;
            }
        }
        EXPECT_EQ(got, want);
    }
    sd::Tensor<float> input(const std::string& name, std::vector<int64_t> shape) const {
        return sd::Tensor<float>(std::move(shape), llm_test::as_float(records.at("input:" + name)));
    }

    llm_test::Records records;
    String2TensorStorage cat;
    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<R> runner;
    std::map<std::string, ggml_tensor*> tensors;
    clip_test::BufferPtr params;
};

TEST(LLaDAImageQueryFormer, QueryTokensMatchTheReference) {
    Fixture<QueryFormerRunner> f("queryformer", "queryformer");
    EXPECT_EQ(f.runner->describe(), "llada_image_queryformer");
    f.expect_file_names();
    EXPECT_EQ(f.runner->config.num_queries, 256);
    EXPECT_EQ(f.runner->config.hidden_size, 64);
    const auto rows = llm_test::as_int(f.records.at("rows"));
    struct Row {
        const char* name;
        std::vector<int64_t> in, out;
        int threads;
    };
    for (const Row& r : {Row{"tokens7", {64, 7}, {64, 256}, 1}, Row{"tokens7", {64, 7, 1}, {64, 256, 1}, 4},
                         Row{"batch2", {64, 5, 2}, {64, 256, 2}, 3}}) {
        SCOPED_TRACE(r.name + std::string(" rank ") + std::to_string(r.in.size()));
        const sd::Tensor<float> out = f.runner->compute(r.threads, f.input(r.name, r.in));
        ASSERT_EQ(out.shape(), r.out);
        // The kept query rows of every batch item.
        std::vector<float> got;
        const int64_t batch = r.out.size() > 2 ? r.out[2] : 1;
        for (int64_t b = 0; b < batch; ++b) {
            for (int q : rows) {
                const float* at = out.data() + (b * 256 + q) * 64;
                got.insert(got.end(), at, at + 64);
            }
        }
        llm_test::expect_close(got, llm_test::as_float(f.records.at(std::string("out:") + r.name)), 1e-4f, r.name);
        // Every call ends the runner: no compute workspace is kept.
        EXPECT_EQ(f.runner->workspace.allocator(), nullptr);
        EXPECT_FALSE(f.runner->runner_active());
    }
}

TEST(LLaDAImageTextProjection, CaptionFeaturesMatchTheReference) {
    Fixture<TextProjectionRunner> f("text_projection", "text_projection");
    EXPECT_EQ(f.runner->describe(), "llada_image_text_projection");
    f.expect_file_names();
    EXPECT_EQ(f.runner->config.num_layers, 2);
    EXPECT_EQ(f.runner->config.output_size, 40);
    struct Row {
        const char* name;
        std::vector<int64_t> in, out;
        int threads;
    };
    for (const Row& r : {Row{"tokens9", {64, 9}, {40, 9}, 2}, Row{"single", {64, 1}, {40, 1}, 1},
                         Row{"single", {64}, {40}, 4}}) {
        SCOPED_TRACE(r.name + std::string(" rank ") + std::to_string(r.in.size()));
        const sd::Tensor<float> out = f.runner->compute(r.threads, f.input(r.name, r.in));
        ASSERT_EQ(out.shape(), r.out);
        llm_test::expect_close(out.values(), llm_test::as_float(f.records.at(std::string("out:") + r.name)), 1e-4f,
                               r.name);
        EXPECT_EQ(f.runner->workspace.allocator(), nullptr);
    }
}

TEST(LLaDAImageSigVQ, SemanticTokensMatchTheReference) {
    Fixture<SigVQRunner> f("sigvq", "sigvq");
    EXPECT_EQ(f.runner->describe(), "llada_image_sigvq");
    f.expect_file_names();
    EXPECT_EQ(f.runner->config.patch_size, 4);
    EXPECT_EQ(f.runner->config.grid_side(), 8);
    EXPECT_EQ(f.runner->config.num_codes, 64);
    struct Row {
        const char* name;
        int64_t tokens;  // per picture
        int threads;
    };
    // 48 x 32 pixels: 12 x 8 patches; 32 x 32: the grid itself; 4 x 4: one patch; 18 x 14: 4 x 3
    // patches, the last pixels of each row and column uncovered; a batch of two 24 x 20 pictures.
    for (const Row& r : {Row{"wide", 96, 4}, Row{"identity", 64, 1}, Row{"one", 1, 2}, Row{"ragged", 12, 3},
                         Row{"batch2", 30, 4}}) {
        SCOPED_TRACE(r.name);
        const auto shape            = as_shape(f.records.at(std::string("shape:") + r.name));
        const sd::Tensor<float> out = f.runner->compute(r.threads, f.input(r.name, shape));
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{24, r.tokens, shape[3]}));
        llm_test::expect_close(out.values(), llm_test::as_float(f.records.at(std::string("out:") + r.name)), 1e-4f,
                               r.name);
        EXPECT_EQ(f.runner->positions.index[0].size(), static_cast<size_t>(r.tokens));
        EXPECT_EQ(f.runner->workspace.allocator(), nullptr);
        // The semantic tokens depend on the chosen codes only; the features before the code
        // search show the vision transformer itself.
        const sd::Tensor<float> z = f.runner->compute_features(r.threads, f.input(r.name, shape));
        ASSERT_EQ(z.shape(), (std::vector<int64_t>{16, r.tokens, shape[3]}));
        llm_test::expect_close(z.values(), llm_test::as_float(f.records.at(std::string("features:") + r.name)), 1e-4f,
                               r.name);
    }
}

TEST(LLaDAImagePositions, BilinearResamplingOfTheGrid) {
    auto expect_cell = [](const PositionInterpolation& p, size_t cell, std::array<int32_t, 4> index,
                          std::array<float, 4> weight) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(p.index[k][cell], index[k]) << "corner " << k;
            EXPECT_NEAR(p.weight[k][cell], weight[k], 1e-7f) << "corner " << k;
        }
    };
    // The grid's own size is the identity: the top-left corner with weight 1.
    const auto same = interpolate_positions(128, 128, 128);
    ASSERT_EQ(same.index[0].size(), 128u * 128u);
    for (size_t c : {size_t{0}, size_t{129}, size_t{128 * 128 - 1}}) {
        EXPECT_EQ(same.index[0][c], static_cast<int32_t>(c));
        EXPECT_EQ(same.weight[0][c], 1.0f);
        EXPECT_EQ(same.weight[1][c] + same.weight[2][c] + same.weight[3][c], 0.0f);
    }
    // One cell blends the four centre positions (rows and columns 63 and 64) equally.
    expect_cell(interpolate_positions(128, 1, 1), 0, {63 * 128 + 63, 63 * 128 + 64, 64 * 128 + 63, 64 * 128 + 64},
                {0.25f, 0.25f, 0.25f, 0.25f});
    // Upsampling 8 -> 16: the first and last cells clamp to the border rows and columns.
    const auto up = interpolate_positions(8, 16, 16);
    expect_cell(up, 0, {0, 0, 0, 0}, {0.0625f, 0.1875f, 0.1875f, 0.5625f});
    expect_cell(up, 16 * 16 - 1, {63, 63, 63, 63}, {0.5625f, 0.1875f, 0.1875f, 0.0625f});
    // Two rows, three columns of a grid of 8: sy = 1.5 and 5.5, sx = 0.8333 ...; row-major cells.
    const auto wide = interpolate_positions(8, 2, 3);
    ASSERT_EQ(wide.index[0].size(), 6u);
    const double fx = 8.0 / 6.0 - 0.5;  // column 0: sx = 0.8333, x0 = 0
    expect_cell(wide, 0, {8 + 0, 8 + 1, 16 + 0, 16 + 1},
                {static_cast<float>(0.5 * (1 - fx)), static_cast<float>(0.5 * fx), static_cast<float>(0.5 * (1 - fx)),
                 static_cast<float>(0.5 * fx)});
    EXPECT_EQ(wide.index[0][3], 5 * 8 + 0);  // cell (1, 0) starts the second row
    for (size_t c = 0; c < 6; ++c) {
        float sum = 0;
        for (int k = 0; k < 4; ++k) sum += wide.weight[k][c];
        EXPECT_NEAR(sum, 1.0f, 1e-6f);
    }
    // No cells: nothing.
    EXPECT_TRUE(interpolate_positions(8, 0, 3).index[0].empty());
}

// The published sizes come out of tensors of the published extents (no data needed).
TEST(LLaDAImageConfig, PublishedSizesFromTheTensors) {
    String2TensorStorage map;
    auto add = [&](const std::string& name, std::vector<int64_t> ne) {
        map[name] = bt::storage_entry(name, GGML_TYPE_F16, std::move(ne));
    };
    add("queryformer.meta_queries", {2048, 256});
    add("queryformer.query_blocks.0.mlp.fc1.weight", {2048, 8192});
    for (int i = 0; i < 6; ++i) add("text_projection.layers." + std::to_string(i) + ".self_attn.q_proj.weight", {2048, 2048});
    add("text_projection.layers.0.mlp.fc1.weight", {2048, 8960});
    add("text_projection.projector.weight", {2048, 2560});
    add("sigvq.visual.patch_embed.proj.weight", {16, 16, 3, 1536});
    add("sigvq.visual.embeddings.position_embedding.weight", {1536, 16384});
    for (int i = 0; i < 40; ++i) add("sigvq.visual.blocks." + std::to_string(i) + ".mlp.fc1.weight", {1536, 6144});
    add("sigvq.vqmodel.quantize.embedding.weight", {2048, 16384});
    add("sigvq.prior_token_embedding.weight", {4096, 16384});

    const QueryFormerConfig q = detect_query_former_config(map, "queryformer");
    EXPECT_EQ(std::vector<int64_t>({q.num_queries, q.hidden_size, q.num_blocks, q.num_heads, q.mlp_size}),
              std::vector<int64_t>({256, 2048, 1, 16, 8192}));
    const TextProjectionConfig t = detect_text_projection_config(map, "text_projection");
    EXPECT_EQ(std::vector<int64_t>({t.hidden_size, t.mlp_size, t.num_layers, t.num_heads, t.output_size}),
              std::vector<int64_t>({2048, 8960, 6, 32, 2560}));
    const SigVQConfig s = detect_sigvq_config(map, "sigvq");
    EXPECT_EQ(std::vector<int64_t>({s.image_size, s.patch_size, s.in_channels, s.hidden_size, s.mlp_size, s.num_blocks,
                                    s.num_heads, s.num_codes, s.code_dim, s.prior_dim}),
              std::vector<int64_t>({2048, 16, 3, 1536, 6144, 40, 16, 16384, 2048, 4096}));
    EXPECT_EQ(s.grid_side(), 128);
}

TEST(LLaDAImageConfig, TensorsThatDoNotFitAreRefused) {
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
        int runner;  // 0 query former, 1 text projection, 2 SigVQ
        const char* message;
    };
    const std::vector<Row> rows = {
        {"width not a multiple of the heads", {{"q.meta_queries", {40, 256}}}, 0, "not a multiple of its 16 heads"},
        {"hostile block index", {{"q.query_blocks.5000.mlp.fc1.weight", {64, 8}}}, 0, "but the family has at most 80"},
        {"projection width", {{"q.layers.0.self_attn.q_proj.weight", {48, 48}}}, 1, "32 heads"},
        {"non-square position grid", {{"q.visual.embeddings.position_embedding.weight", {1536, 60}}}, 2,
         "not a square grid"},
        {"non-square patches", {{"q.visual.patch_embed.proj.weight", {16, 8, 3, 1536}}}, 2, "square kernel"},
        {"position width", {{"q.visual.embeddings.position_embedding.weight", {32, 64}}}, 2, "position table's width"},
        {"prior and codebook", {{"q.vqmodel.quantize.embedding.weight", {16, 64}}, {"q.prior_token_embedding.weight", {24, 63}}},
         2, "different numbers of codes"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        String2TensorStorage map;
        for (const auto& [name, ne] : r.tensors) map[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
        try {
            if (r.runner == 0) detect_query_former_config(map, "q");
            if (r.runner == 1) detect_text_projection_config(map, "q");
            if (r.runner == 2) detect_sigvq_config(map, "q");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

TEST(LLaDAImageRunners, BadInputsGiveAnErrorAndNoResult) {
    Fixture<QueryFormerRunner> qf("queryformer", "queryformer");
    Fixture<TextProjectionRunner> tp("text_projection", "text_projection");
    Fixture<SigVQRunner> sq("sigvq", "sigvq");
    struct Row {
        const char* what;
        int runner;
        sd::Tensor<float> input;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"empty", 0, sd::Tensor<float>(), "needs 1 to 5 extents"},
        {"no values", 1, sd::Tensor<float>(std::vector<int64_t>{64, 0}), "needs 1 to 5 extents"},
        {"six extents", 1, sd::Tensor<float>(std::vector<int64_t>{64, 1, 1, 1, 1, 1}), "needs 1 to 5 extents"},
        {"other width", 0, sd::Tensor<float>(std::vector<int64_t>{32, 7}), "token embeddings of width 64"},
        {"other width", 1, sd::Tensor<float>(std::vector<int64_t>{2048, 3}), "hidden states of width 64"},
        {"one channel", 2, sd::Tensor<float>(std::vector<int64_t>{16, 16, 1, 1}), "[W, H, 3, B]"},
        {"below one patch", 2, sd::Tensor<float>(std::vector<int64_t>{3, 16, 3, 1}), "at least 4 x 4"},
        {"empty picture", 2, sd::Tensor<float>(), "needs 1 to 5 extents"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture logs;
        sd::Tensor<float> out;
        std::string name;
        if (r.runner == 0) out = qf.runner->compute(2, r.input), name = qf.runner->describe();
        if (r.runner == 1) out = tp.runner->compute(2, r.input), name = tp.runner->describe();
        if (r.runner == 2) out = sq.runner->compute(2, r.input), name = sq.runner->describe();
        EXPECT_EQ(out.dim(), 0);
        EXPECT_EQ(logs.count(name + ": "), 1);
        EXPECT_EQ(logs.count(r.message), 1);
    }
}

TEST(LLaDAImageRunners, AFailedRunGivesATensorWithoutExtents) {
    Fixture<TextProjectionRunner> f("text_projection", "text_projection");
    f.manager->prepare_ok = false;  // the weights cannot be made resident
    LogCapture logs;
    const sd::Tensor<float> out = f.runner->compute(2, f.input("single", {64, 1}));
    EXPECT_EQ(out.dim(), 0);
    EXPECT_EQ(f.runner->workspace.allocator(), nullptr);
    EXPECT_GE(logs.count("llada_image_text_projection"), 1);
    // The runner works again afterwards.
    f.manager->prepare_ok = true;
    EXPECT_EQ(f.runner->compute(2, f.input("single", {64, 1})).shape(), (std::vector<int64_t>{40, 1}));
}

}  // namespace
