// Reading the loaded modules' unwind tables for the fast walk (see unwind_rules.hpp): the FDE
// of an address found by binary search in its module's .eh_frame_hdr, its CIE read, and the CFA
// program of both run up to the address, to leave the one rule the walk follows or the verdict
// that the frame is not understood. It runs only when a thread's cache of rules misses, and never
// allocates. Locking: none; it reads only the tables the loader maps.
#include "stacks/unwind_rules.hpp"

#include <cstddef>
#include <cstring>

#include "stacks/dwarf_codes.hpp"

namespace {

namespace cfa = qv::detail::cfa;
namespace eh_pe = qv::detail::eh_pe;
using qv::detail::kCfaFromRbp;
using qv::detail::kNotUnderstood;
using qv::detail::kOutermost;
using qv::detail::kRbpSaved;
using qv::detail::Rule;

// DWARF register numbers of x86-64.
constexpr uint64_t kRbp = 6;
constexpr uint64_t kRsp = 7;
// Not a machine register but the column under which the tables record where the return address was
// saved.
constexpr uint64_t kReturnAddress = 16;

// --- reading the unwind tables ----------------------------------------------------------------
// The tables are the loaded modules' own, mapped read-only for as long as the module stays; they
// are trusted as far as the loader trusts them, but every length is still checked against the
// entry that holds it.

struct Reader {
    // The next byte to read. It must stay at or below `end`: has() turns the difference into an
    // unsigned size, so a position past the end would look like a huge remainder.
    const uint8_t *at;
    const uint8_t *end;
    // Sticky: after one failed read, each later one fails too and yields zero or whatever was
    // gathered so far, so callers can read several fields in a row and test this once at the end.
    bool failed = false;

