// Adapter files in trainer naming against PyTorch goldens (tools/gen_lora_goldens.py): weight
// deltas, and a conv/linear network with the adapters applied at run time versus merged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/adapter/lora.h"
#include "model/adapter/lora_apply_mode.h"
#include "model/adapter/lora_ops.h"
#include "model/adapter/multi_lora_adapter.h"
#include "model/common/conv.h"
#include "model/common/linear.h"
#include "model_io/model_sources.h"
#include "model_io/names/name_conversion.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/golden_file.h"

namespace {

// Loaded on the first call and kept for the whole run, so every test reads one shared table. It is
// never modified afterwards, which keeps the references handed out by golden() valid.
const std::map<std::string, std::vector<float>>& goldens() {
    static const auto table = load_golden_records<float>("lora/golden.txt");
    return table;
}

// A missing record marks the test as failed but does not stop it: the caller gets an empty vector,
// which expect_close then rejects by its size. Layers that may lack a delta are therefore looked
// up with goldens().count() first.
const std::vector<float>& golden(const std::string& name) {
    auto it = goldens().find(name);
    if (it == goldens().end()) {
        ADD_FAILURE() << "no golden " << name;
        static const std::vector<float> empty;
        return empty;
    }
    return it->second;
}

// Ties a short key, used in the golden record names, to the block's engine name and its weight
// extents. Extents follow ggml order with the fastest dimension first: {3, 3, 4, 6} is a 3x3
// kernel from 4 to 6 channels, and {8, 12} is a linear weight with 8 inputs and 12 outputs.
struct Layer {
    const char* key;
    const char* name;  // engine name of the block
    std::vector<int64_t> ne;
};

// Several tests pick rows by position, [2] for l1 and [3] for l2, so new rows belong at the end.
// The extents must agree with the constructor arguments in Network.
const std::vector<Layer>& layers() {
    static const std::vector<Layer> table = {
        {"c1", "model.diffusion_model.input_blocks.1.0.in_layers.2", {3, 3, 4, 6}},
        {"c2", "model.diffusion_model.input_blocks.1.1.proj_in", {1, 1, 6, 8}},
        {"l1", "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q", {8, 8}},
        {"l2", "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_k", {8, 12}},
        {"l3", "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_v", {12, 8}},
    };
    return table;
}

// Lets std::unique_ptr own a backend handle, since ggml_backend_t is a plain pointer to
// ggml_backend.
struct BackendDeleter {
    void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};

// Loads one adapter file from the test data directory onto its own CPU backend. Construction never
// stops a test by itself, so each test has to check ok before it relies on the model.
class Adapter {
public:
    explicit Adapter(const std::string& file, const LoraModel::NameFilter& filter = {},
                     SDVersion version = VERSION_SD1) {
        // The engine's name conversion, as installed at start-up, while the catalogue is read.
        struct ConversionGuard {
            // The conversion is global state. Tying it to a scope covers loading and init_params,
            // then resets it to null when the constructor ends, so that later tests start without
            // it.
            ConversionGuard() { set_tensor_name_conversion(&convert_tensor_name); }
            ~ConversionGuard() { set_tensor_name_conversion(nullptr); }
        } guard;
        backend.reset(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
        auto loader = std::make_shared<ModelLoader>();
        uint64_t id = 0;
        const std::string path = std::string(SD_TEST_DATA_DIR) + "/lora/" + file + ".safetensors";
        // The \"lora.\" prefix is put in front of every tensor name in the file, which is why the
        // expected names further down start with it. EXPECT is used because gtest's ASSERT macros
        // return from the function and cannot be used in a constructor.
        EXPECT_TRUE(loader->add_file(path, "lora.", &id, false, ModelLoader::FileScope::Lora)) << path;
        lora = std::make_shared<LoraModel>(path, backend.get(), backend.get(), loader, id, version);
        // Holds only whether initialisation succeeded. A filter that rejects every tensor still
        // gives true, so ok does not imply that there is anything to apply.
        ok   = lora->init_params(1, filter);
    }
    // Members are destroyed in reverse order of declaration, so this object's reference to the
    // model is dropped before the backend the model was built on. Keep backend above lora.
    std::unique_ptr<ggml_backend, BackendDeleter> backend;
    std::shared_ptr<LoraModel> lora;
    bool ok = false;
};

// The adapter's tensors that contributed to nothing.
std::vector<std::string> unapplied(const LoraModel& lora) {
    // A name leaves this list only once some layer has used it, so the call belongs after the
    // deltas or the graph have been built. Asked earlier, it would return every tensor.
    std::vector<std::string> out;
    for (const std::string& name : lora.tensor_names()) {
        if (!lora.applied_tensors().count(name)) out.push_back(name);
    }
    return out;
}

// What each file leaves unused: with a stored scale the alpha beside it is not read.
std::vector<std::string> expected_unapplied(const std::string& file) {
    if (file == "tucker") {
        return {"lora.model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight.alpha"};
    }
    return {};
}

const char* const kFiles[] = {"lora", "loha", "lokr", "tucker"};

// The fatal assertions leave only this helper, not the calling test, and the first bad element
// ends the comparison. Checking the size first keeps want[i] within bounds.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    // The tolerance grows with the largest expected magnitude but never drops below tol itself.
    // With tol 1e-2, a largest value of 4 allows an error of 0.04, while a largest value of 0.3
    // still allows 0.01.
    float scale = 1.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol * scale) << what << " at " << i;
}

