// The CLIP vision tower against the PyTorch reference (tools/sdref/clip_vision.py) on a small tower
// (28 x 28 pictures) under the published tensor names: hidden states for clip_skip values, the
// projected class vector, both attention forms, two pictures in one call; one layer of each
// published tower for its activation; the tower chosen by the stored width; malformed files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/te/clip_vision.h"
#include "support/clip_layouts.h"
#include "support/clip_test_util.h"
#include "support/temp_dir.h"

namespace {

// Runs CLIP vision towers on the CPU and checks their outputs, their choice of configuration and
// their refusal of malformed catalogues. A catalogue of stored names and shapes settles the
// attention form and, where no configuration is given, the tower; the weights are then filled by
// rule or loaded from a file before compute is called. The tests use pictures of 28 x 28, which
// keeps the sequences at five positions. The file layout test writes one tower in two naming
// schemes and compares the embeddings read back from both.
const std::string kPrefix = "cond_stage_model.transformer";

// With patches of 14 a 28-pixel picture gives 2 x 2 patches, and with the class position 5 rows of
// hidden states. The width of 32 over 4 heads leaves 8 values per head, and 24 as projection width
// differs from 32 so that the two cannot be confused in a shape.
CLIPVisionConfig small_vision() {
    CLIPVisionConfig c;
    c.image_size = 28, c.hidden_size = 32, c.intermediate_size = 64, c.n_head = 4, c.n_layer = 3;
    c.projection_dim = 24, c.activation = CLIPActivation::GELU;
    return c;
}

// Picture values on a 1/64 grid, exact in the 16-bit floats the patch convolution reads.
sd::Tensor<float> pictures(int64_t n) {
    // The seed comes from a fixed name, so repeated calls with the same n give the same pixels, as
    // a comparison with stored results requires. One picture takes 3 * 28 * 28 = 2352 values.
    std::vector<float> v = bt::fill(n * 3 * 28 * 28, bt::name_seed("pixels"));
    // For example 0.37 becomes 23.68 when scaled, is rounded to 24 and ends as 0.375. Without this
    // step the conversion to 16-bit floats would add an error of its own to the comparison.
    for (float& x : v) x = std::nearbyint(x * 64.0f) / 64.0f;
    return sd::Tensor<float>({28, 28, 3, n}, std::move(v));
}

// The five header fields are read by position: name, fused attention, clip_skip, whether the
// projected class vector is wanted, and the number of pictures.
TEST(ClipVision, MatchesTheReference) {
    const auto cases = clip_test::read_golden("clip_vision_golden.txt", "case", 5);
    ASSERT_EQ(cases.size(), 6u);
    auto backend = graph_test::make_cpu_backend();
    const CLIPVisionConfig config = small_vision();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header[0]);
        const bool fused    = c.header[1] == "1";
        const int clip_skip = std::stoi(c.header[2]);
        const bool pooled   = c.header[3] == "1";
        const int64_t n     = std::stoi(c.header[4]);
        String2TensorStorage catalogue;
        if (fused) {
            const std::string name = kPrefix + ".vision_model.encoder.layers.0.self_attn.in_proj.weight";
            catalogue[name]        = bt::storage_entry(name, GGML_TYPE_F32, {32, 96});
        }
        auto manager = std::make_shared<graph_test::RecordingManager>();
        FrozenCLIPVisionEmbedder runner(backend.get(), catalogue, config, manager);
        EXPECT_EQ(runner.describe(), "clip_vision");
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors, kPrefix);
        // The catalogue entry names layer 0, so finding in_proj in layer 1 shows that one entry
        // settles the form for the other layers too.
        EXPECT_EQ(tensors.count(kPrefix + ".vision_model.encoder.layers.1.self_attn.in_proj.weight"), fused ? 1u : 0u);
        EXPECT_EQ(tensors.at(kPrefix + ".vision_model.embeddings.patch_embedding.weight")->type, GGML_TYPE_F16);
        clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get()));

        const sd::Tensor<float> out = runner.compute(2, pictures(n), pooled, clip_skip);
        ASSERT_FALSE(out.empty());
        // A batch dimension is appended only for more than one picture: hidden states are [32, 5]
        // for one and [32, 5, 2] for two, the projected vector [24] and [24, 2].
        std::vector<int64_t> shape = pooled ? std::vector<int64_t>{24} : std::vector<int64_t>{32, 5};
        if (n > 1) shape.push_back(n);
        EXPECT_EQ(out.shape(), shape);
        bt::expect_near_all(out.values(), clip_test::as_float(c.values.at("out")), 1e-4f, c.header[0]);
        // After compute the runner must no longer count as active, without the test ending the run
        // itself.
        EXPECT_FALSE(runner.runner_active());
    }
}

