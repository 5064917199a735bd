// Adapters merged into a managed network's weights (tools/gen_lora_goldens.py): the merged output
// against PyTorch and against the run-time adapter, and a request without adapters giving the
// base output bit for bit, on the CPU (plain, memory-mapped, on demand) and with the weights
// staged onto a test GPU; the adapter list's changes and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/adapter/lora.h"
#include "model/adapter/multi_lora_adapter.h"
#include "model/common/conv.h"
#include "model/common/linear.h"
#include "model_io/manager/model_manager.h"
#include "model_io/model_sources.h"
#include "model_io/names/name_conversion.h"
#include "model_io/writers/model_writers.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using graph_test::BackendPtr;

// Read once on first use and shared by the tests after that. The key prefixes used below are
// "base." for weights and biases, "out." for network outputs, "delta." for an adapter's change to
// one layer, and "x" for the input.
const std::map<std::string, std::vector<float>>& goldens() {
    static const auto table = load_golden_records<float>("lora/golden.txt");
    return table;
}

// A missing name records a failure but does not stop the test; the caller goes on with an empty
// vector. Code that must tell whether a record exists asks goldens().count() first, as the
// two-adapter test does.
const std::vector<float>& golden(const std::string& name) {
    auto it = goldens().find(name);
    if (it == goldens().end()) {
        ADD_FAILURE() << "no golden " << name;
        // Static, because the function returns a reference that has to outlive the call.
        static const std::vector<float> empty;
        return empty;
    }
    return it->second;
}

// Test key and engine name of each layer of the network.
const std::vector<std::pair<std::string, std::string>>& layer_names() {
    // The short keys must match those of Network::blocks() and the golden records. A leading 'c'
    // makes write_model() store a convolution kernel, and the order counts too: the last test
    // takes l1 as entry 2.
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"c1", "model.diffusion_model.input_blocks.1.0.in_layers.2"},
        {"c2", "model.diffusion_model.input_blocks.1.1.proj_in"},
        {"l1", "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q"},
        {"l2", "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_k"},
        {"l3", "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_v"},
    };
    return table;
}

// Builds the path without looking at the disk, so tests can also name a file that does not exist.
std::string adapter_path(const std::string& file) { return std::string(SD_TEST_DATA_DIR) + "/lora/" + file + ".safetensors"; }

// conv 3x3 (pad 1) -> tanh -> conv 1x1 -> tokens -> linear -> tanh -> linear -> tanh -> linear.
struct Network {
    // Four channels in, six out. With a 3x3 kernel, stride 1 and padding 1 the 5x5 input stays
    // 5x5, which the fixed reshape in forward() depends on.
    Conv2d c1{4, 6, {3, 3}, {1, 1}, {1, 1}};
    Conv2d c2{6, 8, {1, 1}};
    Linear l1{8, 8};
    Linear l2{8, 12};
    Linear l3{12, 8};

    // The pointers lead into this Network, so the map must not outlive it.
    std::map<std::string, GGMLBlock*> blocks() { return {{"c1", &c1}, {"c2", &c2}, {"l1", &l1}, {"l2", &l2}, {"l3", &l3}}; }

    ggml_tensor* forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
        ggml_context* ctx = rctx->ctx;
        ggml_tensor* y    = ggml_tanh(ctx, c1.forward(rctx, x));
        y                 = c2.forward(rctx, y);
        // The 5x5 map with 8 channels becomes 25 x 8, and the transpose makes that 8 x 25: 25
        // tokens of 8 features, with the features in the first dimension where the linear layers
        // expect them. A transpose only swaps strides, so ggml_cont lays the values out
        // contiguously again.
        y                 = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, 25, 8)));
        y                 = ggml_tanh(ctx, l1.forward(rctx, y));
        y                 = ggml_tanh(ctx, l2.forward(rctx, y));
        return l3.forward(rctx, y);
    }
};

