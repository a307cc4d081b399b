// The declarations qv makes of libunwind and libdw (stacks/foreign.hpp), checked against the real
// headers: every type's size, alignment and field offsets, every constant, and every entry
// point's type, so that a library version whose ABI differs fails to build here rather than
// misbehave in a report. Also that the installed libraries offer every entry point qv looks up.
#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <type_traits>

#define UNW_LOCAL_ONLY
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <libelf.h>
#include <libunwind.h>

#include "stacks/foreign.hpp"
#include "stacks/symbols.hpp"

// The real declarations carry attributes (nonnull) that a type comparison does not see.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

namespace dw = qv::detail::dw;
namespace unwind = qv::detail::unwind;

// Context and Cursor are compared as blocks of storage only: the library fills them in, so a size
// smaller than the real one would let it write past the end, and a weaker alignment could break
// its accesses.
static_assert(sizeof(unwind::Context) == sizeof(unw_context_t));
static_assert(alignof(unwind::Context) == alignof(unw_context_t));
static_assert(sizeof(unwind::Cursor) == sizeof(unw_cursor_t));
static_assert(alignof(unwind::Cursor) == alignof(unw_cursor_t));
// Word and RegisterNumber must be the very same types, not merely as wide: Real has no pair for
// them, so they pass through it unchanged into the entry point comparisons below.
static_assert(std::is_same_v<unwind::Word, unw_word_t>);
static_assert(std::is_same_v<unwind::RegisterNumber, unw_regnum_t>);
static_assert(unwind::kRegisterIp == UNW_REG_IP);
static_assert(unwind::kRegisterSp == UNW_REG_SP);
static_assert(unwind::kCachePerThread == UNW_CACHE_PER_THREAD);
// The caching policy is an enum in the real header; this pins its width to that of an int, on
// which passing it as an int depends.
static_assert(sizeof(unw_caching_policy_t) == sizeof(int));

// One alias stands for both libdw's and gelf's address type, so it has to match the two of them.
static_assert(std::is_same_v<dw::Addr, Dwarf_Addr> && std::is_same_v<dw::Addr, GElf_Addr>);
static_assert(std::is_same_v<dw::Word, Dwarf_Word>);
static_assert(std::is_same_v<dw::Off, GElf_Off>);
static_assert(std::is_same_v<dw::ElfWord, GElf_Word>);
static_assert(std::is_same_v<dw::Sym, GElf_Sym>);
// Die is a struct of qv's own, so is_same cannot hold and the layout is compared instead. Size
// alone would not do: with cu and abbrev swapped, both pointers, sizeof stays the same and only
// the offsets differ.
static_assert(sizeof(dw::Die) == sizeof(Dwarf_Die) && alignof(dw::Die) == alignof(Dwarf_Die));
static_assert(offsetof(dw::Die, addr) == offsetof(Dwarf_Die, addr));
static_assert(offsetof(dw::Die, cu) == offsetof(Dwarf_Die, cu));
static_assert(offsetof(dw::Die, abbrev) == offsetof(Dwarf_Die, abbrev));
static_assert(offsetof(dw::Die, padding) == offsetof(Dwarf_Die, padding__));
static_assert(sizeof(dw::Attribute) == sizeof(Dwarf_Attribute));
static_assert(alignof(dw::Attribute) == alignof(Dwarf_Attribute));
static_assert(offsetof(dw::Attribute, code) == offsetof(Dwarf_Attribute, code));
static_assert(offsetof(dw::Attribute, form) == offsetof(Dwarf_Attribute, form));
static_assert(offsetof(dw::Attribute, valp) == offsetof(Dwarf_Attribute, valp));
static_assert(offsetof(dw::Attribute, cu) == offsetof(Dwarf_Attribute, cu));
// The library calls through this table by position, so a shifted member would make it call the
// wrong function. Offsets say nothing of signatures; those of find_elf and find_debuginfo are
// compared further down.
static_assert(sizeof(dw::Callbacks) == sizeof(Dwfl_Callbacks));
static_assert(offsetof(dw::Callbacks, find_elf) == offsetof(Dwfl_Callbacks, find_elf));
static_assert(offsetof(dw::Callbacks, find_debuginfo) == offsetof(Dwfl_Callbacks, find_debuginfo));
static_assert(offsetof(dw::Callbacks, section_address) ==
              offsetof(Dwfl_Callbacks, section_address));
