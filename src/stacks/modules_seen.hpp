// Private header of qv, not installed.
// The modules that stacks were captured in, kept past their unload: a plugin that made a block
// may be dlclose'd before the report names the block's frames, and the report then finds its code
// in no mapping. Each capture tells this ledger the loader's count of modules added as the walk
// saw it; when the count moved since the ledger last looked, the ledger notes every module loaded
// now (its path, load base, code and build ID). Knows nothing of the manager.
//
// Locking: none of its own. Notes are written only inside the loader's iteration of its modules
// (dl_iterate_phdr), whose lock lets one thread at a time in, so writers never meet; a note is
// complete before the count that publishes it moves, and is never changed after, so readers take
// no lock. Called only where a walk may run (never under a lock the loader's callers may hold,
// and inside the capture's hold of its walk lock).
#ifndef QV_INTERNAL_STACKS_MODULES_SEEN_HPP
#define QV_INTERNAL_STACKS_MODULES_SEEN_HPP

#include <cstddef>
#include <cstdint>

namespace qv::detail {

// Notes the loaded modules when the loader's count of modules added is not `adds` any more
// than it was at the last note. `adds` 0: the caller does not know it, and the count is read.
void note_modules(unsigned long long adds);

// One module as it was noted. `code_begin`..`code_end` spans its executable segments.
struct ModuleSeen {
    const char *path; // absolute where the loader or the mappings had it so
    uintptr_t base;   // the load bias: addresses in the file plus this
    uintptr_t code_begin;
    uintptr_t code_end;
    const unsigned char *build_id; // null when the module has none
    size_t build_id_length;
};

// The module noted last whose code covered `address`; false when none did.
bool module_seen_at(uintptr_t address, ModuleSeen *found);

} // namespace qv::detail

#endif
