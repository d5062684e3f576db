// The board skips a delay loop only when every instruction of its block
// leaves memory and system state alone: each store-like or state-changing
// encoding must be refused, each load, register operation and branch taken.
#include <gtest/gtest.h>

#include <cstdint>

#include "Engine/thumb.h"

namespace {

// One table row: a 16-bit halfword, the verdict expected for it, and its assembly text, which is
// used to label a failure.
struct Encoding {
    uint16_t hw;
    bool only_reads;
    const char* what;
};

// Writing a register does not disqualify a row: ldmia updates r0 and pop moves sp, yet both count
// as reading only. Some refused rows share a prefix with accepted ones: 0xde00 and 0xdf00 start
// with the same four bits as the conditional branch 0xd3fb, and wfi differs from nop only in its
// low byte. The last two rows are first halves of 32-bit instructions, refused even where the
// whole would be a load.
constexpr Encoding kEncodings[] = {
    {0x6813, true, "ldr r3, [r2]"},
    {0x4a04, true, "ldr r2, [pc, #16]"},
    {0x5e13, true, "ldrsh r3, [r2, r0]"},
    {0x9b01, true, "ldr r3, [sp, #4]"},
    {0x8813, true, "ldrh r3, [r2]"},
    {0xc80c, true, "ldmia r0!, {r2, r3}"},
    {0xbd10, true, "pop {r4, pc}"},
    {0x1a5b, true, "subs r3, r3, r1"},
    {0x4283, true, "cmp r3, r0"},
    {0x4770, true, "bx lr"},
    {0xba1b, true, "rev r3, r3"},
    {0xb10a, true, "cbz r2, +2"},
    {0xbf18, true, "it ne"},
    {0xbf00, true, "nop"},
    {0xd3fb, true, "bcc loop"},
    {0xe7fe, true, "b ."},
    {0x6013, false, "str r3, [r2]"},
    {0x7013, false, "strb r3, [r2]"},
    {0x8013, false, "strh r3, [r2]"},
    {0x5013, false, "str r3, [r2, r0]"},
    {0x5413, false, "strb r3, [r2, r0]"},
    {0x9201, false, "str r2, [sp, #4]"},
    {0xc00c, false, "stmia r0!, {r2, r3}"},
    {0xb510, false, "push {r4, lr}"},
    {0xb672, false, "cpsid i"},
    {0xbf30, false, "wfi"},
    {0xbf20, false, "wfe"},
    {0xbf40, false, "sev"},
    {0xbe00, false, "bkpt"},
    {0xdf00, false, "svc 0"},
    {0xde00, false, "udf"},
    {0xba80, false, "unallocated"},
    {0xf8d0, false, "ldr.w (first halfword)"},
    {0xe92d, false, "stmdb (first halfword)"},
};

TEST(Thumb, OnlyLoadsRegisterOperationsAndBranchesCountAsReadingOnly) {
    for (const Encoding& e : kEncodings) {
        EXPECT_EQ(kx::board::thumb16_only_reads(e.hw), e.only_reads) << e.what;
    }
}

// A first halfword whose top five bits are 11101, 11110 or 11111 opens a 32-bit instruction.
// 0xe7fe (11100) and 0xe800 (11101) lie on either side of that boundary.
TEST(Thumb, TellsThe32BitInstructionsApart) {
    EXPECT_TRUE(kx::board::is_32bit_thumb(0xe92d));
    EXPECT_TRUE(kx::board::is_32bit_thumb(0xf000));
    EXPECT_TRUE(kx::board::is_32bit_thumb(0xe800));
    EXPECT_FALSE(kx::board::is_32bit_thumb(0xe7fe));
    EXPECT_FALSE(kx::board::is_32bit_thumb(0xbf00));
}

}  // namespace
