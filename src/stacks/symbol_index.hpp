// Private header of qv, not installed.
// The sorted symbol index of one module, which answers a symboliser's session (symbols.cpp) for
// the addresses that have no debug information, as libdwfl's own search would.
//
// Locking: none; an index belongs to the session that made it.
#ifndef QV_INTERNAL_STACKS_SYMBOL_INDEX_HPP
#define QV_INTERNAL_STACKS_SYMBOL_INDEX_HPP

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <elf.h>
#include <initializer_list>

#include "stacks/foreign.hpp"

namespace qv::detail {

// The name libdwfl's own search (dwfl_module_addrinfo) gives an address, that search reads every
// symbol of the module's table for each address: ten thousand for the C library's full table. A
// module's table is read once instead, its sized symbols sorted by address, and an address is
// answered from the few symbols that cover it, chosen among them as libdwfl chooses: in the
// table's order, the global symbols first and the local ones only where no global one covers
// the address; a later one wins when it starts later or binds more strongly, or, at the same
// start, when it is smaller and binds no weaker. Where the symbols without a size might decide
// (assembly labels, which libdwfl weighs by the sections and the labels around them: no sized
// symbol covers the address and a label stands before it in its section, or only a local one
// does and a global label stands at the address itself), libdwfl's own search answers; it does
// too where too many symbols would have to be weighed. A label answers only for an address of
// its own section at or after it, so an address no sized symbol covers and no label reaches (in
// a stripped program, most of its functions) has no name, as libdwfl finds after reading the
// whole table. On x86-64 no symbol's value is resolved apart from its st_value
// (that is for function descriptors), which this relies on.
class SymbolIndex {
  public:
    // Trivially copyable, so that a session keeps its indexes in an array it grows with realloc:
    // what a copy holds is given back by release(), once.
    explicit SymbolIndex(dw::DwflModule *module) : module_(module) {}

    void release() {
        std::free(entries_); // NOLINT(cppcoreguidelines-no-malloc)
        std::free(labels_);  // NOLINT(cppcoreguidelines-no-malloc)
        entries_ = nullptr;
        labels_ = nullptr;
    }

    [[nodiscard]] dw::DwflModule *module() const { return module_; }

    // The symbol's name for `address` as libdwfl's search gives it, null for none; `*searched`
    // true when the index could not answer and libdwfl's search did.
    const char *name(dw::Addr address, bool *searched = nullptr);

    // libdwfl's own search, less a name whose symbol does not cover the address.
    const char *search(dw::Addr address);

    // Hands `visit` the addresses that sized symbols start, end or have their middle at (`true`
    // for the middle), and a byte either side, for about kMostVisited symbols spread over the
    // table and as many that share their address with another; false when the table cannot be
    // read.
    static constexpr size_t kMostVisited = 25;
    template <class Visit>
    bool each_edge(Visit visit) {
        if (!read_) {
            read_ = true;
            usable_ = read();
        }
        if (!usable_) {
            return false;
        }
        size_t step = std::max<size_t>(count_ / kMostVisited, 1);
        size_t aliases = 0;
        for (size_t at = 0; at < count_; ++at) {
            const Entry &entry = entries_[at];
            bool alias = (at > 0 && entries_[at - 1].start == entry.start) ||
                         (at + 1 < count_ && entries_[at + 1].start == entry.start);
            if (at % step != 0 && !(alias && aliases++ < kMostVisited)) {
                continue;
            }
            dw::Addr middle = entry.start + (entry.end - entry.start) / 2;
            for (dw::Addr address : {entry.start - 1, entry.start, entry.start + 1, entry.end - 1,
                                     entry.end, entry.end + 1}) {
                visit(address, false);
            }
            visit(middle, true);
        }
        return true;
    }

  private:
    // Where a symbol without a size may be libdwfl's answer: from its value to the end of its
    // section (only its value itself for an absolute one), as far as the sections are known.
    struct Label {
        dw::Addr start;
        dw::Addr end;
        dw::Addr reach; // the furthest end of this and every label before it
        bool global;    // in the table's global part
    };

    struct Entry {
        dw::Addr start;
        dw::Addr end;   // past the symbol
        dw::Addr reach; // the furthest end of this and every entry before it
        const char *name;
        int index; // in libdwfl's numbering of the table
        int binding;
        dw::Word size;
    };

    // libdwfl's preference among bindings, higher is better.
    static int binding_of(const dw::Sym &symbol) {
        switch (ELF64_ST_BIND(symbol.st_info)) {
        case STB_GLOBAL:
            return 3;
        case STB_WEAK:
            return 2;
        case STB_LOCAL:
            return 1;
        default:
            return 0;
        }
    }

    bool read();

    // Past the addresses a symbol without a size at `value` may answer for: libdwfl takes one
    // only for an address of the symbol's own section (by the headers of the file it is from),
    // or, for a symbol of no section, for its very value.
    static dw::Addr label_end(dw::Addr value, dw::ElfWord section, dw::Elf *elf, dw::Addr bias);

    // Whether a global symbol without a size stands at `address` itself.
    [[nodiscard]] bool global_label_at(dw::Addr address) const;

    // Whether a symbol without a size may be what libdwfl answers for `address`.
    [[nodiscard]] bool label_reaches(dw::Addr address) const;

    // The symbol libdwfl would choose among `covering` (in the table's order); null for none.
    static const Entry *choose(const Entry *const *covering, size_t count) {
        const Entry *closest = nullptr;
        for (size_t at = 0; at < count; ++at) {
            const Entry *entry = covering[at];
            // Later, binding more strongly, or as strongly from the same start but smaller.
            if (closest == nullptr || closest->start < entry->start ||
                closest->binding < entry->binding ||
                (closest->start == entry->start && closest->size > entry->size &&
                 closest->binding == entry->binding)) {
                closest = entry;
            }
        }
        return closest;
    }

    // False when libdwfl's own search must answer.
    bool answer(dw::Addr address, const char **found);

    dw::DwflModule *module_;
    Entry *entries_ = nullptr;
    size_t count_ = 0;
    int first_global_ = 0;
    Label *labels_ = nullptr; // the symbols without a size, by value
    size_t label_count_ = 0;
    bool read_ = false;
    bool usable_ = false;
};

} // namespace qv::detail

#endif
