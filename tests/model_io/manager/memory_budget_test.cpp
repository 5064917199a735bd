// Device budgets and eviction: a chain on a test GPU whose budget is below its weights runs
// segment by segment and matches the unbudgeted CPU run; what cannot fit is refused with the
// figures; the capacity arithmetic, reclaimers and least-recently-used eviction order.
#include <gtest/gtest.h>

#include "model_io/manager/manager_test_util.h"
#include "support/log_capture.h"

using namespace manager_test;

namespace {

// A layer is 64 KiB of weight plus 128 * 4 = 512 bytes of bias, 64.5 KiB in all, so the chain has
// 516 KiB.
constexpr int kLayers   = 8;
constexpr int kDim      = 128;  // 64 KiB per weight
constexpr int kBatch    = 2;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// The file is written once while the members are initialised, so path must come after dir and
// weights. Each manager of a test then opens the same file.
struct Rig {
    std::filesystem::path dir = sd_test::temp_dir("manager");
    ChainWeights weights{kLayers, kDim};
    std::string path = weights.write(dir);
    BackendPtr cpu   = make_cpu_backend();
    BackendPtr gpu   = (register_test_gpus(), make_test_gpu_backend(0));
};

// Uses EXPECT because the ASSERT macros need a function that returns void; a failed open is
// reported and the manager is returned all the same.
std::shared_ptr<ModelManager> manager_for(const Rig& s) {
    auto m = std::make_shared<ModelManager>();
    EXPECT_TRUE(m->loader.init_from_file(s.path));
    return m;
}

// Runs the chain on the CPU without a budget first, then on the GPU with less memory than its
// weights need. Cutting the graph into segments must not change a single bit of the result.
TEST(ModelManagerBudget, BudgetBelowTheWeightsRunsSegmentBySegment) {
    Rig s;
    // Declared outside the block, so the values survive the runner and the manager of the CPU run.
    std::vector<float> cpu_result;
    {
        auto m = manager_for(s);
        ManagedChain chain(s.cpu.get(), m, kLayers, kDim, kBatch);
        ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, chain.tensor_map(),
                                              ModelManager::ResidencyMode::Resident, s.cpu.get(), s.cpu.get()));
        auto out = chain.run(true);
        ASSERT_TRUE(out.has_value());
        cpu_result                   = values(*out);
        const std::vector<float> ref = s.weights.reference(chain.input, kBatch);
        // The tolerance is wider than in the three-layer staging test, as rounding differences
        // pass through eight layers here.
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(cpu_result[i], ref[i], 1e-4f) << i;
    }

    auto m = manager_for(s);
    ManagedChain chain(s.gpu.get(), m, kLayers, kDim, kBatch);
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, chain.tensor_map(),
                                          ModelManager::ResidencyMode::Resident, s.gpu.get(), s.cpu.get()));
    uint64_t weight_bytes = 0;
    for (ggml_tensor* t : chain.all_params()) weight_bytes += ggml_nbytes(t);
    const uint64_t budget = 200 * kKiB;  // room for about two layers of 64.5 KiB
    // Guards the test itself: if the 516 KiB of weights fitted in 200 KiB, nothing would have to
    // be evicted.
    ASSERT_LT(budget, weight_bytes);
    chain.max_graph_vram_bytes = budget;

    LogCapture logs;
    auto out = chain.run();
    ASSERT_TRUE(out.has_value()) << chain.last_status;
    // An exact comparison: staging, eviction and segment borders may move data but not alter it.
    EXPECT_EQ(values(*out), cpu_result);
    // One segment for each cut mark, and the runner marks every layer.
    EXPECT_EQ(logs.count("chain using 8 segments"), 1);
    // At least one release must have happened, because the segments' weights do not fit together.
    EXPECT_GE(logs.count("model manager released compute params", SD_LOG_TRACE), 1);
    EXPECT_EQ(logs.count("cannot make enough memory available"), 0);
    // What stays on the device after the run is within the budget: the runner's preferred order
    // evicts the later segments first, so the first layer is still there for the next run.
    EXPECT_LE(m->compute_backend_resident_bytes(s.gpu.get()), budget);
    int staged = 0;
    // Counts the weights alone. A result from 1 to 7 shows that the device keeps some of them but
    // cannot hold all eight.
    for (ggml_tensor* t : chain.weights) staged += m->state_of(t)->staged ? 1 : 0;
    EXPECT_GE(staged, 1);
    EXPECT_LT(staged, kLayers);
    EXPECT_TRUE(m->state_of(chain.weights[0])->staged);

    // Again, with the device state left by the first run.
    auto again = chain.run();
    ASSERT_TRUE(again.has_value());
    // The first run left a mix of staged and evicted weights, so this also checks that reused
    // copies are still correct.
    EXPECT_EQ(values(*again), cpu_result);
}

