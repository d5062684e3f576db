// The chip's JTAG debug port alone, driven through the remote_bitbang
// decoder with the pin sequences OpenOCD's bitbang driver sends (TCK low with
// TMS/TDI set, sample TDO, TCK high; scans entered from Run-Test/Idle and left
// through Exit1 and Update back to Run-Test/Idle), against a small memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "DebugPort/coresight.h"
#include "DebugPort/debug_port.h"
#include "DebugPort/remote_bitbang.h"

namespace kx::board {
namespace {

using namespace jtag_dp;

// 4 KiB of RAM at 0x20000000, a word that holds the bus for a while at
// 0x08000000 (flash being programmed), reserved space elsewhere, and the
// debug components' ID registers.
class FakeBus : public DebugBus {
public:
    std::array<uint8_t, 4096> ram{};
    int stalls_left = 0;
    uint32_t stalled_value = 0x12345678u;
    int power_events = 0;
    std::vector<bool> reset_line;
    std::vector<std::pair<uint32_t, unsigned>> accesses;

    BusResponse bus_read(uint32_t a, unsigned size, uint32_t& v) override {
        accesses.emplace_back(a, size);
        if (coresight_register(a, v)) return BusResponse::Ok;
        if (a == 0x08000000u) {
            if (stalls_left > 0) {
                --stalls_left;
                return BusResponse::Stall;
            }
            v = stalled_value;
            return BusResponse::Ok;
        }
        if (!in_ram(a, size)) return BusResponse::Error;
        v = 0;
        for (unsigned i = 0; i < size; ++i) v |= uint32_t{ram[a - 0x20000000u + i]} << (8 * i);
        return BusResponse::Ok;
    }
    BusResponse bus_write(uint32_t a, unsigned size, uint32_t v) override {
        accesses.emplace_back(a, size);
        if (!in_ram(a, size)) return BusResponse::Error;
        for (unsigned i = 0; i < size; ++i) ram[a - 0x20000000u + i] = static_cast<uint8_t>(v >> (8 * i));
        return BusResponse::Ok;
    }
    void debug_power(bool) override { ++power_events; }
    void system_reset_line(bool asserted) override { reset_line.push_back(asserted); }
    uint32_t word(uint32_t a) const {
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i) v |= uint32_t{ram[a - 0x20000000u + i]} << (8 * i);
        return v;
    }

private:
    static bool in_ram(uint32_t a, unsigned size) { return a >= 0x20000000u && a + size <= 0x20001000u; }
};

// A probe speaking remote_bitbang to the port, one request character at a time.
class Probe {
public:
    explicit Probe(BitbangPins& pins) : decoder_(pins) {}

    // One TCK cycle; returns TDO as sampled before the rising edge.
    bool clock(bool tms, bool tdi) {
        send(std::string(1, static_cast<char>('0' + (tms ? 2 : 0) + (tdi ? 1 : 0))) + "R" +
             std::string(1, static_cast<char>('4' + (tms ? 2 : 0) + (tdi ? 1 : 0))));
        return last_ == '1';
    }
    void reset_to_idle() {
        for (int i = 0; i < 5; ++i) clock(true, false);
        clock(false, false);
    }
    uint64_t scan_ir(uint64_t bits, unsigned len) {
        clock(true, false);   // Select-DR
        clock(true, false);   // Select-IR
        clock(false, false);  // Capture-IR
        clock(false, false);  // Shift-IR
        return shift(bits, len);
    }
    uint64_t scan_dr(uint64_t bits, unsigned len) {
        clock(true, false);   // Select-DR
        clock(false, false);  // Capture-DR
        clock(false, false);  // Shift-DR
        return shift(bits, len);
    }
    void send(const std::string& s) {
        std::string reply;
        decoder_.feed(s.data(), s.size(), reply);
        if (!reply.empty()) last_ = reply.back();
    }
    BitbangDecoder& decoder() { return decoder_; }

private:
    uint64_t shift(uint64_t bits, unsigned len) {
        uint64_t out = 0;
        for (unsigned i = 0; i < len; ++i) {
            if (clock(i + 1 == len, ((bits >> i) & 1u) != 0)) out |= uint64_t{1} << i;
        }
        clock(true, false);   // Update
        clock(false, false);  // Run-Test/Idle
        return out;
    }

