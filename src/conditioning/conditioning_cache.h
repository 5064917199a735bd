// ConditioningCache: the most recently used text conditionings of a drawing context, so that a
// prompt asked for again (the same negative prompt for every picture, the same prompt over several
// requests) is encoded once. Keys are owned copies of the conditioner parameters, reference lists
// included; two keys match when every text, scalar and list element is equal (tensor values with
// ordinary float equality, so a NaN never matches). Capacity 0 turns the cache off. An empty
// condition (a failed encode) is never stored; a conditioner exception passes through with
// nothing stored. No lock: used only by the thread holding the context.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <vector>

#include "conditioning/conditioner.h"

class ConditioningCache {
public:
    // A key that owns what the parameters' list pointers referred to.
    struct Key {
        ConditionerParams params;
        std::unique_ptr<std::vector<sd::Tensor<float>>> ref_images;
        std::unique_ptr<std::vector<RefMediaItem>> ref_media;

        explicit Key(const ConditionerParams& source);
        Key(const Key&)            = delete;
        Key& operator=(const Key&) = delete;
    };

    struct Entry {
        std::unique_ptr<Key> key;
        SDCondition value;
    };

    explicit ConditioningCache(size_t capacity = 4) : capacity_(capacity) {}

    // The stored condition for params (a copy), or the conditioner's result, stored when not empty.
    SDCondition get_or_compute(Conditioner& conditioner, int n_threads, const ConditionerParams& params);

    // Drops the least recently used entries beyond the new capacity.
    void set_capacity(size_t capacity);
    size_t capacity() const { return capacity_; }
    // Drops every entry; the capacity stays.
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }
    // Most recently used first.
    const std::list<Entry>& entries() const { return entries_; }

private:
    size_t capacity_;
    std::list<Entry> entries_;
};
