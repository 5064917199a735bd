// Params storage: mapped and read loading give the same runner results, eager and on-demand
// loading, tensors stored in parts, shared names read once, and failed loads leave no blocks.
#include <gtest/gtest.h>

#include "model_io/manager/manager_test_util.h"
#include "support/log_capture.h"

using namespace manager_test;

namespace {

// Small safetensors files are catalogued by a manager's loader, tensor headers are registered
// against their names, and the weights are then loaded eagerly, by a prepare call or by running a
// chain. The tests judge the outcome from params_blocks, where a block has either a buffer of its
// own or file mappings, and from the loaded flag and data pointer of the tensors. Registration has
// to follow cataloguing and come before loading. What happens to a block afterwards depends on the
// residency mode and on whether its tensors are still in use.
constexpr int kLayers = 4;
constexpr int kDim    = 32;
constexpr int kBatch  = 3;

// One configuration of the comparison. The fields up to eager are inputs; mapped is the expected
// outcome.
struct LoadRow {
    const char* label;
    bool gpu;  // compute on a test GPU, params on the CPU
    bool use_mmap;
    ModelManager::ResidencyMode mode;
    bool eager;
    bool mapped;  // the weights end up pointing into the file mapping
};

TEST(ModelManagerParams, MappedAndReadLoadingGiveTheSameResults) {
    const auto R = ModelManager::ResidencyMode::Resident;
    const auto D = ModelManager::ResidencyMode::OnDemand;
    // Mapping is expected just where use_mmap meets Resident mode. On-demand rows ask for mmap too
    // and must still get buffers, and the choice of compute device makes no difference to it.
    const std::vector<LoadRow> rows = {
        {"cpu read", false, false, R, false, false},  {"cpu mapped", false, true, R, false, true},
        {"cpu mapped eager", false, true, R, true, true}, {"cpu on demand never mapped", false, true, D, false, false},
        {"gpu read", true, false, R, false, false},  {"gpu mapped params", true, true, R, false, true},
        {"gpu on demand eager", true, true, D, true, false},
    };
    auto dir = sd_test::temp_dir("manager");
    ChainWeights weights(kLayers, kDim);
    const std::string path = weights.write(dir);
    register_test_gpus();
    // Both back ends are declared outside the loop, so they outlive the manager and the chain that
    // each row creates and destroys.
    BackendPtr cpu = make_cpu_backend();
    BackendPtr gpu = make_test_gpu_backend(0);
    std::vector<float> first;
    for (const LoadRow& row : rows) {
        SCOPED_TRACE(row.label);
        auto m      = std::make_shared<ModelManager>();
        m->use_mmap = row.use_mmap;
        ASSERT_TRUE(m->loader.init_from_file(path));
        ggml_backend_t compute = row.gpu ? gpu.get() : cpu.get();
        ManagedChain chain(compute, m, kLayers, kDim, kBatch);
        // The compute back end varies with the row, but the params back end is the CPU throughout,
        // which is what lets the GPU rows use the file mapping.
        ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, chain.tensor_map(), row.mode, compute, cpu.get()));
        ASSERT_TRUE(m->validate_registered_tensors());
        // Validation checks the registrations without reading any data, so nothing may be loaded
        // at this point.
        for (auto& s : m->tensor_states) EXPECT_FALSE(s->loaded);
        if (row.eager) {
            ASSERT_TRUE(m->load_all_params_eagerly());
            for (auto& s : m->tensor_states) EXPECT_TRUE(s->loaded);
        }
        // In rows without eager loading this run is what brings the weights in.
        auto out = chain.run();
        ASSERT_TRUE(out.has_value());
        for (auto& s : m->tensor_states) EXPECT_TRUE(s->loaded) << s->name;
        ASSERT_FALSE(m->params_blocks.empty());
        // A mapped block has no buffer and at least one mapping; a read block is the reverse.
        // Checking both halves catches a block that has both or neither.
        EXPECT_EQ(m->params_blocks.front()->buffer == nullptr, row.mapped);
        EXPECT_EQ(!m->params_blocks.front()->mappings.empty(), row.mapped);

        const std::vector<float> got = values(*out);
        const std::vector<float> ref = weights.reference(chain.input, kBatch);
        ASSERT_EQ(got.size(), ref.size());
        // The reference is computed outside ggml and so gets a tolerance, whereas the rows are
        // compared with each other exactly. The first row supplies the values for that comparison.
        for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(got[i], ref[i], 1e-5f) << i;
        if (first.empty()) first = got;
        EXPECT_EQ(got, first);  // every placement computes the same bits
        chain.runner_end();
        // On-demand weights give their params memory back when the runner ends; resident ones stay.
        for (auto& s : m->tensor_states) EXPECT_EQ(s->loaded, row.mode == R) << s->name;
    }
}

