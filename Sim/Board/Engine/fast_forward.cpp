// Fast-forward through identical idle polls.
//
// While it waits for data the firmware calls its polling function without
// pause; each call selects a register bank and reads a status register over
// SPI, and nothing else changes. The board watches the entry of that
// function. At each entry it captures the machine state apart from time: the
// core registers (with the FP registers, xPSR, the masks and CONTROL), the
// RAM whose stores take the fast path (the rest of RAM changes only by a
// counted store or a write of the board's own, and those counts are part of
// the state), every peripheral's register file and the state its model
// declared (Engine/model_state.h: stamps relative to now, running counts
// left out), and the board's own state that steers the next blocks. It also records what the call did on the bus: the
// chip-select edges, the SPI bytes with their MISO, the pin events, each at
// its cycle offset from the entry, and what the call cost (instructions,
// blocks, peripheral accesses, skipped waits).
//
// When the state at an entry equals the state at the previous entry (or the
// state where the call last replayed started), the call in between took no
// exception, slow block, report or probe, touched no peripheral but SPI1 and
// the GPIO ports, and did on the bus exactly what the call before it did (or
// the call last replayed), then the next call starts from that state and gets
// the same answers as long as nothing but time moves: no timer event
// (SysTick, the end of the run, an RCC event), and no event inside the sensor
// (its next sample, the end of a reset). Up to the first of those, K whole
// calls are exact repeats. They are replayed: their bus events go, at their
// own times, through the sensor model and every listener (frame log, trace,
// batch watcher) exactly as the SPI and GPIO models would have sent them, the
// sensor's answers are checked against the recorded ones, and time and the
// counters move on by K times the call's cost. The core then runs the entry
// block as it would have K calls later, in the same state.
//
// A tick breaks that: the call it lands in runs, and the next one starts with
// the tick count and the exception frame below SP in RAM where no earlier
// entry had them. So the board learns, once for each state the calls repeat
// in, which RAM the call reads before writing it (its inputs) and what it
// writes: when a call first repeats, the next one runs with memory hooks on
// all of RAM (hooks are woven in at translation, so the translations are
// dropped as the hooks come and again as they go, the entry waiting outside
// the emulator). That call's footprint stands for every later call from an
// entry whose registers and models equal the learned state and whose RAM
// holds the learned inputs, whatever else RAM holds: it did what the learned
// call did, and left its writes and its inputs as they were, so the calls
// after it repeat too. Such an entry, after a call that did on the bus what
// the footprint's call and the call last replayed did (so the sensor is where
// it was), replays the footprint's call up to the next event, its writes put
// in RAM first. A poll that reads the tick count keeps running after every
// tick: its inputs moved. While a page of RAM holds code the footprints are
// not used (fetches are inputs the hooks do not see), and flash that changes
// drops them.
//
// A sample breaks it too: the call it comes in reads the new status bit and
// does more on the bus. That call is learned as well (watched across the
// sample) and kept apart from the repeating call of its state: nothing but
// the sensor itself can say which of them comes next. Where the next call
// would meet the sensor's event, the learned calls of the state whose inputs
// RAM holds are tried on the sensor at their own times, its logs off and its
// state put back after, and the first it answers as recorded is replayed
// once, the sensor meeting its event in it as in the call; the replays go
// on from there on the sensor's word on the repeating call.
//
// A sensor answer that differs from the recorded one would mean the reasoning
// above missed an input: the run stops with a report saying so.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "board.h"
#include "Core/exceptions.h"
#include "Engine/board_internal.h"
#include "Engine/fast_ram.h"
#include "Engine/fast_forward.h"
#include "Stm32f303/gpio.h"
#include "spi_device.h"
#include "Stm32f303/spi.h"
#include "Core/systick.h"

