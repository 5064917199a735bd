// Weight prefetch: on a test GPU that queues its copies, a chain running segment by segment under
// a budget copies the next segment's weights while the current one computes and gives the
// unbudgeted result; the refusals and the life of a pending prefetch.
#include <gtest/gtest.h>

#include "ggml-test-gpu.h"
#include "model_io/manager/manager_test_util.h"
#include "support/log_capture.h"

using namespace manager_test;

namespace {

constexpr int kLayers   = 8;
constexpr int kDim      = 128;  // 64 KiB per weight
constexpr int kBatch    = 2;
constexpr uint64_t kKiB = 1024;

// Test device 1 queues its copies (at 16 MB/s, so a weight's copy outlasts a segment's compute)
// for the life of this object.
struct AsyncDevice {
    explicit AsyncDevice(size_t rate = size_t{16} << 20) {
        register_test_gpus();
        ggml_backend_test_gpu_set_async(graph_test::test_gpu_device(1), true, rate);
    }
    ~AsyncDevice() { ggml_backend_test_gpu_set_async(graph_test::test_gpu_device(1), false, 0); }
};

struct Rig {
    AsyncDevice async;
    std::filesystem::path dir = sd_test::temp_dir("prefetch");
    ChainWeights weights{kLayers, kDim};
    std::string path = weights.write(dir);
    BackendPtr cpu   = make_cpu_backend();
    BackendPtr gpu   = make_test_gpu_backend(1);
    Headers h;  // outlives the manager, which clears the headers' data when it goes
    std::shared_ptr<ModelManager> m = std::make_shared<ModelManager>();

    Rig() { EXPECT_TRUE(m->loader.init_from_file(path)); }

    // Weight headers of the chain on the test GPU, params in host memory.
    std::vector<ggml_tensor*> register_weights(ggml_backend_t compute,
                                               ModelManager::ResidencyMode mode = ModelManager::ResidencyMode::Resident) {
        std::vector<ggml_tensor*> w;
        ModelManager::TensorMap map;
        for (int l = 0; l < kLayers; ++l) {
            w.push_back(h.make({kDim, kDim}));
            map[ChainWeights::weight_name(l)] = w.back();
        }
        EXPECT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, map, mode, compute, cpu.get()));
        return w;
    }
};

TEST(ModelManagerPrefetch, NextSegmentCopiesOverlapTheCurrentOne) {
    Rig s;
    std::vector<float> cpu_result;
    {
        auto m = std::make_shared<ModelManager>();
        ASSERT_TRUE(m->loader.init_from_file(s.path));
        ManagedChain chain(s.cpu.get(), m, kLayers, kDim, kBatch);
        ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, chain.tensor_map(),
                                              ModelManager::ResidencyMode::Resident, s.cpu.get(), s.cpu.get()));
        auto out = chain.run(true);
        ASSERT_TRUE(out.has_value());
        cpu_result = values(*out);
    }
    for (bool prefetch : {false, true}) {
        auto m              = std::make_shared<ModelManager>();
        m->disable_prefetch = !prefetch;
        ASSERT_TRUE(m->loader.init_from_file(s.path));
        ManagedChain chain(s.gpu.get(), m, kLayers, kDim, kBatch);
        ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, chain.tensor_map(),
                                              ModelManager::ResidencyMode::Resident, s.gpu.get(), s.cpu.get()));
        chain.max_graph_vram_bytes = 300 * kKiB;  // a segment and the next one's weights

        LogCapture logs;
        const size_t overlapped = ggml_backend_test_gpu_overlapped_computes(graph_test::test_gpu_device(1));
        auto out                = chain.run();
        ASSERT_TRUE(out.has_value()) << chain.last_status;
        EXPECT_EQ(values(*out), cpu_result) << prefetch;
        EXPECT_EQ(logs.count("chain using 8 segments"), 1);
        const size_t during = ggml_backend_test_gpu_overlapped_computes(graph_test::test_gpu_device(1)) - overlapped;
        const int queued    = logs.count("model manager queued segment prefetch", SD_LOG_TRACE);
        if (prefetch) {
            // Every segment after the first had its weights copied while the one before it ran.
            EXPECT_EQ(queued, kLayers - 1);
            EXPECT_GE(during, static_cast<size_t>(kLayers - 1));
        } else {
            EXPECT_EQ(queued, 0);
            EXPECT_EQ(during, 0u);
        }
        EXPECT_EQ(logs.count("cannot make enough memory available"), 0);
        EXPECT_TRUE(m->prefetch_blocks.empty());
        // A second run with the device state left by the first gives the same result.
        auto again = chain.run();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(values(*again), cpu_result);
        chain.runner_end();
        EXPECT_EQ(m->compute_backend_resident_bytes(s.gpu.get()), 0u);
    }
}

