/*
 * Reduces what one run recorded to averages and ratios. batch_cost averages the stretches between
 * consecutive marks, capture compares delivered packets with produced samples over whole FIFO
 * cycles, and detection_latency measures the delay from fill to burst. Each skips batches that
 * lack the marks it needs, so their batch counts can differ. Fill times have to be attributed
 * before detection_latency is called, or it finds nothing to measure.
 */
#include "figures.h"

#include <algorithm>

namespace kx::bench {

namespace {

// The burst's 4096 bytes hold 292 packets of 14 bytes and 8 bytes of a 293rd. batch_cost also
// finds the segment again by this text.
constexpr const char* kConversion = "conversion of 292 + 1 packets";

bool timed(const BatchTrace& b) {
    return b.poll.seen && b.overflow_read.seen && b.count_read.seen && b.burst_start.seen && b.burst_end.seen && b.conversion_start.seen &&
           b.conversion_end.seen && b.reset.seen;
}

}  // namespace

BatchCost batch_cost(const std::vector<BatchTrace>& batches) {
    struct Stretch {
        const char* name;
        Mark BatchTrace::*from;
        Mark BatchTrace::*to;
    };
    // Each stretch starts at the mark where the one before it ends, so the averages add up to the
    // total; a new stretch has to keep that chain unbroken.
    static const Stretch stretches[] = {
        {"status reads", &BatchTrace::poll, &BatchTrace::overflow_read},
        {"count reads", &BatchTrace::overflow_read, &BatchTrace::count_read},
        {"burst set-up (buffers, bank)", &BatchTrace::count_read, &BatchTrace::burst_start},
        {"4096-byte burst", &BatchTrace::burst_start, &BatchTrace::burst_end},
        {"burst return", &BatchTrace::burst_end, &BatchTrace::conversion_start},
        {kConversion, &BatchTrace::conversion_start, &BatchTrace::conversion_end},
        {"to the FIFO reset", &BatchTrace::conversion_end, &BatchTrace::reset},
    };
    BatchCost cost;
    for (const Stretch& s : stretches) cost.segments.push_back(Segment{s.name, 0, 0});
    cost.total.name = "poll to FIFO reset";
    for (const BatchTrace& b : batches) {
        // A fast-forwarded run leaves poll unseen, so no batch passes here and the averages stay
        // zero.
        if (!timed(b)) continue;
        ++cost.batches;
        for (size_t i = 0; i < std::size(stretches); ++i) {
            const Mark& from = b.*stretches[i].from;
            const Mark& to = b.*stretches[i].to;
            cost.segments[i].instructions += static_cast<double>(to.instructions - from.instructions);
            cost.segments[i].virtual_us += static_cast<double>(to.t_ns - from.t_ns) / 1e3;
        }
        cost.total.instructions += static_cast<double>(b.reset.instructions - b.poll.instructions);
        cost.total.virtual_us += static_cast<double>(b.reset.t_ns - b.poll.t_ns) / 1e3;
    }
    if (cost.batches != 0) {
        const double n = cost.batches;
        for (Segment& s : cost.segments) {
            s.instructions /= n;
            s.virtual_us /= n;
        }
        cost.total.instructions /= n;
        cost.total.virtual_us /= n;
        for (const Segment& s : cost.segments) {
            if (s.name == kConversion) {
                cost.conversion_instructions = s.instructions;
                cost.conversion_us = s.virtual_us;
            }
        }
    }
    return cost;
}

Capture capture(const FirmwareRun& run, const CaptureBound& bound) {
    Capture c;
    // With the default figures lost_samples() is about 11.07, so the bound is 292 / 304.07, about
    // 0.960.
    c.bound = bound.ratio();
    const auto& samples = run.samples();
    c.produced = samples.size();
    for (const BatchTrace& b : run.batches()) c.delivered += b.whole_packets;

    const auto& releases = run.fifo_releases();
    // The cycles that end inside the run: from a FIFO release through its
    // batch to the next release.
    const BatchTrace* first = nullptr;
    const BatchTrace* last = nullptr;
    for (const BatchTrace& b : run.batches()) {
        if (!b.burst_start.seen || releases.empty() || b.burst_start.t_ns < releases.front()) continue;
        // Releases at 10, 30 and 50 with bursts at 20, 40 and 60 give two cycles: 20 lies between
        // 10 and 30, 40 between 30 and 50, and 60 has no later release.
        const auto after = std::upper_bound(releases.begin(), releases.end(), b.burst_start.t_ns);
        if (after == releases.end()) break;  // its cycle has not ended
        if (!first) first = &b;
        last = &b;
        ++c.cycles;
        c.cycle_delivered += b.whole_packets;
    }
    if (!first) return c;
    // The step back stays in range because first was accepted only with a release at or before its
    // burst.
    const uint64_t from = *(std::upper_bound(releases.begin(), releases.end(), first->burst_start.t_ns) - 1);
    const uint64_t to = *std::upper_bound(releases.begin(), releases.end(), last->burst_start.t_ns);
    for (const auto& s : samples) {
        if (s.t_ns >= from && s.t_ns < to) ++c.cycle_produced;
    }
    c.window_s = static_cast<double>(to - from) / 1e9;
    if (c.cycle_produced != 0) c.ratio = static_cast<double>(c.cycle_delivered) / static_cast<double>(c.cycle_produced);
    c.vs_bound = c.ratio / c.bound;
    return c;
}

Latency detection_latency(const std::vector<BatchTrace>& batches) {
    Latency l;
    double sum = 0;
    for (const BatchTrace& b : batches) {
        // A fill_ns of 0 means no fill was attributed; the last test keeps the unsigned difference
        // below from wrapping.
        if (b.fill_ns == 0 || !b.burst_start.seen || b.burst_first_byte_ns < b.fill_ns) continue;
        const double us = static_cast<double>(b.burst_first_byte_ns - b.fill_ns) / 1e3;
        ++l.batches;
        sum += us;
        l.max_us = std::max(l.max_us, us);
    }
    if (l.batches != 0) l.mean_us = sum / l.batches;
    return l;
}

}  // namespace kx::bench
