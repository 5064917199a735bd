/*
 * Stages the weights of a graph that runs segment by segment. The constructor resolves each plan
 * segment to a list of distinct parameter tensors, and the later calls address those lists by
 * segment index. For each segment, segment_start adopts a matching prefetched batch and pins the
 * weights, and segment_end must release them before the next start. In between, enqueue_next may
 * load the missing weights of the next segment that has parameters. The manager is held weakly and
 * locked anew in each call, so every method also has a path for a manager that is gone.
 */
#include "core/graph/segment_weight_pipeline.h"

#include <algorithm>
#include <unordered_set>

namespace sd {

SegmentWeightPipeline::SegmentWeightPipeline(const std::shared_ptr<DeviceResidencyManager>& manager,
                                             ggml_backend_t backend, uint64_t owner, ggml_cgraph* graph,
                                             const ggml_graph_cut::Plan& plan,
                                             const std::unordered_set<const ggml_tensor*>& params, bool prefetch)
    : manager_(manager), backend_(backend), owner_(owner), prefetch_enabled_(manager != nullptr && prefetch) {
    for (const ggml_graph_cut::Segment& segment : plan.segments) {
        TensorList list;
        for (ggml_tensor* t : ggml_graph_cut::param_tensors(graph, segment)) {
            // A view resolves to the parameter it was cut from by following view_src; a tensor
            // with no parameter on that chain is skipped.
            ggml_tensor* p = t;
            while (p != nullptr && params.count(p) == 0) p = p->view_src;
            if (p == nullptr) continue;
            // Two views of one weight give a single entry, in order of first use.
            if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
        }
        // Empty lists are stored too, so that list positions stay equal to segment indices.
        segment_params_.push_back(std::move(list));
    }
}

// Pins left by a segment whose segment_end did not run are released here, along with a batch that
// was not activated.
SegmentWeightPipeline::~SegmentWeightPipeline() {
    auto manager = manager_.lock();
    if (manager) manager->release_compute_backend_params(pinned_params_);
    pinned_params_.clear();
    if (manager) manager->clear_prefetched_params(owner_);
    prefetched_.clear();
    prefetched_segment_ = kNone;
}

size_t SegmentWeightPipeline::next_parameter_segment(size_t index) const {
    // An index of kNone wraps to 0, so the search then begins at the first segment. With list
    // sizes 2, 0, 3, index 0 gives 2 and index 2 gives kNone.
    for (size_t j = index + 1; j < segment_params_.size(); ++j) {
        if (!segment_params_[j].empty()) return j;
    }
    return kNone;
}

// Copies the lists last segment first: three segments give 2, 1, 0. The segment being served is in
// there as well, which is why callers pass a separate protected list.
std::vector<SegmentWeightPipeline::TensorList> SegmentWeightPipeline::preferred_eviction_order() const {
    return std::vector<TensorList>(segment_params_.rbegin(), segment_params_.rend());
}

void SegmentWeightPipeline::activate(size_t index) {
    // A batch meant for another segment stays untouched.
    if (!prefetch_enabled_ || prefetched_segment_ != index) return;
    auto manager = manager_.lock();
    if (manager && manager->activate_prefetched_params(owner_, prefetched_)) {
        prefetched_.clear();
        prefetched_segment_ = kNone;
        return;
    }
    // Activation failed or the manager is gone: the batch is dropped and prefetching stays off for
    // the life of this object. segment_start then goes on to prepare the weights itself.
    if (manager) manager->clear_prefetched_params(owner_);
    prefetched_.clear();
    prefetched_segment_ = kNone;
    prefetch_enabled_   = false;
}

bool SegmentWeightPipeline::segment_start(size_t index, const std::function<bool()>& check) {
    GGML_ASSERT(pinned_params_.empty());
    activate(index);
    // The check runs after activation and before anything is pinned, so a refusal leaves
    // pinned_params_ empty.
    if (!check()) return false;
    const TensorList empty;
    const TensorList& params = index < segment_params_.size() ? segment_params_[index] : empty;
    auto manager             = manager_.lock();
    // Without a manager only a segment that has no parameters can run.
    if (!manager) return params.empty();
    if (!manager->prepare_params(params)) return false;
    // Recorded only after success, so a failed start leaves segment_end nothing to release.
    pinned_params_ = params;
    return true;
}

void SegmentWeightPipeline::segment_end() {
    if (auto manager = manager_.lock()) manager->release_compute_backend_params(pinned_params_);
    pinned_params_.clear();
}

bool SegmentWeightPipeline::ensure_segment_capacity(size_t index, const std::vector<DeviceMemoryRequest>& requests) {
    if (index >= segment_params_.size()) return false;
    const TensorList& params = segment_params_[index];
    auto manager             = manager_.lock();
    if (!manager) return params.empty();
    TensorList protected_tensors = params;
    // The prefetched batch is protected too, since making room for this segment must not cost the
    // next one its weights.
    protected_tensors.insert(protected_tensors.end(), prefetched_.begin(), prefetched_.end());
    bool ok = true;
    // Stops at the first request that cannot be met; an empty request list succeeds.
    for (const DeviceMemoryRequest& request : requests) {
        ok = manager->ensure_compute_backend_capacity(request, params, preferred_eviction_order(), protected_tensors);
        if (!ok) break;
    }
    return ok;
}

void SegmentWeightPipeline::enqueue_next(size_t index, const DeviceMemoryRequest& request) {
    // One batch at a time: a new one waits until the previous is activated or cleared.
    if (!prefetch_enabled_ || !prefetched_.empty()) return;
    const size_t j = next_parameter_segment(index);
    if (j == kNone) return;
    const TensorList& current = index < segment_params_.size() ? segment_params_[index] : TensorList();
    // Weights shared with the current segment are left out: if it uses A and B and the next uses B
    // and C, only C is fetched.
    TensorList fresh;
    for (ggml_tensor* t : segment_params_[j]) {
        if (std::find(current.begin(), current.end(), t) == current.end()) fresh.push_back(t);
    }
    if (fresh.empty()) return;
    auto manager = manager_.lock();
    if (!manager) {
        disable();
        return;
    }
    const auto [prefetchable, bytes] = manager->inspect_compute_backend_params(fresh);
    // Nothing to move is no failure, so this test comes first and leaves prefetching enabled.
    if (bytes == 0) return;
    if (!prefetchable) {
        disable();
        return;
    }
    DeviceMemoryRequest copy = request;
    copy.backend             = backend_;
    copy.owner               = owner_;
    TensorList protected_tensors = current;
    protected_tensors.insert(protected_tensors.end(), fresh.begin(), fresh.end());
    if (!manager->ensure_compute_backend_capacity(copy, fresh, preferred_eviction_order(), protected_tensors)) {
        disable();
        return;
    }
    // Status 0 records the batch under the segment index that activate compares; 1 records nothing
    // but allows a later attempt; other values turn prefetching off.
    const int status = manager->prefetch_params(owner_, fresh);
    if (status == 0) {
        prefetched_         = std::move(fresh);
        prefetched_segment_ = j;
    } else if (status != 1) {
        disable();
    }
}

void SegmentWeightPipeline::disable() {
    clear();
    prefetch_enabled_ = false;
}

// Drops the batch but keeps prefetching enabled and the pins in place, unlike disable.
void SegmentWeightPipeline::clear() {
    if (auto manager = manager_.lock()) manager->clear_prefetched_params(owner_);
    prefetched_.clear();
    prefetched_segment_ = kNone;
}

}  // namespace sd