static_assert(offsetof(dw::Callbacks, debuginfo_path) == offsetof(Dwfl_Callbacks, debuginfo_path));
static_assert(dw::kTagSubprogram == DW_TAG_subprogram);
static_assert(dw::kTagInlinedSubroutine == DW_TAG_inlined_subroutine);
static_assert(dw::kTagNamespace == DW_TAG_namespace);
static_assert(dw::kTagClassType == DW_TAG_class_type);
static_assert(dw::kTagStructureType == DW_TAG_structure_type);
static_assert(dw::kTagUnionType == DW_TAG_union_type);
static_assert(dw::kAtSpecification == DW_AT_specification);
static_assert(dw::kAtAbstractOrigin == DW_AT_abstract_origin);
static_assert(dw::kAtLinkageName == DW_AT_linkage_name);
static_assert(dw::kAtMipsLinkageName == DW_AT_MIPS_linkage_name);
static_assert(dw::kAtCallFile == DW_AT_call_file);
static_assert(dw::kAtCallLine == DW_AT_call_line);
static_assert(dw::kElfVersionCurrent == EV_CURRENT);
static_assert(dw::kElfReadMmap == ELF_C_READ_MMAP);
// This width is what makes an int acceptable where elf_begin takes an Elf_Cmd.
static_assert(sizeof(Elf_Cmd) == sizeof(int));

// Our type for each of the real headers' types, so that an entry point's declared type can be
// compared with the real one.
template <class T>
struct Real {
    using type = T;
};
template <class T>
using RealOf = typename Real<T>::type;
// Peels one pointer level and recurses, so dw::Die ** becomes Dwarf_Die ** by way of the pair for
// dw::Die.
template <class T>
struct Real<T *> {
    using type = RealOf<T> *;
};
template <class T>
struct Real<const T> {
    using type = const RealOf<T>;
};
// More specialised than Real<T *>, so function pointers land here. Through Real<T *> the function
// type would reach the primary template whole, with its parameters left untranslated.
template <class R, class... Args>
struct Real<R (*)(Args...)> {
    using type = RealOf<R> (*)(RealOf<Args>...);
};
// The pairs from here on end the recursion. A library type without one stays qv's own type and
// makes the comparison fail to compile, so an entry point that uses a new type needs a pair here.
template <>
struct Real<dw::Dwfl> {
    using type = Dwfl;
};
template <>
struct Real<dw::DwflModule> {
    using type = Dwfl_Module;
};
template <>
struct Real<dw::Elf> {
    using type = Elf;
};
template <>
struct Real<dw::ElfScn> {
    using type = Elf_Scn;
};
template <>
struct Real<dw::DwarfLine> {
    using type = Dwarf_Line;
};
template <>
struct Real<dw::DwarfFiles> {
    using type = Dwarf_Files;
};
template <>
struct Real<dw::Die> {
    using type = Dwarf_Die;
};
template <>
struct Real<dw::Attribute> {
    using type = Dwarf_Attribute;
};
// Const is added on purpose of the mapping: dwfl_begin takes a pointer to const Dwfl_Callbacks,
// and a pointer to a plain dw::Callbacks has to compare equal to it.
template <>
struct Real<dw::Callbacks> {
    using type = const Dwfl_Callbacks;
};
template <>
struct Real<const dw::Callbacks> {
    using type = const Dwfl_Callbacks;
};
template <>
struct Real<unwind::Cursor> {
    using type = unw_cursor_t;
};
// This is the struct behind the handle: unw_addr_space_t is a pointer to it, which Real<T *>
// builds from this pair.
template <>
struct Real<unwind::AddressSpace> {
    using type = unw_addr_space;
};

// The real declaration's type without the noexcept that C headers may add to it in C++.
template <class T>
struct Plain {
    using type = T;
};
// Since C++17 noexcept is part of a function's type, so int (*)(int) noexcept and int (*)(int)
// would compare as different. Types without it take the primary template unchanged.
template <class R, class... Args>
struct Plain<R (*)(Args...) noexcept> {
    using type = R (*)(Args...);
};
template <class T>
using PlainOf = typename Plain<T>::type;