// The base weights as a GGUF model file (convolution kernels F16, the rest F32).
std::string write_model(const std::filesystem::path& dir, const std::string& file, ggml_type linear_type = GGML_TYPE_F32) {
    // The context allocates tensor data itself (no_alloc is false), so the code below can write
    // straight into wt->data and bt->data. Everything has to fit in this 1 MiB.
    ggml_init_params params{size_t{1} << 20, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    std::vector<TensorWriteInfo> infos;
    for (const auto& [key, name] : layer_names()) {
        const bool conv               = key[0] == 'c';
        const std::vector<float>& w   = golden("base." + key + ".weight");
        const std::vector<float>& b   = golden("base." + key + ".bias");
        // The shapes follow from the element counts, with one bias per output. For c1, 216 weights
        // and 6 biases give 36 weights per output, and divided by the 3 x 3 kernel that is 4 input
        // channels. For l2, 96 weights over 12 biases give 8 inputs.
        const int64_t out             = static_cast<int64_t>(b.size());
        const int64_t in              = static_cast<int64_t>(w.size()) / out;
        ggml_tensor* wt               = nullptr;
        if (conv) {
            const int64_t k = key == "c1" ? 3 : 1;
            wt              = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, k, k, in / (k * k), out);
            ggml_fp32_to_fp16_row(w.data(), static_cast<ggml_fp16_t*>(wt->data), ggml_nelements(wt));
        } else {
            wt = ggml_new_tensor_2d(ctx, linear_type, in, out);
            if (linear_type == GGML_TYPE_F32) {
                std::memcpy(wt->data, w.data(), ggml_nbytes(wt));
            } else {
                // Any type other than F32 is filled as BF16, so linear_type has to be one of these
                // two.
                ggml_fp32_to_bf16_row(w.data(), static_cast<ggml_bf16_t*>(wt->data), ggml_nelements(wt));
            }
        }
        ggml_tensor* bt = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out);
        std::memcpy(bt->data, b.data(), ggml_nbytes(bt));
        ggml_set_name(wt, (name + ".weight").c_str());
        ggml_set_name(bt, (name + ".bias").c_str());
        for (ggml_tensor* t : {wt, bt}) {
            TensorWriteInfo info;
            info.n_dims = ggml_n_dims(t);
            for (int d = 0; d < 4; ++d) info.ne[d] = t->ne[d];
            // Only the pointer is kept, so the context must stay alive until write_gguf_file() has
            // returned.
            info.tensor = t;
            infos.push_back(info);
        }
    }
    const std::string path = (dir / file).string();
    std::string err;
    EXPECT_TRUE(write_gguf_file(path, infos, &err)) << err;
    ggml_free(ctx);
    return path;
}

// The network as a runner whose weights the manager provides.
class ManagedNet : public GGMLRunner {
public:
    // The manager needs its model file before this runs, because the loader's tensor map is handed
    // to each block's init. The blocks are first initialised under their engine names, then their
    // tensors are collected under the same names and registered with the manager in one call.
    ManagedNet(ggml_backend_t compute, ggml_backend_t params, const std::shared_ptr<ModelManager>& manager,
               ModelManager::ResidencyMode mode)
        : GGMLRunner(compute, manager), manager_(manager) {
        for (auto& [key, block] : net.blocks()) {
            for (const auto& [k, name] : layer_names()) {
                if (k == key) block->init(params_ctx, manager->loader.tensor_storage_map, name);
            }
        }
        ModelManager::TensorMap map;
        for (auto& [key, block] : net.blocks()) {
            for (const auto& [k, name] : layer_names()) {
                if (k == key) block->collect_param_tensors(map, name);
            }
        }
        // The result is kept in a field for the owner to check, since a constructor cannot return
        // it and gtest's ASSERT macros cannot be used in one.
        registered = manager->register_param_tensors(ModelComponent::Diffusion, map, mode, compute, params);
        for (const auto& [name, t] : map) weights.push_back(t);
        input = golden("x");
    }
    // The run is ended before the weights are unregistered, so the manager does not lose tensors
    // that a run still holds. The weak pointer lets the network go quietly if the manager is
    // already gone.
    ~ManagedNet() override {
        runner_end();
        if (auto m = manager_.lock()) m->unregister_param_tensors(weights);
    }
    std::string describe() const override { return "lora_merge_net"; }

