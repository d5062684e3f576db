// The board's record of one polling call and of the machine state at its
// entry, for fast-forward (fast_forward.cpp). Internal to the board.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "board.h"
#include "Engine/model_state.h"

namespace kx::board {

namespace ff_detail {

constexpr int kCoreRegs[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,      UC_ARM_REG_R3,     UC_ARM_REG_R4,
    UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,     UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,     UC_ARM_REG_SP,     UC_ARM_REG_LR,
    UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP,    UC_ARM_REG_PSP,    UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_FPSCR};
constexpr size_t kCoreCount = sizeof kCoreRegs / sizeof kCoreRegs[0];
constexpr size_t kPcIndex = 15;
static_assert(kCoreRegs[kPcIndex] == UC_ARM_REG_PC);
constexpr size_t kFpCount = 16;  // D0-D15 (S0-S31)

}  // namespace ff_detail

// The core's registers as the running code sees them: the general and FP
// registers, xPSR, the stack pointers, the masks, CONTROL and FPSCR.
struct CoreRegisters {
    uint32_t core[ff_detail::kCoreCount] = {};
    uint64_t fp[ff_detail::kFpCount] = {};
    void read(uc_engine* uc) {
        void* ptrs[ff_detail::kCoreCount];
        for (size_t i = 0; i < ff_detail::kCoreCount; ++i) ptrs[i] = &core[i];
        uc_reg_read_batch(uc, const_cast<int*>(ff_detail::kCoreRegs), ptrs, static_cast<int>(ff_detail::kCoreCount));
        int fregs[ff_detail::kFpCount];
        void* fptrs[ff_detail::kFpCount];
        for (size_t i = 0; i < ff_detail::kFpCount; ++i) {
            fregs[i] = UC_ARM_REG_D0 + static_cast<int>(i);
            fptrs[i] = &fp[i];
        }
        uc_reg_read_batch(uc, fregs, fptrs, static_cast<int>(ff_detail::kFpCount));
    }
    bool operator==(const CoreRegisters& o) const {
        return std::memcmp(core, o.core, sizeof core) == 0 && std::memcmp(fp, o.fp, sizeof fp) == 0;
    }
};

// A delay loop seen at its block's entry (idle_loop.cpp): the registers there
// and the counters that tell the next entry is the very next block.
struct Board::IdleLoop {
    bool armed = false;
    uint32_t pc = 0;
    uint64_t blocks = 0, exceptions = 0, accesses = 0;
    CoreRegisters regs;
};

struct Board::FastForward {
    using Event = CallEvent;
    // What one call did, between two entries.
    struct Call {
        bool valid = false;
        // What the call did to the device on SPI1 is all in `events`: no
        // report, probe, SPI reconfiguration, sensor event or bus event the
        // recording could not stand for (an exception, a tick, may have
        // come: valid tells those apart).
        bool bus_known = false;
        // Valid but for the device's own event (a sample), met in the call:
        // its bytes got the answers they did from a device whose state
        // changed in between, so they stand for a call from the same state
        // only where the device, tried, gives them again.
        bool across_event = false;
        uint64_t cycles = 0, instructions = 0, blocks = 0, accesses = 0, poll_warps = 0, cycles_warped = 0;
        std::vector<uint64_t> counts;  // what the call added to the models' running counts
        std::vector<Event> events;
        bool same_as(const Call& o) const { return valid && o.valid && same_course(o); }
        // The same events at the same offsets, at the same cost.
        bool same_course(const Call& o) const {
            return cycles == o.cycles && instructions == o.instructions && blocks == o.blocks &&
                   accesses == o.accesses && poll_warps == o.poll_warps && cycles_warped == o.cycles_warped &&
                   counts == o.counts && events == o.events;
        }
        // The device on SPI1 saw the same bytes, answered the same, as in
        // the call o, whatever their times.
        bool same_bus_as(const Call& o) const {
            return bus_known && o.valid && events.size() == o.events.size() &&
                   std::equal(events.begin(), events.end(), o.events.begin(),
                              [](const Event& a, const Event& b) { return a.same_but_time(b); });
        }
    };
    // Everything a call's course can depend on, apart from time and RAM.
    struct State {
        bool valid = false;
        CoreRegisters regs;
        std::vector<uint64_t> models;
        // The RAM off the fast store path changes only by a counted store or
        // by the board's own writes: while neither count moves it is not
        // compared.
        uint64_t slow_stores = 0, board_writes = 0;
        bool operator==(const State& o) const {
            return same_but_ram(o) && slow_stores == o.slow_stores && board_writes == o.board_writes;
        }
        // Equal where a footprint compares (the RAM it compares itself).
        bool same_but_ram(const State& o) const {
            return valid && o.valid && regs == o.regs && models == o.models;
        }
    };
    // A RAM block as it was at the previous entry, when that entry kept it.
    // An entry compares RAM only when everything else says its call repeated
    // the one before; most entries are decided without RAM (a tick or a
    // sample in the call before), and the entry after them seldom repeats
    // (the footprints replay there), so such an entry only drops the copy
    // (forget) and the next comparison finds none: that entry keeps RAM
    // and the one after it compares. compare_and_keep compares the live
    // block with the kept one a chunk at a time up to the first chunk that
    // differs and copies from there on, so an unchanged block costs one pass
    // over it and a changed one little more.
    struct Memory {
        std::vector<uint8_t> kept;
        bool held = false;  // kept is the block as the previous entry saw it
        static constexpr size_t kChunk = 4096;
        // True when the live block equals the kept one; either way the kept
        // one equals the live one afterwards.
        bool compare_and_keep(const uint8_t* live, size_t size) {
            if (!held || kept.size() != size) {
                kept.assign(live, live + size);
                held = true;
                return false;
            }
            for (size_t at = 0; at < size; at += kChunk) {
                const size_t n = std::min(kChunk, size - at);
                if (std::memcmp(kept.data() + at, live + at, n) != 0) {
                    // The answer is known: the rest is only copied.
                    std::memcpy(kept.data() + at, live + at, size - at);
                    return false;
                }
            }
            return true;
        }
        void forget() { held = false; }
        // A write the board made to RAM, brought into a kept copy.
        void wrote(uint64_t at, const uint8_t* bytes, size_t n) {
            if (held && at < kept.size()) std::memcpy(kept.data() + at, bytes, std::min(n, kept.size() - at));
        }
    };

