// The CLIP text encoder against the PyTorch reference (tools/sdref/clip_text.py) on small towers
// under the published tensor names: hidden states for clip_skip values, both attention forms,
// several sequences and custom embedding rows, the pooled vector with and without projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "ggml-cpu.h"
#include "model/te/clip.h"
#include "model_io/manager/model_manager.h"
#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"
#include "support/clip_layouts.h"
#include "support/clip_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Runs small CLIP text towers on the CPU and checks their outputs, parameter names, parameter
// types and error messages. The usual path is a catalogue that decides the tower's form, a runner
// built from it, a name-to-tensor map from get_param_tensors, weights filled or loaded through
// that map, and then compute. The order matters, because the map is what the fill and load steps
// work on and compute needs the weights in place. Catalogue keys and parameter names must start
// with the same prefix, or the runner would not find its entries.
const std::string kPrefix = "cond_stage_model.transformer.text_model";

// One entry is enough to ask for fused attention: layer 0 stands for the whole tower, as the
// reference test confirms by looking up in_proj in layer 2. The combined matrix stacks query, key
// and value, so a tower 40 wide gets the shape [40, 120].
String2TensorStorage fused_catalogue(const CLIPTextConfig& c) {
    String2TensorStorage map;
    const std::string name = kPrefix + ".encoder.layers.0.self_attn.in_proj.weight";
    map[name]              = bt::storage_entry(name, GGML_TYPE_F32, {c.hidden_size, 3 * c.hidden_size});
    return map;
}

// Each golden case carries eight header fields, read by position: name, tower, fused attention,
// clip_skip, final layer norm, pool index, number of custom rows, number of sequences. A negative
// pool index asks for the hidden states instead of the pooled vector.
TEST(ClipText, MatchesTheReference) {
    const auto cases = clip_test::read_golden("clip_text_golden.txt", "case", 8);
    ASSERT_FALSE(cases.empty());
    auto backend = graph_test::make_cpu_backend();
    for (const auto& c : cases) {
        const std::string& name = c.header[0];
        SCOPED_TRACE(name);
        const CLIPTextConfig config = clip_test::small_tower(c.header[1]);
        const bool fused            = c.header[2] == "1";
        const int clip_skip         = std::stoi(c.header[3]);
        const bool final_ln         = c.header[4] == "1";
        const int pool              = std::stoi(c.header[5]);
        const int custom            = std::stoi(c.header[6]);
        const int64_t nseq          = std::stoi(c.header[7]);

        auto manager = std::make_shared<graph_test::RecordingManager>();
        // An empty catalogue gives the form with separate q, k and v weights, so the same tower is
        // tested in both forms by changing this argument alone.
        CLIPTextModelRunner runner(backend.get(), fused ? fused_catalogue(config) : String2TensorStorage{}, kPrefix,
                                   config, final_ln, false, manager);
        EXPECT_EQ(runner.model.fused_qkv, fused);
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors, kPrefix);
        // The catalogue names layer 0 only, so looking at layer 2 shows that the choice of
        // attention form spread to the other layers. The two counts are opposite: a tower has
        // either in_proj or q_proj under these names, not both.
        EXPECT_EQ(tensors.count(kPrefix + ".encoder.layers.2.self_attn.in_proj.weight"), fused ? 1u : 0u);
        EXPECT_EQ(tensors.count(kPrefix + ".encoder.layers.2.self_attn.q_proj.weight"), fused ? 0u : 1u);
        EXPECT_EQ(tensors.count(kPrefix + ".text_projection"), config.with_projection ? 1u : 0u);
        // The holder has to stay in scope until compute has run, since the runner's tensors take
        // their weights from what was filled here.
        clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get()));

        const auto& id_values = c.values.at("ids");
        // The ids go in as one flat row whatever the number of sequences. The division into
        // sequences of 77 tokens shows in the output shape, [hidden, 77, nseq].
        sd::Tensor<int> ids({static_cast<int64_t>(id_values.size())},
                            std::vector<int>(id_values.begin(), id_values.end()));
        const auto rows = clip_test::weight_values("custom_rows", {config.hidden_size, custom});
        // The capture starts before compute so that the projection message logged during the run
        // is counted, and it is renewed for each case so that counts do not add up.
        LogCapture log;
        // The signed pool index is split into an index and a flag: -1 becomes (0, false) and
        // yields hidden states, while 6 becomes (6, true) and yields the vector at position 6.
        // With no custom rows the pointer is null rather than the address of an empty list.
        const sd::Tensor<float> out =
            runner.compute(2, ids, custom, custom > 0 ? rows.data() : nullptr, pool < 0 ? 0 : pool, pool >= 0,
                           clip_skip);
        ASSERT_FALSE(out.empty());
        if (pool >= 0) {
            EXPECT_EQ(out.shape(), (std::vector<int64_t>{config.hidden_size}));
            // A tower without a projection still returns a pooled vector of the hidden width and
            // says so once at debug level. A tower with a projection must not log that message.
            EXPECT_EQ(log.count("identity projection", SD_LOG_DEBUG), config.with_projection ? 0 : 1);
        } else {
            EXPECT_EQ(out.shape(), (std::vector<int64_t>{config.hidden_size, 77, nseq}));
        }
        bt::expect_near_all(out.values(), clip_test::as_float(c.values.at("out")), 1e-4f, name);
    }
}

