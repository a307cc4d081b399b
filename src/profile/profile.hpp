// Private header of qv, not installed.
// The heap profile kept as the program runs (QV_PROFILE): the hooks the manager calls at every
// counted link and unlink, one predictable branch when profiling is off. What is kept per call
// stack, or per call site where a block has none, is read back by the writers (profile/write.cpp)
// through profile/tables.hpp; profile/write.hpp writes the files.
//
// Locking: every hook and every ProfileAside runs under the manager's lock, which guards all of
// the profile's state; the profile takes no lock of its own and calls nothing foreign.
#ifndef QV_INTERNAL_PROFILE_PROFILE_HPP
#define QV_INTERNAL_PROFILE_PROFILE_HPP

#include <cstdint>

#include "qv_memory.h"
#include "stacks/depot.hpp"

namespace qv::detail {

// Unknown until the first counted link has read the settings, then on or off for good.
enum class ProfileState : uint8_t { unknown, off, on };
extern constinit ProfileState profile_state; // guarded by the manager mutex

// Set aside links and unlinks: counted ones are left to a ProfileAside while one lives.
extern constinit int32_t profile_aside; // guarded by the manager mutex

void profile_link_slow(const QvMemoryEntry *entry, StackId stack);
void profile_unlink_slow(const QvMemoryEntry *entry, StackId stack);

// A block just linked and counted, with the stack attached to it (0: none, counted by its site).
[[gnu::always_inline]] inline void profile_link(const QvMemoryEntry *entry, StackId stack) {
    if (profile_state != ProfileState::off) [[unlikely]] {
        if (profile_aside == 0) {
            profile_link_slow(entry, stack);
        }
    }
}

// A block just unlinked and counted; `stack` is the one detached from it.
[[gnu::always_inline]] inline void profile_unlink(const QvMemoryEntry *entry, StackId stack) {
    if (profile_state != ProfileState::off) [[unlikely]] {
        if (profile_aside == 0) {
            profile_unlink_slow(entry, stack);
        }
    }
}

// A path that links or unlinks through the add and remove slots but settles a block's stack only
// afterwards (or holds it apart from the block meanwhile) sets the slots' own profile hooks aside
// for as long as it lives and tells the profile itself, once it knows the stack. Made and
// destroyed under the manager lock.
class [[nodiscard]] ProfileAside {
  public:
    ProfileAside() noexcept { ++profile_aside; }
    ~ProfileAside() { --profile_aside; }
    ProfileAside(const ProfileAside &) = delete;
    ProfileAside &operator=(const ProfileAside &) = delete;

    void link(const QvMemoryEntry *entry, StackId stack) {
        if (profile_state != ProfileState::off) [[unlikely]] {
            profile_link_slow(entry, stack);
        }
    }
    void unlink(const QvMemoryEntry *entry, StackId stack) {
        if (profile_state != ProfileState::off) [[unlikely]] {
            profile_unlink_slow(entry, stack);
        }
    }
};

} // namespace qv::detail

#endif
