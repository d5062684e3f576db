// Register file of the chip model: reset values, banks, access rules, frames,
// soft reset.
#include <gtest/gtest.h>

#include "wire.h"

namespace kx::sim::test {
namespace {

// One row of the reset table. The rows are read one after another from a single chip, so a value
// has to hold whatever the reads before it did.
struct ResetCase {
    uint8_t bank;
    uint8_t address;
    uint8_t value;
};

// Power-on values as the chip's documentation gives them.
const ResetCase kResetValues[] = {
    {0, 0x00, 0xE1}, {0, 0x03, 0x00}, {0, 0x05, 0x40}, {0, 0x06, 0x41}, {0, 0x07, 0x00}, {0, 0x0F, 0x00},
    {0, 0x10, 0x00}, {0, 0x11, 0x00}, {0, 0x1A, 0x00}, {0, 0x1B, 0x00}, {0, 0x2D, 0x00}, {0, 0x3A, 0x00},
    {0, 0x54, 0x00}, {0, 0x67, 0x00}, {0, 0x68, 0x00}, {0, 0x69, 0x00}, {0, 0x70, 0x00}, {0, 0x71, 0x00},
    {0, 0x74, 0x00}, {0, 0x76, 0x00}, {0, 0x7F, 0x00}, {2, 0x00, 0x00}, {2, 0x01, 0x01}, {2, 0x02, 0x00},
    {2, 0x10, 0x00}, {2, 0x11, 0x00}, {2, 0x14, 0x01}, {2, 0x15, 0x00}, {2, 0x53, 0x00}, {1, 0x00, 0x00},
    {3, 0x00, 0x00},
};

TEST(ModelRegisters, ResetValuesReadOverTheBus) {
    Icm20649 chip;
    Wire w(chip);
    for (const auto& c : kResetValues) {
        // The casts to int matter for the message: a uint8_t would be streamed as a character, not
        // as a number.
        EXPECT_EQ(w.read(c.bank, c.address), c.value) << "bank " << int(c.bank) << " 0x" << std::hex << int(c.address);
    }
}

// The write of 0x12 must leave the value at 0xE1 and show up in the counter for read-only writes.
// That counter stays at 1 because the bank selection sent by w.write goes to a writable register.
TEST(ModelRegisters, WhoAmIIsReadOnlyAndOnlyInBankZero) {
    Icm20649 chip;
    Wire w(chip);
    w.write(0, 0x00, 0x12);
    EXPECT_EQ(w.read(0, 0x00), 0xE1);
    EXPECT_EQ(chip.counters().writes_read_only, 1u);
    // The reset table has 0x00 at this address in banks 1 to 3, so reading 0xE1 there would mean
    // that the bank was ignored.
    for (uint8_t bank : {1, 2, 3}) EXPECT_NE(w.read(bank, 0x00), 0xE1) << int(bank);
}

// Raw frames are used here because w.read would first write the bank selector and so overwrite the
// value under test.
TEST(ModelRegisters, BankSelectStoresAllBitsAndAnswersInEveryBank) {
    Icm20649 chip;
    Wire w(chip);
    // 0xE5 is 1110 0101: bits 5..4 are 10, which is bank 2.
    w.frame({0x7F, 0xE5});  // bank 2 with the other bits set
    EXPECT_EQ(chip.selected_bank(), 2);
    // 0xFF is the read flag 0x80 plus address 0x7F. The answer is at index 1, since index 0 is
    // what came back during the address byte.
    EXPECT_EQ(w.frame({0xFF, 0x00})[1], 0xE5);
    w.frame({0x7F, 0x35});  // bank 3
    EXPECT_EQ(w.frame({0xFF, 0x00})[1], 0x35);
}

TEST(ModelRegisters, SameAddressIsADifferentRegisterInEachBank) {
    Icm20649 chip;
    Wire w(chip);
    // The four writes come before the first read. If the banks shared storage, each read would
    // give 0xA3, the last value written.
    for (uint8_t bank = 0; bank < 4; ++bank) w.write(bank, 0x12, static_cast<uint8_t>(0xA0 + bank));
    for (uint8_t bank = 0; bank < 4; ++bank) EXPECT_EQ(w.read(bank, 0x12), 0xA0 + bank);
}

TEST(ModelRegisters, ResetBitsOfUserCtrlClearThemselves) {
    Icm20649 chip;
    Wire w(chip);
    // 0xFF less the two self-clearing bits (0x0C) leaves 0xF3, so the other six bits must keep
    // what was written.
    w.write(0, 0x03, 0xFF);
    EXPECT_EQ(w.read(0, 0x03), 0xF3);  // DMP_RST (3) and SRAM_RST (2) read back 0
}

TEST(ModelRegisters, WriteFrameFillsConsecutiveRegisters) {
    Icm20649 chip;
    Wire w(chip);
    // A raw frame carries no bank, so the bank is chosen first. In the frame, bit 7 of 0x0F is
    // clear, which makes it a write, and the address moves up by one after each data byte.
    w.select_bank(0);
    w.frame({0x0F, 0xA1, 0xA2, 0xA3});
    // The registers are read back one by one, so the check does not depend on address increments
    // in reads as well.
    EXPECT_EQ(w.read(0, 0x0F), 0xA1);
    EXPECT_EQ(w.read(0, 0x10), 0xA2);
    EXPECT_EQ(w.read(0, 0x11), 0xA3);
}

TEST(ModelRegisters, ReadFrameReturnsConsecutiveRegisters) {
    Icm20649 chip;
    Wire w(chip);
    // burst returns the data bytes without the one clocked in during the address byte, so three
    // registers give three values.
    const auto miso = w.burst(0, 0x05, 3);  // LP_CONFIG, PWR_MGMT_1, PWR_MGMT_2
    EXPECT_EQ(miso, (std::vector<uint8_t>{0x40, 0x41, 0x00}));
}

TEST(ModelRegisters, AddressByteMisoIsAParameter) {
    for (uint8_t level : {0x00, 0x5A}) {
        Icm20649Params p;
        p.miso_address_byte = level;
        Icm20649 chip(p);
        Wire w(chip);
        // A new chip has bank 0 selected, so this raw read of 0x00 needs no bank selection. The
        // parameter changes the first byte only; the data byte stays 0xE1.
        EXPECT_EQ(w.frame({0x80, 0x00}), (std::vector<uint8_t>{level, 0xE1}));
    }
}

TEST(ModelRegisters, PeekAndPokeHaveNoBusSideEffects) {
    Icm20649 chip;
    Wire w(chip);
    // Two peeks must both see the bit. The first bus read then returns it and clears it, so the
    // second bus read gives 0.
    chip.poke(0, 0x1A, 0x01);  // INT_STATUS_1, cleared by a bus read
    EXPECT_EQ(chip.peek(0, 0x1A), 0x01);
    EXPECT_EQ(chip.peek(0, 0x1A), 0x01);
    EXPECT_EQ(w.read(0, 0x1A), 0x01);
    EXPECT_EQ(w.read(0, 0x1A), 0x00);

    chip.poke(0, 0x2D, 0x7F);  // read-only over the bus, not through the backdoor
    EXPECT_EQ(w.read(0, 0x2D), 0x7F);
    // Written through bank 1 and seen through bank 3. In 0x20, bits 5..4 are 10, so the poke also
    // moves the chip to bank 2.
    chip.poke(1, 0x7F, 0x20);  // REG_BANK_SEL is one register
    EXPECT_EQ(chip.peek(3, 0x7F), 0x20);
    EXPECT_EQ(chip.selected_bank(), 2);
    // Banks run from 0 to 3, so 4 is the first one refused.
    EXPECT_THROW(chip.peek(4, 0x00), std::out_of_range);
}

// ---- soft reset -----------------------------------------------------------

TEST(ModelSoftReset, BitReadsOneUntilTheResetTimeThenEverythingIsAtReset) {
    // Two durations show that the end of the reset follows the parameter and not a fixed time.
    for (uint64_t reset_ns : {10 * kMs, 3 * kMs}) {
        Icm20649Params p;
        p.soft_reset_ns = reset_ns;
        Icm20649 chip(p);
        Wire w(chip);
        // These writes move three registers off their reset values (0x00, 0x00 and 0x41), so that
        // the checks after the reset can tell that they went back.
        w.write(0, 0x10, 0x55);
        w.write(2, 0x00, 0x07);
        w.write(0, 0x06, 0x01);  // awake
        // The reset is sent as a raw frame because w.write would put a bank selection in front of
        // it and shift the time computed below.
        w.select_bank(0);
        const uint64_t t_reset = w.t + 50 + w.byte_ns();  // the data byte of the next frame
        w.frame({0x06, 0x81});

        // The limit is exact: one nanosecond before it the chip is still in reset, and at the
        // limit itself the reset is complete.
        chip.advance_to(t_reset + reset_ns - 1);
        EXPECT_TRUE(chip.in_reset());
        EXPECT_EQ(chip.peek(0, 0x06) & 0x80, 0x80);
        chip.advance_to(t_reset + reset_ns);
        EXPECT_FALSE(chip.in_reset());
        EXPECT_EQ(chip.peek(0, 0x06), 0x41);
        EXPECT_EQ(chip.peek(0, 0x10), 0x00);
        EXPECT_EQ(chip.peek(2, 0x00), 0x00);
        EXPECT_EQ(chip.selected_bank(), 0);
        EXPECT_EQ(chip.counters().resets_completed, 1u);
    }
}

TEST(ModelSoftReset, BusSeesTheBitSetDuringTheResetAndWritesAreDropped) {
    Icm20649 chip;
    Wire w(chip);
    w.write(0, 0x06, 0x80);
    // The data line floats during a reset and reads 0xFF, so bit 7 is seen as set although the
    // chip does not answer.
    EXPECT_EQ(w.read(0, 0x06) & 0x80, 0x80);
    w.write(0, 0x10, 0x33);
    EXPECT_EQ(chip.counters().writes_during_reset, 3u);  // two bank selections and the register
    w.wait(10 * kMs);
    EXPECT_EQ(w.read(0, 0x06), 0x41);
    EXPECT_EQ(w.read(0, 0x10), 0x00);
}

TEST(ModelSoftReset, EmptiesTheFifoAndClearsStatus) {
    Icm20649 chip;
    Wire w(chip);
    w.start_sampling();
    w.start_fifo(true);
    w.wait(100 * kMs);
    // Without data in the FIFO and a status bit set beforehand, the zeros checked after the reset
    // would prove nothing.
    ASSERT_GT(chip.fifo_count(), 0u);
    ASSERT_EQ(chip.peek(0, 0x1A), 0x01);
    w.write(0, 0x06, 0x81);
    w.wait(10 * kMs);
    EXPECT_EQ(chip.fifo_count(), 0u);
    // Read with peek, because a bus read clears this register and would hide whether the reset
    // did.
    EXPECT_EQ(chip.peek(0, 0x1A), 0x00);
    EXPECT_EQ(chip.peek(0, 0x74), 0x00);
    // Taken after the reset, so that samples from before it do not count against the chip.
    const auto before = chip.counters().samples_produced;
    w.wait(100 * kMs);
    EXPECT_EQ(chip.counters().samples_produced, before);  // asleep again after the reset
}

}  // namespace
}  // namespace kx::sim::test