// W + delta through get_weight_diff, for every layer the adapter file covers.
TEST(LoraWeightDiff, MatchesPyTorchDeltasForEveryKindAndLayer) {
    for (const char* file : kFiles) {
        for (float m : {1.0f, 0.5f}) {
            // A fresh adapter for each multiplier starts with empty applied and incompatible sets,
            // so the checks after the layer loop judge this pass alone.
            Adapter a(file);
            ASSERT_TRUE(a.ok) << file;
            a.lora->multiplier = m;
            int covered        = 0;
            for (const Layer& layer : layers()) {
                const std::string key = std::string("delta.") + file + "." + layer.key;
                // A file need not adapt every layer. The counter makes sure that such skips cannot
                // empty the test: at least three layers must really have been compared.
                if (goldens().count(key) == 0) continue;
                ++covered;
                bt::Graph g;
                ggml_tensor* w = g.new_tensor(GGML_TYPE_F32, layer.ne);
                bt::Graph::set(w, golden(std::string("base.") + layer.key + ".weight"));
                ggml_tensor* d = a.lora->get_weight_diff(std::string(layer.name) + ".weight", g.backend(), g.ctx(), w,
                                                         true);
                // A null result means that the adapter has nothing usable for this weight, which
                // would be wrong here because a golden delta exists.
                ASSERT_NE(d, nullptr) << key;
                std::vector<float> want = golden(std::string("base.") + layer.key + ".weight");
                const std::vector<float>& delta = golden(key);
                // The golden deltas are stored for multiplier 1 and scaled here. For a base value
                // of 2 and a delta of 0.4, m = 0.5 expects 2.2; an adapter that applied its
                // multiplier twice would give 2.1 and fail.
                for (size_t i = 0; i < want.size(); ++i) want[i] += m * delta[i];
                expect_close(g.compute(ggml_add(g.ctx(), w, d)), want, 2e-5f, key);
            }
            EXPECT_GE(covered, 3) << file;
            EXPECT_EQ(unapplied(*a.lora), expected_unapplied(file)) << file;
            EXPECT_TRUE(a.lora->incompatible_tensors().empty()) << file;
        }
    }
}

// The test network: conv 3x3 (pad 1) -> tanh -> conv 1x1 -> tokens -> linear -> tanh -> linear
// -> tanh -> linear.
struct Network {
    // Each block's output width must equal the next one's input width: 4 -> 6 -> 8 channels, then
    // 8 -> 8 -> 12 -> 8 features. The 3x3 convolution with padding 1 keeps the 5x5 plane, which
    // the fixed reshape in forward depends on.
    Conv2d c1{4, 6, {3, 3}, {1, 1}, {1, 1}};
    Conv2d c2{6, 8, {1, 1}};
    Linear l1{8, 8};
    Linear l2{8, 12};
    Linear l3{12, 8};

    // Builds a new map on each call, with pointers into this object, so the result must not
    // outlive the Network. The keys are those of layers() and of the golden records.
    std::map<std::string, GGMLBlock*> blocks() { return {{"c1", &c1}, {"c2", &c2}, {"l1", &l1}, {"l2", &l2}, {"l3", &l3}}; }

