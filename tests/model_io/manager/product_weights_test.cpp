// F16 product weights rounded to bfloat16 once by the manager under its bf16_products switch:
// the same bits as products that round them at every call (the runner's own switch), on every
// kernel path, read or mapped, eager or on demand; a later graph that reads a rounded weight
// otherwise gets it back as F16; adapters merge into the stored values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "../../../ggml/src/ggml-cpu/kernels.h"
#include "model_io/manager/manager_test_util.h"

namespace product_weights {

using namespace manager_test;

// Two managers load the same model file: one leaves rounding to the runner, which does it in every
// product, the other rounds suitable weights once and keeps them as bfloat16. Both run the same
// small Net and their outputs are compared bit for bit. The type in a weight's header tells which
// form it currently has, and product_use in its state tells how the graphs have used it. Placement
// chooses how weights reach memory, and Rig ties back end, manager and Net together in the order
// they depend on each other.
constexpr int kDim   = 64;
constexpr int kBatch = 5;

// The file writer and Net::tensor_map share these names, since registration finds the stored
// tensor by name. Blocks 0 and 1 are the layers; the small matrix takes block 2.
std::string weight_name(int l) { return "model.diffusion_model.blocks." + std::to_string(l) + ".ff.weight"; }
std::string bias_name(int l) { return "model.diffusion_model.blocks." + std::to_string(l) + ".ff.bias"; }
const char* const kTable = "model.diffusion_model.blocks.2.ff.weight";  // a 2-D F16 matrix below 32 rows

// Two F16 linear layers of 64 x 64 (values whose low bits bfloat16 drops), their F32 biases, and a
// 64 x 16 F16 matrix too small to be rounded, as a GGUF file.
std::string write_model(const std::filesystem::path& dir) {
    // The context allocates tensor data itself (the last field is no_alloc). The data needs 2 *
    // 8192 bytes for the layers, 2 * 256 for the biases and 2048 for the small matrix, 18944 in
    // all, well within the 1 MiB pool.
    ggml_init_params params{size_t{1} << 20, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    std::vector<TensorWriteInfo> infos;
    uint32_t state = 977;
    // A fixed-seed generator, so the file is the same on every run. Unsigned arithmetic wraps
    // modulo 2^32; the upper 24 bits divided by 2^24 give [0, 1), shifted to [-0.5, 0.5). The
    // factor 0.3 below narrows that to about [-0.15, 0.15).
    auto next      = [&state]() {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    };
    // A second dimension of 0 asks for a 1-D tensor, as the biases need.
    auto add = [&](const std::string& name, ggml_type type, int64_t ne0, int64_t ne1) {
        ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
        ggml_set_name(t, name.c_str());
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            const float v = next() * 0.3f;
            if (type == GGML_TYPE_F16) {
                static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(v);
            } else {
                static_cast<float*>(t->data)[i] = v;
            }
        }
        TensorWriteInfo info;
        info.n_dims = ggml_n_dims(t);
        for (int d = 0; d < 4; ++d) info.ne[d] = t->ne[d];
        // Only the pointer is stored, so the context must live until the file has been written; it
        // is freed after that.
        info.tensor = t;
        infos.push_back(info);
    };
    for (int l = 0; l < 2; ++l) {
        add(weight_name(l), GGML_TYPE_F16, kDim, kDim);
        add(bias_name(l), GGML_TYPE_F32, kDim, 0);
    }
    add(kTable, GGML_TYPE_F16, kDim, 16);
    const std::string path = (dir / "model.gguf").string();
    std::string err;
    EXPECT_TRUE(write_gguf_file(path, infos, &err)) << err;
    ggml_free(ctx);
    return path;
}

// h = tanh(W1 tanh(W0 x + b0) + b1), then h + pad(W2 h) with the 16-row matrix; `gather` also adds
// rows of W0 read as a table (a use other than products).
class Net : public GGMLRunner {
public:
    // The headers are created in the types the file stores. The manager may later switch a
    // weight's header to bfloat16, which is why tests read the type from these members.
    Net(ggml_backend_t backend, const std::shared_ptr<ModelManager>& manager) : GGMLRunner(backend, manager), manager_(manager) {
        for (int l = 0; l < 2; ++l) {
            weights.push_back(ggml_new_tensor_2d(params_ctx, GGML_TYPE_F16, kDim, kDim));
            biases.push_back(ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, kDim));
        }
        table = ggml_new_tensor_2d(params_ctx, GGML_TYPE_F16, kDim, 16);
        // 64 * 5 = 320 fixed values, so separate Net objects get the same input.
        for (int i = 0; i < kDim * kBatch; ++i) input.push_back(std::sin(0.71f * static_cast<float>(i)));
    }
    // The runner ends first so that no weight is in use, then the headers are withdrawn from the
    // manager before they are destroyed. If the manager is already gone, lock() gives null and
    // there is nothing to withdraw.
    ~Net() override {
        runner_end();
        if (auto m = manager_.lock()) m->unregister_param_tensors({weights[0], weights[1], biases[0], biases[1], table});
    }
    std::string describe() const override { return "net"; }