    bool has(size_t bytes) {
        if (failed || static_cast<size_t>(end - at) < bytes) {
            failed = true;
            return false;
        }
        return true;
    }
    // Copies the bytes out with memcpy because fields in the tables need not be aligned for T.
    // Returns zero, without moving, when the entry has too few bytes left.
    template <class T>
    T fixed() {
        T value{};
        if (has(sizeof(T))) {
            std::memcpy(&value, at, sizeof(T));
            at += sizeof(T);
        }
        return value;
    }
    // Seven bits per byte, lowest group first, the high bit meaning that more follow: 0x90 0x01
    // gives 16 + (1 << 7) = 144. Bits past the 64th are dropped, since shifting by 64 or more is
    // undefined, but their bytes are still consumed so that the next field is read from the right
    // place.
    uint64_t uleb() {
        uint64_t value = 0;
        for (unsigned shift = 0; has(1); shift += 7) {
            uint8_t byte = *at++;
            if (shift < 64) {
                value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            }
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        return value;
    }
    int64_t sleb() {
        uint64_t value = 0;
        unsigned shift = 0;
        uint8_t byte = 0;
        while (has(1)) {
            byte = *at++;
            if (shift < 64) {
                value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            }
            shift += 7;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        // Bit 6 of the last byte is the sign, and it has to be spread over the bits not read. The
        // single byte 0x78 gives 120 with shift at 7; setting all bits from 7 upwards makes that
        // -8, the usual data alignment.
        if (shift < 64 && (byte & 0x40) != 0) {
            value |= ~uint64_t{0} << shift;
        }
        return static_cast<int64_t>(value);
    }
    void skip(uint64_t bytes) {
        if (has(static_cast<size_t>(bytes))) {
            at += bytes;
        }
    }

    // A pointer in one of the DW_EH_PE encodings: absolute or relative to itself or to the
    // section `data_base`; others (relative to the text or the function) are not used on this
    // platform and fail.
    uintptr_t pointer(uint8_t encoding, uintptr_t data_base) {
        // An omitted pointer takes up no bytes, so the position stays where it is.
        if (encoding == eh_pe::kOmit) {
            return 0;
        }
        // Taken before the value is read, because a self-relative pointer counts from the first
        // byte of its own field, not from the byte after it.
        auto here = reinterpret_cast<uintptr_t>(at);
        uint64_t value = 0;
        switch (encoding & eh_pe::kFormatMask) {
        case eh_pe::kAbsptr:
            value = fixed<uint64_t>();
            break;
        case eh_pe::kUleb128:
            value = uleb();
            break;
        case eh_pe::kUdata2:
            value = fixed<uint16_t>();
            break;
        case eh_pe::kUdata4:
            value = fixed<uint32_t>();
            break;
        case eh_pe::kUdata8:
            value = fixed<uint64_t>();
            break;
        case eh_pe::kSleb128:
            value = static_cast<uint64_t>(sleb());
            break;
        case eh_pe::kSdata2:
            // Signed formats are widened through int64_t so that a negative distance survives: -16
            // in a field at 0x5000 becomes 0xfff...f0, and the wrapping addition below gives
            // 0x4ff0.
            value = static_cast<uint64_t>(static_cast<int64_t>(fixed<int16_t>()));
            break;
        case eh_pe::kSdata4:
            value = static_cast<uint64_t>(static_cast<int64_t>(fixed<int32_t>()));
            break;
        case eh_pe::kSdata8:
            value = fixed<uint64_t>();
            break;
        default:
            failed = true;
            return 0;
        }
        switch (encoding & eh_pe::kApplicationMask) {
        case eh_pe::kAbsptr:
            break;
        case eh_pe::kPcrel:
            value += here;
            break;
        case eh_pe::kDatarel:
            value += data_base;
            break;
        default:
            failed = true;
            return 0;
        }
        return static_cast<uintptr_t>(value);
    }
};

// The register rules the walk cares for, as the CFA program leaves them.
struct FrameState {
    uint64_t cfa_register = kRsp;
    int64_t cfa_offset = 8;
    bool cfa_understood = true;
    // Where a register's value in the caller is found: unchanged, stored at CFA + offset, not
    // recoverable, or by some way the walk does not follow.
    enum Kind : uint8_t { kSame, kAtOffset, kUndefined, kOther };
    Kind rbp = kSame;
    int64_t rbp_offset = 0;
    // Starts as kOther so that tables which never say where the return address lies end up not
    // understood, rather than being assumed to follow the usual layout.
    Kind return_address = kOther;
    int64_t return_offset = 0;
    // Set by each instruction that gives the stack pointer a rule of its own. The walk takes the
    // caller's stack pointer to be the CFA itself, so derive_rule rejects such a frame.
    bool rsp_touched = false;
};

// What an FDE needs from its CIE: the factors its program's operands are multiplied by, the
// encoding of its addresses, and the program that runs before its own.
struct Cie {
    uint64_t code_align = 1;
    int64_t data_align = -8;
    uint8_t fde_encoding = 0;
    // Tells derive_rule that the FDE, too, carries a length-prefixed block between its address
    // range and its program, which must be stepped over.
    bool has_augmentation_data = false;
    const uint8_t *instructions = nullptr;
    const uint8_t *end = nullptr;
};

// Reads a CIE or FDE header: its contents run from the returned reader's start to its end.
bool open_entry(const uint8_t *entry, Reader *reader) {
    // The length does not count its own four bytes: with a length of 20 the contents run from
    // entry + 4 to entry + 24. This read is the one not checked against a bound, so `entry` must
    // point at a real entry.
    uint32_t length = 0;
    std::memcpy(&length, entry, sizeof length);
    if (length == 0 || length == 0xffffffffU) {
        return false; // the terminator, or a 64-bit entry, which .eh_frame never has
    }
    *reader = Reader{entry + 4, entry + 4 + length};
    return true;
}

// Reads the fields in the order they are stored, as none can be found without the ones before it.
// The zero after the length is what tells a CIE from an FDE, which has its distance to the CIE
// there.
bool read_cie(const uint8_t *entry, Cie *cie) {
    Reader reader{nullptr, nullptr};
    if (!open_entry(entry, &reader) || reader.fixed<uint32_t>() != 0) {
        return false;
    }
    uint8_t version = reader.fixed<uint8_t>();
    if (version != 1 && version != 3) {
        return false;
    }
    const auto *augmentation = reinterpret_cast<const char *>(reader.at);
    size_t augmentation_length = strnlen(augmentation, static_cast<size_t>(reader.end - reader.at));
    // The extra byte is the terminating zero. If the string has none before the entry ends,
    // strnlen returns all the remaining bytes and this skip, one longer, marks the reader failed.
    reader.skip(augmentation_length + 1);
    cie->code_align = reader.uleb();
    cie->data_align = reader.sleb();
    // Version 1 stores the register number as one plain byte, version 3 as a variable-length
    // number.
    uint64_t return_register = version == 1 ? reader.fixed<uint8_t>() : reader.uleb();
    if (return_register != kReturnAddress) {
        return false;
    }
    if (augmentation_length > 0 && augmentation[0] == 'z') {
        cie->has_augmentation_data = true;
        uint64_t data_length = reader.uleb();
        const uint8_t *data_end = reader.at + data_length;
        // The letters after 'z' name the fields of the data block in order, so each has to be
        // consumed even when its value is unused, or the 'R' encoding would be read from the wrong
        // byte.
        for (size_t i = 1; i < augmentation_length && !reader.failed; ++i) {
            switch (augmentation[i]) {
            case 'L':
                reader.fixed<uint8_t>();
                break;
            case 'R':
                cie->fde_encoding = reader.fixed<uint8_t>();
                break;
            case 'P': {
                // The personality routine's address; only its size matters here.
                auto encoding = static_cast<uint8_t>(reader.fixed<uint8_t>() & ~eh_pe::kIndirect);
                reader.pointer(encoding, 0);
                break;
            }
            default:
                return false; // 'S' (a signal frame) and anything newer
            }
        }
        // Tested before the position is moved there, to keep `at` from passing `end`.
        if (reader.failed || data_end > reader.end) {
            return false;
        }
        // Goes to the stated end of the block whatever the letters consumed, since the program
        // starts there.
        reader.at = data_end;
    } else if (augmentation_length > 0) {
        // Without a leading 'z' there is no length to step over the unknown data by, so the start
        // of the program cannot be found.
        return false;
    }
    cie->instructions = reader.at;
    cie->end = reader.end;
    return !reader.failed;
}

// Runs a CFA program up to the instruction at `target`, starting at `location`. `initial` is the
// state after the CIE's program, which DW_CFA_restore returns to. False for what it cannot run.
bool run_program(Reader program, const Cie &cie, uintptr_t location, uintptr_t target,
                 uintptr_t data_base, const FrameState &initial, FrameState *state) {
    // A fixed array, so that nothing is allocated. A program that nests deeper than eight
    // remembered states is given up.
    constexpr int kRememberDepth = 8;
    FrameState remembered[kRememberDepth];
    int depth = 0;
    // Rules for registers other than these three are dropped: the walk follows only the stack
    // pointer, the frame pointer and the return address, so it has no use for where rbx, say, was
    // saved.
    auto set_register = [&](uint64_t reg, FrameState::Kind kind, int64_t offset) {
        if (reg == kRbp) {
            state->rbp = kind;
            state->rbp_offset = offset;
        } else if (reg == kReturnAddress) {
            state->return_address = kind;
            state->return_offset = offset;
        } else if (reg == kRsp) {
            state->rsp_touched = true;
        }
    };
    auto restore_register = [&](uint64_t reg) {
        if (reg == kRbp) {
            state->rbp = initial.rbp;
            state->rbp_offset = initial.rbp_offset;
        } else if (reg == kReturnAddress) {
            state->return_address = initial.return_address;
            state->return_offset = initial.return_offset;
        } else if (reg == kRsp) {
            state->rsp_touched = initial.rsp_touched;
        }
    };
    while (program.at < program.end && !program.failed) {
        uint8_t op = program.fixed<uint8_t>();
        uint64_t advance = 0;
        // The top two bits select one of three compact instructions whose operand sits in the low
        // six bits; when they are zero, the whole byte is the opcode and the inner switch decodes
        // it.
        switch (op >> cfa::kPrimaryShift) {
        case cfa::kAdvanceLoc:
            advance = op & cfa::kOperandMask;
            break;
        case cfa::kOffset:
            // Offsets are stored divided by the data alignment: an operand of 2 with an alignment
            // of -8 means saved at CFA - 16.
            set_register(op & cfa::kOperandMask, FrameState::kAtOffset,
                         static_cast<int64_t>(program.uleb()) * cie.data_align);
            continue;
        case cfa::kRestore:
            restore_register(op & cfa::kOperandMask);
            continue;
        default:
            break;
        }
        if (advance == 0) {
            switch (op) {
            case cfa::kNop:
                break;
            case cfa::kSetLoc: {
                uintptr_t to = program.pointer(cie.fde_encoding, data_base);
                // What follows applies only from `to` onwards, so the state gathered so far is
                // already the answer for `target`.
                if (to > target) {
                    return !program.failed;
                }
                location = to;
                break;
            }
            case cfa::kAdvanceLoc1:
                advance = program.fixed<uint8_t>();
                break;
            case cfa::kAdvanceLoc2:
                advance = program.fixed<uint16_t>();
                break;
            case cfa::kAdvanceLoc4:
                advance = program.fixed<uint32_t>();
                break;
            case cfa::kOffsetExtended: {
                uint64_t reg = program.uleb();
                set_register(reg, FrameState::kAtOffset,
                             static_cast<int64_t>(program.uleb()) * cie.data_align);
                break;
            }
            case cfa::kRestoreExtended:
                restore_register(program.uleb());
                break;
            case cfa::kUndefined:
                set_register(program.uleb(), FrameState::kUndefined, 0);
                break;
            case cfa::kSameValue:
                set_register(program.uleb(), FrameState::kSame, 0);
                break;
            case cfa::kRegister:
                set_register(program.uleb(), FrameState::kOther, 0);
                program.uleb();
                break;
            case cfa::kRememberState:
                if (depth == kRememberDepth) {
                    return false;
                }
                // Copies the whole state, the CFA included, so that kRestoreState brings back
                // both. Compilers use the pair around an epilogue in the middle of a function,
                // after which the frame is as it was before.
                remembered[depth++] = *state;
                break;
            case cfa::kRestoreState:
                if (depth == 0) {
                    return false;
                }
                *state = remembered[--depth];
                break;
            case cfa::kDefCfa:
                state->cfa_register = program.uleb();
                state->cfa_offset = static_cast<int64_t>(program.uleb());
                state->cfa_understood = true;
                break;
            // Changes the register alone and leaves cfa_understood as it is: after a CFA given by
            // an expression, only a full definition makes the CFA known again.
            case cfa::kDefCfaRegister:
                state->cfa_register = program.uleb();
                break;
            case cfa::kDefCfaOffset:
                state->cfa_offset = static_cast<int64_t>(program.uleb());
                break;
            case cfa::kDefCfaExpression:
                state->cfa_understood = false;
                // The expression is not evaluated, but its bytes must be passed over or they would
                // be run as instructions.
                program.skip(program.uleb());
                break;
            case cfa::kExpression: {
                uint64_t reg = program.uleb();
                set_register(reg, FrameState::kOther, 0);
                program.skip(program.uleb());
                break;
            }
            case cfa::kOffsetExtendedSf: {
                uint64_t reg = program.uleb();
                set_register(reg, FrameState::kAtOffset, program.sleb() * cie.data_align);
                // Both factors may be negative: a stored -2 with an alignment of -8 gives an
                // offset of +16, which derive_rule then turns down.
                break;
            }
            case cfa::kDefCfaSf:
                state->cfa_register = program.uleb();
                state->cfa_offset = program.sleb() * cie.data_align;
                state->cfa_understood = true;
                break;
            case cfa::kDefCfaOffsetSf:
                state->cfa_offset = program.sleb() * cie.data_align;
                break;
            case cfa::kValOffset:
            case cfa::kValOffsetSf: // the register's value is an address, not its content
                set_register(program.uleb(), FrameState::kOther, 0);
                if (op == cfa::kValOffset) {
                    // The operand is read only to move past it, in the form that belongs to the
                    // opcode.
                    program.uleb();
                } else {
                    program.sleb();
                }
                break;
            case cfa::kValExpression: {
                uint64_t reg = program.uleb();
                set_register(reg, FrameState::kOther, 0);
                program.skip(program.uleb());
                break;
            }
            case cfa::kGnuArgsSize:
                program.uleb();
                break; // nothing for a walk
            case cfa::kGnuNegativeOffsetExtended: {
                uint64_t reg = program.uleb();
                set_register(reg, FrameState::kAtOffset,
                             -static_cast<int64_t>(program.uleb()) * cie.data_align);
                break;
            }
            default:
                // The length of an unknown instruction's operands is unknown as well, so nothing
                // after it can be decoded.
                return false;
            }
        }
        if (advance != 0) {
            location += advance * cie.code_align;
            // A row holds from its location up to the next one. Starting at 0x1000, an advance of
            // 4 stops the run for a target of 0x1003, but for 0x1004 the instructions that follow
            // still apply.
            if (location > target) {
                break;
            }
        }
    }
    return !program.failed;
}

// Where the module holding an address keeps its .eh_frame_hdr.
struct ModuleSearch {
    uintptr_t address;
    const uint8_t *header;
    bool found;
};

// Callback for dl_iterate_phdr, called once per module; a non-zero result ends the iteration. The
// address counts as held when it falls in a PT_LOAD segment, and the subtraction form of the test
// avoids overflow at a segment's end.
int find_module(dl_phdr_info *info, size_t, void *data) {
    auto *search = static_cast<ModuleSearch *>(data);
    bool holds = false;
    const ElfW(Phdr) *eh_frame = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD) {
            uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
            holds =
                holds || (search->address >= begin && search->address - begin < segment.p_memsz);
        } else if (segment.p_type == PT_GNU_EH_FRAME) {
            eh_frame = &segment;
        }
    }
    // Decided only after all the segments were seen, because the PT_GNU_EH_FRAME entry may come
    // before or after the PT_LOAD one that holds the address.
    if (!holds) {
        return 0;
    }
    search->found = true;
    search->header = eh_frame == nullptr
                         ? nullptr
                         // NOLINTNEXTLINE(performance-no-int-to-ptr)
                         : reinterpret_cast<const uint8_t *>(info->dlpi_addr + eh_frame->p_vaddr);
    return 1;
}

// The FDE covering `address` by the header's binary-search table; null when there is none.
const uint8_t *find_fde(const uint8_t *header, uintptr_t address) {
    if (header[0] != 1 ||
        header[3] !=
            (eh_pe::kDatarel | eh_pe::kSdata4)) { // a table of 32-bit offsets from the header
        return nullptr;
    }
    auto base = reinterpret_cast<uintptr_t>(header);
    // Sixteen bytes are enough for the two fields that follow the four header bytes in their
    // widest fixed formats, eight bytes each.
    Reader reader{header + 4, header + 4 + 16};
    // The address of .eh_frame itself is not needed; it is read to reach the count behind it.
    reader.pointer(header[1], base);
    uintptr_t count = reader.pointer(header[2], base);
    if (reader.failed || count == 0) {
        return nullptr;
    }
    const auto *table = reader.at;
    // Each table entry is eight bytes, the function's start and then its FDE, both signed 32-bit
    // offsets from the header. The entries are sorted by start, which the search relies on.
    auto start_of = [&](size_t i) {
        int32_t offset = 0;
        std::memcpy(&offset, table + i * 8, sizeof offset);
        return base + static_cast<uintptr_t>(static_cast<intptr_t>(offset));
    };
    // Establishes what the loop keeps true: start_of(low) <= address.
    if (address < start_of(0)) {
        return nullptr;
    }
    size_t low = 0;
    size_t high = count; // the answer lies in [low, high)
    // With starts 0x100, 0x200 and 0x300 and address 0x250, the range goes from [0, 3) to [1, 3)
    // to [1, 2) and entry 1 is taken.
    while (high - low > 1) {
        size_t middle = low + (high - low) / 2;
        if (start_of(middle) <= address) {
            low = middle;
        } else {
            high = middle;
        }
    }
    // The entry found is the last one starting at or below the address, which may still lie in a
    // gap after that function; derive_rule checks the range.
    int32_t offset = 0;
    std::memcpy(&offset, table + low * 8 + 4, sizeof offset);
    return header + offset;
}

} // namespace

