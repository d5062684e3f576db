#include "vcd_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace kx::board {

namespace {

constexpr char kIds[] = {'c', 'k', 'o', 'i'};
constexpr const char* kNames[] = {"cs", "sck", "mosi", "miso"};

}  // namespace

VcdWriter::VcdWriter(std::ostream& out, TimeWindow window) : text_(out), window_(window) {
    if (window.to_ns < window.from_ns) throw std::invalid_argument("VCD window ends before it starts");
}

void VcdWriter::set(uint64_t t_ns, Line line, bool level) {
    if (finished_) return;
    if (t_ns < pending_t_) {
        ++out_of_order_;
        t_ns = pending_t_;
    }
    if (t_ns != pending_t_) {
        commit();
        pending_t_ = t_ns;
    }
    pending_ = static_cast<Levels>((pending_ & ~(1u << line)) | (unsigned{level} << line));
}

// Settles the levels of the pending instant: writes them if the instant lies in
// the window, and only keeps them (for the levels at the window's start) if it
// lies before.
void VcdWriter::commit() {
    const uint64_t t = pending_t_;
    if (t < window_.from_ns || t > window_.to_ns) {
        if (t < window_.from_ns) levels_ = pending_;
        pending_ = levels_;
        return;
    }
    if (!opened_) {
        if (t == window_.from_ns) levels_ = pending_;
        open(window_.from_ns);
        if (t == window_.from_ns) return;
    }
    if (pending_ == levels_) return;
    put_time(t);
    written_t_ = t;
    write_changes(pending_);
}

void VcdWriter::open(uint64_t t_ns) {
    text_.put(
        "$version korvex vboard $end\n"
        "$timescale 1ns $end\n"
        "$scope module spi $end\n");
    for (int line = 0; line < LineCount; ++line) {
        text_.put("$var wire 1 ");
        text_.put(kIds[line]);
        text_.put(' ');
        text_.put(kNames[line]);
        text_.put(" $end\n");
    }
    text_.put(
        "$upscope $end\n"
        "$enddefinitions $end\n");
    put_time(t_ns);
    text_.put("$dumpvars\n");
    for (int line = 0; line < LineCount; ++line) put_level(level_of(levels_, line), line);
    text_.put("$end\n");
    opened_ = true;
    written_t_ = t_ns;
}

void VcdWriter::write_changes(Levels next) {
    for (int line = 0; line < LineCount; ++line)
        if (level_of(next, line) != level_of(levels_, line)) put_level(level_of(next, line), line);
    levels_ = next;
}

void VcdWriter::put_time(uint64_t t_ns) {
    text_.put('#');
    time_text_.put(text_, t_ns);
    text_.put('\n');
}

void VcdWriter::put_level(bool level, int line) {
    char* change = text_.room(3);
    change[0] = level ? '1' : '0';
    change[1] = kIds[line];
    change[2] = '\n';
    text_.wrote(3);
}

void VcdWriter::configure(uint64_t t_ns, const BusTiming& timing) { set(t_ns, Sck, timing.cpol); }

void VcdWriter::chip_select(const ChipSelectEdge& edge) { set(edge.t_ns, Cs, !edge.selected); }

