// Names for recorded return addresses (see symbols.hpp): one libdwfl session over the process's
// own modules, as /proc/self/maps lists them, with separate debug files found where the
// distribution keeps them. A return address is looked up one byte back, inside the call that
// made it. Locking: none; a session belongs to its thread.
#include "stacks/symbols.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <initializer_list>
#include <unistd.h>

namespace {

using qv::detail::FramePlace;

char *debuginfo_path = nullptr;

const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = &debuginfo_path,
};

// The C++ runtime's demangler, where the program has one; C programs need none.
using Demangler = char *(*)(const char *, char *, size_t *, int *);

// Copies a name into `out`, demangled where it is mangled and a demangler is at hand; false,
// copying nothing, for a mangled name that cannot be demangled.
bool copy_demangled(const char *name, char *out, size_t size) {
    if (name[0] != '_' || name[1] != 'Z') {
        std::snprintf(out, size, "%s", name);
        return true;
    }
    auto demangle = reinterpret_cast<Demangler>(dlsym(RTLD_DEFAULT, "__cxa_demangle"));
    if (demangle == nullptr) {
        return false;
    }
    int status = -1;
    char *plain = demangle(name, nullptr, nullptr, &status);
    bool demangled = status == 0 && plain != nullptr;
    if (demangled) {
        std::snprintf(out, size, "%s", plain);
    }
    std::free(plain); // NOLINT(cppcoreguidelines-no-malloc): the demangler's malloc
    return demangled;
}

// The compiler's copies of a function (make.constprop.0, make.part.0, make.cold, and demangled
// "make() [clone .isra.0]") are named as the function itself.
void drop_clone_suffix(char *name) {
    if (char *clone = std::strstr(name, " [clone ."); clone != nullptr) {
        *clone = '\0';
    }
    for (const char *suffix : {".constprop.", ".isra.", ".part.", ".cold", ".lto_priv."}) {
        if (char *found = std::strstr(name, suffix); found != nullptr && found != name) {
            *found = '\0';
        }
    }
}

// A symbol table's name, demangled where it can be.
void copy_name(const char *name, char *out, size_t size) {
    if (name == nullptr) {
        std::snprintf(out, size, "??");
    } else if (!copy_demangled(name, out, size)) {
        std::snprintf(out, size, "%s", name);
    }
    drop_clone_suffix(out);
}

// The name of a function's debug entry: its linkage name demangled where it has one (C++) and
// the program has a demangler, else its plain name.
void copy_die_name(Dwarf_Die *die, char *out, size_t size) {
    Dwarf_Attribute attribute;
    for (unsigned name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
        const char *linkage = dwarf_formstring(dwarf_attr_integrate(die, name, &attribute));
        if (linkage != nullptr && copy_demangled(linkage, out, size)) {
            return;
        }
    }
    const char *plain = dwarf_diename(die);
    std::snprintf(out, size, "%s", plain != nullptr ? plain : "??");
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

bool is_function(Dwarf_Die *die) {
    int tag = dwarf_tag(die);
    return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine;
}

} // namespace

namespace qv::detail {

Symbolizer::Symbolizer() noexcept
    : dwfl_(dwfl_begin(&kCallbacks)), function_{}, where_{}, module_{} {
    if (dwfl_ == nullptr) {
        return;
    }
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0 ||
        dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
        dwfl_end(dwfl_);
        dwfl_ = nullptr;
    }
}

Symbolizer::~Symbolizer() {
    if (dwfl_ != nullptr) {
        dwfl_end(dwfl_);
    }
}

bool Symbolizer::describe(const void *return_address, FramePlaceSink sink, void *user_data) {
    // Inside the call instruction, so that the line is the call's and a call that ends its
    // function still counts as that function's.
    auto pc = static_cast<Dwarf_Addr>(reinterpret_cast<uintptr_t>(return_address)) - 1;
    Dwfl_Module *module = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    if (module == nullptr) {
        return sink(FramePlace{"??", "??", "??", "??"}, user_data);
    }
    Dwarf_Addr start = 0;
    const char *path =
        dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::snprintf(module_, sizeof module_, "%s", path != nullptr ? base_name(path) : "??");

    // The symbol table's name, for when there is no debug information; only a symbol that
    // covers the address counts.
    GElf_Off offset = 0;
    GElf_Sym symbol;
    const char *symbol_name =
        dwfl_module_addrinfo(module, pc, &offset, &symbol, nullptr, nullptr, nullptr);
    if (symbol_name != nullptr && symbol.st_size != 0 && offset >= symbol.st_size) {
        symbol_name = nullptr;
    }
    std::snprintf(symbol_, sizeof symbol_, "%s", symbol_name != nullptr ? symbol_name : "??");

    Dwarf_Addr bias = 0;
    Dwarf_Die *unit = dwfl_module_addrdie(module, pc, &bias);
    Dwarf_Line *line = unit != nullptr ? dwarf_getsrc_die(unit, pc - bias) : nullptr;
    const char *file = line != nullptr ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
    int line_number = 0;
    if (file == nullptr || dwarf_lineno(line, &line_number) != 0) {
        copy_name(symbol_name, function_, sizeof function_);
        std::snprintf(where_, sizeof where_, "%s+0x%llx", module_,
                      static_cast<unsigned long long>(pc + 1 - start));
        return sink(FramePlace{function_, where_, module_, symbol_}, user_data);
    }

    // The scopes around the address, innermost first: each inlined function stands for one
    // place, at the line where the next one out called it. Those the address finds go on with
    // the inlined function's own surroundings; the ones around the innermost in the tree of the
    // code it was inlined into are the callers.
    Dwarf_Die *scopes = nullptr;
    int count = dwarf_getscopes(unit, pc - bias, &scopes);
    if (count > 0) {
        Dwarf_Die innermost = scopes[0];
        std::free(scopes); // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc
        scopes = nullptr;
        count = dwarf_getscopes_die(&innermost, &scopes);
    }
    Dwarf_Files *files = nullptr;
    dwarf_getsrcfiles(unit, &files, nullptr);
    bool described = false;
    bool go_on = true;
    for (int i = 0; i < count && go_on; ++i) {
        if (!is_function(&scopes[i])) {
            continue;
        }
        copy_die_name(&scopes[i], function_, sizeof function_);
        std::snprintf(where_, sizeof where_, "%s:%d", file, line_number);
        go_on = sink(FramePlace{function_, where_, module_, symbol_}, user_data);
        described = true;
        if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine) {
            break;
        }
        Dwarf_Attribute attribute;
        Dwarf_Word call_file = 0;
        Dwarf_Word call_line = 0;
        if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_file, &attribute), &call_file) != 0 ||
            dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attribute), &call_line) != 0 ||
            files == nullptr) {
            break;
        }
        const char *caller_file = dwarf_filesrc(files, call_file, nullptr, nullptr);
        file = caller_file != nullptr ? caller_file : "??";
        line_number = static_cast<int>(call_line);
    }
    std::free(scopes); // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc
    if (!described) {
        copy_name(symbol_name, function_, sizeof function_);
        std::snprintf(where_, sizeof where_, "%s:%d", file, line_number);
        go_on = sink(FramePlace{function_, where_, module_, symbol_}, user_data);
    }
    return go_on;
}

} // namespace qv::detail
