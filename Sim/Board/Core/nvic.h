// NVIC registers (0xE000E100..0xE000E4FF): set/clear enable, set/clear
// pending, active and priority registers for device interrupts 0..81. The
// state itself lives in Exceptions.
#pragma once

#include "peripheral.h"

namespace kx::board {

class Exceptions;

class NvicModel : public Peripheral {
public:
    NvicModel(BoardServices& board, Exceptions& exceptions);

private:
    uint32_t bits(uint32_t word, bool (Exceptions::*get)(int) const) const;
    Exceptions& ex_;
};

}  // namespace kx::board
