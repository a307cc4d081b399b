// Private header of qv, not installed.
// The profile as its writers read it, once a copy of the tables has been named: one entry per
// line of the folded files (the frames as text, outermost first, and every measure), in a text
// buffer and an array mapped from the kernel. Made by profile/write.cpp, drawn by
// profile/picture.cpp.
//
// Locking: none; a Profile belongs to the one thread that writes the files, with no lock held.
#ifndef QV_INTERNAL_PROFILE_ENTRIES_HPP
#define QV_INTERNAL_PROFILE_ENTRIES_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "profile/tables.hpp"
#include "support/grow_array.hpp"

namespace qv::detail {

// A piece of the text buffer.
struct ProfileText {
    size_t offset;
    size_t length;
};

// One line of the folded files: the frames, outermost first, and the measures of every row whose
// frames read so.
struct ProfileEntry {
    ProfileText frames;
    int32_t depth; // frames in `frames`
    int64_t allocations;
    int64_t allocated_bytes;
    int64_t temporary;
    int64_t live_bytes;
    int64_t live_blocks;
    int64_t peak_bytes;
    int64_t peak_blocks;
    // The live ones told apart as the exit gate tells them: lost (directly or indirectly), and
    // still reachable, the rest.
    int64_t lost_bytes;
    int64_t lost_blocks;
    int64_t reachable_bytes;
    int64_t reachable_blocks;
};

struct Profile {
    MappedArray<char> text;
    MappedArray<ProfileEntry> entries;
    ProfileCopy copy;
    bool at_exit = false; // written at exit, or at a moment the program went on from

    const char *at(ProfileText piece) const { return &text[piece.offset]; }
};

// "10.0 MiB", for a person's eye beside the exact count.
void human_bytes(int64_t bytes, char *out, size_t size);

// The picture: the live total over time and a flame graph of the bytes live at the peak, one
// self-contained SVG that a browser lets a person explore (zoom, search, the numbers on hover).
void write_svg(Profile *profile, FILE *file);

} // namespace qv::detail

#endif