    // Builds the graph afresh on each call and returns an empty vector when compute() gives no
    // result. The tests of refused merges rely on that empty vector to see the failure.
    std::vector<float> run() {
        auto result = compute(
            [this]() {
                ggml_cgraph* gf        = new_graph_custom(2048);
                GGMLRunnerContext rctx = get_context(gf);
                // Width 5, height 5, 4 channels, batch 1, so the golden "x" must hold 100 floats.
                // The data comes from a member, which keeps the pointer valid for the whole of
                // compute().
                ggml_tensor* x         = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 5, 5, 4, 1);
                set_backend_tensor_data(x, input.data());
                ggml_build_forward_expand(gf, net.forward(&rctx, x));
                return gf;
            },
            2, true);
        if (!result) return {};
        return std::vector<float>(result->data(), result->data() + result->numel());
    }

    Network net;
    bool registered = false;
    std::vector<ggml_tensor*> weights;
    std::vector<float> input;

private:
    std::weak_ptr<ModelManager> manager_;
};

// The tolerance grows with the largest wanted magnitude but never drops below tol itself. With tol
// 0.01, a largest value of 4 allows 0.04, while a largest value of 0.3 still allows 0.01. A failed
// ASSERT leaves only this helper, so the calling test continues.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    float scale = 1.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol * scale) << what << " at " << i;
}

// Compares bytes, so even 0.0 and -0.0 differ. Two empty vectors count as equal, which means two
// failed runs would too; callers should first establish that one side is a real output.
bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

ModelManager::LoraSpec spec(const std::string& file, float multiplier = 1.0f, bool required = false) {
    ModelManager::LoraSpec s;
    s.path       = adapter_path(file);
    s.multiplier = multiplier;
    s.required   = required;
    return s;
}

// A manager over the network's model file, with the adapter layer's merger installed.
struct MergeRig {
    // The two mapped places differ only in mmap_writable. In all places the weights belong to the
    // CPU back end; TestGpu changes only where the graph is computed.
    enum class Place { Cpu, CpuMapped, CpuMappedReadOnly, CpuOnDemand, TestGpu };

    explicit MergeRig(Place place, ggml_type linear_type = GGML_TYPE_F32) {
        // This hook is not tied to an object: it is set before the model file is added and cleared
        // in the destructor. Two rigs alive at once would therefore disturb each other.
        set_tensor_name_conversion(&convert_tensor_name);
        cpu = graph_test::make_cpu_backend();
        graph_test::register_test_gpus();
        if (place == Place::TestGpu) gpu = graph_test::make_test_gpu_backend(0);
        manager = std::make_shared<ModelManager>();
        install_lora_merging(*manager);
        manager->n_threads = 2;
        if (place == Place::CpuMapped || place == Place::CpuMappedReadOnly) {
            // The mapping flags are set before add_file() so that they are in force when the file
            // is registered and its weights are loaded.
            manager->use_mmap      = true;
            manager->mmap_writable = place == Place::CpuMapped;
        }
        EXPECT_TRUE(manager->add_file(write_model(dir, "net.gguf", linear_type), ""));
        const auto mode = place == Place::CpuOnDemand ? ModelManager::ResidencyMode::OnDemand
                                                      : ModelManager::ResidencyMode::Resident;
        // Without a test GPU, computing and storage share the CPU back end. With one, the
        // parameters still live on the CPU and have to be staged for each graph.
        net = std::make_unique<ManagedNet>(gpu ? gpu.get() : cpu.get(), cpu.get(), manager, mode);
        EXPECT_TRUE(net->registered);
    }
    ~MergeRig() {
        // The network goes first because its destructor unregisters its weights with the manager.
        net.reset();
        manager.reset();
        set_tensor_name_conversion(nullptr);
    }

