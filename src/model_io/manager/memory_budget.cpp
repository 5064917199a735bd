// Device memory accounting and eviction: the weights this manager holds on a device, the compute
// workspaces runners report, the capacity check against device memory and budgets, and making
// room by reclaiming other runners' workspaces and evicting idle weights (preferred groups first,
// then least recently used).
#include <algorithm>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "model_io/manager/model_manager.h"

namespace {

// All-ones means "no limit". It matches the defaults of the available fields in `Capacity`, so a
// limit that is never set cannot make `fits()` fail.
constexpr uint64_t kUnlimited = UINT64_MAX;

// Sums stop at the maximum instead of wrapping round. A wrapped sum would turn a huge need into a
// small one that seems to fit.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > kUnlimited - b ? kUnlimited : a + b; }
// Unsigned subtraction that stops at zero: 3 minus 5 gives 0, so a budget already overspent reads
// as nothing left.
uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// Rounds up to a multiple of the alignment: 100 with alignment 32 gives 131 / 32 = 4, times 32 =
// 128. Alignment 0 leaves the size alone and avoids a division by zero.
uint64_t round_up(uint64_t size, uint64_t alignment) {
    return alignment == 0 ? size : add_saturating(size, alignment - 1) / alignment * alignment;
}

// When a weight is stored on the back end that computes with it, the loaded copy is the one graphs
// use. Otherwise it needs a staged copy, and being loaded on the params side is not enough.
bool resident_for_compute(const ModelManager::TensorState& s) {
    return s.compute_backend == s.params_backend ? s.loaded : s.staged;
}

}  // namespace

// A report replaces the previous one for the same owner and back end; it does not add to it.
// Reporting 300 and then 200 bytes leaves 200, and reporting 0 removes the entry. Owner 0 is not
// tracked.
void ModelManager::update_runtime_residency(uint64_t owner, ggml_backend_t backend, uint64_t bytes) {
    if (owner == 0) return;
    if (backend != nullptr && bytes > 0) {
        runtime_residency[{owner, backend}] = {backend, bytes};
    } else {
        runtime_residency.erase({owner, backend});
    }
}

// Entries are matched by device, not by back end handle, so two back ends opened on one device
// count against the same memory. The owner's own share is left out because callers account for it
// separately.
uint64_t ModelManager::other_runtime_resident_bytes(uint64_t owner, ggml_backend_t backend) const {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (device == nullptr) return 0;
    uint64_t total = 0;
    for (const auto& [key, value] : runtime_residency) {
        if (key.first == owner || value.first == nullptr || ggml_backend_get_device(value.first) != device) continue;
        total = add_saturating(total, value.second);
    }
    return total;
}

void ModelManager::set_workspace_reclaimer(uint64_t owner, std::function<bool()> reclaimer) {
    // An entry here also makes `is_executing()` true, whatever the function holds, so the loader
    // and the adapter list cannot be changed until `remove_runtime_owner` erases it.
    workspace_reclaimers[owner] = std::move(reclaimer);
}

void ModelManager::remove_runtime_owner(uint64_t owner) {
    workspace_reclaimers.erase(owner);
    for (auto it = runtime_residency.begin(); it != runtime_residency.end();) {
        // `erase` returns the next valid iterator, which keeps the loop going after an entry is
        // removed.
        it = it->first.first == owner ? runtime_residency.erase(it) : std::next(it);
    }
}