// With bfloat16 products allowed through the manager, a tower of F16 linear weights stays within
// twice the deviation PyTorch's bfloat16-operand reference shows from the exact result (where no
// kernel rounds, it is the exact result), and a tower of F32 weights, which has no such products,
// gives the same bits as with the switch off.
TEST(ClipText, Bf16ProductsStayWithinTheirBound) {
    const auto cases = clip_test::read_golden("clip_text_bf16_golden.txt", "case", 1);
    ASSERT_EQ(cases.size(), 1u);
    const auto& golden           = cases[0].values;
    const std::vector<float> exact = clip_test::as_float(golden.at("exact"));
    const std::vector<float> bf16  = clip_test::as_float(golden.at("bf16"));
    float bound                    = 0.0f;
    // The bound is the largest single deviation, not an average. If the widest gap were 1.004
    // against 1.000, the bound would be 0.004 and the tolerance after doubling 0.008. Both lists
    // are read with one index, so they must be equally long.
    for (size_t i = 0; i < exact.size(); ++i) bound = std::max(bound, std::fabs(bf16[i] - exact[i]));
    // The deviation has to exceed ten times the 1e-4 allowed for exact products. Otherwise the two
    // tolerances used below would hardly differ and the test could not tell rounded products from
    // exact ones.
    ASSERT_GT(bound, 1e-3f) << "the reference shows the rounding";
    bound *= 2.0f;

    const CLIPTextConfig config = clip_test::small_tower("L");
    auto backend                = graph_test::make_cpu_backend();
    const auto& id_values       = golden.at("ids");
    const sd::Tensor<int> ids({77}, std::vector<int>(id_values.begin(), id_values.end()));
    // Builds and runs one tower for a pair of choices: F16 or F32 linear weights, and the
    // manager's switch on or off. The ids and the fill rule stay the same, so differences between
    // results come from these two choices.
    auto run = [&](bool f16, bool switch_on) {
        String2TensorStorage catalogue;
        if (f16) {
            // This runner is never computed. It exists to list the parameter names and shapes,
            // from which the catalogue for the real runner is made, and so it can do without a
            // manager.
            CLIPTextModelRunner probe(backend.get(), {}, kPrefix, config, true, false, nullptr);
            std::map<std::string, ggml_tensor*> all;
            probe.get_param_tensors(all, kPrefix);
            for (const auto& [name, t] : all) {
                // The suffixes pick the attention projections and the two feed-forward matrices.
                // Embedding tables, norms and biases do not match and get no F16 entry.
                const bool linear = clip_test::ends_with(name, "_proj.weight") ||
                                    clip_test::ends_with(name, "fc1.weight") || clip_test::ends_with(name, "fc2.weight");
                if (linear) catalogue[name] = bt::storage_entry(name, GGML_TYPE_F16, {t->ne[0], t->ne[1]});
            }
        }
        auto manager           = std::make_shared<graph_test::RecordingManager>();
        manager->bf16_products = switch_on;
        CLIPTextModelRunner runner(backend.get(), catalogue, kPrefix, config, true, false, manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors, kPrefix);
        // Guards the meaning of the comparison: if the catalogue entries were ignored, the F16
        // runs would quietly use F32 weights and still pass the looser bound.
        EXPECT_EQ(tensors.at(kPrefix + ".encoder.layers.1.mlp.fc2.weight")->type, f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
        clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get()));
        const sd::Tensor<float> out = runner.compute(3, ids, 0, nullptr, 0, false, -1);
        EXPECT_EQ(out.numel(), static_cast<int64_t>(exact.size()));
        return out.values();
    };
    // The control run. With the switch off, F16 storage alone must stay within 1e-4 of the exact
    // result, so a larger deviation in the next run comes from the products and not from the
    // stored weights.
    bt::expect_near_all(run(true, false), exact, 1e-4f, "F16 weights, exact products");
    bt::expect_near_all(run(true, true), exact, bound, "F16 weights, bfloat16 products");
    // No tolerance here: the switch must leave F32 weights entirely alone, so the two vectors have
    // to be equal element by element.
    EXPECT_EQ(run(false, true), run(false, false)) << "F32 weights have no products to round";
}

