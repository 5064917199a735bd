// Back-end API: buffer types, buffers, tensor transfer, back ends, devices, the global registry,
// the CPU back end and the test-only CPU-backed "GPU" devices.

#include "ggml-backend.h"
#include "ggml-backend-impl.h"
#include "ggml-cpu.h"
#include "ggml-impl.h"
#include "ggml-test-gpu.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#define TENSOR_ALIGNMENT 32

// ---------------------------------------------------------------------------------------------
// Buffer types

extern "C" const char * ggml_backend_buft_name(ggml_backend_buffer_type_t buft) { return buft->iface.get_name(buft); }

extern "C" ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    return buft->iface.alloc_buffer(buft, size);
}

extern "C" size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft) { return buft->iface.get_alignment(buft); }

extern "C" size_t ggml_backend_buft_get_max_size(ggml_backend_buffer_type_t buft) {
    return buft->iface.get_max_size ? buft->iface.get_max_size(buft) : SIZE_MAX;
}

extern "C" size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, const struct ggml_tensor * tensor) {
    if (buft->iface.get_alloc_size) {
        const size_t size = buft->iface.get_alloc_size(buft, tensor);
        GGML_ASSERT(size >= ggml_nbytes(tensor));
        return size;
    }
    return ggml_nbytes(tensor);
}

extern "C" bool ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft) {
    return buft->iface.is_host ? buft->iface.is_host(buft) : false;
}

extern "C" ggml_backend_dev_t ggml_backend_buft_get_device(ggml_backend_buffer_type_t buft) { return buft->device; }

// ---------------------------------------------------------------------------------------------
// Buffers

extern "C" ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_buffer_type_t buft, struct ggml_backend_buffer_i iface,
                                                          void * context, size_t size) {
    ggml_backend_buffer_t buffer = new ggml_backend_buffer{iface, buft, context, size, GGML_BACKEND_BUFFER_USAGE_ANY};
    return buffer;
}

extern "C" const char * ggml_backend_buffer_name(ggml_backend_buffer_t buffer) { return ggml_backend_buft_name(buffer->buft); }

extern "C" void ggml_backend_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer == nullptr) return;
    if (buffer->iface.free_buffer) buffer->iface.free_buffer(buffer);
    delete buffer;
}

extern "C" size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer) { return buffer->size; }

extern "C" void * ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer) {
    if (buffer->size == 0) return nullptr;
    void * base = buffer->iface.get_base(buffer);
    GGML_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

extern "C" enum ggml_status ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    if (buffer->iface.init_tensor) return buffer->iface.init_tensor(buffer, tensor);
    return GGML_STATUS_SUCCESS;
}

extern "C" void ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    if (buffer->size == 0) return;
    buffer->iface.clear(buffer, value);
}

extern "C" size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer) { return ggml_backend_buft_get_alignment(buffer->buft); }
extern "C" size_t ggml_backend_buffer_get_max_size(ggml_backend_buffer_t buffer) { return ggml_backend_buft_get_max_size(buffer->buft); }
extern "C" size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor) {
    return ggml_backend_buft_get_alloc_size(buffer->buft, tensor);
}
extern "C" bool ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer) { return ggml_backend_buft_is_host(buffer->buft); }

struct multi_buffer_context {
    std::vector<ggml_backend_buffer_t> buffers;
};

static bool is_multi_buffer(ggml_backend_buffer_t buffer);

extern "C" void ggml_backend_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage) {
    buffer->usage = usage;
    if (is_multi_buffer(buffer)) {
        for (auto * b : ((multi_buffer_context *) buffer->context)->buffers) b->usage = usage;
    }
}

extern "C" enum ggml_backend_buffer_usage ggml_backend_buffer_get_usage(ggml_backend_buffer_t buffer) { return buffer->usage; }
extern "C" ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer) { return buffer->buft; }
extern "C" void ggml_backend_buffer_reset(ggml_backend_buffer_t buffer) {
    if (buffer->iface.reset) buffer->iface.reset(buffer);
}

// Multi-buffer: several buffers freed together (contexts larger than one buffer's maximum).
static void multi_buffer_free(ggml_backend_buffer_t buffer) {
    auto * ctx = (multi_buffer_context *) buffer->context;
    for (auto * b : ctx->buffers) ggml_backend_buffer_free(b);
    delete ctx;
}
static void multi_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    for (auto * b : ((multi_buffer_context *) buffer->context)->buffers) ggml_backend_buffer_clear(b, value);
}
static void * multi_buffer_base(ggml_backend_buffer_t buffer) {
    return ggml_backend_buffer_get_base(((multi_buffer_context *) buffer->context)->buffers[0]);
}
static const struct ggml_backend_buffer_i multi_buffer_iface = {
    multi_buffer_free, multi_buffer_base, nullptr, nullptr, nullptr, nullptr, multi_buffer_clear, nullptr,
};
static bool is_multi_buffer(ggml_backend_buffer_t buffer) { return buffer->iface.free_buffer == multi_buffer_free; }

ggml_backend_buffer_t ggml_backend_multi_buffer_alloc_buffer(ggml_backend_buffer_t * buffers, size_t n_buffers) {
    auto * ctx = new multi_buffer_context();
    size_t total = 0;
    for (size_t i = 0; i < n_buffers; i++) {
        ctx->buffers.push_back(buffers[i]);
        total += ggml_backend_buffer_get_size(buffers[i]);
    }
    return ggml_backend_buffer_init(buffers[0]->buft, multi_buffer_iface, ctx, total);
}

// ---------------------------------------------------------------------------------------------
// Tensor data

extern "C" void ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    GGML_ASSERT(tensor);
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    if (size == 0) return;
    GGML_ASSERT(buf != NULL && "tensor buffer not set");
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(offset + size >= offset && offset + size <= ggml_nbytes(tensor) && "tensor write out of bounds");
    buf->iface.set_tensor(buf, tensor, data, offset, size);
}

extern "C" void ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    GGML_ASSERT(tensor);
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    if (size == 0) return;
    GGML_ASSERT(buf != NULL && "tensor buffer not set");
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(offset + size >= offset && offset + size <= ggml_nbytes(tensor) && "tensor read out of bounds");
    buf->iface.get_tensor(buf, tensor, data, offset, size);
}

