// The Cortex-M4's own rules on the board's core image (images/core.cpp):
// which cause a fault names, which instruction it stacks, the alignment and
// divide traps, and what runs on where the chip runs on.
#include <gtest/gtest.h>

#include <string>

#include "board_test_support.h"
#include "Core/exceptions.h"
#include "stm32f303xc.h"

namespace kx::board::test {
namespace {

// One millisecond in nanoseconds, so 10 * kMs lets a run last 10,000,000 of them.
constexpr uint64_t kMs = 1'000'000;

// One row of the fault table: mode selects what the image does, and the other numbers are what its
// handler must report.
struct TrapCase {
    const char* name;
    uint32_t mode;
    int handler;    // the exception the fault ends in
    uint32_t cfsr;  // the cause it records, and nothing else
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in TrapCase's namespace;
// without it a failing row is printed as raw bytes.
void PrintTo(const TrapCase& c, std::ostream* os) { *os << c.name; }

class CoreFaults : public ::testing::TestWithParam<TrapCase> {};

// The handler's report is read by slot: 1 is CFSR, 2 HFSR, 3 the stacked PC, 4 IPSR, and 5 the
// address the stacked PC must match.
TEST_P(CoreFaults, NameTheirCauseAndStackTheFaultingInstruction) {
    const TrapCase& c = GetParam();
    ImageRun r("core", c.mode);
    const StopInfo& s = r.run(10 * kMs);
    // Fatal, because the slots mean nothing unless the image ran to its end.
    ASSERT_TRUE(r.done()) << s.message;
    EXPECT_EQ(r.result(4), static_cast<uint32_t>(c.handler)) << "IPSR in the handler";
    // The whole register is compared, so an extra cause bit fails the row just as a missing one
    // does.
    EXPECT_EQ(r.result(1), c.cfsr) << "CFSR";
    // FORCED marks a configurable fault escalated to HardFault. A row that ends in UsageFault was
    // not escalated, so its HFSR must be 0.
    const uint32_t forced = c.handler == kExcHardFault ? SCB_HFSR_FORCED_Msk : 0u;
    EXPECT_EQ(r.result(2), forced) << "HFSR";
    EXPECT_EQ(r.result(3), r.result(5)) << "stacked PC " << r.board().describe(r.result(3));
}

constexpr uint32_t kUnaligned = SCB_CFSR_UNALIGNED_Msk;
constexpr uint32_t kDivByZero = SCB_CFSR_DIVBYZERO_Msk;

// Modes 101, 111, 113 and 120 expect the same CFSR as 1, 11, 13 and 20 but end in UsageFault, so
// only IPSR and HFSR differ. The row names become test names and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Board, CoreFaults,
    ::testing::Values(
        TrapCase{"LoadFromReservedAddress", 0, kExcHardFault, SCB_CFSR_PRECISERR_Msk | SCB_CFSR_BFARVALID_Msk},
        TrapCase{"StoreToReservedAddressIsImprecise", 24, kExcHardFault, SCB_CFSR_IMPRECISERR_Msk},
        TrapCase{"LoadPastAPeripheralsRegisterBlock", 26, kExcHardFault,
                 SCB_CFSR_PRECISERR_Msk | SCB_CFSR_BFARVALID_Msk},
        TrapCase{"LdrdUnaligned", 1, kExcHardFault, kUnaligned},
        TrapCase{"StrdUnaligned", 2, kExcHardFault, kUnaligned},
        TrapCase{"LdrdUnalignedInAnItBlockOnlyWhenItRuns", 25, kExcHardFault, kUnaligned},
        TrapCase{"LdmUnaligned", 3, kExcHardFault, kUnaligned},
        TrapCase{"LdrexUnaligned", 4, kExcHardFault, kUnaligned},
        TrapCase{"VldrUnaligned", 5, kExcHardFault, kUnaligned},
        TrapCase{"VstmUnaligned", 6, kExcHardFault, kUnaligned},
        TrapCase{"LdrUnalignedWithUnalignTrp", 8, kExcHardFault, kUnaligned},
        TrapCase{"LdrhUnalignedWithUnalignTrp", 9, kExcHardFault, kUnaligned},
        TrapCase{"SdivByZeroWithDiv0Trp", 11, kExcHardFault, kDivByZero},
        TrapCase{"UdivByZeroWithDiv0Trp", 12, kExcHardFault, kDivByZero},
        TrapCase{"BranchWithoutThumbBit", 13, kExcHardFault, SCB_CFSR_INVSTATE_Msk},
        TrapCase{"FpInstructionWithCpacrDenying", 20, kExcHardFault, SCB_CFSR_NOCP_Msk},
        TrapCase{"FpInstructionWithCpacrDenyingAfterFpca", 21, kExcHardFault, SCB_CFSR_NOCP_Msk},
        TrapCase{"LdrdUnalignedToUsageFault", 101, kExcUsageFault, kUnaligned},
        TrapCase{"SdivByZeroToUsageFault", 111, kExcUsageFault, kDivByZero},
        TrapCase{"BranchWithoutThumbBitToUsageFault", 113, kExcUsageFault, SCB_CFSR_INVSTATE_Msk},
        TrapCase{"FpInstructionWithCpacrDenyingToUsageFault", 120, kExcUsageFault, SCB_CFSR_NOCP_Msk}),
    [](const ::testing::TestParamInfo<TrapCase>& i) { return std::string(i.param.name); });

// Mode 0 is also the table's first row, which expects BFARVALID; that bit is what gives the
// address in slot 7 its meaning.
TEST(CoreFaults, ReservedLoadRecordsItsAddress) {
    ImageRun r("core", 0);
    r.run(10 * kMs);
    EXPECT_EQ(r.result(7), 0x60000000u);
}

// Both loads see the same little-endian bytes: 22 33 44 55 at offsets 1 to 4 make the word
// 0x55443322, and 44 55 at offsets 3 and 4 make the halfword 0x5544.
TEST(CoreTraps, UnalignedLoadsRunWithoutUnalignTrp) {
    ImageRun r("core", 7);
    r.run(10 * kMs);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.result(1), 0u) << "no fault";
    EXPECT_EQ(r.result(6), 0x55443322u) << "the word at offset 1";
    EXPECT_EQ(r.result(8), 0x5544u) << "the halfword at offset 3";
}

// A quotient of 0 is reported as 1, so a slot still holding 0 cannot pass for a result.
TEST(CoreTraps, DivideByZeroGivesZeroWithoutDiv0Trp) {
    ImageRun r("core", 10);
    r.run(10 * kMs);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.result(1), 0u) << "no fault";
    EXPECT_EQ(r.result(6), 1u) << "UDIV by 0 gives 0";
    EXPECT_EQ(r.result(8), 1u) << "SDIV by 0 gives 0";
}

