// `qv --profile-diff A B`: the call stacks whose live bytes grew most from one profile to another,
// read from the folded files --profile writes (see profile_diff.cpp). No state, no locks.
#ifndef QV_INTERNAL_LAUNCHER_PROFILE_DIFF_HPP
#define QV_INTERNAL_LAUNCHER_PROFILE_DIFF_HPP

#include <string>

namespace qv::launcher {

// How many stacks the comparison lists, most grown first.
inline constexpr size_t kDiffStacks = 10;

// Prints the comparison on standard output; the status: 0, or 1 when a profile cannot be read
// (said on standard error).
int profile_diff(const std::string &before, const std::string &after);

} // namespace qv::launcher

#endif