extern "C" void ggml_backend_tensor_set_2d(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size,
                                           size_t n_copies, size_t stride_tensor, size_t stride_data) {
    for (size_t i = 0; i < n_copies; i++) {
        ggml_backend_tensor_set(tensor, (const char *) data + i * stride_data, offset + i * stride_tensor, size);
    }
}

extern "C" void ggml_backend_tensor_get_2d(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size,
                                           size_t n_copies, size_t stride_tensor, size_t stride_data) {
    for (size_t i = 0; i < n_copies; i++) {
        ggml_backend_tensor_get(tensor, (char *) data + i * stride_data, offset + i * stride_tensor, size);
    }
}

extern "C" void ggml_backend_tensor_memset(struct ggml_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    if (size == 0) return;
    GGML_ASSERT(buf != NULL && "tensor buffer not set");
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(offset + size >= offset && offset + size <= ggml_nbytes(tensor) && "tensor write out of bounds");
    GGML_ASSERT(buf->iface.memset_tensor != NULL && "memset not implemented by backend buffer");
    buf->iface.memset_tensor(buf, tensor, value, offset, size);
}

// ---------------------------------------------------------------------------------------------
// Back ends

extern "C" ggml_guid_t ggml_backend_guid(ggml_backend_t backend) { return backend ? &backend->guid : nullptr; }
extern "C" const char * ggml_backend_name(ggml_backend_t backend) { return backend ? backend->iface.get_name(backend) : "NULL"; }
extern "C" void ggml_backend_free(ggml_backend_t backend) {
    if (backend == nullptr) return;
    backend->iface.free(backend);
}

extern "C" ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend) {
    return ggml_backend_dev_buffer_type(backend->device);
}
extern "C" ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size) {
    return ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(backend), size);
}
extern "C" size_t ggml_backend_get_alignment(ggml_backend_t backend) {
    return ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(backend));
}
extern "C" size_t ggml_backend_get_max_size(ggml_backend_t backend) {
    return ggml_backend_buft_get_max_size(ggml_backend_get_default_buffer_type(backend));
}

extern "C" void ggml_backend_tensor_set_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    if (backend && backend->iface.set_tensor_async) {
        GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
        GGML_ASSERT(offset + size <= ggml_nbytes(tensor) && "tensor write out of bounds");
        if (size > 0) backend->iface.set_tensor_async(backend, tensor, data, offset, size);
        return;
    }
    ggml_backend_synchronize(backend);
    ggml_backend_tensor_set(tensor, data, offset, size);
}
extern "C" void ggml_backend_tensor_get_async(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    ggml_backend_synchronize(backend);
    ggml_backend_tensor_get(tensor, data, offset, size);
}
extern "C" void ggml_backend_tensor_set_2d_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size,
                                                 size_t n_copies, size_t stride_tensor, size_t stride_data) {
    ggml_backend_synchronize(backend);
    ggml_backend_tensor_set_2d(tensor, data, offset, size, n_copies, stride_tensor, stride_data);
}
extern "C" void ggml_backend_tensor_get_2d_async(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size,
                                                 size_t n_copies, size_t stride_tensor, size_t stride_data) {
    ggml_backend_synchronize(backend);
    ggml_backend_tensor_get_2d(tensor, data, offset, size, n_copies, stride_tensor, stride_data);
}

extern "C" void ggml_backend_synchronize(ggml_backend_t backend) {
    if (backend && backend->iface.synchronize) backend->iface.synchronize(backend);
}

struct graph_plan {
    struct ggml_cgraph * cgraph;
};

extern "C" ggml_backend_graph_plan_t ggml_backend_graph_plan_create(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    (void) backend;
    return new graph_plan{cgraph};
}
extern "C" void ggml_backend_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    (void) backend;
    delete (graph_plan *) plan;
}
extern "C" enum ggml_status ggml_backend_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    return ggml_backend_graph_compute(backend, ((graph_plan *) plan)->cgraph);
}

extern "C" enum ggml_status ggml_backend_graph_compute_async(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    return backend->iface.graph_compute(backend, cgraph);
}

extern "C" enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    enum ggml_status err = ggml_backend_graph_compute_async(backend, cgraph);
    ggml_backend_synchronize(backend);
    return err;
}

extern "C" bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    return ggml_backend_dev_supports_op(backend->device, op);
}
extern "C" bool ggml_backend_supports_buft(ggml_backend_t backend, ggml_backend_buffer_type_t buft) {
    return ggml_backend_dev_supports_buft(backend->device, buft);
}
extern "C" bool ggml_backend_offload_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    return ggml_backend_dev_offload_op(backend->device, op);
}
extern "C" ggml_backend_dev_t ggml_backend_get_device(ggml_backend_t backend) { return backend->device; }

static bool same_layout(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    if (a->type != b->type) return false;
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) return false;
    }
    return true;
}

extern "C" void ggml_backend_tensor_copy(struct ggml_tensor * src, struct ggml_tensor * dst) {
    GGML_ASSERT(same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) return;
    const size_t n = ggml_nbytes(src);
    ggml_backend_buffer_t sb = src->view_src ? src->view_src->buffer : src->buffer;
    ggml_backend_buffer_t db = dst->view_src ? dst->view_src->buffer : dst->buffer;
    if (sb && ggml_backend_buffer_is_host(sb)) {
        ggml_backend_tensor_set(dst, src->data, 0, n);
    } else if (db && ggml_backend_buffer_is_host(db)) {
        ggml_backend_tensor_get(src, dst->data, 0, n);
    } else {
        std::vector<uint8_t> tmp(n);
        ggml_backend_tensor_get(src, tmp.data(), 0, n);
        ggml_backend_tensor_set(dst, tmp.data(), 0, n);
    }
}

extern "C" void ggml_backend_tensor_copy_async(ggml_backend_t backend_src, ggml_backend_t backend_dst, struct ggml_tensor * src, struct ggml_tensor * dst) {
    GGML_ASSERT(same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) return;
    if (backend_dst && backend_dst->iface.cpy_tensor_async && backend_dst->iface.cpy_tensor_async(backend_src, backend_dst, src, dst)) {
        return;
    }
    ggml_backend_synchronize(backend_src);
    ggml_backend_synchronize(backend_dst);
    ggml_backend_tensor_copy(src, dst);
}

