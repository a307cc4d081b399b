// Names for recorded return addresses (see symbols.hpp): the session, one libdwfl session over
// the process's own modules as the maps list them (support/proc_maps), and its memo of the places
// of every address it named. libdw is opened at the first session, never linked; without it a frame
// is named by its module and offset. A return address is looked up one byte back, inside the call
// that made it. The session's parts: finding debug files (debug_files.cpp), inflating their
// compressed sections (inflate.cpp) and keeping the copies (kept_copies.cpp), the sorted symbol
// index (symbol_index.cpp), the names (names.cpp). Locking: none; a session belongs to its thread.
#include "stacks/symbols.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <new>
#include <pthread.h>
#include <type_traits>
#include <unistd.h>

#include "stacks/foreign.hpp"
#include "stacks/modules_seen.hpp"
#include "stacks/symbol_index.hpp"
#include "stacks/symbols_internal.hpp"
#include "support/hash.hpp"
#include "support/open_table.hpp"
#include "support/proc_maps.hpp"

namespace {

using qv::detail::FramePlace;
using qv::detail::HeapMemory;
using qv::detail::Libdw;
using qv::detail::libdw;
using qv::detail::OwnedArray;
using qv::detail::OwnedTable;
using qv::detail::SymbolIndex;
namespace dw = qv::detail::dw;

constinit pthread_once_t libdw_once = PTHREAD_ONCE_INIT;

void open_libdw() {
    qv::detail::UnwinderAtWork loading;
    qv::detail::open_inflaters();
    void *library = dlopen(dw::kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return;
    }
    Libdw found{};
    bool complete = true;
#define QV_INTERNAL_DW_LOOK_UP(name, type)                                                         \
    found.name = reinterpret_cast<decltype(dw::EntryPoints::name)>(dlsym(library, #name));         \
    complete = complete && found.name != nullptr;
    QV_INTERNAL_DW_ENTRY_POINTS(QV_INTERNAL_DW_LOOK_UP)
#undef QV_INTERNAL_DW_LOOK_UP
    if (!complete || found.elf_version(dw::kElfVersionCurrent) == 0) {
        dlclose(library);
        return;
    }
    found.loaded = true;
    libdw = found;
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

bool is_function(dw::Die *die) {
    int tag = libdw.dwarf_tag(die);
    return tag == dw::kTagSubprogram || tag == dw::kTagInlinedSubroutine;
}

// Whether the children of a DIE may hold a function's DIE around some address: functions,
// blocks, and the types and namespaces that members of local classes and lambdas stand in.
bool may_hold_functions(int tag) {
    return tag == dw::kTagSubprogram || tag == dw::kTagInlinedSubroutine ||
           tag == dw::kTagLexicalBlock || tag == dw::kTagNamespace || tag == dw::kTagClassType ||
           tag == dw::kTagStructureType || tag == dw::kTagUnionType;
}

// The innermost function DIE among the descendants of `parent` whose code covers `pc`, at most
// `depth` levels down; false when none does. For the code dwarf_getscopes cannot find: the body
// of a lambda and a member of a function-local class, which the compiler describes inside the
// enclosing function's DIE although their code lies outside that function's range, so that a
// search that descends only into DIEs covering the address never reaches them.
bool find_nested_function(dw::Die *parent, dw::Addr pc, int depth, dw::Die *found) {
    dw::Die child{};
    if (depth == 0 || libdw.dwarf_child(parent, &child) != 0) {
        return false;
    }
    do {
        int tag = libdw.dwarf_tag(&child);
        if (!may_hold_functions(tag)) {
            continue;
        }
        bool covers = (tag == dw::kTagSubprogram || tag == dw::kTagInlinedSubroutine) &&
                      libdw.dwarf_haspc(&child, pc) == 1;
        if (find_nested_function(&child, pc, depth - 1, found)) {
            return true;
        }
        if (covers) {
            *found = child;
            return true;
        }
    } while (libdw.dwarf_siblingof(&child, &child) == 0);
    return false;
}

} // namespace

namespace qv::detail {

constinit Libdw libdw{};

// The places of every address named in the session, kept so that an address that stands in many
// stacks (the frames near main, the allocator's callers) is looked up once: its places' texts one
// after another in `text`, each place three offsets into it, and a table from address to its run
// of places (support/open_table). All of it through malloc, as libdw's own memory.
static_assert(std::is_trivially_copyable_v<SymbolIndex>);

struct Symbolizer::Kept {
    struct Place {
        size_t function;
        size_t where;
        size_t module;
    };
    struct Slot {
        uintptr_t address;
        uint32_t first; // of its places
        uint32_t count; // 0 for an empty slot: every address has a place
    };
    struct SlotEmpty {
        static bool empty(const Slot &slot) { return slot.count == 0; }
    };

    OwnedArray<char, HeapMemory> text;
    OwnedArray<Place, HeapMemory> places;
    OwnedTable<Slot, HeapMemory, SlotEmpty> slots;
    bool failed = false; // a place could not be kept; the address is named afresh instead
    OwnedArray<SymbolIndex, HeapMemory> indexes; // one per module whose symbol table was read

    // The module's sorted symbol table, null when it cannot be had; valid until the next call.
    SymbolIndex *index_of(dw::DwflModule *module) {
        for (SymbolIndex &index : indexes) {
            if (index.module() == module) {
                return &index;
            }
        }
        if (!indexes.push(SymbolIndex(module))) {
            return nullptr;
        }
        return &indexes[indexes.size() - 1];
    }

    ~Kept() {
        for (SymbolIndex &index : indexes) {
            index.release();
        }
    }

    bool keep_text(const char *from, size_t *offset) {
        size_t length = std::strlen(from) + 1;
        *offset = text.size();
        return text.reserve(std::max<size_t>(text.size() + length, 16384)) &&
               text.append(from, length);
    }

    bool keep_place(const FramePlace &place) {
        Place kept{};
        return places.size() < UINT32_MAX && keep_text(place.function, &kept.function) &&
               keep_text(place.where, &kept.where) && keep_text(place.module, &kept.module) &&
               places.push(kept);
    }

    static uint64_t hash(uintptr_t address) { return qv::detail::spread(address) >> 17; }

    // The address's slot, or the empty one where it would go; null when there is no table yet.
    Slot *find(uintptr_t address) {
        return slots.find(hash(address),
                          [address](const Slot &slot) { return slot.address == address; });
    }

    // Notes that `address` stands for the places from `first` on; false when refused.
    bool remember(uintptr_t address, size_t first) {
        if (!slots.make_room([](const Slot &slot) { return hash(slot.address); }, 1024)) {
            return false;
        }
        Slot *slot = find(address);
        if (slot == nullptr) {
            return false;
        }
        *slot = Slot{address, static_cast<uint32_t>(first),
                     static_cast<uint32_t>(places.size() - first)};
        slots.filled();
        return true;
    }

    static bool collect(const FramePlace &place, void *user_data) {
        auto *kept = static_cast<Kept *>(user_data);
        kept->failed = kept->failed || !kept->keep_place(place);
        return true;
    }
};

} // namespace qv::detail

namespace {

// The session's modules as libdwfl's own reader of the maps would report them: each file once,
// from the start of its first mapping to the end of its last one in a run of mappings of that
// file (memory no file backs, its .bss, may stand between them). Reported by name and range, so
// that libdwfl finds the file itself (kDebugFileCallbacks).
class ModuleReport {
  public:
    explicit ModuleReport(dw::Dwfl *dwfl) : dwfl_(dwfl) {}

    void add(const qv::detail::MapsEntry &entry) {
        if (dwfl_ == nullptr || entry.name[0] != '/' || entry.inode == 0) {
            return;
        }
        if (name_length_ != 0 && entry.inode == inode_ && entry.name_length == name_length_ &&
            std::memcmp(entry.name, name_, name_length_) == 0) {
            high_ = entry.end;
            return;
        }
        report();
        if (entry.name_length >= sizeof name_) {
            failed_ = true; // longer than any path the kernel writes
            return;
        }
        std::memcpy(name_, entry.name, entry.name_length + 1);
        name_length_ = entry.name_length;
        inode_ = entry.inode;
        low_ = entry.begin;
        high_ = entry.end;
    }

    // Reports the last run; false when any module could not be reported.
    bool finish() {
        report();
        return !failed_;
    }

  private:
    void report() {
        if (name_length_ != 0 &&
            libdw.dwfl_report_module(dwfl_, name_, static_cast<dw::Addr>(low_),
                                     static_cast<dw::Addr>(high_)) == nullptr) {
            failed_ = true;
        }
        name_length_ = 0;
    }

    dw::Dwfl *dwfl_;
    char name_[PATH_MAX + 16]; // a path and the kernel's " (deleted)"
    size_t name_length_ = 0;   // 0 while no run is open
    uint64_t inode_ = 0;
    uintptr_t low_ = 0;
    uintptr_t high_ = 0;
    bool failed_ = false;
};

} // namespace

namespace qv::detail {

// One read of the maps gives both the code ranges and libdwfl's modules.
Symbolizer::Symbolizer() noexcept
    : dwfl_(nullptr), kept_(nullptr), function_{}, where_{}, module_{} {
    pthread_once(&libdw_once, open_libdw);
    dw::Dwfl *dwfl = libdw.loaded ? libdw.dwfl_begin(&kDebugFileCallbacks) : nullptr;
    ModuleReport modules(dwfl);
    MapsReader maps;
    const bool opened = maps.open();
    MapsEntry entry{};
    bool complete = opened;
    while (opened && maps.next(&entry)) {
        modules.add(entry);
        // A file's code (a path) or the kernel's ("[vdso]", "[vsyscall]").
        if (!complete || !entry.executable || (entry.name[0] != '/' && entry.name[0] != '[')) {
            continue;
        }
        complete = code_.push(CodeRange{entry.begin, entry.end});
    }
    const bool whole = opened && !maps.failed();
    if (!complete || !whole) {
        code_.release();
    }
    if (dwfl == nullptr) {
        return;
    }
    if (!whole || !modules.finish() || libdw.dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
        libdw.dwfl_end(dwfl);
        return;
    }
    dwfl_ = dwfl;
}

Symbolizer::~Symbolizer() {
    for (const Unloaded &unloaded : unloaded_) {
        if (unloaded.dwfl != nullptr) {
            libdw.dwfl_end(unloaded.dwfl);
        }
    }
    if (kept_ != nullptr) {
        kept_->~Kept();
        std::free(kept_); // NOLINT(cppcoreguidelines-no-malloc)
    }
    if (dwfl_ != nullptr) {
        libdw.dwfl_end(dwfl_);
    }
}

long Symbolizer::symbol_table_mismatches(const void *code, size_t *checked, size_t *searched,
                                         bool *code_searched) {
    *checked = 0;
    *searched = 0;
    *code_searched = true;
    if (dwfl_ == nullptr) {
        return -1;
    }
    dw::DwflModule *module =
        libdw.dwfl_addrmodule(dwfl_, static_cast<dw::Addr>(reinterpret_cast<uintptr_t>(code)));
    if (module == nullptr) {
        return -1;
    }
    SymbolIndex index(module);
    struct Release {
        SymbolIndex *index;
        ~Release() { index->release(); }
    } release{&index};
    long mismatches = 0;
    auto check = [&](dw::Addr address) {
        bool asked = false;
        const char *sorted = index.name(address, &asked);
        const char *searched_name = index.search(address);
        ++*checked;
        if (!(sorted == searched_name || (sorted != nullptr && searched_name != nullptr &&
                                          std::strcmp(sorted, searched_name) == 0))) {
            ++mismatches;
        }
        return asked;
    };
    bool read = index.each_edge([&](dw::Addr address, bool middle) {
        bool asked = check(address);
        *searched += asked && middle ? 1 : 0;
    });
    *code_searched = check(static_cast<dw::Addr>(reinterpret_cast<uintptr_t>(code)));
    return read ? mismatches : -1;
}

bool Symbolizer::loaded() noexcept {
    pthread_once(&libdw_once, open_libdw);
    return libdw.loaded;
}

bool Symbolizer::in_module_code(uintptr_t address) const {
    if (code_.size() == 0) {
        return true;
    }
    size_t low = 0;
    size_t high = code_.size();
    while (low < high) { // the first range that ends above the address
        size_t middle = low + (high - low) / 2;
        if (code_[middle].end <= address) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < code_.size() && code_[low].begin <= address;
}

bool Symbolizer::outside_every_module(uintptr_t return_address, FramePlaceSink sink,
                                      void *user_data) {
    std::snprintf(where_, sizeof where_, "0x%llx", static_cast<unsigned long long>(return_address));
    return sink(FramePlace{"??", where_, "??"}, user_data);
}

// A module the stacks were captured in that is gone now: read from its file while that is still
// the one that was loaded (the same build ID), in a libdwfl session of its own, as another module
// may have been loaded at its addresses since; else named by its file's name and the offset alone.
bool Symbolizer::describe_unloaded(uintptr_t pc, FramePlaceSink sink, void *user_data) {
    ModuleSeen seen{};
    if (!module_seen_at(pc, &seen)) {
        return outside_every_module(pc + 1, sink, user_data);
    }
    dw::DwflModule *module = dwfl_ != nullptr ? unloaded_module(seen) : nullptr;
    if (module != nullptr) {
        return name_in(module, static_cast<dw::Addr>(pc), sink, user_data);
    }
    std::snprintf(module_, sizeof module_, "%s", base_name(seen.path));
    std::snprintf(where_, sizeof where_, "%s+0x%llx", module_,
                  static_cast<unsigned long long>(pc + 1 - seen.base));
    return sink(FramePlace{"??", where_, module_}, user_data);
}

dw::DwflModule *Symbolizer::unloaded_module(const ModuleSeen &seen) {
    for (const Unloaded &unloaded : unloaded_) {
        if (unloaded.path == seen.path && unloaded.base == seen.base) {
            return unloaded.module;
        }
    }
    if (!unloaded_.push(Unloaded{seen.path, seen.base, nullptr, nullptr})) {
        return nullptr;
    }
    Unloaded &entry = unloaded_[unloaded_.size() - 1];
    entry.dwfl = libdw.dwfl_begin(&kDebugFileCallbacks);
    int fd = entry.dwfl != nullptr ? above_standard(open(seen.path, O_RDONLY | O_CLOEXEC)) : -1;
    if (fd < 0) {
        return nullptr;
    }
    libdw.dwfl_report_begin(entry.dwfl);
    // On success the module owns the descriptor.
    dw::DwflModule *module = libdw.dwfl_report_elf(entry.dwfl, base_name(seen.path), seen.path, fd,
                                                   static_cast<dw::Addr>(seen.base), true);
    if (module == nullptr) {
        close(fd);
        return nullptr;
    }
    if (libdw.dwfl_report_end(entry.dwfl, nullptr, nullptr) != 0) {
        return nullptr;
    }
    // A file installed again since the module was loaded is another one: its names would lie.
    const unsigned char *build_id = nullptr;
    dw::Addr build_id_address = 0;
    int length = libdw.dwfl_module_build_id(module, &build_id, &build_id_address);
    if (seen.build_id != nullptr &&
        (length < 0 || static_cast<size_t>(length) != seen.build_id_length ||
         std::memcmp(build_id, seen.build_id, seen.build_id_length) != 0)) {
        return nullptr;
    }
    entry.module = module;
    return module;
}

// Without a session: the loader's module and its dynamic symbol table, which is all it knows.
bool Symbolizer::describe_by_loader(const void *code, FramePlaceSink sink, void *user_data) {
    Dl_info info{};
    void *entry_address = nullptr;
    auto pc = reinterpret_cast<uintptr_t>(code);
    if (!in_module_code(pc) || dladdr1(code, &info, &entry_address, RTLD_DL_SYMENT) == 0 ||
        info.dli_fname == nullptr) {
        return describe_unloaded(pc, sink, user_data);
    }
    std::snprintf(module_, sizeof module_, "%s",
                  info.dli_fname[0] != '\0' ? base_name(info.dli_fname) : "??");
    const auto *entry = static_cast<const ElfW(Sym) *>(entry_address);
    auto symbol_start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    bool covered = info.dli_sname != nullptr && entry != nullptr && pc >= symbol_start &&
                   pc - symbol_start < entry->st_size;
    copy_name(covered ? info.dli_sname : nullptr, function_, sizeof function_);
    std::snprintf(
        where_, sizeof where_, "%s+0x%llx", module_,
        static_cast<unsigned long long>(pc + 1 - reinterpret_cast<uintptr_t>(info.dli_fbase)));
    return sink(FramePlace{function_, where_, module_}, user_data);
}

bool Symbolizer::describe(const void *return_address, FramePlaceSink sink, void *user_data) {
    if (kept_ == nullptr) {
        void *memory = std::malloc(sizeof(Kept)); // NOLINT(cppcoreguidelines-no-malloc)
        if (memory == nullptr) {
            return name(return_address, sink, user_data);
        }
        kept_ = new (memory) Kept;
    }
    auto address = reinterpret_cast<uintptr_t>(return_address);
    Kept::Slot *slot = kept_->find(address);
    if (slot == nullptr || slot->count == 0) {
        // Every place is kept, the ones past where `sink` would stop too: the next stack that
        // holds the address may want them.
        size_t first = kept_->places.size();
        size_t text_size = kept_->text.size();
        kept_->failed = false;
        name(return_address, Kept::collect, kept_);
        if (kept_->failed || !kept_->remember(address, first)) {
            kept_->places.truncate(first);
            kept_->text.truncate(text_size);
            return name(return_address, sink, user_data);
        }
        slot = kept_->find(address);
    }
    for (uint32_t at = 0; at < slot->count; ++at) {
        const Kept::Place &place = kept_->places[slot->first + at];
        const char *text = kept_->text.data();
        if (!sink(FramePlace{text + place.function, text + place.where, text + place.module},
                  user_data)) {
            return false;
        }
    }
    return true;
}

bool Symbolizer::name(const void *return_address, FramePlaceSink sink, void *user_data) {
    // Inside the call instruction, so that the line is the call's and a call that ends its
    // function still counts as that function's.
    auto pc = static_cast<dw::Addr>(reinterpret_cast<uintptr_t>(return_address)) - 1;
    if (dwfl_ == nullptr) {
        return describe_by_loader(static_cast<const char *>(return_address) - 1, sink, user_data);
    }
    // The module libdwfl finds is the one whose addresses surround pc, which may be memory that
    // is none of its code (an anonymous mapping in its span, code a generator put there).
    dw::DwflModule *module =
        in_module_code(static_cast<uintptr_t>(pc)) ? libdw.dwfl_addrmodule(dwfl_, pc) : nullptr;
    if (module == nullptr) {
        return describe_unloaded(static_cast<uintptr_t>(pc), sink, user_data);
    }
    return name_in(module, pc, sink, user_data);
}

bool Symbolizer::name_in(dw::DwflModule *module, dw::Addr pc, FramePlaceSink sink,
                         void *user_data) {
    dw::Addr start = 0;
    const char *path = libdw.dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
    std::snprintf(module_, sizeof module_, "%s", path != nullptr ? base_name(path) : "??");

    // The symbol table's name, for when there is no debug information; only a symbol that
    // covers the address counts. Looked up only then, through the module's sorted table.
    auto module_and_offset = [&] {
        SymbolIndex *index = kept_ != nullptr ? kept_->index_of(module) : nullptr;
        const char *symbol_name =
            index != nullptr ? index->name(pc) : SymbolIndex(module).search(pc);
        copy_name(symbol_name, function_, sizeof function_);
        std::snprintf(where_, sizeof where_, "%s+0x%llx", module_,
                      static_cast<unsigned long long>(pc + 1 - start));
        return sink(FramePlace{function_, where_, module_}, user_data);
    };

    dw::Addr bias = 0;
    dw::Die *unit = libdw.dwfl_module_addrdie(module, pc, &bias);
    dw::DwarfLine *line = unit != nullptr ? libdw.dwarf_getsrc_die(unit, pc - bias) : nullptr;
    const char *file = line != nullptr ? libdw.dwarf_linesrc(line, nullptr, nullptr) : nullptr;
    int line_number = 0;
    if (file == nullptr || libdw.dwarf_lineno(line, &line_number) != 0) {
        return module_and_offset();
    }

    // The scopes around the address, innermost first: each inlined function stands for one
    // place, at the line where the next one out called it. Those the address finds go on with
    // the inlined function's own surroundings; the ones around the innermost in the tree of the
    // code it was inlined into are the callers. An address inside no function of its unit (code
    // the unit's debug information does not describe, such as assembly between its functions)
    // has no line of its own: the line table's nearest row belongs to a neighbour.
    dw::Die *scopes = nullptr;
    int count = libdw.dwarf_getscopes(unit, pc - bias, &scopes);
    bool nested_function = false;
    bool in_function = false;
    for (int i = 0; i < count && !in_function; ++i) {
        in_function = is_function(&scopes[i]);
    }
    if (count > 0 && in_function) {
        dw::Die innermost = scopes[0];
        std::free(scopes); // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc
        scopes = nullptr;
        count = libdw.dwarf_getscopes_die(&innermost, &scopes);
    } else {
        std::free(scopes); // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc
        scopes = nullptr;
        count = 0;
        constexpr int kNesting = 32; // deeper than any local class or lambda is written
        dw::Die nested{};
        if (find_nested_function(unit, pc - bias, kNesting, &nested)) {
            count = libdw.dwarf_getscopes_die(&nested, &scopes);
            nested_function = count > 0;
        }
    }
    dw::DwarfFiles *files = nullptr;
    libdw.dwarf_getsrcfiles(unit, &files, nullptr);
    bool described = false;
    bool go_on = true;
    for (int i = 0; i < count && go_on; ++i) {
        if (!is_function(&scopes[i])) {
            continue;
        }
        // A lambda's entry has no linkage name and stands in an unnamed class: the symbol
        // table's name of its code ("main::{lambda()#1}::operator()() const") is the one a
        // reader can place, as addr2line gives it.
        const char *symbol_name = nullptr;
        if (nested_function && libdw.dwarf_tag(&scopes[i]) == dw::kTagSubprogram) {
            SymbolIndex *index = kept_ != nullptr ? kept_->index_of(module) : nullptr;
            symbol_name = index != nullptr ? index->name(pc) : SymbolIndex(module).search(pc);
        }
        if (symbol_name != nullptr) {
            copy_name(symbol_name, function_, sizeof function_);
        } else {
            copy_die_name(&scopes[i], function_, sizeof function_);
        }
        std::snprintf(where_, sizeof where_, "%s:%d", file, line_number);
        go_on = sink(FramePlace{function_, where_, module_}, user_data);
        described = true;
        if (libdw.dwarf_tag(&scopes[i]) != dw::kTagInlinedSubroutine) {
            break;
        }
        dw::Attribute attribute;
        dw::Word call_file = 0;
        dw::Word call_line = 0;
        if (libdw.dwarf_formudata(libdw.dwarf_attr(&scopes[i], dw::kAtCallFile, &attribute),
                                  &call_file) != 0 ||
            libdw.dwarf_formudata(libdw.dwarf_attr(&scopes[i], dw::kAtCallLine, &attribute),
                                  &call_line) != 0 ||
            files == nullptr) {
            break;
        }
        const char *caller_file = libdw.dwarf_filesrc(files, call_file, nullptr, nullptr);
        file = caller_file != nullptr ? caller_file : "??";
        line_number = static_cast<int>(call_line);
    }
    std::free(scopes); // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc
    if (!described) {
        go_on = module_and_offset();
    }
    return go_on;
}

} // namespace qv::detail
