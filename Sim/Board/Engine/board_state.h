// The whole board's state at one moment (Board::capture_state), put back by
// Board::restore_state so exactly that running on repeats the original run
// instruction for instruction: the core's registers, the memories, every
// peripheral model, the debug logic the firmware sees, the board's own
// bookkeeping (virtual time, pending events and faults, the halt inside a
// block), its counts, the SPI1 wire and the device on it.
//
// A state file holds one, for another process to resume from
// (write_state_file, read_state_file). Its layout, all little-endian:
//
//   "KXBSTATE"        8 bytes, the magic
//   u32 format        kStateFileFormat: the layout of this header
//   u32 board         kBoardStateVersion: the layout of the state
//   u64 image         the image's identity (image_identity)
//   u64 position, u64 now_ns
//   u64 flash bytes   the size of main flash, always
//   u64 rest bytes    at most kMaxStateRest
//   u64 run bytes     at most kMaxStateRun
//   u64 checksum      FNV-1a 64 of the header before it, flash, rest and run
//   flash, rest, run
//
// The rest starts with its own tag, kBoardStateVersion, a hash of the
// models' declared state (each model's name, register count, and each
// field's name, kind and size: a build whose models hold other state
// differs) and the image's identity, so that a state in memory is checked
// as a file is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Engine/elf_image.h"

namespace kx::board {

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole board's state at one moment. Cheap to keep many in memory:
// flash is shared between states while it is unchanged (a shared_ptr to an
// immutable copy).
struct BoardState {
    uint64_t position = 0;  // instructions retired since power-on (Board::position() then)
    uint64_t now_ns = 0;    // virtual time then
    std::shared_ptr<const std::vector<uint8_t>> flash;
    std::vector<uint8_t> rest;  // everything else, serialised
    // What the run around the board keeps with a state file (the options
    // that make the run, where its outputs stand): the caller's bytes,
    // carried as they are.
    std::vector<uint8_t> run;
    // Memory it holds besides flash (flash counted once per distinct copy
    // is the caller's business: states share it).
    size_t bytes() const;
};

// Bumped whenever what a state holds, or its order, changes.
inline constexpr uint32_t kBoardStateVersion = 1;
inline constexpr uint32_t kStateFileFormat = 2;
// Bounds of what a file may declare: its rest never comes near.
inline constexpr uint64_t kMaxStateRest = 64ull << 20;
inline constexpr uint64_t kMaxStateRun = 1ull << 20;

// The image's identity: FNV-1a 64 over its loadable segments (physical
// address, size, and bytes of each, in order), what the board loads of it.
uint64_t image_identity(const ElfImage& image);

// Throws StateError on I/O failure.
void write_state_file(const std::filesystem::path& path, const BoardState& state, const ElfImage& image);
// Throws StateError with a clear message for: not a board state file,
// truncated, corrupted, another board version, another image.
BoardState read_state_file(const std::filesystem::path& path, const ElfImage& image);

}  // namespace kx::board