    ModelManager::TensorMap tensor_map() const {
        ModelManager::TensorMap map;
        for (int l = 0; l < 2; ++l) {
            map[weight_name(l)] = weights[l];
            map[bias_name(l)]   = biases[l];
        }
        map[kTable] = table;
        return map;
    }

    ggml_cgraph* build() {
        ggml_cgraph* gf = new_graph_custom(256);
        ggml_tensor* x  = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, kDim, kBatch);
        // The graph is handed a pointer into a member vector, which stays valid until the compute
        // has run; a local vector would be gone once build returns. The same goes for the row ids
        // below.
        set_backend_tensor_data(x, input.data());
        ggml_tensor* h = x;
        // Each bias of 64 values is broadcast over the 5 columns of the product.
        for (int l = 0; l < 2; ++l) h = ggml_tanh(compute_ctx, ggml_add(compute_ctx, ggml_mul_mat(compute_ctx, weights[l], h), biases[l]));
        ggml_tensor* small = ggml_mul_mat(compute_ctx, table, h);  // 16 x batch
        // The product has 16 x 5 values and h has 64 x 5, so 48 zeros are appended to each column
        // before the sum.
        h = ggml_add(compute_ctx, h, ggml_pad(compute_ctx, small, kDim - 16, 0, 0, 0));
        if (gather) {
            // One id per column, giving a 64 x 5 result that matches h. The ids must lie in 0 to
            // 63; the list covers both ends and a repeated row.
            ggml_tensor* ids = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, kBatch);
            set_backend_tensor_data(ids, rows.data());
            h = ggml_add(compute_ctx, h, ggml_get_rows(compute_ctx, weights[0], ids));
        }
        ggml_build_forward_expand(gf, h);
        return gf;
    }
    std::vector<float> run() {
        auto out = compute([this]() { return build(); }, 3, false);
        EXPECT_TRUE(out.has_value());
        // A failed compute gives an empty vector, which same_bits treats as a mismatch.
        return out ? values(*out) : std::vector<float>{};
    }

    std::vector<ggml_tensor*> weights, biases;
    ggml_tensor* table = nullptr;
    std::vector<float> input;
    std::vector<int32_t> rows = {3, 0, 63, 7, 7};
    bool gather = false;

private:
    // Weak, so that Net does not keep the manager alive through this member.
    std::weak_ptr<ModelManager> manager_;
};

struct Placement {
    const char* label;
    bool use_mmap;
    bool eager;
    ModelManager::ResidencyMode mode;
};

