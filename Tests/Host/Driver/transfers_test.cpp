// Register transfers: frames on the wire, bank selection, state waits, bit
// fields, bursts and their failure rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "driver_test_support.h"

namespace kx::test {
namespace {

using Transfers = ScriptedTest;

// Bank selection is itself two frames on register 0x7F: a read (0x7F with the read bit 0x80 gives
// ff) and a write of the new value. The bank bits 0x20 left from before must come out as 00. The
// register read then sends 0x00 | 0x80 = 80 and a zero byte that only clocks the answer in.
TEST_F(Transfers, WhoAmIReadIsBankSelectionThenOneReadFrame) {
    chip.reg(0, 0x7F) = 0x20;  // bank 2 selected before
    chip.reg(0, 0x00) = 0xE1;
    uint8_t value = 0;
    EXPECT_EQ(KX_ICM20649_Read_Reg_Data(0x00, BANK_0, &value), HAL_OK);
    EXPECT_EQ(value, 0xE1);
    EXPECT_EQ(mosi(), (std::vector<std::string>{"ff00", "7f00", "8000"}));
}

struct BankCase {
    uint8_t before;
    uint8_t bsel;
    bool read_fails;
    uint8_t written;
};

class BankSelection : public Transfers, public ::testing::WithParamInterface<BankCase> {};

// The bank sits in bits 5:4 and the other six bits go back as they were read. 0xC5 with bank 2
// becomes 0xC5 | 0x20 = 0xE5. When the read fails the old value counts as zero, so 0x20 alone is
// written and the other bits are lost; the write still takes place.
TEST_P(BankSelection, WritesBankBitsAndKeepsTheOthersAsRead) {
    const auto c = GetParam();
    chip.reg(0, 0x7F) = c.before;
    // Transfers count from zero, so 0 is the read of the bank register.
    if (c.read_fails) fail_transfer(0);
    KX_ICM20649_Bank_Selection(static_cast<ICM20649_Bank_Sel>(c.bsel));
    ASSERT_EQ(frames().size(), 2u);
    // A failed transfer moves no byte.
    const std::vector<uint8_t> read_frame =
        c.read_fails ? std::vector<uint8_t>{} : std::vector<uint8_t>{0xFF, 0x00};
    EXPECT_EQ(frames()[0].mosi, read_frame);
    EXPECT_EQ(frames()[1].mosi, (std::vector<uint8_t>{0x7F, c.written}));
    EXPECT_EQ(state_waits(), (std::vector<bool>{false, true}));
}

// The value 6 is binary 110; only its low two bits, 10, reach the register, which selects bank 2.
INSTANTIATE_TEST_SUITE_P(Cases, BankSelection,
                         ::testing::Values(BankCase{0xC5, BANK_2, false, 0xE5},
                                           BankCase{0xC5, BANK_2, true, 0x20},
                                           BankCase{0xE5, BANK_0, false, 0xC5},
                                           BankCase{0x30, BANK_3, false, 0x30},  // already there
                                           BankCase{0x00, 6, false, 0x20}));     // low bits only

// Which frames wait on HAL_SPI_GetState before chip select rises.
struct WaitCase {
    const char* name;
    std::function<void()> run;
    // One entry per frame, in bus order. The first two belong to the bank selection that each
    // operation starts with.
    std::vector<bool> waits;
};

// The single-register writes wait, the bank register's included, while reads and both bursts do
// not. A field write therefore has four entries: bank read, bank write, field read, field write.
TEST_F(Transfers, StateWaitsPerOperation) {
    uint8_t byte = 0;
    uint8_t burst[4] = {1, 2, 3, 4};
    const std::vector<WaitCase> cases = {
        {"bank selection", [] { KX_ICM20649_Bank_Selection(BANK_2); }, {false, true}},
        {"register read",
         [&] { KX_ICM20649_Read_Reg_Data(0x10, BANK_0, &byte); },
         {false, true, false}},
        {"field read",
         [&] { KX_ICM20649_Read_Reg_Bits(0x10, BANK_0, 3, 2, &byte); },
         {false, true, false}},
        {"register write",
         [] { KX_ICM20649_Write_Reg_Data(0x10, BANK_0, 0x55); },
         {false, true, true}},
        {"field write",
         [] { KX_ICM20649_Write_Reg_Bits(0x10, BANK_0, 3, 2, 1); },
         {false, true, false, true}},
        {"burst read",
         [&] { KX_ICM20649_Burst_Read(0x72, BANK_0, burst, 4); },
         {false, true, false}},
        {"burst write",
         [&] { KX_ICM20649_Burst_Write(0x10, BANK_0, burst, 4); },
         {false, true, false}},
    };
    // A handle that stays busy for a while shows that the wait is a loop.
    board().faults().busy_polls_after_transfer = 2;
    for (const auto& c : cases) {
        // Starts the count afresh, so the waits and calls checked below belong to this case alone.
        mark();
        c.run();
        EXPECT_EQ(state_waits(), c.waits) << c.name;
        const auto waits = std::count(c.waits.begin(), c.waits.end(), true);
        // Each waiting frame polls three times: two busy answers and the ready one that ends the
        // loop. Bank selection has one such frame and so 3 calls, a register write two and so 6. A
        // frame that does not wait must add none.
        EXPECT_EQ(calls(kx::host::Call::SpiGetState), static_cast<size_t>(3 * waits)) << c.name;
    }
}

// 0x07 is cut to binary 11 and shifted to bits 5:4, giving 0x30; 0x8A | 0x30 = 0xBA. The read
// (0x14 | 0x80 = 94) and the write share one bank selection, which is why there are four frames
// and not six.
TEST_F(Transfers, FieldWriteReadsThenWritesUnderOneBankSelection) {
    chip.reg(2, 0x14) = 0x8A;  // bits 5:4 clear
    EXPECT_EQ(KX_ICM20649_Write_Reg_Bits(0x14, BANK_2, 5, 2, 0x07), HAL_OK);
    EXPECT_EQ(mosi(), (std::vector<std::string>{"ff00", "7f20", "9400", "14ba"}));
    EXPECT_EQ(chip.reg(2, 0x14), 0xBA);  // 0x07 cut to the field's two bits
}

// start_bit is the field's highest bit and len counts downwards from it. Start 5 with length 2
// means bits 5:4, which in 0xA5 (1010 0101) are 10, hence 0x02.
struct FieldReadCase {
    uint8_t reg;
    uint8_t start_bit;
    uint8_t len;
    uint8_t expected;
};

class FieldRead : public Transfers, public ::testing::WithParamInterface<FieldReadCase> {};

TEST_P(FieldRead, ReturnsTheFieldRightAligned) {
    const auto c = GetParam();
    chip.reg(0, 0x20) = c.reg;
    // A start value that no case expects, so a result that was never stored shows up, even for the
    // empty fields that must give zero.
    uint8_t value = 0xEE;
    EXPECT_EQ(KX_ICM20649_Read_Reg_Bits(0x20, BANK_0, c.start_bit, c.len, &value), 0);
    EXPECT_EQ(value, c.expected);
    // An empty field still costs the full three frames; it is not answered without the bus.
    EXPECT_EQ(frames().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FieldRead,
                         ::testing::Values(FieldReadCase{0xA5, 7, 8, 0xA5},
                                           FieldReadCase{0xA5, 5, 2, 0x02},
                                           FieldReadCase{0xFF, 4, 5, 0x1F},
                                           FieldReadCase{0x5A, 3, 4, 0x0A},
                                           FieldReadCase{0x01, 0, 1, 0x01},
                                           FieldReadCase{0xFF, 3, 0, 0x00},    // empty field
                                           FieldReadCase{0xFF, 7, 0, 0x00}));  // empty, top

struct FieldWriteCase {
    uint8_t before;
    uint8_t start_bit;
    uint8_t len;
    uint8_t data;
    uint8_t after;
};

class FieldWrite : public Transfers, public ::testing::WithParamInterface<FieldWriteCase> {};

// The old field is cleared before the new bits go in, so ones can turn to zeros: 0x1F with bits
// 3:1 set to 0 gives 0x11. Data bits beyond the field are dropped: 0xFE into bit 0 writes a 0
// there. An empty field still makes all four frames and writes back the value read.
TEST_P(FieldWrite, ReplacesOnlyTheField) {
    const auto c = GetParam();
    chip.reg(0, 0x20) = c.before;
    EXPECT_EQ(KX_ICM20649_Write_Reg_Bits(0x20, BANK_0, c.start_bit, c.len, c.data), HAL_OK);
    EXPECT_EQ(chip.reg(0, 0x20), c.after);
    ASSERT_EQ(frames().size(), 4u);
    EXPECT_EQ(frames()[3].mosi, (std::vector<uint8_t>{0x20, c.after}));
}

INSTANTIATE_TEST_SUITE_P(Cases, FieldWrite,
                         ::testing::Values(FieldWriteCase{0x5A, 7, 8, 0x3C, 0x3C},
                                           FieldWriteCase{0xE0, 4, 5, 0x1F, 0xFF},
                                           FieldWriteCase{0x11, 3, 3, 0x07, 0x1F},
                                           FieldWriteCase{0x1F, 3, 3, 0x00, 0x11},
                                           FieldWriteCase{0xFF, 0, 1, 0xFE, 0xFE},
                                           FieldWriteCase{0x5A, 3, 0, 0xFF, 0x5A}));  // as read

struct BadField {
    uint8_t start_bit;
    uint8_t len;
};

class RejectedField : public Transfers, public ::testing::WithParamInterface<BadField> {};

// A field is valid when start_bit is at most 7 and len at most start_bit + 1. Start 2 leaves three
// bits, so length 4 is refused. An empty field does not excuse a bad start, as 255 with length 0
// shows. The check comes before the bank selection, so not even that reaches the bus.
TEST_P(RejectedField, ReturnsOneWithNoBusTrafficAndDestinationUntouched) {
    const auto c = GetParam();
    uint8_t value = 0x5A;
    EXPECT_EQ(KX_ICM20649_Read_Reg_Bits(0x20, BANK_0, c.start_bit, c.len, &value), 1);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(KX_ICM20649_Write_Reg_Bits(0x20, BANK_0, c.start_bit, c.len, 0xFF), 1);
    EXPECT_EQ(transfers(), 0u);
    EXPECT_TRUE(frames().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RejectedField,
                         ::testing::Values(BadField{8, 1}, BadField{7, 9}, BadField{255, 0},
                                           // wider than the bits below start_bit
                                           BadField{0, 2}, BadField{2, 4}, BadField{6, 8}));

// The field read turns every failure into 1, while the register read passes the HAL status on.
// HAL_ERROR is itself 1, so only HAL_BUSY and HAL_TIMEOUT tell the two rules apart. A caller of
// the field read must check the result, since the zero it stores is also a valid field value.
TEST_F(Transfers, FailedReadGivesZeroForAFieldButLeavesARegisterDestination) {
    for (HAL_StatusTypeDef status : {HAL_ERROR, HAL_BUSY, HAL_TIMEOUT}) {
        chip.reg(0, 0x20) = 0xFF;
        mark();
        fail_transfer(2, status);  // the read after the bank selection
        uint8_t field_value = 0x5A;
        EXPECT_EQ(KX_ICM20649_Read_Reg_Bits(0x20, BANK_0, 7, 8, &field_value), 1);
        EXPECT_EQ(field_value, 0);

        // The index given to fail_transfer counts from the last mark, so the second operation
        // needs its own.
        mark();
        fail_transfer(2, status);
        uint8_t reg_value = 0x5A;
        EXPECT_EQ(KX_ICM20649_Read_Reg_Data(0x20, BANK_0, &reg_value), status);
        EXPECT_EQ(reg_value, 0x5A);
    }
}

// Without the old value the other seven bits are unknown. Writing anyway with zero in its place
// would turn 0x0F into 0x80.
TEST_F(Transfers, FieldWriteAfterAFailedReadWritesNothing) {
    chip.reg(0, 0x20) = 0x0F;
    fail_transfer(2, HAL_TIMEOUT);
    EXPECT_EQ(KX_ICM20649_Write_Reg_Bits(0x20, BANK_0, 7, 1, 1), 1);
    EXPECT_EQ(frames().size(), 3u);
    EXPECT_EQ(chip.reg(0, 0x20), 0x0F);
}

// Transfer 3 is the final write. Its status comes back unchanged, unlike a failure of the read
// before it, which gives 1.
TEST_F(Transfers, FieldWriteReturnsTheStatusOfItsWrite) {
    fail_transfer(3, HAL_BUSY);
    EXPECT_EQ(KX_ICM20649_Write_Reg_Bits(0x20, BANK_0, 7, 1, 1), HAL_BUSY);
    EXPECT_EQ(frames().size(), 4u);
}

TEST_F(Transfers, RegisterWriteSendsAddressAndDataAsGiven) {
    EXPECT_EQ(KX_ICM20649_Write_Reg_Data(0x11, BANK_2, 0x64), HAL_OK);
    EXPECT_EQ(mosi(), (std::vector<std::string>{"ff00", "7f20", "1164"}));
    EXPECT_EQ(chip.reg(2, 0x11), 0x64);
}

// A burst of n bytes is one frame of n + 1: the address with the read bit (0x72 | 0x80 = f2), then
// zeros that clock the data in. The byte received during the address is not data and must not
// reach the caller.
TEST_F(Transfers, BurstReadIsOneFrameAndFreesBothBlocks) {
    chip.fifo = {0x10, 0x20, 0x30, 0x40, 0x50};
    std::vector<uint8_t> data(5, 0xEE);
    EXPECT_EQ(KX_ICM20649_Burst_Read(0x72, BANK_0, data.data(), 5), HAL_OK);
    EXPECT_EQ(mosi(), (std::vector<std::string>{"ff00", "7f00", "f20000000000"}));
    EXPECT_EQ(data, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x40, 0x50}));
    EXPECT_EQ(board().heap_allocations(), 2u);
    EXPECT_EQ(board().heap_in_use(), 0u);
}

TEST_F(Transfers, BurstReadOfZeroBytesSendsTheAddressAlone) {
    uint8_t sentinel = 0x5A;
    EXPECT_EQ(KX_ICM20649_Burst_Read(0x72, BANK_0, &sentinel, 0), HAL_OK);
    EXPECT_EQ(mosi(), (std::vector<std::string>{"ff00", "7f00", "f2"}));
    EXPECT_EQ(sentinel, 0x5A);
    EXPECT_EQ(board().heap_in_use(), 0u);
}

// The caller's buffer is filled only after the transfer has succeeded, and the failure path has to
// free the heap blocks as well.
TEST_F(Transfers, FailedBurstReadLeavesDataAndFreesBothBlocks) {
    chip.fifo = {1, 2, 3};
    std::vector<uint8_t> data(3, 0xEE);
    fail_transfer(2, HAL_TIMEOUT);
    EXPECT_EQ(KX_ICM20649_Burst_Read(0x72, BANK_0, data.data(), 3), HAL_TIMEOUT);
    EXPECT_EQ(data, std::vector<uint8_t>(3, 0xEE));
    EXPECT_EQ(board().heap_in_use(), 0u);
}

// Without both heap blocks the burst is refused before anything reaches the
// bus; the block it did get goes back.
TEST_F(Transfers, BurstReadWithoutBothHeapBlocksMakesNoTransfer) {
    struct Case {
        const char* name;
        // Applied after the reset and the mark, as an earlier fault would be wiped. The allocation
        // numbers in the faults count from zero.
        std::function<void()> arrange;
        uint16_t bytes;
    };
    const std::vector<Case> cases = {
        {"heap exhausted", [] { board().faults().heap_exhausted = true; }, 16},
        {"second block refused", [] { board().faults().heap_fail_allocation = 1; }, 16},
        {"first block refused", [] { board().faults().heap_fail_allocation = 0; }, 16},
        // Each block fits the firmware heap alone, both do not.
        {"two blocks too big", [] {}, 5000},
    };
    for (const auto& c : cases) {
        // Clears the fault of the case before, which the last case relies on since it sets none.
        // The bus and the chip have to be set up again afterwards.
        board().reset();
        board().bring_up_spi();
        board().attach(&chip);
        mark();
        c.arrange();
        std::vector<uint8_t> data(c.bytes, 0xEE);
        EXPECT_EQ(KX_ICM20649_Burst_Read(0x72, BANK_0, data.data(), c.bytes), HAL_ERROR) << c.name;
        EXPECT_EQ(transfers(), 0u) << c.name;
        EXPECT_EQ(board().heap_in_use(), 0u) << c.name;
        EXPECT_EQ(data, std::vector<uint8_t>(c.bytes, 0xEE)) << c.name;
    }
}

// The address byte makes the frame 0xFFFF + 1 = 0x10000 bytes, which wraps to 0 in sixteen bits.
// The refusal comes before any allocation, and the one-byte destination is enough only because of
// that.
TEST_F(Transfers, BurstReadWhoseFrameLengthWouldNotFitSixteenBitsIsRefused) {
    uint8_t sentinel = 0x5A;
    EXPECT_EQ(KX_ICM20649_Burst_Read(0x72, BANK_0, &sentinel, 0xFFFF), HAL_ERROR);
    EXPECT_EQ(transfers(), 0u);
    EXPECT_EQ(board().heap_allocations(), 0u);
}

TEST_F(Transfers, BurstWriteSendsAddressAsPassedThenTheData) {
    std::vector<uint8_t> data(256);
    // Gives 256 different values, so a lost, repeated or swapped byte changes the frame.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0xA5);
    EXPECT_EQ(KX_ICM20649_Burst_Write(0x00, BANK_2, data.data(), 256), HAL_OK);
    ASSERT_EQ(frames().size(), 3u);
    EXPECT_EQ(frames()[1].mosi, (std::vector<uint8_t>{0x7F, 0x20}));
    std::vector<uint8_t> expected{0x00};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(frames()[2].mosi, expected);
}

// 256 bytes is the largest burst write. 0xFFFF is tried too because adding the address byte in
// sixteen bits would wrap to 0 and slip under a limit checked on the sum. The buffer holds just
// 257 bytes, so the second call depends on being refused before the data is read.
TEST_F(Transfers, BurstWriteOfMoreThan256BytesIsRefusedWithoutTraffic) {
    std::vector<uint8_t> data(257, 0x11);
    EXPECT_EQ(KX_ICM20649_Burst_Write(0x00, BANK_2, data.data(), 257), HAL_ERROR);
    EXPECT_EQ(transfers(), 0u);
    EXPECT_EQ(KX_ICM20649_Burst_Write(0x00, BANK_2, data.data(), 0xFFFF), HAL_ERROR);
    EXPECT_EQ(transfers(), 0u);
}

TEST_F(Transfers, BurstWriteReturnsItsTransferStatus) {
    const uint8_t data[2] = {1, 2};
    fail_transfer(2, HAL_BUSY);
    EXPECT_EQ(KX_ICM20649_Burst_Write(0x10, BANK_0, data, 2), HAL_BUSY);
}

// The two calls cover bank selection, field read, field write and register read. HAL_MAX_DELAY
// means that a transfer blocks until it ends.
TEST_F(Transfers, EveryTransferUsesHspi1WithoutTimeout) {
    uint8_t byte = 0;
    KX_ICM20649_Write_Reg_Bits(0x10, BANK_0, 3, 2, 1);
    KX_ICM20649_Read_Reg_Data(0x10, BANK_0, &byte);
    const auto calls = board().events_of(kx::host::Call::SpiTransmitReceive);
    // With no events the loop below would check nothing and still pass.
    ASSERT_FALSE(calls.empty());
    for (const auto& e : calls) {
        EXPECT_EQ(e.hspi, &hspi1);
        EXPECT_EQ(e.timeout, HAL_MAX_DELAY);
    }
    EXPECT_FALSE(board().chip_select_low());
}

}  // namespace
}  // namespace kx::test