namespace kx::board {

using detail::check;

void Board::set_fast_forward_entry(uint32_t address) {
    ff_entry_ = address & ~1u;
    // Refuses (throws) a board with a model whose state is not declared.
    if (!ff_ && options_.fast_forward) ff_ = std::make_unique<FastForward>(peripherals_);
}

void Board::fast_forward_at_entry() {
    FastForward& f = *ff_;
    ++stats_.polls_run;
    // The device on SPI1 says until when its answers depend on the bus alone.
    auto sensor_event = [&]() -> uint64_t { return sensor_ ? sensor_->next_event_ns() : kx::sim::kNoEvent; };
    const uint64_t q = clock_.q();
    // The call that ends here.
    if (f.recording) {
        const FastForward::Mark& m = f.mark;
        FastForward::Call& c = f.current;
        const bool bus_whole = !f.spoiled && reports_made_ == m.reports && probe_calls_ == m.probes &&
                               spi_configs_ == m.configs && q > m.q;
        const bool core_whole = stats_.slow_blocks == m.slow_blocks && stats_.exceptions_taken == m.exceptions &&
                                stats_.wfi_sleeps == m.wfi && other_accesses_ == m.other_accesses &&
                                ((q - m.q) % VirtualClock::kOne) == 0;
        const bool met_event = sensor_event() != m.sensor_event;
        c.bus_known = bus_whole && !met_event;
        c.valid = c.bus_known && core_whole;
        c.across_event = bus_whole && core_whole && met_event;
        c.cycles = (q - m.q) >> VirtualClock::kFracBits;
        c.instructions = stats_.instructions - m.instructions;
        c.blocks = stats_.blocks - m.blocks;
        c.accesses = stats_.mmio_accesses - m.accesses;
        c.poll_warps = stats_.poll_warps - m.poll_warps;
        c.cycles_warped = stats_.cycles_warped - m.cycles_warped;
        f.models.counts(f.counts_now);
        c.counts.resize(f.counts_now.size());
        for (size_t i = 0; i < c.counts.size(); ++i) c.counts[i] = f.counts_now[i] - m.counts[i];
        f.recording = false;
    } else {
        f.current.valid = false;
        f.current.bus_known = false;
        f.current.across_event = false;
    }

    // The state here, captured at every entry: after a call that cannot
    // stand for a replay (a tick or an exception in it) the next call may
    // already repeat the call last replayed, and then the entry after it can
    // replay at once.
    FastForward::State& s = f.now;
    s.regs.read(uc_);
    // In a block hook Unicorn's PC is where it last synchronised it (in a
    // block before this one, or this one after a stop here): the entry's
    // own address stands for it.
    s.regs.core[ff_detail::kPcIndex] = ff_entry_;
    s.models.clear();
    f.models.capture(s.models, clock_.cycles(), stats_.mmio_accesses);
    const uint64_t flags = (uint64_t{cs_selected_} << 0) | (uint64_t{check_once_} << 1) |
                           (uint64_t{stop_requested_} << 2) | (uint64_t{pending_fault_.set} << 3) |
                           (uint64_t{trap_resync_} << 4) |
                           (uint64_t{next_event_q_ == timed_event_q_} << 6);
    s.models.push_back(flags);
    s.models.push_back(static_cast<uint64_t>(exceptions_->highest_pending()));
    s.models.push_back(static_cast<uint64_t>(exceptions_->current()));
    s.models.push_back(prev_block_pc_);
    s.models.push_back(loop_pc_);
    s.models.push_back(loop_count_);
    s.models.push_back(stats_.mmio_accesses - loop_mmio_seq_);
    s.models.push_back(loop_checked_pc_);
    s.slow_stores = fast_ram_slow_stores();
    s.board_writes = direct_ram_writes_;
    s.valid = true;
    // The footprint of a call: the hooks came at this entry (the call from
    // here is watched), or went at this one (the watched call ends here).
    FastForward::Learning& learn = f.learning;
    if (learn.noting) {
        // The call that ended here met the device's event unwatched: its
        // blocks join those dropped when such a call is watched.
        learn.noting = false;
        ff_learn_blocks_ = false;
        if (f.current.across_event) learn.across_cycles = f.current.cycles;
        if (!learn.too_many) {
            learn.across_blocks.insert(learn.across_blocks.end(), learn.blocks.begin(), learn.blocks.end());
            std::ranges::sort(learn.across_blocks);
            learn.across_blocks.erase(std::unique(learn.across_blocks.begin(), learn.across_blocks.end()),
                                      learn.across_blocks.end());
        }
        learn.blocks.clear();
        learn.too_many = false;
    }
    bool watched = false;
    if (learn.phase == FastForward::Learn::Armed) {
        learn.state = s;
        learn.ram_blocks = ram_blocks_run_;
        learn.phase = FastForward::Learn::On;
        watched = true;
    } else if (learn.phase == FastForward::Learn::Done) {
        learn.phase = FastForward::Learn::Purge;
        f.take_footprint(*this, s);
    }
    const bool learning = learn.phase != FastForward::Learn::Off && learn.phase != FastForward::Learn::Purge;
    // The RAM compared: where stores go uncounted (all of it without the
    // fast path).
    const bool counted = fast_ram_stores();
    const size_t sram_size = counted ? fast_ram_covered_end(SRAM_BASE, sram_mem_.size) - SRAM_BASE : sram_mem_.size;
    const size_t ccm_size = counted ? fast_ram_covered_end(CCMSRAM_BASE, ccm_mem_.size) - CCMSRAM_BASE : ccm_mem_.size;

    // RAM is compared only when everything else says this call repeats the
    // last one (most entries are decided before that, by an exception or a
    // tick in the call): then the kept copies end up holding RAM as it is at
    // this entry, for the next entry's comparison; otherwise they are
    // dropped.
    const bool quiet = (q % VirtualClock::kOne) == 0 && exceptions_->highest_pending() == 0 && !check_once_ &&
                       !stop_requested_ && !pending_fault_.set && next_event_q_ == timed_event_q_;
    const bool repeats_replayed = f.current.same_as(f.replayed);
    const bool rest_same = quiet && (repeats_replayed || f.current.same_as(f.last)) && s == f.prev;
    bool repeat = false;
    if (rest_same) {
        const bool sram_same = f.sram.compare_and_keep(sram_mem_.data, sram_size);
        const bool ccm_same = f.ccm.compare_and_keep(ccm_mem_.data, ccm_size);
        repeat = sram_same && ccm_same;
        // A new start state of the replayed call: kept, for the entries
        // after the next disturbance (the RAM kept here is RAM now).
        if (repeat) f.start.take(s, f.sram, f.ccm);
    } else {
        f.sram.forget();
        f.ccm.forget();
    }
    // After a disturbance that left nothing behind (a sample the call that
    // saw it has dealt with), the machine is back in the start state of the
    // call last replayed, which the call before this entry repeated: the
    // replay can go on from here.
    bool from_start = false;
    if (!repeat && quiet && repeats_replayed && f.start.same_as(s, sram_mem_.data, sram_size, ccm_mem_.data, ccm_size)) {
        repeat = true;
        from_start = true;
    }
    // After a tick (or any disturbance whose traces lie only where a learned
    // call does not read: the tick count, the exception frame below SP), an
    // entry in the state of a learned call, whose call before it did on the
    // bus what that one did (the sensor is where it was then), replays it.
    const FastForward::Footprint* footprint = nullptr;
    if (!repeat && quiet && !learning && f.current.bus_known) {
        footprint = f.footprint_of(*this, s, &f.current);
        repeat = footprint != nullptr;
    }
    // After a sample the call that read it is no such call: it got another
    // answer. The device itself may then say where it stands: an entry in a
    // learned call's state repeats that call when the device would answer
    // its traffic as recorded and be left by it as it was.
    bool device_said = false;  // the device said the replayed call's traffic repeats
    if (!repeat && quiet && !learning) {
        const FastForward::Footprint* learned = f.footprint_of(*this, s, nullptr);
        if (learned && f.device_repeats(*this, learned->call)) {
            footprint = learned;
            repeat = device_said = true;
        }
    }
    if (repeat && watched) {
        repeat = false;  // the call from here runs, watched
    } else if (repeat && !footprint && !learning && ram_code_pages_ == 0 &&
               !f.footprint_of(*this, s, nullptr)) {
        // A call that repeats and whose footprint is not known: the next
        // one runs watched (its replays come after it), so that later entries
        // in its state replay whatever a tick left in RAM.
        if (f.learning_chance()) {
            learn.phase = FastForward::Learn::Wanted;
            ff_note_blocks_from({});
            repeat = false;
        }
    }
    // Replays k calls of c from here (a footprint's: its writes go to RAM;
    // told: the device said its traffic repeats).
    const auto replay = [&](const FastForward::Call& c, const FastForward::Footprint* fp, uint64_t k,
                            bool told) {
        const uint64_t q0 = clock_.q();
        const uint64_t dq = c.cycles << VirtualClock::kFracBits;
        // The RAM as the call leaves it (the kept copies, where held,
        // with it).
        if (fp && k != 0) {
            f.footprint_used = true;
            for (const FastForward::Footprint::Span& w : fp->writes) {
                std::memcpy(host_pointer(w.address, w.bytes.size()), w.bytes.data(), w.bytes.size());
                f.sram.wrote(uint64_t{w.address} - SRAM_BASE, w.bytes.data(), w.bytes.size());
                f.ccm.wrote(uint64_t{w.address} - CCMSRAM_BASE, w.bytes.data(), w.bytes.size());
            }
        }
        // A device that says the call's traffic repeats, and that one
        // repetition of it changed only its counts, counts the calls after
        // that one instead of taking their bytes (the answers are the
        // recorded ones: it said so).
        size_t last_word = c.events.size();  // the call's last event the device takes
        for (size_t n = 0; n < c.events.size(); ++n)
            if (c.events[n].kind != FastForward::Event::Kind::Pin) last_word = n;
        const bool may_count =
            sensor_ && k > 1 && last_word < c.events.size() && (told || f.device_repeats(*this, c));
        if (may_count) sensor_->repetition_starts();
        bool counting = false;
        uint64_t counted_calls = 0, counted_until = 0;  // whole calls not handed over, and their last word's time
        // What n calls of c cost and add to the models, counted as run.
        const auto count_calls = [&](uint64_t n) {
            stats_.instructions += n * c.instructions;
            stats_.instructions_not_run += n * c.instructions;
            stats_.blocks += n * c.blocks;
            stats_.mmio_accesses += n * c.accesses;
            loop_mmio_seq_ += n * c.accesses;
            stats_.poll_warps += n * c.poll_warps;
            stats_.cycles_warped += n * c.cycles_warped;
            f.models.replayed(c.cycles, c.accesses, c.counts, n);
            stats_.iterations_replayed += n;
        };
        for (uint64_t i = 0; i < k && !stopped_; ++i) {
            const uint64_t base = q0 + i * dq;
            const uint64_t base_cycle = base >> VirtualClock::kFracBits;
            for (const FastForward::Event& e : c.events) {
                const uint64_t at = clock_.q_at_cycle(base_cycle + e.offset);
                clock_.warp_to(at);
                switch (e.kind) {
                    case FastForward::Event::Kind::ChipSelect: {
                        cs_selected_ = e.selected;
                        const uint64_t t = clock_.ns_at(at);
                        if (sensor_ && !counting) wire_.chip_select(*sensor_, e.selected, t);
                        const ChipSelectEdge edge{t, e.selected};
                        for (BoardListener* l : audience()) l->on_chip_select(edge);
                        break;
                    }
                    case FastForward::Event::Kind::Byte: {
                        const uint64_t t = clock_.ns_at(at);
                        const uint8_t miso =
                            counting ? e.miso : sensor_ ? wire_.exchange(*sensor_, e.mosi, e.bus, t) : 0;
                        const SpiByte b{t, e.mosi, miso};
                        for (BoardListener* l : audience()) l->on_spi_byte(b, e.bus);
                        if (miso != e.miso) {
                            char buf[200];
                            (void)std::snprintf(buf, sizeof buf,
                                          "fast-forward: the sensor answered 0x%02x to 0x%02x where the "
                                          "repeated call had 0x%02x (a board fault; run with "
                                          "--no-fast-forward)",
                                          miso, e.mosi, e.miso);
                            report(Category::Fidelity, buf);
                            stop_now(StopInfo::Reason::EmulatorError, buf, ff_entry_);
                        }
                        break;
                    }
                    case FastForward::Event::Kind::Pin: {
                        // Pins go to the listeners alone (no call is recorded
                        // while one replays).
                        const std::span<BoardListener* const> hear = pin_audience();
                        if (hear.empty()) break;
                        PinEvent p = e.pin;
                        p.t_ns = clock_.ns_at(at);
                        for (BoardListener* l : hear) l->on_pin(p);
                        break;
                    }
                }
                if (stopped_) break;
            }
            if (stopped_) break;
            count_calls(1);
            clock_.warp_to(base + dq);
            if (counting) {
                ++counted_calls;
                counted_until = clock_.ns_at(clock_.q_at_cycle(base_cycle + c.events[last_word].offset));
            } else if (may_count && i == 0) {
                counting = sensor_->repetition_counts_only();
                // The calls counted are known ahead, every event with its
                // recorded answer: the listeners take them at once (with
                // one that hears pins they come one by one, in order).
                if (counting && k > 1 && pin_audience().empty()) {
                    const uint64_t n = k - 1;
                    const RepeatedTraffic traffic{c.events, n, (base + dq) >> VirtualClock::kFracBits, c.cycles,
                                                  &clock_};
                    for (BoardListener* l : audience()) l->on_repeated_traffic(traffic);
                    for (const FastForward::Event& e : c.events)
                        if (e.kind == FastForward::Event::Kind::ChipSelect) cs_selected_ = e.selected;
                    count_calls(n);
                    counted_calls = n;
                    counted_until = traffic.ns(n - 1, c.events[last_word]);
                    clock_.warp_to(q0 + k * dq);
                    break;
                }
            }
        }
        // Only a wrong answer stops a replay midway, and a counted call has
        // the recorded ones: the calls counted are whole.
        if (counting && counted_calls != 0) sensor_->count_repetitions(counted_calls, counted_until);
    };
    // The whole calls of c that end before the next event from here. When
    // the call the device's event comes in is to be watched, one fewer: the
    // last of them runs, the hooks armed at its end (Learning::across), and
    // the watched call ends before the next timed event if it lasts as long
    // as the one noted.
    const auto calls_to_replay = [&](const FastForward::Call& c) -> uint64_t {
        const uint64_t at = clock_.q();
        const uint64_t bound = ff_bound();
        const uint64_t dq = c.cycles << VirtualClock::kFracBits;
        const uint64_t k = bound > at ? (bound - at - 1) / dq : 0;
        if (!learn.across || k == 0 || learn.phase != FastForward::Learn::Off || ram_code_pages_ != 0 ||
            bound == timed_event_q_ || learn.across_cycles == 0 ||
            at + k * dq + (learn.across_cycles << VirtualClock::kFracBits) >= timed_event_q_ ||
            !learn.across_state.same_but_ram(s)) {
            return k;
        }
        learn.across = false;
        learn.phase = FastForward::Learn::Wanted;
        ff_note_blocks_from(learn.across_blocks);
        return k - 1;
    };
    if (repeat) {
        // Calls until the first event; each must end before it.
        const FastForward::Call& c = footprint ? footprint->call : f.current;
        f.replayed = c;
        replay(c, footprint, calls_to_replay(c), device_said);
        if (stopped_) return;
        // The state is the one captured here; the next call runs for real and
        // is compared with this one.
        if (from_start) {
            std::swap(f.prev, f.now);
            std::swap(f.last, f.current);
        } else if (footprint) {
            std::swap(f.prev, f.now);
            f.last = footprint->call;
        }
    } else {
        std::swap(f.prev, f.now);
        std::swap(f.last, f.current);
    }
    // Where the next call would meet the device's event (a sample), or
    // comes after one that did, nothing above says what the device answers.
    // It is tried: of the learned calls of this state, the one whose bytes
    // it answers as recorded, at their own times, is replayed once, its
    // bytes handed to the device for real (the device meets its event in
    // it as in the call it stands for). From there the device's word on
    // the repeating call goes on as above, up to the next event. Every call
    // still ends before the next timed event. A call that no learned call
    // stands for runs, and the call the event comes in is learned.
    if (!watched && quiet && !learning && learn.phase != FastForward::Learn::Wanted && sensor_) {
        bool after_event = false;
        for (;;) {
            const uint64_t se = sensor_event();
            if (!after_event && (se == kx::sim::kNoEvent || clock_.q_at_ns(se) >= timed_event_q_)) break;
            const FastForward::Footprint* tried = f.tried_footprint(*this, s, clock_.q(), timed_event_q_, after_event);
            if (!tried) {
                // The call from here meets the event and runs. In a learned
                // state where no call that met it is learned, its blocks are
                // noted and the next such call is watched (one learned that
                // ends after the tick or finds the FIFO full is not learned
                // again).
                if (!after_event && !f.untried && learn.phase == FastForward::Learn::Off && ram_code_pages_ == 0 &&
                    f.footprint_of(*this, s, nullptr) && !f.across_footprint_of(*this, s)) {
                    if (learn.across || f.learning_chance()) {
                        learn.across = true;
                        learn.across_state = s;  // the latest such state
                        learn.noting = true;
                        ff_note_blocks_from({});
                    }
                }
                break;
            }
            ++stats_.polls_tried;
            replay(tried->call, tried, 1, false);
            if (stopped_) return;
            after_event = sensor_event() != se;
            // The device met its event in the call (or may have): no call
            // after it is a repeat of it.
            f.replayed = tried->call;
            f.replayed.valid = f.replayed.bus_known = false;
            f.last = f.replayed;
            const FastForward::Footprint* learned = f.footprint_of(*this, s, nullptr);
            if (!learned || !f.device_repeats(*this, learned->call)) continue;
            const uint64_t k = calls_to_replay(learned->call);
            if (k == 0) {
                if (learn.phase == FastForward::Learn::Wanted) break;
                continue;
            }
            f.replayed = learned->call;
            f.last = learned->call;
            replay(learned->call, learned, k, true);
            if (stopped_) return;
            after_event = false;
            if (learn.phase == FastForward::Learn::Wanted) break;
        }
    }

    // Record the call that starts here.
    f.recording = true;
    f.spoiled = false;
    f.current.events.clear();
    FastForward::Mark& m = f.mark;
    m.q = clock_.q();
    m.instructions = stats_.instructions;
    m.blocks = stats_.blocks;
    m.slow_blocks = stats_.slow_blocks;
    m.accesses = stats_.mmio_accesses;
    m.poll_warps = stats_.poll_warps;
    m.cycles_warped = stats_.cycles_warped;
    m.exceptions = stats_.exceptions_taken;
    m.wfi = stats_.wfi_sleeps;
    f.models.counts(m.counts);
    m.reports = reports_made_;
    m.probes = probe_calls_;
    m.other_accesses = other_accesses_;
    m.configs = spi_configs_;
    m.sensor_event = sensor_event();
}

bool Board::ff_recording() const { return ff_ && ff_->recording; }

bool Board::FastForward::device_repeats(const Board& b, const Call& call) {
    if (!b.sensor_) return false;
    traffic.clear();
    for (const Event& e : call.events) {
        switch (e.kind) {
            case Event::Kind::ChipSelect:
                traffic.push_back({e.selected ? kx::sim::SpiTraffic::Kind::Select : kx::sim::SpiTraffic::Kind::Release});
                break;
            case Event::Kind::Byte:
                // The device's own bytes only where the wire changes none.
                if (!b.wire_.transparent(e.bus)) return false;
                traffic.push_back({kx::sim::SpiTraffic::Kind::Byte, e.mosi, e.miso});
                break;
            case Event::Kind::Pin:
                break;
        }
    }
    return b.sensor_->repeats(traffic);
}

uint64_t Board::ff_bound() const {
    uint64_t bound = timed_event_q_;
    const uint64_t se = sensor_ ? sensor_->next_event_ns() : kx::sim::kNoEvent;
    if (se != kx::sim::kNoEvent) bound = std::min(bound, clock_.q_at_ns(se));
    return bound;
}

bool Board::FastForward::inputs_held(const Board& b, const Footprint& fp) {
    return std::ranges::all_of(fp.reads, [&](const Footprint::Span& r) {
        return std::memcmp(b.host_pointer(r.address, r.bytes.size()), r.bytes.data(), r.bytes.size()) == 0;
    });
}

const Board::FastForward::Footprint* Board::FastForward::footprint_of(const Board& b, const State& s,
                                                                       const Call* before) const {
    if (b.ram_code_pages_ != 0) return nullptr;  // code in RAM: fetches are inputs too
    // The inputs first: a few bytes, and where footprints of one state
    // differ (a count the call reads).
    // The latest first.
    for (size_t i = footprints.size(); i-- > 0;) {
        const Footprint& fp = footprints[i];
        if (!fp.call.valid || !inputs_held(b, fp) || !fp.state.same_but_ram(s)) continue;
        if (before && !(before->same_bus_as(fp.call) && replayed.same_bus_as(fp.call))) continue;
        return &fp;
    }
    return nullptr;
}

bool Board::FastForward::across_footprint_of(const Board& b, const State& s) const {
    return std::ranges::any_of(footprints, [&](const Footprint& fp) {
        return fp.call.across_event && fp.state.same_but_ram(s) && inputs_held(b, fp);
    });
}

const Board::FastForward::Footprint* Board::FastForward::tried_footprint(Board& b, const State& s, uint64_t q,
                                                                          uint64_t bound, bool after_event) {
    if (b.ram_code_pages_ != 0 || !b.sensor_) return nullptr;
    const uint64_t se = b.sensor_->next_event_ns();
    const uint64_t se_q = se == kx::sim::kNoEvent ? ~uint64_t{0} : b.clock_.q_at_ns(se);
    for (size_t i = footprints.size(); i-- > 0;) {
        const Footprint& fp = footprints[i];
        const uint64_t end = q + (fp.call.cycles << VirtualClock::kFracBits);
        if (fp.call.cycles == 0 || end >= bound || (!after_event && end <= se_q)) continue;
        if (!inputs_held(b, fp) || !fp.state.same_but_ram(s)) continue;
        const std::optional<bool> answers = device_answers(b, fp.call, q);
        if (!answers) {
            untried = true;
            return nullptr;
        }
        if (*answers) return &fp;
        ++b.stats_.tries_refused;
    }
    return nullptr;
}

std::optional<bool> Board::FastForward::device_answers(Board& b, const Call& c, uint64_t q) {
    kx::sim::SpiDevice* device = b.sensor_;
    if (!device) return std::nullopt;
    // A mark where the device keeps one, its saved state otherwise.
    const bool marked = device->mark_state();
    device_saved.clear();
    if (!marked && !device->save_state(device_saved)) return std::nullopt;
    kx::sim::SpiWire wire = b.wire_;  // the wire's own state stays too
    device->keep_logs(false);
    const uint64_t base_cycle = q >> VirtualClock::kFracBits;
    bool same = true;
    for (const Event& e : c.events) {
        if (e.kind == Event::Kind::Pin) continue;
        const uint64_t t = b.clock_.ns_at(b.clock_.q_at_cycle(base_cycle + e.offset));
        if (e.kind == Event::Kind::ChipSelect) {
            wire.chip_select(*device, e.selected, t);
        } else if (wire.exchange(*device, e.mosi, e.bus, t) != e.miso) {
            same = false;
            break;
        }
    }
    if (marked) {
        device->back_to_mark();
    } else {
        device->restore_state(device_saved);
    }
    device->keep_logs(!b.muted_);
    return same;
}

void Board::FastForward::take_footprint(Board& b, const State& s) {
    Learning& l = learning;
    // A whole call on the fast path, from flash, that left the state as it
    // found it.
    bool usable = (current.valid || current.across_event) && s == l.state && b.ram_blocks_run_ == l.ram_blocks &&
                  b.ram_code_pages_ == 0 && !l.other_blocks;
    Footprint fp;
    fp.state = l.state;
    fp.call = current;
    const size_t sram_size = b.sram_mem_.size;
    auto add = [](std::vector<Footprint::Span>& spans, uint32_t address, uint8_t byte) {
        if (spans.empty() || spans.back().address + spans.back().bytes.size() != address) {
            spans.push_back({address, {}});
        }
        spans.back().bytes.push_back(byte);
    };
    for (size_t at = 0; at < l.marks.size(); ++at) {
        const uint8_t seen = l.marks[at];
        if (seen == 0) continue;
        l.marks[at] = 0;
        const uint32_t address = at < sram_size ? SRAM_BASE + static_cast<uint32_t>(at)
                                                : CCMSRAM_BASE + static_cast<uint32_t>(at - sram_size);
        const uint8_t left = *b.host_pointer(address, 1);
        if (seen & Learning::kRead) {
            // An input the call changed: the call after it starts elsewhere.
            if (left != l.found[at]) usable = false;
            add(fp.reads, address, l.found[at]);
        }
        if (seen & Learning::kWritten) add(fp.writes, address, left);
    }
    if (!usable) return;
    // A call known already is not kept twice: one learned again, or one
    // the device's event came in after its answers, which did what the
    // repeating call does (that one is tried too).
    const bool known = std::ranges::any_of(footprints, [&](const Footprint& o) {
        return o.state.same_but_ram(fp.state) && o.call.same_course(fp.call) && o.reads == fp.reads &&
               o.writes == fp.writes && (o.call.valid || !fp.call.valid);
    });
    if (known) return;
    if (footprints.size() == kFootprints) footprints.erase(footprints.begin());
    footprints.push_back(std::move(fp));
}

void Board::FastForward::on_learned_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                                           void* user) {
    Board& b = *static_cast<Board*>(user);
    Learning& l = b.ff_->learning;
    if (l.phase != Learn::On) return;
    for (uint64_t a = address; a < address + static_cast<uint64_t>(size); ++a) {
        size_t at = 0;
        if (a - SRAM_BASE < b.sram_mem_.size) {
            at = a - SRAM_BASE;
        } else if (a - CCMSRAM_BASE < b.ccm_mem_.size) {
            at = b.sram_mem_.size + (a - CCMSRAM_BASE);
        } else {
            continue;
        }
        if (type == UC_MEM_WRITE) {
            l.marks[at] |= Learning::kWritten;
        } else if (l.marks[at] == 0) {
            // Read before any write: an input, with the value it had at the entry.
            l.marks[at] = Learning::kRead;
            l.found[at] = *b.host_pointer(static_cast<uint32_t>(a), 1);
        }
    }
}

