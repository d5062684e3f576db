// The board's state captured and restored: running on from a restored state
// repeats the original run (the same SPI bytes and chip-select edges, and
// the same state at the end, byte for byte), in the same board, through a
// file into a new board, and from a halt inside a block; capturing changes
// nothing; a bad state file is refused with its reason.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/debug_unit.h"
#include "Stm32f303/gpio.h"
#include "board.h"
#include "board_test_support.h"

namespace kx::board {
namespace {

namespace fs = std::filesystem;
using test::FirmwareRun;
using test::FirmwareSetup;
using test::rotating_with_noise;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kRunOn = 600 * kMs;  // across a batch

// What the bus carried from an event index on: every edge and byte, time
// stamped, as one comparable list.
struct BusEvents {
    std::vector<uint64_t> words;
    bool operator==(const BusEvents&) const = default;
};
struct Mark {
    size_t cs = 0, bytes = 0;
};
Mark mark(const FirmwareRun& run) { return {run.rec.cs.size(), run.rec.bytes.size()}; }
BusEvents since(const FirmwareRun& run, Mark m) {
    BusEvents e;
    for (size_t i = m.cs; i < run.rec.cs.size(); ++i) {
        e.words.push_back(run.rec.cs[i].t_ns);
        e.words.push_back(run.rec.cs[i].selected);
    }
    e.words.push_back(~uint64_t{0});
    for (size_t i = m.bytes; i < run.rec.bytes.size(); ++i) {
        const SpiByte& b = run.rec.bytes[i];
        e.words.push_back(b.start_ns);
        e.words.push_back(uint64_t{b.mosi} << 8 | b.miso);
    }
    return e;
}

void expect_same_state(const BoardState& a, const BoardState& b, const char* what) {
    EXPECT_EQ(a.position, b.position) << what;
    EXPECT_EQ(a.now_ns, b.now_ns) << what;
    ASSERT_TRUE(a.flash && b.flash) << what;
    EXPECT_TRUE(*a.flash == *b.flash) << what << ": flash differs";
    ASSERT_EQ(a.rest.size(), b.rest.size()) << what;
    size_t first = 0;
    while (first < a.rest.size() && a.rest[first] == b.rest[first]) ++first;
    EXPECT_EQ(first, a.rest.size()) << what << ": the states differ first at byte " << first << " of "
                                    << a.rest.size();
}

fs::path temp_file(const std::string& name) {
    return fs::temp_directory_path() / ("kx_board_state_" + std::to_string(::getpid()) + "_" + name);
}

// A moment inside a long frame (a FIFO burst) after 0.5 s: chip select low,
// bytes in flight.
uint64_t inside_fifo_read() {
    static const uint64_t t = [] {
        FirmwareRun run(rotating_with_noise());
        run.run_until(900 * kMs);
        const auto& cs = run.rec.cs;
        uint64_t best = 0, best_len = 0;
        for (size_t i = 0; i + 1 < cs.size(); ++i) {
            if (!cs[i].selected || cs[i + 1].selected || cs[i].t_ns < 500 * kMs) continue;
            const uint64_t len = cs[i + 1].t_ns - cs[i].t_ns;
            if (len > best_len) {
                best_len = len;
                best = cs[i].t_ns + len / 2;
            }
        }
        return best;
    }();
    return t;
}

struct Moment {
    const char* name;
    uint64_t (*t1)();
    bool in_frame;
};
void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

class StateAtMoment : public ::testing::TestWithParam<Moment> {};

// The proof: capture at t1, run on to t2; restore t1 and run to t2 again, in
// the same board and, through a file, in a new board with a new sensor.
TEST_P(StateAtMoment, RunOnRepeatsTheRun) {
    const uint64_t t1 = GetParam().t1();
    ASSERT_GT(t1, 0u);
    const uint64_t t2 = t1 + kRunOn;

    FirmwareRun run(rotating_with_noise());
    run.run_until(t1);
    ASSERT_FALSE(run.board().stopped()) << run.board().stop_info().message;
    if (GetParam().in_frame) {
        ASSERT_FALSE(run.board().gpio('C').level(13)) << "t1 must fall inside a frame";
    }
    const BoardState s1 = run.board().capture_state();
    EXPECT_EQ(s1.position, run.board().stats().instructions);
    const Mark m1 = mark(run);
    run.run_until(t2);
    const BusEvents original = since(run, m1);
    const BoardState s2 = run.board().capture_state();
    ASSERT_GT(original.words.size(), 1000u) << "the run on must carry traffic";
    EXPECT_GT(s2.position, s1.position);
    EXPECT_EQ(s1.flash, s2.flash) << "unchanged flash is shared";

    // Same board.
    run.board().restore_state(s1);
    EXPECT_EQ(run.board().now_ns(), s1.now_ns);
    EXPECT_EQ(run.sensor().now_ns(), s1.now_ns);
    expect_same_state(run.board().capture_state(), s1, "capture right after restore");
    const Mark m2 = mark(run);
    run.run_until(t2);
    EXPECT_TRUE(since(run, m2) == original) << "the bus after a restore in the same board";
    // The sensor took time going back to the restored moment as the chip's own.
    EXPECT_TRUE(run.sensor().violations().empty()) << run.sensor().violations().front().reason;
    expect_same_state(run.board().capture_state(), s2, "same board at t2");

    // Through a file, into a new board and sensor.
    const fs::path file = temp_file(std::string(GetParam().name) + ".state");
    write_state_file(file, s1, run.image());
    FirmwareRun resumed(rotating_with_noise());
    resumed.board().restore_state(read_state_file(file, resumed.image()));
    fs::remove(file);
    const Mark m3 = mark(resumed);
    resumed.run_until(t2);
    EXPECT_TRUE(since(resumed, m3) == original) << "the bus after a restore from a file";
    expect_same_state(resumed.board().capture_state(), s2, "new board at t2");
}

INSTANTIATE_TEST_SUITE_P(Moments, StateAtMoment,
                         ::testing::Values(Moment{"start_up_30ms", [] { return 30 * kMs; }, false},
                                           Moment{"inside_fifo_read", inside_fifo_read, true}),
                         [](const ::testing::TestParamInfo<Moment>& p) { return std::string(p.param.name); });

// What the firmware and the sensor see, through the board's public view:
// time, position, core registers, RAM, every register file, the sensor.
std::vector<uint8_t> firmware_view(FirmwareRun& run) {
    Board& b = run.board();
    std::vector<uint8_t> v;
    auto put = [&v](const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        v.insert(v.end(), c, c + n);
    };
    const uint64_t head[] = {b.now_ns(), b.position()};
    put(head, sizeof head);
    for (int r : {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5,
                  UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                  UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR}) {
        const uint32_t x = b.cpu_register(r);
        put(&x, 4);
    }
    std::vector<uint8_t> ram(0xA000 + 0x2000);
    EXPECT_TRUE(b.read_memory(0x20000000u, ram.data(), 0xA000));
    EXPECT_TRUE(b.read_memory(0x10000000u, ram.data() + 0xA000, 0x2000));
    put(ram.data(), ram.size());
    for (const Peripheral* p : b.peripherals()) put(p->register_values().data(), 4 * p->register_values().size());
    std::vector<uint8_t> sensor;
    EXPECT_TRUE(run.sensor().save_state(sensor));
    put(sensor.data(), sensor.size());
    return v;
}

// A capture with the core halted inside a block, restored and resumed, runs
// as the firmware would have run had it never halted: the same bus, time,
// registers, memories and sensor. (The board's own bookkeeping differs
// from a run that never had a breakpoint: a halt takes its blocks the slow
// way, and with a breakpoint armed no loop is skipped. So the whole state
// is compared with the halted board resumed without a restore.)
TEST(BoardState, HaltInsideABlockResumesAsIfNeverHalted) {
    const uint64_t t2 = 500 * kMs;
    FirmwareRun plain(rotating_with_noise());
    plain.run_until(t2);
    const std::vector<uint8_t> plain_view = firmware_view(plain);

    FirmwareRun halted(rotating_with_noise());
    // The third instruction of a register read (a push, a 32-bit orn,
    // then a movs): inside its first block.
    const uint32_t at = halted.symbol_address("KX_ICM20649_Read_Reg_Data") + 6;
    halted.board().debug().set_debug_enabled(true);
    halted.board().debug().set_software_breakpoint(at);
    halted.run_until(300 * kMs);
    ASSERT_EQ(halted.board().stop_info().reason, StopInfo::Reason::DebugHalt);
    ASSERT_EQ(halted.board().pc(), at);
    // A debugger reads and clears DFSR: the halt leaves nothing the firmware sees.
    ASSERT_EQ(halted.board().debugger_write(0xE000ED30u, 4, 0x1Fu), Board::DebugAccess::Ok);
    const BoardState at_halt = halted.board().capture_state();
    EXPECT_EQ(at_halt.position, halted.board().stats().instructions);
    // Up to the halt both runs carried the same traffic.
    const BusEvents plain_after_halt = since(plain, mark(halted));

    // The halted board resumed, without a restore: the reference.
    halted.board().debug().clear_software_breakpoint(at);
    halted.board().debug().resume();
    halted.run_until(t2);
    const BoardState resumed_end = halted.board().capture_state();
    EXPECT_TRUE(firmware_view(halted) == plain_view) << "resumed from a halt";

    // A new board with no debugger, from the state at the halt.
    FirmwareRun fresh(rotating_with_noise());
    fresh.board().restore_state(at_halt);
    EXPECT_EQ(fresh.board().pc(), at);
    fresh.run_until(t2);
    EXPECT_TRUE(since(fresh, {}) == plain_after_halt) << "the bus of a new board resumed from a halt";
    EXPECT_TRUE(firmware_view(fresh) == plain_view) << "a new board resumed from a halt";
    expect_same_state(fresh.board().capture_state(), resumed_end, "new board from a halt");

    // The halted board again, back at the halt.
    halted.board().restore_state(at_halt);
    const Mark m = mark(halted);
    halted.run_until(t2);
    EXPECT_TRUE(since(halted, m) == plain_after_halt) << "the bus after a restore to the halt";
    expect_same_state(halted.board().capture_state(), resumed_end, "halted board restored to the halt");
}

// Captures every few milliseconds leave the run as it was.
TEST(BoardState, CaptureChangesNothing) {
    const uint64_t end = 200 * kMs;
    FirmwareRun quiet(rotating_with_noise());
    for (uint64_t t = 3 * kMs; t < end; t += 3 * kMs) quiet.board().run_until_ns(t, end);
    quiet.run_until(end);
    FirmwareRun watched(rotating_with_noise());
    std::vector<BoardState> states;
    for (uint64_t t = 3 * kMs; t < end; t += 3 * kMs) {
        watched.board().run_until_ns(t, end);  // slices of the one run to `end`
        states.push_back(watched.board().capture_state());
    }
    watched.run_until(end);
    expect_same_state(watched.board().capture_state(), quiet.board().capture_state(), "with captures");
    EXPECT_TRUE(since(watched, {}) == since(quiet, {}));
    EXPECT_EQ(states.front().flash, states.back().flash);
}

// ---------------------------------------------------------------------------
// Bad files
// ---------------------------------------------------------------------------

class BadStateFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        run_ = new FirmwareRun(rotating_with_noise());
        run_->run_until(20 * kMs);
        state_ = new BoardState(run_->board().capture_state());
        const fs::path f = temp_file("good.state");
        write_state_file(f, *state_, run_->image());
        std::ifstream in(f, std::ios::binary);
        good_ = new std::string(static_cast<size_t>(fs::file_size(f)), '\0');
        in.read(good_->data(), static_cast<std::streamsize>(good_->size()));
        fs::remove(f);
    }
    static void TearDownTestSuite() {
        delete good_;
        delete state_;
        delete run_;
    }
    // The reason read_state_file gives for these bytes ("" when it reads them).
    static std::string reason(const std::string& bytes, const ElfImage& image) {
        const fs::path f = temp_file("bad.state");
        {
            std::ofstream out(f, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        std::string why;
        try {
            (void)read_state_file(f, image);
        } catch (const StateError& e) {
            why = e.what();
        }
        fs::remove(f);
        return why;
    }
    static FirmwareRun* run_;
    static BoardState* state_;
    static std::string* good_;
};
FirmwareRun* BadStateFile::run_ = nullptr;
BoardState* BadStateFile::state_ = nullptr;
std::string* BadStateFile::good_ = nullptr;

TEST_F(BadStateFile, RefusedWithItsReason) {
    const std::string& good = *good_;
    ASSERT_EQ(reason(good, run_->image()), "");
    auto with = [&](size_t at, char c) {
        std::string b = good;
        b[at] = c;
        return b;
    };
    auto flipped = [&](size_t at) { return with(at, static_cast<char>(good[at] ^ 0x01)); };
    const size_t header = 72;
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"empty", "", "is not a board state file"},
        {"a text file", "hello, board\n", "is not a board state file"},
        {"wrong magic", with(0, 'X'), "is not a board state file"},
        {"half a header", good.substr(0, 30), "is not a board state file"},
        {"header only", good.substr(0, header), "is truncated"},
        {"truncated in flash", good.substr(0, header + 1000), "is truncated"},
        {"truncated in the state", good.substr(0, good.size() - 100), "is truncated"},
        {"one byte short", good.substr(0, good.size() - 1), "is truncated"},
        {"a byte over", good + "x", "is corrupted"},
        {"a flash byte flipped", flipped(header + 5), "is corrupted"},
        {"a state byte flipped", flipped(good.size() - 7), "is corrupted"},
        {"a position byte flipped", flipped(24), "is corrupted"},
        {"another format", with(8, 9), "was written by another board version"},
        {"another board version", with(12, 9), "was written by another board version"},
        {"another image", flipped(16), "was written for another image"},
        {"a huge state length", with(55, 0x7F), "is corrupted"},
        {"a huge run length", with(63, 0x7F), "is corrupted"},
    };
    for (const Case& c : cases) {
        const std::string why = reason(c.bytes, run_->image());
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
    // A good file, for another image: the register path image, the same sources.
    const ElfImage other = ElfImage::load(test::register_path_image());
    EXPECT_NE(reason(good, other).find("was written for another image"), std::string::npos);
    // A file that cannot be written.
    EXPECT_THROW(write_state_file(temp_file("no-such-dir") / "x.state", *state_, run_->image()), StateError);
    // A missing file.
    try {
        (void)read_state_file(temp_file("missing.state"), run_->image());
        ADD_FAILURE() << "a missing file was read";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos) << e.what();
    }
}