namespace qv::detail {

// `ip` is only recorded in the rule, while all lookups use `address`. The rule starts out as not
// understood, so each early return below hands back that verdict without further work.
Rule derive_rule(uintptr_t ip, uintptr_t address) {
    Rule rule{ip, 0, 0, kNotUnderstood, 0};
    ModuleSearch search{address, nullptr, false};
    iterate_modules(find_module, &search);
    if (!search.found || search.header == nullptr) {
        return rule;
    }
    auto data_base = reinterpret_cast<uintptr_t>(search.header);
    const uint8_t *fde = find_fde(search.header, address);
    Reader reader{nullptr, nullptr};
    if (fde == nullptr || !open_entry(fde, &reader)) {
        return rule;
    }
    const uint8_t *pointer_field = reader.at;
    uint32_t cie_pointer = reader.fixed<uint32_t>();
    Cie cie;
    // The distance to the CIE counts backwards from this field, not from the start of the FDE.
    // Zero here would mean the entry is itself a CIE.
    if (cie_pointer == 0 || !read_cie(pointer_field - cie_pointer, &cie)) {
        return rule;
    }
    uintptr_t begin = reader.pointer(cie.fde_encoding, data_base);
    // The range is a plain length stored in the same format as the start, so the bits that would
    // make it relative are masked off; otherwise the field's own address would be added to it.
    uintptr_t range = reader.pointer(cie.fde_encoding & eh_pe::kFormatMask, 0);
    if (reader.failed || address < begin || address - begin >= range) {
        return rule;
    }
    if (cie.has_augmentation_data) {
        reader.skip(reader.uleb());
    }
    if (reader.failed) {
        return rule;
    }
    FrameState initial;
    // No location exceeds UINTPTR_MAX, so the CIE's program runs to its end. State and initial
    // state are the same object here; the FDE's run below gets a separate copy, so that its
    // restore instructions find the CIE's values intact.
    if (!run_program(Reader{cie.instructions, cie.end}, cie, begin, UINTPTR_MAX, data_base, initial,
                     &initial)) {
        return rule;
    }
    FrameState state = initial;
    if (!run_program(reader, cie, begin, address, data_base, initial, &state)) {
        return rule;
    }
    // Tested before the general check, which demands a saved return address and would report the
    // outermost frame as not understood.
    if (state.return_address == FrameState::kUndefined) {
        rule.flags = kOutermost;
        return rule;
    }
    // Besides the shapes the walk can follow, this keeps the values within the narrow fields of
    // Rule, so the casts below lose nothing. An offset of at least 8 puts the return address, at
    // CFA - 8, no lower than the register it is reckoned from.
    bool understood =
        state.cfa_understood && !state.rsp_touched &&
        (state.cfa_register == kRsp || state.cfa_register == kRbp) && state.cfa_offset >= 8 &&
        state.cfa_offset <= INT32_MAX && state.return_address == FrameState::kAtOffset &&
        state.return_offset == -8 &&
        (state.rbp == FrameState::kSame || (state.rbp == FrameState::kAtOffset &&
                                            state.rbp_offset < 0 && state.rbp_offset >= INT16_MIN));
    if (!understood) {
        return rule;
    }
    rule.cfa_offset = static_cast<int32_t>(state.cfa_offset);
    // Replaces kNotUnderstood rather than adding to it. After `push rbp; mov rbp, rsp` the CFA is
    // rbp + 16 with rbp saved at CFA - 16: cfa_offset 16, rbp_offset -16, and flags 1 | 2 = 3.
    rule.flags = static_cast<uint8_t>((state.cfa_register == kRbp ? kCfaFromRbp : 0) |
                                      (state.rbp == FrameState::kAtOffset ? kRbpSaved : 0));
    rule.rbp_offset = static_cast<int16_t>(state.rbp_offset);
    return rule;
}

} // namespace qv::detail