// Events: only devices with the optional hooks have them.
extern "C" ggml_backend_event_t ggml_backend_event_new(ggml_backend_dev_t device) {
    if (device == nullptr || device->iface.event_new == nullptr) return nullptr;
    return device->iface.event_new(device);
}
extern "C" void ggml_backend_event_free(ggml_backend_event_t event) {
    if (event == nullptr) return;
    event->device->iface.event_free(event->device, event);
}
extern "C" void ggml_backend_event_record(ggml_backend_event_t event, ggml_backend_t backend) {
    if (event == nullptr || backend == nullptr) return;
    if (backend->iface.event_record) {
        backend->iface.event_record(backend, event);
    } else {
        ggml_backend_synchronize(backend);
    }
}
extern "C" void ggml_backend_event_synchronize(ggml_backend_event_t event) {
    if (event == nullptr) return;
    event->device->iface.event_synchronize(event->device, event);
}
extern "C" void ggml_backend_event_wait(ggml_backend_t backend, ggml_backend_event_t event) {
    ggml_backend_event_synchronize(event);
    ggml_backend_synchronize(backend);
}

// ---------------------------------------------------------------------------------------------
// Devices and registries

extern "C" const char * ggml_backend_dev_name(ggml_backend_dev_t device) { return device->iface.get_name(device); }
extern "C" const char * ggml_backend_dev_description(ggml_backend_dev_t device) { return device->iface.get_description(device); }
extern "C" void ggml_backend_dev_memory(ggml_backend_dev_t device, size_t * free, size_t * total) { device->iface.get_memory(device, free, total); }
extern "C" enum ggml_backend_dev_type ggml_backend_dev_type(ggml_backend_dev_t device) { return device->iface.get_type(device); }
extern "C" void ggml_backend_dev_get_props(ggml_backend_dev_t device, struct ggml_backend_dev_props * props) {
    memset(props, 0, sizeof(*props));
    device->iface.get_props(device, props);
}
extern "C" ggml_backend_reg_t ggml_backend_dev_backend_reg(ggml_backend_dev_t device) { return device->reg; }
extern "C" ggml_backend_t ggml_backend_dev_init(ggml_backend_dev_t device, const char * params) { return device->iface.init_backend(device, params); }
extern "C" ggml_backend_buffer_type_t ggml_backend_dev_buffer_type(ggml_backend_dev_t device) { return device->iface.get_buffer_type(device); }
extern "C" ggml_backend_buffer_type_t ggml_backend_dev_host_buffer_type(ggml_backend_dev_t device) {
    return device->iface.get_host_buffer_type ? device->iface.get_host_buffer_type(device) : nullptr;
}
extern "C" ggml_backend_buffer_t ggml_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void * ptr, size_t size, size_t max_tensor_size) {
    return device->iface.buffer_from_host_ptr ? device->iface.buffer_from_host_ptr(device, ptr, size, max_tensor_size) : nullptr;
}
extern "C" bool ggml_backend_dev_supports_op(ggml_backend_dev_t device, const struct ggml_tensor * op) { return device->iface.supports_op(device, op); }
extern "C" bool ggml_backend_dev_supports_buft(ggml_backend_dev_t device, ggml_backend_buffer_type_t buft) { return device->iface.supports_buft(device, buft); }
extern "C" bool ggml_backend_dev_offload_op(ggml_backend_dev_t device, const struct ggml_tensor * op) { (void) device; (void) op; return false; }

extern "C" const char * ggml_backend_reg_name(ggml_backend_reg_t reg) { return reg->iface.get_name(reg); }
extern "C" size_t ggml_backend_reg_dev_count(ggml_backend_reg_t reg) { return reg->iface.get_device_count(reg); }
extern "C" ggml_backend_dev_t ggml_backend_reg_dev_get(ggml_backend_reg_t reg, size_t index) { return reg->iface.get_device(reg, index); }
extern "C" void * ggml_backend_reg_get_proc_address(ggml_backend_reg_t reg, const char * name) {
    return reg->iface.get_proc_address ? reg->iface.get_proc_address(reg, name) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Host memory buffers (CPU, mapped memory, test devices)

struct host_buffer_context {
    void * data;
    bool owned;
};

static void host_buffer_free(ggml_backend_buffer_t buffer) {
    auto * ctx = (host_buffer_context *) buffer->context;
    if (ctx->owned) free(ctx->data);
    delete ctx;
}
static void * host_buffer_base(ggml_backend_buffer_t buffer) {
    auto * ctx = (host_buffer_context *) buffer->context;
    uintptr_t p = (uintptr_t) ctx->data;
    if (ctx->owned) {
        p = GGML_PAD(p, TENSOR_ALIGNMENT);
    }
    return (void *) p;
}
static void host_buffer_memset_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    (void) buffer;
    memset((char *) tensor->data + offset, value, size);
}
static void host_buffer_set_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    (void) buffer;
    memcpy((char *) tensor->data + offset, data, size);
}
static void host_buffer_get_tensor(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    (void) buffer;
    memcpy(data, (const char *) tensor->data + offset, size);
}
static void host_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    memset(host_buffer_base(buffer), value, buffer->size);
}

static const struct ggml_backend_buffer_i host_buffer_iface = {
    host_buffer_free, host_buffer_base, nullptr, host_buffer_memset_tensor, host_buffer_set_tensor,
    host_buffer_get_tensor, host_buffer_clear, nullptr,
};

static void zero_buffer_free(ggml_backend_buffer_t buffer) { (void) buffer; }
static void * zero_buffer_base(ggml_backend_buffer_t buffer) { (void) buffer; return nullptr; }
static void zero_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) { (void) buffer; (void) value; }
static const struct ggml_backend_buffer_i zero_buffer_iface = {
    zero_buffer_free, zero_buffer_base, nullptr, host_buffer_memset_tensor, host_buffer_set_tensor,
    host_buffer_get_tensor, zero_buffer_clear, nullptr,
};

