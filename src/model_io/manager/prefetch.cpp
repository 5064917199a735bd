// Weight prefetch: while a segment computes, the next segment's weights are copied to the compute
// device on a second back end of that device, into buffers of the compute back end's own type;
// activation swaps the weights onto those copies, which then become ordinary staging blocks.
#include <algorithm>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "model_io/manager/model_manager.h"

namespace {

uint64_t round_up(uint64_t size, uint64_t alignment) {
    return alignment == 0 ? size : (size + alignment - 1) / alignment * alignment;
}

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void swap_location(ggml_tensor* a, ggml_tensor* b) {
    std::swap(a->buffer, b->buffer);
    std::swap(a->data, b->data);
    std::swap(a->extra, b->extra);
}

bool device_is_async(ggml_backend_t backend) {
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device == nullptr) return false;
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(device, &props);
    return props.caps.async;
}

}  // namespace

ggml_backend_t ModelManager::prefetch_backend_for(ggml_backend_t compute_backend) {
    auto it = prefetch_backends.find(compute_backend);
    if (it != prefetch_backends.end()) return it->second;
    if (compute_backend == nullptr) return nullptr;
    ggml_backend_dev_t device = ggml_backend_get_device(compute_backend);
    if (device == nullptr || ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) return nullptr;
    ggml_backend_t backend = ggml_backend_dev_init(device, nullptr);
    if (backend == nullptr) {
        LOG_WARN("model manager failed to create a prefetch backend for %s", ggml_backend_name(compute_backend));
    }
    prefetch_backends[compute_backend] = backend;
    return backend;
}

int ModelManager::prefetch_params(uint64_t owner, const TensorList& tensors) {
    if (tensors.empty()) return PREFETCH_NOTHING;
    StateList states;
    if (!resolve_required_tensor_states(tensors, states, nullptr)) return PREFETCH_FAILED;
    StateList collected;
    ggml_backend_t compute   = nullptr;
    bool same_without_params = false;
    for (TensorState* s : states) {
        if (s == nullptr || should_ignore(*s) || is_optional_missing_tensor(s->name)) continue;
        if (s->params_backend == s->compute_backend) {
            if (!s->loaded) same_without_params = true;
            continue;
        }
        if (s->staged || s->active > 0) continue;
        if (split_buffer_type_for(*s) != nullptr) return PREFETCH_UNSUPPORTED;
        if (compute != nullptr && s->compute_backend != compute) return PREFETCH_FAILED;
        compute = s->compute_backend;
        collected.push_back(s);
    }
    if (collected.empty()) return same_without_params ? PREFETCH_UNSUPPORTED : PREFETCH_NOTHING;
    if (compute == nullptr || sd_backend_is_cpu(compute) || !device_is_async(compute)) return PREFETCH_UNSUPPORTED;
    clear_prefetched_params(owner);
    if (!load_tensors_to_params_backend(collected)) return PREFETCH_FAILED;

    auto block             = std::make_unique<PrefetchBlock>();
    block->states          = collected;
    block->compute_backend = compute;
    if (!populate_prefetch_block(*block)) {
        free_prefetch_block(*block);
        return PREFETCH_FAILED;
    }
    prefetch_blocks[owner] = std::move(block);
    return PREFETCH_QUEUED;
}

bool ModelManager::populate_prefetch_block(PrefetchBlock& block) {
    if (block.states.empty() || block.compute_backend == nullptr) return false;
    block.prefetch_backend = prefetch_backend_for(block.compute_backend);
    if (block.prefetch_backend == nullptr) return false;
    for (const TensorState* s : block.states) {
        if (s->tensor == nullptr || s->tensor->buffer == nullptr || s->tensor->data == nullptr ||
            s->params_backend == nullptr || s->staged || s->active > 0) {
            return false;
        }
    }
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(block.compute_backend);
    if (buft == nullptr) return false;
    const uint64_t alignment = ggml_backend_buft_get_alignment(buft);
    const uint64_t max       = ggml_backend_buft_get_max_size(buft);
    const uint64_t limit =
        (ggml_backend_buft_is_host(buft) || (max >= 1 && max <= kMaxChunkBytes)) ? max : kMaxChunkBytes;

    StateList chunk;
    uint64_t chunk_bytes = 0;
    for (TensorState* s : block.states) {
        const uint64_t size = round_up(ggml_backend_buft_get_alloc_size(buft, s->tensor), alignment);
        const uint64_t room = limit > chunk_bytes ? limit - chunk_bytes : 0;
        if (!chunk.empty() && limit != 0 && room < size) {
            if (!allocate_prefetch_chunk(block, buft, chunk)) return false;
            chunk.clear();
            chunk_bytes = 0;
        }
        chunk.push_back(s);
        chunk_bytes = add_saturating(chunk_bytes, size);
    }
    if (!allocate_prefetch_chunk(block, buft, chunk)) return false;

    ggml_backend_dev_t device = ggml_backend_get_device(block.prefetch_backend);
    block.event               = device != nullptr ? ggml_backend_event_new(device) : nullptr;
    if (block.event != nullptr) ggml_backend_event_record(block.event, block.prefetch_backend);

    uint64_t bytes = 0;
    for (const auto& c : block.chunks) bytes = add_saturating(bytes, ggml_backend_buffer_get_size(c->buffer));
    log_printf(SD_LOG_TRACE, __FILE__, __LINE__, "model manager queued segment prefetch (%6.2f MB, %zu tensors) to %s",
               model_manager_mib(bytes), block.states.size(), ggml_backend_name(block.compute_backend));
    return true;
}