TEST(ModelManagerBudget, ARunThatCannotFitFailsWithTheFigures) {
    Rig s;
    auto m = manager_for(s);
    ManagedChain chain(s.gpu.get(), m, kLayers, kDim, kBatch);
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, chain.tensor_map(),
                                          ModelManager::ResidencyMode::Resident, s.gpu.get(), s.cpu.get()));
    // 16 KiB is 0.0156 MiB, which shows as 0.02 in the log text checked below. A single weight
    // already takes 64 KiB.
    chain.max_graph_vram_bytes = 16 * kKiB;  // below a single layer
    LogCapture logs;
    EXPECT_FALSE(chain.run().has_value());
    EXPECT_EQ(chain.last_status, GGML_STATUS_ALLOC_FAILED);
    // Lower bounds are used for the warnings because the run may ask for memory more than once
    // before it gives up.
    EXPECT_GE(logs.count("model manager cannot make enough memory available on TestGPU0: need ", SD_LOG_WARN), 1);
    // The whole 16 KiB budget is left and still too small.
    EXPECT_GE(logs.count(" MB device / 0.02 MB budget", SD_LOG_WARN), 1);
    EXPECT_GE(logs.count("model manager memory on TestGPU0: reported free ", SD_LOG_WARN), 1);
    // Segments are counted from 1 in the message but layers from 0. The very first segment fails,
    // so no graph was computed.
    EXPECT_EQ(logs.count("chain segment 1/8 (chain.layers.0) failed during weight preparation"), 1);
    // A failed preparation must give back any uses it took; otherwise those blocks could never be
    // evicted.
    for (ggml_tensor* t : chain.all_params()) EXPECT_EQ(m->state_of(t)->active, 0);
}

