// libFuzzer target: a board state as `vboard run --resume FILE` restores it,
// past the file's checksum (which a file written on purpose can carry): a
// good state of the board running the image, captured at reset or a few
// milliseconds in, with the input's patches (bytes changed, the state cut
// short). Whatever the bytes, the restore ends in a StateError that leaves
// the board as it was, or in a board that runs on: never a crash or a hang.
//
// Input: byte 0 picks the good state (bit 0) and whether to cut it (bit 1,
// at the offset in bytes 1-4); then patches of five bytes each, an offset
// (little-endian, taken modulo the state's size) and a value to XOR there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board.h"
#include "board_fixture.h"

namespace {

kx::fuzz::BoardFixture& fixture() {
    static kx::fuzz::BoardFixture f;
    return f;
}

// The good states: at reset, and 3 ms into the firmware's start-up.
const std::vector<kx::board::BoardState>& good_states() {
    static const std::vector<kx::board::BoardState> states = [] {
        std::vector<kx::board::BoardState> s;
        kx::board::Board& b = fixture().fresh();
        s.push_back(b.capture_state());
        b.run_until_ns(3'000'000);
        s.push_back(b.capture_state());
        return s;
    }();
    return states;
}

uint32_t u32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const std::vector<kx::board::BoardState>& good = good_states();
    kx::board::BoardState state = good[data[0] & 1u];
    std::vector<uint8_t>& rest = state.rest;
    if (data[0] & 2u) rest.resize(u32(data + 1) % rest.size());
    for (size_t at = 5; at + 5 <= size && !rest.empty(); at += 5) {
        rest[u32(data + at) % rest.size()] ^= data[at + 4];
    }
    kx::board::Board& board = fixture().fresh();
    try {
        board.restore_state(state);
    } catch (const kx::board::StateError&) {
        return 0;
    }
    // Restored: it must run on. A time limit bounds the slice; the fuzzer's
    // own timeout catches a board that never gets there.
    board.run_until_ns(board.now_ns() + 200'000);
    return 0;
}
