// The board skips a delay loop only when every instruction of its block
// leaves memory and system state alone: each store-like or state-changing
// encoding must be refused, each load, register operation and branch taken.
#include <gtest/gtest.h>

#include <cstdint>

#include "Engine/thumb.h"

namespace {

// hw is the first or only halfword, because the check under test is given just one. For a 32-bit
// encoding such as 0xf8d0 that is half an instruction, and the expected answer is a refusal even
// though ldr.w itself only loads.
struct Encoding {
    uint16_t hw;
    bool only_reads;
    const char* what;
};

// "Only reads" is about memory and system state, not registers: pop {r4, pc} moves SP and
// branches, and still counts. The 0xbfxx rows need care, since they share a first byte: a nonzero
// low digit is an IT (0xbf18), while a zero one is a hint, of which nop is accepted and wfi, wfe
// and sev are refused.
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

// A halfword starts a 32-bit instruction when its top five bits are 11101, 11110 or 11111, so
// 0xe800 is the lowest that does. 0xe7fe, a 16-bit branch, has 11100 and lies just under that
// edge.
TEST(Thumb, TellsThe32BitInstructionsApart) {
    EXPECT_TRUE(kx::board::is_32bit_thumb(0xe92d));
    EXPECT_TRUE(kx::board::is_32bit_thumb(0xf000));
    EXPECT_TRUE(kx::board::is_32bit_thumb(0xe800));
    EXPECT_FALSE(kx::board::is_32bit_thumb(0xe7fe));
    EXPECT_FALSE(kx::board::is_32bit_thumb(0xbf00));
}

// The access each encoding makes and the trap it can take: registers rN =
// 0x20000000 + 0x100 * N, SP 0x20001000, the instruction at 0x08000100.
struct AccessCase {
    // hw2 is 0 for the 16-bit encodings.
    uint16_t hw1, hw2;
    kx::board::ThumbTrap trap;
    uint32_t address;
    // The size of the whole transfer, not of one register: push.w of nine registers gives 36. Zero
    // means no data access, and then address and align are not compared.
    unsigned bytes;
    unsigned align;
    const char* what;
};

TEST(Thumb, DecodesEachAccessAndTheTrapItCanTake) {
    using kx::board::ThumbTrap;
    constexpr uint32_t kR = 0x20000000u, kSp = 0x20001000u;
    // address is the lowest byte touched, so stmdb r4! with three registers starts at r4 - 12.
    // Aligned rows fault on a misaligned address whatever the core's settings; AlignedIfTrapped
    // rows do so only when unaligned trapping is switched on. Word accesses at SP plus a multiple
    // of four expect None, as SP is kept word-aligned. The literal load counts from the
    // instruction's address plus 4: 0x08000104 + 16 = 0x08000114.
    const AccessCase cases[] = {
        {0xe9d2, 0x0102, ThumbTrap::Aligned, kR + 0x208, 8, 4, "ldrd r0, r1, [r2, #8]"},
        {0xe862, 0x0102, ThumbTrap::Aligned, kR + 0x200, 8, 4, "strd r0, r1, [r2], #-8"},
        {0xe9dd, 0x0102, ThumbTrap::None, kSp + 8, 8, 4, "ldrd r0, r1, [sp, #8]"},
        {0xe893, 0x0006, ThumbTrap::Aligned, kR + 0x300, 8, 4, "ldmia.w r3, {r1, r2}"},
        {0xe924, 0x0026, ThumbTrap::Aligned, kR + 0x400 - 12, 12, 4, "stmdb r4!, {r1, r2, r5}"},
        {0xe92d, 0x4ff0, ThumbTrap::None, kSp - 36, 36, 4, "push.w {r4-r11, lr}"},
        {0xc80c, 0, ThumbTrap::Aligned, kR, 8, 4, "ldmia r0!, {r2, r3}"},
        {0xb510, 0, ThumbTrap::None, kSp - 8, 8, 4, "push {r4, lr}"},
        {0xe851, 0x0f01, ThumbTrap::Aligned, kR + 0x104, 4, 4, "ldrex r0, [r1, #4]"},
        {0xe8c1, 0x2f50, ThumbTrap::Aligned, kR + 0x100, 2, 2, "strexh r0, r2, [r1]"},
        {0xe8c1, 0x2f40, ThumbTrap::None, kR + 0x100, 1, 1, "strexb r0, r2, [r1]"},
        {0xed11, 0x0a02, ThumbTrap::Aligned, kR + 0x100 - 8, 4, 4, "vldr s0, [r1, #-8]"},
        {0xed92, 0x1b00, ThumbTrap::Aligned, kR + 0x200, 8, 4, "vldr d1, [r2]"},
        {0xed23, 0x0a04, ThumbTrap::Aligned, kR + 0x300 - 16, 16, 4, "vstmdb r3!, {s0-s3}"},
        {0xed2d, 0x8a02, ThumbTrap::None, kSp - 8, 8, 4, "vpush {s16-s17}"},
        {0xf8d1, 0x0001, ThumbTrap::AlignedIfTrapped, kR + 0x101, 4, 4, "ldr.w r0, [r1, #1]"},
        {0xf831, 0x0c03, ThumbTrap::AlignedIfTrapped, kR + 0x100 - 3, 2, 2, "ldrh.w r0, [r1, #-3]"},
        {0xf821, 0x0012, ThumbTrap::AlignedIfTrapped, kR + 0x100 + ((kR + 0x200) << 1), 2, 2, "strh.w r0, [r1, r2, lsl #1]"},
        {0xf891, 0x0005, ThumbTrap::None, kR + 0x105, 1, 1, "ldrb.w r0, [r1, #5]"},
        {0xf9b1, 0x0002, ThumbTrap::AlignedIfTrapped, kR + 0x102, 2, 2, "ldrsh.w r0, [r1, #2]"},
        {0x6813, 0, ThumbTrap::AlignedIfTrapped, kR + 0x200, 4, 4, "ldr r3, [r2]"},
        {0x5e13, 0, ThumbTrap::AlignedIfTrapped, kR + 0x200 + kR, 2, 2, "ldrsh r3, [r2, r0]"},
        {0x4a04, 0, ThumbTrap::AlignedIfTrapped, 0x08000104u + 16, 4, 4, "ldr r2, [pc, #16]"},
        {0x9201, 0, ThumbTrap::None, kSp + 4, 4, 4, "str r2, [sp, #4]"},
        {0xf891, 0xf004, ThumbTrap::None, 0, 0, 1, "pld [r1, #4]"},
        {0xfb01, 0xf002, ThumbTrap::None, 0, 0, 1, "mul.w r0, r1, r2"},
    };
    // Supplies register values by number, so addresses can be worked out without a running core: 2
    // gives 0x20000200, and 13 gives SP instead of following the pattern.
    auto reg = [&](unsigned n) { return n == 13 ? kSp : kR + 0x100u * n; };
    for (const AccessCase& c : cases) {
        // Two halfwords are passed even for a 16-bit encoding, so a look at the second stays
        // inside the array.
        const uint16_t code[2] = {c.hw1, c.hw2};
        const kx::board::ThumbAccess a = kx::board::thumb_access(code);
        EXPECT_EQ(a.trap, c.trap) << c.what;
        EXPECT_EQ(a.bytes, c.bytes) << c.what;
        // pld and mul.w stop here: they have a trap kind and a size of zero to check, but no
        // address.
        if (!c.bytes) continue;
        EXPECT_EQ(a.address(0x08000100u, reg), c.address) << c.what;
        EXPECT_EQ(a.align, c.align) << c.what;
    }
}

// For a divide, base holds the number of the divisor register, the one whose value decides the
// trap. It is the last digit of the second halfword: 0xf0f2 divides by r2, 0xf3f5 by r5.
TEST(Thumb, DividesTrapOnTheirDivisor) {
    const uint16_t sdiv[2] = {0xfb91, 0xf0f2}, udiv[2] = {0xfbb4, 0xf3f5};
    EXPECT_EQ(kx::board::thumb_access(sdiv).trap, kx::board::ThumbTrap::DivideIfTrapped);
    EXPECT_EQ(kx::board::thumb_access(sdiv).base, 2u);
    EXPECT_EQ(kx::board::thumb_access(udiv).trap, kx::board::ThumbTrap::DivideIfTrapped);
    EXPECT_EQ(kx::board::thumb_access(udiv).base, 5u);
}

}  // namespace