// Eviction order on four equal weights: oldest use first, a preferred group ahead of that, and
// active or protected weights not at all.
TEST(ModelManagerBudget, LeastRecentlyUsedWeightsGoFirst) {
    Rig s;
    Headers h;
    auto m = manager_for(s);
    std::vector<ggml_tensor*> w;
    ModelManager::TensorMap map;
    for (int l = 0; l < 4; ++l) {
        w.push_back(h.make({kDim, kDim}));
        map[ChainWeights::weight_name(l)] = w.back();
    }
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, map, ModelManager::ResidencyMode::Resident,
                                          s.gpu.get(), s.cpu.get()));
    // Used in the order 2, 0, 1; weight 3 was never prepared.
    for (int l : {2, 0, 1}) {
        // Each weight is prepared in a call of its own and so gets its own block. Prepared
        // together they would share one and could not be evicted separately.
        ASSERT_TRUE(m->prepare_params({w[l]}));
        m->release_compute_backend_params({w[l]});
    }
    // Three equal blocks are staged, so a third of the total is the size of one, padding included.
    const uint64_t one = m->compute_backend_resident_bytes(s.gpu.get()) / 3;
    DeviceMemoryRequest request;
    request.backend = s.gpu.get();
    request.owner   = 7;
    request.limit   = 3 * one;  // room for three: the fourth needs one evicted
    // Three blocks are resident and a fourth is needed, 4 against a limit of 3, so one has to go.
    // Weight 2 was used first and is the oldest. The call makes room but does not stage weight 3.
    ASSERT_TRUE(m->ensure_compute_backend_capacity(request, {w[3]}, {}, {}));
    EXPECT_FALSE(m->state_of(w[2])->staged);
    EXPECT_TRUE(m->state_of(w[0])->staged);
    EXPECT_TRUE(m->state_of(w[1])->staged);

    // A protected weight and an active one are passed over; a preferred group goes before the rest.
    ASSERT_TRUE(m->prepare_params({w[3]}));
    ASSERT_TRUE(m->prepare_params({w[1]}));
    request.limit = 2 * one;  // w[3] (needed later) must find room
    // Weight 3 has to be idle before it can be evicted, and off the device again so that it counts
    // as needed.
    m->release_compute_backend_params({w[3]});
    m->evict_compute_backend_params({w[3]});
    ASSERT_FALSE(m->state_of(w[3])->staged);
    // Weights 0 and 1 are resident and weight 3 is needed, 3 blocks against a limit of 2. The
    // first preferred group holds the active weight 1 and is passed over, so weight 0 of the
    // second group goes.
    ASSERT_TRUE(m->ensure_compute_backend_capacity(request, {w[3]}, {{w[1]}, {w[0]}}, {}));
    EXPECT_TRUE(m->state_of(w[1])->staged);  // active
    EXPECT_FALSE(m->state_of(w[0])->staged);
    // Now idle, weight 1 is kept below by the protected list alone and no longer by its use count.
    m->release_compute_backend_params({w[1]});
    {
        LogCapture logs;
        // Half a block is less than weight 3 needs by itself, so no eviction could make this
        // request fit.
        request.limit = one / 2;
        EXPECT_FALSE(m->ensure_compute_backend_capacity(request, {w[3]}, {}, {w[1]}));
        EXPECT_TRUE(m->state_of(w[1])->staged);  // protected
        EXPECT_EQ(logs.count("model manager cannot make enough memory available on TestGPU0", SD_LOG_WARN), 1);
    }
}