namespace kx::sim::test {
namespace {

// ---- power-on and reset: when the serial interface answers ------------------

TEST(ModelStartUp, NothingAnswersBeforeTheStartUpTimeAndWritesAreLost) {
    for (uint64_t startup_ns : {Icm20649Params{}.register_startup_ns, 3 * kMs}) {
        Icm20649Params p;
        p.register_startup_ns = startup_ns;
        Icm20649 chip(p);
        Wire w(chip);
        // Puts the bus clock back to power-on, so that the next frames fall inside the start-up
        // time.
        w.t = 0;
        EXPECT_FALSE(chip.answering());
        EXPECT_EQ(w.frame({0x80, 0x00}), (std::vector<uint8_t>{0xFF, 0xFF})) << startup_ns;  // WHO_AM_I
        w.frame({0x10, 0x55});  // INT_ENABLE, lost
        // A frame that begins just before the end of the start-up is lost
        // whole: its address byte never arrived.
        w.t = startup_ns - 1000;
        // The frame starts 1000 ns before the end and finishes after it. The chip is answering by
        // then, yet the frame still reads as undriven.
        EXPECT_EQ(w.frame({0x80, 0x00}), (std::vector<uint8_t>{0xFF, 0xFF})) << startup_ns;
        EXPECT_TRUE(chip.answering());
        // Two frames near time zero plus the one across the limit make three. INT_ENABLE was the
        // single write among them.
        EXPECT_EQ(chip.counters().frames_before_startup, 3u);
        EXPECT_EQ(chip.counters().writes_before_startup, 1u);
        EXPECT_EQ(w.frame({0x80, 0x00}), (std::vector<uint8_t>{0x00, 0xE1})) << startup_ns;
        EXPECT_EQ(w.read(0, 0x10), 0x00) << "the write before the start-up did not land";
        EXPECT_EQ(chip.counters().frames_before_startup, 3u);
    }
}

TEST(ModelStartUp, TheEndOfTheStartUpIsAnEventOfTheChip) {
    Icm20649 chip;
    EXPECT_EQ(chip.next_event_ns(), chip.params().register_startup_ns);
    // Advancing exactly to the event's time uses it up, so code that steps from event to event
    // does not get the same time again.
    chip.advance_to(chip.params().register_startup_ns);
    EXPECT_EQ(chip.next_event_ns(), kx::sim::kNoEvent) << "asleep, nothing else due";
}

TEST(ModelSoftReset, TheChipDoesNotAnswerWhileItResets) {
    Icm20649 chip;
    Wire w(chip);
    w.write(0, 0x10, 0x33);
    w.write(0, 0x06, 0x80);
    EXPECT_FALSE(chip.answering());
    // The whole frame floats, address byte included; bank selections are lost too.
    EXPECT_EQ(w.frame({0x86, 0x00, 0x00}), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    w.write(0, 0x10, 0x44);
    // One read frame plus the two frames of w.write, bank selection and register, make three. Two
    // of them are writes.
    EXPECT_EQ(chip.counters().frames_during_reset, 3u);
    EXPECT_EQ(chip.counters().writes_during_reset, 2u);
    w.wait(chip.params().soft_reset_ns);
    EXPECT_TRUE(chip.answering());
    EXPECT_EQ(w.read(0, 0x06), 0x41);
    EXPECT_EQ(w.read(0, 0x10), 0x00) << "back at its reset value, the write during the reset lost";
}

// ---- the register map: writes it does not allow for ------------------------

TEST(ModelRegisterMap, WritesToReservedBitsAndUndefinedRegistersAreCountedByRegister) {
    // In the table a case is either undefined or has reserved bits, not both; an undefined
    // register is expected to report reserved bits of 0.
    struct Case {
        uint8_t bank, address, value;
        bool undefined;
        uint8_t reserved;  // 0 with !undefined: a write the map allows
    };
    const Case cases[] = {
        {0, 0x05, 0x70, false, 0x00},  // LP_CONFIG: bits 6..4 only
        {0, 0x05, 0x8F, false, 0x8F},
        {0, 0x06, 0x10, false, 0x10},  // PWR_MGMT_1 bit 4
        {0, 0x11, 0xE1, false, 0xE0},  // INT_ENABLE_1: bit 0 only
        {0, 0x10, 0x12, false, 0x10},  // INT_ENABLE: bits 6..4 reserved
        {0, 0x54, 0x01, true, 0x00},   // nothing at 0x54 in bank 0 ...
        {2, 0x54, 0x01, false, 0x00},  // ... MOD_CTRL_USR is in bank 2
        {2, 0x01, 0xC0, false, 0xC0},  // GYRO_CONFIG_1 bits 7..6
        {3, 0x10, 0x01, true, 0x00},   // bank 3 defines nothing
        {1, 0x28, 0xFF, false, 0x00},  // TIMEBASE_CORRECTION_PLL
    };
    for (const Case& c : cases) {
        // A new chip for each case starts the counters and the list at zero, so the expected
        // numbers are simply 0 or 1. The bank selections sent by Wire must not be flagged either.
        Icm20649 chip;
        Wire w(chip);
        w.write(c.bank, c.address, c.value);
        const auto& n = chip.counters();
        const bool flagged = c.undefined || c.reserved != 0;
        EXPECT_EQ(n.writes_undefined, c.undefined ? 1u : 0u) << int(c.bank) << "/" << int(c.address);
        EXPECT_EQ(n.writes_reserved_bits, c.reserved ? 1u : 0u) << int(c.bank) << "/" << int(c.address);
        // An assertion that stops the test, because front() on an empty list is undefined
        // behaviour.
        ASSERT_EQ(chip.map_writes().size(), flagged ? 1u : 0u) << int(c.bank) << "/" << int(c.address);
        if (flagged) {
            const MapWrite& m = chip.map_writes().front();
            EXPECT_EQ(m.bank, c.bank);
            EXPECT_EQ(m.address, c.address);
            EXPECT_EQ(m.undefined, c.undefined);
            EXPECT_EQ(m.reserved_bits, c.reserved);
        }
        // Stored as written either way: reads give the written value back.
        EXPECT_EQ(w.read(c.bank, c.address), c.value) << int(c.bank) << "/" << int(c.address);
    }
}

TEST(ModelRegisterMap, OneEntryPerRegisterWithTheCountAndTheBitsOfAllItsWrites) {
    Icm20649 chip;
    Wire w(chip);
    // The first frame has a reserved bit and makes an entry. The second is allowed by the map and
    // must not raise that entry's count.
    w.frame({0x7F, 0x01});  // REG_BANK_SEL: bits 5..4 are the bank, bit 0 reserved
    w.frame({0x7F, 0x00});
    w.write(0, 0x11, 0x80);
    w.write(0, 0x11, 0x20);
    w.write(0, 0x00, 0xFF);  // read-only: counted as such, not here
    ASSERT_EQ(chip.map_writes().size(), 2u);
    EXPECT_EQ(chip.map_writes()[0].address, 0x7F);
    EXPECT_EQ(chip.map_writes()[0].count, 1u);
    EXPECT_EQ(chip.map_writes()[1].address, 0x11);
    // The bits of both writes are combined: 0x80 | 0x20 = 0xA0.
    EXPECT_EQ(chip.map_writes()[1].reserved_bits, 0xA0);
    EXPECT_EQ(chip.map_writes()[1].count, 2u);
    // This counts writes, while the list holds registers: one write to REG_BANK_SEL and two to
    // 0x11 give three writes in two entries.
    EXPECT_EQ(chip.counters().writes_reserved_bits, 3u);
    EXPECT_EQ(chip.counters().writes_read_only, 1u);
}

}  // namespace
}  // namespace kx::sim::test