// The rows also keep two ratios that a changed number would break: the width of a head is 64 in
// all three towers (768 / 12, 1024 / 16, 1280 / 20), and the feed-forward width is four times the
// hidden width.
TEST(ClipText, PublishedSizes) {
    struct Row {
        CLIPVersion version;
        int64_t hidden, intermediate, heads, layers;
        bool gelu, projection;
    };
    const Row rows[] = {
        {VIT_L_14, 768, 3072, 12, 12, false, false},
        {VIT_H_14, 1024, 4096, 16, 24, true, false},
        {VIT_BIGG_14, 1280, 5120, 20, 32, true, true},
    };
    for (const auto& r : rows) {
        const CLIPTextConfig c = clip_text_config(r.version);
        EXPECT_EQ(c.hidden_size, r.hidden);
        EXPECT_EQ(c.intermediate_size, r.intermediate);
        EXPECT_EQ(c.n_head, r.heads);
        EXPECT_EQ(c.n_layer, r.layers);
        EXPECT_EQ(c.use_gelu, r.gelu);
        EXPECT_EQ(c.with_projection, r.projection);
        EXPECT_EQ(c.vocab_size, 49408);
        EXPECT_EQ(c.n_token, 77);
    }
}

// A clip_skip of n from 1 up leaves out the last n - 1 layers: with 12 layers, 2 runs 11, 12 runs
// 1 and 13 runs none. Values of 0 and below run the full tower, and so does 14, where the
// subtraction would give -1 layers.
TEST(ClipText, LayersRunForClipSkip) {
    const CLIPEncoder encoder(12, 8, 2, 16, CLIPActivation::QUICK_GELU);
    const std::pair<int, int> rows[] = {{-1, 12}, {0, 12}, {1, 12}, {2, 11}, {12, 1}, {13, 0}, {14, 12}};
    for (const auto& [skip, layers] : rows) EXPECT_EQ(encoder.layers_run(skip), layers) << skip;
}

