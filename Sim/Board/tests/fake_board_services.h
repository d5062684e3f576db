// A board that is nothing but BoardServices, for building a model alone: it
// keeps its own clock and access count, records every call a model makes,
// and answers SPI frames with what a test tells it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board_services.h"
#include "peripheral.h"
#include "Stm32f303/signals.h"

namespace kx::board::test {

class FakeBoardServices final : public BoardServices {
public:
    explicit FakeBoardServices(uint32_t core_hz = 8'000'000) : BoardServices(clock, access_count), clock(core_hz) {}

    // Bus accesses as the board makes them: counted, one cycle each, then served.
    uint32_t read(Peripheral& p, uint32_t offset, unsigned size = 4) {
        access();
        return p.bus_read(offset, size);
    }
    void write(Peripheral& p, uint32_t offset, uint32_t value, unsigned size = 4) {
        access();
        p.bus_write(offset, size, value);
    }
    void run_cycles(uint64_t n) { clock.advance(n * VirtualClock::kOne); }
    void run_to_cycle(uint64_t cycle) { clock.warp_to(clock.q_at_cycle(cycle)); }
    void run_ns(uint64_t ns) { clock.warp_to(clock.q_at_ns(clock.now_ns() + ns)); }

    size_t reports_of(Category c) const {
        size_t n = 0;
        for (const auto& r : reports) n += r.first == c;
        return n;
    }

    struct Frame {
        uint8_t mosi = 0;
        BusTiming bus{};
        uint64_t start_cycle = 0;
        bool routed = false;
    };

    VirtualClock clock;
    uint64_t access_count = 0;
    std::vector<std::pair<Category, std::string>> reports;
    std::vector<std::pair<StopInfo::Reason, std::string>> stops;
    uint64_t next_event_changes = 0;
    bool poll_skips = true;                // as the board does by default
    std::vector<uint64_t> skips;           // cycles a poll asked to skip to
    std::vector<uint32_t> core_clocks;     // HCLK changes
    uint64_t fpu_changes = 0;
    std::vector<unsigned> interrupts;
    std::vector<PinEvent> pins;
    std::vector<size_t> pin_writes;        // events per pins_changed call
    std::vector<Frame> frames;
    std::function<uint8_t(uint8_t)> answer = [](uint8_t) { return uint8_t{0}; };
    std::vector<BusTiming> configs;

    void report(Category c, const std::string& m) override { reports.emplace_back(c, m); }
    void stop_run(StopInfo::Reason r, const std::string& m) override { stops.emplace_back(r, m); }
    void next_event_changed() override { ++next_event_changes; }
    bool skip_poll_to(uint64_t cycle) override {
        skips.push_back(cycle);
        if (!poll_skips || clock.q_at_cycle(cycle) <= clock.q()) return false;
        run_to_cycle(cycle);
        return true;
    }
    void core_clock_changed(uint32_t hclk_hz) override {
        core_clocks.push_back(hclk_hz);
        clock.set_hz(hclk_hz);
    }
    void fpu_access_changed() override { ++fpu_changes; }
    void core_traps_changed() override {}
    void raise_interrupt(unsigned irq) override { interrupts.push_back(irq); }
    void pins_changed(std::span<const PinEvent> events) override {
        pins.insert(pins.end(), events.begin(), events.end());
        pin_writes.push_back(events.size());
    }
    uint8_t spi_frame(uint8_t mosi, const BusTiming& bus, uint64_t start_cycle, bool routed) override {
        frames.push_back({mosi, bus, start_cycle, routed});
        return routed ? answer(mosi) : 0;
    }
    void spi_configured(const BusTiming& bus) override { configs.push_back(bus); }
    void bus_error(const std::string& m) override { bus_errors.push_back(m); }
    bool debugger_access() const override { return debugger; }
    bool debugger_connected() const override { return debugger; }
    void flash_changed(uint32_t, uint32_t) override { ++flash_changes; }
    void stall_if_running_from_flash(uint64_t until_ns) override { stalls.push_back(until_ns); }
    std::vector<std::string> bus_errors;
    bool debugger = false;
    unsigned flash_changes = 0;
    std::vector<uint64_t> stalls;

private:
    void access() {
        ++access_count;
        clock.advance(VirtualClock::kOne);
    }
};

// An RCC as far as a peripheral sees it: gates and bus clocks set by the test.
struct FakeClocks final : ClockControl {
    std::array<bool, 7> on{true, true, true, true, true, true, true};
    uint32_t hclk = 72'000'000;
    uint32_t pclk2 = 72'000'000;
    bool clock_on(ClockGate g) const override { return on[static_cast<size_t>(g)]; }
    uint32_t hclk_hz() const override { return hclk; }
    uint32_t pclk2_hz() const override { return pclk2; }
};

// A GPIO port's pins: levels and alternate functions set by the test
// (-1: not in alternate-function mode). Undriven pins read high.
struct FakePins final : PortPins {
    std::array<bool, 16> levels{true, true, true, true, true, true, true, true,
                                true, true, true, true, true, true, true, true};
    std::array<int, 16> af{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    bool level(unsigned pin) const override { return levels[pin]; }
    bool in_alternate(unsigned pin, uint32_t f) const override { return af[pin] == static_cast<int>(f); }
};

}  // namespace kx::board::test