    // The counters at the entry where recording started.
    struct Mark {
        uint64_t q = 0, instructions = 0, blocks = 0, slow_blocks = 0, accesses = 0, poll_warps = 0,
                 cycles_warped = 0, exceptions = 0, wfi = 0, reports = 0, probes = 0,
                 other_accesses = 0, configs = 0, sensor_event = 0;
        std::vector<uint64_t> counts;  // the models' running counts
    };

    // The machine state (registers, models, RAM) where a replay last
    // started from the entry before it.
    struct StartState {
        State state;
        Memory sram, ccm;
        // At such an entry, whose RAM the kept copies hold.
        void take(const State& s, const Memory& kept_sram, const Memory& kept_ccm) {
            state = s;
            sram.kept = kept_sram.kept;
            ccm.kept = kept_ccm.kept;
        }
        bool same_as(const State& s, const uint8_t* live_sram, size_t sram_size, const uint8_t* live_ccm,
                     size_t ccm_size) const {
            const auto same = [](const Memory& m, const uint8_t* live, size_t size) {
                return m.kept.size() == size && (size == 0 || std::memcmp(m.kept.data(), live, size) == 0);
            };
            return state == s && same(sram, live_sram, sram_size) && same(ccm, live_ccm, ccm_size);
        }
    };

