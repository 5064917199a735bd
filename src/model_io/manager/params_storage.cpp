// Params storage: bringing registered tensors' data onto their params back end (mapped into the
// model files, or read into params buffers cut at 1 GiB), tensors stored in parts, the row-split
// buffer types and the release of whole params blocks.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <tuple>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "model_io/manager/model_manager.h"

namespace {

// Integer division makes this work for an alignment that is not a power of two: 100 with alignment
// 32 gives 131 / 32 * 32 = 128, and 128 stays 128. A zero alignment means no rounding.
uint64_t round_up(uint64_t size, uint64_t alignment) {
    return alignment == 0 ? size : (size + alignment - 1) / alignment * alignment;
}

const char* memory_kind(ggml_backend_buffer_type_t buft) { return ggml_backend_buft_is_host(buft) ? "RAM" : "VRAM"; }

// Forgets where the data lives without freeing it; the storage block owns the memory. The null
// data pointer is what makes a later load treat the tensor as needing storage again.
void clear_tensor_location(ggml_tensor* t) {
    t->buffer = nullptr;
    t->data   = nullptr;
    t->extra  = nullptr;
}

// Whether the device can run a row gather from a weight held in `buft`.
bool device_supports_get_rows(ggml_backend_dev_t device, ggml_backend_buffer_type_t buft, ggml_tensor* weight) {
    // The probe below overwrites the weight's buffer pointer and resets it to null, so a weight
    // that already has a buffer is refused instead of losing it.
    if (device == nullptr || weight->buffer != nullptr) return false;
    // Room for two tensor headers, the index and the gather result. The no-alloc flag keeps tensor
    // data out of this context.
    ggml_init_params params{2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return false;
    ggml_tensor* index = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_tensor* node  = ggml_get_rows(ctx, weight, index);
    // A zero-sized buffer costs no weight memory but gives the weight a buffer of type `buft`,
    // which a backend can inspect when asked about the op. It has to be attached before the query
    // and detached before returning, or the weight would keep a pointer to a freed buffer.
    ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(buft, 0);
    weight->buffer              = probe;
    const bool ok               = ggml_backend_dev_supports_op(device, node);
    if (probe != nullptr) ggml_backend_buffer_free(probe);
    weight->buffer = nullptr;
    ggml_free(ctx);
    return ok;
}

// Largest size at which tensors are still packed together in one buffer. Host types keep their own
// maximum; others get the smaller of their maximum and kMaxChunkBytes. With a 1 GiB cap, a device
// maximum of 256 MiB stays 256 MiB, while 4 GiB or a reported 0 becomes 1 GiB.
uint64_t chunk_limit(ggml_backend_buffer_type_t buft) {
    const uint64_t max = ggml_backend_buft_get_max_size(buft);
    if (ggml_backend_buft_is_host(buft) || (max >= 1 && max <= ModelManager::kMaxChunkBytes)) return max;
    return ModelManager::kMaxChunkBytes;
}

}  // namespace

// Accepts a plain, contiguous matrix with both sides at least 256: 4096x320 qualifies, 4096x128
// does not. Views are refused because their data belongs to another tensor.
bool ModelManager::tensor_shape_supports_split_buffer(const ggml_tensor* tensor) {
    return tensor != nullptr && tensor->view_src == nullptr && ggml_is_contiguous(tensor) && ggml_n_dims(tensor) == 2 &&
           tensor->ne[0] >= 256 && tensor->ne[1] >= 256;
}

// Null means "use an ordinary buffer type", either because the shape does not qualify or because
// no split type was set on the state.
ggml_backend_buffer_type_t ModelManager::split_buffer_type_for(const TensorState& state) const {
    return tensor_shape_supports_split_buffer(state.tensor) ? state.split_buffer_type : nullptr;
}

// A null type turns splitting off for the backend. The device budgets are keyed by the buffer
// type, not by the backend, so two backends sharing a type also share the last budgets stored for
// it.
void ModelManager::set_split_buffer_type(ggml_backend_t backend, ggml_backend_buffer_type_t type, BackendBudgets devices) {
    if (backend == nullptr) return;
    if (type == nullptr) {
        split_buffer_types.erase(backend);
        return;
    }
    split_buffer_types[backend] = type;
    split_devices[type]         = std::move(devices);
}

// Decides whether the weight can use the file's bytes where they are mapped. Tensors joined from
// parts, tensors from a specific source and on-demand weights are excluded; they get a buffer from
// alloc_params_buffers instead.
bool ModelManager::can_mmap_storage(const TensorState& state) const {
    if (state.sources.size() > 1 || state.source_id != 0 || !use_mmap || state.mode != ResidencyMode::Resident) return false;
    if (state.compute_backend == nullptr || state.params_backend == nullptr) return false;
    // a weight that may be rounded to bfloat16 in place is read into a buffer of its own
    if (state.product_use >= 0 && product_weight_candidate(state)) return false;
    // With the CPU on either side the mapping is used as plain host memory. Otherwise the compute
    // device has to be able to wrap a host pointer in a buffer of its own.
    if (sd_backend_is_cpu(state.compute_backend) || sd_backend_is_cpu(state.params_backend)) return true;
    ggml_backend_dev_t device = ggml_backend_get_device(state.compute_backend);
    if (device == nullptr) return false;
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(device, &props);
    return props.caps.buffer_from_host_ptr;
}

// Picks the buffer type in order of preference. When params and compute backends differ, it is the
// compute device's host buffer type, meant for transfers to that device; when they are the same,
// it is the split type if the shape qualifies. The params backend's default type fills in for a
// null result. Returning null makes the whole load fail.
ggml_backend_buffer_type_t ModelManager::params_buffer_type_for(const TensorState& state) const {
    if (state.params_backend == nullptr) {
        LOG_ERROR("model manager params backend is null for tensor '%s'", state.name.c_str());
        return nullptr;
    }
    ggml_backend_buffer_type_t buft = nullptr;
    if (state.compute_backend != nullptr && state.compute_backend != state.params_backend) {
        ggml_backend_dev_t device = ggml_backend_get_device(state.compute_backend);
        if (device != nullptr) buft = ggml_backend_dev_host_buffer_type(device);
    } else if (state.compute_backend == state.params_backend) {
        buft = split_buffer_type_for(state);
    }
    if (buft == nullptr) buft = ggml_backend_get_default_buffer_type(state.params_backend);
    // Without a recorded op or a compute backend there is nothing to check the choice against.
    if (state.op == 0 || state.compute_backend == nullptr) return buft;
    if (state.op == GGML_OP_GET_ROWS) {
        // A row gather is the one op tested here. If the compute device cannot gather from the
        // chosen type, the weight moves to the CPU's buffer type, provided the CPU device can
        // gather from it. Other recorded ops drop through to the error.
        if (device_supports_get_rows(ggml_backend_get_device(state.compute_backend), buft, state.tensor)) return buft;
        ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        if (cpu != nullptr) {
            ggml_backend_buffer_type_t cpu_buft = ggml_backend_dev_buffer_type(cpu);
            if (device_supports_get_rows(cpu, cpu_buft, state.tensor)) return cpu_buft;
        }
    }
    LOG_ERROR("model manager has no compatible buffer for tensor '%s' used by %s", state.name.c_str(),
              ggml_op_name(static_cast<ggml_op>(state.op)));
    return nullptr;
}

// Gives the requested tensors storage and fills them, in three steps: map what can be mapped,
// allocate buffers for the rest, then load. Tensors already loaded are skipped, so repeated calls
// with overlapping lists are fine. On failure the blocks made by this call are undone and earlier
// blocks are left alone.
bool ModelManager::load_tensors_to_params_backend(const StateList& states) {
    StateList work;
    for (TensorState* s : states) {
        if (s->tensor == nullptr || should_ignore(*s) || is_optional_missing_tensor(s->name)) continue;
        // Validation runs before storage is created, and its success is remembered, so a later
        // reload of the same tensor does not repeat it.
        if (!s->validated) {
            if (!validate_tensor(*s)) return false;
            s->validated = true;
        }
        if (s->loaded) continue;
        work.push_back(s);
    }
    if (work.empty()) return true;

    std::vector<ParamsStorageBlock*> made;
    mmap_params(work, made);
    // Mapping may leave some tensors without data, so the need for a buffer is judged by the data
    // pointer and not by can_mmap_storage. Views are left out because they take no storage of
    // their own.
    StateList need;
    for (TensorState* s : work) {
        if (s->tensor != nullptr && s->tensor->data == nullptr && s->tensor->view_src == nullptr) need.push_back(s);
    }
    bool ok = alloc_params_buffers(need, made);
    // Passes the full work list, mapped tensors included, because the loaded flag is set there.
    if (ok) ok = load_tensors(work);
    if (!ok) {
        // Erasing a block also clears its tensors' pointers and loaded flags, so tensors filled
        // before the failure do not stay marked as loaded.
        for (ParamsStorageBlock* block : made) erase_params_storage_block(block);
        return false;
    }
    struct Tally {
        uint64_t bytes = 0;
        size_t tensors = 0;
        size_t blocks  = 0;
    };
    std::map<ggml_backend_buffer_type_t, Tally> tally;
    for (ParamsStorageBlock* block : made) {
        // Mapped blocks have no backend buffer and are left out of the totals.
        if (block->buffer == nullptr) continue;
        Tally& t = tally[ggml_backend_buffer_get_type(block->buffer)];
        t.bytes += ggml_backend_buffer_get_size(block->buffer);
        t.tensors += block->states.size();
        t.blocks += 1;
    }
    for (const auto& [buft, t] : tally) {
        LOG_DEBUG("model manager prepared params backend buffers (%6.2f MB, %zu tensors, %zu blocks, %s) on %s",
                  model_manager_mib(t.bytes), t.tensors, t.blocks, memory_kind(buft), ggml_backend_buft_name(buft));
    }
    return true;
}

// Ignores the residency mode: on-demand weights are loaded too, and can be released again later by
// release_params_storage_blocks.
bool ModelManager::load_all_params_eagerly() {
    StateList all;
    for (const auto& s : tensor_states) all.push_back(s.get());
    return load_tensors_to_params_backend(all);
}

namespace {

// The model source a record's data comes from (its first part's), 0 when it has none.
uint64_t source_of(const ModelManager::TensorState& s) { return s.sources.empty() ? 0 : s.sources.front().source_id; }

}  // namespace

// Groups mappable tensors by device and source, and turns each group's mapping into one storage
// block. Tensors that could not be mapped simply keep a null data pointer, which sends them to
// alloc_params_buffers, so the result is true even when nothing was mapped.
bool ModelManager::mmap_params(const StateList& states, std::vector<ParamsStorageBlock*>& made) {
    struct Group {
        std::map<std::string, ggml_tensor*> tensors;
        std::map<std::string, TensorState*> states;
    };
    // Blocks keep to one model source, so that a changed file frees only its own weights.
    std::map<std::pair<ggml_backend_dev_t, uint64_t>, Group> groups;
    for (TensorState* s : states) {
        if (!can_mmap_storage(*s) || s->tensor == nullptr || s->tensor->data != nullptr || s->tensor->view_src != nullptr) {
            continue;
        }
        // A null device stands for an ordinary host mapping, used when the CPU is on either side.
        ggml_backend_dev_t device = nullptr;
        if (!sd_backend_is_cpu(s->compute_backend) && !sd_backend_is_cpu(s->params_backend)) {
            device = ggml_backend_get_device(s->compute_backend);
        }
        Group& g           = groups[{device, source_of(*s)}];
        // Names are unique within a group. If two states share a name, the later one replaces the
        // earlier in both maps; the earlier keeps null data and gets buffer memory instead.
        g.tensors[s->name] = s->tensor;
        g.states[s->name]  = s;
    }
    for (auto& [key, group] : groups) {
        ggml_backend_dev_t device = key.first;
        // Writable mappings are made for the host case alone. Device groups are skipped when
        // writing is wanted, and their weights are read into buffers.
        if (device != nullptr && mmap_writable) continue;
        MappedFileBuffers mappings = loader.mmap_tensors(group.tensors, {}, mmap_writable && device == nullptr, device);
        auto block                 = std::make_unique<ParamsStorageBlock>();
        // The block takes ownership of the mappings, which must outlive the tensors pointing into
        // them.
        block->mappings            = std::move(mappings);
        for (const auto& [name, s] : group.states) {
            if (s->tensor->data != nullptr) block->states.push_back(s);
        }
        // Nothing was mapped for this group, so the block and its mappings are dropped here.
        if (block->states.empty()) continue;
        // The raw pointer stays valid after the move below, because the block itself is on the
        // heap and only its owner changes.
        made.push_back(block.get());
        params_blocks.push_back(std::move(block));
    }
    return true;
}

// Packs tensors into as few buffers as the chunk limit allows, in list order. If a later chunk
// fails, the earlier ones are already in `made`, and the caller frees them.
bool ModelManager::alloc_params_buffers(const StateList& states, std::vector<ParamsStorageBlock*>& made) {
    std::map<std::tuple<ggml_backend_buffer_type_t, ResidencyMode, uint64_t>, StateList> groups;
    for (TensorState* s : states) {
        if (s->tensor == nullptr) continue;
        ggml_backend_buffer_type_t buft = params_buffer_type_for(*s);
        if (buft == nullptr) return false;
        // Release works on whole blocks and requires on-demand mode for each tensor in them, so a
        // resident weight sharing a block would pin its on-demand neighbours. Keeping the mode in
        // the key prevents that.
        groups[{buft, s->mode, source_of(*s)}].push_back(s);
    }
    auto allocate = [&](ggml_backend_buffer_type_t buft, const StateList& chunk, uint64_t total) -> bool {
        // Tensors that need no bytes get no block and no address.
        if (total == 0 || chunk.empty()) return true;
        ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, total);
        if (buffer == nullptr) {
            LOG_ERROR("model manager alloc params backend buffer failed, size = %.2fMB", model_manager_mib(total));
            return false;
        }
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        const uint64_t alignment = ggml_backend_buffer_get_alignment(buffer);
        // Addresses below are rounded to this value, which has to be a non-zero power of two.
        GGML_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0);
        auto* base       = static_cast<char*>(ggml_backend_buffer_get_base(buffer));
        const auto start = reinterpret_cast<uintptr_t>(base);
        char* addr       = base + (round_up(start, alignment) - start);
        for (size_t i = 0; i < chunk.size(); ++i) {
            ggml_tensor* t = chunk[i]->tensor;
            if (ggml_backend_tensor_alloc(buffer, t, addr) != GGML_STATUS_SUCCESS) {
                LOG_ERROR("model manager failed to initialize params tensor '%s'", chunk[i]->name.c_str());
                // Tensors placed before the failure already point into this buffer. Their
                // locations are cleared before it is freed, and because no block was registered,
                // nothing else would clear them.
                for (size_t j = 0; j < i; ++j) clear_tensor_location(chunk[j]->tensor);
                clear_tensor_location(t);
                LOG_DEBUG("model manager releasing params backend buffer (%6.2f MB, %zu tensors, %s)",
                          model_manager_mib(ggml_backend_buffer_get_size(buffer)), i, memory_kind(buft));
                ggml_backend_buffer_free(buffer);
                return false;
            }
            // Steps by the same rounded size that the chunking loop adds to `total`. The two
            // calculations must stay in agreement, or tensors would run past the end of the
            // buffer.
            addr += round_up(ggml_backend_buffer_get_alloc_size(buffer, t), alignment);
        }
        auto block    = std::make_unique<ParamsStorageBlock>();
        block->buffer = buffer;
        block->states = chunk;
        made.push_back(block.get());
        params_blocks.push_back(std::move(block));
        return true;
    };
    for (const auto& [key, group] : groups) {
        ggml_backend_buffer_type_t buft = std::get<0>(key);
        const uint64_t limit            = chunk_limit(buft);
        const uint64_t alignment        = ggml_backend_buft_get_alignment(buft);
        StateList chunk;
        uint64_t total = 0;
        for (TensorState* s : group) {
            const uint64_t size = round_up(ggml_backend_buft_get_alloc_size(buft, s->tensor), alignment);
            // Closes the chunk before the tensor that would overflow it. With a limit of 1024 MiB
            // and sizes 600, 300 and 200, the first two fill a 900 MiB buffer and the third starts
            // a new one, since 1100 exceeds the limit. A tensor larger than the limit is still
            // accepted into an empty chunk and gets a buffer to itself.
            if (!chunk.empty() && limit != 0 && total + size > limit) {
                if (!allocate(buft, chunk, total)) return false;
                chunk.clear();
                total = 0;
            }
            chunk.push_back(s);
            total += size;
        }
        // Flushes the last, usually partly filled chunk.
        if (!allocate(buft, chunk, total)) return false;
    }
    return true;
}