    BitbangDecoder decoder_;
    char last_ = '0';
};

// The port with its two TAPs: the DP's IR is shifted first (it is nearest
// TDO), the boundary-scan TAP is kept in BYPASS.
class Dap {
public:
    FakeBus bus;
    DebugPort port{bus};
    Probe probe{port};

    Dap() { probe.reset_to_idle(); }

    void select_ir(uint32_t dp_ir) { probe.scan_ir(dp_ir | (0x1Fu << 4), 9); }
    // One DPACC/APACC scan through both TAPs (the bypass bit trails); returns
    // the ack and data shifted out.
    struct Answer {
        uint32_t ack;
        uint32_t data;
    };
    Answer acc(uint32_t ir, bool read, uint8_t address, uint32_t value) {
        if (ir != ir_) {
            select_ir(ir);
            ir_ = ir;
        }
        const uint64_t in = (uint64_t{value} << 3) | (uint64_t{address} >> 2 << 1) | (read ? 1u : 0u);
        const uint64_t out = probe.scan_dr(in, 36);
        return {static_cast<uint32_t>(out & 7u), static_cast<uint32_t>((out >> 3) & 0xFFFFFFFFu)};
    }
    // A read as OpenOCD does it: the request, then RDBUFF to collect it.
    uint32_t dp_read(uint8_t address) {
        acc(kIrDpacc, true, address, 0);
        return acc(kIrDpacc, true, kDpRdbuff, 0).data;
    }
    void dp_write(uint8_t address, uint32_t value) { acc(kIrDpacc, false, address, value); }
    uint32_t ap_read(uint8_t reg) {
        dp_write(kDpSelect, reg & 0xF0u);
        acc(kIrApacc, true, reg & 0xCu, 0);
        return acc(kIrDpacc, true, kDpRdbuff, 0).data;
    }
    void ap_write(uint8_t reg, uint32_t value) {
        dp_write(kDpSelect, reg & 0xF0u);
        acc(kIrApacc, false, reg & 0xCu, value);
    }
    void power_up() { dp_write(kDpCtrlStat, kCdbgPwrUpReq | kCsysPwrUpReq); }
    // After a TAP reset the DP holds IDCODE again.
    void forget_ir() { ir_ = 0; }

private:
    uint32_t ir_ = 0;
};

TEST(JtagTap, FiveTmsHighReachTestLogicResetFromEveryState) {
    for (int s = 0; s < 16; ++s) {
        TapState st = static_cast<TapState>(s);
        for (int i = 0; i < 5; ++i) st = tap_next_state(st, true);
        EXPECT_EQ(st, TapState::TestLogicReset) << "from " << tap_state_name(static_cast<TapState>(s));
    }
}

TEST(JtagTap, PathsOfTheStandardStateDiagram) {
    struct Case {
        TapState from;
        const char* tms;
        TapState to;
    };
    const Case cases[] = {
        {TapState::TestLogicReset, "0", TapState::RunTestIdle},
        {TapState::RunTestIdle, "100", TapState::ShiftDr},
        {TapState::RunTestIdle, "1100", TapState::ShiftIr},
        {TapState::ShiftDr, "10", TapState::PauseDr},
        {TapState::PauseDr, "10", TapState::ShiftDr},
        {TapState::ShiftDr, "110", TapState::RunTestIdle},
        {TapState::ShiftIr, "1011", TapState::UpdateIr},
        {TapState::UpdateIr, "1", TapState::SelectDr},
        {TapState::UpdateDr, "0", TapState::RunTestIdle},
        {TapState::SelectIr, "1", TapState::TestLogicReset},
        {TapState::CaptureDr, "1", TapState::Exit1Dr},
        {TapState::Exit2Ir, "0", TapState::ShiftIr},
    };
    for (const Case& c : cases) {
        TapState st = c.from;
        for (const char* p = c.tms; *p; ++p) st = tap_next_state(st, *p == '1');
        EXPECT_EQ(st, c.to) << tap_state_name(c.from) << " with TMS " << c.tms;
    }
}

TEST(JtagChain, ResetSelectsBothIdcodesDpNearestTdo) {
    Dap d;
    // After reset both TAPs hold IDCODE: 64 bits of IDCODE, then what was
    // shifted in at TDI comes out behind them.
    d.probe.clock(true, false);
    d.probe.clock(false, false);
    d.probe.clock(false, false);
    uint64_t out = 0;
    for (unsigned i = 0; i < 64; ++i) {
        if (d.probe.clock(false, true)) out |= uint64_t{1} << i;
    }
    EXPECT_EQ(out & 0xFFFFFFFFu, stm32f303_jtag::kDpIdcode);
    EXPECT_EQ(out >> 32, stm32f303_jtag::kBoundaryScanIdcode);
    EXPECT_TRUE(d.probe.clock(false, false));  // the first 1 shifted in arrives
}

TEST(JtagChain, IrCaptureAndBypassLengths) {
    Dap d;
    // Both TAPs capture ...0001 into their IRs (9 bits in all); ones select BYPASS.
    EXPECT_EQ(d.probe.scan_ir(0x1FF, 9), 0x11u);
    EXPECT_EQ(d.port.chain().instruction(0), kIrBypass);
    EXPECT_EQ(d.port.chain().instruction(1), 0x1Fu);
    // Two one-bit bypass registers: a pattern comes out two bits late, after
    // the two zeros they capture.
    EXPECT_EQ(d.probe.scan_dr(0b1011, 6), 0b101100u);
}

TEST(JtagDp, PowerUpHandshakeAndSelect) {
    Dap d;
    EXPECT_EQ(d.dp_read(kDpCtrlStat), 0u);
    d.power_up();
    EXPECT_EQ(d.dp_read(kDpCtrlStat),
              kCdbgPwrUpReq | kCdbgPwrUpAck | kCsysPwrUpReq | kCsysPwrUpAck);
    EXPECT_EQ(d.bus.power_events, 1);
    d.dp_write(kDpSelect, 0xFFFFFFFFu);
    EXPECT_EQ(d.dp_read(kDpSelect), 0xFF0000F0u);
    // Acks are OK for every scan of a port that is not held.
    EXPECT_EQ(d.acc(kIrDpacc, true, kDpRdbuff, 0).ack, kAckOkFault);
}

TEST(JtagDp, IdcodeInstructionAndReadPipeline) {
    Dap d;
    d.select_ir(kIrIdcode);
    EXPECT_EQ(d.probe.scan_dr(0, 32), stm32f303_jtag::kDpIdcode);
    d.power_up();
    // A read's value comes out of the following scan, whatever that scan asks.
    d.acc(kIrDpacc, true, kDpCtrlStat, 0);
    const auto second = d.acc(kIrDpacc, false, kDpSelect, 0x000000F0u);
    EXPECT_EQ(second.data & kCsysPwrUpAck, kCsysPwrUpAck);
    EXPECT_EQ(d.dp_read(kDpSelect), 0xF0u);
}

TEST(MemAp, IdentityBaseAndRomTableWalk) {
    Dap d;
    d.power_up();
    EXPECT_EQ(d.ap_read(mem_ap::kIdr), mem_ap::kIdrCortexM4);
    const uint32_t base = d.ap_read(mem_ap::kBase);
    EXPECT_EQ(base, 0xE00FF003u);
    // Walk the table as a debugger does: component IDs, then each entry.
    d.ap_write(mem_ap::kCsw, mem_ap::kCswReset | 0x2u);
    auto read32 = [&](uint32_t a) {
        d.ap_write(mem_ap::kTar, a);
        return d.ap_read(mem_ap::kDrw);
    };
    auto cid = [&](uint32_t block) {
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i) v |= (read32(block + 0xFF0 + 4 * i) & 0xFFu) << (8 * i);
        return v;
    };
    auto part = [&](uint32_t block) { return (read32(block + 0xFE0) & 0xFF) | ((read32(block + 0xFE4) & 0xF) << 8); };
    const uint32_t rom = base & ~0xFFFu;
    EXPECT_EQ(cid(rom), 0xB105100Du);  // class 1: ROM table
    std::map<uint32_t, uint32_t> found;
    for (uint32_t off = 0;; off += 4) {
        const uint32_t e = read32(rom + off);
        if (e == 0) break;
        if (!(e & 1u)) continue;
        const uint32_t comp = rom + (e & ~0xFFFu);
        found[comp] = part(comp);
        EXPECT_EQ(cid(comp) & 0xFFFF0FFFu, 0xB105000Du) << std::hex << comp;
        ASSERT_LT(off, 0x100u);
    }
    const std::map<uint32_t, uint32_t> expected{{0xE000E000u, 0x00C}, {0xE0001000u, 0x002},
                                                {0xE0002000u, 0x003}, {0xE0000000u, 0x001},
                                                {0xE0040000u, 0x9A1}};
    EXPECT_EQ(found, expected);
    // The SCS is ARM's (JEP106 0x3B, continuation 4).
    EXPECT_EQ(read32(0xE000EFE4u) >> 4, 0xBu);
    EXPECT_EQ(read32(0xE000EFE8u) & 0xFu, 0xBu);
    EXPECT_EQ(read32(0xE000EFD0u), 0x4u);
}