    void create(ggml_context* ctx) {
        // Passing the engine name as prefix is what lets an adapter on the context match a block
        // to its own tensors. The empty storage map leaves the blocks with their default
        // parameters.
        for (auto& [key, block] : blocks()) block->init(ctx, {}, layer_name(key));
    }
    // Weights from the goldens; `merged` adds that file's deltas.
    void fill(const std::string& merged = "") {
        // Writes into existing tensors, so create() must have run and the tensors must have
        // memory. NetRunner therefore allocates its buffer between the two calls.
        for (auto& [key, block] : blocks()) {
            std::vector<float> w = golden("base." + key + ".weight");
            const std::string dk = "delta." + merged + "." + key;
            // A layer without a delta in that file keeps its base weight. The empty default
            // selects no deltas at all, and biases always come from the base records.
            if (!merged.empty() && goldens().count(dk)) {
                for (size_t i = 0; i < w.size(); ++i) w[i] += golden(dk)[i];
            }
            bt::Graph::set(block->params["weight"], w);
            bt::Graph::set(block->params["bias"], golden("base." + key + ".bias"));
        }
    }
    void init(bt::Graph& g, const std::string& merged = "") {
        create(g.ctx());
        fill(merged);
    }

    ggml_tensor* forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
        ggml_context* ctx = rctx->ctx;
        ggml_tensor* y    = ggml_tanh(ctx, c1.forward(rctx, x));
        y                 = c2.forward(rctx, y);
        // The convolutions yield 5 x 5 x 8 for a batch of one, reshaped to 25 positions by 8
        // channels. Linear layers want the features in the first dimension, hence the transpose to
        // 8 x 25. ggml_transpose only returns a view with swapped strides, and ggml_cont makes it
        // contiguous.
        y                 = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, 25, 8)));
        y                 = ggml_tanh(ctx, l1.forward(rctx, y));
        y                 = ggml_tanh(ctx, l2.forward(rctx, y));
        return l3.forward(rctx, y);
    }

    std::vector<float> run(bt::Graph& g, std::shared_ptr<WeightAdapter> adapter) {
        // Set before forward() because the blocks look at the context while the graph is being
        // built. A null adapter also replaces whatever an earlier run left there.
        g.rctx.weight_adapter = std::move(adapter);
        ggml_tensor* x        = g.new_tensor(GGML_TYPE_F32, {5, 5, 4, 1});
        bt::Graph::set(x, golden("x"));
        return g.compute(forward(&g.rctx, x));
    }

    // Returns an empty string for an unknown key. The comparison is by content, since one side is
    // a std::string.
    static std::string layer_name(const std::string& key) {
        for (const Layer& l : layers()) {
            if (key == l.key) return l.name;
        }
        return {};
    }
};

// The network as a model runner: the adapter set on the runner reaches the blocks through the
// runner context, and the graph gets the adapter's extra capacity.
class NetRunner : public GGMLRunner {
public:
    NetRunner(ggml_backend_t backend, const std::shared_ptr<graph_test::RecordingManager>& manager)
        : GGMLRunner(backend, manager) {
        // The order matters: create() only defines the tensors in params_ctx, the allocation gives
        // them memory on the backend, and fill() then writes their values.
        net.create(params_ctx);
        params_buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
        net.fill();
        // Every parameter is registered with the recording manager, by walking the context instead
        // of naming the blocks, so a new block in Network is covered without a change here.
        for (ggml_tensor* t = ggml_get_first_tensor(params_ctx); t; t = ggml_get_next_tensor(params_ctx, t)) {
            manager->registered.insert(t);
        }
    }
    ~NetRunner() override {
        // Runner work is ended before the parameters' memory goes away. The buffer was allocated
        // by this class, so it is freed here, and a failed allocation leaves a null that is
        // skipped.
        runner_end();
        if (params_buffer) ggml_backend_buffer_free(params_buffer);
    }
    std::string describe() const override { return "lora_test_net"; }
    std::vector<float> run() {
        // The samples are kept in a member because the graph callback passes a pointer to them;
        // they have to stay in place until compute() has finished.
        input       = golden("x");
        auto result = compute(
            [this]() {
                ggml_cgraph* gf        = new_graph_custom(1024);
                GGMLRunnerContext rctx = get_context(gf);
                ggml_tensor* x         = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 5, 5, 4, 1);
                set_backend_tensor_data(x, input.data());
                ggml_build_forward_expand(gf, net.forward(&rctx, x));
                return gf;
            },
            2);
        // A failed computation becomes an empty vector, which expect_close reports as a size
        // mismatch.
        if (!result) return {};
        return std::vector<float>(result->data(), result->data() + result->numel());
    }

    Network net;
    std::vector<float> input;
    ggml_backend_buffer_t params_buffer = nullptr;
};

