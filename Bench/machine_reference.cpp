/*
 * Times a small hand-assembled Thumb loop on a fresh Unicorn engine three times and returns the
 * fastest time per iteration. A failing Unicorn call goes through one helper that turns it into an
 * exception, and the engine's owner closes the handle on the way out.
 */
#include "machine_reference.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kx::bench {

namespace {

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("reference loop: ") + what + ": " + uc_strerror(err));
}

// Owns the handle, so a check() that throws during set-up still closes the engine.
struct Engine {
    uc_engine* uc = nullptr;
    Engine() { check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open"); }
    ~Engine() { uc_close(uc); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

}  // namespace

double reference_loop_ns() {
    constexpr uint32_t kCode = 0x08000000, kData = 0x20000000, kIterations = 5'000'000;
    // loop: ldr r2, [r0]; ldr r3, [r0, #4]; subs r1, #1; bne loop; then b .
    constexpr uint16_t kLoop[] = {0x6802, 0x6843, 0x3901, 0xd1fb, 0xe7fe};
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        Engine e;
        check(uc_ctl_set_cpu_model(e.uc, UC_CPU_ARM_CORTEX_M4), "select Cortex-M4");
        check(uc_mem_map(e.uc, kCode, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "map code");
        check(uc_mem_map(e.uc, kData, 0x1000, UC_PROT_READ | UC_PROT_WRITE), "map data");
        check(uc_mem_write(e.uc, kCode, kLoop, sizeof kLoop), "write code");
        uint32_t r0 = kData, r1 = kIterations;
        check(uc_reg_write(e.uc, UC_ARM_REG_R0, &r0), "set r0");
        check(uc_reg_write(e.uc, UC_ARM_REG_R1, &r1), "set r1");
        const auto start = std::chrono::steady_clock::now();
        // Bit 0 of the start address selects Thumb. The run ends on reaching kCode + 8, the fifth
        // halfword, so the closing branch never executes.
        check(uc_emu_start(e.uc, kCode | 1u, kCode + 8u, 0, 0), "run");
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        const double per = ns / kIterations;
        // The minimum drops timings slowed by other work on the machine.
        best = run == 0 ? per : std::min(best, per);
    }
    return best;
}

}  // namespace kx::bench
