// Private header of qv, not installed.
// The profile's tables as the writers read them: one consistent copy, taken under the manager's
// lock and read afterwards with no lock held, in memory mapped from the kernel (never a tracked
// block). Only profile/write.cpp takes copies.
//
// Locking: copy_profile takes the manager's lock itself, copy_profile_held is called with it; a
// ProfileCopy belongs to one thread.
#ifndef QV_INTERNAL_PROFILE_TABLES_HPP
#define QV_INTERNAL_PROFILE_TABLES_HPP

#include <cstddef>
#include <cstdint>

#include "stacks/capture.hpp"
#include "stacks/depot.hpp"

namespace qv::detail {

// A new peak is recorded when the live total exceeds the last recorded one by more than this
// share of it, or by more than kPeakStepBytes, whichever is less.
inline constexpr int64_t kPeakStepPercent = 1;
inline constexpr int64_t kPeakStepBytes = int64_t{64} * 1024;

// The live total over the run is kept in at most this many samples; when they are full, every
// two neighbours become one and each later sample covers twice as many links and unlinks.
inline constexpr size_t kTimelineSamples = 1024;

struct TimelineSample {
    int64_t nanoseconds; // since the profile began, at the sample's end
    int64_t live_bytes;  // the most the live total reached within the sample
};

// One stack's (or, for a block without one, one call site's) measures.
struct ProfileRow {
    StackId stack; // 0: a site row
    int32_t line;
    const char *file;
    const char *func;
    int64_t allocations;     // blocks linked
    int64_t allocated_bytes; // their sizes, added up
    int64_t temporary;       // released by their thread before it linked another
    int64_t live_bytes;      // now
    int64_t live_blocks;
    int64_t peak_bytes; // when the last peak was recorded
    int64_t peak_blocks;
    int64_t lost_bytes; // of the live ones, what the reachability check found lost (add_lost)
    int64_t lost_blocks;
    CallStack frames; // the stored stack's frames, innermost first; depth 0 for a site row
};

struct ProfileCopy {
    ProfileRow *rows = nullptr;
    size_t row_count = 0;
    TimelineSample *samples = nullptr;
    size_t sample_count = 0;
    int64_t live_bytes = 0;   // the live total now
    int64_t peak_bytes = 0;   // the live total when the peak was recorded
    int64_t peak_at = 0;      // nanoseconds since the profile began, then
    int64_t elapsed = 0;      // nanoseconds since the profile began, now
    size_t table_bytes = 0;   // what the profile's own tables hold mapped
    size_t mapped_bytes = 0;  // of this copy
    bool reach_known = false; // the live blocks were classified: lost, the rest still reachable

    ProfileCopy() = default;
    ~ProfileCopy();
    ProfileCopy(const ProfileCopy &) = delete;
    ProfileCopy &operator=(const ProfileCopy &) = delete;
};

// Whether the profile is kept in this process (QV_PROFILE was set at first use).
bool profile_kept();

// The process that began the profile (a child of it inherits the tables).
int profile_process();

// Copies the tables; false, leaving `copy` empty, when the profile is not kept, the manager's
// lock cannot be taken or the kernel refuses the memory.
bool copy_profile(ProfileCopy *copy);

// The same three with the manager's lock held by the caller (profile/tables.cpp); the ones above
// take it around them (profile/write.cpp), so that the tables below the manager include nothing
// of it. A copy taken under a hold that also reads the registry is of that same moment.
bool profile_kept_held();
int profile_process_held();
bool copy_profile_held(ProfileCopy *copy);

// One live block the reachability check found lost, as the registry held it when the copy was
// taken: its stack (0: none) or else its site, and its size.
struct LostBlock {
    StackId stack;
    const char *file;
    const char *func;
    int32_t line;
    int64_t size;
};

// Adds lost blocks to the rows of the copy that counts them, and marks the copy's live blocks as
// told apart; the blocks must be of the moment of the copy. A block of no row (linked before the
// profile knew of it) is passed over, and no row gets more lost than it has live. False, adding
// nothing, when the work memory cannot be had.
bool add_lost(ProfileCopy *copy, const LostBlock *blocks, size_t count);

} // namespace qv::detail

#endif
