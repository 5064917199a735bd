// The importance-matrix collector: squared activations per input channel from matrix-product nodes,
// the weight names it asks for, the file it saves (values, skipped entries, suffix), and the
// quantisation the model loader makes with the collected values. The file reader: formats/.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model_io/model_loader.h"
#include "model_io/model_sources.h"
#include "model_io/writers/model_writers.h"
#include "runtime/imatrix.h"
#include "support/imatrix_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using imatrix_test::ProductNode;

// Reads a file that holds a single entry: the entry count, the length and bytes of the name, the
// call count, the value count and the values, followed by an integer that must be zero. Requiring
// the end of the file right after it also proves that no second entry was written.
std::vector<float> read_saved_values(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    int32_t n = 0, len = 0, ncall = 0, nval = 0;
    in.read(reinterpret_cast<char*>(&n), 4);
    in.read(reinterpret_cast<char*>(&len), 4);
    std::string name(static_cast<size_t>(len), '\0');
    in.read(name.data(), len);
    in.read(reinterpret_cast<char*>(&ncall), 4);
    in.read(reinterpret_cast<char*>(&nval), 4);
    std::vector<float> v(static_cast<size_t>(nval));
    in.read(reinterpret_cast<char*>(v.data()), nval * 4);
    // Starts at a value other than zero, so a file that ends too early fails the check below
    // instead of passing by chance.
    int32_t trailer = -1;
    in.read(reinterpret_cast<char*>(&trailer), 4);
    EXPECT_EQ(trailer, 0);
    EXPECT_EQ(in.peek(), EOF);
    return v;
}

TEST(IMatrix, SumsSquaredActivationsPerChannel) {
    IMatrixCollector c;
    // Two rows of four channels. Channel 0 sums to 1 + 1 = 2 and channel 3 to 16 + 4 = 20, with a
    // count of 2 per channel, one for each row.
    ProductNode p("model.diffusion_model.proj.weight", 4, {1, 2, 3, 4, 1, 0, 0, 2});
    // With true the collector is only asked whether it wants the node. The values come with the
    // second call, which is why ncall is 1 afterwards.
    EXPECT_TRUE(c.collect_imatrix(p.node, true, nullptr));
    EXPECT_TRUE(c.collect_imatrix(p.node, false, nullptr));
    const auto& e = c.table().at("model.diffusion_model.proj.weight");
    EXPECT_EQ(e.values, (std::vector<float>{2, 4, 9, 20}));
    EXPECT_EQ(e.counts, (std::vector<int32_t>{2, 2, 2, 2}));
    EXPECT_EQ(e.ncall, 1);
    const auto path = (sd_test::temp_dir("imatrix") / "m.dat").string();
    ASSERT_TRUE(c.save_imatrix(path, -1));
    // The file holds means rather than sums: each value is divided by its count, for example 9 / 2
    // = 4.5.
    EXPECT_EQ(read_saved_values(path), (std::vector<float>{1, 2, 4.5f, 10}));
    // A non-negative number is appended to the file name, while -1 above wrote to the plain path.
    ASSERT_TRUE(c.save_imatrix(path, 10));
    EXPECT_TRUE(std::filesystem::exists(path + ".at_10"));
}

TEST(IMatrix, AsksForNetworkWeightsOnly) {
    IMatrixCollector c;
    const std::pair<const char*, bool> rows[] = {
        {"model.diffusion_model.x.weight", true},         {"cond_stage_model.transformer.y.weight", true},
        {"text_encoders.t5xxl.z.weight", true},           {"first_stage_model.decoder.conv.weight", false},
        {"tmp#model.diffusion_model.q.weight#suffix", true}, {"", false},
    };
    for (const auto& [name, asked] : rows) {
        ProductNode p(name, 4, {1, 1, 1, 1});
        EXPECT_EQ(c.collect_imatrix(p.node, true, nullptr), asked) << name;
    }
    EXPECT_EQ(IMatrixCollector::weight_name("a#b#c"), "b");
    // Without a closing mark, the name runs to the end of the text.
    EXPECT_EQ(IMatrixCollector::weight_name("a#b"), "b");
    // Not a matrix product: never asked.
    ProductNode p("model.x.weight", 4, {1, 1, 1, 1});
    // The operands are the same as in an accepted node, so only the kind of operation can cause
    // the refusal.
    ggml_tensor* sum = ggml_add(p.ctx, p.node, p.node);
    EXPECT_FALSE(c.collect_imatrix(sum, true, nullptr));
    // Recorded under the text between the two marks.
    ProductNode q("tmp#model.diffusion_model.q.weight#suffix", 4, {1, 1, 1, 1});
    c.collect_imatrix(q.node, false, nullptr);
    EXPECT_EQ(c.table().count("model.diffusion_model.q.weight"), 1u);
}

TEST(IMatrix, EntriesWithoutFullDataAreNotSaved) {
    IMatrixCollector c;
    // NaN activations are not counted, so channel 1 has no data at all. One channel of two is the
    // 50% in the warning, and the entry is left out of the file as a whole.
    ProductNode p("model.a.weight", 2, {1, NAN, 1, NAN, 1, NAN});  // counts (3, 0)
    c.collect_imatrix(p.node, false, nullptr);
    ProductNode q("model.b.weight", 2, {1, 2});
    c.collect_imatrix(q.node, false, nullptr);
    LogCapture log;
    const auto path = (sd_test::temp_dir("imatrix") / "partial.dat").string();
    ASSERT_TRUE(c.save_imatrix(path, -1));
    EXPECT_EQ(log.count("has partial data (50.00%) - skipping", SD_LOG_WARN), 1);
    EXPECT_EQ(log.count("storing only 1 out of 2 entries", SD_LOG_WARN), 1);
    // The only entry left is model.b.weight, whose single row gives the squares 1 and 4.
    EXPECT_EQ(read_saved_values(path), (std::vector<float>{1, 4}));
}

