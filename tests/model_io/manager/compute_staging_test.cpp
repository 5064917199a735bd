// Compute staging: weights staged onto a test GPU around each run and restored exactly after,
// use counts, whole-block eviction, moving tensors between back ends and invalidation.
#include <gtest/gtest.h>

#include "model_io/manager/manager_test_util.h"
#include "support/log_capture.h"

using namespace manager_test;

namespace {

// Three layers give weights 0 to 2, and 2 is the highest index the tests below ask for. At width
// 16 a weight takes 16 * 16 * 4 = 1024 bytes.
constexpr int kLayers = 3;
constexpr int kDim    = 16;

// Members are destroyed in reverse order, so this manager reference goes before the back ends its
// buffers come from, and the directory object goes last.
struct Fixture {
    std::filesystem::path dir = sd_test::temp_dir("manager");
    ChainWeights weights{kLayers, kDim};
    BackendPtr cpu = make_cpu_backend();
    // The comma operator makes the registration of the test GPUs finish before device 0 is opened.
    BackendPtr gpu = (register_test_gpus(), make_test_gpu_backend(0));
    std::shared_ptr<ModelManager> m = std::make_shared<ModelManager>();

    Fixture() { EXPECT_TRUE(m->loader.init_from_file(weights.write(dir))); }
};

// The three header fields that say where a tensor's data lives. Comparing them proves that a
// tensor is back at its old address, which comparing contents could not show.
struct Location {
    ggml_backend_buffer_t buffer;
    void* data;
    void* extra;
    bool operator==(const Location& o) const { return buffer == o.buffer && data == o.data && extra == o.extra; }
};
Location where(const ggml_tensor* t) { return {t->buffer, t->data, t->extra}; }

// The null test comes first because an unallocated tensor has no buffer to query. Devices are
// compared through the buffer type, and a host buffer is refused whichever device it belongs to.
bool on_device(const ggml_tensor* t, ggml_backend_t backend) {
    return t->buffer != nullptr && !ggml_backend_buffer_is_host(t->buffer) &&
           ggml_backend_buft_get_device(ggml_backend_buffer_get_type(t->buffer)) == ggml_backend_get_device(backend);
}

TEST(ModelManagerStaging, RunsStageAroundEachGraphAndRestoreAfter) {
    Fixture f;
    ManagedChain chain(f.gpu.get(), f.m, kLayers, kDim, 2);
    // Computing on the GPU while the params live on the CPU is what makes staging necessary here.
    ASSERT_TRUE(f.m->register_param_tensors(ModelComponent::Diffusion, chain.tensor_map(),
                                            ModelManager::ResidencyMode::Resident, f.gpu.get(), f.cpu.get()));
    // Loading up front gives each tensor a host location to record. Without it the list below
    // would hold headers that have no data yet.
    ASSERT_TRUE(f.m->load_all_params_eagerly());
    std::vector<Location> before;
    for (ggml_tensor* t : chain.all_params()) before.push_back(where(t));
    for (ggml_tensor* t : chain.all_params()) EXPECT_TRUE(ggml_backend_buffer_is_host(t->buffer));

    LogCapture logs;
    auto out = chain.run();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(logs.count("model manager staged compute params", SD_LOG_DEBUG), 1);
    // The reference sums in double on the host, so the float result is compared with a tolerance
    // and not bit by bit.
    const std::vector<float> ref = f.weights.reference(chain.input, 2);
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(out->data()[i], ref[i], 1e-5f);
    // After the run the copies stay staged but idle.
    for (ggml_tensor* t : chain.all_params()) {
        const auto* s = f.m->state_of(t);
        EXPECT_TRUE(s->staged);
        EXPECT_EQ(s->active, 0);
        EXPECT_TRUE(on_device(t, f.gpu.get())) << s->name;
        // Equality with the counter shows that no later use was stamped after this graph.
        EXPECT_EQ(s->last_use, f.m->use_counter);
    }
    // All six tensors, three weights and three biases, share one block, so they can only leave the
    // device together.
    EXPECT_EQ(f.m->staging_blocks.size(), 1u);
    EXPECT_GT(f.m->compute_backend_resident_bytes(f.gpu.get()), 0u);
    // The runner's end evicts them: every tensor points at exactly its params location again.
    chain.runner_end();
    EXPECT_TRUE(f.m->staging_blocks.empty());
    // all_params() lists weight and bias layer by layer in a fixed order, so index i here matches
    // index i in the locations saved before the run.
    const auto params = chain.all_params();
    for (size_t i = 0; i < params.size(); ++i) {
        EXPECT_TRUE(where(params[i]) == before[i]) << i;
        EXPECT_FALSE(f.m->state_of(params[i])->staged);
        EXPECT_TRUE(f.m->state_of(params[i])->loaded);  // resident params stay
    }
    EXPECT_EQ(f.m->compute_backend_resident_bytes(f.gpu.get()), 0u);
}

// With the same back end for params and computing, prepare_params has nothing to copy: it loads
// the weight into its params buffer and the graph can use it there.
TEST(ModelManagerStaging, SameBackEndIsNeverStaged) {
    Fixture f;
    // Declared before the manager, so the headers are still alive when the manager is destroyed.
    Headers h;
    auto m = std::make_shared<ModelManager>();
    ASSERT_TRUE(m->loader.init_from_file(f.weights.write(f.dir)));
    ggml_tensor* w = h.make({kDim, kDim});
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, {{ChainWeights::weight_name(0), w}},
                                          ModelManager::ResidencyMode::Resident, f.cpu.get(), f.cpu.get()));
    // Nothing was loaded eagerly, so this call also reads the weight from the file.
    ASSERT_TRUE(m->prepare_params({w}));
    EXPECT_TRUE(m->staging_blocks.empty());
    EXPECT_TRUE(m->state_of(w)->loaded);
    EXPECT_FALSE(m->state_of(w)->staged);
    m->release_compute_backend_params({w});
}