TEST(ModelManagerPrefetch, WhatCannotOrNeedNotBePrefetched) {
    Rig s;
    const std::vector<ggml_tensor*> w = s.register_weights(s.gpu.get());
    EXPECT_EQ(s.m->prefetch_params(1, {}), ModelManager::PREFETCH_NOTHING);
    EXPECT_TRUE(s.m->prefetch_blocks.empty());

    // Weights already staged need no copy.
    ASSERT_TRUE(s.m->prepare_params({w[0]}));
    s.m->release_compute_backend_params({w[0]});
    EXPECT_EQ(s.m->prefetch_params(1, {w[0]}), ModelManager::PREFETCH_NOTHING);
    // Activation without a block: true when nothing needs a copy, false otherwise.
    EXPECT_TRUE(s.m->activate_prefetched_params(1, {w[0]}));
    EXPECT_FALSE(s.m->activate_prefetched_params(1, {w[1]}));

    // Weights on two compute back ends.
    BackendPtr other = make_test_gpu_backend(0);
    ModelManager::TensorMap extra;
    ggml_tensor* elsewhere = s.h.make({kDim});
    extra[ChainWeights::bias_name(0)] = elsewhere;
    ASSERT_TRUE(s.m->register_param_tensors(ModelComponent::Vae, extra, ModelManager::ResidencyMode::Resident,
                                            other.get(), s.cpu.get()));
    EXPECT_EQ(s.m->prefetch_params(1, {w[1], elsewhere}), ModelManager::PREFETCH_FAILED);
    // A device without queued copies.
    EXPECT_EQ(s.m->prefetch_params(1, {elsewhere}), ModelManager::PREFETCH_UNSUPPORTED);
    EXPECT_TRUE(s.m->prefetch_blocks.empty());
    EXPECT_TRUE(s.m->prefetch_backends.empty());
    ASSERT_TRUE(s.m->unregister_param_tensors(ModelComponent::Vae));

    // The CPU as compute back end: nothing to copy, and no prefetch back end is made.
    Headers h;
    auto cpu_manager = std::make_shared<ModelManager>();
    ASSERT_TRUE(cpu_manager->loader.init_from_file(s.path));
    ggml_tensor* t = h.make({kDim, kDim});
    ASSERT_TRUE(cpu_manager->register_param_tensors(ModelComponent::Diffusion, {{ChainWeights::weight_name(0), t}},
                                                    ModelManager::ResidencyMode::Resident, s.cpu.get(), s.cpu.get()));
    EXPECT_EQ(cpu_manager->prefetch_params(1, {t}), ModelManager::PREFETCH_UNSUPPORTED);
    ASSERT_TRUE(cpu_manager->load_all_params_eagerly());
    EXPECT_EQ(cpu_manager->prefetch_params(1, {t}), ModelManager::PREFETCH_NOTHING);
    EXPECT_TRUE(cpu_manager->prefetch_backends.empty());
}