    // The same network with the adapter applied at run time, weights from the goldens.
    std::vector<float> runtime_output(const std::string& file, float multiplier) {
        auto loader = std::make_shared<ModelLoader>();
        uint64_t id = 0;
        EXPECT_TRUE(loader->add_file(adapter_path(file), "lora.", &id, false, ModelLoader::FileScope::Lora));
        auto lora = std::make_shared<LoraModel>(adapter_path(file), cpu.get(), cpu.get(), loader, id, VERSION_SD1);
        EXPECT_TRUE(lora->init_params(1));
        lora->multiplier = multiplier;
        auto plain       = std::make_shared<ModelManager>();
        // The reference gets its own file name so that it does not overwrite net.gguf, which the
        // manager under test may have mapped or may read again. It also gets its own manager, so
        // adapters merged in the rig cannot reach it.
        EXPECT_TRUE(plain->add_file(write_model(dir, "reference.gguf"), ""));
        ManagedNet other(cpu.get(), cpu.get(), plain, ModelManager::ResidencyMode::Resident);
        other.weight_adapter = std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{lora});
        return other.run();
    }

    std::filesystem::path dir = sd_test::temp_dir("lora_merge");
    // The back ends are declared before the manager and the network, so they are destroyed after
    // them.
    BackendPtr cpu;
    BackendPtr gpu;
    std::shared_ptr<ModelManager> manager;
    std::unique_ptr<ManagedNet> net;
};

const char* place_name(MergeRig::Place p) {
    switch (p) {
        case MergeRig::Place::Cpu: return "cpu";
        case MergeRig::Place::CpuMapped: return "cpu mapped";
        case MergeRig::Place::CpuMappedReadOnly: return "cpu mapped read-only";
        case MergeRig::Place::CpuOnDemand: return "cpu on demand";
        case MergeRig::Place::TestGpu: return "test gpu";
    }
    return "?";
}

// Merge, run, drop the adapters, run: twice over, for one placement of the weights.
void merge_cycle(MergeRig::Place place) {
    {
        // Every kind where the weights stay put; the other placements with one.
        const std::vector<const char*> files = place == MergeRig::Place::Cpu
                                                   ? std::vector<const char*>{"lora", "loha", "lokr", "tucker"}
                                                   : std::vector<const char*>{"lokr"};
        for (const char* file : files) {
            const std::string what = std::string(place_name(place)) + " " + file;
            // A new rig for each adapter file, so nothing merged or cached for one kind can help
            // the next.
            MergeRig s(place);
            const std::vector<float> base = s.net->run();
            // Besides checking the values, this shows that the base output is not empty, which the
            // bit comparisons below need to mean anything.
            expect_close(base, golden("out.base"), 1e-2f, what + " base");

            ASSERT_TRUE(s.manager->set_loras({spec(file)}, VERSION_SD1)) << what;
            const std::vector<float> merged = s.net->run();
            expect_close(merged, golden(std::string("out.") + file), 1e-2f, what + " merged");
            if (place == MergeRig::Place::Cpu) {
                // Only done on the CPU, where the reference runs as well. The bound is tighter
                // than the one against PyTorch because both sides use the same engine.
                expect_close(merged, s.runtime_output(file, 1.0f), 5e-3f, what + " merged vs runtime");
            }
            // The next run of the same configuration merges nothing again.
            EXPECT_TRUE(bit_equal(s.net->run(), merged)) << what;

            ASSERT_TRUE(s.manager->set_loras({}, VERSION_SD1)) << what;
            // Subtracting the delta again would leave rounding errors behind, so exact equality
            // holds only if the weights come back from the file.
            EXPECT_TRUE(bit_equal(s.net->run(), base)) << what << ": the base output after the adapter is gone";
            // Once more with the same file (its source kept): merged into fresh weights, and gone again.
            ASSERT_TRUE(s.manager->set_loras({spec(file)}, VERSION_SD1)) << what;
            EXPECT_TRUE(bit_equal(s.net->run(), merged)) << what << ": merged a second time";
            ASSERT_TRUE(s.manager->set_loras({}, VERSION_SD1)) << what;
            EXPECT_TRUE(bit_equal(s.net->run(), base)) << what << ": the base output a second time";
            // The adapter's own tensors are gone from the registry.
            for (const auto& st : s.manager->tensor_states) EXPECT_NE(st->component, ModelComponent::Lora) << what;
        }
    }
}