TEST(MemAp, WordsAutoIncrementWrappingAtFourKibibytes) {
    Dap d;
    d.power_up();
    d.ap_write(mem_ap::kCsw, mem_ap::kCswReset | mem_ap::kCswIncSingle | 0x2u);
    // Across a kibibyte boundary the increment carries on ...
    d.ap_write(mem_ap::kTar, 0x200003FCu);
    d.ap_write(mem_ap::kDrw, 0xB0000000u);
    d.ap_write(mem_ap::kDrw, 0xB0000001u);
    EXPECT_EQ(d.bus.word(0x200003FCu), 0xB0000000u);
    EXPECT_EQ(d.bus.word(0x20000400u), 0xB0000001u);
    // ... and TAR[11:0] wraps at four: the third word goes to the block's start.
    d.ap_write(mem_ap::kTar, 0x20000FF8u);
    for (uint32_t i = 0; i < 3; ++i) d.ap_write(mem_ap::kDrw, 0xA0000000u + i);
    EXPECT_EQ(d.bus.word(0x20000FF8u), 0xA0000000u);
    EXPECT_EQ(d.bus.word(0x20000FFCu), 0xA0000001u);
    EXPECT_EQ(d.bus.word(0x20000000u), 0xA0000002u);
    EXPECT_EQ(d.ap_read(mem_ap::kTar), 0x20000004u);
    // Reads increment the same way; banked registers reach TAR's 16 bytes.
    d.ap_write(mem_ap::kTar, 0x20000FF8u);
    EXPECT_EQ(d.ap_read(mem_ap::kDrw), 0xA0000000u);
    EXPECT_EQ(d.ap_read(mem_ap::kDrw), 0xA0000001u);
    d.ap_write(mem_ap::kTar, 0x20000FF0u);
    EXPECT_EQ(d.ap_read(mem_ap::kBd0 + 0xC), 0xA0000001u);
    EXPECT_EQ(d.ap_read(mem_ap::kTar), 0x20000FF0u);
}

