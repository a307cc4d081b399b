// Private header of qv, not installed.
// What the exit gate (which writes SARIF results) and the launcher (which writes the log around
// a tree's results) share: the rules, in one table, so that a result's ruleIndex names its rule in
// either's log, the tool's description, and the JSON strings and URIs both write. Header-only:
// the launcher links nothing of qv. Each writer takes an `out` with raw(const char *, size_t).
//
// Locking: none; nothing here allocates but through `out`.
#ifndef QV_INTERNAL_SUPPORT_SARIF_RULES_HPP
#define QV_INTERNAL_SUPPORT_SARIF_RULES_HPP

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace qv::detail::sarif {

struct Rule {
    const char *id;    // the result's ruleId
    const char *name;  // the rule's name, in SARIF's PascalCase
    const char *text;  // its short description
    const char *level; // its results' level: "error", "warning" or "note"
};

// Indexed by `RuleIndex`. A rule's id and place never change: code-scanning services track
// results across runs by them.
inline constexpr Rule kRules[] = {
    {"lost", "DirectlyLost", "Memory directly lost: no pointer to the block is left", "error"},
    {"indirectly-lost", "IndirectlyLost",
     "Memory indirectly lost: the block is reachable only from lost blocks", "warning"},
    {"still-reachable", "StillReachable",
     "Memory still reachable at exit: never released, but a pointer to it is left", "note"},
    {"double-free", "DoubleFree", "A block released twice", "error"},
    {"invalid-free", "InvalidFree", "An address released that no allocator gave", "error"},
    {"written-past-end", "WrittenPastEnd", "A block written past its end", "error"},
    {"written-after-free", "WrittenAfterFree", "A block written after its release", "error"},
    {"mismatched-free", "MismatchedFree",
     "A block released by another family than made it (malloc/free, new/delete, new[]/delete[])",
     "error"},
    {"not-checked", "NotChecked", "The live blocks could not be checked at exit", "error"},
};

enum RuleIndex : int {
    kLost,
    kIndirectlyLost,
    kStillReachable,
    kDoubleFree,
    kInvalidFree,
    kWrittenPastEnd,
    kWrittenAfterFree,
    kMismatchedFree,
    kNotChecked,
};

inline constexpr size_t kRuleCount = sizeof kRules / sizeof kRules[0];

// The log's schema and version, as the standard's schema names itself.
inline constexpr const char *kSchema =
    "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/sarif-schema-2.1.0.json";
inline constexpr const char *kVersion = "2.1.0";

// The base of every relative artifact URI: the source root (the launcher's working directory, or
// the process's where it runs alone).
inline constexpr const char *kRootBase = "SRCROOT";

// The length of the well-formed UTF-8 sequence at `c`: 1 for ASCII, 0 for a byte that begins
// none (overlong forms and surrogates included).
inline size_t utf8_length(const unsigned char *c) {
    if (*c < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned int low = 0x80;
    unsigned int high = 0xBF;
    if (*c >= 0xC2 && *c <= 0xDF) {
        length = 2;
    } else if (*c >= 0xE0 && *c <= 0xEF) {
        length = 3;
        low = *c == 0xE0 ? 0xA0 : 0x80;
        high = *c == 0xED ? 0x9F : 0xBF;
    } else if (*c >= 0xF0 && *c <= 0xF4) {
        length = 4;
        low = *c == 0xF0 ? 0x90 : 0x80;
        high = *c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        unsigned int next = c[i];
        if (next < (i == 1 ? low : 0x80U) || next > (i == 1 ? high : 0xBFU)) {
            return 0;
        }
    }
    return length;
}

// `text` as a JSON string: quotes, backslashes and control characters escaped, and every byte
// that is not part of well-formed UTF-8 (a file name in another encoding) made U+FFFD.
template <class Out>
void string_to(Out &out, const char *text) {
    out.raw("\"", 1);
    const auto *c = reinterpret_cast<const unsigned char *>(text);
    while (*c != '\0') {
        size_t length = utf8_length(c);
        if (length > 1) {
            out.raw(reinterpret_cast<const char *>(c), length);
            c += length;
            continue;
        }
        if (length == 0) {
            out.raw("\\ufffd", 6);
        } else if (*c == '"' || *c == '\\') {
            char escaped[2] = {'\\', static_cast<char>(*c)};
            out.raw(escaped, 2);
        } else if (*c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", *c);
            out.raw(escaped, 6);
        } else {
            out.raw(reinterpret_cast<const char *>(c), 1);
        }
        ++c;
    }
    out.raw("\"", 1);
}

// The bytes of a path as a URI's: the unreserved ones and `/` as they are, the rest
// percent-encoded.
template <class Out>
void uri_path_to(Out &out, const char *path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const auto *c = reinterpret_cast<const unsigned char *>(path); *c != '\0'; ++c) {
        bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                     (*c >= '0' && *c <= '9') || std::strchr("-._~/", *c) != nullptr;
        if (plain) {
            out.raw(reinterpret_cast<const char *>(c), 1);
        } else {
            char encoded[3] = {'%', kHex[*c >> 4], kHex[*c & 15]};
            out.raw(encoded, 3);
        }
    }
}

template <class Out>
void text_to(Out &out, const char *text) {
    out.raw(text, std::strlen(text));
}

// The log's members before its runs' contents: `{"$schema":...,"version":...,"runs":[{"tool":...,`
// with every rule, and the source root (an absolute directory, or empty for none) as SRCROOT.
template <class Out>
void log_head_to(Out &out, const char *version, const char *root) {
    text_to(out, "{\"$schema\":\"");
    text_to(out, kSchema);
    text_to(out, "\",\"version\":\"");
    text_to(out, kVersion);
    text_to(out, "\",\"runs\":[{\"tool\":{\"driver\":{\"name\":\"qv\",\"version\":");
    string_to(out, version);
    text_to(out, ",\"rules\":[");
    for (size_t i = 0; i < kRuleCount; ++i) {
        text_to(out, i == 0 ? "\n{\"id\":\"" : ",\n{\"id\":\"");
        text_to(out, kRules[i].id);
        text_to(out, "\",\"name\":\"");
        text_to(out, kRules[i].name);
        text_to(out, "\",\"shortDescription\":{\"text\":");
        string_to(out, kRules[i].text);
        text_to(out, "},\"defaultConfiguration\":{\"level\":\"");
        text_to(out, kRules[i].level);
        text_to(out, "\"}}");
    }
    text_to(out, "]}}");
    if (root[0] == '/') {
        text_to(out, ",\n\"originalUriBaseIds\":{\"");
        text_to(out, kRootBase);
        text_to(out, "\":{\"uri\":\"file://");
        uri_path_to(out, root);
        text_to(out, root[std::strlen(root) - 1] == '/' ? "\"}}" : "/\"}}");
    }
    text_to(out, ",\n");
}

} // namespace qv::detail::sarif

#endif