TEST(LoraRuntime, AdapterOnARunnerReachesItsBlocks) {
    auto manager = std::make_shared<graph_test::RecordingManager>();
    std::unique_ptr<ggml_backend, BackendDeleter> backend(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    NetRunner runner(backend.get(), manager);
    // The base run comes first on the same runner. The second run then shows that an adapter set
    // later is picked up by the next graph, with no need to rebuild the runner or its parameters.
    expect_close(runner.run(), golden("out.base"), 1e-2f, "runner base");
    Adapter a("lokr");
    ASSERT_TRUE(a.ok);
    runner.weight_adapter = std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{a.lora});
    expect_close(runner.run(), golden("out.lokr"), 1e-2f, "runner lokr");
    EXPECT_EQ(runner.last_status, 0);
}

TEST(LoraRuntime, RuntimeAndMergedMatchPyTorchNetwork) {
    for (const char* file : kFiles) {
        Adapter a(file);
        ASSERT_TRUE(a.ok);
        std::vector<float> runtime, merged;
        {
            bt::Graph g;
            Network net;
            net.init(g);
            runtime = net.run(g, std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{a.lora}));
        }
        {
            bt::Graph g;
            Network net;
            // The merged weights are made from the golden deltas, not from the adapter, so this
            // path is independent of the adapter code it is compared with.
            net.init(g, file);
            merged = net.run(g, nullptr);
        }
        const std::vector<float>& want = golden(std::string("out.") + file);
        // The convolutions run in F16, so the tolerance is that of F16 products.
        expect_close(runtime, want, 1e-2f, std::string("runtime ") + file);
        expect_close(merged, want, 1e-2f, std::string("merged ") + file);
        // Not implied by the two checks above: two outputs each within 1e-2 of the reference could
        // still lie 2e-2 apart.
        expect_close(runtime, merged, 5e-3f, std::string("runtime vs merged ") + file);
        // The adapter changes the output well beyond that tolerance.
        float diff = 0.0f;
        for (size_t i = 0; i < want.size(); ++i) diff = std::max(diff, std::fabs(want[i] - golden("out.base")[i]));
        EXPECT_GT(diff, 0.1f) << file;
        // The merged pass never touched the adapter, so everything counted as applied here was
        // used by the run-time path.
        EXPECT_EQ(unapplied(*a.lora), expected_unapplied(file)) << file;
    }
}

TEST(LoraRuntime, ZeroMultiplierAndNoAdapterGiveTheBaseOutputBitForBit) {
    std::vector<float> base;
    {
        bt::Graph g;
        Network net;
        net.init(g);
        base = net.run(g, nullptr);
        // The base output is first checked against PyTorch, since it serves as the reference for
        // all the exact comparisons that follow.
        expect_close(base, golden("out.base"), 1e-2f, "base");
    }
    for (const char* file : kFiles) {
        Adapter a(file);
        ASSERT_TRUE(a.ok);
        a.lora->multiplier = 0.0f;
        bt::Graph g;
        Network net;
        net.init(g);
        auto adapter = std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{a.lora});
        std::vector<float> out = net.run(g, adapter);
        ASSERT_EQ(out.size(), base.size());
        // Comparing bytes is stricter than comparing values: even 0.0 against -0.0 would fail. The
        // size is asserted first because memcmp reads base.size() elements from both.
        EXPECT_EQ(std::memcmp(out.data(), base.data(), base.size() * sizeof(float)), 0) << file;
    }
    // An adapter over an empty list changes nothing either.
    bt::Graph g;
    Network net;
    net.init(g);
    auto empty = std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{});
    std::vector<float> out = net.run(g, empty);
    EXPECT_EQ(std::memcmp(out.data(), base.data(), base.size() * sizeof(float)), 0);
    // With no tensors only the fixed part of the node reserve is left; TwoAdaptersAddUp checks the
    // part that grows with the tensor count.
    EXPECT_EQ(empty->extra_graph_nodes(), 10240u);
}

