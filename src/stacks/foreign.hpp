// Private header of qv, not installed.
// The few types, constants and entry points of libunwind and of elfutils' libdw (with its libelf)
// that the stack capture and the symboliser call. Both libraries are opened at run time, so that
// building qv and linking a program with it need neither library's development files; these
// declarations stand in for their headers. They follow libunwind 1.6.2 (its x86-64 local
// unwinder) and elfutils 0.188, the versions of Debian 12, whose ABIs have been stable for many
// releases: tests/qv_foreign_abi_test.cpp checks every size, offset and value against the real
// headers wherever those are installed.
//
// Locking: declarations only.
#ifndef QV_INTERNAL_STACKS_FOREIGN_HPP
#define QV_INTERNAL_STACKS_FOREIGN_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <elf.h>
#include <sys/types.h>
#include <ucontext.h>

namespace qv::detail::unwind {

// libunwind's soname, and the x86-64 names behind the macros of libunwind.h.
inline constexpr const char kLibrary[] = "libunwind.so.8";

using Word = uint64_t;      // unw_word_t
using RegisterNumber = int; // unw_regnum_t
using Context = ucontext_t; // unw_context_t is the C library's ucontext_t on x86-64
struct Cursor {             // unw_cursor_t: opaque, UNW_TDEP_CURSOR_LEN words
    Word opaque[127];
};
struct AddressSpace; // struct unw_addr_space
using AddressSpaceHandle = AddressSpace *;

inline constexpr RegisterNumber kRegisterIp = 16; // UNW_REG_IP, UNW_X86_64_RIP
inline constexpr RegisterNumber kRegisterSp = 7;  // UNW_REG_SP, UNW_X86_64_RSP
inline constexpr int kCachePerThread = 2;         // UNW_CACHE_PER_THREAD of unw_caching_policy_t

// The names looked up, as libunwind.h's macros spell them for the local unwinder.
inline constexpr const char kBacktraceName[] = "unw_backtrace";
inline constexpr const char kGetContextName[] = "_Ux86_64_getcontext";
inline constexpr const char kInitLocalName[] = "_ULx86_64_init_local";
inline constexpr const char kStepName[] = "_ULx86_64_step";
inline constexpr const char kGetRegisterName[] = "_ULx86_64_get_reg";
inline constexpr const char kSetCachingPolicyName[] = "_ULx86_64_set_caching_policy";
inline constexpr const char kLocalAddressSpaceName[] = "_ULx86_64_local_addr_space";

using Backtrace = int (*)(void **frames, int capacity);      // unw_backtrace
using GetContext = int (*)(Context *context);                // _Ux86_64_getcontext
using InitLocal = int (*)(Cursor *cursor, Context *context); // _ULx86_64_init_local
using Step = int (*)(Cursor *cursor);                        // _ULx86_64_step
using GetRegister = int (*)(Cursor *cursor, RegisterNumber reg, Word *value); // _ULx86_64_get_reg
using SetCachingPolicy = int (*)(AddressSpaceHandle space,
                                 int policy); // _ULx86_64_set_caching_policy

} // namespace qv::detail::unwind