// Adds up whole buffer sizes over the loader's device mappings, params blocks, staging blocks and
// prefetch chunks. A kind of storage added to the manager must be counted here too, or the
// capacity checks will overestimate the free room.
uint64_t ModelManager::compute_backend_resident_bytes(ggml_backend_t backend) const {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (device == nullptr) return 0;
    std::set<ggml_backend_buffer_t> seen;
    uint64_t total = 0;
    auto count     = [&](ggml_backend_buffer_t buffer) {
        // The same buffer can be reached by more than one route, for instance through the loader's
        // mappings and a params block, so `seen` lets it count once. Host buffers take no device
        // memory.
        if (buffer == nullptr || ggml_backend_buffer_is_host(buffer) || !seen.insert(buffer).second) return;
        ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(buffer);
        bool on_device                  = false;
        auto split                      = split_devices.find(buft);
        if (split != split_devices.end()) {
            // A split buffer type covers several devices, and the full buffer size is charged to
            // each of them. A 6 GB buffer split over two devices counts as 6 GB on both, which is
            // an upper bound for either one.
            for (const auto& [b, budget] : split->second) on_device = on_device || (b && ggml_backend_get_device(b) == device);
        } else {
            on_device = ggml_backend_buft_get_device(buft) == device;
        }
        if (on_device) total = add_saturating(total, ggml_backend_buffer_get_size(buffer));
    };
    for (ggml_backend_buffer_t b : loader.get_device_mmap_buffers()) count(b);
    for (const auto& block : params_blocks) {
        count(block->buffer);
        for (const auto& mapping : block->mappings) count(mapping.second.get());
    }
    for (const auto& block : staging_blocks) count(block->buffer);
    for (const auto& [owner, block] : prefetch_blocks) {
        for (const auto& chunk : block->chunks) count(chunk->buffer);
    }
    return total;
}

uint64_t ModelManager::compute_backend_alloc_size(const StateList& states, bool skip_resident) const {
    std::set<const TensorState*> seen;
    uint64_t total = 0;
    for (const TensorState* s : states) {
        if (s->tensor == nullptr || !seen.insert(s).second) continue;
        // With `skip_resident` the result is only what still has to be allocated: weights already
        // usable for compute, ignored ones and optional missing ones add nothing.
        if (skip_resident && (resident_for_compute(*s) || should_ignore(*s) || is_optional_missing_tensor(s->name))) continue;
        ggml_backend_buffer_type_t buft = nullptr;
        // The buffer type follows where the new memory would go: params storage when both back
        // ends are the same, otherwise a staging buffer of the split type if the weight has one,
        // or else the compute back end's default type.
        if (s->compute_backend == s->params_backend) {
            buft = s->params_backend != nullptr ? params_buffer_type_for(*s) : nullptr;
        } else {
            buft = split_buffer_type_for(*s);
            if (buft == nullptr && s->compute_backend != nullptr) buft = ggml_backend_get_default_buffer_type(s->compute_backend);
        }
        if (buft == nullptr) continue;
        // Each tensor is rounded up on its own, as tensors start at aligned offsets within a
        // buffer. With alignment 256, a 1000-byte tensor counts as 1024.
        total = add_saturating(total, round_up(ggml_backend_buft_get_alloc_size(buft, s->tensor),
                                               ggml_backend_buft_get_alignment(buft)));
    }
    return total;
}

uint64_t ModelManager::device_available_bytes(ggml_backend_t backend, uint64_t owner, uint64_t held, bool verbose) const {
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device == nullptr) return kUnlimited;
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    const uint64_t weights = compute_backend_resident_bytes(backend);
    const uint64_t others  = other_runtime_resident_bytes(owner, backend);
    const uint64_t used    = add_saturating(add_saturating(weights, others), held);
    if (verbose) {
        LOG_WARN("model manager memory on %s: reported free %.2f MB / total %.2f MB, tracked weights %.2f MB / other "
                 "runtime %.2f MB / current runtime %.2f MB",
                 ggml_backend_name(backend), model_manager_mib(free), model_manager_mib(total),
                 model_manager_mib(weights), model_manager_mib(others), model_manager_mib(held));
    }
    // A device that reports neither figure gives nothing to check against, so it counts as
    // unlimited and only budgets can refuse a request.
    if (free == 0 && total == 0) return kUnlimited;
    if (total != 0 && total < free && sd_backend_is(backend, "Vulkan")) return 0;
    if (total == 0) return free;
    // Takes the stricter of the reported free memory and the total less what is tracked here. With
    // 8 GB total, 7 GB reported free and 2 GB tracked, the answer is 6 GB.
    return std::min<uint64_t>(free, sub_floor(total, used));
}

