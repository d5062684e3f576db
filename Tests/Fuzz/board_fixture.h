// The virtual board the fuzz targets drive, with the firmware image loaded:
// built once, and brought back before each input to the state a new one is
// in (memories as loaded, option bytes of a new part, debug logic off, the
// core at reset), since building a board costs far more than most inputs.
// A board whose option bytes an input changed, or that has served many
// inputs (its reports pile up), is built anew instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "board.h"

namespace kx::fuzz {

class BoardFixture {
public:
    // The image named by KX_FUZZ_IMAGE in the environment, else the one
    // the build names (KX_FIRMWARE_ELF).
    BoardFixture();
    board::Board& fresh();
    const board::ElfImage& image() const { return image_; }

private:
    board::ElfImage image_;
    board::BoardOptions options_;
    std::unique_ptr<board::Board> board_;
    std::shared_ptr<const board::RetainedMemory> pristine_;
    uint64_t served_ = 0;
};

}  // namespace kx::fuzz
