// Private header of qv, not installed.
// Names for recorded return addresses, for the reports that print call
// stacks. A session reads the process's modules and their debug information (elfutils' libdwfl)
// when a report begins and lets go of everything when it ends: nothing here runs on the
// allocation path. It allocates through malloc as libdw does, so a report that symbolises must
// not be made while the allocator it would reach cannot serve it.
//
// Locking: a session belongs to one thread; sessions on different threads do not share state.
#ifndef QV_INTERNAL_STACKS_SYMBOLS_HPP
#define QV_INTERNAL_STACKS_SYMBOLS_HPP

#include <cstddef>
#include <cstdint>

#include "qv_memory.h"
#include "stacks/capture.hpp"
#include "stacks/depot.hpp"

struct Dwfl;

namespace qv::detail {

// One place a return address stands for: the function, and `file:line` where the debug
// information has it, else `module+0xoffset`. An address inside inlined code stands for several
// places, the innermost first.
struct FramePlace {
    const char *function; // never null; "??" when no symbol covers the address
    const char *where;    // never null
    const char *module;   // the module's file name without its directory; "??" when none
    const char *symbol;   // the symbol table's name for the address, "??" when none
};

// Called once per place, in order; answering false stops the description of that address.
using FramePlaceSink = bool (*)(const FramePlace &place, void *user_data);

class Symbolizer {
  public:
    Symbolizer() noexcept;
    ~Symbolizer();
    Symbolizer(const Symbolizer &) = delete;
    Symbolizer &operator=(const Symbolizer &) = delete;

    // Hands `sink` the places that a recorded return address stands for; false when `sink`
    // stopped. Without a session (the modules could not be read) each address is one place
    // named "??" at "??".
    bool describe(const void *return_address, FramePlaceSink sink, void *user_data);

  private:
    Dwfl *dwfl_; // null when the modules could not be read
    char function_[1024];
    char where_[1024];
    char module_[256];
    char symbol_[256];
};

} // namespace qv::detail

#endif