// A linear layer with a per-row weight_scale computes its own output and asks for the adapter's
// outputs afterwards; the result matches the merged weight (scale 1 per row).
TEST(LoraRuntime, ScaledLinearGetsTheAdapterOutputs) {
    const Layer& l2 = layers()[3];
    String2TensorStorage storage;
    const std::string scale_name = std::string(l2.name) + ".weight_scale";
    // The catalogue entry is what makes the linear layer create a weight_scale parameter. Its 12
    // elements match the 12 output rows of l2. Weight and bias need no entry of their own.
    storage[scale_name]          = bt::storage_entry(scale_name, GGML_TYPE_F32, {12});
    for (const char* file : {"lora", "loha", "lokr"}) {
        Adapter a(file);
        ASSERT_TRUE(a.ok);
        std::vector<float> runtime, merged;
        // Both passes get the same input and bias. Only one carries the adapter, while the other
        // has the golden delta added to its weight.
        for (bool merge : {false, true}) {
            bt::Graph g;
            Linear lin(8, 12);
            lin.init(g.ctx(), storage, l2.name);
            std::vector<float> w = golden("base.l2.weight");
            if (merge) {
                const std::vector<float>& d = golden(std::string("delta.") + file + ".l2");
                for (size_t i = 0; i < w.size(); ++i) w[i] += d[i];
            }
            bt::Graph::set(lin.params["weight"], w);
            bt::Graph::set(lin.params["bias"], golden("base.l2.bias"));
            bt::Graph::set(lin.params["weight_scale"], std::vector<float>(12, 1.0f));
            if (!merge) {
                g.rctx.weight_adapter =
                    std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{a.lora});
            }
            (merge ? merged : runtime) = g.compute(lin.forward(&g.rctx, g.input({8, 5}, 1.1)));
        }
        expect_close(runtime, merged, 1e-5f, file);
        // Only l2 is in this graph, so the tensors of the other layers remain unused. The check
        // asks just that at least one tensor was applied.
        EXPECT_TRUE(unapplied(*a.lora).size() < a.lora->tensor_count()) << file;
    }
}

TEST(LoraRuntime, TwoAdaptersAddUp) {
    Adapter a("lora"), b("lokr");
    ASSERT_TRUE(a.ok && b.ok);
    auto adapter = std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{a.lora, b.lora});
    // The reserve is 10240 nodes once, plus 10 for each tensor of every adapter. Two adapters with
    // 7 tensors together would ask for 10240 + 70 = 10310.
    EXPECT_EQ(adapter->extra_graph_nodes(), 10240u + 10u * (a.lora->tensor_count() + b.lora->tensor_count()));
    bt::Graph g1;
    Network both;
    both.init(g1);
    std::vector<float> runtime = both.run(g1, adapter);

    // Merged by hand: base + both deltas.
    bt::Graph g2;
    Network merged;
    merged.init(g2, "lora");
    for (auto& [key, block] : merged.blocks()) {
        const std::string dk = "delta.lokr." + key;
        if (!goldens().count(dk)) continue;
        // Starts again from the base weight, because init() has already added the first file's
        // delta. With base 1, lora 0.2 and lokr 0.3, init leaves 1.2 and this writes 1.5. Layers
        // that only the first file adapts are skipped above and keep what init wrote; where only
        // the second applies, the other term is 0.
        std::vector<float> w = golden("base." + key + ".weight");
        const std::string da = "delta.lora." + key;
        for (size_t i = 0; i < w.size(); ++i) w[i] += golden(dk)[i] + (goldens().count(da) ? golden(da)[i] : 0.0f);
        bt::Graph::set(block->params["weight"], w);
    }
    expect_close(runtime, merged.run(g2, nullptr), 5e-3f, "two adapters");
}