// Checks the figures behind the decision to evict. Weight 0 is staged and weight 1 is not, owner 1
// holds 3 MiB, and the requests come from owner 2.
TEST(ModelManagerBudget, CapacityArithmetic) {
    Rig s;
    Headers h;
    auto m          = manager_for(s);
    ggml_tensor* w0 = h.make({kDim, kDim});
    ggml_tensor* w1 = h.make({kDim, kDim});
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion,
                                          {{ChainWeights::weight_name(0), w0}, {ChainWeights::weight_name(1), w1}},
                                          ModelManager::ResidencyMode::Resident, s.gpu.get(), s.cpu.get()));
    ASSERT_TRUE(m->prepare_params({w0}));
    m->release_compute_backend_params({w0});
    const uint64_t resident = m->compute_backend_resident_bytes(s.gpu.get());
    ASSERT_GE(resident, ggml_nbytes(w0));
    m->update_runtime_residency(1, s.gpu.get(), 3 * kMiB);  // another runner's workspace
    m->update_runtime_residency(0, s.gpu.get(), 5 * kMiB);  // owner 0 is ignored
    EXPECT_EQ(m->other_runtime_resident_bytes(2, s.gpu.get()), 3 * kMiB);
    // An owner's own workspace is left out of what the others hold.
    EXPECT_EQ(m->other_runtime_resident_bytes(1, s.gpu.get()), 0u);

    ModelManager::StateList states = {m->state_of(w0), m->state_of(w1)};
    // With true, tensors already on the device are skipped, so the pair costs as much as weight 1
    // alone.
    const uint64_t w1_bytes        = m->compute_backend_alloc_size(states, true);
    EXPECT_EQ(w1_bytes, m->compute_backend_alloc_size({m->state_of(w1)}, false));

    struct Row {
        // Shown by the trace below, so a failure names its row.
        const char* label;
        // The bytes asked for, the workspace the asking owner already holds, and its budget, where
        // 0 means no limit.
        uint64_t bytes, held, limit;
        uint64_t device_need, budget_need, budget_available;
    };
    const uint64_t U = UINT64_MAX;
    // The device need adds 512 MiB that the budget need does not. Held workspace counts in the
    // budget need alone: 1000 new and 2000 held bytes give w1_bytes + 3000. A 10 MiB budget loses
    // owner 1's 3 MiB and the resident weights, leaving 7 MiB - resident. With 1 MiB that
    // difference would be negative, and the result is 0 and not a wrapped unsigned value.
    const std::vector<Row> rows = {
        {"no budget", 1000, 0, 0, w1_bytes + 1000 + 512 * kMiB, w1_bytes + 1000, U},
        {"held counts in the budget only", 1000, 2000, 0, w1_bytes + 1000 + 512 * kMiB, w1_bytes + 3000, U},
        {"budget less weights and others", 0, 0, 10 * kMiB, w1_bytes + 512 * kMiB, w1_bytes, 7 * kMiB - resident},
        {"budget below what is used", 0, 0, kMiB, w1_bytes + 512 * kMiB, w1_bytes, 0},
    };
    size_t free = 0, total = 0;
    // Read after weight 0 was staged and with no allocation before the checks, so the loop sees
    // the same free figure.
    ggml_backend_dev_memory(ggml_backend_get_device(s.gpu.get()), &free, &total);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        DeviceMemoryRequest r{s.gpu.get(), 2, row.bytes, row.held, row.limit};
        const ModelManager::Capacity c = m->check_capacity(r, states, false);
        EXPECT_EQ(c.device_need, row.device_need);
        EXPECT_EQ(c.budget_need, row.budget_need);
        EXPECT_EQ(c.budget_available, row.budget_available);
        // The smaller of what the driver reports as free and what the manager's own bookkeeping
        // leaves of the total. Held bytes lower the second figure, so 2000 held bytes take 2000
        // from it.
        EXPECT_EQ(c.device_available, std::min<uint64_t>(free, total - resident - 3 * kMiB - row.held));
    }
    // The CPU always fits and never evicts.
    DeviceMemoryRequest on_cpu{s.cpu.get(), 2, U / 2, 0, 1};
    const ModelManager::Capacity c = m->check_capacity(on_cpu, states, false);
    // The limit of 1 byte is far below the need, so this passes only because budgets are not
    // applied to the CPU.
    EXPECT_TRUE(c.fits());
    EXPECT_EQ(c.device_available, U);
    // Removing the owner drops its 3 MiB record, and nothing is left for owner 2 to count.
    m->remove_runtime_owner(1);
    EXPECT_EQ(m->other_runtime_resident_bytes(2, s.gpu.get()), 0u);
}

