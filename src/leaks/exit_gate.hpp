// Private header of qv, not installed.
// The exit gate's one way in: arming it from the settings at the manager's first use.
//
// Locking: arm_exit_gate runs once, inside the first use; it allocates nothing.
#ifndef QV_INTERNAL_LEAKS_EXIT_GATE_HPP
#define QV_INTERNAL_LEAKS_EXIT_GATE_HPP

#include "support/options.hpp"

namespace qv::detail {

// Arms the gate when the settings ask for it (QV_LEAKS=report or fail); changes nothing otherwise.
void arm_exit_gate(const Options &settings);

} // namespace qv::detail

#endif