// Follows the use count of two weights in one block through 2, 1 and 0. Eviction frees a block
// only when no tensor in it is active, and naming any one of its tensors is enough to free it.
TEST(ModelManagerStaging, UseCountsAndWholeBlockEviction) {
    Fixture f;
    Headers h;
    auto m = std::make_shared<ModelManager>();
    ASSERT_TRUE(m->loader.init_from_file(f.weights.write(f.dir)));
    ggml_tensor* w0 = h.make({kDim, kDim});
    ggml_tensor* w1 = h.make({kDim, kDim});
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion,
                                          {{ChainWeights::weight_name(0), w0}, {ChainWeights::weight_name(1), w1}},
                                          ModelManager::ResidencyMode::Resident, f.gpu.get(), f.cpu.get()));
    const DeviceResidencyManager::TensorList both = {w0, w1};
    ASSERT_TRUE(m->prepare_params(both));
    // The second call finds the copies already staged, so it raises the counts and allocates
    // nothing.
    ASSERT_TRUE(m->prepare_params(both));
    EXPECT_EQ(m->state_of(w0)->active, 2);
    ASSERT_EQ(m->staging_blocks.size(), 1u);  // staged once, one block
    m->release_compute_backend_params(both);
    EXPECT_EQ(m->state_of(w0)->active, 1);
    // w0 still has one use left from the two prepares, so the request is passed over without an
    // error.
    m->evict_compute_backend_params({w0});
    EXPECT_EQ(m->staging_blocks.size(), 1u);  // still in use: nothing freed
    // Only w1 drops to 0; w0 stays at 1, which sets up a block with one idle and one active
    // tensor.
    m->release_compute_backend_params({w1});
    EXPECT_EQ(m->state_of(w1)->active, 0);
    m->evict_compute_backend_params({w1});
    EXPECT_EQ(m->staging_blocks.size(), 1u);  // w0 shares the block and is active
    m->release_compute_backend_params({w0});
    m->release_compute_backend_params({w0});  // never below 0
    EXPECT_EQ(m->state_of(w0)->active, 0);
    m->evict_compute_backend_params({w1});  // the idle block goes whole, w0 with it
    EXPECT_TRUE(m->staging_blocks.empty());
    EXPECT_FALSE(m->state_of(w0)->staged);
    // Eviction drops the device copy alone; the Resident params copy stays loaded.
    EXPECT_TRUE(m->state_of(w0)->loaded);
}