// Sizes that disagree and sums that overflow leave the node out with an error; the engine goes on.
TEST(IMatrix, BadNodesAreSkipped) {
    IMatrixCollector c;
    ProductNode p("model.a.weight", 4, {1, 1, 1, 1});
    c.collect_imatrix(p.node, false, nullptr);
    ProductNode wider("model.a.weight", 8, std::vector<float>(8, 1.0f));
    LogCapture log;
    // The return value stays true so that evaluation continues; the rejection shows only in the
    // log and in the unchanged call count.
    EXPECT_TRUE(c.collect_imatrix(wider.node, false, nullptr));
    EXPECT_EQ(log.count("inconsistent size for model.a.weight (4 vs 8)", SD_LOG_ERROR), 1);
    EXPECT_EQ(c.table().at("model.a.weight").ncall, 1);
    // 3e38 is still a finite float, but its square is far beyond the float range, so the sum
    // becomes infinite. The entry exists afterwards, with a count of zero.
    ProductNode huge("model.b.weight", 1, {3e38f, 3e38f});
    EXPECT_TRUE(c.collect_imatrix(huge.node, false, nullptr));
    EXPECT_GE(log.count("detected in model.b.weight", SD_LOG_ERROR), 1);
    EXPECT_EQ(c.table().at("model.b.weight").counts, (std::vector<int32_t>{0}));
}

// A weight converted to a quantised type by the loader: the collected values change the result.
TEST(IMatrix, LoaderQuantisationUsesTheCollectedValues) {
    const int64_t ne0 = 256, rows = 4;
    const std::string name = "model.diffusion_model.proj.weight";
    const auto path        = (sd_test::temp_dir("imatrix") / "w.gguf").string();
    {
        // With the last field false, the context allocates tensor data itself, which is why
        // w->data can be filled directly. The context is freed only after the file has been
        // written, because the write info refers to the tensor.
        ggml_init_params ip{4 << 20, nullptr, false};
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* w    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, rows);
        ggml_set_name(w, name.c_str());
        float* d = static_cast<float*>(w->data);
        for (int64_t i = 0; i < ne0 * rows; ++i) d[i] = std::sin(0.7f * static_cast<float>(i)) * (1 + i % 7);
        TensorWriteInfo info;
        info.tensor = w;
        info.n_dims = 2;
        info.ne[0] = ne0, info.ne[1] = rows;
        ASSERT_TRUE(write_gguf_file(path, {info}));
        ggml_free(ctx);
    }
    // Loads the file into a Q4_K tensor, so the loader has to convert from F32 and consult the
    // importance lookup on the way. The bytes are copied out before the context that owns them is
    // freed.
    auto quantise = [&]() {
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        ggml_init_params ip{1 << 20, nullptr, false};
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* dst  = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_K, ne0, rows);
        std::map<std::string, ggml_tensor*> tensors = {{name, dst}};
        EXPECT_TRUE(loader.load_tensors(tensors));
        std::vector<uint8_t> out(static_cast<const uint8_t*>(dst->data),
                                 static_cast<const uint8_t*>(dst->data) + ggml_nbytes(dst));
        ggml_free(ctx);
        return out;
    };
    IMatrixCollector& c = get_imatrix_collector();
    // The collector is shared by the whole process, so entries left by other tests have to go
    // before the baseline is taken.
    c.clear();
    set_importance_lookup(&imatrix_importance_values);
    const std::vector<uint8_t> plain = quantise();

    // Activations that drive only the first channels.
    std::vector<float> x(static_cast<size_t>(ne0 * 2), 0.0f);
    // The first 16 channels are 3 in both rows, a mean square of 9. The others are 0.01 in one row
    // and 0 in the other, a mean square of 0.00005, so the weighting is strongly uneven.
    for (int64_t i = 0; i < 16; ++i) x[static_cast<size_t>(i)] = x[static_cast<size_t>(ne0 + i)] = 3.0f;
    for (int64_t i = 16; i < ne0; ++i) x[static_cast<size_t>(i)] = 0.01f;
    ProductNode p(name, ne0, x);
    c.collect_imatrix(p.node, false, nullptr);
    const auto saved = (sd_test::temp_dir("imatrix") / "collected.dat").string();
    ASSERT_TRUE(save_imatrix(saved.c_str()));
    // Clearing between saving and loading ensures that the values used next come from the file and
    // not from memory.
    c.clear();
    ASSERT_TRUE(load_imatrix(saved.c_str()));
    const std::vector<uint8_t> weighted = quantise();
    c.clear();
    // Takes the lookup out again so that later tests are unaffected. The last check then shows
    // that having no lookup gives the same bytes as a lookup over an empty collector.
    set_importance_lookup(nullptr);
    EXPECT_NE(plain, weighted);
    EXPECT_EQ(plain, quantise());
}

}  // namespace