// An exception return, other than from NMI, clears FAULTMASK. Cleared reads as 0 + 1 = 1; still
// set would give 2.
TEST(CoreExceptions, ReturnFromAHandlerClearsFaultmask) {
    ImageRun r("core", 14);
    r.run(10 * kMs);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.result(6), 1u) << "FAULTMASK after the SVC handler's return, plus one";
}

// Each alias word stands for one bit, whatever the width of the access, so the word ends as (1 <<
// 5) | (1 << 9) = 0x220. Slots 8 to 10 hold single bits, not the word.
TEST(CoreBitBand, SramAliasReadsAndWritesOneBit) {
    ImageRun r("core", 15);
    r.run(10 * kMs);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.result(6), 0x00000220u) << "bits 5 and 9 set by word and byte writes, bit 31 cleared by a halfword one";
    EXPECT_EQ(r.result(8), 1u);
    EXPECT_EQ(r.result(9), 0u);
    EXPECT_EQ(r.result(10), 1u);
}

TEST(CoreBitBand, PeripheralAliasWritesTheRegisterWithItsEffects) {
    ImageRun r("core", 16);
    r.run(10 * kMs);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.result(6), 0x5u) << "GPIOC clocked by the alias write";
    EXPECT_EQ(r.result(8), 1u);
    EXPECT_EQ(r.result(9), RCC_AHBENR_RESET) << "cleared again, the other bits kept";
    // Matching values are not enough: an access reported as unmodelled fails the test too.
    EXPECT_EQ(r.board().diagnostics().count(Category::Unmodelled), 0u);
}