// Factors that do not fit their layer or each other: no delta, no contribution, the base output
// bit for bit, and every tensor reported as incompatible.
TEST(LoraModelState, MisfitFactorsAreDroppedWithoutStopping) {
    // The capture must exist before the adapter is loaded, since the message about the empty
    // tensor comes from loading.
    LogCapture log;
    Adapter a("bad");
    // Misfits are found per layer when a delta is requested, so loading such a file still
    // succeeds.
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(log.contains("is empty, ignored"));  // a zero-element alpha
    for (const Layer& layer : layers()) {
        bt::Graph g;
        ggml_tensor* w = g.new_tensor(GGML_TYPE_F32, layer.ne);
        EXPECT_EQ(a.lora->get_weight_diff(std::string(layer.name) + ".weight", g.backend(), g.ctx(), w, true), nullptr)
            << layer.key;
    }
    std::vector<float> base, out;
    {
        bt::Graph g;
        Network net;
        net.init(g);
        base = net.run(g, nullptr);
    }
    {
        bt::Graph g;
        Network net;
        net.init(g);
        out = net.run(g, std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{a.lora}));
    }
    ASSERT_EQ(out.size(), base.size());
    EXPECT_EQ(std::memcmp(out.data(), base.data(), base.size() * sizeof(float)), 0);
    // A dropped tensor may be listed as applied, but only if it is listed as incompatible too.
    EXPECT_TRUE(a.lora->applied_tensors().empty() ||
                std::all_of(a.lora->applied_tensors().begin(), a.lora->applied_tensors().end(),
                            [&](const std::string& n) { return a.lora->incompatible_tensors().count(n) > 0; }));
    EXPECT_EQ(a.lora->incompatible_tensors().size(), a.lora->tensor_count());
    for (const Layer& layer : layers()) {
        // Each layer was tried twice, once through get_weight_diff and once in the network run,
        // yet its warning may appear only once.
        EXPECT_EQ(log.count(std::string("|") + layer.name + ".weight|"), 1) << layer.key;
    }
}

TEST(LoraModelState, FilterRejectingEverythingLeavesNoTensorsAndInitRunsOnce) {
    Adapter a("lora", [](const std::string&) { return false; });
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.lora->tensor_count(), 0u);
    // A second call is refused even though the first one kept no tensors.
    EXPECT_FALSE(a.lora->init_params(1));
    bt::Graph g;
    ggml_tensor* w = g.new_tensor(GGML_TYPE_F32, {8, 8});
    EXPECT_EQ(a.lora->get_weight_diff(std::string(layers()[2].name) + ".weight", g.backend(), g.ctx(), w, true),
              nullptr);

    auto loader = std::make_shared<ModelLoader>();
    bt::Graph g2;
    // The loader has no file added, so id 7 refers to nothing in it and initialisation has to
    // report failure.
    LoraModel missing("none", g2.backend(), g2.backend(), loader, 7, VERSION_SD1);
    EXPECT_FALSE(missing.init_params(1));
}

TEST(LoraModelState, IncompatibleShapesAreSkippedWithOneWarningAndReported) {
    LogCapture log;
    Adapter a("lora");
    ASSERT_TRUE(a.ok);
    const std::string name = std::string(layers()[2].name) + ".weight";  // l1: rank-2 lora of an 8 x 8 weight
    // Two rounds over both routes make four failed attempts on one tensor name, against which the
    // single expected warning is counted.
    for (int i = 0; i < 2; ++i) {
        bt::Graph g;
        // One input wider than the 8 x 8 layer the factors were made for, so the down factor
        // cannot match.
        ggml_tensor* w = g.new_tensor(GGML_TYPE_F32, {9, 8});
        EXPECT_EQ(a.lora->get_weight_diff(name, g.backend(), g.ctx(), w, true), nullptr);
        // The run-time route checks the input width.
        ggml_tensor* w2 = g.new_tensor(GGML_TYPE_F32, {9, 8});
        ggml_tensor* x  = g.new_tensor(GGML_TYPE_F32, {9, 3});
        EXPECT_EQ(a.lora->forward_low_rank(g.ctx(), g.backend(), x, w2, WeightAdapter::ForwardParams{}, name),
                  nullptr);
    }
    EXPECT_EQ(log.count("skip incompatible LoRA tensor |" + name + "|"), 1);
    // The alpha is reported together with the factor it belongs to, although a single number has
    // no shape that could clash.
    EXPECT_TRUE(a.lora->incompatible_tensors().count("lora." + name + ".lora_down"));
    EXPECT_TRUE(a.lora->incompatible_tensors().count("lora." + name + ".alpha"));
    // Clearing drops the earlier warnings, so the two checks below can only match lines written by
    // the report itself.
    log.clear();
    a.lora->report_applied_tensors(false);
    EXPECT_TRUE(log.contains("incompatible LoRA tensors have been skipped"));
    // The adapters of the other layers were never requested in this test, so they count as unused.
    EXPECT_TRUE(log.contains("unused lora tensor |"));
}