// Buffers of 8 MiB and more start on a 2 MiB boundary and ask for transparent huge pages: the
// convolutions and large products read rows of many channel planes at once, and on 4 KiB pages the
// 512x512 decode of the KL autoencoder ran about 10% slower. The advice may be refused (huge pages
// off): the memory is then ordinary pages. Freed with free() as any other buffer.
static void * host_alloc(size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t huge = 2u << 20;
    if (size >= 4 * huge) {
        const size_t whole = (size + huge - 1) & ~(huge - 1);
        void * p = nullptr;
        if (whole < size || posix_memalign(&p, huge, whole) != 0) return nullptr;
        madvise(p, whole, MADV_HUGEPAGE);
        return p;
    }
#endif
    return malloc(size);
}

extern "C" ggml_backend_buffer_t ggml_backend_host_buffer_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    if (size == 0) {
        // placeholder buffer without memory
        return ggml_backend_buffer_init(buft, zero_buffer_iface, nullptr, 0);
    }
    const size_t alloc = size + TENSOR_ALIGNMENT;
    if (alloc < size) return nullptr;
    void * data = host_alloc(alloc);
    if (data == nullptr) {
        GGML_LOG_ERROR("%s: memory ran out: a buffer of %zu bytes could not be allocated\n", __func__, size);
        return nullptr;
    }
    return ggml_backend_buffer_init(buft, host_buffer_iface, new host_buffer_context{data, true}, size);
}

// CPU buffer type
static const char * cpu_buft_name(ggml_backend_buffer_type_t) { return "CPU"; }
static size_t cpu_buft_alignment(ggml_backend_buffer_type_t) { return TENSOR_ALIGNMENT; }
static bool cpu_buft_is_host(ggml_backend_buffer_type_t) { return true; }

static struct ggml_backend_buffer_type g_cpu_buft = {
    {cpu_buft_name, ggml_backend_host_buffer_alloc, cpu_buft_alignment, nullptr, nullptr, cpu_buft_is_host},
    nullptr, nullptr,
};

extern "C" ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void) { return &g_cpu_buft; }

// CPU buffers over caller memory
static const char * cpu_mapped_buft_name(ggml_backend_buffer_type_t) { return "CPU_Mapped"; }
static ggml_backend_buffer_t cpu_mapped_alloc(ggml_backend_buffer_type_t buft, size_t size) { return ggml_backend_host_buffer_alloc(buft, size); }
static size_t cpu_mapped_alignment(ggml_backend_buffer_type_t) { return 1; }
static struct ggml_backend_buffer_type g_cpu_mapped_buft = {
    {cpu_mapped_buft_name, cpu_mapped_alloc, cpu_mapped_alignment, nullptr, nullptr, cpu_buft_is_host},
    nullptr, nullptr,
};

extern "C" ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void * ptr, size_t size) {
    // tensors inside mapped files may sit at any address: no alignment is required here
    GGML_ASSERT(ptr != nullptr || size == 0);
    return ggml_backend_buffer_init(&g_cpu_mapped_buft, host_buffer_iface, new host_buffer_context{ptr, false}, size);
}

// CPU back end
struct cpu_backend_context {
    int n_threads = GGML_DEFAULT_N_THREADS;
    struct ggml_threadpool * own_pool = nullptr;
    int own_pool_threads = 0;
    struct ggml_threadpool * user_pool = nullptr;
    std::vector<uint8_t> work;
    ggml_abort_callback abort_callback = nullptr;
    void * abort_callback_data = nullptr;
    bool use_ref = false;
};

static const char * cpu_backend_name(ggml_backend_t) { return "CPU"; }

static void cpu_backend_free(ggml_backend_t backend) {
    auto * ctx = (cpu_backend_context *) backend->context;
    ggml_threadpool_free(ctx->own_pool);
    delete ctx;
    delete backend;
}

extern "C" enum ggml_status ggml_backend_cpu_compute_graph(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    auto * ctx = (cpu_backend_context *) backend->context;
    struct ggml_threadpool * pool = ctx->user_pool;
    if (pool == nullptr) {
        // the pool only grows: a graph may run on fewer threads than the pool holds
        if (ctx->own_pool == nullptr || ctx->own_pool_threads < ctx->n_threads) {
            ggml_threadpool_free(ctx->own_pool);
            struct ggml_threadpool_params p = ggml_threadpool_params_default(ctx->n_threads);
            ctx->own_pool = ggml_threadpool_new(&p);
            ctx->own_pool_threads = ctx->n_threads;
        }
        pool = ctx->own_pool;
    }
    struct ggml_cplan cplan = ggml_graph_plan(cgraph, ctx->n_threads, pool);
    if (cplan.work_size > ctx->work.size()) {
        ctx->work.resize(cplan.work_size);
    }
    cplan.work_data = ctx->work.data();
    cplan.abort_callback = ctx->abort_callback;
    cplan.abort_callback_data = ctx->abort_callback_data;
    cplan.use_ref = ctx->use_ref;
    return ggml_graph_compute(cgraph, &cplan);
}

static const struct ggml_backend_i cpu_backend_iface = {
    cpu_backend_name, cpu_backend_free, nullptr, ggml_backend_cpu_compute_graph, nullptr, nullptr, nullptr,
};

static ggml_guid cpu_guid = {0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a, 0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89};

static ggml_backend_dev_t cpu_device();

extern "C" ggml_backend_t ggml_backend_cpu_init(void) {
    ggml_cpu_init();
    ggml_backend_t backend = new ggml_backend();
    memcpy(backend->guid, cpu_guid, sizeof(ggml_guid));
    backend->iface = cpu_backend_iface;
    backend->device = cpu_device();
    backend->context = new cpu_backend_context();
    return backend;
}

extern "C" bool ggml_backend_is_cpu(ggml_backend_t backend) {
    return backend != nullptr && memcmp(backend->guid, cpu_guid, sizeof(ggml_guid)) == 0;
}

extern "C" void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads) {
    GGML_ASSERT(ggml_backend_is_cpu(backend_cpu));
    ((cpu_backend_context *) backend_cpu->context)->n_threads = n_threads > 0 ? n_threads : 1;
}

extern "C" void ggml_backend_cpu_set_threadpool(ggml_backend_t backend_cpu, ggml_threadpool_t threadpool) {
    GGML_ASSERT(ggml_backend_is_cpu(backend_cpu));
    ((cpu_backend_context *) backend_cpu->context)->user_pool = threadpool;
}

