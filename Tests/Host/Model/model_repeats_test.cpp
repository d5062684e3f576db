// The chip's own word on whether bus traffic repeats: the same answers, and
// the chip left as it was. A board replays polls on it, so a "yes" that is
// wrong would make a replay answer what the chip never would.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire.h"

namespace kx::sim::test {
namespace {

using Frames = std::vector<std::vector<uint8_t>>;

std::vector<SpiTraffic> traffic_of(const Frames& mosi, const Frames& miso) {
    std::vector<SpiTraffic> t;
    for (size_t f = 0; f < mosi.size(); ++f) {
        t.push_back({SpiTraffic::Kind::Select});
        for (size_t i = 0; i < mosi[f].size(); ++i) t.push_back({SpiTraffic::Kind::Byte, mosi[f][i], miso[f][i]});
        t.push_back({SpiTraffic::Kind::Release});
    }
    return t;
}

Frames run(Wire& w, const Frames& mosi) {
    Frames miso;
    for (const auto& f : mosi) miso.push_back(w.frame(f));
    return miso;
}

// The firmware's idle poll: the interrupt status, the bank selector, and the
// bank written back.
const Frames kPoll = {{0x9A, 0x00}, {0xFF, 0x00}, {0x7F, 0x00}};

struct Case {
    const char* what;
    std::function<void(Icm20649&, Wire&)> setup;
    Frames traffic;
    bool repeats;
    // Applied to the answers the chip gave, before asking it.
    std::function<void(std::vector<SpiTraffic>&)> tamper = {};
};

const Case kCases[] = {
    {"the idle poll", {}, kPoll, true},
    {"an answer the chip does not give", {}, kPoll, false,
     [](std::vector<SpiTraffic>& t) { t[2].miso ^= 0x01; }},
    {"a status bit that a read clears", [](Icm20649& c, Wire&) { c.poke(0, 0x1A, 0x01); }, kPoll, false},
    {"FIFO data", [](Icm20649& c, Wire&) { c.poke_fifo(std::vector<uint8_t>{1, 2, 3}); }, {{0xF2, 0x00}}, false},
    {"the data port of an empty FIFO", {}, {{0xF2, 0x00, 0x00}}, true},
    {"the FIFO count", [](Icm20649& c, Wire&) { c.poke_fifo(std::vector<uint8_t>{1, 2, 3}); }, {{0xF0, 0x00, 0x00}},
     true},
    {"a burst over consecutive registers", {}, {{0x85, 0x00, 0x00, 0x00}}, true},
    {"a move to another bank", {}, {{0x7F, 0x20}}, false},
    {"a register write", {}, {{0x06, 0x01}}, false},
    {"a register write the chip drops", [](Icm20649& c, Wire&) { c.faults().ignore_writes = true; }, {{0x06, 0x01}},
     true},
    {"a frame left open", {}, kPoll, false, [](std::vector<SpiTraffic>& t) { t.pop_back(); }},
    {"a corruption to come",
     [](Icm20649& c, Wire&) { c.faults().corrupt = Icm20649Faults::Corruption{Icm20649Faults::Corruption::Count::MisoByte, 1000, 0xFF}; },
     kPoll, false},
    {"no chip on the bus", [](Icm20649& c, Wire&) { c.faults().absent_miso = 0xFF; }, kPoll, true},
    {"a soft reset under way", [](Icm20649&, Wire& w) { w.write(0, 0x06, 0x80); }, kPoll, false},
};

TEST(ModelRepeats, TheChipSaysWhenTrafficRepeatsAndIsRightWhenItSaysSo) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Icm20649 chip;
        Wire w(chip);
        w.wait(1 * kMs);  // started up
        if (c.setup) c.setup(chip, w);
        // The answers the chip gives, taken from a saved state it goes back to.
        std::vector<uint8_t> saved;
        ASSERT_TRUE(chip.save_state(saved));
        const uint64_t t = w.t;
        std::vector<SpiTraffic> traffic = traffic_of(c.traffic, run(w, c.traffic));
        chip.restore_state(saved);
        w.t = t;
        if (c.tamper) c.tamper(traffic);

        EXPECT_EQ(chip.repeats(traffic), c.repeats);
        if (!chip.repeats(traffic)) continue;
        // A yes holds for every repetition: the same answers, again and again.
        for (int again = 0; again < 3; ++again) {
            EXPECT_EQ(traffic_of(c.traffic, run(w, c.traffic)), traffic) << "repetition " << again;
            EXPECT_TRUE(chip.repeats(traffic)) << "repetition " << again;
        }
    }
}