// A CLIP-L-shaped tower from an F16 model file through the model manager: with the manager's
// bf16_products switch its linear weights are rounded to bfloat16 once, and the output has the bits
// of products that round them at every call (the runner's own switch); the token and position
// tables, read otherwise, stay F16.
TEST(ClipText, F16WeightsRoundedOnceGiveTheBitsOfRoundingAtEveryCall) {
    const CLIPTextConfig config = clip_test::small_tower("L");
    auto backend                = graph_test::make_cpu_backend();
    auto dir                    = sd_test::temp_dir("clip_rounded_once");
    const std::string path      = (dir / "clip.gguf").string();
    {
        CLIPTextModelRunner probe(backend.get(), {}, kPrefix, config, true, false, nullptr);
        std::map<std::string, ggml_tensor*> all;
        probe.get_param_tensors(all, kPrefix);
        // The context allocates tensor data itself (the last field, no_alloc, is false), since the
        // weights are written straight to w->data. Its 16 MiB must hold the data of the whole
        // tower.
        ggml_init_params params{size_t{16} << 20, nullptr, false};
        ggml_context* ctx = ggml_init(params);
        std::vector<TensorWriteInfo> infos;
        for (const auto& [name, t] : all) {
            std::vector<int64_t> ne;
            for (int i = 0; i < ggml_n_dims(t); ++i) ne.push_back(t->ne[i]);
            const std::vector<float> v = clip_test::weight_values(name, ne);
            // The number of dimensions decides the type: matrices, the token and position tables
            // among them, become F16, while one-dimensional biases and norm weights stay F32. This
            // is why the tables can later be checked as F16 weights that are not rounded.
            ggml_tensor* w = ggml_new_tensor(ctx, ne.size() == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
            ggml_set_name(w, name.c_str());
            if (w->type == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(w->data), ggml_nelements(w));
            } else {
                std::copy(v.begin(), v.end(), static_cast<float*>(w->data));
            }
            TensorWriteInfo info;
            info.n_dims = ggml_n_dims(w);
            for (int d = 0; d < 4; ++d) info.ne[d] = w->ne[d];
            info.tensor = w;
            infos.push_back(info);
        }
        std::string err;
        ASSERT_TRUE(write_gguf_file(path, infos, &err)) << err;
        // The infos hold pointers into this context, so it may be freed only after the file has
        // been written.
        ggml_free(ctx);
    }
    std::vector<int> id_values(77);
    // A start token, nine spread-out word ids and end tokens from position 10 on. The word ids are
    // multiples of 4099, from 4099 at position 1 to 36891 at position 9, so the token table is
    // read in distant rows.
    for (int i = 0; i < 77; ++i) id_values[static_cast<size_t>(i)] = i == 0 ? 49406 : i > 9 ? 49407 : (i * 4099) % 49406;
    const sd::Tensor<int> ids({77}, id_values);
    std::map<std::string, ggml_type> types;  // after the last run
    // Loads the file through a fresh manager and runs it once. The runner's own switch is on in
    // both runs, so the argument changes only whether the manager has already rounded the weights
    // before the products see them.
    auto run = [&](bool rounds_once) {
        auto manager           = std::make_shared<ModelManager>();
        manager->use_mmap      = true;
        manager->bf16_products = rounds_once;
        EXPECT_TRUE(manager->loader.init_from_file(path));
        CLIPTextModelRunner runner(backend.get(), manager->loader.tensor_storage_map, kPrefix, config, true, false, manager);
        runner.bf16_products = true;
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors, kPrefix);
        EXPECT_TRUE(manager->register_param_tensors(ModelComponent::Conditioner, tensors, ModelManager::ResidencyMode::Resident,
                                                    backend.get(), backend.get()));
        EXPECT_TRUE(manager->validate_registered_tensors());
        const sd::Tensor<float> out = runner.compute(3, ids, 0, nullptr, 0, false, -1);
        // The types are read after compute and before the parameters are unregistered, so they
        // show what the run worked with. The map is shared between runs and is overwritten here.
        types.clear();
        for (const auto& [name, t] : tensors) types[name] = t->type;
        runner.runner_end();
        manager->unregister_param_tensors(ModelComponent::Conditioner);
        return out.values();
    };
    const std::vector<float> per_call = run(false);
    // Copied before the second run replaces the shared map. These are the types without rounding
    // in the manager, the baseline for the comparison at the end.
    const std::map<std::string, ggml_type> stored = types;
    ASSERT_FALSE(per_call.empty());
    const std::vector<float> once = run(true);
    ASSERT_EQ(once.size(), per_call.size());
    // Compares bytes, which is stricter than comparing floats: 0.0 and -0.0 are equal as numbers
    // but would fail here.
    EXPECT_EQ(std::memcmp(once.data(), per_call.data(), once.size() * sizeof(float)), 0);
    // Whether the manager rounds depends on the processor, so one linear weight is looked at and
    // the others must agree with it. Only where the CPU has AVX-512 BF16 is rounding demanded;
    // elsewhere either outcome is accepted, as long as it is uniform.
    const bool rounds = types.at(kPrefix + ".encoder.layers.0.mlp.fc1.weight") == GGML_TYPE_BF16;
    if (ggml_cpu_has_avx512_bf16()) EXPECT_TRUE(rounds) << "the products here round F16 weights";
    EXPECT_EQ(stored.at(kPrefix + ".embeddings.token_embedding.weight"), GGML_TYPE_F16);
    for (const auto& [name, type] : types) {
        const bool linear = clip_test::ends_with(name, "_proj.weight") || clip_test::ends_with(name, "fc1.weight") ||
                            clip_test::ends_with(name, "fc2.weight");
        // When rounding took place, an fc1 weight goes from F16 to BF16, while the token table
        // stays F16 and a bias stays F32. Without rounding every type must equal the stored one.
        EXPECT_EQ(type, linear && rounds ? GGML_TYPE_BF16 : stored.at(name)) << name;
        if (linear) EXPECT_EQ(stored.at(name), GGML_TYPE_F16) << name;
    }
}