TEST_F(BadStateFile, StateOfAnotherImageOrDeviceIsRefusedAndChangesNothing) {
    FirmwareSetup other = rotating_with_noise();
    other.image = test::register_path_image();
    FirmwareRun run(other);
    run.run_until(10 * kMs);
    const BoardState before = run.board().capture_state();
    try {
        run.board().restore_state(*state_);
        ADD_FAILURE() << "a state of another image was restored";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("another image"), std::string::npos) << e.what();
    }
    expect_same_state(run.board().capture_state(), before, "after a refused restore");

    // Cut short: refused, the board as it was.
    BoardState cut = *state_;
    cut.rest.resize(cut.rest.size() - 3);
    FirmwareRun same(rotating_with_noise());
    same.run_until(10 * kMs);
    const BoardState same_before = same.board().capture_state();
    EXPECT_THROW(same.board().restore_state(cut), StateError);
    expect_same_state(same.board().capture_state(), same_before, "after a short state");

    // A device that cannot save its state is named.
    const ElfImage image = ElfImage::load(test::firmware_image());
    Board board(image);
    test::EchoDevice echo;
    board.attach_sensor(&echo);
    try {
        (void)board.capture_state();
        ADD_FAILURE() << "a device that cannot save was captured";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("EchoDevice"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace kx::board
