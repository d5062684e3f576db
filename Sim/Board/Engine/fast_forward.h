// The board's record of one polling call and of the machine state at its
// entry, for fast-forward (fast_forward.cpp). Internal to the board.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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
    struct Event {
        enum class Kind : uint8_t { ChipSelect, Byte, Pin } kind = Kind::Byte;
        uint64_t offset = 0;  // cycles after the entry (a byte: from its start cycle)
        bool selected = false;
        uint8_t mosi = 0, miso = 0;
        BusTiming bus{};
        PinEvent pin{};
        bool operator==(const Event& o) const {
            return kind == o.kind && offset == o.offset && selected == o.selected && mosi == o.mosi &&
                   miso == o.miso && bus.cpol == o.bus.cpol && bus.cpha == o.bus.cpha &&
                   bus.lsb_first == o.bus.lsb_first && bus.bits == o.bus.bits &&
                   bus.bit_rate_hz == o.bus.bit_rate_hz && pin.port == o.pin.port && pin.pin == o.pin.pin &&
                   pin.mode == o.pin.mode && pin.pull == o.pin.pull && pin.af == o.pin.af &&
                   pin.level == o.pin.level && pin.config_change == o.pin.config_change;
        }
    };
    // What one call did, between two entries.
    struct Call {
        bool valid = false;
        uint64_t cycles = 0, instructions = 0, blocks = 0, accesses = 0, poll_warps = 0, cycles_warped = 0;
        std::vector<uint64_t> counts;  // what the call added to the models' running counts
        std::vector<Event> events;
        bool same_as(const Call& o) const {
            return valid && o.valid && cycles == o.cycles && instructions == o.instructions &&
                   blocks == o.blocks && accesses == o.accesses && poll_warps == o.poll_warps &&
                   cycles_warped == o.cycles_warped && counts == o.counts && events == o.events;
        }
    };
    // Everything a call's course can depend on, apart from time and RAM.
    struct State {
        bool valid = false;
        CoreRegisters regs;
        std::vector<uint64_t> models;
        bool operator==(const State& o) const { return valid && o.valid && regs == o.regs && models == o.models; }
    };
    // A RAM block as it was at the previous entry. Brought up to date at each
    // entry by compare_and_keep: compared with the live block a chunk at a
    // time up to the first chunk that differs, from there on copied, so an
    // unchanged block costs one pass over it and a changed one little more;
    // or by keep, a plain copy, when the entry is decided without RAM.
    struct Memory {
        std::vector<uint8_t> kept;
        static constexpr size_t kChunk = 4096;
        // True when the live block equals the kept one; either way the kept
        // one equals the live one afterwards.
        bool compare_and_keep(const uint8_t* live, size_t size) {
            if (kept.size() != size) {
                kept.assign(live, live + size);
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
        // The kept block brought up to date where no comparison is wanted: a
        // copy reads half the memory a comparison does.
        void keep(const uint8_t* live, size_t size) {
            if (kept.size() != size) {
                kept.assign(live, live + size);
            } else if (size != 0) {
                std::memcpy(kept.data(), live, size);
            }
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
};

}  // namespace kx::board