bool Board::ff_learning_turn() {
    const FastForward::Learn p = ff_->learning.phase;
    return p == FastForward::Learn::Wanted || p == FastForward::Learn::On || p == FastForward::Learn::Purge;
}

void Board::ff_note_blocks_from(std::vector<std::pair<uint32_t, uint32_t>> blocks) {
    FastForward::Learning& learn = ff_->learning;
    learn.blocks = std::move(blocks);
    learn.blocks.emplace_back(ff_entry_, block_size_);
    learn.too_many = false;
    ff_learn_blocks_ = true;
}

void Board::ff_note_block(uint32_t address, uint32_t size) {
    FastForward::Learning& l = ff_->learning;
    l.blocks.emplace_back(address, size);
    if (l.blocks.size() > FastForward::Learning::kMaxBlocks) {
        l.too_many = true;
        l.blocks.clear();
        ff_learn_blocks_ = false;
    }
}

void Board::ff_sync_learning() {
    ff_learn_resync_ = false;
    if (!ff_) return;
    FastForward::Learning& l = ff_->learning;
    using Block = std::pair<uint32_t, uint32_t>;
    const auto sorted = [](std::vector<Block>& v) {
        std::ranges::sort(v);
        v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    // The blocks noted, or all of them when there were too many to note.
    const auto drop = [&](const std::vector<Block>& v) {
        if (l.too_many) {
            for (const HostBuffer* m : {&flash_mem_, &sram_mem_, &ccm_mem_}) {
                uc_ctl_remove_cache(uc_, m->base, uint64_t{m->base} + m->size);
            }
            uc_ctl_remove_cache(uc_, 0, FLASH_SIZE);
            return;
        }
        for (const auto& [at, size] : v) uc_ctl_remove_cache(uc_, at, uint64_t{at} + (size ? size : 2));
    };
    switch (l.phase) {
        case FastForward::Learn::Wanted:
            if (l.marks.empty()) {
                l.marks.assign(sram_mem_.size + ccm_mem_.size, 0);
                l.found.assign(sram_mem_.size + ccm_mem_.size, 0);
            }
            for (const HostBuffer* m : {&sram_mem_, &ccm_mem_}) {
                uc_hook h = 0;
                check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                                  reinterpret_cast<void*>(&FastForward::on_learned_access), this, m->base,
                                  uint64_t{m->base} + m->size - 1),
                      "add the RAM hooks of a watched call");
                l.hooks.push_back(h);
            }
            l.dropped = std::move(l.blocks);
            l.blocks.clear();
            sorted(l.dropped);
            drop(l.dropped);
            l.all_dropped = l.too_many;
            l.too_many = false;
            ff_learn_blocks_ = true;  // from here on, for the purge
            l.other_blocks = false;
            l.phase = FastForward::Learn::Armed;
            break;
        case FastForward::Learn::On:
            for (uc_hook h : l.hooks) uc_hook_del(uc_, h);
            l.hooks.clear();
            l.other_blocks = !l.all_dropped && (l.too_many || !std::ranges::all_of(l.blocks, [&](const Block& b) {
                                                   return std::ranges::binary_search(l.dropped, b);
                                               }));
            l.phase = FastForward::Learn::Done;
            break;
        case FastForward::Learn::Purge:
            l.blocks.insert(l.blocks.end(), l.dropped.begin(), l.dropped.end());
            sorted(l.blocks);
            drop(l.blocks);
            l.blocks.clear();
            l.dropped.clear();
            l.too_many = false;
            ff_learn_blocks_ = false;
            l.phase = FastForward::Learn::Off;
            break;
        default:
            break;
    }
}