// One layer of each published tower at its widths, against the PyTorch towers: quick GELU in
// ViT-L/14, the exact GELU in ViT-H/14 and ViT-bigG/14. The fill rule is read at scrambled indices
// (tools/gen_clip_goldens.py), so the products do not cancel and the activation shows.
TEST(ClipVision, PublishedTowersActivations) {
    const auto cases = clip_test::read_golden("clip_vision_published_golden.txt", "case", 1);
    ASSERT_EQ(cases.size(), 3u);
    const std::map<std::string, CLIPVersion> versions = {{"L", VIT_L_14}, {"H", VIT_H_14}, {"bigG", VIT_BIGG_14}};
    // Reads the ordinary fill at index i * 1000003 mod n, which visits each element once as long
    // as n shares no factor with 1000003. With n = 10 the indices run 0, 3, 6, 9, 2 and so on. The
    // fc1 weights are scaled by 4, since their products feed the activation and larger inputs set
    // the GELU forms further apart.
    const clip_test::FillRule scrambled = [](const std::string& name, const std::vector<int64_t>& ne) {
        const std::vector<float> v = clip_test::weight_values(name, ne);
        const uint64_t n           = v.size();
        const float scale          = clip_test::ends_with(name, "fc1.weight") ? 4.0f : 1.0f;
        std::vector<float> out(n);
        for (uint64_t i = 0; i < n; ++i) out[i] = scale * v[(i * 1000003u) % n];
        return out;
    };
    auto backend = graph_test::make_cpu_backend();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header[0]);
        CLIPVisionConfig config = clip_vision_config(versions.at(c.header[0]));
        // The widths, heads and activation stay those of the published tower. Only the picture
        // size and the depth are cut, to five positions and a single layer.
        config.image_size = 28, config.n_layer = 1;
        auto manager = std::make_shared<graph_test::RecordingManager>();
        FrozenCLIPVisionEmbedder runner(backend.get(), String2TensorStorage{}, config, manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors, kPrefix);
        clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get(), scrambled));
        const sd::Tensor<float> out = runner.compute(2, pictures(1), false, -1);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{config.hidden_size, 5}));
        // The golden file holds just the class position, which is the first row of the output, so
        // the rows of the four patches are dropped before the comparison.
        const std::vector<float> class_row(out.values().begin(), out.values().begin() + config.hidden_size);
        bt::expect_near_all(class_row, clip_test::as_float(c.values.at("out")), 1e-5f, c.header[0]);
    }
}

// The published widths choose the tower; an unknown or missing class embedding keeps ViT-H/14.
TEST(ClipVision, TowerFromTheStoredWidth) {
    const std::string name = kPrefix + ".vision_model.embeddings.class_embedding";
    const std::pair<int64_t, CLIPVersion> rows[] = {
        {1024, VIT_L_14}, {1280, VIT_H_14}, {1664, VIT_BIGG_14}, {768, VIT_H_14}};
    // The widths are those of the vision towers: 1024 means ViT-L/14 here, although it is the text
    // width of ViT-H/14. The row with 768 stands for a width that belongs to no vision tower and
    // gets the default.
    for (const auto& [width, version] : rows) {
        String2TensorStorage catalogue;
        catalogue[name] = bt::storage_entry(name, GGML_TYPE_F32, {width});
        EXPECT_EQ(clip_vision_version(catalogue), version) << width;
    }
    EXPECT_EQ(clip_vision_version(String2TensorStorage{}), VIT_H_14);
}

