// Private header of qv, not installed.
// The roots of the reachability check: what the program can still reach without going through a
// block (docs/reachability.md lists them and what is left out). Read from the process's mappings
// (support/proc_maps), each module's program headers, the kernel's view of every thread
// (/proc/self/task) and the threads that allocated (manager/threads). The mark and the
// classification are leaks/reachability's.
//
// Locking: run with the manager lock held, like the check; the thread registry's lock is taken
// by gather and held until the Roots object ends, so that no registered thread finishes ending
// (and has its stack unmapped) while its stack is read. Calls no foreign code; all memory is
// mapped directly.
#ifndef QV_INTERNAL_LEAKS_ROOTS_HPP
#define QV_INTERNAL_LEAKS_ROOTS_HPP

#include <cstddef>
#include <cstdint>

#include "support/grow_array.hpp"

namespace qv::detail {

struct Range {
    uintptr_t begin;
    uintptr_t end;
};

class Roots {
  public:
    Roots() = default;
    ~Roots();
    Roots(const Roots &) = delete;
    Roots &operator=(const Roots &) = delete;

    // Finds the roots, the calling thread's stack read from `stack_pointer` up. `own_frame` is
    // the check's own: when it lies on another stack than `stack_pointer` (a stack of qv's own),
    // that stack is no root. False when the maps cannot be read or work memory cannot be had;
    // nothing is then to be trusted.
    [[nodiscard]] bool gather(uintptr_t stack_pointer, uintptr_t own_frame);

    // Lets the thread registry go once the roots have been read; the destructor does otherwise.
    void release_threads();

    // Sorted, not overlapping, each within memory the maps said was readable.
    [[nodiscard]] const MappedArray<Range> &ranges() const { return ranges_; }
    // Words other threads hold in registers, as far as the kernel shows them (the arguments of
    // the system call each blocked thread waits in).
    [[nodiscard]] const MappedArray<uintptr_t> &registers() const { return registers_; }

    // Copies what is still mapped of [address, address + size) into `into`; the bytes copied from
    // the front. Through the kernel where it allows that, so that a mapping gone since the maps
    // were read costs its words, not the process.
    [[nodiscard]] static size_t read(uintptr_t address, void *into, size_t size);
    // Whether read() goes through the kernel (else roots are read in place).
    [[nodiscard]] static bool reads_through_kernel();

  private:
    MappedArray<Range> ranges_;
    MappedArray<uintptr_t> registers_;
    bool threads_locked_ = false;
};

} // namespace qv::detail

#endif
