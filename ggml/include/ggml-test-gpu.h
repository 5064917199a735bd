#pragma once

// Test-only devices: CPU-backed devices that report the GPU device type, each with a set memory
// size and its own (non-host) buffer type, so that placement, memory budgets, staging and graph
// cutting can be exercised on a machine without accelerators. Nothing registers them but tests.

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// Creates a registry "TestGPU" with n_devices devices named "TestGPU0", "TestGPU1", ... whose
// memory totals are memory_sizes[i] bytes, and adds it to the global registry. Buffers beyond a
// device's free memory fail to allocate. Calling it again returns the registry made first.
GGML_API ggml_backend_reg_t ggml_backend_test_gpu_register(int n_devices, const size_t * memory_sizes);

// Makes a device's back ends queue tensor sets, copies and events on a worker thread of their
// own (the device then reports asynchronous operation and events); every upload to the device,
// queued or not, takes at least size / copy_bytes_per_second (0: as fast as memory). Off by
// default; set it before use.
GGML_API void ggml_backend_test_gpu_set_async(ggml_backend_dev_t device, bool async, size_t copy_bytes_per_second);

// Graph computations on a device that started while queued copies of any of its back ends were
// still unfinished: computations that overlapped a transfer.
GGML_API size_t ggml_backend_test_gpu_overlapped_computes(ggml_backend_dev_t device);

// Bytes currently allocated in buffers of a test device.
GGML_API size_t ggml_backend_test_gpu_used_memory(ggml_backend_dev_t device);

#ifdef __cplusplus
}
#endif