TEST(LoraMerge, MergedMatchesPyTorchAndRuntimeAndNoAdapterGivesTheBaseBitForBit) { merge_cycle(MergeRig::Place::Cpu); }

TEST(LoraMerge, MappedOnDemandAndStagedWeightsToo) {
    // The read-only mapping is left out because a merge is refused there; it has a test of its own
    // below.
    for (MergeRig::Place place : {MergeRig::Place::CpuMapped, MergeRig::Place::CpuOnDemand, MergeRig::Place::TestGpu}) {
        merge_cycle(place);
    }
}

TEST(LoraMerge, ChangingTheMultiplierMergesAnewIntoCleanWeights) {
    MergeRig s(MergeRig::Place::Cpu);
    ASSERT_TRUE(s.manager->set_loras({spec("lora", 1.0f)}, VERSION_SD1));
    s.net->run();
    const uint64_t version = s.manager->lora_config_version;
    // The same file with another multiplier counts as a new configuration, and the version moves
    // on in set_loras() itself, before any run.
    ASSERT_TRUE(s.manager->set_loras({spec("lora", 0.5f)}, VERSION_SD1));
    EXPECT_EQ(s.manager->lora_config_version, version + 1);
    // If the half-strength delta were added to weights that still carry the first merge, the
    // result would be 1.5 times the delta instead of 0.5 and would miss the reference.
    expect_close(s.net->run(), s.runtime_output("lora", 0.5f), 5e-3f, "half strength");

    // The same list again changes nothing and reloads nothing.
    std::vector<const void*> data;
    // The addresses are taken after a run, while the weights are loaded. Unchanged addresses after
    // the repeated call show that it did not release or move them.
    for (ggml_tensor* t : s.net->weights) data.push_back(t->data);
    ASSERT_TRUE(s.manager->set_loras({spec("lora", 0.5f)}, VERSION_SD1));
    EXPECT_EQ(s.manager->lora_config_version, version + 1);
    for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(s.net->weights[i]->data, data[i]);
}

TEST(LoraMerge, TwoAdaptersAddUpAndAMissingOptionalFileIsSkipped) {
    LogCapture log;
    MergeRig s(MergeRig::Place::Cpu);
    std::vector<ModelManager::LoraSpec> specs = {spec("lora"), spec("does_not_exist"), spec("lokr")};
    // The list is passed by reference and edited in place: the entry that cannot be registered is
    // removed, so three specs become two.
    ASSERT_TRUE(s.manager->prepare_lora_sources(specs));
    EXPECT_EQ(specs.size(), 2u);
    EXPECT_EQ(log.count("cannot register LoRA source '" + adapter_path("does_not_exist") + "'"), 1);
    ASSERT_TRUE(s.manager->set_loras(specs, VERSION_SD1));
    const std::vector<float> merged = s.net->run();

    // Both deltas added by hand to the base weights.
    auto plain = std::make_shared<ModelManager>();
    ASSERT_TRUE(plain->add_file(write_model(s.dir, "reference.gguf"), ""));
    ManagedNet other(s.cpu.get(), s.cpu.get(), plain, ModelManager::ResidencyMode::Resident);
    // Loaded now so that the tensors have memory to overwrite before the first run.
    ASSERT_TRUE(plain->load_all_params_eagerly());
    for (auto& [key, block] : other.net.blocks()) {
        std::vector<float> w = golden("base." + key + ".weight");
        for (const char* file : {"lora", "lokr"}) {
            const std::string dk = std::string("delta.") + file + "." + key;
            // An adapter need not touch every layer. The lookup avoids golden(), which would
            // report a missing delta as a failure.
            if (goldens().count(dk) == 0) continue;
            for (size_t i = 0; i < w.size(); ++i) w[i] += golden(dk)[i];
        }
        ggml_tensor* t = block->params["weight"];
        // The kernels are F16 in the model file, so the sums are converted before they are
        // written. For c1 that is 216 values, or 432 bytes, matching ggml_nbytes(t).
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(w.size());
            ggml_fp32_to_fp16_row(w.data(), h.data(), static_cast<int64_t>(w.size()));
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, w.data(), 0, ggml_nbytes(t));
        }
    }
    expect_close(merged, other.run(), 5e-3f, "two adapters");

    // A required file that cannot be registered fails the request and changes nothing.
    std::vector<ModelManager::LoraSpec> bad = {spec("does_not_exist", 1.0f, true)};
    EXPECT_FALSE(s.manager->prepare_lora_sources(bad));
    // Still the two sources registered above, lora and lokr.
    EXPECT_EQ(s.manager->lora_source_ids.size(), 2u);
}