// Fills tensors that already have storage. Joined tensors are handled one by one; the others are
// batched by source and version so that one loader call serves many names. A false return can
// leave some states marked loaded, which the caller undoes by erasing its blocks.
bool ModelManager::load_tensors(const StateList& states) {
    using Pass = std::map<std::string, StateList>;
    std::map<std::pair<uint64_t, SDVersion>, std::vector<Pass>> groups;
    for (TensorState* s : states) {
        if (s->sources.size() >= 2) {
            if (!load_tensor_parts(*s)) return false;
            continue;
        }
        std::vector<Pass>& passes = groups[{s->source_id, s->version}];
        Pass* target              = nullptr;
        for (Pass& pass : passes) {
            auto it = pass.find(s->name);
            // The loader writes one destination per name, so a pass holds a name with a single
            // type. If "w" is wanted as F16, F16 and Q8_0, the first pass holds both F16 copies
            // and a second pass reads it again as Q8_0.
            if (it == pass.end() || it->second.front()->tensor->type == s->tensor->type) {
                target = &pass;
                break;
            }
        }
        if (target == nullptr) target = &passes.emplace_back();
        (*target)[s->name].push_back(s);
    }
    for (const auto& [key, passes] : groups) {
        for (const Pass& pass : passes) {
            std::set<std::string> requested;
            for (const auto& entry : pass) requested.insert(entry.first);
            std::set<std::string> delivered;
            std::mutex delivered_mutex;
            // Points the loader at the first tensor waiting for this name. Names outside the pass
            // leave the destination untouched and do not stop the load.
            auto callback = [&](const TensorStorage& record, ggml_tensor** dst) {
                auto it = pass.find(record.name);
                if (it == pass.end()) return true;
                *dst = it->second.front()->tensor;
                // The delivered set is shared between callback calls, which may come from several
                // loader threads. The pass itself is just read, so it needs no lock.
                std::lock_guard<std::mutex> lock(delivered_mutex);
                delivered.insert(record.name);
                return true;
            };
            bool ok = key.first != 0 ? loader.load_file_tensors(key.first, key.second, callback, requested, use_mmap)
                                     : loader.load_tensors(callback, use_mmap, &requested, true);
            // A successful loader call is not enough: a requested name the source did not contain
            // would leave its tensor unfilled, so the two sets must match exactly.
            if (!ok || delivered != requested) return false;
            for (const auto& [name, list] : pass) {
                ggml_tensor* first = list.front()->tensor;
                for (TensorState* s : list) {
                    // The file was read once, into the first tensor; others with the same name and
                    // type are copied from it. The loaded flag follows the copy, so it is not set
                    // on a tensor still without data.
                    if (s->tensor != first) ggml_backend_tensor_copy(first, s->tensor);
                    s->loaded = true;
                }
            }
        }
    }
    return true;
}

