// OrderedMap: a map that iterates in first-insertion order, with a hash index for lookup.
// Replacing the value of an existing key keeps the key at its first position.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

template <typename K, typename V, typename Hash = std::hash<K>>
class OrderedMap {
public:
    using value_type     = std::pair<const K, V>;
    using list_type      = std::list<value_type>;
    using iterator       = typename list_type::iterator;
    using const_iterator = typename list_type::const_iterator;

    OrderedMap() { index_.max_load_factor(1.0f); }
    OrderedMap(const OrderedMap& other) : list_(other.list_) { rebuild_index(); }
    OrderedMap(OrderedMap&& other) noexcept = default;
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            OrderedMap copy(other);
            swap(copy);
        }
        return *this;
    }
    OrderedMap& operator=(OrderedMap&& other) noexcept = default;

    void swap(OrderedMap& other) noexcept {
        list_.swap(other.list_);
        index_.swap(other.index_);
    }

    iterator begin() { return list_.begin(); }
    iterator end() { return list_.end(); }
    const_iterator begin() const { return list_.begin(); }
    const_iterator end() const { return list_.end(); }
    size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }

    iterator find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? list_.end() : it->second;
    }
    const_iterator find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? list_.cend() : const_iterator(it->second);
    }
    bool contains(const K& key) const { return index_.count(key) != 0; }

    V& operator[](const K& key) {
        auto it = index_.find(key);
        if (it != index_.end()) return it->second->second;
        list_.emplace_back(key, V{});
        auto pos = std::prev(list_.end());
        index_.emplace(key, pos);
        return pos->second;
    }

    // Appends when the key is absent; an existing key keeps its value and place.
    std::pair<iterator, bool> insert(const value_type& kv) {
        auto it = index_.find(kv.first);
        if (it != index_.end()) return {it->second, false};
        list_.push_back(kv);
        auto pos = std::prev(list_.end());
        index_.emplace(kv.first, pos);
        return {pos, true};
    }

    void clear() {
        list_.clear();
        index_.clear();
    }

    // Moves every element of `other` to the end of this map in constant list time;
    // keys already present here are dropped from `other` first.
    void splice(OrderedMap& other) {
        for (auto it = other.list_.begin(); it != other.list_.end();) {
            if (index_.count(it->first)) {
                other.index_.erase(it->first);
                it = other.list_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = other.list_.begin(); it != other.list_.end(); ++it) index_.emplace(it->first, it);
        list_.splice(list_.end(), other.list_);
        other.index_.clear();
    }

private:
    void rebuild_index() {
        index_.clear();
        index_.max_load_factor(1.0f);
        index_.reserve(list_.size());
        for (auto it = list_.begin(); it != list_.end(); ++it) index_.emplace(it->first, it);
    }

    list_type list_;
    std::unordered_map<K, iterator, Hash> index_;
};
