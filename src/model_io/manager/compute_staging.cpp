// Compute staging: copies of weights on the compute back end around graph runs (the parameter
// tensors themselves are redirected to the copies and back), use counts, release and eviction of
// whole staging blocks, moving tensors between compute back ends and invalidating stale data.
#include <algorithm>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "model_io/manager/model_manager.h"

namespace {

// Rounds up to the next multiple: 100 at alignment 64 gives 128, and 128 stays 128. An alignment
// of 0 means no rounding and must not reach the division.
uint64_t round_up(uint64_t size, uint64_t alignment) {
    return alignment == 0 ? size : (size + alignment - 1) / alignment * alignment;
}

// A sum that would wrap stays at the maximum, so a running total cannot turn small again and make
// a full chunk look empty.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Host buffer types keep the limit they report, as do others whose limit lies between 1 and
// kMaxChunkBytes. A device limit of 0 or above the cap becomes the cap. For the caller, 0 means
// unbounded.
uint64_t chunk_limit(ggml_backend_buffer_type_t buft) {
    const uint64_t max = ggml_backend_buft_get_max_size(buft);
    if (ggml_backend_buft_is_host(buft) || (max >= 1 && max <= ModelManager::kMaxChunkBytes)) return max;
    return ModelManager::kMaxChunkBytes;
}

// Trades only the places where the data lives; shape, type and name stay with their tensor. Graphs
// that hold a pointer to the parameter tensor thus see the new place, and a second swap restores
// the old one.
void swap_location(ggml_tensor* a, ggml_tensor* b) {
    std::swap(a->buffer, b->buffer);
    std::swap(a->data, b->data);
    std::swap(a->extra, b->extra);
}

}  // namespace

// Loads the weights, stages them, marks them as in use and then merges LoRAs, so the merge works
// on the data the graph will read. A true result has to be matched by
// release_compute_backend_params with the same tensors, or their blocks stay in use. An empty list
// succeeds without counting anything.
bool ModelManager::prepare_params(const TensorList& tensors) {
    if (tensors.empty()) return true;
    StateList states;
    if (!resolve_required_tensor_states(tensors, states, nullptr)) return false;
    if (!load_tensors_to_params_backend(states)) return false;
    if (!stage_tensors_to_compute_backend(states)) {
        // Staging copies go first, which points the parameter tensors back at their params storage
        // before that storage is considered for release. Without force or a set, idle staging
        // blocks from earlier runs go as well.
        release_compute_staging_blocks(false);
        release_params_storage_blocks(false);
        return false;
    }
    ++use_counter;
    for (TensorState* s : states) {
        ++s->active;
        // The tensors of one request share the same tick, and a later request gets a higher one.
        s->last_use = use_counter;
    }
    if (!apply_loras_to_params(states)) {
        // Nothing half-merged may stay: the weights reload from their files next time.
        finish_compute_backend_usage(states);
        // This frees blocks without looking at use counts. The counts were taken back just before,
        // since a failed call owes no later release.
        invalidate_sources(StateSet(states.begin(), states.end()));
        return false;
    }
    round_product_weights(states);
    return true;
}

// Checks and groups the whole list before the first buffer is allocated, so an unusable tensor is
// refused before anything is copied.
bool ModelManager::stage_tensors_to_compute_backend(const StateList& states) {
    std::map<std::pair<ggml_backend_t, ggml_backend_buffer_type_t>, StateList> groups;
    for (TensorState* s : states) {
        if (should_ignore(*s) || is_optional_missing_tensor(s->name)) continue;
        if (s->compute_backend == nullptr) {
            LOG_ERROR("model manager compute backend is null for tensor '%s'", s->name.c_str());
            return false;
        }
        if (s->params_backend == nullptr) {
            LOG_ERROR("model manager params backend is null for tensor '%s'", s->name.c_str());
            return false;
        }
        // On a shared back end the graph reads the params storage directly, and a tensor that is
        // already staged serves this request with its existing copy.
        if (s->compute_backend == s->params_backend || s->staged) continue;
        if (!s->loaded || s->tensor == nullptr || s->tensor->data == nullptr) {
            LOG_ERROR("model manager tensor '%s' is not loaded to params backend", s->name.c_str());
            return false;
        }
        ggml_backend_buffer_type_t buft = split_buffer_type_for(*s);
        if (buft == nullptr) buft = ggml_backend_get_default_buffer_type(s->compute_backend);
        // One buffer has one buffer type, so tensors are grouped by back end and buffer type
        // together.
        groups[{s->compute_backend, buft}].push_back(s);
    }
    for (const auto& [key, group] : groups) {
        const int64_t start      = ggml_time_us();
        ggml_backend_buffer_type_t buft = key.second;
        const uint64_t alignment = ggml_backend_buft_get_alignment(buft);
        const uint64_t limit     = chunk_limit(buft);
        uint64_t bytes           = 0;
        size_t blocks            = 0;
        StateList chunk;
        uint64_t total = 0;
        for (TensorState* s : group) {
            const uint64_t size = round_up(ggml_backend_buft_get_alloc_size(buft, s->tensor), alignment);
            const uint64_t room = limit > total ? limit - total : 0;
            // A chunk closes when the next tensor does not fit: with a limit of 1024 and 768 used,
            // 256 are left, so a tensor of 512 starts a new chunk. An empty chunk is not closed,
            // so a tensor above the limit is still tried.
            if (!chunk.empty() && limit != 0 && room < size) {
                // Chunks staged before a failure stay listed in staging_blocks; prepare_params
                // then releases the idle ones.
                if (!stage_chunk(key.first, buft, chunk, &bytes, &blocks)) return false;
                chunk.clear();
                total = 0;
            }
            chunk.push_back(s);
            total = add_saturating(total, size);
        }
        if (!chunk.empty() && !stage_chunk(key.first, buft, chunk, &bytes, &blocks)) return false;
        LOG_DEBUG("model manager staged compute params (%6.2f MB, %zu tensors, %zu blocks) to %s, taking %.2fs",
                  model_manager_mib(bytes), group.size(), blocks, ggml_backend_name(key.first),
                  static_cast<double>(ggml_time_us() - start) / 1e6);
    }
    return true;
}