// One header may gather several stored tensors, and one stored tensor may feed several headers;
// both cases go through a single load.
TEST(ModelManagerParams, PartsAreAssembledAndSharedNamesReadOnce) {
    auto dir = sd_test::temp_dir("manager");
    const std::vector<float> a = loader_test::ramp(8, 0.5f, 1.0f);
    const std::vector<float> b = loader_test::ramp(12, 0.25f, -3.0f);
    const std::vector<float> c = loader_test::ramp(4, 1.0f, 7.0f);
    const std::vector<float> s = loader_test::ramp(6, 2.0f, 0.0f);
    // "joined" is stored as [2, 4] + [3, 4] + [1, 4] rows (outermost first).
    loader_test::write_safetensors((dir / "parts.safetensors").string(),
                                   {{"joined", "F32", {2, 4}, loader_test::f32_bytes(a)},
                                    {"joined.1", "F32", {3, 4}, loader_test::f32_bytes(b)},
                                    {"joined.2", "F32", {1, 4}, loader_test::f32_bytes(c)},
                                    {"shared", "F32", {6}, loader_test::f32_bytes(s)}});
    BackendPtr cpu = make_cpu_backend();
    Headers h;
    auto m = std::make_shared<ModelManager>();
    ASSERT_TRUE(m->loader.init_from_file((dir / "parts.safetensors").string()));
    // ggml lists the innermost dimension first, so {4, 6} is 6 rows of 4 values: the parts supply
    // 2 + 3 + 1 rows, or 8 + 12 + 4 = 24 values.
    ggml_tensor* joined = h.make({4, 6});
    ggml_tensor* one    = h.make({6});
    ggml_tensor* two    = h.make({6});
    ggml_tensor* half   = h.make({6}, GGML_TYPE_F16);
    const auto R        = ModelManager::ResidencyMode::Resident;
    // The same stored name is registered under three components with three headers, the last of
    // them in F16, so it needs a conversion while the other two take the values as stored.
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, {{"joined", joined}, {"shared", one}}, R, cpu.get(), cpu.get()));
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::ControlNet, {{"shared", two}}, R, cpu.get(), cpu.get()));
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::PhotoMaker, {{"shared", half}}, R, cpu.get(), cpu.get()));
    // Only "joined" was registered; the numbered names were found as its further parts.
    ASSERT_EQ(m->state_of(joined)->sources.size(), 3u);
    // Capture begins after registration, so the count below covers the load alone.
    LogCapture logs;
    ASSERT_TRUE(m->load_all_params_eagerly());
    // One reading pass per element type of the shared name (the parts are read without progress
    // lines): the two F32 tensors share one read.
    EXPECT_EQ(logs.count("loading 1/4 tensors from"), 2);
    std::vector<float> got(24);
    ggml_backend_tensor_get(joined, got.data(), 0, ggml_nbytes(joined));
    // The parts must follow each other in the order of their numbers, with the unnumbered one
    // first.
    std::vector<float> want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(got, want);
    std::vector<float> x(6), y(6);
    ggml_backend_tensor_get(one, x.data(), 0, 24);
    ggml_backend_tensor_get(two, y.data(), 0, 24);
    EXPECT_EQ(x, s);
    EXPECT_EQ(y, s);
    std::vector<ggml_fp16_t> z(6);
    ggml_backend_tensor_get(half, z.data(), 0, 12);
    // Exact equality holds because these values survive the trip through F16 unchanged; values
    // needing more mantissa bits would call for a tolerance.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(ggml_fp16_to_fp32(z[i]), s[i]) << i;
}

TEST(ModelManagerParams, DataAtAnOddFileOffsetIsReadNotMapped) {
    auto dir = sd_test::temp_dir("manager");
    // The safetensors header length puts the data at an odd offset.
    const std::vector<float> v = loader_test::ramp(4);
    loader_test::write_safetensors((dir / "odd.safetensors").string(), {{"odd", "F32", {4}, loader_test::f32_bytes(v)}});
    BackendPtr cpu = make_cpu_backend();
    Headers h;
    auto m      = std::make_shared<ModelManager>();
    m->use_mmap = true;
    ASSERT_TRUE(m->loader.init_from_file((dir / "odd.safetensors").string()));
    // Guards the premise: if the header length ever changed to give an aligned offset, the checks
    // below would no longer exercise the fallback.
    ASSERT_NE(m->loader.tensor_storage_map.find("odd")->second.offset % 4, 0u);
    ggml_tensor* t = h.make({4});
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, {{"odd", t}}, ModelManager::ResidencyMode::Resident,
                                          cpu.get(), cpu.get()));
    ASSERT_TRUE(m->load_all_params_eagerly());
    ASSERT_EQ(m->params_blocks.size(), 1u);
    // With mmap on, a block that still owns a buffer shows that the data was copied out of the
    // file, which also gives the tensor an aligned address.
    EXPECT_NE(m->params_blocks[0]->buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t->data) % 4, 0u);
    std::vector<float> got(4);
    ggml_backend_tensor_get(t, got.data(), 0, 16);
    EXPECT_EQ(got, v);
}

