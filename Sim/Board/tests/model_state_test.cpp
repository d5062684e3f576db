// The fast-forward's view of the models' state: what a model declares is
// what gets compared (stamps relative to now, counts left out), a replay
// moves stamps and counts on, and a model that declared nothing is refused.
#include <gtest/gtest.h>

#include <span>
#include <stdexcept>
#include <string>

#include "Engine/model_state.h"
#include "tests/fake_board_services.h"

namespace kx::board::test {
namespace {

// Declares one field of each StateField kind, so a single model exercises every rule for
// comparing, replaying and saving. Its members are public so that the tests can change them behind
// the bus.
class Declared final : public Peripheral {
public:
    explicit Declared(BoardServices& b) : Peripheral(b, "DECLARED", 0x40000000u, 0x10) {
        define({.offset = 0, .name = "R", .writable = 0xFF});
        // The fields hold the addresses of the members below, and the queue's functions capture
        // this. The flag busy has no field of its own: it travels as the live flag of ends_at. The
        // queue's view shows only the remainder by 4, so 0 and 4 look alike.
        declare_state({
            StateField::value("mode", mode),
            StateField::cycle("ends at", ends_at, busy),
            StateField::access("last read", last_read),
            StateField::count("frames", frames),
            StateField::timed("next tick", next_tick),
            StateField::derived("queue", [this](std::vector<uint64_t>& out) { out.push_back(queue % 4); },
                                [this](std::span<const uint64_t> in) { queue = static_cast<unsigned>(in[0]); }),
        });
    }
    uint8_t mode = 0;
    bool busy = false;
    uint64_t ends_at = 0;
    uint64_t last_read = 0;
    uint32_t frames = 0;
    uint64_t next_tick = 0;
    unsigned queue = 0;
};

// Has a register but never calls declare_state, so state_declared() stays false.
class Undeclared final : public Peripheral {
public:
    explicit Undeclared(BoardServices& b) : Peripheral(b, "FORGOTTEN", 0x40001000u, 0x10) {
        define({.offset = 0, .name = "R", .writable = 0xFF});
    }
};

// The cycle and access count passed in are the "now" that stamps are measured against, so a test
// can move time without touching a board's clock.
std::vector<uint64_t> capture(const ModelStates& m, uint64_t cycle, uint64_t accesses) {
    std::vector<uint64_t> out;
    m.capture(out, cycle, accesses);
    return out;
}

// One alteration and whether it should show in the capture. Time is passed by reference so that a
// case can move the model, the clock or both.
struct Change {
    const char* what;
    void (*apply)(Declared&, uint64_t& cycle, uint64_t& accesses);
    bool differs;
};

TEST(ModelStates, ComparesWhatTheModelDeclaredAndHowItRelatesToTime) {
    // The starting point has ends_at 100 cycles ahead (1100 against 1000) and last_read 1 access
    // back (40 against 41). Moving cycle and stamp by 50 keeps the distance at 100, while moving
    // the cycle alone makes it 50. Likewise 3 more accesses keep the distance at 1 if the stamp
    // follows and make it 4 if not. Clearing busy turns the 100 into 0, whatever ends_at holds.
    const Change changes[] = {
        {"a register", [](Declared& d, uint64_t&, uint64_t&) { d.bus_write(0, 4, 0x5A); }, true},
        {"a value", [](Declared& d, uint64_t&, uint64_t&) { d.mode = 3; }, true},
        {"a derived view", [](Declared& d, uint64_t&, uint64_t&) { d.queue = 1; }, true},
        {"a derived view's hidden part", [](Declared& d, uint64_t&, uint64_t&) { d.queue = 4; }, false},
        {"time, with a live stamp that moves along",
         [](Declared& d, uint64_t& c, uint64_t&) { c += 50, d.ends_at += 50; }, false},
        {"time, with a live stamp that stays", [](Declared&, uint64_t& c, uint64_t&) { c += 50; }, true},
        {"a stamp that is not live", [](Declared& d, uint64_t&, uint64_t&) { d.busy = false, d.ends_at = 7; }, true},
        {"accesses, with the stamp moving along",
         [](Declared& d, uint64_t&, uint64_t& a) { a += 3, d.last_read += 3; }, false},
        {"accesses alone", [](Declared&, uint64_t&, uint64_t& a) { a += 3; }, true},
        {"a count", [](Declared& d, uint64_t&, uint64_t&) { d.frames += 9; }, false},
        {"a timed member", [](Declared& d, uint64_t&, uint64_t&) { d.next_tick += 1000; }, false},
    };
    for (const Change& c : changes) {
        // A new board and model for each case, so no change carries over into the next one.
        FakeBoardServices board;
        Declared d(board);
        // The stamp must be live here, or it would count as 0 and the case where only time moves
        // would show no difference.
        d.busy = true;
        d.ends_at = 1100;
        d.last_read = 40;
        ModelStates states({&d});
        uint64_t cycle = 1000, accesses = 41;
        const auto before = capture(states, cycle, accesses);
        c.apply(d, cycle, accesses);
        EXPECT_EQ(capture(states, cycle, accesses) != before, c.differs) << c.what;
    }
}

// Values of every width from one byte to past a word: each byte of each
// is compared, wherever it lies in the word it is read into.
class Widths final : public Peripheral {
public:
    // Defines no registers, so a difference between captures can come only from the values.
    explicit Widths(BoardServices& b) : Peripheral(b, "WIDTHS", 0x40002000u, 0x10) {
        declare_state({
            StateField::value("1", b1), StateField::value("2", b2), StateField::value("3", b3),
            StateField::value("4", b4), StateField::value("5", b5), StateField::value("6", b6),
            StateField::value("7", b7), StateField::value("8", b8), StateField::value("9", b9),
            StateField::value("15", b15),
        });
    }
    // Byte arrays have no padding, which StateField::value requires. The sizes cover each width up
    // to 8 bytes, then 9 and 15, which do not fit in one 64-bit word.
    uint8_t b1[1] = {}, b2[2] = {}, b3[3] = {}, b4[4] = {}, b5[5] = {}, b6[6] = {}, b7[7] = {}, b8[8] = {},
            b9[9] = {}, b15[15] = {};
    // The spans refer to the members themselves, so writing through them changes the model's
    // state.
    std::vector<std::span<uint8_t>> all() {
        return {b1, b2, b3, b4, b5, b6, b7, b8, b9, b15};
    }
};

TEST(ModelStates, ComparesEveryByteOfAValueOfAnyWidth) {
    FakeBoardServices board;
    Widths w(board);
    ModelStates states({&w});
    const auto before = capture(states, 0, 0);
    for (std::span<uint8_t> field : w.all()) {
        for (size_t i = 0; i < field.size(); ++i) {
            // The lowest bit alone, the highest bit alone and all bits together, so a byte that is
            // only partly compared would be noticed.
            for (const uint8_t v : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
                field[i] = v;
                EXPECT_NE(capture(states, 0, 0), before) << field.size() << "-byte value, byte " << i << " = " << int{v};
                // Back to zero, so that each capture differs from the first in one byte only.
                field[i] = 0;
            }
        }
    }
    // Confirms that the loop undid its changes and that the differences came from the bytes set.
    EXPECT_EQ(capture(states, 0, 0), before);
}

// Replays a call of 300 cycles and 12 accesses that added 2 frames, first once and then four times
// in one step.
TEST(ModelStates, AReplayedCallMovesStampsAndCountsOn) {
    FakeBoardServices board;
    Declared d(board);
    d.busy = true;
    d.ends_at = 1100;
    d.last_read = 40;
    d.frames = 5;
    ModelStates states({&d});
    std::vector<uint64_t> counts;
    states.counts(counts);
    // Only the Count field is listed, and the {2} passed to replayed below is the amount to add to
    // that one entry.
    EXPECT_EQ(counts, std::vector<uint64_t>{5});
    const auto before = capture(states, 1000, 41);
    states.replayed(300, 12, {2});
    EXPECT_EQ(d.ends_at, 1400u);
    EXPECT_EQ(d.last_read, 52u);
    EXPECT_EQ(d.frames, 7u);
    // At cycle 1300 and access 53 the distances are again 1400 - 1300 = 100 and 53 - 52 = 1. The
    // frame count rose from 5 to 7 but is not compared.
    EXPECT_EQ(capture(states, 1300, 53), before) << "the state a call later equals the state now";
    // Four more such calls at once move everything on as four of them.
    states.replayed(300, 12, {2}, 4);
    // Four calls add 1200 cycles, 48 accesses and 8 frames: 1400 becomes 2600, 52 becomes 100 and
    // 7 becomes 15.
    EXPECT_EQ(d.ends_at, 2600u);
    EXPECT_EQ(d.last_read, 100u);
    EXPECT_EQ(d.frames, 15u);
    // Now is 1300 + 1200 = 2500 cycles and 53 + 48 = 101 accesses, so both distances are unchanged
    // once more.
    EXPECT_EQ(capture(states, 2500, 101), before);
}

TEST(ModelStates, RefusesAModelThatHasNotDeclaredItsState) {
    FakeBoardServices board;
    Declared d(board);
    Undeclared u(board);
    // The declared model is accepted alone, so the refusal below is down to the other one.
    EXPECT_NO_THROW(ModelStates({&d}));
    try {
        ModelStates states({&d, &u});
        FAIL() << "accepted a model without declared state";
    } catch (const std::logic_error& e) {
        // The message must name the model at fault, since a board holds several.
        EXPECT_NE(std::string(e.what()).find("FORGOTTEN"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace kx::board::test

// A saved state holds every declared member, counts and timed ones too, and
// the register file; what it restores is what was saved.
namespace kx::board::test {
namespace {

// Every member gets a value other than its default, so one left out of the saved bytes would show
// up as 0 or false in the second model.
TEST(ModelStates, SavedStateRestoresEveryDeclaredMember) {
    FakeBoardServices board;
    Declared d(board);
    d.bus_write(0, 4, 0x5A);
    d.mode = 3;
    d.busy = true;
    d.ends_at = 1100;
    d.last_read = 40;
    d.frames = 9;
    d.next_tick = 77;
    d.queue = 2;
    std::vector<uint8_t> saved;
    kx::sim::StateWriter w(saved);
    d.save_state(w);

    // A second model that still holds its defaults, so the values checked below can only come from
    // the saved bytes.
    Declared other(board);
    kx::sim::StateReader r(saved);
    other.restore_state(r);
    // Nothing may be left over: restoring has to consume exactly what saving wrote.
    EXPECT_EQ(r.left(), 0u);
    EXPECT_EQ(other.peek(0), 0x5Au);
    EXPECT_EQ(other.mode, 3);
    EXPECT_TRUE(other.busy);
    EXPECT_EQ(other.ends_at, 1100u);
    EXPECT_EQ(other.last_read, 40u);
    EXPECT_EQ(other.frames, 9u);
    EXPECT_EQ(other.next_tick, 77u);
    // The view saved 2 % 4 = 2, so this value survives. A queue of 4 or more would come back as
    // its remainder.
    EXPECT_EQ(other.queue, 2u);

    // Cut short: refused.
    saved.pop_back();
    // The removed byte belongs to the queue, the last field declared, so the reader runs short
    // only at the end.
    kx::sim::StateReader cut(saved);
    EXPECT_THROW(other.restore_state(cut), kx::sim::StateBytesError);
}

// A saved flag is a byte of 0 or 1: anything else is no state of the model.
TEST(ModelStates, AFlagIsRestoredOnlyFromZeroOrOne) {
    class Flagged final : public Peripheral {
    public:
        explicit Flagged(BoardServices& b) : Peripheral(b, "FLAGGED", 0x40002000u, 0x10) {
            define({.offset = 0, .name = "R", .writable = 0xFF});
            // The only field, so its byte ends the saved state and the loop below can alter it
            // through saved.back().
            declare_state({StateField::value("armed", armed)});
        }
        bool armed = false;
    };
    FakeBoardServices board;
    Flagged f(board);
    f.armed = true;
    std::vector<uint8_t> saved;
    kx::sim::StateWriter w(saved);
    f.save_state(w);
    ASSERT_EQ(saved.back(), 1u);  // the flag is the last byte
    for (const uint8_t byte : {0, 1, 2, 0xFF}) {
        saved.back() = byte;
        // A new model each time, with armed false, so a true result must come from the byte just
        // restored.
        Flagged other(board);
        kx::sim::StateReader r(saved);
        if (byte <= 1) {
            other.restore_state(r);
            EXPECT_EQ(other.armed, byte == 1);
        } else {
            EXPECT_THROW(other.restore_state(r), kx::sim::StateBytesError) << int{byte};
        }
    }
}

}  // namespace
}  // namespace kx::board::test
