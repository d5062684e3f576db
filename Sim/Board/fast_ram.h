// Whether guest stores to RAM skip Unicorn's self-modifying-code check in this
// process (see fast_ram.cpp). Linking the board brings the replacement in.
#pragma once

namespace kx::board {

bool fast_ram_stores();

}  // namespace kx::board
