// Bus rules the chip checks, and the faults it can be told to show.
#include <gtest/gtest.h>

#include "wire.h"

namespace kx::sim::test {
namespace {

// The first two fields of SpiBusConfig are clock polarity and phase, so setting both from mode3
// gives mode 0 or mode 3. The rate of 7'000'000 is the highest one accepted: the next test shows
// 7'000'001 being reported.
TEST(ModelBus, ModesZeroAndThreeUpToSevenMegahertzAreClean) {
    for (bool mode3 : {false, true}) {
        Icm20649 chip;
        Wire w(chip);
        w.bus = {mode3, mode3, false, 8, 7'000'000};
        EXPECT_EQ(w.read(0, 0x00), 0xE1);
        // The message calls front() on the log, which is sound because gtest evaluates a streamed
        // message only when the expectation fails, and then the log has an entry.
        EXPECT_TRUE(chip.violations().empty()) << chip.violations().front().reason;
    }
}

// The chip is driven directly instead of through Wire so that the time of each byte is known. Both
// bytes of a case break the same rule for the same reason, so they share one log entry: first seen
// at 2000, last seen at 6000, count 2.
TEST(ModelBus, EachBrokenRuleIsRecordedAndTheChipStillAnswers) {
    struct Case {
        SpiBusConfig bus;
        const char* reason_part;
    } cases[] = {
        {{false, true, false, 8, 2'250'000}, "mode 1"},
        {{true, false, false, 8, 2'250'000}, "mode 2"},
        {{false, false, true, 8, 2'250'000}, "LSB"},
        {{false, false, false, 16, 2'250'000}, "16-bit"},
        {{false, false, false, 8, 7'000'001}, "7000001 Hz"},
        {{false, false, false, 8, 0}, "not given"},
    };
    Icm20649Params powered_before{};
    powered_before.register_startup_ns = 0;  // answers from time 0
    for (const auto& c : cases) {
        Icm20649 chip(powered_before);
        chip.chip_select(true, 1000);
        // Bit 7 of the address byte marks a read, so 0x80 asks for register 0x00 and its value
        // comes out during the next byte.
        chip.exchange(0x80, c.bus, 2000);
        const uint8_t who = chip.exchange(0x00, c.bus, 6000);
        chip.chip_select(false, 10000);
        EXPECT_EQ(who, 0xE1) << c.reason_part;
        ASSERT_EQ(chip.violations().size(), 1u) << c.reason_part;
        const auto& v = chip.violations().front();
        EXPECT_NE(v.reason.find(c.reason_part), std::string::npos) << v.reason;
        EXPECT_EQ(v.first_t_ns, 2000u);
        EXPECT_EQ(v.last_t_ns, 6000u);
        EXPECT_EQ(v.count, 2u);
    }
}

// The bus settings obey all the other rules, so the missing chip_select call is the one cause of
// the entry. The byte is not counted in counters().bytes because it was not addressed to this
// chip.
TEST(ModelBus, ByteWithChipSelectHighIsAViolationAndFloats) {
    Icm20649 chip;
    const SpiBusConfig bus{false, false, false, 8, 2'250'000};
    EXPECT_EQ(chip.exchange(0x80, bus, 100), 0xFF);
    ASSERT_EQ(chip.violations().size(), 1u);
    EXPECT_NE(chip.violations().front().reason.find("chip select"), std::string::npos);
    EXPECT_EQ(chip.counters().bytes, 0u);
}

TEST(ModelBus, ViolationLogIsBounded) {
    // Repeats of one reason merge into a single entry, so filling the log takes different reasons.
    // The reason text carries the bit rate, and ten rates above the limit give ten reasons: three
    // are kept, while the counter still reaches 10.
    Icm20649Params p;
    p.violation_log_capacity = 3;
    Icm20649 chip(p);
    SpiBusConfig bus{false, false, false, 8, 2'250'000};
    chip.chip_select(true, 0);
    for (uint32_t i = 0; i < 10; ++i) {
        bus.bit_rate_hz = 8'000'000 + i;  // a different reason each byte
        chip.exchange(0x80, bus, 100 * (i + 1));
    }
    EXPECT_EQ(chip.violations().size(), 3u);
    EXPECT_EQ(chip.counters().bus_violations, 10u);
}

// ---- faults -----------------------------------------------------------------

TEST(ModelFaults, AbsentChipHoldsMisoAndDoesNothing) {
    for (uint8_t level : {0xFF, 0x00}) {
        Icm20649Faults f;
        f.absent_miso = level;
        Icm20649 chip({}, nullptr, f);
        Wire w(chip);
        EXPECT_EQ(w.frame({0x80, 0x00}), (std::vector<uint8_t>{level, level}));
        w.start_sampling();
        w.wait(200 * kMs);
        // 0x41 is the power-on value of this register, with the chip asleep. Finding it here means
        // that nothing start_sampling sent has landed.
        EXPECT_EQ(chip.peek(0, 0x06), 0x41);
        EXPECT_EQ(chip.counters().samples_produced, 0u);
    }
}

TEST(ModelFaults, ResetThatNeverFinishes) {
    Icm20649Faults f;
    f.reset_never_finishes = true;
    Icm20649 chip({}, nullptr, f);
    Wire w(chip);
    w.write(0, 0x06, 0x80);
    w.wait(5000 * kMs);
    // The mask makes the check hold for a floating 0xFF as well, which is what a chip in reset
    // puts on the bus.
    EXPECT_EQ(w.read(0, 0x06) & 0x80, 0x80);
    EXPECT_TRUE(chip.in_reset());
    // On a working chip this write would wake it. Here it falls into the endless reset, so no
    // samples follow.
    w.write(0, 0x06, 0x01);
    w.wait(100 * kMs);
    EXPECT_EQ(chip.counters().samples_produced, 0u);
    EXPECT_EQ(chip.counters().resets_completed, 0u);
}

TEST(ModelFaults, ChipThatIgnoresWrites) {
    Icm20649Faults f;
    f.ignore_writes = true;
    Icm20649 chip({}, nullptr, f);
    Wire w(chip);
    w.write(0, 0x10, 0x55);
    EXPECT_EQ(w.read(0, 0x10), 0x00);
    EXPECT_EQ(w.read(0, 0x00), 0xE1);
    EXPECT_EQ(chip.counters().writes_ignored, 4u);  // three bank selections and the register
    // 0x20 would select bank 2. REG_BANK_SEL is covered by the fault like other registers, so bank
    // 0 stays selected.
    w.frame({0x7F, 0x20});
    EXPECT_EQ(chip.selected_bank(), 0);
}

// Bytes are numbered from 0 across frames, and the mask is XORed in: byte 3 turns 0xE1 into 0xE0.
// Raw frames keep the numbering plain, because w.read also sends a bank selection.
TEST(ModelFaults, CorruptsTheChosenMisoByteOfTheRun) {
    Icm20649Faults f;
    f.corrupt = Icm20649Faults::Corruption{Icm20649Faults::Corruption::Count::MisoByte, 3, 0x01};
    Icm20649 chip({}, nullptr, f);
    Wire w(chip);
    EXPECT_EQ(w.frame({0x80, 0x00}), (std::vector<uint8_t>{0x00, 0xE1}));  // bytes 0, 1
    EXPECT_EQ(w.frame({0x80, 0x00}), (std::vector<uint8_t>{0x00, 0xE0}));  // bytes 2, 3
    EXPECT_EQ(w.frame({0x80, 0x00}), (std::vector<uint8_t>{0x00, 0xE1}));
    EXPECT_EQ(chip.counters().bytes_corrupted, 1u);
}

// Index 25 counts bytes taken from the FIFO, and the count carries on from one burst to the next.
// The hit is therefore at position 5 of the second burst, where 0x19 becomes 0xE6.
TEST(ModelFaults, CorruptsTheChosenFifoByteOfTheRun) {
    Icm20649Faults f;
    f.corrupt = Icm20649Faults::Corruption{Icm20649Faults::Corruption::Count::FifoByte, 25, 0xFF};
    Icm20649 chip({}, nullptr, f);
    Wire w(chip);
    std::vector<uint8_t> loaded(40);
    for (size_t i = 0; i < loaded.size(); ++i) loaded[i] = static_cast<uint8_t>(i);
    chip.poke_fifo(loaded);
    auto expected = loaded;
    expected[25] ^= 0xFF;
    const auto first = w.burst(0, 0x72, 20);
    const auto second = w.burst(0, 0x72, 20);
    EXPECT_EQ(first, std::vector<uint8_t>(expected.begin(), expected.begin() + 20));
    EXPECT_EQ(second, std::vector<uint8_t>(expected.begin() + 20, expected.end()));
    EXPECT_EQ(chip.counters().bytes_corrupted, 1u);
}

TEST(ModelFaults, WritesWhileAsleepAreCountedAndAcceptedOrDropped) {
    for (bool accept : {true, false}) {
        Icm20649Params p;
        p.accept_writes_while_asleep = accept;
        Icm20649 chip(p);
        Wire w(chip);
        w.write(0, 0x03, 0x10);  // asleep after power-on
        EXPECT_EQ(chip.counters().writes_while_asleep, 1u) << accept;  // not the bank selection
        EXPECT_EQ(chip.peek(0, 0x03), accept ? 0x10 : 0x00);
        w.write(0, 0x06, 0x01);  // waking works either way
        EXPECT_FALSE(chip.asleep());
        w.write(0, 0x03, 0x10);
        EXPECT_EQ(chip.peek(0, 0x03), 0x10);
        // The count is still 1, so the write to 0x06 was not counted although the chip was asleep
        // when it arrived.
        EXPECT_EQ(chip.counters().writes_while_asleep, 1u);
    }
}

}  // namespace
}  // namespace kx::sim::test
