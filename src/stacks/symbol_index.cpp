// The sorted symbol index (see symbol_index.hpp): a module's symbol table read once through
// libdwfl, its sized symbols sorted by address, and an address answered from the few that cover
// it as libdwfl's own search would answer, or left to that search where the symbols without a size
// might decide. Locking: none; an index belongs to its session.
#include "stacks/symbol_index.hpp"

#include <algorithm>
#include <cstdlib>

#include "stacks/symbols_internal.hpp"

namespace qv::detail {

// The table is read on the first call only, and `read_` is set before the attempt, so a failed
// read is not tried again: `usable_` stays false and each later address goes to `search`. A null
// name is a full answer when `answer` returns true; only its false sends the address to libdwfl.
// `searched` may be null.
const char *SymbolIndex::name(dw::Addr address, bool *searched) {
    if (!read_) {
        read_ = true;
        usable_ = read();
    }
    const char *found = nullptr;
    if (usable_ && answer(address, &found)) {
        if (searched != nullptr) {
            *searched = false;
        }
        return found;
    }
    if (searched != nullptr) {
        *searched = true;
    }
    return search(address);
}

// libdwfl may offer a nearby symbol that ends before the address. With a symbol of size 0x20 at
// 0x1000, address 0x1030 gives offset 0x30, so the name is refused. A symbol without a size has no
// end to test and keeps its name.
const char *SymbolIndex::search(dw::Addr address) {
    dw::Off offset = 0;
    dw::Sym symbol{};
    const char *name =
        libdw.dwfl_module_addrinfo(module_, address, &offset, &symbol, nullptr, nullptr, nullptr);
    if (name != nullptr && symbol.st_size != 0 && offset >= symbol.st_size) {
        return nullptr;
    }
    return name;
}

bool SymbolIndex::read() {
    int count = libdw.dwfl_module_getsymtab(module_);
    first_global_ = libdw.dwfl_module_getsymtab_first_global(module_);
    // Entry 0 of an ELF symbol table is the null symbol, so a count of 1 holds nothing to index; a
    // failure gives a negative count and ends here too.
    if (count <= 1 || first_global_ < 0) {
        return false;
    }
    // Both arrays have room for the whole table because a symbol goes into one of them at most,
    // which is why the loop below appends without a bounds check.
    auto *entries = static_cast<Entry *>(std::malloc( // NOLINT(cppcoreguidelines-no-malloc)
        static_cast<size_t>(count) * sizeof(Entry)));
    if (entries == nullptr) {
        return false;
    }
    entries_ = entries;
    auto *labels = static_cast<Label *>(std::malloc( // NOLINT(cppcoreguidelines-no-malloc)
        static_cast<size_t>(count) * sizeof(Label)));
    if (labels == nullptr) {
        return false;
    }
    labels_ = labels;
    for (int index = 1; index < count; ++index) {
        dw::Sym symbol{};
        dw::Addr value = 0;
        dw::ElfWord section = 0;
        dw::Elf *elf = nullptr;
        dw::Addr bias = 0;
        const char *name =
            libdw.dwfl_module_getsym_info(module_, index, &symbol, &value, &section, &elf, &bias);
        unsigned type = ELF64_ST_TYPE(symbol.st_info);
        // Undefined symbols have no place in this module, and a thread-local symbol's value is an
        // offset into its block, not an address to compare with.
        if (name == nullptr || name[0] == '\0' || symbol.st_shndx == SHN_UNDEF ||
            type == STT_SECTION || type == STT_FILE || type == STT_TLS) {
            continue;
        }
        if (symbol.st_size == 0) {
            labels_[label_count_++] = Label{value, label_end(value, section, elf, bias), 0,
                                            index >= std::max(first_global_, 1)};
            continue;
        }
        if (value + symbol.st_size < value) {
            return false; // a size past the address space: left to libdwfl
        }
        entries_[count_++] = Entry{
            value, value + symbol.st_size, 0, name, index, binding_of(symbol), symbol.st_size};
    }
    std::sort(entries_, entries_ + count_, [](const Entry &a, const Entry &b) {
        return a.start != b.start ? a.start < b.start : a.index < b.index;
    });
    // `reach` is the highest end among this entry and those sorted before it. It lets a backward
    // walk stop early: once it is not above the address, no earlier entry can cover it.
    dw::Addr reach = 0;
    for (size_t at = 0; at < count_; ++at) {
        reach = std::max(reach, entries_[at].end);
        entries_[at].reach = reach;
    }
    std::sort(labels_, labels_ + label_count_,
              [](const Label &a, const Label &b) { return a.start < b.start; });
    reach = 0;
    for (size_t at = 0; at < label_count_; ++at) {
        reach = std::max(reach, labels_[at].end);
        labels_[at].reach = reach;
    }
    return true;
}

// The end is exclusive. A label in a reserved section index, such as an absolute one, covers its
// own address alone. One whose section cannot be read reaches to the top of the address space, so
// that doubtful addresses are left to libdwfl. The bias brings the section's file address to the
// terms of `value`.
dw::Addr SymbolIndex::label_end(dw::Addr value, dw::ElfWord section, dw::Elf *elf, dw::Addr bias) {
    constexpr dw::Addr kAnywhere = ~dw::Addr{0};
    if (section >= SHN_LORESERVE) {
        return value + 1;
    }
    dw::ElfScn *scn = elf == nullptr ? nullptr : libdw.elf_getscn(elf, section);
    dw::Shdr header{};
    if (scn == nullptr || libdw.gelf_getshdr(scn, &header) == nullptr ||
        header.sh_addr + header.sh_size < header.sh_addr) {
        return kAnywhere;
    }
    return header.sh_addr + header.sh_size + bias;
}

// Several labels may share an address, so the whole run of equal starts is looked through.
bool SymbolIndex::global_label_at(dw::Addr address) const {
    const Label *at =
        std::lower_bound(labels_, labels_ + label_count_, address,
                         [](const Label &label, dw::Addr value) { return label.start < value; });
    for (; at != labels_ + label_count_ && at->start == address; ++at) {
        if (at->global) {
            return true;
        }
    }
    return false;
}

// The label just before `after` carries the highest end of those starting at or below the address.
// With labels 0x100 to 0x500 and 0x200 to 0x201, address 0x300 is reached through the first,
// though the second is nearer.
bool SymbolIndex::label_reaches(dw::Addr address) const {
    const Label *after =
        std::upper_bound(labels_, labels_ + label_count_, address,
                         [](dw::Addr value, const Label &label) { return value < label.start; });
    return after != labels_ && after[-1].reach > address;
}

// True means decided, with `found` null when no symbol fits; false leaves the address to `search`.
// The two limits bound the work and the array on the stack, and passing either gives false instead
// of a partial answer.
bool SymbolIndex::answer(dw::Addr address, const char **found) {
    constexpr size_t kMostWeighed = 32;
    constexpr size_t kMostPassed = 256;
    const Entry *covering[kMostWeighed];
    size_t count = 0;
    const Entry *after =
        std::upper_bound(entries_, entries_ + count_, address,
                         [](dw::Addr value, const Entry &entry) { return value < entry.start; });
    size_t passed = 0;
    // Entries that ended before the address are still walked past while an earlier one may cover
    // it. With 0x100 to 0x200 followed by 0x110 to 0x120, address 0x150 passes the second and
    // collects the first.
    for (const Entry *entry = after; entry != entries_ && entry[-1].reach > address;) {
        --entry;
        if (++passed > kMostPassed) {
            return false;
        }
        if (entry->end > address) {
            if (count == kMostWeighed) {
                return false;
            }
            covering[count++] = entry;
        }
    }
    // Table order puts the local symbols first, so one scan splits the two groups. With
    // `first_global_` 5 and indexes 3, 7 and 9 covering, `globals_from` is 1: 7 and 9 are weighed
    // first, and 3 only if neither is chosen.
    std::sort(covering, covering + count,
              [](const Entry *a, const Entry *b) { return a->index < b->index; });
    // Index 0 is never among the entries, so a first global of 0 is taken as 1, and no symbol then
    // counts as local.
    int first_global = first_global_ == 0 ? 1 : first_global_;
    size_t globals_from = 0;
    while (globals_from < count && covering[globals_from]->index < first_global) {
        ++globals_from;
    }
    const Entry *chosen = choose(covering + globals_from, count - globals_from);
    if (chosen == nullptr && first_global_ > 1) {
        // The local symbols are weighed unless a global one without a size stands at the
        // address itself, which libdwfl's search may have taken in their stead.
        if (global_label_at(address)) {
            return false;
        }
        chosen = choose(covering, globals_from);
    }
    if (chosen == nullptr && label_reaches(address)) {
        return false; // the labels around the address decide
    }
    *found = chosen != nullptr ? chosen->name : nullptr;
    return true;
}

} // namespace qv::detail