ModelManager::Capacity ModelManager::check_capacity(const DeviceMemoryRequest& request, const StateList& states,
                                                    bool verbose) const {
    Capacity c;
    // The default `Capacity` needs nothing and has no limits, so requests for the CPU or for no
    // back end fit.
    if (request.backend == nullptr || sd_backend_is_cpu(request.backend)) return c;
    const uint64_t bytes = compute_backend_alloc_size(states, true);
    // The device need carries the 512 MiB margin and the budget need does not. The caller's
    // resident workspace is added to the budget need, but on the device side it goes in as held
    // memory. With 1000 MiB of weights, 300 requested and 200 resident, the needs are 1812 and
    // 1500 MiB.
    c.device_need        = add_saturating(add_saturating(bytes, request.bytes), kDeviceMargin);
    c.budget_need        = add_saturating(bytes, add_saturating(request.bytes, request.resident_bytes));
    c.device_available   = device_available_bytes(request.backend, request.owner, request.resident_bytes, verbose);
    auto budget_left     = [&](ggml_backend_t backend, uint64_t budget) {
        // The requester's own workspace is not subtracted here, because `budget_need` already
        // includes it; doing both would charge it twice.
        const uint64_t used = add_saturating(compute_backend_resident_bytes(backend),
                                             other_runtime_resident_bytes(request.owner, backend));
        return sub_floor(budget, used);
    };
    if (request.limit != 0) c.budget_available = budget_left(request.backend, request.limit);

    std::map<ggml_backend_t, uint64_t> split;
    for (const TensorState* s : states) {
        ggml_backend_buffer_type_t buft = split_buffer_type_for(*s);
        if (buft == nullptr) continue;
        auto it = split_devices.find(buft);
        if (it == split_devices.end()) continue;
        for (const auto& [backend, budget] : it->second) {
            auto found = split.find(backend);
            if (found == split.end()) {
                // Keeps the smallest non-zero budget for each back end, with 0 meaning none was
                // set. Budgets 0, 6 GB and 4 GB in turn give 0, then 6 GB, then 4 GB, and a later
                // 0 changes nothing.
                split[backend] = budget;
            } else if (budget != 0 && (found->second == 0 || budget < found->second)) {
                found->second = budget;
            }
        }
    }
    for (const auto& [backend, budget] : split) {
        if (backend == nullptr) continue;
        // The tightest device decides: the whole need is compared with the smallest availability
        // among the main and split devices.
        c.device_available = std::min(c.device_available, device_available_bytes(backend, request.owner, 0, verbose));
        if (budget != 0) c.budget_available = std::min(c.budget_available, budget_left(backend, budget));
    }
    return c;
}

bool ModelManager::fits_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& tensors) const {
    StateList states;
    // A false answer can therefore also mean that a tensor could not be resolved, not only that
    // memory is short.
    if (!resolve_required_tensor_states(tensors, states, request.backend)) return false;
    return check_capacity(request, states, false).fits();
}

bool ModelManager::evictable(const TensorState& s, ggml_backend_t backend, const StateSet& protected_states) const {
    // A weight in use, a protected one or one computed on another back end must stay, since
    // freeing it would break a caller or gain nothing here.
    if (s.compute_backend != backend || s.active >= 1 || protected_states.count(const_cast<TensorState*>(&s)) != 0) {
        return false;
    }
    // A staged copy can go in either mode because the params side still holds the data. A weight
    // stored where it is computed has no second copy, so only an `OnDemand` one may be dropped and
    // read again later.
    if (s.compute_backend != s.params_backend) return s.staged;
    return s.mode == ResidencyMode::OnDemand && s.loaded;
}

