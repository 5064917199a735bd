// Device resolution, one cached back end per device, per-module placement, validation, the
// CPU thread setter, graph runs with an evaluation callback and the absent-facility paths.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/backend/backend_manager.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

using namespace graph_test;

namespace {

TEST(BackendManager, ResolvesDeviceTextsCaseInsensitively) {
    if (ggml_backend_reg_by_name("TestGPU") == nullptr) {
        // Only the CPU device: "gpu" names nothing, the default token falls back to the CPU.
        EXPECT_EQ(sd_backend_resolve_name("gpu"), "");
        EXPECT_EQ(sd_backend_resolve_name("auto"), "CPU");
    }
    register_test_gpus();
    EXPECT_EQ(sd_backend_resolve_name("cpu"), "CPU");
    EXPECT_EQ(sd_backend_resolve_name(" CPU "), "CPU");
    EXPECT_EQ(sd_backend_resolve_name("gpu"), "TestGPU0");
    EXPECT_EQ(sd_backend_resolve_name(""), "TestGPU0");
    EXPECT_EQ(sd_backend_resolve_name("Default"), "TestGPU0");
    EXPECT_EQ(sd_backend_resolve_name("testgpu"), "TestGPU0");  // registry name
    EXPECT_EQ(sd_backend_resolve_name("TESTGPU1"), "TestGPU1");
    EXPECT_EQ(sd_backend_resolve_name("testg"), "TestGPU0");  // prefix
    EXPECT_EQ(sd_backend_resolve_name("nosuch"), "");
}

TEST(BackendManager, OneBackEndPerDeviceAndModulePlacement) {
    register_test_gpus();
    SDBackendManager manager;
    std::string error;
    ASSERT_TRUE(manager.init("testgpu0&TestGPU0&, vae=TESTGPU0, te=cpu", "te=disk, vae=TestGPU1", " ROW ", &error))
        << error;
    ggml_backend_t diffusion = manager.runtime_backend(SD_BACKEND_MODULE_DIFFUSION);
    ASSERT_NE(diffusion, nullptr);
    EXPECT_EQ(manager.runtime_backends(SD_BACKEND_MODULE_DIFFUSION), std::vector<ggml_backend_t>{diffusion});
    EXPECT_EQ(manager.runtime_backend(SD_BACKEND_MODULE_VAE), diffusion);
    EXPECT_EQ(manager.cached_backend_count(), 1u);
    ggml_backend_t te = manager.runtime_backend(SD_BACKEND_MODULE_TE);
    EXPECT_TRUE(sd_backend_is_cpu(te));
    EXPECT_TRUE(manager.runtime_backend_is_cpu(SD_BACKEND_MODULE_TE));
    EXPECT_TRUE(manager.params_backend_is_disk(SD_BACKEND_MODULE_TE));
    EXPECT_EQ(manager.params_backend(SD_BACKEND_MODULE_TE), te);
    EXPECT_FALSE(manager.params_backend_follows_runtime(SD_BACKEND_MODULE_TE));
    EXPECT_TRUE(manager.params_backend_follows_runtime(SD_BACKEND_MODULE_DIFFUSION));
    EXPECT_EQ(manager.params_backend(SD_BACKEND_MODULE_DIFFUSION), diffusion);
    ggml_backend_t vae_params = manager.params_backend(SD_BACKEND_MODULE_VAE);
    EXPECT_TRUE(sd_backend_is(vae_params, "testgpu1"));
    EXPECT_EQ(manager.split_mode(SD_BACKEND_MODULE_UPSCALER), 1);
    EXPECT_TRUE(manager.runtime_backend_supports_host_buffer(SD_BACKEND_MODULE_TE));
    EXPECT_FALSE(manager.runtime_backend_supports_host_buffer(SD_BACKEND_MODULE_DIFFUSION));
    EXPECT_EQ(manager.cached_backend_count(), 3u);
    // A device list spreads a module over several back ends, main device first.
    ASSERT_TRUE(manager.init("TestGPU1&TestGPU0", "", "", &error));
    EXPECT_EQ(manager.cached_backend_count(), 0u);  // init resets
    auto list = manager.runtime_backends(SD_BACKEND_MODULE_DIFFUSION);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(sd_backend_is(list[0], "TestGPU1"));
    EXPECT_EQ(manager.runtime_backend(SD_BACKEND_MODULE_DIFFUSION), list[0]);
    EXPECT_EQ(manager.split_mode(SD_BACKEND_MODULE_DIFFUSION), 0);
}

TEST(BackendManager, NullStringsGiveTheDefaultDeviceEverywhere) {
    SDBackendManager manager;
    ASSERT_TRUE(manager.init(nullptr, nullptr, nullptr));
    ggml_backend_t b = manager.runtime_backend(SD_BACKEND_MODULE_DIFFUSION);
    ASSERT_NE(b, nullptr);
    for (int m = 0; m < SD_BACKEND_MODULE_COUNT; ++m) {
        EXPECT_EQ(manager.runtime_backend(static_cast<SDBackendModule>(m)), b);
        EXPECT_EQ(manager.params_backend(static_cast<SDBackendModule>(m)), b);
    }
    EXPECT_EQ(manager.cached_backend_count(), 1u);
}

TEST(BackendManager, ValidationMessages) {
    register_test_gpus();
    struct Case {
        const char* runtime;
        const char* params;
        const char* split;
        const char* error;
    };
    const Case cases[] = {
        {"TestGPU0&", "", "", ""},
        {"&", "", "", "invalid backend device list '&'"},
        {"TestGPU0&auto", "", "", "default backend token is not allowed in a device list 'TestGPU0&auto'"},
        {"vae=disk", "", "", "backend 'disk' is only supported by params_backend"},
        {"", "cpu&TestGPU0", "", "params_backend does not accept device lists ('cpu&TestGPU0')"},
        {"", "", "rows", "invalid split mode 'rows' (expected layer or row)"},
        {"nosuch", "", "", "backend 'nosuch' was not found"},
        {"", "vae=nosuch", "", "backend 'nosuch' was not found"},
        {"", "", "Foo=row", "unknown backend module 'Foo'"},
        {"", "disk", "layer", ""},
    };
    for (const Case& c : cases) {
        SDBackendManager manager;
        std::string error;
        const bool ok = manager.init(c.runtime, c.params, c.split, &error);
        EXPECT_EQ(ok, c.error[0] == '\0') << c.runtime << "|" << c.params << "|" << c.split;
        EXPECT_EQ(error, c.error);
    }
}

TEST(BackendManager, UnknownDeviceAndAbsentFacilitiesAreLogged) {
    SDBackendManager manager;
    LogCapture logs;
    EXPECT_EQ(manager.init_cached_backend("nosuch"), nullptr);
    EXPECT_EQ(count_lines(logs, "backend 'nosuch' was not found"), 1);
    EXPECT_FALSE(add_rpc_devices("host:50052"));
    EXPECT_EQ(count_lines(logs, "RPC backend not found, cannot add RPC servers"), 1);
    EXPECT_TRUE(add_rpc_devices("   "));
    ggml_backend_t cpu = manager.init_cached_backend("cpu");
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(manager.split_buffer_type(cpu, {0.5f, 0.25f, 0.25f}), nullptr);  // no split buffer type here
    EXPECT_EQ(manager.split_buffer_type(nullptr, {}), nullptr);
    EXPECT_FALSE(sd_backend_supports_cuda_mma(cpu));
}

TEST(BackendManager, VulkanDeviceVariableFallsBackToTheDefaultDevice) {
    struct Case {
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {"x", "SD_VK_DEVICE environment variable is not a valid integer (x). Falling back to the default device."},
        {"99999999999999999999999",
         "SD_VK_DEVICE environment variable value is out of range for `unsigned long long` type (99999999999999999999999)"},
        {"1", "Device Vulkan1 requested by SD_VK_DEVICE was not found. Falling back to the default device."},
    };
    for (const Case& c : cases) {
        setenv("SD_VK_DEVICE", c.value, 1);
        SDBackendManager manager;
        LogCapture logs;
        EXPECT_NE(manager.init_cached_backend("auto"), nullptr) << c.value;
        EXPECT_EQ(count_lines(logs, c.message), 1) << c.value;
    }
    unsetenv("SD_VK_DEVICE");
}

TEST(BackendManager, CpuThreadSetterIsFoundByName) {
    BackendPtr cpu = make_cpu_backend();
    EXPECT_TRUE(sd_backend_cpu_set_n_threads(cpu.get(), 3));
    EXPECT_FALSE(sd_backend_cpu_set_n_threads(nullptr, 3));
    register_test_gpus();
    BackendPtr gpu = make_test_gpu_backend(0);
    EXPECT_FALSE(sd_backend_cpu_set_n_threads(gpu.get(), 3));
    BackendPtr created(sd_backend_cpu_init());
    EXPECT_TRUE(sd_backend_is_cpu(created.get()));
}

// A chain of 8 nodes x_{k+1} = x_k + 1 over all-different buffers, so each node's memory shows
// whether it ran.
struct EvalChain {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<ggml_tensor*> nodes;