// A weight stored in a type other than F32 / F16 is merged through F32 and keeps its type.
TEST(LoraMerge, WeightOfAnotherTypeKeepsItsType) {
    MergeRig s(MergeRig::Place::Cpu, GGML_TYPE_BF16);
    const std::vector<float> base = s.net->run();
    ASSERT_TRUE(s.manager->set_loras({spec("lora")}, VERSION_SD1));
    const std::vector<float> merged = s.net->run();
    for (ggml_tensor* t : s.net->weights) {
        // "attn1" occurs only in the names of the three linear layers, and the suffix leaves out
        // their biases, which are stored as F32.
        if (std::string(t->name).find("attn1") != std::string::npos && std::string(t->name).ends_with(".weight")) {
            EXPECT_EQ(t->type, GGML_TYPE_BF16) << t->name;
        }
    }
    // The bound is wider than for F32 because BF16 has only 8 significant bits, so rounding alone
    // can shift a weight by about 0.4 percent.
    expect_close(merged, golden("out.lora"), 3e-2f, "bf16 merged");
    ASSERT_TRUE(s.manager->set_loras({}, VERSION_SD1));
    EXPECT_TRUE(bit_equal(s.net->run(), base));
}

TEST(LoraMerge, ListCannotChangeWhileAGraphRuns) {
    LogCapture log;
    MergeRig s(MergeRig::Place::Cpu);
    std::vector<ModelManager::LoraSpec> specs = {spec("lora"), spec("lokr")};
    ASSERT_TRUE(s.manager->prepare_lora_sources(specs));
    ASSERT_TRUE(s.manager->set_loras({specs[0]}, VERSION_SD1));
    // Registering a reclaimer for owner 42 stands in for a graph in progress, without having to
    // run one. The same id must be removed below before the network runs.
    s.manager->set_workspace_reclaimer(42, []() { return false; });
    EXPECT_FALSE(s.manager->set_loras({specs[1]}, VERSION_SD1));
    EXPECT_EQ(log.count("cannot change LoRA configuration during execution"), 1);
    s.manager->remove_runtime_owner(42);
    // The refused call must leave the earlier list as it was, and the run afterwards shows that
    // this list still takes effect.
    ASSERT_EQ(s.manager->loras.size(), 1u);
    EXPECT_EQ(s.manager->loras[0].path, adapter_path("lora"));
    expect_close(s.net->run(), golden("out.lora"), 1e-2f, "old list in force");
}

// A required adapter whose prefix filter leaves nothing fails the preparation; the weights are
// read again afterwards, so nothing half-merged stays.
TEST(LoraMerge, RequiredAdapterWithoutTensorsFailsThePreparation) {
    LogCapture log;
    MergeRig s(MergeRig::Place::Cpu);
    const std::vector<float> base = s.net->run();
    ModelManager::LoraSpec required = spec("lora", 1.0f, true);
    required.tensor_prefix          = "lora.nothing.";
    // Setting the list succeeds, because the prefix filter only comes into play when the next run
    // prepares the weights. The failure therefore shows up as an empty result from run().
    ASSERT_TRUE(s.manager->set_loras({spec("lokr"), required}, VERSION_SD1));
    EXPECT_TRUE(s.net->run().empty());
    EXPECT_EQ(log.count("required lora has no tensors: " + adapter_path("lora")), 1);
    for (const auto& st : s.manager->tensor_states) {
        // After the failed preparation no weight may remain in use, loaded, or marked with an
        // adapter configuration (-1 means none). A leftover in any of these could let a later run
        // pick up partly merged values.
        EXPECT_EQ(st->active, 0) << st->name;
        EXPECT_FALSE(st->loaded) << st->name;
        EXPECT_EQ(st->lora_version, -1) << st->name;
    }
    ASSERT_TRUE(s.manager->set_loras({}, VERSION_SD1));
    EXPECT_TRUE(bit_equal(s.net->run(), base));
}

}  // namespace

