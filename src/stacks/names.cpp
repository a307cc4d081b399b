// The names of functions for a symboliser's session (see symbols_internal.hpp): a symbol table's
// name or a debug entry's, demangled by the program's own C++ runtime where it has one, qualified
// with the classes and namespaces of its declaration, the compiler's clone suffixes dropped and a
// long name shortened inside its template arguments. Locking: none; pure functions of their
// arguments and of the libdw entries the session reads.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "stacks/foreign.hpp"
#include "stacks/symbols.hpp"
#include "stacks/symbols_internal.hpp"

namespace {

namespace dw = qv::detail::dw;
using qv::detail::libdw;

// A name longer than this is shortened inside its template arguments.
constexpr size_t kLongName = 160;

// The C++ runtime's demangler, where the program has one; C programs need none.
using Demangler = char *(*)(const char *, char *, size_t *, int *);

// Copies a name into `out`, demangled where it is mangled and a demangler is at hand; false,
// copying nothing, for a mangled name that cannot be demangled.
bool copy_demangled(const char *name, char *out, size_t size) {
    if (name[0] != '_' || name[1] != 'Z') {
        qv::detail::copy_shortened_name(name, out, size);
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
        qv::detail::copy_shortened_name(plain, out, size);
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

// The declaration a function's debug entry refers to, through its abstract origin (an inlined
// or out-of-line copy) and the link of a definition made apart from its declaration (as a
// member's is): the entry that stands inside the function's class and namespaces. False when
// the entry is its own declaration.
bool find_declaration(dw::Die *die, dw::Die *declaration) {
    dw::Die current = *die;
    bool found = false;
    for (int hop = 0; hop < 8; ++hop) {
        dw::Attribute attribute;
        dw::Die next;
        if (libdw.dwarf_attr(&current, dw::kAtSpecification, &attribute) != nullptr &&
            libdw.dwarf_formref_die(&attribute, &next) != nullptr) {
            found = true;
        } else if (libdw.dwarf_attr(&current, dw::kAtAbstractOrigin, &attribute) == nullptr ||
                   libdw.dwarf_formref_die(&attribute, &next) == nullptr) {
            break;
        }
        current = next;
    }
    *declaration = current;
    return found;
}

// `name` qualified with the classes and namespaces around `declaration`, outermost first, into
// `out`; false when they cannot be read. An unnamed namespace (file-local code) adds nothing a
// reader needs and is left out.
bool qualify(dw::Die *declaration, const char *name, char *out, size_t size) {
    dw::Die *scopes = nullptr;
    int count = libdw.dwarf_getscopes_die(declaration, &scopes);
    if (count <= 0) {
        return false;
    }
    size_t at = 0;
    out[0] = '\0';
    auto put = [&](const char *text) {
        int written = std::snprintf(out + at, size - at, "%s", text);
        at = std::min(size - 1, at + static_cast<size_t>(std::max(written, 0)));
    };
    for (int i = count - 1; i > 0; --i) {
        int tag = libdw.dwarf_tag(&scopes[i]);
        if (tag != dw::kTagNamespace && tag != dw::kTagClassType && tag != dw::kTagStructureType &&
            tag != dw::kTagUnionType) {
            continue;
        }
        if (const char *scope = libdw.dwarf_diename(&scopes[i]); scope != nullptr) {
            put(scope);
            put("::");
        }
    }
    put(name);
    std::free(scopes); // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc
    return true;
}

} // namespace

namespace qv::detail {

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
// the program has a demangler, else its plain name, qualified with its class and namespaces
// where it is declared apart from its definition (the compiler names template instances and
// members of classes so, by name alone).
void copy_die_name(dw::Die *die, char *out, size_t size) {
    dw::Attribute attribute;
    for (unsigned name : {dw::kAtLinkageName, dw::kAtMipsLinkageName}) {
        const char *linkage =
            libdw.dwarf_formstring(libdw.dwarf_attr_integrate(die, name, &attribute));
        if (linkage != nullptr && copy_demangled(linkage, out, size)) {
            return;
        }
    }
    const char *plain = libdw.dwarf_diename(die);
    if (plain == nullptr) {
        std::snprintf(out, size, "??");
        return;
    }
    dw::Die declaration;
    char qualified[4096];
    if (find_declaration(die, &declaration) &&
        qualify(&declaration, plain, qualified, sizeof qualified)) {
        qv::detail::copy_shortened_name(qualified, out, size);
        return;
    }
    qv::detail::copy_shortened_name(plain, out, size);
}

// A name longer than kLongName keeps its outermost template argument
// lists as "<…>" (std::_Rb_tree<…>::_M_insert_unique<…>(…)), which leaves the scopes and the
// function readable. The angle brackets of operator names are no template's, and brackets inside
// parentheses (an expression among the arguments) are not counted.
void copy_shortened_name(const char *name, char *out, size_t size) {
    size_t length = std::strlen(name);
    if (length <= kLongName) {
        std::snprintf(out, size, "%s", name);
        return;
    }
    static constexpr char kEllipsis[] = "<\xe2\x80\xa6>"; // "<…>", U+2026 in UTF-8
    static constexpr const char *kOperators[] = {
        "<=>", "<<=", ">>=", "<<", ">>", "<=", ">=", "->*", "->", "<", ">"};
    size_t at = 0;
    auto put = [&](const char *text, size_t count) {
        count = std::min(count, size - 1 - at);
        std::memcpy(out + at, text, count);
        at += count;
    };
    int depth = 0;
    int parentheses = 0;
    for (size_t i = 0; i < length && at + 1 < size;) {
        if (depth == 0) {
            if (std::strncmp(name + i, "operator", 8) == 0 &&
                (i == 0 || !(std::isalnum(static_cast<unsigned char>(name[i - 1])) != 0 ||
                             name[i - 1] == '_'))) {
                put(name + i, 8);
                i += 8;
                for (const char *op : kOperators) {
                    if (std::strncmp(name + i, op, std::strlen(op)) == 0) {
                        put(op, std::strlen(op));
                        i += std::strlen(op);
                        break;
                    }
                }
                continue;
            }
            if (name[i] == '<') {
                put(kEllipsis, sizeof kEllipsis - 1);
                depth = 1;
            } else {
                put(name + i, 1);
            }
        } else if (name[i] == '(') {
            ++parentheses;
        } else if (name[i] == ')') {
            parentheses = std::max(parentheses - 1, 0);
        } else if (parentheses == 0 && name[i] == '<') {
            ++depth;
        } else if (parentheses == 0 && name[i] == '>') {
            --depth;
        }
        ++i;
    }
    out[at] = '\0';
}

} // namespace qv::detail
