/*
 * Runs the firmware image on a simulated board once per table entry, each time with one start-up
 * delay changed, and judges how the run ended. The corner's parameter and value become run
 * options, a fresh FirmwareRun executes for the given virtual time, and the verdict is drawn from
 * the stop reason, the sensor's counters and registers, and the firmware's own record. Findings
 * gather as text in the result's problem list, and a corner passes exactly when that list stays
 * empty. Corners expected to end in Error_Handler take a short path; the others share one set of
 * checks.
 */
#include "timing_corners.h"

#include <cstdio>

#include "Korvex_ICM20649.h"
#include "firmware_run.h"

namespace kx::bench {

using kx::board::StopInfo;

const char* outcome_name(CornerOutcome o) {
    switch (o) {
        case CornerOutcome::Healthy: return "healthy";
        case CornerOutcome::IdentityMissed: return "identity missed";
        case CornerOutcome::ErrorHandler: return "Error_Handler";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// Sensor register start-up: 11 ms typical and 100 ms at most for the family
// (the firmware's bound); 150 ms lies past it. Soft reset: the firmware waits
// 50 ms a pass; longer resets are met by its next passes. Crystal start-up:
// 2 ms is the datasheet's typical figure for an 8 MHz crystal; the rest of
// the range, up to the platform's 100 ms time limit and past it, is assumed.
// PLL lock: within the datasheet's 200 µs.
const std::vector<TimingCorner>& timing_corners() {
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid. Each parameter string must match a branch in options_for.
    static const std::vector<TimingCorner> corners = {
        {"--sensor-startup", 0, CornerOutcome::Healthy, false},
        {"--sensor-startup", 11, CornerOutcome::Healthy, true},
        {"--sensor-startup", 50, CornerOutcome::Healthy, false},
        {"--sensor-startup", 100, CornerOutcome::Healthy, false},
        {"--sensor-startup", 150, CornerOutcome::IdentityMissed, false},
        {"--sensor-reset", 0, CornerOutcome::Healthy, false},
        {"--sensor-reset", 10, CornerOutcome::Healthy, true},
        {"--sensor-reset", 50, CornerOutcome::Healthy, false},
        {"--sensor-reset", 60, CornerOutcome::Healthy, false},
        {"--sensor-reset", 200, CornerOutcome::Healthy, false},
        {"--hse-startup", 0.5, CornerOutcome::Healthy, true},
        {"--hse-startup", 2, CornerOutcome::Healthy, false},
        {"--hse-startup", 10, CornerOutcome::Healthy, true},
        {"--hse-startup", 95, CornerOutcome::Healthy, true},
        {"--hse-startup", 150, CornerOutcome::ErrorHandler, true},
        {"--pll-lock", 0.05, CornerOutcome::Healthy, true},
        {"--pll-lock", 0.2, CornerOutcome::Healthy, false},
    };
    return corners;
}

namespace {

// The cast truncates, so adding 0.5 rounds to the nearest nanosecond: 0.05 ms gives 50000. Values
// must not be negative.
uint64_t ns_of(double ms) { return static_cast<uint64_t>(ms * 1e6 + 0.5); }

// Changes one delay and leaves the rest at their defaults. A parameter name without a branch here
// would run the default timing, so a new table parameter needs one.
RunOptions options_for(const TimingCorner& c) {
    RunOptions o;
    o.fast_forward = true;
    // Held as a std::string so that == compares characters, not pointers.
    const std::string p = c.parameter;
    if (p == "--sensor-startup") o.sensor.register_startup_ns = ns_of(c.value_ms);
    else if (p == "--sensor-reset") o.sensor.soft_reset_ns = ns_of(c.value_ms);
    else if (p == "--hse-startup") o.board.hse_startup_ns = ns_of(c.value_ms);
    else if (p == "--pll-lock") o.board.pll_lock_ns = ns_of(c.value_ms);
    return o;
}

std::string hex(unsigned v) {
    // Room for "0x", five digits and the terminator; a byte needs two digits.
    char b[8];
    (void)std::snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

// The sensor's registers as the two start-up sequences leave them: (bank,
// address, mask, value).
struct RegisterSetting {
    // The register is masked before it is compared, so value may only have bits that mask also
    // has.
    uint8_t bank, address, mask, value;
    const char* what;
};
// Example: 0x0B under 0x3F is 001 01 1 in binary: filter 1, full-scale code 1 (FS_1000_DPS),
// filter in use.
constexpr RegisterSetting kConfigured[] = {
    {0, 0x06, 0xEF, 0x01, "awake, temperature on, auto clock"},
    {0, 0x03, 0xD0, 0x50, "FIFO on, DMP off, SPI only"},
    {0, 0x67, 0x1F, 0x1F, "accelerometer, gyroscope and temperature into the FIFO"},
    {0, 0x69, 0x1F, 0x1F, "snapshot mode"},
    {2, 0x00, 0xFF, 0x01, "gyroscope rate divider 1"},
    {2, 0x01, 0x3F, 0x0B, "gyroscope filter 1 in use, 1000 dps"},
    {2, 0x10, 0x0F, 0x00, "accelerometer rate divider, high"},
    {2, 0x11, 0xFF, 0x01, "accelerometer rate divider, low"},
    {2, 0x14, 0x3F, 0x09, "accelerometer filter 1 in use, 4 g"},
    {2, 0x53, 0x07, 0x01, "temperature filter 1"},
};

// Adds one problem per wrong register and goes on, so a single run reports every deviation.
void check_configured(FirmwareRun& run, const Korvex_ICM20649& rec, std::vector<std::string>& problems) {
    for (const RegisterSetting& s : kConfigured) {
        const uint8_t got = run.sensor().peek(s.bank, s.address) & s.mask;
        if (got != s.value) {
            problems.push_back("sensor bank " + std::to_string(s.bank) + " " + hex(s.address) + " reads " + hex(got) +
                               " under mask " + hex(s.mask) + ", not " + hex(s.value) + " (" + s.what + ")");
        }
    }
    // Exact float equality is intended. The f suffix matters: a float holding 32.8f does not equal
    // the double 32.8.
    const bool record_configured = rec.GYRO_FULL_SCALE == FS_1000_DPS && rec.ACCEL_FULL_SCALE == FULL_SCALE_4g &&
                                   rec.ACCEL_SCALE_FACTOR == SCALE_FACTOR_8192_LSB_g && rec.PRECISE_GYRO_SF == 32.8f &&
                                   rec.GYRO_SAMPLE_DEVIDE == 1 && rec.ACCEL_SAMPLE_DEVIDE == 1 &&
                                   rec.FIFO == FIFO_ENABLE && rec.FIFO_MODE == STOP_ON_FULL_FIFO_SNAPSHOT;
    if (!record_configured) problems.push_back("the record does not hold the configuration as designed");
}

}  // namespace

CornerResult run_timing_corner(const kx::board::ElfImage& image, const TimingCorner& corner, uint64_t run_ns) {
    CornerResult res;
    res.corner = corner;
    FirmwareRun run(image, options_for(corner));
    const StopInfo stop = run.run_until_ns(run_ns);
    const Korvex_ICM20649 rec = record_of(run);
    const kx::sim::Icm20649Counters& sc = run.sensor().counters();
    // These figures are stored before any judging, so failed corners report them too.
    res.who_am_i = rec.WHO_AM_I;
    res.reset = rec.RESET;
    res.resets_taken = sc.resets_started;
    res.batches = static_cast<unsigned>(run.batches().size());
    res.first_poll_ns = run.first_poll().t_ns;
    // Reaching the time limit is the normal end, and then stopped_in stays empty.
    if (stop.reason != StopInfo::Reason::TimeLimit) res.stopped_in = stop.symbol;
    std::vector<std::string>& p = res.problems;

    // Returns early because the later checks presume that start-up got as far as the sensor.
    if (corner.expected == CornerOutcome::ErrorHandler) {
        if (res.stopped_in != "Error_Handler") p.push_back("did not stop in Error_Handler");
        if (sc.frames != 0) p.push_back("the sensor was touched after the clock set-up failed");
        res.passed = p.empty();
        return res;
    }
    if (stop.reason != StopInfo::Reason::TimeLimit) {
        p.push_back(std::string("stopped (") + kx::board::reason_name(stop.reason) + ") in " + stop.symbol);
    }
    if (!run.first_poll().seen) p.push_back("never reached the polling loop");
    const bool healthy = corner.expected == CornerOutcome::Healthy;
    // With the identity missed, the record must hold the 0xFF read at the firmware's bound.
    const unsigned identity = healthy ? KX_ICM20649_WHO_AM_I_VALUE : 0xFF;
    if (rec.WHO_AM_I != identity) p.push_back("WHO_AM_I " + hex(rec.WHO_AM_I) + ", not " + hex(identity));
    // Requiring a completed reset as well as a started one catches a run that ends mid-reset.
    if (healthy && (sc.resets_started == 0 || sc.resets_completed == 0)) p.push_back("the sensor took no finished soft reset");
    if (!healthy && sc.resets_started != 0) p.push_back("a soft reset reached the sensor past the bound");
    // Applies to the missed identity too: DONE means only that the reset bit read back 0, not that
    // the sensor took a reset.
    if (rec.RESET != DONE) p.push_back("RESET reads FAILED");
    check_configured(run, rec, p);
    // Also catches a run without batches, for which the loop below finds nothing.
    if (res.batches < 2) p.push_back(std::to_string(res.batches) + " batches, not at least 2");
    for (const BatchTrace& b : run.batches()) {
        // An unchecked batch counts as a failure, so a skipped comparison cannot pass unnoticed.
        if (!b.checked || b.mismatches != 0) {
            p.push_back("batch " + std::to_string(b.number) + ": " +
                        (b.checked ? std::to_string(b.mismatches) + " values differ from the bytes sent" : "not checked"));
        }
    }
    res.passed = p.empty();
    return res;
}

}  // namespace kx::bench