namespace {

// An adapter file replaced on disk: a refresh drops the weights that carry it, moves the LoRA
// configuration on, and the next run merges the new file.
TEST(LoraMerge, ReplacedAdapterFileIsMergedAfterARefresh) {
    MergeRig s(MergeRig::Place::Cpu);
    const std::string path = (s.dir / "adapter.safetensors").string();
    // Works on a copy in the rig's own directory, since the file is overwritten below and the
    // shared test data must stay as it is.
    std::filesystem::copy_file(adapter_path("lora"), path, std::filesystem::copy_options::overwrite_existing);
    ModelManager::LoraSpec adapter = spec("lora");
    adapter.path                   = path;
    ASSERT_TRUE(s.manager->set_loras({adapter}, VERSION_SD1));
    expect_close(s.net->run(), golden("out.lora"), 1e-2f, "first file");
    const uint64_t version = s.manager->lora_config_version;

    const auto stamp = std::filesystem::last_write_time(path);
    std::filesystem::copy_file(adapter_path("loha"), path, std::filesystem::copy_options::overwrite_existing);
    // Sets the write time two seconds past the old one, so the replacement is visible even where
    // the file system keeps coarse times and both copies happen within one tick.
    std::filesystem::last_write_time(path, stamp + std::chrono::seconds(2));
    ASSERT_TRUE(s.manager->refresh_files());
    // The list itself has not changed, only the file behind it, yet the version must move so that
    // weights merged from the old contents count as stale.
    EXPECT_EQ(s.manager->lora_config_version, version + 1);
    for (ggml_tensor* t : s.net->weights) {
        EXPECT_EQ(s.manager->state_of(t)->lora_version, -1) << t->name;
        EXPECT_FALSE(s.manager->state_of(t)->loaded) << t->name;
    }
    ASSERT_EQ(s.manager->loras.size(), 1u);
    EXPECT_EQ(s.manager->loras[0].source_revision, s.manager->loader.file_revision(s.manager->loras[0].source_id));
    expect_close(s.net->run(), golden("out.loha"), 1e-2f, "replaced file");
}

}  // namespace

namespace {

// Shared mappings of the model file cannot take deltas: the merge is refused with an error
// instead of writing into read-only pages, and the weights stay the file's.
TEST(LoraMerge, ReadOnlyMappedWeightsAreNotWrittenTo) {
    LogCapture log;
    MergeRig s(MergeRig::Place::CpuMappedReadOnly);
    const std::vector<float> base = s.net->run();
    // Needed because the last comparison would also pass on two empty results.
    ASSERT_FALSE(base.empty());
    // The list is accepted here; the refusal comes when the run tries to merge.
    ASSERT_TRUE(s.manager->set_loras({spec("lora")}, VERSION_SD1));
    EXPECT_TRUE(s.net->run().empty());
    // At least one message rather than an exact count, so the test does not depend on how many
    // weights are tried before the merge gives up.
    EXPECT_GE(log.count("is mapped read-only; merging needs writable mappings"), 1);
    ASSERT_TRUE(s.manager->set_loras({}, VERSION_SD1));
    EXPECT_TRUE(bit_equal(s.net->run(), base));
}

}  // namespace