    // What one call read of RAM before writing it (its inputs, with the
    // values it found) and what it wrote (with the values it left), seen by
    // memory hooks on the RAM for one call that repeated the one before it,
    // or for one the device's event came in (its call across_event: used
    // only where the device, tried, answers its bytes as recorded).
    // A call whose entry state equals `state` apart from RAM, and whose RAM
    // holds these inputs, runs as that call did whatever the rest of RAM
    // holds (stack below SP, a counter the call never reads) and leaves these
    // writes; the learned call left its inputs as it found them and `state`
    // as it was, so the call after it repeats it too.
    struct Footprint {
        struct Span {
            uint32_t address = 0;
            std::vector<uint8_t> bytes;
            bool operator==(const Span&) const = default;
        };
        State state;
        std::vector<Span> reads, writes;
        Call call;
    };
    // The most recent ones kept: a state's repeating call and the call the
    // device's event comes in.
    static constexpr size_t kFootprints = 32;
    // Learning a footprint: hooks added at one entry (Wanted -> Armed,
    // outside the emulator), the call from the next entry watched (On), the
    // hooks removed at the entry after it (Done) and the footprint taken
    // there. Hooks reach only blocks translated after they came: the blocks
    // the call before ran (the watched call, a repeat, runs the same ones;
    // one that runs any other is no footprint) are dropped as the hooks
    // come. Unicorn lets a removed hook go only when the emulator next
    // returns, and until then translates blocks as if it were there (every
    // access on its slow path): at the entry after Done (Purge) every block
    // run since the hooks came is dropped, to be translated without them.
    enum class Learn : uint8_t { Off, Wanted, Armed, On, Done, Purge };
    struct Learning {
        Learn phase = Learn::Off;
        static constexpr uint8_t kRead = 1, kWritten = 2;
        std::vector<uint8_t> marks, found;  // per RAM byte: SRAM, then CCM SRAM
        std::vector<uc_hook> hooks;
        State state;  // at the watched call's entry
        uint64_t ram_blocks = 0;  // blocks run from RAM, at that entry
        // Blocks (address, size) run since Wanted (until Armed) or since
        // Armed; `dropped`, sorted, those dropped as the hooks came.
        std::vector<std::pair<uint32_t, uint32_t>> blocks, dropped;
        // More blocks than kMaxBlocks (a call that went on into a batch, an
        // entry a debugger kept from coming): they are no longer noted, and
        // every translation is dropped instead.
        static constexpr size_t kMaxBlocks = 4096;
        bool too_many = false;
        bool all_dropped = false;   // as the hooks came
        bool other_blocks = false;  // the watched call ran a block not dropped
        // The call the device's event comes in runs blocks the repeating
        // call before it does not: those it ran when it last ran unwatched,
        // noted then (`noting`, from the entry where it started to the next
        // one), are dropped with the others as the hooks come. `across` asks
        // for such a call to be watched: the entry before it arms the hooks.
        bool noting = false, across = false;
        State across_state;  // where the call that no learned one stood for came
        std::vector<std::pair<uint32_t, uint32_t>> across_blocks;  // sorted
        uint64_t across_cycles = 0;  // how long the call noted took (0: none noted whole yet)
    };
    static void on_learned_access(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                                  void* user);
    // The RAM holds the footprint's inputs.
    static bool inputs_held(const Board& b, const Footprint& fp);
    // The footprint of a repeating call whose state and inputs the machine
    // holds now (and, with `before`, that the call before this entry did on
    // the bus as it did).
    const Footprint* footprint_of(const Board& b, const State& s, const Call* before) const;
    // Of every footprint whose state and inputs the machine holds at q (the
    // latest first), whose call ends before `bound` and meets the device's
    // event (or comes `after_event`, one that did), the first whose bytes
    // the device on SPI1, tried, answers as recorded.
    const Footprint* tried_footprint(Board& b, const State& s, uint64_t q, uint64_t bound, bool after_event);
    // A footprint of a call the device's event came in, in state s, its
    // inputs held.
    bool across_footprint_of(const Board& b, const State& s) const;
    // Whether the device on SPI1 answers the bytes of call c, started at q,
    // with the MISO recorded: tried on the device itself at their own times,
    // its logs off, and its state (and the wire's) put back after; nothing
    // for a device that cannot save its state (it is never tried).
    std::optional<bool> device_answers(Board& b, const Call& c, uint64_t q);
    std::vector<uint8_t> device_saved;  // the device's state during a try
    bool untried = false;  // the device cannot be tried: no call its event comes in is learned
    // The device on SPI1 answers the call's traffic as recorded, from where
    // it stands, and is left by it as it was.
    bool device_repeats(const Board& b, const Call& call);
    // The watched call ended at this entry, in state s: its footprint, when
    // it can stand for the calls after it.
    void take_footprint(Board& b, const State& s);

    explicit FastForward(std::vector<Peripheral*> peripherals) : models(std::move(peripherals)) {}

    ModelStates models;  // the peripherals' state, as each declared it
    std::vector<uint64_t> counts_now;
    bool recording = false;
    bool spoiled = false;  // something happened in the call that a replay cannot stand for
    Mark mark;
    Call current, last;
    Call replayed;  // the call last replayed: a call after a disturbance that repeats it repeats for good
    State prev, now;
    Memory sram, ccm;
    StartState start;
    std::vector<Footprint> footprints;
    Learning learning;
    // Learning costs three translations of the code that runs: a poll whose
    // inputs move with every tick (one that reads the tick count) would pay
    // them at every tick for footprints that never match. After a footprint
    // that no replay used, the next is learned only at the (2n+1)-th chance
    // (n the wait before), up to kMaxLearnWait; a footprint used starts over.
    static constexpr uint32_t kMaxLearnWait = 1u << 16;
    bool footprint_used = true;  // since the last learning
    uint32_t learn_wait = 0, learn_chances_left = 0;
    // This chance to learn is taken (the wait starts anew) or passed by.
    bool learning_chance() {
        if (learn_chances_left != 0) {
            --learn_chances_left;
            return false;
        }
        learn_wait = footprint_used ? 0 : std::min(2 * learn_wait + 1, kMaxLearnWait);
        learn_chances_left = learn_wait;
        footprint_used = false;
        return true;
    }
    std::vector<kx::sim::SpiTraffic> traffic;  // a call's, for the device to judge (kept for its capacity)
};

}  // namespace kx::board