extern "C" void ggml_backend_cpu_set_abort_callback(ggml_backend_t backend_cpu, ggml_abort_callback abort_callback, void * abort_callback_data) {
    GGML_ASSERT(ggml_backend_is_cpu(backend_cpu));
    auto * ctx = (cpu_backend_context *) backend_cpu->context;
    ctx->abort_callback = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

extern "C" void ggml_backend_cpu_set_use_ref(ggml_backend_t backend_cpu, bool use_ref) {
    GGML_ASSERT(ggml_backend_is_cpu(backend_cpu));
    ((cpu_backend_context *) backend_cpu->context)->use_ref = use_ref;
}

// CPU device
static size_t system_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? (size_t) pages * (size_t) page_size : 0;
}

static std::string cpu_description() {
    std::string desc = "CPU";
    FILE * f = fopen("/proc/cpuinfo", "r");
    if (f) {
        char line[512];
        while (fgets(line, sizeof(line), f)) {
            if (strncmp(line, "model name", 10) == 0) {
                const char * p = strchr(line, ':');
                if (p) {
                    desc = p + 1;
                    while (!desc.empty() && (desc[0] == ' ' || desc[0] == '\t')) desc.erase(0, 1);
                    while (!desc.empty() && (desc.back() == '\n' || desc.back() == ' ')) desc.pop_back();
                }
                break;
            }
        }
        fclose(f);
    }
    return desc;
}

static const char * cpu_dev_name(ggml_backend_dev_t) { return "CPU"; }
static const char * cpu_dev_description(ggml_backend_dev_t) {
    static const std::string desc = cpu_description();
    return desc.c_str();
}
static void cpu_dev_memory(ggml_backend_dev_t, size_t * free, size_t * total) {
    const size_t m = system_memory();
    *free = m;
    *total = m;
}
static enum ggml_backend_dev_type cpu_dev_type(ggml_backend_dev_t) { return GGML_BACKEND_DEVICE_TYPE_CPU; }
static void cpu_dev_props(ggml_backend_dev_t dev, struct ggml_backend_dev_props * props) {
    props->name = cpu_dev_name(dev);
    props->description = cpu_dev_description(dev);
    cpu_dev_memory(dev, &props->memory_free, &props->memory_total);
    props->type = GGML_BACKEND_DEVICE_TYPE_CPU;
    props->device_id = nullptr;
    props->caps = {false, false, true, false, true};
}
static ggml_backend_t cpu_dev_init(ggml_backend_dev_t, const char *) { return ggml_backend_cpu_init(); }
static ggml_backend_buffer_type_t cpu_dev_buft(ggml_backend_dev_t) { return ggml_backend_cpu_buffer_type(); }
static ggml_backend_buffer_t cpu_dev_from_host_ptr(ggml_backend_dev_t, void * ptr, size_t size, size_t) {
    return ggml_backend_cpu_buffer_from_ptr(ptr, size);
}
static bool cpu_dev_supports_op(ggml_backend_dev_t, const struct ggml_tensor * op) { return ggml_cpu_supports_op(op); }
static bool cpu_dev_supports_buft(ggml_backend_dev_t, ggml_backend_buffer_type_t buft) { return ggml_backend_buft_is_host(buft); }

static const struct ggml_backend_device_i cpu_device_iface = {
    cpu_dev_name, cpu_dev_description, cpu_dev_memory, cpu_dev_type, cpu_dev_props, cpu_dev_init, cpu_dev_buft,
    nullptr, cpu_dev_from_host_ptr, cpu_dev_supports_op, cpu_dev_supports_buft, nullptr, nullptr, nullptr,
};

// CPU registry
static const char * cpu_reg_name(ggml_backend_reg_t) { return "CPU"; }
static size_t cpu_reg_dev_count(ggml_backend_reg_t) { return 1; }
static ggml_backend_dev_t cpu_reg_dev_get(ggml_backend_reg_t, size_t index) {
    GGML_ASSERT(index == 0);
    return cpu_device();
}

static struct ggml_backend_feature * cpu_get_features(ggml_backend_reg_t) {
    static std::vector<ggml_backend_feature> features = [] {
        std::vector<ggml_backend_feature> f;
        if (ggml_cpu_has_sse3()) f.push_back({"SSE3", "1"});
        if (ggml_cpu_has_ssse3()) f.push_back({"SSSE3", "1"});
        if (ggml_cpu_has_avx()) f.push_back({"AVX", "1"});
        if (ggml_cpu_has_avx2()) f.push_back({"AVX2", "1"});
        if (ggml_cpu_has_f16c()) f.push_back({"F16C", "1"});
        if (ggml_cpu_has_fma()) f.push_back({"FMA", "1"});
        if (ggml_cpu_has_bmi2()) f.push_back({"BMI2", "1"});
        if (ggml_cpu_has_avx512()) f.push_back({"AVX512", "1"});
        if (ggml_cpu_has_avx512_vnni()) f.push_back({"AVX512_VNNI", "1"});
        if (ggml_cpu_has_avx512_bf16()) f.push_back({"AVX512_BF16", "1"});
        f.push_back({nullptr, nullptr});
        return f;
    }();
    return features.data();
}

static void cpu_set_n_threads_proc(ggml_backend_t backend, int n_threads) { ggml_backend_cpu_set_n_threads(backend, n_threads); }

static void * cpu_reg_proc(ggml_backend_reg_t, const char * name) {
    if (strcmp(name, "ggml_backend_set_n_threads") == 0) return (void *) cpu_set_n_threads_proc;
    if (strcmp(name, "ggml_backend_get_features") == 0) return (void *) cpu_get_features;
    if (strcmp(name, "ggml_backend_set_abort_callback") == 0) return (void *) ggml_backend_cpu_set_abort_callback;
    if (strcmp(name, "ggml_backend_cpu_numa_init") == 0) return (void *) ggml_numa_init;
    if (strcmp(name, "ggml_backend_cpu_is_numa") == 0) return (void *) ggml_is_numa;
    if (strcmp(name, "ggml_backend_cpu_set_use_ref") == 0) return (void *) ggml_backend_cpu_set_use_ref;
    if (strcmp(name, "ggml_threadpool_new") == 0) return (void *) ggml_threadpool_new;
    if (strcmp(name, "ggml_threadpool_free") == 0) return (void *) ggml_threadpool_free;
    if (strcmp(name, "ggml_backend_cpu_set_threadpool") == 0) return (void *) ggml_backend_cpu_set_threadpool;
    return nullptr;
}