bool ModelManager::allocate_prefetch_chunk(PrefetchBlock& block, ggml_backend_buffer_type_t buft,
                                           const StateList& chunk) {
    if (chunk.empty()) return true;
    ggml_init_params params{chunk.size() * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return false;
    auto staged     = std::make_unique<ComputeStagingBlock>();
    staged->backend = block.compute_backend;
    staged->ctx     = ctx;
    for (TensorState* s : chunk) {
        ggml_tensor* copy = ggml_dup_tensor(ctx, s->tensor);
        ggml_set_name(copy, s->tensor->name);
        if (ggml_backend_buffer_is_host(s->tensor->buffer) &&
            (!ggml_is_contiguous(s->tensor) || !ggml_is_contiguous(copy) || ggml_nbytes(copy) != ggml_nbytes(s->tensor))) {
            ggml_free(ctx);
            return false;
        }
        staged->entries.emplace_back(s, copy);
    }
    staged->buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    if (staged->buffer == nullptr) {
        ggml_free(ctx);
        return false;
    }
    ggml_backend_buffer_set_usage(staged->buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (auto& [s, copy] : staged->entries) {
        if (ggml_backend_buffer_is_host(s->tensor->buffer)) {
            ggml_backend_tensor_set_async(block.prefetch_backend, copy, s->tensor->data, 0, ggml_nbytes(copy));
        } else {
            ggml_backend_tensor_copy_async(s->params_backend, block.prefetch_backend, s->tensor, copy);
        }
    }
    block.chunks.push_back(std::move(staged));
    return true;
}

void ModelManager::wait_prefetch_block(PrefetchBlock& block) {
    if (block.event != nullptr) {
        ggml_backend_event_synchronize(block.event);
        ggml_backend_event_free(block.event);
        block.event = nullptr;
    } else if (block.prefetch_backend != nullptr) {
        ggml_backend_synchronize(block.prefetch_backend);
    }
}

bool ModelManager::activate_prefetched_params(uint64_t owner, const TensorList& tensors) {
    StateList states;
    if (!resolve_required_tensor_states(tensors, states, nullptr)) return false;
    const bool needs_copy = std::any_of(states.begin(), states.end(), [this](const TensorState* s) {
        return s != nullptr && !should_ignore(*s) && !is_optional_missing_tensor(s->name) &&
               s->params_backend != s->compute_backend && !s->staged;
    });
    if (!needs_copy) {
        clear_prefetched_params(owner);
        return true;
    }
    auto it = prefetch_blocks.find(owner);
    if (it == prefetch_blocks.end()) return false;
    std::unique_ptr<PrefetchBlock> block = std::move(it->second);
    prefetch_blocks.erase(it);
    wait_prefetch_block(*block);
    for (const auto& chunk : block->chunks) {
        for (const auto& [s, copy] : chunk->entries) {
            if (s->tensor == nullptr || copy == nullptr || s->staged || s->active > 0) {
                free_prefetch_block(*block);
                return false;
            }
        }
    }
    ++use_counter;
    for (auto& chunk : block->chunks) {
        for (auto& [s, copy] : chunk->entries) {
            swap_location(s->tensor, copy);
            s->staged   = true;
            s->last_use = use_counter;
        }
        staging_blocks.push_back(std::move(chunk));
    }
    block->chunks.clear();
    block->prefetch_backend = nullptr;
    return true;
}

void ModelManager::clear_prefetched_params(uint64_t owner) {
    auto it = prefetch_blocks.find(owner);
    if (it == prefetch_blocks.end()) return;
    std::unique_ptr<PrefetchBlock> block = std::move(it->second);
    prefetch_blocks.erase(it);
    free_prefetch_block(*block);
}

void ModelManager::free_prefetch_block(PrefetchBlock& block) {
    wait_prefetch_block(block);
    block.prefetch_backend = nullptr;
    for (auto& chunk : block.chunks) {
        chunk->entries.clear();
        if (chunk->buffer != nullptr) ggml_backend_buffer_free(chunk->buffer);
        chunk->buffer = nullptr;
        if (chunk->ctx != nullptr) ggml_free(chunk->ctx);
        chunk->ctx = nullptr;
    }
    block.chunks.clear();
}

void ModelManager::synchronize_prefetch_block(PrefetchBlock& block) {
    wait_prefetch_block(block);
    block.prefetch_backend = nullptr;
}

void ModelManager::clear_all_prefetched_params() {
    for (auto& [owner, block] : prefetch_blocks) free_prefetch_block(*block);
    prefetch_blocks.clear();
}

void ModelManager::release_prefetch() {
    clear_all_prefetched_params();
    for (auto& [compute, backend] : prefetch_backends) {
        if (backend != nullptr) ggml_backend_free(backend);
    }
    prefetch_backends.clear();
}