void Board::ff_restart() {
    if (!ff_) return;
    FastForward::Learning& l = ff_->learning;
    if (l.phase != FastForward::Learn::Off || !l.hooks.empty()) {
        for (uc_hook h : l.hooks) uc_hook_del(uc_, h);
        // Code translated while a call was watched carries the hooks (or
        // the slow path they leave): none of it stays.
        for (const HostBuffer* m : {&flash_mem_, &sram_mem_, &ccm_mem_}) {
            uc_ctl_remove_cache(uc_, m->base, uint64_t{m->base} + m->size);
        }
        uc_ctl_remove_cache(uc_, 0, FLASH_SIZE);
    }
    ff_learn_blocks_ = false;
    ff_learn_resync_ = false;
    ff_ = std::make_unique<FastForward>(peripherals_);
}

void Board::ff_forget_footprints() {
    if (!ff_) return;
    ff_->footprints.clear();
    ff_->learning.across_blocks.clear();  // the code they were
    ff_->spoiled = true;  // a call watched across the change is no footprint either
}

void Board::ff_record_chip_select(bool selected) {
    FastForward& f = *ff_;
    FastForward::Event e;
    e.kind = FastForward::Event::Kind::ChipSelect;
    if (clock_.q() % VirtualClock::kOne) f.spoiled = true;
    e.offset = clock_.cycles() - (f.mark.q >> VirtualClock::kFracBits);
    e.selected = selected;
    f.current.events.push_back(e);
}

void Board::ff_record_byte(uint64_t start_cycle, uint8_t mosi, uint8_t miso, const BusTiming& bus,
                           bool routed) {
    FastForward& f = *ff_;
    // A wire that changes bits carries state from byte to byte (and draws
    // read errors): such a call is not a repeat of the one before.
    if (!routed || !wire_.transparent(bus)) f.spoiled = true;
    FastForward::Event e;
    e.kind = FastForward::Event::Kind::Byte;
    e.offset = start_cycle - (f.mark.q >> VirtualClock::kFracBits);
    e.mosi = mosi;
    e.miso = miso;
    e.bus = bus;
    f.current.events.push_back(e);
}

void Board::ff_record_pin(const PinEvent& p) {
    FastForward& f = *ff_;
    FastForward::Event e;
    e.kind = FastForward::Event::Kind::Pin;
    if (clock_.q() % VirtualClock::kOne || clock_.ns_at(clock_.q()) != p.t_ns) f.spoiled = true;
    e.offset = clock_.cycles() - (f.mark.q >> VirtualClock::kFracBits);
    e.pin = p;
    f.current.events.push_back(e);
}

}  // namespace kx::board