bool ModelManager::ensure_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& needed,
                                                   const std::vector<TensorList>& eviction_groups,
                                                   const TensorList& protected_tensors) {
    StateList states;
    if (!resolve_required_tensor_states(needed, states, request.backend)) return false;
    if (request.backend == nullptr) {
        LOG_ERROR("model manager cannot reclaim memory for a null compute backend");
        return false;
    }
    if (sd_backend_is_cpu(request.backend)) return true;
    auto fits = [&]() { return check_capacity(request, states, false).fits(); };
    // Memory is given back in steps, and the capacity is measured again after each one, so no more
    // is dropped than needed: other runners' workspaces first, then the preferred groups in the
    // caller's order, then the remaining weights by age.
    if (fits()) return true;

    // Owners are collected first: a reclaimer may report its new residency through this manager.
    std::vector<uint64_t> owners;
    for (const auto& entry : workspace_reclaimers) owners.push_back(entry.first);
    for (uint64_t owner : owners) {
        // The entry is looked up again because an earlier reclaimer may have removed it. The
        // function is then copied, so it stays alive even if its own call changes the map.
        auto it = workspace_reclaimers.find(owner);
        if (owner == request.owner || it == workspace_reclaimers.end() || !it->second) continue;
        std::function<bool()> reclaimer = it->second;
        reclaimer();
        if (fits()) return true;
    }

    StateList protected_list;
    if (!resolve_required_tensor_states(protected_tensors, protected_list, nullptr)) return false;
    StateSet protected_states(protected_list.begin(), protected_list.end());
    // Weights being copied ahead by a prefetch are protected as well, as their data is still being
    // read or is about to be used.
    for (const auto& [owner, block] : prefetch_blocks) protected_states.insert(block->states.begin(), block->states.end());
    StateSet eviction;
    auto release = [&]() {
        // The same set is passed each time and only grows. Storage is given back in whole blocks,
        // so weights chosen in an earlier step can still count towards releasing a block later.
        release_compute_staging_blocks(false, &eviction);
        release_params_storage_blocks(false, &eviction);
    };
    for (const TensorList& group : eviction_groups) {
        StateList group_states;
        if (!resolve_required_tensor_states(group, group_states, nullptr)) return false;
        for (TensorState* s : group_states) {
            if (evictable(*s, request.backend, protected_states)) eviction.insert(s);
        }
        release();
        if (fits()) return true;
    }

    StateList rest;
    for (const auto& s : tensor_states) {
        if (eviction.count(s.get()) == 0) rest.push_back(s.get());
    }
    // `last_use` starts at the maximum value, so a weight not yet stamped sorts as the newest and
    // goes last. The stable sort keeps equal stamps in the order of `tensor_states`.
    std::stable_sort(rest.begin(), rest.end(),
                     [](const TensorState* a, const TensorState* b) { return a->last_use < b->last_use; });
    for (TensorState* s : rest) {
        // Checked at this point and not before the sort, so weights already released or not
        // eligible add no pointless release pass.
        if (!evictable(*s, request.backend, protected_states)) continue;
        eviction.insert(s);
        release();
        if (fits()) return true;
    }

    // The last check repeats the sums with verbose on, so the per-device figures are logged just
    // before the refusal.
    const Capacity c = check_capacity(request, states, true);
    const std::string device_text = c.device_available == kUnlimited
                                        ? std::string("unknown")
                                        : sd_format("%.2f MB", model_manager_mib(c.device_available));
    const std::string budget_text = c.budget_available == kUnlimited
                                        ? std::string("unlimited")
                                        : sd_format("%.2f MB", model_manager_mib(c.budget_available));
    LOG_WARN("model manager cannot make enough memory available on %s: need %.2f MB device / %.2f MB budget, available "
             "%s device / %s budget",
             ggml_backend_name(request.backend), model_manager_mib(c.device_need), model_manager_mib(c.budget_need),
             device_text.c_str(), budget_text.c_str());
    return false;
}
