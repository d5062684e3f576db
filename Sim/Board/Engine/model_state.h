// The peripheral models' part of the machine state the fast-forward compares
// at each entry of the polling call: every model's register file and the
// fields its constructor declared (Peripheral::declare_state), read from
// there and nowhere else. A model carries no fast-forward code of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "peripheral.h"

namespace kx::board {

class ModelStates {
public:
    // Throws std::logic_error naming the first model that has not declared
    // its state: a replay could not tell whether it repeats.
    explicit ModelStates(std::vector<Peripheral*> models);

    // Appends the compared state: registers, values, views, and stamps
    // relative to this cycle and access count.
    void capture(std::vector<uint64_t>& out, uint64_t cycle, uint64_t accesses) const;
    // The running counts, in declaration order.
    void counts(std::vector<uint64_t>& out) const;
    // A call was replayed `times` times, each with these cycles, accesses and
    // count increments (the call it repeats, as counts() saw it): stamps and
    // counts move on.
    void replayed(uint64_t cycles, uint64_t accesses, const std::vector<uint64_t>& count_steps, uint64_t times = 1);

private:
    std::vector<Peripheral*> models_;
    std::vector<const StateField*> moving_;  // Cycle, Access and Count fields
};

}  // namespace kx::board