// A manager over the model file with one Net registered; `rounds_once` sets the manager's switch,
// else only the runner's own switch lets the products round (at every call).
struct Rig {
    // The switches are set before the loader and the registrations, so they hold for everything
    // that follows.
    Rig(const std::string& path, const Placement& p, bool rounds_once) {
        cpu                    = make_cpu_backend();
        manager                = std::make_shared<ModelManager>();
        manager->use_mmap      = p.use_mmap;
        manager->n_threads     = 3;
        manager->bf16_products = rounds_once;
        EXPECT_TRUE(manager->loader.init_from_file(path));
        net = std::make_unique<Net>(cpu.get(), manager);
        // On in both kinds of rig, so the two runs differ only in where the rounding happens, not
        // in whether it does.
        net->bf16_products = true;
        EXPECT_TRUE(manager->register_param_tensors(ModelComponent::Diffusion, net->tensor_map(), p.mode, cpu.get(), cpu.get()));
        EXPECT_TRUE(manager->validate_registered_tensors());
        if (p.eager) EXPECT_TRUE(manager->load_all_params_eagerly());
    }
    // Net goes first because its destructor still talks to the manager; the back end, being a
    // member, is destroyed after both.
    ~Rig() {
        net.reset();
        manager.reset();
    }
    // An unknown name records a test failure and returns the first state just to have a valid
    // reference, so at least one tensor must be registered.
    ModelManager::TensorState& state(const std::string& name) {
        for (auto& s : manager->tensor_states) {
            if (s->name == name) return *s;
        }
        ADD_FAILURE() << name;
        return *manager->tensor_states.front();
    }

    BackendPtr cpu;
    std::shared_ptr<ModelManager> manager;
    std::unique_ptr<Net> net;
};

// Stricter than comparing floats: 0 and -0 differ here, while equal NaN patterns match. Empty
// vectors never match, so two failed runs cannot pass as agreement.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return !a.empty() && a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A path without a kernel table here gives null and is left out.
std::vector<ggml_cpu_kernel_path> available_paths() {
    std::vector<ggml_cpu_kernel_path> v;
    for (int p = 0; p < GGML_CPU_KERNEL_COUNT; ++p) {
        if (ggml_cpu_kernels_for(static_cast<ggml_cpu_kernel_path>(p))) v.push_back(static_cast<ggml_cpu_kernel_path>(p));
    }
    return v;
}

// The kernel path is a global setting. Restoring the detected one in a destructor also covers a
// test that leaves early through an ASSERT.
struct PathGuard {
    ~PathGuard() { ggml_cpu_kernel_path_set(ggml_cpu_kernel_path_detect()); }
};

// Whether the path's products round F16 weights to bfloat16 for any number of columns.
bool path_rounds(ggml_cpu_kernel_path path) {
    const struct ggml_cpu_kernels* k = ggml_cpu_kernels_for(path);
    return k != nullptr && k->f32_to_bf16 != nullptr && k->gemm_bf16 != nullptr && k->dot_bf16_rows != nullptr;
}

const ModelManager::ResidencyMode kResident = ModelManager::ResidencyMode::Resident;
const ModelManager::ResidencyMode kOnDemand = ModelManager::ResidencyMode::OnDemand;

