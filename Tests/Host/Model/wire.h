// A tiny SPI master for driving the chip model in tests: frames (select,
// bytes, deselect) at a virtual time that advances by the byte time of the
// configured clock, with no dependency on either platform.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "icm20649_model.h"

namespace kx::sim::test {

constexpr uint64_t kMs = 1'000'000;

class Wire {
public:
    // The master starts once the chip answers after power-on.
    explicit Wire(Icm20649& chip) : t(chip.params().register_startup_ns), chip_(chip) {}

    SpiBusConfig bus{false, false, false, 8, 2'250'000};
    uint64_t t = 0;

    uint64_t byte_ns() const { return 8ull * 1'000'000'000ull / bus.bit_rate_hz; }

    std::vector<uint8_t> frame(const std::vector<uint8_t>& mosi) {
        std::vector<uint8_t> miso;
        chip_.chip_select(true, t);
        t += 50;
        for (uint8_t b : mosi) {
            miso.push_back(chip_.exchange(b, bus, t));
            t += byte_ns();
        }
        chip_.chip_select(false, t);
        t += 50;
        return miso;
    }

    void select_bank(uint8_t bank) { frame({0x7F, static_cast<uint8_t>(bank << 4)}); }

    uint8_t read(uint8_t bank, uint8_t address) {
        select_bank(bank);
        return frame({static_cast<uint8_t>(0x80 | address), 0x00})[1];
    }

    void write(uint8_t bank, uint8_t address, uint8_t value) {
        select_bank(bank);
        frame({address, value});
    }

    // n data bytes read from one address in one frame.
    std::vector<uint8_t> burst(uint8_t bank, uint8_t address, size_t n) {
        select_bank(bank);
        std::vector<uint8_t> mosi(n + 1, 0x00);
        mosi[0] = static_cast<uint8_t>(0x80 | address);
        auto miso = frame(mosi);
        miso.erase(miso.begin());
        return miso;
    }

    void wait(uint64_t ns) {
        t += ns;
        chip_.advance_to(t);
    }

    // Awake, clock auto, all sensors on; gyroscope filter setting 1 with
    // divider 1 (562.5 Hz), both full scales at their smallest range.
    void start_sampling(uint8_t gyro_config_1 = 0x09, uint8_t gyro_div = 1) {
        write(2, 0x01, gyro_config_1);
        write(2, 0x00, gyro_div);
        write(2, 0x14, 0x09);
        write(0, 0x06, 0x01);
    }

    // FIFO on, fed with accel, gyro and temperature, in snapshot or stream mode.
    void start_fifo(bool snapshot) {
        write(0, 0x69, snapshot ? 0x1F : 0x00);
        write(0, 0x67, 0x1F);
        write(0, 0x03, 0x40);
    }

private:
    Icm20649& chip_;
};

// A motion that never changes.
class FixedMotion final : public Scenario {
public:
    explicit FixedMotion(Motion m) : m_(m) {}
    Motion truth(double) const override { return m_; }
    std::string name() const override { return "fixed"; }

private:
    Motion m_;
};

inline std::shared_ptr<const Scenario> fixed(Motion m) { return std::make_shared<FixedMotion>(m); }

inline int16_t be16(uint8_t hi, uint8_t lo) { return static_cast<int16_t>(static_cast<uint16_t>(hi << 8 | lo)); }

}  // namespace kx::sim::test
