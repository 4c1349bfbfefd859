#pragma once
// A table keyed by connection id, looked up for every message a connection sends. Ids are handed out
// in rising order, so an id's own low bits place it: the entries live in one array (open addressing,
// linear probing) and a lookup reads one slot where a node-based map reads two or three scattered
// ones. Insertion may move entries: hold no reference or iterator across an insertion, nor an
// iterator across an erase. Iteration order is unspecified.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tazu {

template <typename T> class IdMap {
    struct Slot {
        std::optional<std::pair<std::int64_t, T>> entry;
    };

public:
    using value_type = std::pair<std::int64_t, T>;

    template <typename SlotIt, typename Value> class Iter {
    public:
        Iter(SlotIt at, SlotIt end) : at_(at), end_(end) { skipEmpty(); }
        Value& operator*() const { return *at_->entry; }
        Value* operator->() const { return &*at_->entry; }
        Iter& operator++()
        {
            ++at_;
            skipEmpty();
            return *this;
        }
        bool operator==(const Iter& other) const { return at_ == other.at_; }

    private:
        friend class IdMap;
        void skipEmpty()
        {
            while (at_ != end_ && !at_->entry) {
                ++at_;
            }
        }
        SlotIt at_, end_;
    };
    using iterator = Iter<typename std::vector<Slot>::iterator, value_type>;
    using const_iterator = Iter<typename std::vector<Slot>::const_iterator, const value_type>;

    iterator begin() { return {slots_.begin(), slots_.end()}; }
    iterator end() { return {slots_.end(), slots_.end()}; }
    const_iterator begin() const { return {slots_.begin(), slots_.end()}; }
    const_iterator end() const { return {slots_.end(), slots_.end()}; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    iterator find(std::int64_t id) { return at(indexOf(id)); }
    const_iterator find(std::int64_t id) const { return at(indexOf(id)); }
    std::size_t count(std::int64_t id) const { return indexOf(id) ? 1 : 0; }

    T& at(std::int64_t id)
    {
        auto it = find(id);
        if (it == end()) {
            throw std::out_of_range("no entry for the id");
        }
        return it->second;
    }

    // The entry for id, made with T's default value when there is none.
    T& operator[](std::int64_t id)
    {
        if (auto index = indexOf(id)) {
            return slots_[*index].entry->second;
        }
        if ((size_ + 1) * 2 > slots_.size()) {
            grow();
        }
        std::size_t i = home(id);
        while (slots_[i].entry) {
            i = next(i);
        }
        slots_[i].entry.emplace(id, T{});
        ++size_;
        return slots_[i].entry->second;
    }

    std::pair<iterator, bool> emplace(std::int64_t id, T value)
    {
        bool added = !count(id);
        if (added) {
            (*this)[id] = std::move(value);
        }
        return {find(id), added};
    }

    std::size_t erase(std::int64_t id)
    {
        auto index = indexOf(id);
        if (!index) {
            return 0;
        }
        removeAt(*index);
        return 1;
    }
    void erase(iterator it) { removeAt(static_cast<std::size_t>(it.at_ - slots_.begin())); }

    void clear()
    {
        for (auto& slot : slots_) {
            slot.entry.reset();
        }
        size_ = 0;
    }

private:
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(std::int64_t id) const { return static_cast<std::size_t>(id) & mask(); }
    std::size_t next(std::size_t i) const { return (i + 1) & mask(); }

    std::optional<std::size_t> indexOf(std::int64_t id) const
    {
        if (slots_.empty()) {
            return std::nullopt;
        }
        for (std::size_t i = home(id); slots_[i].entry; i = next(i)) {
            if (slots_[i].entry->first == id) {
                return i;
            }
        }
        return std::nullopt;
    }

    iterator at(std::optional<std::size_t> index)
    {
        return index ? iterator{slots_.begin() + static_cast<std::ptrdiff_t>(*index), slots_.end()} : end();
    }
    const_iterator at(std::optional<std::size_t> index) const
    {
        return index ? const_iterator{slots_.begin() + static_cast<std::ptrdiff_t>(*index), slots_.end()} : end();
    }

    void grow()
    {
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        for (auto& slot : old) {
            if (slot.entry) {
                std::size_t i = home(slot.entry->first);
                while (slots_[i].entry) {
                    i = next(i);
                }
                slots_[i].entry = std::move(slot.entry);
            }
        }
    }

    // Linear probing without markers: the entries after the gap that could sit in it move back, so
    // every entry stays reachable from its home slot.
    void removeAt(std::size_t gap)
    {
        slots_[gap].entry.reset();
        --size_;
        for (std::size_t i = next(gap); slots_[i].entry; i = next(i)) {
            std::size_t want = home(slots_[i].entry->first);
            bool gapOnTheWay = (gap <= i) ? (want <= gap || want > i) : (want <= gap && want > i);
            if (gapOnTheWay) {
                slots_[gap].entry = std::move(slots_[i].entry);
                slots_[i].entry.reset();
                gap = i;
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

} // namespace tazu