// Runs every combination of kernel path and placement, with the per-call result as the reference
// for that same path, since different paths need not agree in their last bits.
TEST(ProductWeights, RoundedOnceGiveTheBitsOfProductsThatRoundAtEveryCall) {
    auto dir               = sd_test::temp_dir("product_weights");
    const std::string path = write_model(dir);
    const Placement placements[] = {
        {"read", false, false, kResident},
        {"mapped", true, false, kResident},
        {"mapped eager", true, true, kResident},
        {"on demand", false, false, kOnDemand},
    };
    PathGuard guard;
    for (ggml_cpu_kernel_path path_id : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path_id));
        const bool rounds = path_rounds(path_id);
        for (const Placement& p : placements) {
            SCOPED_TRACE(std::string(ggml_cpu_kernels()->name) + " " + p.label);
            Rig per_call(path, p, false);
            const std::vector<float> want = per_call.net->run();
            // Rounding inside the products works on temporary values and leaves the header's type
            // alone.
            for (int l = 0; l < 2; ++l) EXPECT_EQ(per_call.net->weights[l]->type, GGML_TYPE_F16);

            Rig once(path, p, true);
            EXPECT_TRUE(same_bits(once.net->run(), want));
            for (int l = 0; l < 2; ++l) {
                EXPECT_EQ(once.net->weights[l]->type, rounds ? GGML_TYPE_BF16 : GGML_TYPE_F16) << l;
                // The use is recorded as products only on every path, including those that do not
                // round; the kernel decides just whether the type changes.
                EXPECT_EQ(once.state(weight_name(l)).product_use, 1);
            }
            EXPECT_EQ(once.net->table->type, GGML_TYPE_F16) << "16 rows: products with many columns stay exact";
            // the rounded weights sit in buffers of their own, never in the file mapping
            for (const auto& block : once.manager->params_blocks) {
                for (const auto* s : block->states) {
                    // A mapped block has no buffer, so a rounded weight found in one would have
                    // been written over the file's pages or share them.
                    if (s->bf16_rounded) EXPECT_NE(block->buffer, nullptr) << s->name;
                }
            }
            EXPECT_TRUE(same_bits(once.net->run(), want)) << "a second run on the rounded weights";
            // On-demand weights are held until the runner ends, so the return to F16 can be seen
            // only after this call.
            once.net->runner_end();
            if (p.mode == kOnDemand) {
                // given back with their data, read as stored again, and rounded again when prepared
                for (int l = 0; l < 2; ++l) EXPECT_EQ(once.net->weights[l]->type, GGML_TYPE_F16);
                EXPECT_TRUE(same_bits(once.net->run(), want));
                EXPECT_EQ(once.net->weights[0]->type, rounds ? GGML_TYPE_BF16 : GGML_TYPE_F16);
            }
        }
    }
}

TEST(ProductWeights, AnotherUseReadsARoundedWeightBackAsStored) {
    // Without rounding the header would stay F16 and the BF16 assertions below could not hold.
    if (!path_rounds(ggml_cpu_kernel_path_get())) GTEST_SKIP() << "the products here do not round F16 weights";
    auto dir               = sd_test::temp_dir("product_weights");
    const std::string path = write_model(dir);
    for (const Placement& p : {Placement{"read", false, false, kResident}, Placement{"mapped", true, true, kResident}}) {
        SCOPED_TRACE(p.label);
        Rig per_call(path, p, false);
        per_call.net->gather = true;
        const std::vector<float> want = per_call.net->run();

        Rig once(path, p, true);
        // A first run with products alone gets the weight rounded; otherwise the gathering run
        // would find the F16 values still in place and prove nothing about restoring them.
        once.net->run();
        ASSERT_EQ(once.net->weights[0]->type, GGML_TYPE_BF16);
        once.net->gather = true;
        EXPECT_TRUE(same_bits(once.net->run(), want)) << "the table rows are the stored F16 values";
        EXPECT_EQ(once.net->weights[0]->type, GGML_TYPE_F16);
        // From here the weight counts as used otherwise. The mark outlasts the graph that caused
        // it: the last run has products only, yet the weight stays F16.
        EXPECT_EQ(once.state(weight_name(0)).product_use, -1);
        EXPECT_EQ(once.net->weights[1]->type, GGML_TYPE_BF16) << "the other weight stays rounded";
        once.net->gather = false;
        // Both rigs drop the table read, so the final comparison is again between equal graphs.
        per_call.net->gather = false;
        EXPECT_TRUE(same_bits(once.net->run(), per_call.net->run()));
        EXPECT_EQ(once.net->weights[0]->type, GGML_TYPE_F16) << "never rounded again";
    }
}