TEST(ClipText, TokenTableTypeFollowsTheCatalogueUnlessForcedToF32) {
    const CLIPTextConfig config = clip_test::small_tower("L");
    auto backend                = graph_test::make_cpu_backend();
    const std::string name      = kPrefix + ".embeddings.token_embedding.weight";
    // Pairs of stored and expected type. F16 and the quantized Q8_0 are kept as they are, while
    // I32, which is not a type for embedding values, falls back to F32. Forcing overrides all
    // three rows.
    const std::pair<ggml_type, ggml_type> rows[] = {
        {GGML_TYPE_F16, GGML_TYPE_F16}, {GGML_TYPE_Q8_0, GGML_TYPE_Q8_0}, {GGML_TYPE_I32, GGML_TYPE_F32}};
    for (const auto& [stored, expected] : rows) {
        String2TensorStorage map;
        map[name] = bt::storage_entry(name, stored, {config.hidden_size, 49408});
        for (bool force : {false, true}) {
            CLIPTextModelRunner runner(backend.get(), map, kPrefix, config, true, force, nullptr);
            EXPECT_EQ(runner.model.token_embedding_weight()->type, force ? GGML_TYPE_F32 : expected);
            std::map<ggml_tensor*, ggml_op> ops;
            runner.model.collect_param_ops(ops);
            // The size is checked before the lookup because operator[] would insert a missing key.
            // The token table must be the one parameter reported, with row lookup as its
            // operation.
            EXPECT_EQ(ops.size(), 1u);
            EXPECT_EQ(ops[runner.model.token_embedding_weight()], GGML_OP_GET_ROWS);
        }
    }
}

TEST(ClipText, DescribesItselfAndMarksLayerCuts) {
    const CLIPTextConfig config = clip_test::small_tower("L");
    auto backend                = graph_test::make_cpu_backend();
    auto manager                = std::make_shared<graph_test::RecordingManager>();
    CLIPTextModelRunner runner(backend.get(), {}, kPrefix, config, true, false, manager);
    EXPECT_EQ(runner.describe(), "clip");
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get()));
    sd::Tensor<int> ids({77}, std::vector<int>(77, 49407));
    // The graph is built here without compute, so the test has to open the compute context itself
    // beforehand and free it once the node names have been read.
    runner.alloc_compute_ctx();
    ggml_cgraph* gf = runner.build_graph(ids, 0, nullptr, 0, false, 2);
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const std::string n = ggml_get_name(ggml_graph_node(gf, i));
        // Cut marks travel in the node names, and rfind with position 0 is a test for the prefix.
        // With clip_skip 2 the last layer is not built, so the expected marks are the prelude and
        // layers 0 and 1, in graph order.
        if (n.rfind("ggml_runner_cut:", 0) == 0) cuts.push_back(n);
    }
    EXPECT_EQ(cuts, (std::vector<std::string>{"ggml_runner_cut:clip_text.prelude|x|",
                                              "ggml_runner_cut:clip_text.layers.0|x|",
                                              "ggml_runner_cut:clip_text.layers.1|x|"}));
    runner.free_compute_ctx();
}

// A model file lacking one tensor of the encoder fails its load with the loader's message.
TEST(ClipText, MissingTensorFailsTheLoad) {
    const CLIPTextConfig config = clip_test::small_tower("L");
    auto backend                = graph_test::make_cpu_backend();
    CLIPTextModelRunner runner(backend.get(), {}, kPrefix, config, true, false, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, nullptr));

    const std::string missing = kPrefix + ".final_layer_norm.bias";
    std::vector<TensorWriteInfo> infos;
    std::vector<std::vector<float>> host;
    bt::CtxHolder holder(false, size_t{16} << 20);
    for (const auto& [name, t] : tensors) {
        // The tensor is left out of the file but stays in the map of load targets below, which is
        // the mismatch the loader has to notice.
        if (name == missing) continue;
        ggml_tensor* h = ggml_dup_tensor(holder.ctx, t);
        ggml_set_name(h, name.c_str());
        // Copies the weights out of the backend into host memory, where the file writer can read
        // them through info.tensor.
        ggml_backend_tensor_get(t, h->data, 0, ggml_nbytes(t));
        TensorWriteInfo info;
        info.n_dims = ggml_n_dims(t);
        for (int i = 0; i < 4; ++i) info.ne[i] = t->ne[i];
        info.tensor = h;
        infos.push_back(info);
    }
    const auto path = (sd_test::temp_dir("clip") / "clip.safetensors").string();
    std::string err;
    ASSERT_TRUE(write_safetensors_file(path, infos, &err)) << err;

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    std::map<std::string, ggml_tensor*> targets;
    for (const auto& [name, t] : tensors) targets[name] = t;
    LogCapture log;
    EXPECT_FALSE(loader.load_tensors(targets));
    // The message must name the absent tensor and appear exactly once, so neither silence nor a
    // repeated error passes.
    EXPECT_EQ(log.count("tensor '" + missing + "' not in model file", SD_LOG_ERROR), 1);
}