TEST(ModelManagerPrefetch, PendingBlocksAndActivation) {
    Rig s;
    const std::vector<ggml_tensor*> w = s.register_weights(s.gpu.get());
    ASSERT_TRUE(s.m->load_all_params_eagerly());
    const ggml_backend_buffer_t params_buffer = w[2]->buffer;
    void* const params_data                   = w[2]->data;

    ASSERT_EQ(s.m->prefetch_params(7, {w[1]}), ModelManager::PREFETCH_QUEUED);
    ASSERT_EQ(s.m->prefetch_blocks.size(), 1u);
    EXPECT_EQ(s.m->prefetch_backends.size(), 1u);
    // The pending copy counts as resident on the device and is protected from eviction.
    EXPECT_GT(s.m->compute_backend_resident_bytes(s.gpu.get()), 0u);
    // A second request that only finds staged weights leaves the pending block alone...
    ASSERT_TRUE(s.m->prepare_params({w[0]}));
    s.m->release_compute_backend_params({w[0]});
    EXPECT_EQ(s.m->prefetch_params(7, {w[0]}), ModelManager::PREFETCH_NOTHING);
    EXPECT_EQ(s.m->prefetch_blocks.at(7)->states.front(), s.m->state_of(w[1]));
    // ...one that queues replaces it.
    ASSERT_EQ(s.m->prefetch_params(7, {w[2], w[3]}), ModelManager::PREFETCH_QUEUED);
    ASSERT_EQ(s.m->prefetch_blocks.size(), 1u);
    EXPECT_EQ(s.m->prefetch_blocks.at(7)->states.size(), 2u);
    EXPECT_FALSE(s.m->state_of(w[1])->staged);

    // Activation swaps the weights onto the copies, which become a staging block.
    const size_t staging = s.m->staging_blocks.size();
    ASSERT_TRUE(s.m->activate_prefetched_params(7, {w[2], w[3]}));
    EXPECT_TRUE(s.m->prefetch_blocks.empty());
    EXPECT_EQ(s.m->staging_blocks.size(), staging + 1);
    EXPECT_TRUE(s.m->state_of(w[2])->staged);
    EXPECT_FALSE(ggml_backend_buffer_is_host(w[2]->buffer));
    std::vector<float> got(kDim * kDim);
    ggml_backend_tensor_get(w[2], got.data(), 0, ggml_nbytes(w[2]));
    EXPECT_EQ(got, s.weights.w[2]);
    // Releasing that block puts the weights back exactly where their params are.
    s.m->evict_compute_backend_params({w[2], w[3]});
    EXPECT_EQ(s.m->staging_blocks.size(), staging);
    EXPECT_EQ(w[2]->buffer, params_buffer);
    EXPECT_EQ(w[2]->data, params_data);

    // A staged weight makes a pending block stale: activation refuses it.
    ASSERT_EQ(s.m->prefetch_params(7, {w[4]}), ModelManager::PREFETCH_QUEUED);
    ASSERT_TRUE(s.m->prepare_params({w[4]}));
    s.m->release_compute_backend_params({w[4]});
    EXPECT_FALSE(s.m->activate_prefetched_params(7, {w[4], w[5]}));
    EXPECT_TRUE(s.m->prefetch_blocks.empty());

    // Invalidating a weight frees the pending block holding it.
    ASSERT_EQ(s.m->prefetch_params(8, {w[6]}), ModelManager::PREFETCH_QUEUED);
    s.m->invalidate_sources({s.m->state_of(w[6])});
    EXPECT_TRUE(s.m->prefetch_blocks.empty());
}

// Params that a pending copy still reads are not given back, even when they could be otherwise.
TEST(ModelManagerPrefetch, PendingCopiesKeepTheirParams) {
    Rig s;
    const std::vector<ggml_tensor*> w = s.register_weights(s.gpu.get(), ModelManager::ResidencyMode::OnDemand);
    ASSERT_EQ(s.m->prefetch_params(7, {w[1]}), ModelManager::PREFETCH_QUEUED);
    s.m->evict_compute_backend_params({w[1]});
    s.m->release_params_storage_blocks(false);
    EXPECT_TRUE(s.m->state_of(w[1])->loaded);
    ASSERT_TRUE(s.m->activate_prefetched_params(7, {w[1]}));
    std::vector<float> got(kDim * kDim);
    ggml_backend_tensor_get(w[1], got.data(), 0, ggml_nbytes(w[1]));
    EXPECT_EQ(got, s.weights.w[1]);
}

}  // namespace