namespace qv::detail::dw {

// libdw's soname; libelf's functions are found through it, as libdw depends on libelf.
inline constexpr const char kLibrary[] = "libdw.so.1";

using Addr = Elf64_Addr;    // Dwarf_Addr, GElf_Addr
using Word = Elf64_Xword;   // Dwarf_Word
using Off = Elf64_Off;      // GElf_Off
using ElfWord = Elf64_Word; // GElf_Word
using Sym = Elf64_Sym;      // GElf_Sym

struct Dwfl;
struct DwflModule; // Dwfl_Module
struct Elf;
struct ElfScn;           // Elf_Scn
using Shdr = Elf64_Shdr; // GElf_Shdr
struct DwarfLine;        // Dwarf_Line
struct DwarfFiles;       // Dwarf_Files
struct DwarfCu;          // struct Dwarf_CU
struct DwarfAbbrev;

struct Die { // Dwarf_Die
    void *addr;
    DwarfCu *cu;
    DwarfAbbrev *abbrev;
    long int padding;
};

struct Attribute { // Dwarf_Attribute
    unsigned int code;
    unsigned int form;
    unsigned char *valp;
    DwarfCu *cu;
};

using FindElf = int (*)(DwflModule *module, void **user_data, const char *module_name, Addr base,
                        char **file_name, Elf **elf);
using FindDebuginfo = int (*)(DwflModule *module, void **user_data, const char *module_name,
                              Addr base, const char *file_name, const char *debuglink_file,
                              ElfWord debuglink_crc, char **debuginfo_file_name);
struct Callbacks { // Dwfl_Callbacks
    FindElf find_elf;
    FindDebuginfo find_debuginfo;
    void *section_address; // a callback qv never sets
    char **debuginfo_path;
};

// What dwfl_report_end calls for each module no longer reported.
using ReportRemoved = int (*)(DwflModule *module, void *user_data, const char *name, Addr base,
                              void *arg);

inline constexpr int kTagSubprogram = 0x2e;            // DW_TAG_subprogram
inline constexpr int kTagInlinedSubroutine = 0x1d;     // DW_TAG_inlined_subroutine
inline constexpr int kTagNamespace = 0x39;             // DW_TAG_namespace
inline constexpr int kTagClassType = 0x02;             // DW_TAG_class_type
inline constexpr int kTagStructureType = 0x13;         // DW_TAG_structure_type
inline constexpr int kTagUnionType = 0x17;             // DW_TAG_union_type
inline constexpr int kTagLexicalBlock = 0x0b;          // DW_TAG_lexical_block
inline constexpr unsigned kAtSpecification = 0x47;     // DW_AT_specification
inline constexpr unsigned kAtAbstractOrigin = 0x31;    // DW_AT_abstract_origin
inline constexpr unsigned kAtLinkageName = 0x6e;       // DW_AT_linkage_name
inline constexpr unsigned kAtMipsLinkageName = 0x2007; // DW_AT_MIPS_linkage_name
inline constexpr unsigned kAtCallFile = 0x58;          // DW_AT_call_file
inline constexpr unsigned kAtCallLine = 0x59;          // DW_AT_call_line
inline constexpr unsigned kElfVersionCurrent = 1;      // EV_CURRENT
inline constexpr int kElfReadMmap = 8;                 // ELF_C_READ_MMAP of enum Elf_Cmd, an int

// Every entry point the symboliser calls, by the name it is looked up under, with its type.
#define QV_INTERNAL_DW_ENTRY_POINTS(X)                                                             \
    X(dwfl_begin, Dwfl *(*)(const Callbacks *))                                                    \
    X(dwfl_end, void (*)(Dwfl *))                                                                  \
    X(dwfl_report_module, DwflModule *(*)(Dwfl *, const char *, Addr, Addr))                       \
    X(dwfl_report_begin, void (*)(Dwfl *))                                                         \
    X(dwfl_report_elf, DwflModule *(*)(Dwfl *, const char *, const char *, int, Addr, bool))       \
    X(dwfl_report_end, int (*)(Dwfl *, ReportRemoved, void *))                                     \
    X(dwfl_addrmodule, DwflModule *(*)(Dwfl *, Addr))                                              \
    X(dwfl_module_info, const char *(*)(DwflModule *, void ***, Addr *, Addr *, Addr *, Addr *,    \
                                        const char **, const char **))                             \
    X(dwfl_module_addrinfo,                                                                        \
      const char *(*)(DwflModule *, Addr, Off *, Sym *, ElfWord *, Elf **, Addr *))                \
    X(dwfl_module_addrdie, Die *(*)(DwflModule *, Addr, Addr *))                                   \
    X(dwfl_module_getsymtab, int (*)(DwflModule *))                                                \
    X(dwfl_module_getsymtab_first_global, int (*)(DwflModule *))                                   \
    X(dwfl_module_getsym_info,                                                                     \
      const char *(*)(DwflModule *, int, Sym *, Addr *, ElfWord *, Elf **, Addr *))                \
    X(dwfl_module_build_id, int (*)(DwflModule *, const unsigned char **, Addr *))                 \
    X(dwarf_getsrc_die, DwarfLine *(*)(Die *, Addr))                                               \
    X(dwarf_linesrc, const char *(*)(DwarfLine *, Word *, Word *))                                 \
    X(dwarf_lineno, int (*)(DwarfLine *, int *))                                                   \
    X(dwarf_getscopes, int (*)(Die *, Addr, Die **))                                               \
    X(dwarf_getscopes_die, int (*)(Die *, Die **))                                                 \
    X(dwarf_getsrcfiles, int (*)(Die *, DwarfFiles **, size_t *))                                  \
    X(dwarf_filesrc, const char *(*)(DwarfFiles *, size_t, Word *, Word *))                        \
    X(dwarf_tag, int (*)(Die *))                                                                   \
    X(dwarf_child, int (*)(Die *, Die *))                                                          \
    X(dwarf_siblingof, int (*)(Die *, Die *))                                                      \
    X(dwarf_haspc, int (*)(Die *, Addr))                                                           \
    X(dwarf_attr, Attribute *(*)(Die *, unsigned int, Attribute *))                                \
    X(dwarf_attr_integrate, Attribute *(*)(Die *, unsigned int, Attribute *))                      \
    X(dwarf_formstring, const char *(*)(Attribute *))                                              \
    X(dwarf_formudata, int (*)(Attribute *, Word *))                                               \
    X(dwarf_diename, const char *(*)(Die *))                                                       \
    X(dwarf_formref_die, Die *(*)(Attribute *, Die *))                                             \
    X(dwelf_elf_gnu_build_id, ssize_t (*)(Elf *, const void **))                                   \
    X(elf_version, unsigned int (*)(unsigned int))                                                 \
    X(elf_begin, Elf *(*)(int, int, Elf *))                                                        \
    X(elf_end, int (*)(Elf *))                                                                     \
    X(elf_getscn, ElfScn *(*)(Elf *, size_t))                                                      \
    X(gelf_getshdr, Shdr *(*)(ElfScn *, Shdr *))

template <class Type>
using Is = Type;

// The table the symboliser fills when it opens the library, one member per entry point.
struct EntryPoints {
#define QV_INTERNAL_DW_MEMBER(name, type) Is<type> name;
    QV_INTERNAL_DW_ENTRY_POINTS(QV_INTERNAL_DW_MEMBER)
#undef QV_INTERNAL_DW_MEMBER
};

} // namespace qv::detail::dw

#endif