TEST(MemAp, ByteAndHalfwordLanes) {
    struct Case {
        uint32_t size;
        uint32_t address;
        uint32_t drw;    // as the debugger puts it on the lanes
        uint32_t word;   // the word at 0x20000100 afterwards
    };
    const Case cases[] = {
        {0, 0x20000100u, 0x000000AAu, 0x000000AAu},
        {0, 0x20000101u, 0x0000BB00u, 0x0000BB00u},
        {0, 0x20000103u, 0xCC000000u, 0xCC000000u},
        {1, 0x20000100u, 0x0000BEEFu, 0x0000BEEFu},
        {1, 0x20000102u, 0xCAFE0000u, 0xCAFE0000u},
    };
    for (const Case& c : cases) {
        Dap d;
        d.power_up();
        d.ap_write(mem_ap::kCsw, mem_ap::kCswReset | c.size);
        d.ap_write(mem_ap::kTar, c.address);
        // The other lanes carry ones, which must not reach memory.
        const uint32_t lane = c.size == 0 ? 0xFFu << (8 * (c.address & 3)) : 0xFFFFu << (8 * (c.address & 2));
        d.ap_write(mem_ap::kDrw, c.drw | ~lane);
        EXPECT_EQ(d.bus.word(0x20000100u), c.word) << std::hex << c.address;
        EXPECT_EQ(d.ap_read(mem_ap::kDrw), c.drw) << std::hex << c.address;
        EXPECT_EQ(d.bus.accesses.back(), std::make_pair(c.address & ~((1u << c.size) - 1), 1u << c.size));
    }
}