TEST(ModelManagerParams, AFailedLoadLeavesNoBlocks) {
    auto dir = sd_test::temp_dir("manager");
    // Each tensor takes 16 bytes. Cutting 8 from the end of the file leaves the first whole and
    // the second with half of its data.
    loader_test::write_safetensors((dir / "m.safetensors").string(),
                                   {loader_test::f32_tensor("good", {4}), loader_test::f32_tensor("gone", {4})});
    BackendPtr cpu = make_cpu_backend();
    Headers h;
    auto m = std::make_shared<ModelManager>();
    ASSERT_TRUE(m->loader.init_from_file((dir / "m.safetensors").string()));
    ggml_tensor* good = h.make({4});
    ggml_tensor* gone = h.make({4});
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, {{"good", good}, {"gone", gone}},
                                          ModelManager::ResidencyMode::Resident, cpu.get(), cpu.get()));
    // The file shrinks after it was catalogued: the second tensor cannot be read any more.
    std::filesystem::resize_file(dir / "m.safetensors", std::filesystem::file_size(dir / "m.safetensors") - 8);
    EXPECT_FALSE(m->load_all_params_eagerly());
    // The load is all or nothing: "good" could be read, yet its block goes too and its header is
    // left without a data pointer.
    EXPECT_TRUE(m->params_blocks.empty());
    EXPECT_EQ(good->data, nullptr);
    EXPECT_EQ(gone->data, nullptr);
    EXPECT_FALSE(m->state_of(good)->loaded);
}

// Follows one resident and one on-demand tensor through use, release and forced release.
TEST(ModelManagerParams, UnreleasedBlocksHoldResidentActiveOrStagedTensors) {
    auto dir = sd_test::temp_dir("manager");
    loader_test::write_safetensors((dir / "m.safetensors").string(),
                                   {loader_test::f32_tensor("r", {4}), loader_test::f32_tensor("d", {4})});
    BackendPtr cpu = make_cpu_backend();
    Headers h;
    auto m = std::make_shared<ModelManager>();
    ASSERT_TRUE(m->loader.init_from_file((dir / "m.safetensors").string()));
    ggml_tensor* r = h.make({4});
    ggml_tensor* d = h.make({4});
    // A registration call carries a single mode, so two calls for the same component are needed to
    // give its tensors different ones.
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, {{"r", r}}, ModelManager::ResidencyMode::Resident, cpu.get(),
                                          cpu.get()));
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, {{"d", d}}, ModelManager::ResidencyMode::OnDemand, cpu.get(),
                                          cpu.get()));
    ASSERT_TRUE(m->prepare_params({r, d}));
    ASSERT_EQ(m->params_blocks.size(), 2u);  // grouped by mode
    // With false, only blocks that nobody needs are given back. Both tensors are prepared here, so
    // even the on-demand one has to stay.
    m->release_params_storage_blocks(false);
    EXPECT_EQ(m->params_blocks.size(), 2u);  // both in use
    m->release_compute_backend_params({r, d});
    m->release_params_storage_blocks(false);
    ASSERT_EQ(m->params_blocks.size(), 1u);  // the resident one stays
    EXPECT_TRUE(m->state_of(r)->loaded);
    EXPECT_FALSE(m->state_of(d)->loaded);
    // A block without tensors has nothing to keep it alive, so the unforced release removes it.
    m->params_blocks.push_back(std::make_unique<ModelManager::ParamsStorageBlock>());
    m->release_params_storage_blocks(false);
    EXPECT_EQ(m->params_blocks.size(), 1u);  // an empty block goes
    // With true the resident block goes as well, and the header's data pointer is cleared so that
    // it does not dangle.
    m->release_params_storage_blocks(true);
    EXPECT_TRUE(m->params_blocks.empty());
    EXPECT_EQ(r->data, nullptr);
}

}  // namespace