TEST(CoreBitBand, AnAliasOfNothingIsABusFault) {
    ImageRun r("core", 17);
    r.run(10 * kMs);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.result(4), static_cast<uint32_t>(kExcHardFault));
    EXPECT_EQ(r.result(1), SCB_CFSR_PRECISERR_Msk | SCB_CFSR_BFARVALID_Msk);
    // The address recorded is the first one past SRAM, which the alias maps to, not the alias
    // address itself at 0x22000000 or above.
    EXPECT_EQ(r.result(7), SRAM_BASE + SRAM_SIZE) << "BFAR";
}

// FPCCR.LSPEN (set at reset): an exception with FP context active reserves
// the FP frame and leaves it unwritten, LSPACT set and FPCAR at its S0 slot,
// until the handler's first FP instruction saves the context there.
TEST(CoreLazyFp, AHandlerWithoutFpLeavesTheFrameUnwritten) {
    ImageRun r("core", 22);
    const StopInfo& s = r.run(10 * kMs);
    ASSERT_TRUE(r.done()) << s.message;
    const uint32_t entry = r.result(8);
    EXPECT_TRUE(entry & FPU_FPCCR_LSPACT_Msk);
    EXPECT_TRUE(entry & FPU_FPCCR_THREAD_Msk);
    EXPECT_TRUE(entry & FPU_FPCCR_HFRDY_Msk);
    EXPECT_FALSE(entry & FPU_FPCCR_USER_Msk) << "privileged thread";
    // The basic frame holds eight words, r0 to xPSR, or 0x20 bytes, and the space for S0 starts
    // right above it.
    EXPECT_EQ(r.result(9), r.result(10) + 0x20u) << "FPCAR: the frame's S0 slot";
    EXPECT_EQ(r.result(11), entry) << "nothing saved without an FP instruction";
    EXPECT_EQ(r.result(13), 0xA5A5A5A5u) << "the slot as it was";
    // 0x3F800000 is 1.0f. With LSPACT still set the return loads nothing from the frame; S0 is
    // right because the register was never disturbed.
    EXPECT_EQ(r.result(12), 0x3F800000u) << "S0 after the return";
    EXPECT_EQ(r.result(14) & FPU_FPCCR_LSPACT_Msk, 0u) << "the return ends the pending save";
}

// The counterpart of mode 22: LSPACT is set on entry again, but the FP instruction makes the core
// fill the reserved frame and clear the bit. From then on the return has to reload S0 from memory.
TEST(CoreLazyFp, TheHandlersFirstFpInstructionSavesTheContext) {
    ImageRun r("core", 23);
    const StopInfo& s = r.run(10 * kMs);
    ASSERT_TRUE(r.done()) << s.message;
    EXPECT_TRUE(r.result(8) & FPU_FPCCR_LSPACT_Msk);
    EXPECT_EQ(r.result(11) & FPU_FPCCR_LSPACT_Msk, 0u) << "saved";
    EXPECT_EQ(r.result(13), 0x3F800000u) << "the thread's S0 in the frame";
    EXPECT_EQ(r.result(12), 0x3F800000u) << "S0 restored from the frame at the return";
}

TEST(CoreCodeInRam, AFunctionInDataRunsFromSram) {
    ImageRun r("core", 18);
    const StopInfo& s = r.run(10 * kMs);
    ASSERT_TRUE(r.done()) << s.message;
    // Flash lies below SRAM_BASE, so this lower bound shows that the function did not run from
    // there.
    EXPECT_GE(r.result(5), SRAM_BASE);
    EXPECT_EQ(r.result(6), 42u);
}

// The second copy must replace the first in effect as well as in memory: instructions kept from
// the first would return 11 again instead of 30. CCM SRAM is a separate memory and gets its own
// pair of slots.
TEST(CoreCodeInRam, CodeCopiedOverCodeRunsAsCopiedInSramAndCcm) {
    ImageRun r("core", 19);
    const StopInfo& s = r.run(10 * kMs);
    ASSERT_TRUE(r.done()) << s.message;
    EXPECT_EQ(r.result(6), 11u) << "SRAM, first copy";
    EXPECT_EQ(r.result(7), 30u) << "SRAM, the copy over it";
    EXPECT_EQ(r.result(8), 11u) << "CCM SRAM, first copy";
    EXPECT_EQ(r.result(9), 30u) << "CCM SRAM, the copy over it";
}

}  // namespace
}  // namespace kx::board::test
