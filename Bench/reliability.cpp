/*
 * Puts the firmware image through whole runs on the virtual board and writes down, in words, what
 * went wrong. Both kinds of run take the same path: fill a RunOptions, build a FirmwareRun from
 * it, run to a virtual time limit, then compare the marks, counters and record the run left
 * behind. Checks append to a problem list instead of returning at the first failure, so one run
 * can report several. An empty list is what counts as a pass.
 */
#include "reliability.h"

#include <cstring>

#include "Korvex_ICM20649.h"
#include "firmware_run.h"

namespace kx::bench {

using kx::board::Category;
using kx::board::StopInfo;

std::vector<SensorFault> sensor_faults() {
    // The entries exist before they are filled by index, so a fifth fault needs the size raised
    // too. Fault fields not set here keep their defaults.
    std::vector<SensorFault> out(4);
    out[0].name = "absent-miso-high";
    out[0].faults.absent_miso = 0xFF;
    out[1].name = "absent-miso-low";
    out[1].faults.absent_miso = 0x00;
    out[2].name = "reset-never-finishes";
    out[2].faults.reset_never_finishes = true;
    out[3].name = "ignore-writes";
    out[3].faults.ignore_writes = true;
    return out;
}

namespace {

// Problems every run must be free of: the firmware stopped, or the chip
// would have faulted.
void check_ran_clean(FirmwareRun& run, const StopInfo& stop, std::vector<std::string>& problems,
                     std::string* stopped_in = nullptr) {
    // TimeLimit is the one good ending, since the firmware is meant to loop until the run is cut
    // off.
    if (stop.reason != StopInfo::Reason::TimeLimit) {
        problems.push_back(std::string("stopped (") + kx::board::reason_name(stop.reason) + ") in " + stop.symbol +
                           ": " + stop.message);
        if (stopped_in) *stopped_in = stop.symbol;
    }
    // This runs after an early stop as well, so a stop and the faults reported with it are both
    // listed. Reports of other categories do not fail a run.
    for (const auto& r : run.board().diagnostics().reports()) {
        if (r.category == Category::Fault) problems.push_back(kx::board::Diagnostics::format(r));
    }
}

}  // namespace

SensorFaultResult run_sensor_fault(const kx::board::ElfImage& image, const SensorFault& fault, uint64_t run_ns) {
    SensorFaultResult res;
    res.name = fault.name;
    RunOptions o;
    o.faults = fault.faults;  // from a cold start, as the board powers up
    FirmwareRun run(image, o);
    const StopInfo stop = run.run_until_ns(run_ns);
    check_ran_clean(run, stop, res.problems, &res.stopped_in);

    const Mark first = run.first_poll(), last = run.last_poll();
    res.first_poll_ns = first.t_ns;
    res.polls = run.polls();
    if (!first.seen) {
        res.problems.push_back("never reached the polling loop");
    } else {
        // The bound itself still passes. The message drops the fraction: 1,500,900,000 ns is
        // reported as 1500 ms.
        if (first.t_ns > kBootToPollingBoundNs) {
            res.problems.push_back("reached the polling loop only at " + std::to_string(first.t_ns / 1'000'000) + " ms");
        }
        // Still polling at the end: nothing on the sensor side holds it up.
        const uint64_t now = run.board().now_ns();
        // The gap is taken to the board's clock, not to run_ns, so a run that stopped early is
        // judged at its stopping time. A last poll at 1985 ms with the clock at 2000 ms leaves 15
        // ms and is reported.
        if (now - last.t_ns > 10'000'000) {
            res.problems.push_back("stopped polling at " + std::to_string(last.t_ns / 1'000'000) + " ms");
        }
    }

    // The record tells what the bus carried.
    const Korvex_ICM20649 rec = record_of(run);
    res.who_am_i = rec.WHO_AM_I;
    res.reset = rec.RESET;
    res.resets_taken = run.sensor().counters().resets_started;
    // The record is held against the byte the bus carried, not against the right identity: with
    // MISO stuck high, a record of 0xFF is correct.
    if (const auto id = run.who_am_i_on_bus(); !id) {
        res.problems.push_back("no WHO_AM_I read on the bus");
    } else if (rec.WHO_AM_I != *id) {
        res.problems.push_back("record WHO_AM_I " + std::to_string(rec.WHO_AM_I) + ", the bus said " +
                               std::to_string(*id));
    }
    if (const auto bit = run.last_reset_bit_on_bus(); !bit) {
        res.problems.push_back("no reset-bit read on the bus");
    } else if (rec.RESET != (*bit ? FAILED : DONE)) {
        res.problems.push_back("record RESET " + std::to_string(rec.RESET) + " while the last reset-bit read gave " +
                               std::to_string(*bit));
    }
    // Must follow every check above, as a problem added later would not change it.
    res.survived = res.problems.empty();
    return res;
}

LongRunResult run_long(const kx::board::ElfImage& image, const std::string& scenario, uint64_t noise_seed,
                       uint64_t run_ns) {
    LongRunResult res;
    RunOptions o;
    o.scenario = scenario;
    o.noise_seed = noise_seed;
    o.paint_memory = true;
    o.fast_forward = true;
    FirmwareRun run(image, o);
    const StopInfo stop = run.run_until_ns(run_ns);
    res.virtual_s = static_cast<double>(run.board().now_ns()) / 1e9;
    check_ran_clean(run, stop, res.problems);

    for (const BatchTrace& b : run.batches()) {
        ++res.batches;
        // An unchecked batch raises only the batch count and adds a problem, so in a passed run
        // batches equals batches_checked.
        if (!b.checked) {
            res.problems.push_back("batch " + std::to_string(b.number) + " was not checked (no conversion seen)");
            continue;
        }
        ++res.batches_checked;
        res.values_checked += b.values_checked;
        res.mismatches += b.mismatches;
        res.whole_packets += b.whole_packets;
        if (b.mismatches != 0) {
            res.problems.push_back("batch " + std::to_string(b.number) + ": " + std::to_string(b.mismatches) +
                                   " values differ from the bytes sent");
        }
    }
    // With no batches the loop above finds nothing to complain about, so an idle run would pass
    // without this.
    if (res.batches == 0) res.problems.push_back("no batch in " + std::to_string(res.virtual_s) + " s");

    const MemoryMarks m = run.memory_marks();
    res.heap_peak = m.heap_peak;
    res.heap_size = m.heap_size;
    res.stack_peak = m.stack_peak;
    res.stack_size = m.stack_size;
    // A mark at the very edge means the painting was overrun, not that it fits.
    if (m.stack_peak >= m.stack_size) res.problems.push_back("the stack used all of its reservation");
    if (m.heap_peak >= m.heap_size) res.problems.push_back("the heap used all of its reservation");
    return res;
}

}  // namespace kx::bench