static struct ggml_backend_reg g_cpu_reg = {
    1, {cpu_reg_name, cpu_reg_dev_count, cpu_reg_dev_get, cpu_reg_proc}, nullptr,
};

static struct ggml_backend_device g_cpu_device = {cpu_device_iface, &g_cpu_reg, nullptr};

static ggml_backend_dev_t cpu_device() { return &g_cpu_device; }

extern "C" ggml_backend_reg_t ggml_backend_cpu_reg(void) { return &g_cpu_reg; }

// ---------------------------------------------------------------------------------------------
// Global registry

struct registry {
    std::mutex mutex;
    std::vector<ggml_backend_reg_t> regs;
    std::vector<ggml_backend_dev_t> devs;

    registry() { add_reg(ggml_backend_cpu_reg()); }

    void add_reg(ggml_backend_reg_t reg) {
        for (auto * r : regs) {
            if (r == reg) return;
        }
        regs.push_back(reg);
        for (size_t i = 0; i < ggml_backend_reg_dev_count(reg); i++) {
            devs.push_back(ggml_backend_reg_dev_get(reg, i));
        }
    }
};

static registry & get_registry() {
    static registry reg;
    return reg;
}

extern "C" void ggml_backend_register(ggml_backend_reg_t reg) {
    auto & r = get_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.add_reg(reg);
}

extern "C" void ggml_backend_device_register(ggml_backend_dev_t device) {
    auto & r = get_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.devs.push_back(device);
}

extern "C" size_t ggml_backend_reg_count(void) { return get_registry().regs.size(); }

extern "C" ggml_backend_reg_t ggml_backend_reg_get(size_t index) {
    GGML_ASSERT(index < ggml_backend_reg_count());
    return get_registry().regs[index];
}

extern "C" ggml_backend_reg_t ggml_backend_reg_by_name(const char * name) {
    for (auto * r : get_registry().regs) {
        if (strcasecmp(ggml_backend_reg_name(r), name) == 0) return r;
    }
    return nullptr;
}

extern "C" size_t ggml_backend_dev_count(void) { return get_registry().devs.size(); }

extern "C" ggml_backend_dev_t ggml_backend_dev_get(size_t index) {
    GGML_ASSERT(index < ggml_backend_dev_count());
    return get_registry().devs[index];
}

extern "C" ggml_backend_dev_t ggml_backend_dev_by_name(const char * name) {
    for (auto * d : get_registry().devs) {
        if (strcasecmp(ggml_backend_dev_name(d), name) == 0) return d;
    }
    return nullptr;
}

extern "C" ggml_backend_dev_t ggml_backend_dev_by_type(enum ggml_backend_dev_type type) {
    for (auto * d : get_registry().devs) {
        if (ggml_backend_dev_type(d) == type) return d;
    }
    return nullptr;
}

extern "C" ggml_backend_t ggml_backend_init_by_name(const char * name, const char * params) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_name(name);
    return dev ? ggml_backend_dev_init(dev, params) : nullptr;
}

extern "C" ggml_backend_t ggml_backend_init_by_type(enum ggml_backend_dev_type type, const char * params) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(type);
    return dev ? ggml_backend_dev_init(dev, params) : nullptr;
}

extern "C" ggml_backend_t ggml_backend_init_best(void) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
    if (!dev) dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU);
    if (!dev) dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
}

extern "C" ggml_backend_reg_t ggml_backend_load(const char * path) {
    GGML_LOG_ERROR("%s: dynamic back ends are not supported (%s)\n", __func__, path ? path : "(null)");
    return nullptr;
}
extern "C" void ggml_backend_unload(ggml_backend_reg_t reg) { (void) reg; }
extern "C" void ggml_backend_load_all(void) {}
extern "C" void ggml_backend_load_all_from_path(const char * dir_path) { (void) dir_path; }

// ---------------------------------------------------------------------------------------------
// Test-only CPU-backed GPU devices

struct test_gpu_device {
    std::string name;
    std::string description;
    size_t total = 0;
    std::atomic<size_t> used{0};
    std::atomic<bool> async{false};
    std::atomic<size_t> copy_rate{0};            // bytes per second of queued copies; 0 = memory speed
    std::atomic<size_t> pending_copies{0};       // queued copies not finished yet, over all back ends
    std::atomic<size_t> overlapped_computes{0};
    struct ggml_backend_buffer_type buft;
    struct ggml_backend_device dev;
};

struct test_gpu_registry {
    std::vector<std::unique_ptr<test_gpu_device>> devices;
    struct ggml_backend_reg reg;
};

static test_gpu_registry * g_test_gpu = nullptr;

static test_gpu_device * test_dev_of(ggml_backend_dev_t dev) { return (test_gpu_device *) dev->context; }

static const char * test_buft_name(ggml_backend_buffer_type_t buft) { return ((test_gpu_device *) buft->context)->name.c_str(); }
static size_t test_buft_alignment(ggml_backend_buffer_type_t) { return TENSOR_ALIGNMENT; }
static bool test_buft_is_host(ggml_backend_buffer_type_t) { return false; }

struct test_buffer_context {
    host_buffer_context host;
    test_gpu_device * device;
};

static void test_buffer_free(ggml_backend_buffer_t buffer) {
    auto * ctx = (test_buffer_context *) buffer->context;
    ctx->device->used -= buffer->size;
    free(ctx->host.data);
    delete ctx;
}
static void * test_buffer_base(ggml_backend_buffer_t buffer) {
    return (void *) GGML_PAD((uintptr_t)((test_buffer_context *) buffer->context)->host.data, TENSOR_ALIGNMENT);
}
static void test_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) { memset(test_buffer_base(buffer), value, buffer->size); }

// Uploads pace themselves to the device's copy rate like the queued copies.
static void test_buffer_set_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    const auto start = std::chrono::steady_clock::now();
    host_buffer_set_tensor(buffer, tensor, data, offset, size);
    const size_t rate = ((test_buffer_context *) buffer->context)->device->copy_rate.load();
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>((double) size / (double) rate));
}

