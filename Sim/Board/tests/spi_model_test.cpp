// SPI1 alone: its frames, status flags, poll skipping, clock gate, pin
// routing, interrupt line and mode fault, against a fake board, fake RCC and
// fake ports.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Stm32f303/spi.h"
#include "stm32f303xc.h"
#include "tests/fake_board_services.h"

namespace kx::board::test {
namespace {

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C;
// A DS field of 7 means 8 bits. FRXTH raises RXNE for a single received byte; without it the flag
// would wait for two.
constexpr uint32_t kEightBits = (7u << SPI_CR2_DS_Pos) | SPI_CR2_FRXTH_Msk;
// SSM with SSI holds the internal NSS high, which keeps a master from taking a mode fault.
constexpr uint32_t kMaster = SPI_CR1_MSTR_Msk | SPI_CR1_SSM_Msk | SPI_CR1_SSI_Msk | SPI_CR1_SPE_Msk;

struct Bench {
    FakeBoardServices board;
    FakeClocks rcc;
    FakePins port_a, port_b;
    // Declared last because it is built from references to the members above.
    SpiModel spi{board, rcc, port_a, port_b};
    Bench() {
        // Alternate function 5 puts SPI1 on these port B pins. Port A stays out of alternate mode,
        // so the routing rests on port B alone.
        for (unsigned pin : {3u, 4u, 5u}) port_b.af[pin] = 5;  // SCK, MISO, MOSI
    }
    void enable(uint32_t br, uint32_t cr2 = kEightBits) {
        // The frame format goes in before CR1, whose write sets SPE and starts the peripheral.
        board.write(spi, kCr2, cr2);
        board.write(spi, kCr1, kMaster | (br << SPI_CR1_BR_Pos));
    }
};

struct FrameCase {
    uint32_t br, hclk, pclk2;
    uint32_t bit_rate_hz;
    // For BR 3 with PCLK2 at half of HCLK: 8 bits x 16 x 2 = 256.
    uint64_t frame_cycles;  // 8 bits at 2^(BR+1) PCLK2 cycles, in core cycles
};

// ctest shows the case by its divider and clock, not as raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << "BR " << c.br << ", PCLK2 " << c.pclk2 << " Hz"; }

class SpiFrames : public testing::TestWithParam<FrameCase> {};

TEST_P(SpiFrames, ShiftsAByteAtTheBitRateAndReceivesTheAnswer) {
    const FrameCase c = GetParam();
    Bench b;
    b.rcc.hclk = c.hclk;
    b.rcc.pclk2 = c.pclk2;
    // The complement tells a received answer from an echo of the byte sent: 0x8F comes back as
    // 0x70.
    b.board.answer = [](uint8_t mosi) { return static_cast<uint8_t>(~mosi); };
    b.enable(c.br);
    // Two register writes set up the bus, but the board hears of one configuration.
    ASSERT_EQ(b.board.configs.size(), 1u);
    EXPECT_EQ(b.board.configs[0].bit_rate_hz, c.bit_rate_hz);

    // A one-byte access queues one frame; a wider one would pack two bytes into the FIFO.
    b.board.write(b.spi, kDr, 0x8F, 1);
    // The fake charges the access before serving it, so the clock now shows the cycle in which the
    // write took effect.
    const uint64_t start = b.board.cycles();
    ASSERT_EQ(b.board.frames.size(), 1u);
    const FakeBoardServices::Frame& f = b.board.frames[0];
    EXPECT_EQ(f.mosi, 0x8F);
    EXPECT_EQ(f.start_cycle, start);
    EXPECT_TRUE(f.routed);
    EXPECT_EQ(f.bus.bits, 8u);
    EXPECT_EQ(f.bus.bit_rate_hz, c.bit_rate_hz);
    EXPECT_FALSE(f.bus.cpol || f.bus.cpha || f.bus.lsb_first);

    const uint32_t busy = b.board.read(b.spi, kSr);
    EXPECT_TRUE(busy & SPI_SR_BSY_Msk);
    EXPECT_FALSE(busy & SPI_SR_RXNE_Msk);
    b.board.poll_skips = false;  // the reads below step through the frame's last cycles
    // Each read costs a cycle before it is served. With a 64-cycle frame the clock goes to 62, the
    // next read sees cycle 63, still busy, and the one after it cycle 64, done.
    b.board.run_to_cycle(start + c.frame_cycles - 2);
    EXPECT_TRUE(b.board.read(b.spi, kSr) & SPI_SR_BSY_Msk) << "done a cycle early";
    const uint32_t done = b.board.read(b.spi, kSr);
    EXPECT_FALSE(done & SPI_SR_BSY_Msk);
    EXPECT_TRUE(done & SPI_SR_RXNE_Msk);
    EXPECT_EQ(b.board.read(b.spi, kDr, 1), 0x70u);
    EXPECT_FALSE(b.board.read(b.spi, kSr) & SPI_SR_RXNE_Msk);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(b.board.reports.empty()) << b.board.reports.front().second;
}

INSTANTIATE_TEST_SUITE_P(Clocks, SpiFrames,
                         testing::Values(FrameCase{2, 72'000'000, 72'000'000, 9'000'000, 64},
                                         FrameCase{3, 72'000'000, 36'000'000, 2'250'000, 256},
                                         FrameCase{0, 8'000'000, 8'000'000, 4'000'000, 16}),
                         [](const testing::TestParamInfo<FrameCase>& i) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and each must be unique.
                             return "BR" + std::to_string(i.param.br) + "_PCLK2_" +
                                    std::to_string(i.param.pclk2 / 1'000'000) + "MHz";
                         });

TEST(SpiModelAlone, ABackToBackStatusPollSkipsToTheFramesEnd) {
    for (const bool skips : {true, false}) {
        Bench b;
        b.board.poll_skips = skips;
        b.enable(3);  // 16 core cycles a bit: 128 a frame
        b.board.write(b.spi, kDr, 0x12, 1);
        const uint64_t end = b.board.cycles() + 128;
        EXPECT_TRUE(b.board.read(b.spi, kSr) & SPI_SR_BSY_Msk);
        EXPECT_TRUE(b.board.skips.empty()) << "a first read is no poll";
        // Two status reads in a row count as a poll. The model then asks the board to jump to the
        // frame's end, and the fake notes the request whether or not it grants it.
        const uint32_t second = b.board.read(b.spi, kSr);
        ASSERT_EQ(b.board.skips.size(), 1u);
        EXPECT_EQ(b.board.skips[0], end);
        // A granted skip moves the clock before the status is formed, so this same read already
        // shows the frame done. A refused one leaves it busy.
        EXPECT_EQ((second & SPI_SR_BSY_Msk) == 0, skips) << "skips " << skips;
        EXPECT_EQ(b.board.cycles() >= end, skips);
    }
}

TEST(SpiModelAlone, WithItsClockOffIgnoresWritesAndReadsZero) {
    Bench b;
    b.rcc.on[static_cast<size_t>(ClockGate::Spi1)] = false;
    b.enable(2);
    b.board.write(b.spi, kDr, 0x55, 1);
    EXPECT_TRUE(b.board.frames.empty());
    EXPECT_EQ(b.board.read(b.spi, kCr2), 0u);
    // Two writes from enable, the data write and the CR2 read make four.
    EXPECT_EQ(b.board.reports_of(Category::ClockOff), 4u);
    b.rcc.on[static_cast<size_t>(ClockGate::Spi1)] = true;
    EXPECT_EQ(b.board.read(b.spi, kCr1), 0u) << "the writes were dropped, not deferred";
    EXPECT_EQ(b.board.read(b.spi, kCr2), SPI_CR2_RESET);
}

TEST(SpiModelAlone, FramesOffThePinsReachNobodyAndAreReportedOnce) {
    Bench b;
    b.port_b.af[4] = 0;  // MISO left as GPIO
    b.board.answer = [](uint8_t) { return uint8_t{0xA5}; };
    b.enable(2);
    b.board.write(b.spi, kDr, 0x01, 1);
    b.board.write(b.spi, kDr, 0x02, 1);
    // Two frames of 64 cycles need 128, so both are over by then.
    b.board.run_cycles(200);
    EXPECT_EQ(b.board.read(b.spi, kDr, 1), 0u) << "nothing answered";
    ASSERT_EQ(b.board.frames.size(), 2u);
    // One missing pin is enough to leave the whole frame unrouted, and the fake then returns 0
    // without asking for the 0xA5.
    EXPECT_FALSE(b.board.frames[0].routed);
    EXPECT_FALSE(b.board.frames[1].routed);
    EXPECT_EQ(b.board.reports_of(Category::Nowhere), 1u);
}

TEST(SpiModelAlone, RaisesItsInterruptLineWhenAFrameArrivesWithRxneieSet) {
    Bench b;
    b.enable(2, kEightBits | SPI_CR2_RXNEIE_Msk);
    EXPECT_TRUE(b.board.interrupts.empty());
    b.board.write(b.spi, kDr, 0x33, 1);
    const uint64_t end = b.spi.next_event_cycle();
    EXPECT_EQ(end, b.board.frames.at(0).start_cycle + 64);
    EXPECT_TRUE(b.board.interrupts.empty()) << "raised before the frame arrived";
    b.board.run_to_cycle(end);
    // The fake board does not call on_time by itself, so the clock is moved to the event first and
    // the model told afterwards.
    b.spi.on_time(b.board.cycles());
    ASSERT_EQ(b.board.interrupts.size(), 1u);
    EXPECT_EQ(b.board.interrupts[0], static_cast<unsigned>(SPI1_IRQn));
}

TEST(SpiModelAlone, AMasterWithItsNssLowTakesAModeFault) {
    Bench b;
    // Set up by hand because enable sets SSI, which would prevent the fault.
    b.board.write(b.spi, kCr2, kEightBits);
    b.board.write(b.spi, kCr1, SPI_CR1_MSTR_Msk | SPI_CR1_SSM_Msk | SPI_CR1_SPE_Msk);  // SSI = 0
    EXPECT_EQ(b.board.reports_of(Category::BusRule), 1u);
    EXPECT_EQ(b.board.read(b.spi, kCr1) & (SPI_CR1_MSTR_Msk | SPI_CR1_SPE_Msk), 0u);
    EXPECT_TRUE(b.board.read(b.spi, kSr) & SPI_SR_MODF_Msk);
    // The fault cleared SPE, so this write must not start a frame.
    b.board.write(b.spi, kDr, 0x44, 1);
    EXPECT_TRUE(b.board.frames.empty());
}

}  // namespace
}  // namespace kx::board::test
