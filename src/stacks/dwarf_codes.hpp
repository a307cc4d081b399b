// Private header of qv, not installed.
// The DWARF codes the fast walk's reader of .eh_frame meets: the call frame instructions
// (DW_CFA_*) and the encodings of its pointers (DW_EH_PE_*), as the DWARF standard and the
// platform's ABI number them. Only the ones the reader knows are named; any other code makes it
// give up on the frame.
//
// Locking: none; constants only.
#ifndef QV_INTERNAL_STACKS_DWARF_CODES_HPP
#define QV_INTERNAL_STACKS_DWARF_CODES_HPP

#include <cstdint>

namespace qv::detail {

// Call frame instructions. The first three keep their operand in the low six bits of the code
// itself (kOperandMask), the code's top two bits (kPrimaryShift) telling which.
namespace cfa {
inline constexpr uint8_t kPrimaryShift = 6;
inline constexpr uint8_t kOperandMask = 0x3f;
inline constexpr uint8_t kAdvanceLoc = 1;          // DW_CFA_advance_loc, in the top two bits
inline constexpr uint8_t kOffset = 2;              // DW_CFA_offset, in the top two bits
inline constexpr uint8_t kRestore = 3;             // DW_CFA_restore, in the top two bits
inline constexpr uint8_t kNop = 0x00;              // DW_CFA_nop
inline constexpr uint8_t kSetLoc = 0x01;           // DW_CFA_set_loc
inline constexpr uint8_t kAdvanceLoc1 = 0x02;      // DW_CFA_advance_loc1
inline constexpr uint8_t kAdvanceLoc2 = 0x03;      // DW_CFA_advance_loc2
inline constexpr uint8_t kAdvanceLoc4 = 0x04;      // DW_CFA_advance_loc4
inline constexpr uint8_t kOffsetExtended = 0x05;   // DW_CFA_offset_extended
inline constexpr uint8_t kRestoreExtended = 0x06;  // DW_CFA_restore_extended
inline constexpr uint8_t kUndefined = 0x07;        // DW_CFA_undefined
inline constexpr uint8_t kSameValue = 0x08;        // DW_CFA_same_value
inline constexpr uint8_t kRegister = 0x09;         // DW_CFA_register
inline constexpr uint8_t kRememberState = 0x0a;    // DW_CFA_remember_state
inline constexpr uint8_t kRestoreState = 0x0b;     // DW_CFA_restore_state
inline constexpr uint8_t kDefCfa = 0x0c;           // DW_CFA_def_cfa
inline constexpr uint8_t kDefCfaRegister = 0x0d;   // DW_CFA_def_cfa_register
inline constexpr uint8_t kDefCfaOffset = 0x0e;     // DW_CFA_def_cfa_offset
inline constexpr uint8_t kDefCfaExpression = 0x0f; // DW_CFA_def_cfa_expression
inline constexpr uint8_t kExpression = 0x10;       // DW_CFA_expression
inline constexpr uint8_t kOffsetExtendedSf = 0x11; // DW_CFA_offset_extended_sf
inline constexpr uint8_t kDefCfaSf = 0x12;         // DW_CFA_def_cfa_sf
inline constexpr uint8_t kDefCfaOffsetSf = 0x13;   // DW_CFA_def_cfa_offset_sf
inline constexpr uint8_t kValOffset = 0x14;        // DW_CFA_val_offset
inline constexpr uint8_t kValOffsetSf = 0x15;      // DW_CFA_val_offset_sf
inline constexpr uint8_t kValExpression = 0x16;    // DW_CFA_val_expression
inline constexpr uint8_t kGnuArgsSize = 0x2e;      // DW_CFA_GNU_args_size
inline constexpr uint8_t kGnuNegativeOffsetExtended = 0x2f; // DW_CFA_GNU_negative_offset_extended
} // namespace cfa

// Pointer encodings: a format in the low four bits (kFormatMask), what it is relative to in the
// next three (kApplicationMask), and kIndirect on top for a pointer to the pointer.
namespace eh_pe {
inline constexpr uint8_t kFormatMask = 0x0f;
inline constexpr uint8_t kApplicationMask = 0x70;
inline constexpr uint8_t kIndirect = 0x80; // DW_EH_PE_indirect
inline constexpr uint8_t kOmit = 0xff;     // DW_EH_PE_omit: no pointer at all
inline constexpr uint8_t kAbsptr = 0x00;   // DW_EH_PE_absptr
inline constexpr uint8_t kUleb128 = 0x01;  // DW_EH_PE_uleb128
inline constexpr uint8_t kUdata2 = 0x02;   // DW_EH_PE_udata2
inline constexpr uint8_t kUdata4 = 0x03;   // DW_EH_PE_udata4
inline constexpr uint8_t kUdata8 = 0x04;   // DW_EH_PE_udata8
inline constexpr uint8_t kSleb128 = 0x09;  // DW_EH_PE_sleb128
inline constexpr uint8_t kSdata2 = 0x0a;   // DW_EH_PE_sdata2
inline constexpr uint8_t kSdata4 = 0x0b;   // DW_EH_PE_sdata4
inline constexpr uint8_t kSdata8 = 0x0c;   // DW_EH_PE_sdata8
inline constexpr uint8_t kPcrel = 0x10;    // DW_EH_PE_pcrel
inline constexpr uint8_t kDatarel = 0x30;  // DW_EH_PE_datarel
} // namespace eh_pe

} // namespace qv::detail

#endif
