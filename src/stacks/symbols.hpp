// Private header of qv, not installed.
// Names for recorded return addresses, for the reports that print call
// stacks. A session reads the process's modules and their debug information (elfutils' libdwfl,
// opened when the first session begins) when a report begins and lets go of everything when it
// ends: nothing here runs on the allocation path. It allocates through malloc as libdw does, so a
// report that symbolises must not be made while the allocator it would reach cannot serve it; it
// calls the loader and libdw, so never under a lock that an allocation may wait on.
//
// Locking: a session belongs to one thread; sessions on different threads do not share state.
#ifndef QV_INTERNAL_STACKS_SYMBOLS_HPP
#define QV_INTERNAL_STACKS_SYMBOLS_HPP

#include <cstddef>
#include <cstdint>

#include "qv_memory.h"
#include "stacks/capture.hpp"
#include "stacks/depot.hpp"
#include "stacks/modules_seen.hpp"
#include "support/grow_array.hpp"

namespace qv::detail::dw {
struct Dwfl;
struct DwflModule;
} // namespace qv::detail::dw

namespace qv::detail {

// One place a return address stands for: the function, and `file:line` where the debug
// information has it, else `module+0xoffset`. An address inside inlined code stands for several
// places, the innermost first.
struct FramePlace {
    const char *function; // never null; "??" when no symbol covers the address
    const char *where;    // never null
    const char *module;   // the module's file name without its directory; "??" when none
};

// Called once per place, in order; answering false stops the description of that address. The
// texts last until the next call of the session.
using FramePlaceSink = bool (*)(const FramePlace &place, void *user_data);

class Symbolizer {
  public:
    Symbolizer() noexcept;
    ~Symbolizer();
    Symbolizer(const Symbolizer &) = delete;
    Symbolizer &operator=(const Symbolizer &) = delete;

    // Hands `sink` the places that a recorded return address stands for; false when `sink`
    // stopped. Without a session (libdw could not be loaded, the modules could not be read) each
    // address is one place, named by the loader: `module+0xoffset` and the exported function
    // that covers it. An address in no module's code (generated code in anonymous memory, a
    // module gone) is "??" at the address itself, in either case. Each distinct address is named
    // once per session: asked again, its places are handed out as they were kept.
    bool describe(const void *return_address, FramePlaceSink sink, void *user_data);

    // Whether libdw could be opened (opening it if no session has yet).
    static bool loaded() noexcept;

    // For tests: at how many addresses around the sized symbols of the module holding `code`
    // (each symbol's start, middle and end, and a byte either side, for some symbols spread over
    // the table and some that share their address with others) the sorted symbol table names
    // another symbol than libdwfl's own search; `*checked` counts the addresses and `*searched` the
    // symbols' middles that the table left to libdwfl's search. `code` itself is checked too, and
    // `*code_searched` says whether the table left it to libdwfl. -1 without a session or a table.
    long symbol_table_mismatches(const void *code, size_t *checked, size_t *searched,
                                 bool *code_searched);

  private:
    struct Kept; // the places of the addresses named so far

    bool name(const void *return_address, FramePlaceSink sink, void *user_data);
    bool name_in(dw::DwflModule *module, uint64_t pc, FramePlaceSink sink, void *user_data);
    bool describe_unloaded(uintptr_t pc, FramePlaceSink sink, void *user_data);
    dw::DwflModule *unloaded_module(const ModuleSeen &seen);
    bool describe_by_loader(const void *code, FramePlaceSink sink, void *user_data);
    bool in_module_code(uintptr_t address) const;
    bool outside_every_module(uintptr_t return_address, FramePlaceSink sink, void *user_data);

    // The executable mappings of files as the session began, in address order: the code of the
    // modules. An address outside them belongs to no module, whatever module lies nearest.
    struct CodeRange {
        uintptr_t begin;
        uintptr_t end;
    };
    OwnedArray<CodeRange, HeapMemory> code_; // empty when the mappings could not be read: every
                                             // address counts

    // The modules gone since their stacks were captured that the session has read, each in a
    // libdwfl session of its own; `module` null where the file is gone or is another one now.
    struct Unloaded {
        const char *path; // the ledger's, which lasts
        uintptr_t base;
        dw::Dwfl *dwfl;
        dw::DwflModule *module;
    };
    OwnedArray<Unloaded, HeapMemory> unloaded_;

    dw::Dwfl *dwfl_; // null when there is no session
    Kept *kept_;     // null until the first address is named, and when it cannot be had
    char function_[1024];
    char where_[1024];
    char module_[256];
};

// Copies a function's name into `out` (of `size` bytes, always terminated); a name longer than
// 160 characters keeps its outermost template argument lists as "<…>" (U+2026).
void copy_shortened_name(const char *name, char *out, size_t size);

} // namespace qv::detail

#endif