// Builds one staging block: a header per tensor, one buffer for all of them, then copy and swap.
// Afterwards the parameter tensor points at the compute copy, and the header remembers where the
// params data lies.
bool ModelManager::stage_chunk(ggml_backend_t backend, ggml_backend_buffer_type_t buft, const StateList& chunk,
                               uint64_t* bytes, size_t* blocks) {
    // The context needs room for tensor headers only, because no_alloc is set and the data goes
    // into the buffer allocated from buft.
    ggml_init_params params{std::max<size_t>(chunk.size(), 1) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* staging_ctx = ggml_init(params);
    GGML_ASSERT(staging_ctx != nullptr);
    std::vector<ggml_tensor*> headers;
    for (TensorState* s : chunk) {
        ggml_tensor* h = ggml_dup_tensor(staging_ctx, s->tensor);
        ggml_set_name(h, s->tensor->name);
        headers.push_back(h);
    }
    // No tensor has been redirected yet, so on failure freeing the context undoes everything.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(staging_ctx, buft);
    if (buffer == nullptr) {
        LOG_ERROR("model manager alloc compute params backend buffer failed, num_tensors = %zu", headers.size());
        ggml_free(staging_ctx);
        return false;
    }
    // Marks the buffer as holding weights, which ggml's scheduler takes into account when it
    // chooses a back end for an operation.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    auto block     = std::make_unique<ComputeStagingBlock>();
    block->backend = backend;
    block->buffer  = buffer;
    block->ctx     = staging_ctx;
    for (size_t i = 0; i < chunk.size(); ++i) {
        // The copy must come before the swap: afterwards chunk[i]->tensor already points at the
        // new buffer, and the data would be copied the wrong way.
        ggml_backend_tensor_copy(chunk[i]->tensor, headers[i]);
        swap_location(chunk[i]->tensor, headers[i]);
        chunk[i]->staged = true;
        block->entries.emplace_back(chunk[i], headers[i]);
    }
    // Waits for work still queued on the back end before the block counts as ready.
    ggml_backend_synchronize(backend);
    *bytes += ggml_backend_buffer_get_size(buffer);
    *blocks += 1;
    staging_blocks.push_back(std::move(block));
    return true;
}

// A state listed twice is counted down once, and the count stops at 0. Nothing is freed here: the
// copies stay for the next run until a release or an eviction takes them.
void ModelManager::finish_compute_backend_usage(const StateList& states) {
    std::set<TensorState*> seen;
    for (TensorState* s : states) {
        if (seen.insert(s).second && s->active > 0) --s->active;
    }
}

void ModelManager::release_compute_backend_params(const TensorList& tensors) {
    if (tensors.empty()) return;
    StateList states;
    if (resolve_required_tensor_states(tensors, states, nullptr)) finish_compute_backend_usage(states);
}

void ModelManager::free_compute_staging_block(ComputeStagingBlock& block) {
    for (auto& [s, header] : block.entries) {
        if (s->tensor == nullptr || header == nullptr) continue;
        // Puts the params location back into the parameter tensor. The header now holds the
        // compute location, which is cleared because its buffer is freed below.
        swap_location(s->tensor, header);
        header->buffer  = nullptr;
        header->data    = nullptr;
        header->extra   = nullptr;
        s->staged       = false;
        // A LoRA merged while the tensor was staged went into the copy that is now given up, so
        // the recorded version must not be applied to the params data.
        s->lora_version = -1;
    }
    if (block.buffer != nullptr) ggml_backend_buffer_free(block.buffer);
    block.buffer = nullptr;
    if (block.ctx != nullptr) ggml_free(block.ctx);
    block.ctx = nullptr;
    block.entries.clear();
}

// Frees whole blocks, since one buffer backs all their tensors: a single tensor that is in use, or
// missing from a given set, keeps the block. A null set leaves the use counts as the only test,
// and force overrides both.
void ModelManager::release_compute_staging_blocks(bool force, const StateSet* states) {
    struct Tally {
        uint64_t bytes = 0;
        size_t tensors = 0;
        size_t blocks  = 0;
    };
    std::map<ggml_backend_t, Tally> tally;
    for (auto it = staging_blocks.begin(); it != staging_blocks.end();) {
        ComputeStagingBlock& block = **it;
        bool release               = force || block.entries.empty();
        if (!release) {
            release = std::all_of(block.entries.begin(), block.entries.end(), [&](const auto& entry) {
                return (states == nullptr || states->count(entry.first) != 0) && entry.first->active == 0;
            });
        }
        if (!release) {
            ++it;
            continue;
        }
        Tally& t = tally[block.backend];
        // The size is read before the block is freed, as the buffer no longer exists afterwards.
        t.bytes += block.buffer != nullptr ? ggml_backend_buffer_get_size(block.buffer) : 0;
        t.tensors += block.entries.size();
        t.blocks += 1;
        free_compute_staging_block(block);
        it = staging_blocks.erase(it);
    }
    for (const auto& [backend, t] : tally) {
        log_printf(SD_LOG_TRACE, __FILE__, __LINE__,
                   "model manager released compute params (%6.2f MB, %zu tensors, %zu blocks) from %s",
                   model_manager_mib(t.bytes), t.tensors, t.blocks, backend ? ggml_backend_name(backend) : "unknown");
    }
}

// Widens the request to whole blocks before releasing. If a block holds A and B and only A was
// asked for, the release would keep it because B is not in the set; adding B lets it go, unless
// one of them is in use.
void ModelManager::evict_compute_backend_params(const TensorList& tensors) {
    StateList states;
    if (!resolve_required_tensor_states(tensors, states, nullptr)) return;
    StateSet set(states.begin(), states.end());
    for (const auto& block : staging_blocks) {
        bool holds = false;
        bool busy  = false;
        for (const auto& entry : block->entries) {
            holds = holds || set.count(entry.first) != 0;
            busy  = busy || entry.first->active > 0;
        }
        if (holds && !busy) {
            for (const auto& entry : block->entries) set.insert(entry.first);
        }
    }
    // Staging must be released before the params blocks are looked at: the test below treats a
    // tensor that is still staged as busy, so its params storage would stay.
    release_compute_staging_blocks(false, &set);
    for (const auto& block : params_blocks) {
        bool holds = false;
        bool busy  = false;
        for (TensorState* s : block->states) {
            holds = holds || set.count(s) != 0;
            // Params storage also stays when one of its tensors is staged, because the staging
            // header still points into it, or when one is set to stay resident.
            busy  = busy || s->active > 0 || s->staged || s->mode == ResidencyMode::Resident;
        }
        if (holds && !busy) set.insert(block->states.begin(), block->states.end());
    }
    release_params_storage_blocks(false, &set);
}

// The first value tells whether the missing tensors could be brought over asynchronously, the
// second is the allocation size for the whole list. Unresolved tensors give false and 0.
std::pair<bool, uint64_t> ModelManager::inspect_compute_backend_params(const TensorList& tensors) const {
    StateList states;
    if (!resolve_required_tensor_states(tensors, states, nullptr)) return {false, 0};
    StateList pending;
    for (TensorState* s : states) {
        if (should_ignore(*s) || is_optional_missing_tensor(s->name)) continue;
        // A tensor whose params already live on the compute back end is in place once loaded;
        // others need their staging copy.
        const bool resident = s->compute_backend == s->params_backend ? s->loaded : s->staged;
        if (!resident) pending.push_back(s);
    }
    bool async             = !pending.empty();
    ggml_backend_t backend = pending.empty() ? nullptr : pending.front()->compute_backend;
    for (TensorState* s : pending) {
        // One exception rules out the asynchronous way for the whole list: the pending tensors
        // must share one compute back end that is neither the CPU nor their params back end, and
        // none may need a split buffer type.
        if (s->compute_backend == nullptr || s->compute_backend == s->params_backend || sd_backend_is_cpu(s->compute_backend) ||
            s->compute_backend != backend || split_buffer_type_for(*s) != nullptr) {
            async = false;
        }
    }
    if (async) {
        ggml_backend_dev_t device = ggml_backend_get_device(backend);
        ggml_backend_dev_props props{};
        if (device != nullptr) ggml_backend_dev_get_props(device, &props);
        async = device != nullptr && props.caps.async;
    }
    return {async, compute_backend_alloc_size(states, true)};
}

// Sets the compute back end for tensors that are neither in use nor staged. A refusal part way
// returns false and leaves the tensors handled before it on the new back end.
bool ModelManager::assign_compute_backend(const TensorList& tensors, ggml_backend_t backend) {
    if (backend == nullptr) {
        LOG_ERROR("model manager cannot assign tensors to a null compute backend");
        return false;
    }
    StateList states;
    if (!resolve_required_tensor_states(tensors, states, nullptr)) return false;
    // Prefetched blocks may have been made for the back end that is about to change, so they are
    // dropped before the loop.
    clear_all_prefetched_params();
    for (TensorState* s : states) {
        if (s->tensor == nullptr) continue;
        // For these tensors the params storage moves along with the compute back end; for the
        // others it stays where it is and only the compute side changes.
        const bool follow = s->params_follow_compute || s->mode == ResidencyMode::OnDemand;
        bool change       = false;
        bool move_params  = false;
        if (follow) {
            change      = !(s->compute_backend == backend && s->params_backend == backend);
            move_params = s->params_backend != backend;
        } else {
            change = s->compute_backend != backend;
        }
        if (!change) continue;
        if (s->active > 0 || s->staged) {
            LOG_ERROR("model manager cannot move active tensor '%s' to another compute backend", s->name.c_str());
            return false;
        }
        // The loaded data lies in a buffer of the old params back end, so it has to be released
        // before the assignment can change.
        if (move_params && s->loaded) {
            LOG_ERROR("model manager cannot move loaded tensor '%s' to another params backend", s->name.c_str());
            return false;
        }
        s->compute_backend = backend;
        if (move_params) s->params_backend = backend;
    }
    return true;
}

// Drops everything derived from the sources of these tensors, without regard to use counts. The
// set first grows to whole params blocks, because their storage is freed in one piece and the
// neighbours lose their data too.
void ModelManager::invalidate_sources(const StateSet& states) {
    StateSet widened = states;
    for (const auto& block : params_blocks) {
        const bool holds = std::any_of(block->states.begin(), block->states.end(),
                                       [&](TensorState* s) { return widened.count(s) != 0; });
        if (holds) widened.insert(block->states.begin(), block->states.end());
    }
    for (auto it = prefetch_blocks.begin(); it != prefetch_blocks.end();) {
        const bool holds = std::any_of(it->second->states.begin(), it->second->states.end(),
                                       [&](TensorState* s) { return widened.count(s) != 0; });
        if (!holds) {
            ++it;
            continue;
        }
        free_prefetch_block(*it->second);
        it = prefetch_blocks.erase(it);
    }
    for (auto it = staging_blocks.begin(); it != staging_blocks.end();) {
        ComputeStagingBlock& block = **it;
        const bool holds = std::any_of(block.entries.begin(), block.entries.end(),
                                       [&](const auto& entry) { return widened.count(entry.first) != 0; });
        if (!holds) {
            ++it;
            continue;
        }
        // Waits until the back end has finished its queued work, which may still use the buffer
        // freed next.
        if (block.backend != nullptr) ggml_backend_synchronize(block.backend);
        free_compute_staging_block(block);
        it = staging_blocks.erase(it);
    }
    // Params storage goes after the staging blocks, whose release has just pointed the parameter
    // tensors back into it.
    for (auto it = params_blocks.begin(); it != params_blocks.end();) {
        const bool holds = std::any_of((*it)->states.begin(), (*it)->states.end(),
                                       [&](TensorState* s) { return widened.count(s) != 0; });
        if (!holds) {
            ++it;
            continue;
        }
        free_params_storage_block(**it);
        it = params_blocks.erase(it);
    }
    // Neighbours are reset as well, since their data went with the shared block.
    for (TensorState* s : widened) {
        s->validated    = false;
        s->lora_version = -1;
    }
}

// Empties the manager whatever is in use, so no graph may still be running on these weights.
// Staging goes before params storage, so that the tensors are swapped back while that storage
// still exists.
void ModelManager::release_all() {
    clear_all_prefetched_params();
    runtime_residency.clear();
    workspace_reclaimers.clear();
    for (const auto& s : tensor_states) {
        s->active       = 0;
        s->lora_version = -1;
    }
    release_compute_staging_blocks(true);
    release_params_storage_blocks(true);
}