void VcdWriter::byte(const SpiByte& b, const BusTiming& timing) {
    if (timing.bit_rate_hz == 0) throw std::invalid_argument("SPI byte with a bit rate of 0");
    if (timing.bits == 0 || timing.bits > 8) throw std::invalid_argument("SPI frame size must be 1 to 8 bits");

    if (finished_) return;  // the trace ended before the run

    // Every byte at one bit rate has the same edge offsets from its start:
    // worked out once per rate rather than with two divisions per edge.
    if (timing.bit_rate_hz != offsets_rate_) {
        offsets_rate_ = timing.bit_rate_hz;
        for (uint64_t k = 0; k < half_bit_offsets_.size(); ++k)
            half_bit_offsets_[k] = k * 1'000'000'000ULL / (2 * uint64_t{offsets_rate_});
    }
    const auto half_bit = [&](uint64_t k) { return b.start_ns + half_bit_offsets_[k]; };
    const unsigned n = timing.bits;
    const auto bit = [&](uint8_t value, unsigned i) {
        const unsigned pos = timing.lsb_first ? i : n - 1 - i;
        return ((value >> pos) & 1U) != 0;
    };
    const bool idle = timing.cpol;
    const uint64_t end = half_bit(2 * uint64_t{n});

    if (b.start_ns < window_.from_ns || end > window_.to_ns) {
        set(end, Sck, idle);
        set(end, Mosi, bit(b.mosi, n - 1));
        set(end, Miso, bit(b.miso, n - 1));
        return;
    }
    if (!timing.cpha && opened_ && !finished_ && b.start_ns >= pending_t_ && half_bit_offsets_[1] > 0) {
        // The board's mode, where each half bit is an instant of its own: the
        // instants the general loop below settles one set() at a time, written
        // straight into the buffer. The byte's last instant (SCK back at idle)
        // stays pending, as there.
        if (b.start_ns != pending_t_) {
            commit();
            pending_t_ = b.start_ns;
        }
        constexpr size_t kInstantChars = 1 + NearbyDecimals::kMaxChars + 1 + size_t{3} * LineCount;
        char* const begin = text_.room(size_t{2} * 8 * kInstantChars);
        char* p = begin;
        const auto settle = [&](uint64_t t, Levels next) {
            if (next == levels_) return;
            *p++ = '#';
            p = time_text_.write(p, t);
            *p++ = '\n';
            for (int line = 0; line < LineCount; ++line) {
                if (level_of(next, line) == level_of(levels_, line)) continue;
                *p++ = level_of(next, line) ? '1' : '0';
                *p++ = kIds[line];
                *p++ = '\n';
            }
            levels_ = next;
            written_t_ = t;
        };
        const Levels data_lines = (1u << Sck) | (1u << Mosi) | (1u << Miso);
        const Levels idle_sck = static_cast<Levels>(unsigned{idle} << Sck);
        Levels levels = pending_;
        for (unsigned i = 0; i < n; ++i) {
            levels = static_cast<Levels>((levels & ~data_lines) | idle_sck | (unsigned{bit(b.mosi, i)} << Mosi) |
                                         (unsigned{bit(b.miso, i)} << Miso));
            settle(half_bit(2 * uint64_t{i}), levels);
            levels = static_cast<Levels>(levels ^ (1u << Sck));
            settle(half_bit(2 * uint64_t{i} + 1), levels);
            levels = static_cast<Levels>((levels & ~(1u << Sck)) | idle_sck);
        }
        text_.wrote(static_cast<size_t>(p - begin));
        pending_t_ = half_bit(2 * uint64_t{n});
        pending_ = levels;
        return;
    }
    // Calls go in time order: the writer settles one instant at a time.
    for (unsigned i = 0; i < n; ++i) {
        const uint64_t t0 = half_bit(2 * uint64_t{i}), t1 = half_bit(2 * uint64_t{i} + 1);
        set(t0, Sck, timing.cpha ? !idle : idle);
        set(t0, Mosi, bit(b.mosi, i));
        set(t0, Miso, bit(b.miso, i));
        set(t1, Sck, timing.cpha ? idle : !idle);
        if (!timing.cpha) set(half_bit(2 * i + 2), Sck, idle);
    }
}

void VcdWriter::finish(uint64_t end_ns) {
    if (finished_) return;
    end_ns = std::max(end_ns, pending_t_);
    commit();
    finished_ = true;
    if (!opened_) open(window_.from_ns);
    // A closing timestamp, so viewers show the lines up to the end of the run,
    // and at least one step after the last change: a decoder reads the file
    // up to its last timestamp, and a trace that stopped on the chip-select
    // edge ending a transfer would lose that transfer.
    const uint64_t last = std::min(end_ns, window_.to_ns);
    put_time(std::max(last, written_t_ + 1));
    text_.flush();
}

}  // namespace kx::board