static const struct ggml_backend_buffer_i test_buffer_iface = {
    test_buffer_free, test_buffer_base, nullptr, host_buffer_memset_tensor, test_buffer_set_tensor,
    host_buffer_get_tensor, test_buffer_clear, nullptr,
};

static ggml_backend_buffer_t test_buft_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    test_gpu_device * d = (test_gpu_device *) buft->context;
    if (size == 0) {
        return ggml_backend_buffer_init(buft, zero_buffer_iface, nullptr, 0);
    }
    size_t used = d->used.load();
    if (size > d->total || used > d->total - size) {
        GGML_LOG_ERROR("%s: out of memory on %s: requested %zu, free %zu\n", __func__, d->name.c_str(), size, d->total - used);
        return nullptr;
    }
    void * data = malloc(size + TENSOR_ALIGNMENT);
    if (!data) return nullptr;
    d->used += size;
    return ggml_backend_buffer_init(buft, test_buffer_iface, new test_buffer_context{{data, true}, d}, size);
}

static const char * test_dev_name(ggml_backend_dev_t dev) { return test_dev_of(dev)->name.c_str(); }
static const char * test_dev_description(ggml_backend_dev_t dev) { return test_dev_of(dev)->description.c_str(); }
static void test_dev_memory(ggml_backend_dev_t dev, size_t * free, size_t * total) {
    test_gpu_device * d = test_dev_of(dev);
    *total = d->total;
    *free = d->total - d->used.load();
}
static enum ggml_backend_dev_type test_dev_type(ggml_backend_dev_t) { return GGML_BACKEND_DEVICE_TYPE_GPU; }
static void test_dev_props(ggml_backend_dev_t dev, struct ggml_backend_dev_props * props) {
    props->name = test_dev_name(dev);
    props->description = test_dev_description(dev);
    test_dev_memory(dev, &props->memory_free, &props->memory_total);
    props->type = GGML_BACKEND_DEVICE_TYPE_GPU;
    const bool async = test_dev_of(dev)->async.load();
    props->caps = {async, false, false, async, false};
}
static ggml_backend_buffer_type_t test_dev_buft(ggml_backend_dev_t dev) { return &test_dev_of(dev)->buft; }
static bool test_dev_supports_op(ggml_backend_dev_t, const struct ggml_tensor * op) {
    // like a GPU: no kernel reads int8 tensorwise weights, so those products stay on the CPU
    const bool int8_product = op->op == GGML_OP_MUL_MAT && op->src[0] && op->src[0]->type == GGML_TYPE_I8;
    return op->op <= GGML_OP_GLU && !int8_product && ggml_cpu_supports_op(op);
}
static bool test_dev_supports_buft(ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft) { return buft == &test_dev_of(dev)->buft; }

// The queue of an asynchronous test back end: one worker runs the queued jobs in order.
struct test_queue {
    std::mutex m;
    std::condition_variable cv;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
    bool stop = false;
    std::thread worker;

    void push(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(m);
        if (!worker.joinable()) worker = std::thread([this]() { run(); });
        jobs.push_back(std::move(job));
        cv.notify_all();
    }
    void run() {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [this]() { return stop || !jobs.empty(); });
            if (jobs.empty()) return;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            busy = true;
            lock.unlock();
            job();
            lock.lock();
            busy = false;
            if (jobs.empty()) idle.notify_all();
        }
    }
    void drain() {
        std::unique_lock<std::mutex> lock(m);
        idle.wait(lock, [this]() { return jobs.empty() && !busy; });
    }
    ~test_queue() {
        {
            std::unique_lock<std::mutex> lock(m);
            stop = true;
            cv.notify_all();
        }
        if (worker.joinable()) worker.join();
    }
};

struct test_backend_context {
    ggml_backend_t cpu;
    test_queue queue;
};

struct test_event {
    std::mutex m;
    std::condition_variable cv;
    bool done = true;
};

static const char * test_backend_name(ggml_backend_t backend) { return test_dev_of(backend->device)->name.c_str(); }
static void test_backend_synchronize(ggml_backend_t backend) { ((test_backend_context *) backend->context)->queue.drain(); }
static void test_backend_free(ggml_backend_t backend) {
    auto * ctx = (test_backend_context *) backend->context;
    ctx->queue.drain();
    ggml_backend_free(ctx->cpu);
    delete ctx;
    delete backend;
}
static enum ggml_status test_backend_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    test_backend_synchronize(backend);
    test_gpu_device * d = test_dev_of(backend->device);
    if (d->pending_copies.load() > 0) d->overlapped_computes++;
    // the memory is host memory in disguise: compute with a private CPU back end
    return ggml_backend_cpu_compute_graph(((test_backend_context *) backend->context)->cpu, cgraph);
}
// A queued copy of size bytes, paced to the device's copy rate.
static void test_queue_copy(ggml_backend_t backend, void * dst, const void * src, size_t size) {
    test_gpu_device * d = test_dev_of(backend->device);
    d->pending_copies++;
    ((test_backend_context *) backend->context)->queue.push([d, dst, src, size]() {
        const auto start = std::chrono::steady_clock::now();
        memcpy(dst, src, size);
        const size_t rate = d->copy_rate.load();
        if (rate > 0) {
            std::this_thread::sleep_until(start + std::chrono::duration<double>((double) size / (double) rate));
        }
        d->pending_copies--;
    });
}
static void test_backend_set_tensor_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    if (!test_dev_of(backend->device)->async.load()) {
        ggml_backend_tensor_set(tensor, data, offset, size);
        return;
    }
    test_queue_copy(backend, (char *) tensor->data + offset, data, size);
}
static bool test_backend_cpy_tensor_async(ggml_backend_t backend_src, ggml_backend_t backend_dst, const struct ggml_tensor * src, struct ggml_tensor * dst) {
    if (!test_dev_of(backend_dst->device)->async.load()) return false;
    ggml_backend_buffer_t sb = src->view_src ? src->view_src->buffer : src->buffer;
    ggml_backend_buffer_t db = dst->view_src ? dst->view_src->buffer : dst->buffer;
    const bool src_addressable = sb && (ggml_backend_buffer_is_host(sb) || sb->buft->iface.alloc_buffer == test_buft_alloc);
    const bool dst_test = db && db->buft->iface.alloc_buffer == test_buft_alloc;
    if (!src_addressable || !dst_test || src->data == nullptr || dst->data == nullptr) return false;
    if (backend_src && backend_src != backend_dst) ggml_backend_synchronize(backend_src);
    test_queue_copy(backend_dst, dst->data, src->data, ggml_nbytes(dst));
    return true;
}
static void test_backend_event_record(ggml_backend_t backend, ggml_backend_event_t event) {
    auto * ev = (test_event *) event->context;
    {
        std::lock_guard<std::mutex> lock(ev->m);
        ev->done = false;
    }
    ((test_backend_context *) backend->context)->queue.push([ev]() {
        std::lock_guard<std::mutex> lock(ev->m);
        ev->done = true;
        ev->cv.notify_all();
    });
}
static const struct ggml_backend_i test_backend_iface = {
    test_backend_name, test_backend_free, test_backend_synchronize, test_backend_compute,
    test_backend_set_tensor_async, test_backend_cpy_tensor_async, test_backend_event_record,
};