// A Resident tensor can change its compute back end while its params stay put, unless it is
// active. For an OnDemand tensor the move would also change the params back end, which is refused
// once its data is loaded.
TEST(ModelManagerStaging, MovingTensorsBetweenComputeBackEnds) {
    Fixture f;
    Headers h;
    auto m = std::make_shared<ModelManager>();
    ASSERT_TRUE(m->loader.init_from_file(f.weights.write(f.dir)));
    ggml_tensor* r = h.make({kDim, kDim});
    ggml_tensor* d = h.make({kDim, kDim});
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, {{ChainWeights::weight_name(0), r}},
                                          ModelManager::ResidencyMode::Resident, f.cpu.get(), f.cpu.get()));
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, {{ChainWeights::weight_name(1), d}},
                                          ModelManager::ResidencyMode::OnDemand, f.cpu.get(), f.cpu.get()));
    // Both tensors must be loaded here, since the refusal for d below depends on it.
    ASSERT_TRUE(m->load_all_params_eagerly());
    {
        LogCapture logs;
        EXPECT_FALSE(m->assign_compute_backend({r}, nullptr));
        EXPECT_EQ(logs.count("model manager cannot assign tensors to a null compute backend"), 1);
    }
    ASSERT_TRUE(m->assign_compute_backend({r}, f.gpu.get()));
    // Only the compute side moved: the loaded data remains on the CPU and will be staged from
    // there.
    EXPECT_EQ(m->state_of(r)->compute_backend, f.gpu.get());
    EXPECT_EQ(m->state_of(r)->params_backend, f.cpu.get());
    {
        LogCapture logs;
        EXPECT_FALSE(m->assign_compute_backend({d}, f.gpu.get()));
        EXPECT_EQ(logs.count("model manager cannot move loaded tensor 'chain.layers.1.weight' to another params backend"),
                  1);
    }
    // Raises the use count of r to 1, so a graph could be reading the staged copy when the next
    // move is asked for.
    ASSERT_TRUE(m->prepare_params({r}));
    {
        LogCapture logs;
        EXPECT_FALSE(m->assign_compute_backend({r}, f.cpu.get()));
        EXPECT_EQ(logs.count("model manager cannot move active tensor 'chain.layers.0.weight' to another compute backend"),
                  1);
    }
    m->release_compute_backend_params({r});
}

// Invalidation drops the staged copy and the params copy alike, so the next prepare has to go back
// to the file.
TEST(ModelManagerStaging, InvalidatedSourcesAreReadAgain) {
    Fixture f;
    Headers h;
    auto m = std::make_shared<ModelManager>();
    ASSERT_TRUE(m->loader.init_from_file(f.weights.write(f.dir)));
    ggml_tensor* w = h.make({kDim, kDim});
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, {{ChainWeights::weight_name(2), w}},
                                          ModelManager::ResidencyMode::Resident, f.gpu.get(), f.cpu.get()));
    ASSERT_TRUE(m->prepare_params({w}));
    // The use is given back first, so the weight is staged but idle when its source is
    // invalidated.
    m->release_compute_backend_params({w});
    m->invalidate_sources({m->state_of(w)});
    EXPECT_TRUE(m->staging_blocks.empty());
    EXPECT_TRUE(m->params_blocks.empty());
    EXPECT_FALSE(m->state_of(w)->validated);
    // The header must not keep pointing into a freed block.
    EXPECT_EQ(w->data, nullptr);
    ASSERT_TRUE(m->prepare_params({w}));
    std::vector<float> got(kDim * kDim);
    // The staged data is in device memory, so it is fetched through the back end and not read
    // through the data pointer. The file stores F32, hence the exact comparison.
    ggml_backend_tensor_get(w, got.data(), 0, ggml_nbytes(w));
    EXPECT_EQ(got, f.weights.w[2]);
    m->release_compute_backend_params({w});
}

// The inspection returns a flag for asynchronous staging and the bytes still to be brought in.
// Neither call before the prepare loads anything itself.
TEST(ModelManagerStaging, InspectionTellsWhatIsLeftToStage) {
    Fixture f;
    Headers h;
    auto m = std::make_shared<ModelManager>();
    ASSERT_TRUE(m->loader.init_from_file(f.weights.write(f.dir)));
    ggml_tensor* g = h.make({kDim, kDim});
    ggml_tensor* c = h.make({kDim, kDim});
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, {{ChainWeights::weight_name(0), g}},
                                          ModelManager::ResidencyMode::Resident, f.gpu.get(), f.cpu.get()));
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, {{ChainWeights::weight_name(1), c}},
                                          ModelManager::ResidencyMode::Resident, f.cpu.get(), f.cpu.get()));
    const auto [async_g, bytes_g] = m->inspect_compute_backend_params({g});
    // A lower bound, because the allocation size may include alignment on top of the 1024 bytes of
    // data.
    EXPECT_GE(bytes_g, ggml_nbytes(g));
    // This weight needs no staging, yet it is not loaded, so its bytes still count.
    const auto [async_c, bytes_c] = m->inspect_compute_backend_params({c});
    EXPECT_FALSE(async_c);  // the CPU back end is never staged asynchronously
    EXPECT_GE(bytes_c, ggml_nbytes(c));
    ASSERT_TRUE(m->prepare_params({g, c}));
    // Released tensors stay where they are, so the inspection below finds nothing left to bring in
    // although no use is active.
    m->release_compute_backend_params({g, c});
    const auto [async_done, bytes_done] = m->inspect_compute_backend_params({g, c});
    EXPECT_FALSE(async_done);  // everything resident
    EXPECT_EQ(bytes_done, 0u);
    (void)async_g;
}

}  // namespace