namespace {

// At run time the adapter's tensors are weights of the manager like the model's: registered under
// "LoRA", staged with the graph that uses them and unregistered when the adapter goes.
TEST(LoraRuntimeManaged, AdapterTensorsAreStagedWithTheGraph) {
    MergeRig s(MergeRig::Place::TestGpu);
    std::vector<ModelManager::LoraSpec> specs = {spec("lokr")};
    ASSERT_TRUE(s.manager->prepare_lora_sources(specs));
    // The prepared source stays registered but nothing is merged, so the adapter's effect comes
    // from the run-time path alone and is not applied twice.
    ASSERT_TRUE(s.manager->set_loras({}, VERSION_SD1));
    {
        auto lora = std::make_shared<LoraModel>(specs[0].path, s.gpu.get(), s.cpu.get(), s.manager, specs[0].source_id,
                                                VERSION_SD1, ModelManager::ResidencyMode::Resident);
        ASSERT_TRUE(lora->init_params(2));
        size_t registered = 0;
        for (const auto& st : s.manager->tensor_states) registered += st->component == ModelComponent::Lora ? 1 : 0;
        size_t scalars = 0;  // alpha values stay on the host
        for (const std::string& name : lora->tensor_names()) scalars += name.ends_with(".alpha") ? 1 : 0;
        // Each adapter tensor except the alpha scalars must be registered with the manager exactly
        // once.
        EXPECT_EQ(registered, lora->tensor_count() - scalars);
        s.net->weight_adapter = std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{lora});
        expect_close(s.net->run(), golden("out.lokr"), 1e-2f, "runtime on the test gpu");
        // Staging marks tensors as active for the length of a run; a count left above zero would
        // mean that the run did not let go of them.
        for (const auto& st : s.manager->tensor_states) EXPECT_EQ(st->active, 0) << st->name;
        // The network shares ownership of the adapter. Without this reset it would survive the end
        // of the block, and its tensors would still be registered when the next loop looks.
        s.net->weight_adapter.reset();
    }
    for (const auto& st : s.manager->tensor_states) EXPECT_NE(st->component, ModelComponent::Lora);
    expect_close(s.net->run(), golden("out.base"), 1e-2f, "without the adapter");
}

}  // namespace

namespace {

// A weight in host memory merged by an adapter running on a GPU back end: the merged values are
// copied back into the host buffer.
TEST(LoraMerge, HostWeightMergedOnAGpuGetsTheResultBack) {
    MergeRig s(MergeRig::Place::Cpu);
    BackendPtr gpu = graph_test::make_test_gpu_backend(0);
    std::vector<ModelManager::LoraSpec> specs = {spec("lora")};
    ASSERT_TRUE(s.manager->prepare_lora_sources(specs));
    // Gives the weights their buffers now, as no run comes before the direct apply() call and the
    // host check below reads w->buffer.
    ASSERT_TRUE(s.manager->load_all_params_eagerly());
    const std::string name = layer_names()[2].second + ".weight";  // l1
    ggml_tensor* w         = nullptr;
    for (ggml_tensor* t : s.net->weights) {
        if (name == t->name) w = t;
    }
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(ggml_backend_buffer_is_host(w->buffer));
    {
        auto lora = std::make_shared<LoraModel>(specs[0].path, gpu.get(), s.cpu.get(), s.manager, specs[0].source_id,
                                                VERSION_SD1, ModelManager::ResidencyMode::Resident);
        ASSERT_TRUE(lora->init_params(2));
        // Calls the merge directly instead of going through the manager's adapter list. The map
        // names only l1, so that is the one weight to be changed.
        ASSERT_TRUE(lora->apply({{name, w}}, s.manager->tensor_names(), VERSION_SD1, 2, false));
        lora->release_params();
    }
    std::vector<float> got(static_cast<size_t>(ggml_nelements(w)));
    // The linear weights are F32 in this rig, so the bytes can be read straight into floats: 64
    // values, 256 bytes.
    ggml_backend_tensor_get(w, got.data(), 0, ggml_nbytes(w));
    std::vector<float> want = golden("base.l1.weight");
    for (size_t i = 0; i < want.size(); ++i) want[i] += golden("delta.lora.l1")[i];
    // The weight itself is compared, not an output that has passed through the network, so the
    // bound can be much tighter than in the other tests.
    expect_close(got, want, 1e-5f, "host weight");
}

}  // namespace