// elf_begin's command is an enum, which qv passes as the int it is.
#define QV_TEST_SAME_TYPE(name, type)                                                              \
    static_assert(                                                                                 \
        std::string_view(#name) == "elf_begin" ||                                                  \
            std::is_same_v<RealOf<decltype(dw::EntryPoints::name)>, PlainOf<decltype(&::name)>>,   \
        #name " is declared with another type than libdw's");
// Expands to one assertion per entry of the list, so an entry added there is checked without a
// change here. The type compared is that of the EntryPoints member; the list's own type argument
// is ignored.
QV_INTERNAL_DW_ENTRY_POINTS(QV_TEST_SAME_TYPE)
#undef QV_TEST_SAME_TYPE
static_assert(std::is_same_v<PlainOf<decltype(&::elf_begin)>, Elf *(*)(int, Elf_Cmd, Elf *)>);
static_assert(std::is_same_v<RealOf<dw::FindElf>, decltype(Dwfl_Callbacks::find_elf)>);
static_assert(std::is_same_v<RealOf<dw::FindDebuginfo>, decltype(Dwfl_Callbacks::find_debuginfo)>);

// The unwind entry points are compared one by one, so a new one needs its own line.
static_assert(std::is_same_v<RealOf<unwind::Backtrace>, PlainOf<decltype(&unw_backtrace)>>);
static_assert(std::is_same_v<RealOf<unwind::GetContext>, PlainOf<decltype(&unw_tdep_getcontext)>>);
static_assert(std::is_same_v<RealOf<unwind::InitLocal>, PlainOf<decltype(&unw_init_local)>>);
static_assert(std::is_same_v<RealOf<unwind::Step>, PlainOf<decltype(&unw_step)>>);
static_assert(std::is_same_v<RealOf<unwind::GetRegister>, PlainOf<decltype(&unw_get_reg)>>);
static_assert(std::is_same_v<RealOf<unwind::AddressSpaceHandle>, unw_addr_space_t>);
// This symbol is a variable, not a function: looking it up by name gives the address of the
// handle, not the handle itself.
static_assert(std::is_same_v<decltype(unw_local_addr_space), unw_addr_space_t>);
static_assert(std::is_same_v<decltype(&unw_set_caching_policy),
                             int (*)(unw_addr_space_t, unw_caching_policy_t)>);

// Two steps are needed because # does not expand its argument. libunwind's names are macros for
// prefixed symbols: on x86-64 with UNW_LOCAL_ONLY, unw_step becomes _ULx86_64_step, whereas a
// single step would give "unw_step".
#define QV_TEST_SPELLED(macro) QV_TEST_SPELLED_AS(macro)
#define QV_TEST_SPELLED_AS(name) #name
// A misspelt name in a string would still compile and show up only as a failed lookup at run time,
// so each is compared with the symbol the header really refers to.
static_assert(std::string_view(unwind::kGetContextName) == QV_TEST_SPELLED(unw_tdep_getcontext));
static_assert(std::string_view(unwind::kInitLocalName) == QV_TEST_SPELLED(unw_init_local));
static_assert(std::string_view(unwind::kStepName) == QV_TEST_SPELLED(unw_step));
static_assert(std::string_view(unwind::kGetRegisterName) == QV_TEST_SPELLED(unw_get_reg));
static_assert(std::string_view(unwind::kSetCachingPolicyName) ==
              QV_TEST_SPELLED(unw_set_caching_policy));
static_assert(std::string_view(unwind::kLocalAddressSpaceName) ==
              QV_TEST_SPELLED(unw_local_addr_space));
#undef QV_TEST_SPELLED_AS
#undef QV_TEST_SPELLED

// The assertions above see only the headers; whether the library present at run time has the
// symbols can be found out only by running this.
TEST(ForeignLibraries, TheInstalledLibdwOffersEveryEntryPointQvCalls) {
    EXPECT_TRUE(qv::detail::Symbolizer::loaded());
}

} // namespace