// A stand-in adapter layer: adds a fixed pattern to every F16 matrix in F16 (as a merge into the
// stored type does) and records the types it was given.
struct FakeMerger {
    std::vector<ggml_type> seen;
    ModelManager::LoraMerger merger() {
        // The returned function captures this, so the FakeMerger has to outlive the manager that
        // holds it. The tests ensure that by creating it outside the function that builds the rig.
        return [this](ModelManager&, const ModelManager::LoraSpec& adapter, const ModelManager::LoraMergeGroup& group) {
            for (const auto& [name, t] : group.tensors) {
                if (ggml_n_dims(t) != 2) continue;
                // Recorded before the F16 check, so a weight wrongly handed over as bfloat16 shows
                // up in the list instead of being skipped unnoticed.
                seen.push_back(t->type);
                if (t->type != GGML_TYPE_F16) continue;
                std::vector<ggml_fp16_t> v(static_cast<size_t>(ggml_nelements(t)));
                ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
                for (size_t i = 0; i < v.size(); ++i) {
                    // The pattern repeats every 7 elements and scales with the strength: element 8
                    // gains 0.01 at multiplier 1 and 0.005 at 0.5.
                    v[i] = ggml_fp32_to_fp16(ggml_fp16_to_fp32(v[i]) + adapter.multiplier * 0.01f * static_cast<float>(i % 7));
                }
                ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            }
            return true;
        };
    }
};

TEST(ProductWeights, AdaptersMergeIntoTheStoredValuesBeforeRounding) {
    if (!path_rounds(ggml_cpu_kernel_path_get())) GTEST_SKIP() << "the products here do not round F16 weights";
    auto dir               = sd_test::temp_dir("product_weights");
    const std::string path = write_model(dir);
    // an adapter file for the loader; the stand-in merger reads nothing from it
    {
        ggml_init_params params{size_t{1} << 16, nullptr, false};
        ggml_context* ctx = ggml_init(params);
        ggml_tensor* t    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_set_name(t, "unused.alpha");
        std::memset(t->data, 0, ggml_nbytes(t));
        TensorWriteInfo info;
        info.n_dims = 1;
        info.ne[0]  = 4;
        info.tensor = t;
        std::string err;
        ASSERT_TRUE(write_gguf_file((dir / "adapter.gguf").string(), {info}, &err)) << err;
        ggml_free(ctx);
    }
    ModelManager::LoraSpec adapter;
    adapter.path       = (dir / "adapter.gguf").string();
    adapter.multiplier = 1.0f;
    const Placement p{"read", false, false, kResident};
    // without the adapter, with it, with it at another strength, without it again
    auto sequence = [&](bool rounds_once, FakeMerger& fake) {
        Rig rig(path, p, rounds_once);
        rig.manager->lora_merger = fake.merger();
        std::vector<std::vector<float>> out;
        auto run = [&] {
            out.push_back(rig.net->run());
            rig.net->runner_end();  // no change of adapters while weights are in use
        };
        run();
        EXPECT_TRUE(rig.manager->set_loras({adapter}, VERSION_SD1));
        run();
        ModelManager::LoraSpec weaker = adapter;
        weaker.multiplier             = 0.5f;
        EXPECT_TRUE(rig.manager->set_loras({weaker}, VERSION_SD1));
        run();
        // The merge took place on F16 values, yet the weight is bfloat16 after the run: rounding
        // came last.
        EXPECT_EQ(rig.net->weights[0]->type, rounds_once ? GGML_TYPE_BF16 : GGML_TYPE_F16);
        // An empty list takes the adapter away; the next run has to work from the stored values
        // again.
        EXPECT_TRUE(rig.manager->set_loras({}, VERSION_SD1));
        run();
        return out;
    };
    // One merger per mode keeps the two records apart for the comparison at the end.
    FakeMerger per_call_merger, once_merger;
    const auto want = sequence(false, per_call_merger);
    const auto got  = sequence(true, once_merger);
    ASSERT_EQ(got.size(), want.size());
    // Without this check a merger that was never called would let all the equalities below pass.
    EXPECT_FALSE(same_bits(want[0], want[1])) << "the adapter changes the output";
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same_bits(got[i], want[i])) << "step " << i;
    // Fails if a merge were added on top of an earlier one or if the base values were not
    // restored.
    EXPECT_TRUE(same_bits(got[3], got[0])) << "the base output once the adapter is gone";
    // Equal lists mean that the manager's rounding causes neither extra nor missing merges.
    EXPECT_EQ(once_merger.seen, per_call_merger.seen);
    for (ggml_type t : once_merger.seen) EXPECT_EQ(t, GGML_TYPE_F16) << "merged into the stored F16 values only";
}

}  // namespace product_weights
