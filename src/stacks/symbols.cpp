// Names for recorded return addresses (see qv_symbols.hpp): one libdwfl session over the process's
// own modules, as /proc/self/maps lists them, with separate debug files found where the
// distribution keeps them. A return address is looked up one byte back, inside the call that
// made it. Locking: none; a session belongs to its thread.
#include "stacks/symbols.hpp"

#include <algorithm>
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

// Copies as much of `text` as fits, always terminated.
void copy_cut(char *out, size_t size, const char *text) {
    size_t length = strnlen(text, size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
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

namespace {

using qv::detail::kMaxStackDepth;
using qv::detail::StackId;
using qv::detail::Symbolizer;

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A place is the call site itself when it is the function that the site records (a C++ site
// records the whole signature, in which the name stands before its parameters or at its end), or
// the site's own file and line.
struct Site {
    const char *file;
    const char *func;
    int32_t line;
};

bool is_site(const FramePlace &place, const Site &site) {
    if (site.func != nullptr && std::strcmp(place.function, "??") != 0) {
        size_t length = std::strlen(place.function);
        for (const char *found = std::strstr(site.func, place.function); found != nullptr;
             found = std::strstr(found + 1, place.function)) {
            bool starts = found == site.func || found[-1] == ' ' || found[-1] == '*' ||
                          found[-1] == '&' || found[-1] == ':';
            bool ends = found[length] == '\0' || found[length] == '(';
            if (starts && ends) {
                return true;
            }
        }
    }
    if (site.file != nullptr) {
        char where[1024];
        std::snprintf(where, sizeof where, "%s:%d", site.file, site.line);
        return std::strcmp(where, place.where) == 0;
    }
    return false;
}

struct LineWalk {
    Site site;
    QvMemoryLineCallback line;
    int32_t number;
    bool first;
    char text[2200];
};

bool ends_with(const char *text, size_t length, const char *suffix) {
    size_t size = std::strlen(suffix);
    return length >= size && std::strncmp(text + length - size, suffix, size) == 0;
}

// Code of qv that is compiled into the caller's module rather than into qv's libraries, so that
// its frames are not told by address: its headers (the C++ faces, the hooks), which the compiler
// may leave out of line, and the replaced operator new and delete, an object of the program's
// own. A place there is qv's, as the library's own frames are.
bool in_qv_code(const char *where) {
    const char *colon = std::strrchr(where, ':');
    size_t length = colon != nullptr ? static_cast<size_t>(colon - where) : std::strlen(where);
    const char *name = where;
    for (const char *c = where; c < where + length; ++c) {
        if (*c == '/') {
            name = c + 1;
        }
    }
    size_t name_length = length - static_cast<size_t>(name - where);
    bool header = ends_with(name, name_length, ".h") || ends_with(name, name_length, ".hpp");
    const char *hooks = std::strstr(where, "hooks/");
    return (header && (starts_with(name, "qv_") || (hooks != nullptr && hooks < name))) ||
           (name_length == std::strlen("qv_new_delete.cpp") &&
            starts_with(name, "qv_new_delete.cpp"));
}

bool emit_line(const FramePlace &place, void *user_data) {
    auto *walk = static_cast<LineWalk *>(user_data);
    if (walk->first && in_qv_code(place.where)) {
        return true;
    }
    bool first = walk->first;
    walk->first = false;
    if (first && is_site(place, walk->site)) {
        return true;
    }
    std::snprintf(walk->text, sizeof walk->text, "    #%d %s %s", walk->number++, place.function,
                  place.where);
    return walk->line(walk->text);
}

// The C library and its loader.
bool c_library(const char *module) {
    return starts_with(module, "libc.so") || starts_with(module, "ld-linux");
}

// They, and the runtimes that start a program with them.
bool system_runtime(const char *module) {
    return c_library(module) || starts_with(module, "libstdc++.so") ||
           starts_with(module, "libgcc_s.so");
}

// The C library's functions go by several names (printf, _IO_printf, __GI__IO_printf, ...): the
// plain one is what is left once the internal prefixes are taken off.
const char *plain_name(const char *symbol) {
    for (;;) {
        if (starts_with(symbol, "__GI_")) {
            symbol += 5;
        } else if (starts_with(symbol, "_IO_")) {
            symbol += 4;
        } else if (starts_with(symbol, "__libc_")) {
            symbol += 7;
        } else if (symbol[0] == '_') {
            symbol += 1;
        } else {
            return symbol;
        }
    }
}

// The built-in ignore list: functions of the C library whose allocations it keeps for itself
// until the process ends (a stream's buffer, locale and time zone data, loaded modules, name
// service and message catalogue state, thread resources, exit handlers).
constexpr const char *kKeptUntilExit[] = {
    "printf",
    "fprintf",
    "dprintf",
    "vprintf",
    "vfprintf",
    "vdprintf",
    "puts",
    "fputs",
    "putc",
    "fputc",
    "putchar",
    "fwrite",
    "fflush",
    "fgets",
    "fgetc",
    "getc",
    "getchar",
    "fread",
    "scanf",
    "fscanf",
    "vscanf",
    "vfscanf",
    "ungetc",
    "perror",
    "fwprintf",
    "wprintf",
    "fputws",
    "setlocale",
    "tzset",
    "localtime",
    "localtime_r",
    "mktime",
    "timelocal",
    "strftime",
    "ctime",
    "ctime_r",
    "dlopen",
    "dlopen_mode",
    "dlmopen",
    "dlsym",
    "dlvsym",
    "dladdr",
    "dladdr1",
    "dlerror",
    "getpwnam",
    "getpwuid",
    "getpwnam_r",
    "getpwuid_r",
    "getgrnam",
    "getgrgid",
    "getgrnam_r",
    "getgrgid_r",
    "getgrouplist",
    "initgroups",
    "gethostbyname",
    "gethostbyname_r",
    "gethostbyaddr",
    "getservbyname",
    "getprotobyname",
    "bindtextdomain",
    "bind_textdomain_codeset",
    "textdomain",
    "gettext",
    "dgettext",
    "dcgettext",
    "ngettext",
    "nl_langinfo",
    "strerror",
    "strsignal",
    "pthread_create",
    "pthread_create_2_1",
    "atexit",
    "on_exit",
    "at_quick_exit",
    "cxa_atexit",
    "cxa_thread_atexit_impl",
    "start_main",
    "start_main_impl",
    "start_call_main",
    "exit",
};

// Where every stack begins: the process's and each thread's first frames.
constexpr const char *kStackBottoms[] = {"start",  "start_thread",  "clone",
                                         "clone3", "dl_start_user", "dl_start"};

// A symbol's version (printf@@GLIBC_2.2.5) is no part of its name.
bool named_in(const char *symbol, const char *const *names, size_t count) {
    const char *plain = plain_name(symbol);
    size_t length = std::strcspn(plain, "@");
    return std::any_of(names, names + count, [plain, length](const char *name) {
        return std::strlen(name) == length && std::strncmp(plain, name, length) == 0;
    });
}

struct FirstPlace {
    char module[256];
    char symbol[256];
};

bool keep_first_place(const FramePlace &place, void *user_data) {
    auto *first = static_cast<FirstPlace *>(user_data);
    copy_cut(first->module, sizeof first->module, place.module);
    copy_cut(first->symbol, sizeof first->symbol,
             std::strcmp(place.symbol, "??") != 0 ? place.symbol : place.function);
    return false; // the first place carries the frame's module and symbol
}

} // namespace

namespace qv::detail {

bool stack_lines(Symbolizer &symbolizer, StackId stack, const char *file, const char *func,
                 int32_t line, QvMemoryLineCallback callback) {
    void *frames[kMaxStackDepth];
    int32_t depth = stack_frames(stack, frames, kMaxStackDepth);
    LineWalk walk{Site{file, func, line}, callback, 0, true, {}};
    for (int32_t i = 0; i < depth; ++i) {
        if (!symbolizer.describe(frames[i], emit_line, &walk)) {
            return false;
        }
    }
    return true;
}

bool standard_stream_buffer(const QvMemoryEntry &entry) {
    const auto *data = reinterpret_cast<const char *>(entry.data);
    if (data == nullptr) {
        return false;
    }
    FILE *const streams[] = {stdin, stdout, stderr};
    return std::any_of(std::begin(streams), std::end(streams),
                       [data](FILE *stream) { return stream->_IO_buf_base == data; });
}

bool c_library_stack(Symbolizer &symbolizer, StackId stack) {
    void *frames[kMaxStackDepth];
    int32_t depth = stack_frames(stack, frames, kMaxStackDepth);
    FirstPlace places[kMaxStackDepth];
    for (int32_t i = 0; i < depth; ++i) {
        symbolizer.describe(frames[i], keep_first_place, &places[i]);
    }
    // Entered from a listed function: the last of the leading frames in the C library or its
    // loader, whoever called it (the program, or a runtime such as the C++ one).
    int32_t i = 0;
    while (i < depth && c_library(places[i].module)) {
        ++i;
    }
    if (i > 0 && i < depth &&
        named_in(places[i - 1].symbol, kKeptUntilExit, std::size(kKeptUntilExit))) {
        return true;
    }
    // Never left the system's runtimes: down to where the thread began, when the walk ended
    // before the depth it was allowed or at a frame known to begin a thread.
    while (i < depth && system_runtime(places[i].module)) {
        ++i;
    }
    return depth > 0 && i == depth &&
           (depth < stack_depth() ||
            named_in(places[depth - 1].symbol, kStackBottoms, std::size(kStackBottoms)));
}

} // namespace qv::detail