// Layer numbers beyond the tower's (a 20-digit one too) or with a gap, and embeddings of another
// width, are refused before the tower is built, naming the tensor.
TEST(ClipVision, MalformedTowersAreRefused) {
    const std::string v = kPrefix + ".vision_model.";
    const std::string l = v + "encoder.layers.";
    // The message needs to be only a part of the exception text, so a row can give the full
    // sentence or just the piece that matters.
    struct Row {
        std::vector<std::pair<std::string, int64_t>> entries;  // name, width
        std::string message;
    };
    // No row has a class embedding, so ViT-H/14 is assumed, which explains the limit of 32 layers
    // and the width of 1280. The 20-digit number is 2^64 + 1: parsed into 64 bits with wraparound
    // it would turn into layer 1 and pass. In the third row layers 0 and 5 exist, and the message
    // names 1 as the first gap.
    const Row rows[] = {
        {{{l + "100000.mlp.fc1.bias", 5120}},
         "tensor '" + l + "100000.mlp.fc1.bias' names CLIP vision layer 100000, but the encoder has at most 32 CLIP vision layers"},
        {{{l + "18446744073709551617.mlp.fc1.bias", 5120}}, "names CLIP vision layer 18446744073709551617"},
        {{{l + "0.mlp.fc1.bias", 5120}, {l + "5.mlp.fc1.bias", 5120}},
         "tensor '" + l + "5.mlp.fc1.bias' names CLIP vision layer 5, but the file has no tensor of CLIP vision layer 1"},
        {{{v + "embeddings.position_embedding.weight", 1000}},
         "tensor '" + v + "embeddings.position_embedding.weight' is 1000 wide; the CLIP vision tower is 1280 wide"},
    };
    auto backend = graph_test::make_cpu_backend();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        String2TensorStorage catalogue;
        for (const auto& [name, width] : row.entries) catalogue[name] = bt::storage_entry(name, GGML_TYPE_F32, {width});
        try {
            // This constructor takes no configuration and derives the tower from the catalogue. It
            // has to throw; if it returns, the next line fails the test.
            FrozenCLIPVisionEmbedder runner(backend.get(), catalogue, nullptr);
            FAIL() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
        }
    }
}

// Unlike the other two towers, ViT-bigG/14 does not use four times its width in the feed-forward
// part: 8192 instead of 6656. The 257 positions are 16 x 16 patches plus the class position.
TEST(ClipVision, PublishedSizes) {
    struct Row {
        CLIPVersion version;
        int64_t hidden, intermediate, layers, projection;
    };
    const Row rows[] = {
        {VIT_L_14, 1024, 4096, 24, 768}, {VIT_H_14, 1280, 5120, 32, 1024}, {VIT_BIGG_14, 1664, 8192, 48, 768}};
    for (const auto& r : rows) {
        const CLIPVisionConfig c = clip_vision_config(r.version);
        EXPECT_EQ(c.hidden_size, r.hidden);
        EXPECT_EQ(c.intermediate_size, r.intermediate);
        EXPECT_EQ(c.n_layer, r.layers);
        EXPECT_EQ(c.projection_dim, r.projection);
        EXPECT_EQ(c.n_head, 16);
        EXPECT_EQ(c.num_positions(), 257);
        EXPECT_EQ(c.activation, r.version == VIT_L_14 ? CLIPActivation::QUICK_GELU : CLIPActivation::GELU_ERF);
    }
}

// Both storage orders must give the same kind of product, an input of 8 values mapped to 4. The
// expected sums are worked out by hand from the weights as they lie in memory.
TEST(ClipVision, ProjectionMayBeStoredTransposed) {
    for (bool transposed : {false, true}) {
        CLIPProjection proj(8, 4, transposed);
        bt::Graph g;
        g.init_block(proj, "p");
        ggml_tensor* w = proj.params["weight"];
        EXPECT_EQ(w->ne[0], transposed ? 4 : 8);
        ggml_tensor* x           = g.input({8}, 1.0);
        const std::vector<float> got = g.compute(proj.forward(&g.rctx, x));
        const std::vector<float> xv  = bt::Graph::read(x);
        const std::vector<float> wv  = bt::Graph::read(w);
        ASSERT_EQ(got.size(), 4u);
        for (int o = 0; o < 4; ++o) {
            double want = 0;
            // The first ggml dimension is contiguous. For output 1 and input 2 the weight lies at
            // 1 * 8 + 2 = 10 in the usual order and at 2 * 4 + 1 = 9 in the transposed one.
            for (int i = 0; i < 8; ++i) want += xv[i] * (transposed ? wv[i * 4 + o] : wv[o * 8 + i]);
            EXPECT_NEAR(got[o], want, 1e-5) << transposed << " " << o;
        }
    }
}