TEST(LoraModelState, LokrFactorsThatDoNotSplitTheInputAreRejected) {
    Adapter a("lokr");
    ASSERT_TRUE(a.ok);
    // l2: W1 takes 2 input groups; a layer of 9 inputs cannot be split.
    const std::string name = std::string(layers()[3].name) + ".weight";
    bt::Graph g;
    // Weight and input agree on 9 features, so the layer itself is consistent and only the factors
    // are at fault: 9 divided into 2 groups leaves a remainder of 1.
    ggml_tensor* w = g.new_tensor(GGML_TYPE_F32, {9, 12});
    ggml_tensor* x = g.new_tensor(GGML_TYPE_F32, {9, 2});
    EXPECT_EQ(a.lora->forward_low_rank(g.ctx(), g.backend(), x, w, WeightAdapter::ForwardParams{}, name), nullptr);
    EXPECT_FALSE(a.lora->incompatible_tensors().empty());
}

const char* const kInProj = "cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.in_proj.weight";

// q, k and v adapters of the second text encoder become chunks 0, 1, 2 of its fused in_proj.
TEST(LoraFused, QkvAdaptersBecomeChunksOfTheFusedProjection) {
    Adapter a("te_qkv", {}, VERSION_SDXL);
    ASSERT_TRUE(a.ok);
    // Has to come before any lookup by the fused name. It receives the fused names present in the
    // model and moves the separate q, k and v entries under them.
    a.lora->remap_fused_tensor_names({kInProj});
    bt::Graph g;
    // 24 output rows are three blocks of 8, for q, k and v in that order, each with 8 inputs.
    ggml_tensor* w = g.new_tensor(GGML_TYPE_F32, {8, 24});
    // With a zero base weight, w + d is the delta alone and can be compared with the golden record
    // directly.
    bt::Graph::set(w, std::vector<float>(8 * 24, 0.0f));
    ggml_tensor* d = a.lora->get_weight_diff(kInProj, g.backend(), g.ctx(), w, true);
    ASSERT_NE(d, nullptr);
    const std::vector<float>& want = golden("delta.te_qkv.in_proj");
    expect_close(g.compute(ggml_add(g.ctx(), w, d)), want, 2e-5f, "in_proj delta");

    // At run time the three low-rank outputs are joined along the output features.
    ggml_tensor* x = g.input({8, 3}, 0.4);
    ggml_tensor* c = a.lora->forward_low_rank(g.ctx(), g.backend(), x, w, WeightAdapter::ForwardParams{}, kInProj);
    ASSERT_NE(c, nullptr);
    // Reference for the low-rank route: the input multiplied by the complete delta. The base
    // weight plays no part, because forward_low_rank returns only the adapter's contribution.
    ggml_tensor* full = ggml_ext_linear(g.ctx(), x, ggml_reshape(g.ctx(), d, w), nullptr);
    expect_close(g.compute(c), g.compute(full), 1e-5f, "in_proj low rank");
    EXPECT_TRUE(unapplied(*a.lora).empty());
}

// Without the v adapter the delta is one chunk short: zero rows fill it up, with a warning.
TEST(LoraFused, MissingChunkIsPaddedWithZeroRows) {
    LogCapture log;
    // The filter keeps every name without \"v_proj\", which removes the last of the three chunks.
    Adapter a("te_qkv", [](const std::string& n) { return n.find("v_proj") == std::string::npos; }, VERSION_SDXL);
    ASSERT_TRUE(a.ok);
    a.lora->remap_fused_tensor_names({kInProj});
    bt::Graph g;
    ggml_tensor* w = g.new_tensor(GGML_TYPE_F32, {8, 24});
    bt::Graph::set(w, std::vector<float>(8 * 24, 0.0f));
    ggml_tensor* d = a.lora->get_weight_diff(kInProj, g.backend(), g.ctx(), w, true);
    ASSERT_NE(d, nullptr);
    std::vector<float> want = golden("delta.te_qkv.in_proj");
    // Rows hold 8 values each. q fills values 0 to 63 and k 64 to 127, so the missing v chunk
    // starts at 16 * 8 = 128 and runs to the end at 192.
    std::fill(want.begin() + 16 * 8, want.end(), 0.0f);
    expect_close(g.compute(ggml_add(g.ctx(), w, d)), want, 2e-5f, "padded delta");
    EXPECT_EQ(log.count(std::string("pad for ") + kInProj), 1);
}

