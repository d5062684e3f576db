// Why and where a run of the board ended.
#pragma once

#include <cstdint>
#include <string>

namespace kx::board {

struct StopInfo {
    enum class Reason : uint8_t {
        None,
        TimeLimit,      // ran to the requested time (resumable)
        EndlessLoop,    // the firmware sits in an endless loop (a handler's, usually)
        Lockup,         // a fault while a fault handler ran, or an unusable vector or stack
        ChipRule,       // the firmware broke a rule the chip cannot run past (flash wait states)
        BoardLimit,     // the firmware used something the board does not model
        ResetRequest,   // the firmware asked for a system reset
        EmulatorError,
        DebugHalt,      // the core is halted in debug state (resumable: time stands still)
    };
    Reason reason = Reason::None;
    uint32_t pc = 0;
    std::string symbol;   // the function (or label) holding pc
    std::string message;
    uint64_t t_ns = 0;
    int exception = 0;    // IPSR when it stopped
};

inline const char* reason_name(StopInfo::Reason r) {
    switch (r) {
        case StopInfo::Reason::None: return "running";
        case StopInfo::Reason::TimeLimit: return "time limit";
        case StopInfo::Reason::EndlessLoop: return "endless loop";
        case StopInfo::Reason::Lockup: return "lockup";
        case StopInfo::Reason::ChipRule: return "chip rule broken";
        case StopInfo::Reason::BoardLimit: return "not modelled";
        case StopInfo::Reason::ResetRequest: return "reset requested";
        case StopInfo::Reason::EmulatorError: return "emulator error";
        case StopInfo::Reason::DebugHalt: return "halted by the debugger";
    }
    return "?";
}

}  // namespace kx::board