// The visual projection: open_clip's "visual.proj" P multiplies from the right, the Hugging Face
// "visual_projection.weight" is its transpose; one tower written both ways gives the same
// embedding, x @ P for the tower's class vector x, with a projection that changes the width and
// with a square one.
TEST(ClipVision, ProjectedEmbeddingIsTheSameInEitherFileLayout) {
    auto backend   = graph_test::make_cpu_backend();
    const auto dir = sd_test::temp_dir("clip_vision_layouts");
    const sd::Tensor<float> picture = pictures(1);
    // A width of 24 makes a wrong orientation visible in the shapes. At 32 the matrix is square
    // and both orientations load, so only the values can tell them apart.
    for (int64_t projection : {24, 32}) {
        SCOPED_TRACE(projection);
        CLIPVisionConfig config = small_vision();  // 32 wide
        const int64_t width     = config.hidden_size;
        std::vector<clip_layouts::NamedValues> tower;
        {
            String2TensorStorage fused;
            const std::string name = kPrefix + ".vision_model.encoder.layers.0.self_attn.in_proj.weight";
            fused[name]            = bt::storage_entry(name, GGML_TYPE_F32, {width, 3 * width});
            auto manager = std::make_shared<graph_test::RecordingManager>();
            FrozenCLIPVisionEmbedder runner(backend.get(), fused, config, manager);
            std::map<std::string, ggml_tensor*> tensors;
            runner.get_param_tensors(tensors, kPrefix);
            // Removed from the map, not from the runner: the collected tower then has no
            // projection of its own, and p is written into both files in its place.
            tensors.erase(kPrefix + ".visual_projection.weight");
            clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get()));
            tower = clip_layouts::runner_values(tensors, kPrefix);
        }
        const std::vector<float> p = clip_test::weight_values("visual.proj", {projection, width});  // [width, embed]
        const clip_layouts::LayoutFiles files =
            clip_layouts::write_layout_files(dir, tower, p, width, projection, "cond_stage_model.model.", "cond_stage_model.model.visual.proj",
                                             "clip_vision.", "clip_vision.visual_projection.weight");

        // With `identity` the projection is not loaded but made the identity: the class vector x.
        auto embedding = [&](const std::string& path, bool identity, bool fused) {
            ModelLoader loader;
            EXPECT_TRUE(loader.init_from_file_and_convert_name(path, "", VERSION_SD1));
            CLIPVisionConfig c = config;
            // For the identity the projection has to be square, 32 x 32, so that the output is the
            // class vector itself at its full width.
            c.projection_dim   = identity ? width : projection;
            auto manager       = std::make_shared<graph_test::RecordingManager>();
            FrozenCLIPVisionEmbedder runner(backend.get(), loader.tensor_storage_map, c, manager);
            EXPECT_EQ(clip_catalogue_has_fused_attention(loader.tensor_storage_map, kPrefix), fused);
            std::map<std::string, ggml_tensor*> tensors;
            runner.get_param_tensors(tensors, kPrefix);
            ggml_tensor* proj = tensors.at(kPrefix + ".visual_projection.weight");
            // Without its entry in the map the stored projection, which may have another shape, is
            // not loaded into this tensor. The pointer was taken beforehand because it is still
            // needed to write the identity.
            if (identity) tensors.erase(kPrefix + ".visual_projection.weight");
            clip_test::BufferPtr params = clip_layouts::load_runner(runner, tensors, loader, *manager);
            EXPECT_TRUE(params);
            if (!params) return std::vector<float>{};
            if (identity) {
                std::vector<float> eye(static_cast<size_t>(width * width), 0.0f);
                for (int64_t i = 0; i < width; ++i) eye[static_cast<size_t>(i * width + i)] = 1.0f;
                // The identity is copied as raw floats over the tensor's full size, 32 * 32 * 4 =
                // 4096 bytes, so another type would make the bytes mean something else.
                EXPECT_EQ(proj->type, GGML_TYPE_F32);
                ggml_backend_tensor_set(proj, eye.data(), 0, ggml_nbytes(proj));
                // The projection was not in the map given to load_runner, so it is added by hand
                // to the manager's set of registered tensors before compute.
                manager->registered.insert(proj);
            }
            const sd::Tensor<float> out = runner.compute(2, picture, true, -1);
            EXPECT_EQ(out.shape(), (std::vector<int64_t>{identity ? width : projection}));
            return out.values();
        };
        const std::vector<float> from_open_clip = embedding(files.open_clip, false, true);
        const std::vector<float> from_hf        = embedding(files.hf, false, false);
        // The class vector before projection comes from the Hugging Face file. The check then ties
        // three results together: both layouts must agree, and both must equal this vector
        // multiplied by p from the right.
        const std::vector<float> x              = embedding(files.hf, true, false);
        clip_layouts::expect_right_product(from_open_clip, from_hf, x, p, width, projection);
    }
}

}  // namespace