// Without a fused model tensor the names stay as they are.
TEST(LoraFused, NoFusedTensorNoRename) {
    Adapter a("te_qkv", {}, VERSION_SDXL);
    ASSERT_TRUE(a.ok);
    a.lora->remap_fused_tensor_names({});
    bt::Graph g;
    ggml_tensor* w = g.new_tensor(GGML_TYPE_F32, {8, 24});
    EXPECT_EQ(a.lora->get_weight_diff(kInProj, g.backend(), g.ctx(), w, true), nullptr);
    // The same adapter still answers for the separate 8 x 8 projection, which shows that the null
    // above comes from the name and not from a failed load.
    ggml_tensor* q = g.new_tensor(GGML_TYPE_F32, {8, 8});
    EXPECT_NE(a.lora->get_weight_diff("cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.q_proj.weight",
                                      g.backend(), g.ctx(), q, true),
              nullptr);
}

TEST(LoraApplyMode, AutomaticChoiceAndFallbacks) {
    // One request with the facts about the model, followed by the expected choice. A null warning
    // means that the log is not checked for that row.
    struct Row {
        lora_apply_mode_t requested;
        LoraApplyFacts facts;
        lora_apply_mode_t mode;
        bool mmap_writable;
        const char* warning;
    };
    // The default facts describe the case in which merging is chosen automatically. Each variant
    // below changes exactly one fact, so a row shows the effect of that fact alone.
    LoraApplyFacts plain;
    LoraApplyFacts offload = plain;
    offload.params_on_runtime_backend = false;
    LoraApplyFacts disk = plain;
    disk.params_on_disk = true;
    LoraApplyFacts quant = plain;
    quant.any_quantized = true;
    LoraApplyFacts int8 = plain;
    int8.any_int8_tensorwise = true;
    LoraApplyFacts split = plain;
    split.row_split = true;
    LoraApplyFacts mmap = plain;
    mmap.use_mmap = true;
    // Under AUTO, every changed fact except mmap leads to the run-time mode. An explicit request
    // to merge is kept for quantized weights but overridden for INT8 tensorwise and row-split
    // ones. A writable mapping is expected only where merging and mmap meet.
    const Row rows[] = {
        {LORA_APPLY_AUTO, plain, LORA_APPLY_IMMEDIATELY, false, nullptr},
        {LORA_APPLY_AUTO, offload, LORA_APPLY_AT_RUNTIME, false, nullptr},
        {LORA_APPLY_AUTO, disk, LORA_APPLY_AT_RUNTIME, false, nullptr},
        {LORA_APPLY_AUTO, quant, LORA_APPLY_AT_RUNTIME, false, nullptr},
        {LORA_APPLY_AUTO, int8, LORA_APPLY_AT_RUNTIME, false, nullptr},
        {LORA_APPLY_AUTO, split, LORA_APPLY_AT_RUNTIME, false, nullptr},
        {LORA_APPLY_AUTO, mmap, LORA_APPLY_IMMEDIATELY, true, "in mode 'immediately', LoRAs will cause extra memory usage with mmap"},
        {LORA_APPLY_IMMEDIATELY, quant, LORA_APPLY_IMMEDIATELY, false, nullptr},
        {LORA_APPLY_IMMEDIATELY, int8, LORA_APPLY_AT_RUNTIME, false,
         "INT8 tensorwise weights do not support the immediately LoRA apply mode; using at_runtime instead"},
        {LORA_APPLY_IMMEDIATELY, split, LORA_APPLY_AT_RUNTIME, false, nullptr},
        {LORA_APPLY_AT_RUNTIME, mmap, LORA_APPLY_AT_RUNTIME, false, nullptr},
    };
    for (const Row& r : rows) {
        // Created anew for each row, so that a warning from an earlier row cannot satisfy the
        // count.
        LogCapture log;
        const LoraApplyChoice c = choose_lora_apply_mode(r.requested, r.facts);
        EXPECT_EQ(c.mode, r.mode) << lora_apply_mode_name(r.requested);
        EXPECT_EQ(c.mmap_writable, r.mmap_writable);
        if (r.warning != nullptr) {
            EXPECT_EQ(log.count(r.warning), 1) << r.warning;
        }
    }
}

}  // namespace