// The pooled vector is x @ P for open_clip's stored P and W x for the Hugging Face layout's stored
// W = Pᵀ: one tower written both ways (open_clip names with fused attention, Hugging Face names
// with q/k/v apart) gives the same vector, and it is x @ P for the pre-projection vector x of the
// same tower, with a projection that changes the width and with a square one.
TEST(ClipText, PooledProjectionIsTheSameInEitherFileLayout) {
    const std::string engine = "cond_stage_model.1.transformer.text_model";
    auto backend             = graph_test::make_cpu_backend();
    const auto dir           = sd_test::temp_dir("clip_layouts");
    // At 24 the matrix is not square, so a wrong orientation already shows in the shapes. At 40 it
    // is square, both orientations fit, and only the values can reveal a missing transpose.
    for (int64_t projection : {24, 40}) {
        SCOPED_TRACE(projection);
        CLIPTextConfig config = clip_test::small_tower("bigG");  // 40 wide
        // The projection is switched off so that the collected tower values do not contain one;
        // the matrix p is made separately and handed to the file writer.
        config.with_projection = false;
        std::vector<clip_layouts::NamedValues> tower;
        {
            auto manager = std::make_shared<graph_test::RecordingManager>();
            CLIPTextModelRunner runner(backend.get(), fused_catalogue(config), kPrefix, config, false, false, manager);
            std::map<std::string, ggml_tensor*> tensors;
            runner.get_param_tensors(tensors, kPrefix);
            clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get()));
            tower = clip_layouts::runner_values(tensors, kPrefix);
        }
        const int64_t width    = config.hidden_size;
        const std::vector<float> p = clip_test::weight_values("text_projection", {projection, width});  // [width, embed]
        const clip_layouts::LayoutFiles files =
            clip_layouts::write_layout_files(dir, tower, p, width, projection, "conditioner.embedders.1.model.", "conditioner.embedders.1.model.text_projection",
                                             "cond_stage_model.1.transformer.text_model.", "cond_stage_model.1.transformer.text_projection.weight");

        sd::Tensor<int> ids({77}, std::vector<int>(77, 49407));
        // Positions 1 to 5 get the ids 307, 607, 907, 1207 and 1507. Position 6 is the first end
        // token after them, and it is the index the pooled vector is taken from below.
        for (int i = 1; i < 6; ++i) ids.data()[i] = 300 * i + 7;
        // Loads one of the two files under the engine's names and returns its pooled vector. The
        // attention form is not passed to the runner: it follows from the tensor names in the
        // file, and `fused` only states what is expected.
        auto pooled = [&](const std::string& path, bool projected, bool fused) {
            ModelLoader loader;
            EXPECT_TRUE(loader.init_from_file_and_convert_name(path, "", VERSION_SDXL));
            CLIPTextConfig c   = config;
            c.with_projection  = projected;
            c.projection_dim   = projection;
            auto manager       = std::make_shared<graph_test::RecordingManager>();
            CLIPTextModelRunner runner(backend.get(), loader.tensor_storage_map, engine, c, false, false, manager);
            EXPECT_EQ(runner.model.fused_qkv, fused);
            std::map<std::string, ggml_tensor*> tensors;
            runner.get_param_tensors(tensors, engine);
            clip_test::BufferPtr params = clip_layouts::load_runner(runner, tensors, loader, *manager);
            EXPECT_TRUE(params);
            // EXPECT_TRUE does not stop the lambda, so it leaves with an empty vector here instead
            // of computing on weights that were not loaded.
            if (!params) return std::vector<float>{};
            const sd::Tensor<float> out = runner.compute(2, ids, 0, nullptr, 6, true, -1);
            EXPECT_EQ(out.shape(), (std::vector<int64_t>{projected ? projection : width}));
            return out.values();
        };
        const std::vector<float> from_open_clip = pooled(files.open_clip, true, true);
        const std::vector<float> from_hf        = pooled(files.hf, true, false);
        // The same file read with the projection switched off gives the 40-wide vector before
        // projection, from which the expected product with p can be worked out independently.
        const std::vector<float> x              = pooled(files.hf, false, false);
        clip_layouts::expect_right_product(from_open_clip, from_hf, x, p, width, projection);
    }
}

}  // namespace
