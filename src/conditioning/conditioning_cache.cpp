/*
 * Searches a list ordered by last use for equal parameters and runs the conditioner only on a
 * miss, evicting from the back.
 */
#include "conditioning/conditioning_cache.h"

#include "core/base/log.h"

ConditioningCache::Key::Key(const ConditionerParams& source) : params(source) {
    if (source.ref_images != nullptr) {
        // The copied params still point at the caller's list; repointing them at the owned copy
        // keeps the key valid after that list is gone.
        ref_images        = std::make_unique<std::vector<sd::Tensor<float>>>(*source.ref_images);
        params.ref_images = ref_images.get();
    }
    if (source.ref_media != nullptr) {
        ref_media        = std::make_unique<std::vector<RefMediaItem>>(*source.ref_media);
        params.ref_media = ref_media.get();
    }
}

SDCondition ConditioningCache::get_or_compute(Conditioner& conditioner, int n_threads,
                                              const ConditionerParams& params) {
    if (capacity_ == 0) return conditioner.get_learned_condition(n_threads, params);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key->params == params) {
            // Relinks the node at the front without copying its tensors, so the back stays the
            // least recently used.
            entries_.splice(entries_.begin(), entries_, it);
            LOG_INFO("conditioning cache hit");
            return entries_.front().value;
        }
    }
    SDCondition condition = conditioner.get_learned_condition(n_threads, params);
    // Returning before the eviction loop keeps a failed encode from pushing out a stored entry.
    if (condition.empty()) return condition;
    while (entries_.size() >= capacity_) entries_.pop_back();
    entries_.push_front(Entry{std::make_unique<Key>(params), condition});
    LOG_DEBUG("conditioning cache stored (%zu/%zu)", entries_.size(), capacity_);
    return condition;
}

void ConditioningCache::set_capacity(size_t capacity) {
    capacity_ = capacity;
    while (entries_.size() > capacity_) entries_.pop_back();
}
