// Private header of qv, not installed.
// The one open-addressing hash table: slots in a GrowArray of the caller's memory policy (see
// grow_array.hpp), linear probing from a hash's low bits, never more than half full, so that
// every search ends at an empty slot, and no tombstones: erasing shifts the run behind the hole
// back. A slot holds the key or an index of the caller's records (which hold the key), so the
// caller says how a slot matches and what a slot's hash is; a slot of zero bytes is empty unless
// the caller says otherwise. Every search is bounded by the table's size all the same, so that a
// table that lost its empty slots (a fault of its user) answers "not found" rather than loop
// without end, under whatever lock its user holds. Knows nothing of the rest of qv.
//
// Locking: none; a table belongs to its caller.
#ifndef QV_INTERNAL_SUPPORT_OPEN_TABLE_HPP
#define QV_INTERNAL_SUPPORT_OPEN_TABLE_HPP

#include <cstddef>
#include <cstdint>

#include "support/grow_array.hpp"

namespace qv::detail {

template <class Slot>
struct ZeroIsEmpty {
    static bool empty(const Slot &slot) { return slot == Slot{}; }
};

// Gives nothing back by itself, as GrowArray; OwnedTable below releases.
template <class Slot, class Memory, class Empty = ZeroIsEmpty<Slot>>
class OpenTable {
  public:
    constexpr OpenTable() = default;

    // The slot that `matches` among those `hash` leads to, or the empty slot that ends the
    // search (where such a slot would go); null when the table has no slots or none is empty.
    template <class Matches>
    Slot *find(uint64_t hash, Matches matches) {
        const size_t count = slots_.size();
        if (count == 0) {
            return nullptr;
        }
        const size_t mask = count - 1;
        size_t at = static_cast<size_t>(hash) & mask;
        for (size_t probes = 0; probes < count; ++probes, at = (at + 1) & mask) {
            Slot &slot = slots_[at];
            if (Empty::empty(slot) || matches(slot)) {
                return &slot;
            }
        }
        return nullptr;
    }

    // The empty slot that ends the search from `hash`.
    Slot *find_empty(uint64_t hash) {
        return find(hash, [](const Slot &) { return false; });
    }

    // Room for one more slot in use: once that would fill more than half the slots, twice as many
    // (at least `least`, a power of two), each slot in use placed again by `hash_of(slot)`. False,
    // keeping the table as it was, when the memory is refused. Slots found before move.
    template <class HashOf>
    [[nodiscard]] bool make_room(HashOf hash_of, size_t least) {
        if ((used_ + 1) * 2 <= slots_.size()) {
            return true;
        }
        return place_again(slots_.size() * 2 > least ? slots_.size() * 2 : least, hash_of);
    }

    // Empties the table and makes it room for `records` slots in use (at least `least` slots).
    [[nodiscard]] bool reset(size_t records, size_t least) {
        size_t count = least;
        while (count < 2 * records) {
            count *= 2;
        }
        used_ = 0;
        return slots_.resize_zeroed(count);
    }

    // The empty slot find() gave now holds something.
    void filled() { ++used_; }

    // Empties `slot` (one find() gave, in use), moving back the slots whose search passed it.
    template <class HashOf>
    void erase(Slot *slot, HashOf hash_of) {
        const size_t count = slots_.size();
        const size_t mask = count - 1;
        size_t hole = static_cast<size_t>(slot - slots_.data());
        for (size_t next = (hole + 1) & mask, probes = 1;
             !Empty::empty(slots_[next]) && probes < count; next = (next + 1) & mask, ++probes) {
            const size_t home = static_cast<size_t>(hash_of(slots_[next])) & mask;
            // The slot at `next` may fill the hole unless its home lies cyclically in (hole, next].
            if (((next - home) & mask) >= ((next - hole) & mask)) {
                slots_[hole] = slots_[next];
                hole = next;
            }
        }
        slots_[hole] = Slot{};
        --used_;
    }

    void release() {
        slots_.release();
        used_ = 0;
    }

    [[nodiscard]] size_t used() const { return used_; }
    [[nodiscard]] size_t slot_count() const { return slots_.size(); }
    [[nodiscard]] size_t mapped_bytes() const { return slots_.mapped_bytes(); }

  private:
    template <class HashOf>
    bool place_again(size_t count, HashOf hash_of) {
        GrowArray<Slot, Memory> old = slots_;
        GrowArray<Slot, Memory> grown;
        if (!grown.resize_zeroed(count)) {
            return false;
        }
        slots_ = grown;
        for (const Slot &slot : old) {
            if (!Empty::empty(slot)) {
                *find_empty(hash_of(slot)) = slot;
            }
        }
        old.release();
        return true;
    }

    GrowArray<Slot, Memory> slots_;
    size_t used_ = 0;
};

template <class Slot, class Memory, class Empty = ZeroIsEmpty<Slot>>
class OwnedTable : public OpenTable<Slot, Memory, Empty> {
  public:
    OwnedTable() = default;
    ~OwnedTable() { this->release(); }
    OwnedTable(const OwnedTable &) = delete;
    OwnedTable &operator=(const OwnedTable &) = delete;
};

} // namespace qv::detail

#endif
