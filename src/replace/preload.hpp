// Private header of qv, not installed.
// What the preload's replaced operator new and delete (new_delete.cpp) share with its malloc
// (preload.cpp): the tracked allocation and release as the program's call reaches them, served by
// the C library directly while the thread is inside the manager.
//
// Locking: none of its own.
#ifndef QV_INTERNAL_REPLACE_PRELOAD_HPP
#define QV_INTERNAL_REPLACE_PRELOAD_HPP

#include <cstddef>

#include "qv_memory.h"
#include "stacks/capture.hpp"

namespace qv::detail {

// A block of the family `mark` recording `func`, at `alignment` (0: the ordinary one); null when
// the manager refuses it.
void *preload_new(size_t size, size_t alignment, QvMemoryMark mark, const char *func,
                  const WalkStart &caller);

// Releases `block` expecting the family `mark`; errno is left alone.
void preload_delete(void *block, QvMemoryMark mark, const WalkStart &caller);

// The definition of `symbol` that this library's own interposes: the C++ runtime's, the C
// library's.
void *preload_lookup(const char *symbol);

// Whether this thread is inside the manager (a signal's handler may have interrupted it there).
bool preload_reentered();

} // namespace qv::detail

#endif