static ggml_backend_event_t test_dev_event_new(ggml_backend_dev_t dev) {
    if (!test_dev_of(dev)->async.load()) return nullptr;
    return new ggml_backend_event{dev, new test_event()};
}
static void test_dev_event_synchronize(ggml_backend_dev_t, ggml_backend_event_t event) {
    auto * ev = (test_event *) event->context;
    std::unique_lock<std::mutex> lock(ev->m);
    ev->cv.wait(lock, [ev]() { return ev->done; });
}
static void test_dev_event_free(ggml_backend_dev_t dev, ggml_backend_event_t event) {
    // a recorded event may still be queued
    test_dev_event_synchronize(dev, event);
    delete (test_event *) event->context;
    delete event;
}

static ggml_backend_t test_dev_init(ggml_backend_dev_t dev, const char *) {
    ggml_backend_t backend = new ggml_backend();
    memset(backend->guid, 0x5a, sizeof(ggml_guid));
    backend->iface = test_backend_iface;
    backend->device = dev;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    auto * ctx = new test_backend_context();
    ctx->cpu = cpu;
    backend->context = ctx;
    return backend;
}

static const struct ggml_backend_device_i test_device_iface = {
    test_dev_name, test_dev_description, test_dev_memory, test_dev_type, test_dev_props, test_dev_init, test_dev_buft,
    nullptr, nullptr, test_dev_supports_op, test_dev_supports_buft,
    test_dev_event_new, test_dev_event_free, test_dev_event_synchronize,
};

static const char * test_reg_name(ggml_backend_reg_t) { return "TestGPU"; }
static size_t test_reg_count(ggml_backend_reg_t) { return g_test_gpu ? g_test_gpu->devices.size() : 0; }
static ggml_backend_dev_t test_reg_get(ggml_backend_reg_t, size_t index) {
    GGML_ASSERT(g_test_gpu && index < g_test_gpu->devices.size());
    return &g_test_gpu->devices[index]->dev;
}

extern "C" ggml_backend_reg_t ggml_backend_test_gpu_register(int n_devices, const size_t * memory_sizes) {
    if (g_test_gpu) {
        return &g_test_gpu->reg;
    }
    GGML_ASSERT(n_devices > 0);
    g_test_gpu = new test_gpu_registry();
    g_test_gpu->reg = {1, {test_reg_name, test_reg_count, test_reg_get, nullptr}, nullptr};
    for (int i = 0; i < n_devices; i++) {
        auto d = std::make_unique<test_gpu_device>();
        d->name = "TestGPU" + std::to_string(i);
        d->description = "CPU-backed test device " + std::to_string(i);
        d->total = memory_sizes[i];
        d->buft = {{test_buft_name, test_buft_alloc, test_buft_alignment, nullptr, nullptr, test_buft_is_host}, nullptr, d.get()};
        d->dev = {test_device_iface, &g_test_gpu->reg, d.get()};
        d->buft.device = &d->dev;
        g_test_gpu->devices.push_back(std::move(d));
    }
    ggml_backend_register(&g_test_gpu->reg);
    return &g_test_gpu->reg;
}

extern "C" void ggml_backend_test_gpu_set_async(ggml_backend_dev_t device, bool async, size_t copy_bytes_per_second) {
    GGML_ASSERT(device->iface.get_type == test_dev_type);
    test_dev_of(device)->async = async;
    test_dev_of(device)->copy_rate = copy_bytes_per_second;
}

extern "C" size_t ggml_backend_test_gpu_overlapped_computes(ggml_backend_dev_t device) {
    GGML_ASSERT(device->iface.get_type == test_dev_type);
    return test_dev_of(device)->overlapped_computes.load();
}

extern "C" size_t ggml_backend_test_gpu_used_memory(ggml_backend_dev_t device) {
    GGML_ASSERT(device->iface.get_type == test_dev_type);
    return test_dev_of(device)->used.load();
}

// ---------------------------------------------------------------------------------------------
// Graph copy and comparison

extern "C" struct ggml_backend_graph_copy ggml_backend_graph_copy(ggml_backend_t backend, struct ggml_cgraph * graph) {
    (void) backend;
    (void) graph;
    GGML_LOG_ERROR("%s: not supported\n", __func__);
    struct ggml_backend_graph_copy copy = {nullptr, nullptr, nullptr, nullptr};
    return copy;
}

extern "C" void ggml_backend_graph_copy_free(struct ggml_backend_graph_copy copy) {
    ggml_backend_buffer_free(copy.buffer);
    ggml_free(copy.ctx_allocated);
    ggml_free(copy.ctx_unallocated);
}

extern "C" bool ggml_backend_compare_graph_backend(ggml_backend_t backend1, ggml_backend_t backend2, struct ggml_cgraph * graph,
        ggml_backend_eval_callback callback, void * user_data, struct ggml_tensor ** test_nodes, size_t n_test_nodes) {
    (void) backend1; (void) backend2; (void) graph; (void) callback; (void) user_data; (void) test_nodes; (void) n_test_nodes;
    GGML_LOG_ERROR("%s: not supported\n", __func__);
    return false;
}
