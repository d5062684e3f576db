/*
 * Steps one TAP state machine from raw pin levels and shifts bits through the TAPs between TDI and
 * TDO. A rising TCK edge does the work of the state being left (capture or shift), then moves on
 * and does the work of the state entered (update or reset); the falling edge puts the next bit on
 * TDO. The TAPs supply register lengths and captured values and receive the finished scan, while
 * the shift registers themselves live in the chain's slots.
 */
#include "DebugPort/jtag.h"

namespace kx::board {
namespace {

// Shifting a 64-bit value by 64 is undefined in C++, so the full-width mask is a separate case; n
// = 4 gives 0xF.
uint64_t low_bits(unsigned n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

}  // namespace

const char* tap_state_name(TapState s) {
    switch (s) {
        case TapState::TestLogicReset: return "Test-Logic-Reset";
        case TapState::RunTestIdle: return "Run-Test/Idle";
        case TapState::SelectDr: return "Select-DR-Scan";
        case TapState::CaptureDr: return "Capture-DR";
        case TapState::ShiftDr: return "Shift-DR";
        case TapState::Exit1Dr: return "Exit1-DR";
        case TapState::PauseDr: return "Pause-DR";
        case TapState::Exit2Dr: return "Exit2-DR";
        case TapState::UpdateDr: return "Update-DR";
        case TapState::SelectIr: return "Select-IR-Scan";
        case TapState::CaptureIr: return "Capture-IR";
        case TapState::ShiftIr: return "Shift-IR";
        case TapState::Exit1Ir: return "Exit1-IR";
        case TapState::PauseIr: return "Pause-IR";
        case TapState::Exit2Ir: return "Exit2-IR";
        case TapState::UpdateIr: return "Update-IR";
    }
    return "?";
}

// At most five edges with TMS high reach Test-Logic-Reset from any state: Shift-DR passes through
// Exit1-DR, Update-DR, Select-DR and Select-IR first.
TapState tap_next_state(TapState s, bool tms) {
    using S = TapState;
    switch (s) {
        case S::TestLogicReset: return tms ? S::TestLogicReset : S::RunTestIdle;
        case S::RunTestIdle: return tms ? S::SelectDr : S::RunTestIdle;
        case S::SelectDr: return tms ? S::SelectIr : S::CaptureDr;
        case S::CaptureDr:
        case S::ShiftDr: return tms ? S::Exit1Dr : S::ShiftDr;
        case S::Exit1Dr: return tms ? S::UpdateDr : S::PauseDr;
        case S::PauseDr: return tms ? S::Exit2Dr : S::PauseDr;
        case S::Exit2Dr: return tms ? S::UpdateDr : S::ShiftDr;
        case S::UpdateDr: return tms ? S::SelectDr : S::RunTestIdle;
        case S::SelectIr: return tms ? S::TestLogicReset : S::CaptureIr;
        case S::CaptureIr:
        case S::ShiftIr: return tms ? S::Exit1Ir : S::ShiftIr;
        case S::Exit1Ir: return tms ? S::UpdateIr : S::PauseIr;
        case S::PauseIr: return tms ? S::Exit2Ir : S::PauseIr;
        case S::Exit2Ir: return tms ? S::UpdateIr : S::ShiftIr;
        case S::UpdateIr: return tms ? S::SelectDr : S::RunTestIdle;
    }
    return S::TestLogicReset;
}

IdcodeTap::IdcodeTap(std::string name, unsigned ir_length, uint32_t idcode_instruction, uint32_t idcode)
    : name_(std::move(name)), ir_length_(ir_length), idcode_instruction_(idcode_instruction),
      idcode_(idcode) {}

unsigned IdcodeTap::dr_length(uint32_t instruction) const {
    return instruction == idcode_instruction_ ? 32 : 1;
}

uint64_t IdcodeTap::capture_dr(uint32_t instruction) {
    // The bypass register captures 0.
    return instruction == idcode_instruction_ ? idcode_ : 0;
}

void JtagChain::add(JtagTap* tap) {
    Slot s;
    s.tap = tap;
    // The chain starts in Test-Logic-Reset without running the reset code, so the slot needs its
    // instruction here for a first DR scan to work.
    s.ir = tap->reset_instruction();
    taps_.push_back(s);
}

void JtagChain::set_trst(bool asserted) {
    trst_ = asserted;
    if (asserted) test_logic_reset();
}

void JtagChain::set_pins(bool tck, bool tms, bool tdi) {
    const bool rising = tck && !tck_;
    const bool falling = !tck && tck_;
    // The level is recorded even under TRST; otherwise releasing TRST with TCK already high could
    // later pass for a rising edge.
    tck_ = tck;
    if (trst_) return;
    if (rising) clock(tms, tdi);
    if (falling) tdo_ = shift_out();
}

bool JtagChain::shift_out() const {
    if (taps_.empty()) return false;
    const Slot& s = taps_.front();
    if (state_ == TapState::ShiftDr) return (s.dr_shift & 1u) != 0;
    if (state_ == TapState::ShiftIr) return (s.ir_shift & 1u) != 0;
    return tdo_;  // not driven outside the shift states: the line keeps its level
}

void JtagChain::clock(bool tms, bool tdi) {
    ++edges_;
    switch (state_) {
        case TapState::CaptureDr:
            for (Slot& s : taps_) {
                // The length is fixed here for the whole scan and must be at least 1, since
                // shifting places the incoming bit at len - 1.
                s.dr_len = s.tap->dr_length(s.ir);
                s.dr_shift = s.tap->capture_dr(s.ir) & low_bits(s.dr_len);
            }
            break;
        case TapState::CaptureIr:
            for (Slot& s : taps_) s.ir_shift = s.tap->ir_capture() & low_bits(s.tap->ir_length());
            break;
        case TapState::ShiftDr:
        case TapState::ShiftIr: {
            const bool dr = state_ == TapState::ShiftDr;
            // Every TAP shifts at once: each takes the bit its neighbour
            // towards TDI presents before the edge.
            bool in = tdi;
            // Goes from the TDI end to the TDO end, with `in` carrying each register's old bit 0
            // onwards. A 4-bit register holding 0b0001 that takes in a 1 becomes 0b1000 and hands
            // on 1. The edge that leaves for Exit1 shifts too, so n bits take n edges, the last
            // with TMS high.
            for (size_t i = taps_.size(); i-- > 0;) {
                Slot& s = taps_[i];
                uint64_t& reg = dr ? s.dr_shift : s.ir_shift;
                const unsigned len = dr ? s.dr_len : s.tap->ir_length();
                const bool out = (reg & 1u) != 0;
                reg = (reg >> 1) | (uint64_t{in} << (len - 1));
                in = out;
            }
            break;
        }
        default:
            break;
    }
    enter(tap_next_state(state_, tms));
}

void JtagChain::enter(TapState next) {
    state_ = next;
    switch (next) {
        case TapState::TestLogicReset:
            test_logic_reset();
            break;
        case TapState::UpdateIr:
            // Shifting alone leaves the current instruction in force; it changes only here, and
            // the next Capture-DR uses it.
            for (Slot& s : taps_) s.ir = static_cast<uint32_t>(s.ir_shift & low_bits(s.tap->ir_length()));
            break;
        case TapState::UpdateDr:
            for (Slot& s : taps_) s.tap->update_dr(s.ir, s.dr_shift & low_bits(s.dr_len));
            break;
        default:
            break;
    }
}

// Reached at once through TRST, or by a clock edge, and repeated on every further edge spent in
// the state, so a TAP's on_test_logic_reset must tolerate repeated calls.
void JtagChain::test_logic_reset() {
    state_ = TapState::TestLogicReset;
    for (Slot& s : taps_) {
        s.ir = s.tap->reset_instruction();
        s.tap->on_test_logic_reset();
    }
}

}  // namespace kx::board