// Traffic that repeats, handed over once and then counted n more times,
// leaves the chip exactly as handing it over n + 1 times does: its
// registers, FIFO, clock and every count.
TEST(ModelRepeats, CountedRepetitionsLeaveTheChipAsHandedOnesDo) {
    constexpr uint64_t kTimes = 25;
    for (const bool empty_fifo_reads : {false, true}) {
        SCOPED_TRACE(empty_fifo_reads ? "with reads of the empty FIFO" : "the idle poll");
        const Frames traffic = empty_fifo_reads ? Frames{{0xF2, 0x00, 0x00}, {0x7F, 0x00}} : kPoll;
        Icm20649 handed, counted;
        Wire a(handed), b(counted);
        a.wait(1 * kMs);
        b.wait(1 * kMs);
        for (uint64_t n = 0; n <= kTimes; ++n) run(a, traffic);

        const std::vector<SpiTraffic> recorded = traffic_of(traffic, run(b, traffic));  // the first, handed over
        ASSERT_TRUE(counted.repeats(recorded));
        counted.repetition_starts();
        run(b, traffic);  // the one repetition it counts by
        ASSERT_TRUE(counted.repetition_counts_only());
        counted.count_repetitions(kTimes - 1, a.t - 50);  // the last release came 50 ns before the master's time

        std::vector<uint8_t> want, got;
        ASSERT_TRUE(handed.save_state(want));
        ASSERT_TRUE(counted.save_state(got));
        EXPECT_TRUE(got == want);
        EXPECT_EQ(counted.counters().frames, handed.counters().frames);
        EXPECT_EQ(counted.counters().bytes, handed.counters().bytes);
    }
}

// What the chip logs with its time (a bus rule broken, a write to bits the
// map reserves) is more than counts: such a repetition is never counted.
TEST(ModelRepeats, ARepetitionThatLogsIsNotCounted) {
    const struct {
        const char* what;
        std::function<void(Wire&)> setup;
        std::vector<SpiTraffic> traffic;
    } cases[] = {
        {"a byte with chip select high", {}, {{SpiTraffic::Kind::Byte, 0x00, 0xFF}}},
        {"a bank write with reserved bits", [](Wire& w) { w.frame({0x7F, 0x01}); },
         {{SpiTraffic::Kind::Select}, {SpiTraffic::Kind::Byte, 0x7F, 0x00}, {SpiTraffic::Kind::Byte, 0x01, 0x00},
          {SpiTraffic::Kind::Release}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Icm20649 chip;
        Wire w(chip);
        w.wait(1 * kMs);
        if (c.setup) c.setup(w);
        chip.repetition_starts();
        bool selected = false;
        for (const SpiTraffic& t : c.traffic) {
            if (t.kind == SpiTraffic::Kind::Byte) {
                (void)chip.exchange(t.mosi, w.bus, w.t);
                w.t += w.byte_ns();
            } else {
                selected = t.kind == SpiTraffic::Kind::Select;
                chip.chip_select(selected, w.t);
                w.t += 50;
            }
        }
        EXPECT_FALSE(chip.repetition_counts_only());
    }
}

// A board tries a call's bytes on the chip, its logs off, and takes them
// back: the mark puts back all that its saved state holds, whatever the bytes
// did (samples into the FIFO, bytes popped, status bits cleared, a bus rule
// broken, a write to reserved bits, a soft reset), adds nothing to the sample
// log, and the same bytes at the same times then get the same answers.
// Status polls only push the samples that come (the FIFO's bytes and logs go
// back by what the pushes overwrote and appended); bytes popped or a reset
// change the logs themselves.
TEST(ModelRepeats, AMarkPutsTheChipBackAsItsSavedStateDoes) {
    const Frames polls = {{0x9A, 0x00}, {0x9B, 0x00}, {0x9A, 0x00}};
    const Frames pops = {{0x9A, 0x00}, {0xF0, 0x00, 0x00}, {0xF2, 0x00, 0x00, 0x00},
                         {0x9B, 0x00}, {0x7F, 0x01},       {0x7F, 0x00}};
    for (const Frames* tried : {&polls, &pops}) {
        for (const bool reset : {false, true}) {
            SCOPED_TRACE(std::string(tried == &polls ? "status polls" : "bytes popped") +
                         (reset ? ", with a soft reset" : ", without a reset"));
            Icm20649 chip;
            Wire w(chip);
            w.wait(1 * kMs);
            w.start_sampling();
            w.start_fifo(true);
            w.wait(60 * kMs);  // samples in the FIFO
            std::vector<uint8_t> at_mark;
            ASSERT_TRUE(chip.save_state(at_mark));
            const size_t samples = chip.sample_log().size();
            const uint64_t t = w.t;
            Frames answers;
            // Twice, as a board tries one call after another from one state.
            for (int again = 0; again < 2; ++again) {
                ASSERT_TRUE(chip.mark_state());
                w.t = t;
                chip.keep_logs(false);
                w.wait(4 * kMs);  // two samples come
                answers = run(w, *tried);
                (void)chip.exchange(0x00, w.bus, w.t);  // a byte with chip select high
                if (reset) w.write(0, 0x06, 0x80);
                chip.back_to_mark();
                chip.keep_logs(true);

                std::vector<uint8_t> back;
                ASSERT_TRUE(chip.save_state(back));
                EXPECT_TRUE(back == at_mark);
                EXPECT_EQ(chip.sample_log().size(), samples);
            }
            w.t = t;
            w.wait(4 * kMs);
            EXPECT_EQ(run(w, *tried), answers);
            EXPECT_GT(chip.sample_log().size(), samples);
        }
    }
}

TEST(ModelRepeats, NotWhileTheChipStartsUp) {
    Icm20649 chip;  // before its start-up time: nothing answers yet
    const std::vector<SpiTraffic> silent = traffic_of({{0x9A, 0x00}}, {{chip.params().miso_undriven, chip.params().miso_undriven}});
    EXPECT_FALSE(chip.repeats(silent));
}

}  // namespace
}  // namespace kx::sim::test