// Builds one tensor from several file records by laying them end to end in the order of `sources`.
// Each part gets a temporary header whose data pointer is its slice of the destination, so the
// loader writes straight into place. For example, two F16 parts of 4096x320 take 2,621,440 bytes
// each and together fill a 4096x640 tensor of 5,242,880 bytes.
bool ModelManager::load_tensor_parts(TensorState& state) {
    ggml_init_params params{state.sources.size() * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return false;
    ggml_tensor* tensor   = state.tensor;
    const size_t size     = ggml_nbytes(tensor);
    const bool host       = tensor->buffer != nullptr && ggml_backend_buffer_is_host(tensor->buffer);
    // Memory the host cannot write directly needs a staging copy of the full tensor; host tensors
    // are filled in place.
    std::vector<char> tmp = host ? std::vector<char>() : std::vector<char>(size, 0);
    char* dst             = host ? static_cast<char*>(tensor->data) : tmp.data();
    std::map<std::string, ggml_tensor*> headers;
    std::set<std::string> requested;
    size_t offset = 0;
    bool ok       = true;
    for (const TensorStorage& part : state.sources) {
        ggml_tensor* h = ggml_new_tensor(ctx, tensor->type, part.n_dims, part.ne);
        // Checked before the header gets its address, so a part cannot write past the end. The
        // subtraction cannot wrap, because offset never exceeds size.
        if (ggml_nbytes(h) > size - offset) {
            ok = false;
            break;
        }
        h->data            = dst + offset;
        headers[part.name] = h;
        requested.insert(part.name);
        offset += ggml_nbytes(h);
    }
    // Parts that leave a gap at the end are rejected before anything is read.
    if (ok && offset != size) ok = false;
    if (ok) {
        std::set<std::string> delivered;
        std::mutex delivered_mutex;
        auto callback = [&](const TensorStorage& record, ggml_tensor** out) {
            auto it = headers.find(record.name);
            if (it == headers.end()) return true;
            *out = it->second;
            std::lock_guard<std::mutex> lock(delivered_mutex);
            delivered.insert(record.name);
            return true;
        };
        ok = state.source_id != 0
                 ? loader.load_file_tensors(state.source_id, state.version, callback, requested, use_mmap)
                 : loader.load_tensors(callback, use_mmap, &requested, false);
        ok = ok && delivered == requested;
    }
    // Frees the headers alone; the bytes they pointed at belong to the tensor or to the staging
    // vector.
    ggml_free(ctx);
    if (!ok) return false;
    // Uploads once, after all the parts have arrived, so a failed read does not touch the device
    // tensor.
    if (!host) ggml_backend_tensor_set(tensor, tmp.data(), 0, size);
    state.loaded = true;
    return true;
}

// Returns a block's memory and resets its tensors to the unloaded state, so the next load starts
// from the file. The block object stays in params_blocks; removing it is up to the caller.
void ModelManager::free_params_storage_block(ParamsStorageBlock& block) {
    // Merged adapters wrote into a private mapping: the loader must map the file afresh, or the
    // next load would see the merged data again.
    const bool dirty_mapping = block.buffer == nullptr && !block.mappings.empty() &&
                               std::any_of(block.states.begin(), block.states.end(),
                                           [](const TensorState* s) { return s->lora_version != -1; });
    if (dirty_mapping) loader.invalidate_file_data();
    if (block.buffer != nullptr) ggml_backend_buffer_free(block.buffer);
    block.buffer = nullptr;
    block.mappings.clear();
    for (TensorState* s : block.states) {
        if (s->tensor != nullptr) clear_tensor_location(s->tensor);
        // Rounding changed the tensor's type in place. The type must go back to F16 before a
        // reload, since sizes and the type to read are taken from the tensor.
        if (s->bf16_rounded) s->tensor->type = GGML_TYPE_F16;  // read as stored next time
        s->bf16_rounded = false;
        s->loaded       = false;
        // The merged adapter data went with the memory, so -1 marks the weights as unmerged again.
        s->lora_version = -1;
    }
    block.states.clear();
}

// Used to roll back a failed load. A pointer that is not in the list is ignored without being
// dereferenced.
void ModelManager::erase_params_storage_block(ParamsStorageBlock* block) {
    auto it = std::find_if(params_blocks.begin(), params_blocks.end(),
                           [block](const std::unique_ptr<ParamsStorageBlock>& b) { return b.get() == block; });
    if (it == params_blocks.end()) return;
    free_params_storage_block(**it);
    params_blocks.erase(it);
}

// Frees blocks that are no longer needed. A block goes as a whole or not at all: one tensor that
// is active, staged, resident, being prefetched or outside `states` keeps its neighbours in
// memory. A null `states` puts no limit on which tensors qualify, and `force` skips these checks,
// including the one for pending prefetches.
void ModelManager::release_params_storage_blocks(bool force, const StateSet* states) {
    struct Tally {
        uint64_t bytes = 0;
        size_t tensors = 0;
        size_t blocks  = 0;
    };
    std::map<ggml_backend_buffer_type_t, Tally> tally;
    // A pending prefetch still reads its weights' params.
    std::set<const TensorState*> prefetching;
    for (const auto& [owner, block] : prefetch_blocks) prefetching.insert(block->states.begin(), block->states.end());
    for (auto it = params_blocks.begin(); it != params_blocks.end();) {
        ParamsStorageBlock& block = **it;
        bool release              = force || block.states.empty();
        if (!release) {
            release = std::all_of(block.states.begin(), block.states.end(), [&](const TensorState* s) {
                return (states == nullptr || states->count(const_cast<TensorState*>(s)) != 0) && s->active == 0 &&
                       !s->staged && s->mode == ResidencyMode::OnDemand && prefetching.count(s) == 0;
            });
        }
        if (!release) {
            ++it;
            continue;
        }
        // Counted before the block is freed, because freeing clears both the buffer and the state
        // list.
        if (block.buffer != nullptr) {
            Tally& t = tally[ggml_backend_buffer_get_type(block.buffer)];
            t.bytes += ggml_backend_buffer_get_size(block.buffer);
            t.tensors += block.states.size();
            t.blocks += 1;
        }
        free_params_storage_block(block);
        // Erasing invalidates the iterator, so the loop continues from the one returned.
        it = params_blocks.erase(it);
    }
    for (const auto& [buft, t] : tally) {
        LOG_DEBUG("model manager released params backend buffers (%6.2f MB, %zu tensors, %zu blocks, %s) from %s",
                  model_manager_mib(t.bytes), t.tensors, t.blocks, memory_kind(buft), ggml_backend_buft_name(buft));
    }
}