TEST(JtagDp, BusErrorSetsStickyErrAndStopsTransfersUntilCleared) {
    Dap d;
    d.power_up();
    d.ap_write(mem_ap::kCsw, mem_ap::kCswReset | 0x2u);
    d.ap_write(mem_ap::kTar, 0x30000000u);  // nothing there
    d.ap_write(mem_ap::kDrw, 1);
    EXPECT_TRUE(d.dp_read(kDpCtrlStat) & kStickyErr);
    // Discarded while the flag stands: neither TAR nor memory changes.
    d.ap_write(mem_ap::kTar, 0x20000000u);
    d.ap_write(mem_ap::kDrw, 0x55u);
    EXPECT_EQ(d.bus.word(0x20000000u), 0u);
    EXPECT_EQ(d.port.ap().tar(), 0x30000000u);
    d.dp_write(kDpCtrlStat, kStickyErr | kCdbgPwrUpReq | kCsysPwrUpReq);
    EXPECT_FALSE(d.dp_read(kDpCtrlStat) & kStickyErr);
    d.ap_write(mem_ap::kTar, 0x20000000u);
    d.ap_write(mem_ap::kDrw, 0x55u);
    EXPECT_EQ(d.bus.word(0x20000000u), 0x55u);
}

TEST(JtagDp, AccessPortWithoutPowerIsAnError) {
    Dap d;
    d.ap_read(mem_ap::kIdr);
    EXPECT_TRUE(d.dp_read(kDpCtrlStat) & kStickyErr);
    // Debug power without system power: registers answer, memory does not.
    d.dp_write(kDpCtrlStat, kStickyErr | kCdbgPwrUpReq);
    EXPECT_EQ(d.ap_read(mem_ap::kIdr), mem_ap::kIdrCortexM4);
    d.ap_write(mem_ap::kTar, 0x20000000u);
    d.ap_read(mem_ap::kDrw);
    EXPECT_TRUE(d.dp_read(kDpCtrlStat) & kStickyErr);
}

TEST(JtagDp, HeldTransferAnswersWaitDropsRequestsAndCompletes) {
    Dap d;
    d.power_up();
    d.ap_write(mem_ap::kCsw, mem_ap::kCswReset | mem_ap::kCswIncSingle | 0x2u);
    d.ap_write(mem_ap::kTar, 0x08000000u);
    d.bus.stalls_left = 3;
    EXPECT_EQ(d.acc(kIrApacc, true, mem_ap::kDrw, 0).ack, kAckOkFault);  // accepted, then held
    // Two scans find it held: WAIT, and their requests never happen.
    EXPECT_EQ(d.acc(kIrDpacc, false, kDpSelect, 0xF0u).ack, kAckWait);
    EXPECT_EQ(d.acc(kIrDpacc, false, kDpSelect, 0xF0u).ack, kAckWait);
    EXPECT_EQ(d.port.dp().select(), 0u);
    // The bus lets go before the third: OK, with the value read.
    const auto done = d.acc(kIrDpacc, true, kDpRdbuff, 0);
    EXPECT_EQ(done.ack, kAckOkFault);
    EXPECT_EQ(done.data, 0x12345678u);
    EXPECT_EQ(d.port.ap().tar(), 0x08000004u);  // incremented once
}

TEST(JtagDp, AbortCancelsAHeldTransferAndOverrunDetectIsSticky) {
    Dap d;
    d.dp_write(kDpCtrlStat, kCdbgPwrUpReq | kCsysPwrUpReq | kOrunDetect);
    d.ap_write(mem_ap::kCsw, mem_ap::kCswReset | mem_ap::kCswIncSingle | 0x2u);
    d.ap_write(mem_ap::kTar, 0x08000000u);
    d.bus.stalls_left = 1000;
    d.acc(kIrApacc, true, mem_ap::kDrw, 0);
    EXPECT_EQ(d.acc(kIrDpacc, true, kDpCtrlStat, 0).ack, kAckWait);
    EXPECT_TRUE(d.port.dp().transfer_held());
    d.acc(kIrAbort, false, 0, kDapAbort);
    EXPECT_FALSE(d.port.dp().transfer_held());
    const uint32_t cs = d.dp_read(kDpCtrlStat);
    EXPECT_TRUE(cs & kStickyOrun);
    EXPECT_EQ(d.port.ap().tar(), 0x08000000u);
    // With STICKYORUN standing the port transfers nothing.
    d.bus.stalls_left = 0;
    const size_t before = d.bus.accesses.size();
    d.ap_read(mem_ap::kDrw);
    EXPECT_EQ(d.bus.accesses.size(), before);
}