// When a request does not fit, the manager calls the reclaimers of other owners. The asking
// owner's reclaimer is skipped.
TEST(ModelManagerBudget, OtherRunnersReclaimFirstButNeverTheAskingOne) {
    Rig s;
    Headers h;
    auto m         = manager_for(s);
    ggml_tensor* w = h.make({kDim, kDim});
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, {{ChainWeights::weight_name(0), w}},
                                          ModelManager::ResidencyMode::Resident, s.gpu.get(), s.cpu.get()));
    int own_calls   = 0;
    int other_calls = 0;
    // Owner 5 fills the whole 1 MiB limit used below, so not even one 64 KiB weight fits until it
    // gives way.
    m->update_runtime_residency(5, s.gpu.get(), kMiB);
    m->set_workspace_reclaimer(4, [&]() {
        ++own_calls;
        return true;
    });
    m->set_workspace_reclaimer(5, [&]() {
        ++other_calls;
        // The reclaimer has to report its new residency itself, since the capacity is worked out
        // from these records. It calls back into the manager while the capacity request is still
        // running.
        m->update_runtime_residency(5, s.gpu.get(), 0);
        return true;
    });
    DeviceMemoryRequest r{s.gpu.get(), 4, 0, 0, kMiB};  // fits once owner 5 gave its megabyte back
    EXPECT_TRUE(m->ensure_compute_backend_capacity(r, {w}, {}, {}));
    EXPECT_EQ(own_calls, 0);
    EXPECT_EQ(other_calls, 1);
    // A request on the CPU fits at once: no reclaimer runs.
    DeviceMemoryRequest on_cpu{s.cpu.get(), 4, UINT64_MAX / 2, 0, 1};
    EXPECT_TRUE(m->ensure_compute_backend_capacity(on_cpu, {w}, {}, {}));
    // Still 1 from the first request, so the CPU request did not call it again.
    EXPECT_EQ(other_calls, 1);
    LogCapture logs;
    DeviceMemoryRequest none{nullptr, 4, 0, 0, 0};
    // A null back end is refused with an error, not treated as a request that fits.
    EXPECT_FALSE(m->ensure_compute_backend_capacity(none, {w}, {}, {}));
    EXPECT_EQ(logs.count("model manager cannot reclaim memory for a null compute backend", SD_LOG_ERROR), 1);
}

// Weights stored on the compute device take up its memory without being staged. To make room, the
// manager may unload an OnDemand one, but a Resident one stays.
TEST(ModelManagerBudget, SameBackEndWeightsGoOnlyWhenOnDemand) {
    Rig s;
    Headers h;
    auto m          = manager_for(s);
    ggml_tensor* r  = h.make({kDim, kDim});
    ggml_tensor* d  = h.make({kDim, kDim});
    ggml_tensor* in = h.make({kDim, kDim});
    // Both stored on the device itself: nothing is staged, the params buffers are on the device.
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, {{ChainWeights::weight_name(0), r}},
                                          ModelManager::ResidencyMode::Resident, s.gpu.get(), s.gpu.get()));
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, {{ChainWeights::weight_name(1), d}},
                                          ModelManager::ResidencyMode::OnDemand, s.gpu.get(), s.gpu.get()));
    // Registered but not loaded: this is the weight the request below needs room for.
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, {{ChainWeights::weight_name(2), in}},
                                          ModelManager::ResidencyMode::OnDemand, s.gpu.get(), s.gpu.get()));
    ASSERT_TRUE(m->prepare_params({r, d}));
    // Both are idle from here on, so their residency mode alone decides which one may go.
    m->release_compute_backend_params({r, d});
    EXPECT_TRUE(m->staging_blocks.empty());
    // The staging list is empty, so this figure shows that params buffers on the device count as
    // resident too.
    const uint64_t two = m->compute_backend_resident_bytes(s.gpu.get());
    ASSERT_GE(two, 2 * ggml_nbytes(r));
    DeviceMemoryRequest request{s.gpu.get(), 9, 0, 0, two};  // room for two of the three
    // Three weights against a limit of two: unloading d brings the total back to two.
    ASSERT_TRUE(m->ensure_compute_backend_capacity(request, {in}, {}, {}));
    EXPECT_TRUE(m->state_of(r)->loaded);
    EXPECT_FALSE(m->state_of(d)->loaded);
    EXPECT_EQ(d->data, nullptr);
    // With only the resident weight left, nothing more can go.
    request.limit = two / 4;
    LogCapture logs;
    EXPECT_FALSE(m->ensure_compute_backend_capacity(request, {in}, {}, {}));
    EXPECT_TRUE(m->state_of(r)->loaded);
    EXPECT_EQ(logs.count("model manager cannot make enough memory available on TestGPU0", SD_LOG_WARN), 1);
}

}  // namespace