    explicit EvalChain(ggml_backend_t backend) {
        ggml_init_params params = {64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx                     = ggml_init(params);
        ggml_tensor* x          = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_tensor* one        = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        graph                   = ggml_new_graph(ctx);
        ggml_tensor* cur        = x;
        for (int i = 0; i < 8; ++i) {
            cur = ggml_add(ctx, cur, one);
            nodes.push_back(cur);
        }
        ggml_build_forward_expand(graph, cur);
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        ggml_backend_buffer_clear(buffer, 0);
        const float ones[4] = {1, 1, 1, 1};
        ggml_backend_tensor_set(one, ones, 0, sizeof(ones));
    }
    ~EvalChain() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
    float value(int node) const {
        float v = 0;
        ggml_backend_tensor_get(nodes[static_cast<size_t>(node)], &v, 0, sizeof(v));
        return v;
    }
};

struct EvalRecord {
    int ask_node       = -1;  // the node to observe (-1: none)
    bool abort_on_seen = false;
    int asks           = 0;
    std::vector<std::string> observed;
    const EvalChain* chain = nullptr;
    static bool callback(ggml_tensor* t, bool ask, void* data) {
        auto* self = static_cast<EvalRecord*>(data);
        const int index =
            static_cast<int>(std::find(self->chain->nodes.begin(), self->chain->nodes.end(), t) - self->chain->nodes.begin());
        if (ask) {
            ++self->asks;
            return index == self->ask_node;
        }
        self->observed.push_back(std::to_string(index));
        return !self->abort_on_seen;
    }
};

TEST(BackendManager, EvalCallbackRunsChunksAndCanAbort) {
    BackendPtr cpu = make_cpu_backend();
    {
        EvalChain chain(cpu.get());
        EvalRecord rec;
        rec.chain = &chain;
        EXPECT_EQ(sd_backend_graph_compute_with_eval_callback(cpu.get(), chain.graph, &EvalRecord::callback, &rec),
                  GGML_STATUS_SUCCESS);
        EXPECT_TRUE(rec.observed.empty());
        EXPECT_EQ(rec.asks, 8);
        EXPECT_FLOAT_EQ(chain.value(7), 8.0f);
    }
    {
        EvalChain chain(cpu.get());
        EvalRecord rec;
        rec.chain         = &chain;
        rec.ask_node      = 5;
        rec.abort_on_seen = true;
        EXPECT_EQ(sd_backend_graph_compute_with_eval_callback(cpu.get(), chain.graph, &EvalRecord::callback, &rec),
                  GGML_STATUS_ABORTED);
        EXPECT_EQ(rec.observed, std::vector<std::string>{"5"});
        EXPECT_FLOAT_EQ(chain.value(5), 6.0f);
        EXPECT_FLOAT_EQ(chain.value(6), 0.0f);  // never ran
    }
    {
        EvalChain chain(cpu.get());
        EvalRecord rec;
        rec.chain    = &chain;
        rec.ask_node = 2;
        EXPECT_EQ(sd_backend_graph_compute_with_eval_callback(cpu.get(), chain.graph, &EvalRecord::callback, &rec),
                  GGML_STATUS_SUCCESS);
        EXPECT_EQ(rec.observed, std::vector<std::string>{"2"});
        EXPECT_FLOAT_EQ(chain.value(7), 8.0f);
    }
    {  // No nodes: success without a call.
        EvalChain chain(cpu.get());
        EvalRecord rec;
        rec.chain        = &chain;
        ggml_cgraph empty = ggml_graph_view(chain.graph, 0, 0);
        EXPECT_EQ(sd_backend_graph_compute_with_eval_callback(cpu.get(), &empty, &EvalRecord::callback, &rec),
                  GGML_STATUS_SUCCESS);
        EXPECT_EQ(rec.asks, 0);
    }
}

TEST(BackendManager, SetElementConvertsToTheTensorType) {
    ggml_init_params params = {8 * ggml_tensor_overhead(), nullptr, false};
    ggml_init_params host   = {params.mem_size + 4096, nullptr, false};
    ggml_context* ctx       = ggml_init(host);
    ggml_tensor* f16        = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
    ggml_tensor* i32        = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
    ggml_tensor* f32        = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    ggml_tensor* strided    = ggml_transpose(ctx, f32);
    ggml_ext_im_set_f32_1d(f16, 2, 1.5f);
    ggml_ext_im_set_f32_1d(i32, 1, -2.7f);
    ggml_ext_im_set_f32_1d(strided, 1, 9.0f);  // (i0 = 1, i1 = 0) of the transpose = element 2 of f32
    EXPECT_FLOAT_EQ(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(f16->data)[2]), 1.5f);
    EXPECT_EQ(static_cast<int32_t*>(i32->data)[1], -2);
    EXPECT_FLOAT_EQ(static_cast<float*>(f32->data)[2], 9.0f);
    ggml_free(ctx);
}

}  // namespace