TEST(JtagDp, ResetInTheMiddleOfAScanUpdatesNothing) {
    struct Case {
        const char* name;
        std::string cut;  // sent halfway through the data bits
    };
    const Case cases[] = {{"TRST", "tr"}, {"five TMS high", "2626262626"}};
    for (const Case& c : cases) {
        Dap d;
        d.power_up();
        d.dp_write(kDpSelect, 0xF0u);
        // A DPACC write of SELECT, cut off after 20 of its 36 bits.
        d.probe.clock(true, false);
        d.probe.clock(false, false);
        d.probe.clock(false, false);
        const uint64_t in = (uint64_t{0x01000000u} << 3) | (uint64_t{kDpSelect >> 2} << 1);
        for (unsigned i = 0; i < 20; ++i) d.probe.clock(false, ((in >> i) & 1u) != 0);
        d.probe.send(c.cut);
        EXPECT_EQ(d.port.chain().state(), TapState::TestLogicReset) << c.name;
        EXPECT_EQ(d.port.chain().instruction(0), kIrIdcode) << c.name;
        d.probe.clock(false, false);
        d.forget_ir();
        EXPECT_EQ(d.dp_read(kDpSelect), 0xF0u) << c.name;
        // The debug port itself keeps its power-up across a TAP reset.
        EXPECT_TRUE(d.dp_read(kDpCtrlStat) & kCdbgPwrUpAck) << c.name;
    }
}

TEST(RemoteBitbang, MalformedBytesAreCountedAndQuitEndsTheStream) {
    Dap d;
    std::string reply;
    const std::string junk = "xyz\n\r9R";
    EXPECT_TRUE(d.probe.decoder().feed(junk.data(), junk.size(), reply));
    EXPECT_EQ(d.probe.decoder().unknown_bytes(), 4u);  // x y z 9; newlines are allowed
    EXPECT_EQ(d.probe.decoder().first_unknown(), 'x');
    EXPECT_EQ(reply.size(), 1u);
    // The port still works after the junk.
    EXPECT_EQ(d.probe.scan_ir(0x1FF, 9), 0x11u);
    const std::string tail = "BRQRRR";
    reply.clear();
    EXPECT_FALSE(d.probe.decoder().feed(tail.data(), tail.size(), reply));
    EXPECT_EQ(reply.size(), 1u);  // nothing after Q is answered
    EXPECT_TRUE(d.probe.decoder().led());
}

// A client that is not OpenOCD (here gdb's first packet on the wrong port)
// gets the answers up to its first foreign byte, then the server closes it
// and keeps that byte; the next debugger is served as usual.
TEST(RemoteBitbang, ServerClosesAClientThatSpeaksAnotherProtocol) {
    Dap d;
    BitbangServer server(d.port, "127.0.0.1", 0);
    auto connect_client = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    // Everything the server sends, until it closes (a read that returns 0).
    auto read_to_close = [&](int fd) {
        std::string got;
        char buf[256];
        for (;;) {
            while (server.serve(0)) {
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::make_pair(got, n == 0);
            got.append(buf, static_cast<size_t>(n));
        }
    };
    const int gdb = connect_client();
    const std::string sent = "RR+$qSupported#37R";
    ASSERT_EQ(send(gdb, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    const auto [answers, closed] = read_to_close(gdb);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answers.size(), 2u);  // the two R before '+'
    EXPECT_EQ(server.take_rejected_byte(), '+');
    EXPECT_EQ(server.take_rejected_byte(), std::nullopt);
    close(gdb);
    const int openocd = connect_client();
    ASSERT_EQ(send(openocd, "RQ", 2, 0), 2);
    const auto [reply, quit] = read_to_close(openocd);
    EXPECT_TRUE(quit);
    EXPECT_EQ(reply.size(), 1u);
    EXPECT_EQ(server.take_rejected_byte(), std::nullopt);
    close(openocd);
}

TEST(RemoteBitbang, SystemResetLineReachesTheBus) {
    Dap d;
    d.probe.send("s");   // SRST asserted
    d.probe.send("s");   // unchanged: no second edge
    d.probe.send("u");   // TRST too
    EXPECT_EQ(d.port.chain().state(), TapState::TestLogicReset);
    d.probe.send("r");
    EXPECT_EQ(d.bus.reset_line, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kx::board
