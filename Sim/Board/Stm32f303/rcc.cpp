/*
 * Models the STM32F303's reset and clock control registers over virtual time. A CR write records
 * when the HSE or the PLL was switched on, and readiness is computed from those times and the
 * Config when it is asked for. CR and CFGR writes end in try_switch, which moves sws_, the clock
 * in use, to the one SW selects once that one is ready. Until then next_event_ns gives the time at
 * which on_time has to be called to complete the switch. A new HCLK goes to the board through
 * clocks_changed, and rising bits in AHBRSTR and APB2RSTR reset the wired peripherals.
 */
#include "Stm32f303/rcc.h"

#include <cstdio>

#include "kx_clock_tree.h"
#include "stm32f303xc.h"

namespace kx::board {
namespace {

// Stands for "no event" and "not ready at any time". Being the largest uint64_t it loses the <=
// tests without a special case, but nothing may be added to it, as the sum would wrap to a small
// time.
constexpr uint64_t kNever = ~uint64_t{0};
constexpr uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2rstr = 0x0C, kApb1rstr = 0x10,
                   kAhbenr = 0x14, kApb2enr = 0x18, kApb1enr = 0x1C, kBdcr = 0x20, kCsr = 0x24,
                   kAhbrstr = 0x28, kCfgr2 = 0x2C, kCfgr3 = 0x30;

// The ready bits are left out: read_cr works them out at each read, so a write cannot set them.
constexpr uint32_t kCrWritable = RCC_CR_HSION_Msk | RCC_CR_HSITRIM_Msk | RCC_CR_HSEON_Msk |
                                 RCC_CR_HSEBYP_Msk | RCC_CR_CSSON_Msk | RCC_CR_PLLON_Msk;
// HSION, HSIRDY and HSITRIM = 16. HSICAL is factory-trimmed on the chip; the
// board's part reads 0 there.
constexpr uint32_t kPllConfig = RCC_CFGR_PLLSRC_Msk | RCC_CFGR_PLLXTPRE_Msk | RCC_CFGR_PLLMUL_Msk;
// SWS is left out because it reports sws_. The PLL fields are in, although write_cfgr puts their
// old values back while PLLON is set.
constexpr uint32_t kCfgrWritable = RCC_CFGR_SW_Msk | RCC_CFGR_HPRE_Msk | RCC_CFGR_PPRE1_Msk |
                                   RCC_CFGR_PPRE2_Msk | kPllConfig | RCC_CFGR_USBPRE_Msk |
                                   RCC_CFGR_I2SSRC_Msk | RCC_CFGR_MCO_Msk;
constexpr uint32_t kCfgr2Writable = 0x00003FFFu;  // PREDIV, ADC12PRES, ADC34PRES
constexpr uint32_t kCfgr3Writable = RCC_CFGR3_USART1SW_Msk | RCC_CFGR3_I2C1SW_Msk |
                                    RCC_CFGR3_I2C2SW_Msk | RCC_CFGR3_TIM1SW_Msk |
                                    RCC_CFGR3_TIM8SW_Msk | RCC_CFGR3_USART2SW_Msk |
                                    RCC_CFGR3_USART3SW_Msk | RCC_CFGR3_UART4SW_Msk |
                                    RCC_CFGR3_UART5SW_Msk;
// Each gate's enable bit; its reset bit has the same position in the bus's
// reset register (AHBRSTR for the ports, APB2RSTR for SPI1).
struct GateBit {
    // Also tells the buses apart: reset_peripherals takes kAhbenr to mean the AHB bits and
    // anything else the APB2 bits, so a gate on a third bus needs a change there too.
    uint32_t enable_offset;
    uint32_t mask;
};
// Indexed by ClockGate, so the order must match the enumerators; gate_bit makes no range check.
constexpr GateBit kGates[] = {
    {kAhbenr, RCC_AHBENR_GPIOAEN_Msk}, {kAhbenr, RCC_AHBENR_GPIOBEN_Msk},
    {kAhbenr, RCC_AHBENR_GPIOCEN_Msk}, {kAhbenr, RCC_AHBENR_GPIODEN_Msk},
    {kAhbenr, RCC_AHBENR_GPIOEEN_Msk}, {kAhbenr, RCC_AHBENR_GPIOFEN_Msk},
    {kApb2enr, RCC_APB2ENR_SPI1EN_Msk},
};
const GateBit& gate_bit(ClockGate g) { return kGates[static_cast<size_t>(g)]; }
// CSR: LSION, LSIRDY, RMVF, and the reset flags (bits 31:25) that RMVF
// clears: OBLRSTF 25, PINRSTF 26, PORRSTF 27, SFTRSTF 28, IWDGRSTF 29,
// WWDGRSTF 30, LPWRRSTF 31.
constexpr uint32_t kCsrLsion = 1u << 0, kCsrLsirdy = 1u << 1, kCsrRmvf = 1u << 24;
constexpr uint32_t kCsrFlags = 0xFE000000u, kCsrOblrstf = 1u << 25;
constexpr uint32_t kBdcrLseon = 1u << 0;

}  // namespace

RccModel::RccModel(BoardServices& board, const Config& config)
    : Peripheral(board, "RCC", RCC_BASE, 0x400), config_(config) {
    define({.offset = kCr, .name = "CR", .reset = RCC_CR_RESET, .writable = kCrWritable,
            .read = [this](const Access&) { return read_cr(); },
            .write = [this](uint32_t v, const Access&) { write_cr(v); }});
    define({.offset = kCfgr, .name = "CFGR", .writable = kCfgrWritable,
            .read = [this](const Access&) {
                // What is read comes from three places: the stored register, sws_ for SWS, and
                // CFGR2 for PLLXTPRE.
                return (reg(kCfgr) & ~RCC_CFGR_SWS_Msk) | (sws_ << RCC_CFGR_SWS_Pos) | pllxtpre();
            },
            .write = [this](uint32_t v, const Access&) { write_cfgr(v); }});
    // Interrupt enables are kept; the ready flags of the interrupt register
    // are not raised (no RCC interrupt is modelled) and the clear bits act on nothing.
    define({.offset = kCir, .name = "CIR", .writable = 0x00001F00u});
    define({.offset = kApb2rstr, .name = "APB2RSTR", .writable = 0xFFFFFFFFu,
            .write = [this](uint32_t v, const Access&) {
                // Only bits that go from 0 to 1 cause a reset: with 0x1 stored, a write of 0x3
                // resets what sits at 0x2. The old value is needed for this, so the register is
                // stored afterwards.
                reset_peripherals(0, v & ~reg(kApb2rstr));
                reg(kApb2rstr) = v;
            }});
    define({.offset = kApb1rstr, .name = "APB1RSTR", .writable = 0xFFFFFFFFu});
    define({.offset = kAhbenr, .name = "AHBENR", .reset = RCC_AHBENR_RESET, .writable = 0xFFFFFFFFu});
    // For the board fault the SPI1 enable bit is masked out of the writable bits, so it stays 0
    // and clock_on reports that gate as off.
    define({.offset = kApb2enr, .name = "APB2ENR",
            .writable = config_.spi1_clock_ignored ? ~RCC_APB2ENR_SPI1EN_Msk : 0xFFFFFFFFu});
    define({.offset = kApb1enr, .name = "APB1ENR", .writable = 0xFFFFFFFFu});
    define({.offset = kBdcr, .name = "BDCR", .writable = 0x0001831Du,
            .write = [this](uint32_t v, const Access&) {
                store(kBdcr, v);
                if (v & kBdcrLseon) {
                    board_.report(Category::Unmodelled, "RCC BDCR.LSEON: the board has no LSE crystal");
                }
            }});
    // The reset flags live outside the register's reset value: a system
    // reset keeps them.
    define({.offset = kCsr, .name = "CSR", .reset = RCC_CSR_RESET & ~kCsrFlags, .writable = kCsrLsion,
            .read = [this](const Access&) {
                const uint32_t v = reg(kCsr);
                // LSIRDY follows LSION at once, with no start-up time as the HSE and the PLL have.
                return v | ((v & kCsrLsion) ? kCsrLsirdy : 0u) | reset_flags_;
            },
            .write = [this](uint32_t v, const Access&) {
                uint32_t& r = reg(kCsr);
                r = (r & ~kCsrLsion) | (v & kCsrLsion);
                // RMVF acts at the moment of the write and is not stored, so it reads back as 0.
                if (v & kCsrRmvf) reset_flags_ = 0;
            }});
    define({.offset = kAhbrstr, .name = "AHBRSTR", .writable = 0xFFFFFFFFu,
            .write = [this](uint32_t v, const Access&) {
                reset_peripherals(v & ~reg(kAhbrstr), 0);
                reg(kAhbrstr) = v;
            }});
    define({.offset = kCfgr2, .name = "CFGR2", .writable = kCfgr2Writable,
            .write = [this](uint32_t v, const Access&) { write_cfgr2(v); }});
    define({.offset = kCfgr3, .name = "CFGR3", .writable = kCfgr3Writable});
    declare_state({
        StateField::value("CR", cr_),
        StateField::value("HSE on at", hse_on_ns_),
        StateField::value("PLL on at", pll_on_ns_),
        StateField::value("SWS", sws_),
        StateField::value("last HCLK", last_hclk_),
        StateField::value("reset flags", reset_flags_),
    });
    // The mask keeps configured bits outside the flags from showing up in CSR, where the read ORs
    // reset_flags_ in.
    reset_flags_ = config_.reset_flags & kCsrFlags;
    // Named with its class because a virtual call in a constructor goes no further down than this
    // class anyway.
    RccModel::on_reset();
}

// Returns to running on the HSI. The board is not told of the clock here; last_hclk_ is set so
// that the next clocks_changed compares against the HSI frequency.
void RccModel::on_reset() {
    cr_ = RCC_CR_RESET & kCrWritable;
    hse_on_ns_ = 0;
    pll_on_ns_ = 0;
    sws_ = RCC_CFGR_SW_HSI;
    last_hclk_ = HSI_VALUE;
}

bool RccModel::clock_on(ClockGate gate) const {
    const GateBit& g = gate_bit(gate);
    return (reg(g.enable_offset) & g.mask) != 0;
}

// The flag is added to those already set, so causes pile up until RMVF clears them. It is set
// before stop_run so that whoever handles the stop finds it in reset_flags().
void RccModel::system_reset(ResetSource source, const char* why) {
    switch (source) {
        case ResetSource::OptionByteLoad: reset_flags_ |= kCsrOblrstf; break;
        case ResetSource::Software: reset_flags_ |= RCC_CSR_SFTRSTF_Msk; break;
    }
    board_.stop_run(StopInfo::Reason::ResetRequest, why);
}

// Keeps a plain pointer: the peripheral must still exist at any later write to the reset
// registers. One wired twice is reset twice.
void RccModel::wire_reset(ClockGate gate, Peripheral& peripheral) { resets_.emplace_back(gate, &peripheral); }

// Gives the time at which HSERDY sets. With the default start-up time, a crystal switched on at 1
// ms is ready at 3 ms.
uint64_t RccModel::hse_ready_at() const {
    if (!(cr_ & RCC_CR_HSEON_Msk) || config_.hse_never_ready) return kNever;
    const bool bypass = (cr_ & RCC_CR_HSEBYP_Msk) != 0;
    // Bypass takes OSC_IN as a clock input and leaves the oscillator off: a
    // crystal there is driven by nothing and no clock arrives. Without
    // bypass the oscillator's amplifier works against an external clock's
    // output, which the chip does not support: taken as no clock either.
    if (bypass != config_.hse_external_clock) return kNever;
    // An external clock is there already: ready once HSERDY has seen a few
    // of its cycles (assumed 6, as the reference manual gives for HSERDY to
    // fall after HSEON clears).
    if (bypass) return hse_on_ns_ + (6'000'000'000ull + config_.hse_hz - 1) / config_.hse_hz;
    return hse_on_ns_ + config_.hse_startup_ns;
}

bool RccModel::hse_ready(uint64_t t_ns) const { return hse_ready_at() <= t_ns; }

// The lock time runs from the later of PLLON and the input clock being ready. With the default
// lock time, PLLON at 1 ms and an HSE ready at 3 ms give 3.2 ms.
uint64_t RccModel::pll_ready_at() const {
    if (!(cr_ & RCC_CR_PLLON_Msk)) return kNever;
    const bool from_hse = (reg(kCfgr) & RCC_CFGR_PLLSRC_Msk) != 0;
    const uint64_t input = from_hse ? hse_ready_at() : ((cr_ & RCC_CR_HSION_Msk) ? 0 : kNever);
    // Without this test the addition below would wrap: kNever + 200000 is 199999, and a PLL
    // without input would look locked.
    if (input == kNever) return kNever;
    const uint64_t start = input > pll_on_ns_ ? input : pll_on_ns_;
    return start + config_.pll_lock_ns;
}

bool RccModel::pll_ready(uint64_t t_ns) const { return pll_ready_at() <= t_ns; }

// The value 3 falls to the default, so a switch to it stays pending and produces no event.
uint64_t RccModel::source_ready_at(uint32_t sw) const {
    switch (sw) {
        case RCC_CFGR_SW_HSI: return (cr_ & RCC_CR_HSION_Msk) ? 0 : kNever;
        case RCC_CFGR_SW_HSE: return hse_ready_at();
        case RCC_CFGR_SW_PLL: return pll_ready_at();
        default: return kNever;
    }
}

bool RccModel::source_ready(uint32_t sw, uint64_t t_ns) const { return source_ready_at(sw) <= t_ns; }

uint32_t RccModel::read_cr() const {
    const uint64_t now = board_.now_ns();
    uint32_t v = cr_;
    if (cr_ & RCC_CR_HSION_Msk) v |= RCC_CR_HSIRDY_Msk;
    if (hse_ready(now)) v |= RCC_CR_HSERDY_Msk;
    if (pll_ready(now)) v |= RCC_CR_PLLRDY_Msk;
    return v;
}

void RccModel::write_cr(uint32_t v) {
    const uint64_t now = board_.now_ns();
    uint32_t next = v & kCrWritable;
    const uint32_t pll_src = reg(kCfgr) & RCC_CFGR_PLLSRC_Msk;
    // Taken from before this write. If the PLL runs from the HSE, a write that clears PLLON and
    // HSEON together stops the PLL but leaves the HSE on, and a second write is needed.
    const bool pll_running = (cr_ & RCC_CR_PLLON_Msk) != 0;
    // A clock that is in use cannot be switched off.
    auto keep_on = [&](uint32_t bit, bool in_use, const char* what) {
        // Restores just the one bit; the rest of the write still takes effect.
        if ((cr_ & bit) && !(next & bit) && in_use) {
            next |= bit;
            board_.report(Category::Nowhere, std::string("RCC CR: ") + what +
                                                 " is in use and stays on; the write lands nowhere");
        }
    };
    // sws_ decides here and not SW: until a pending switch completes, the old clock is the one
    // that must keep running.
    keep_on(RCC_CR_HSION_Msk, sws_ == RCC_CFGR_SW_HSI || (pll_running && !pll_src), "HSI");
    keep_on(RCC_CR_HSEON_Msk, sws_ == RCC_CFGR_SW_HSE || (pll_running && pll_src), "HSE");
    keep_on(RCC_CR_PLLON_Msk, sws_ == RCC_CFGR_SW_PLL, "the PLL");
    // Comes after keep_on, which may have put HSEON back. A write that clears HSEON and HSEBYP of
    // an HSE in use then has to keep HSEBYP as well.
    if ((cr_ & RCC_CR_HSEON_Msk) && (next & RCC_CR_HSEON_Msk) &&
        ((cr_ ^ next) & RCC_CR_HSEBYP_Msk)) {
        next = (next & ~RCC_CR_HSEBYP_Msk) | (cr_ & RCC_CR_HSEBYP_Msk);
        board_.report(Category::Nowhere, "RCC CR: HSEBYP can change only while HSE is off");
    }
    // The start time is taken on the change from off to on, so writing HSEON again does not
    // restart the start-up time.
    if (!(cr_ & RCC_CR_HSEON_Msk) && (next & RCC_CR_HSEON_Msk)) {
        hse_on_ns_ = now;
        const bool bypass = (next & RCC_CR_HSEBYP_Msk) != 0;
        if (bypass && !config_.hse_external_clock) {
            board_.report(Category::Fidelity,
                          "RCC CR: HSE on in bypass, but the board has an 8 MHz crystal on OSC_IN/OSC_OUT "
                          "and no clock source: HSERDY never sets");
        } else if (!bypass && config_.hse_external_clock) {
            board_.report(Category::Fidelity,
                          "RCC CR: HSE oscillator on (HSEBYP = 0), but the board has an external clock on "
                          "OSC_IN, which the chip takes only in bypass: HSERDY never sets");
        }
    }
    if (!(cr_ & RCC_CR_PLLON_Msk) && (next & RCC_CR_PLLON_Msk)) pll_on_ns_ = now;
    cr_ = next;
    reg(kCr) = cr_;
    // Switching a clock on can complete a waiting switch at once, as with the HSI. Otherwise the
    // time of the next event may have moved, which is why the board is told below.
    try_switch(now);
    board_.next_event_changed();
}

// CFGR.PLLXTPRE is CFGR2.PREDIV[0] under another name: CFGR2 holds it.
uint32_t RccModel::pllxtpre() const {
    return (reg(kCfgr2) & (1u << RCC_CFGR2_PREDIV_Pos)) ? RCC_CFGR_PLLXTPRE_Msk : 0u;
}

void RccModel::write_cfgr(uint32_t v) {
    uint32_t& cfgr = reg(kCfgr);
    // PLLXTPRE is merged in so that the PLL check covers it, and taken out again before CFGR is
    // stored, which leaves CFGR2 as its one holder.
    const uint32_t now = cfgr | pllxtpre();
    uint32_t next = (now & ~kCfgrWritable) | (v & kCfgrWritable);
    if ((cr_ & RCC_CR_PLLON_Msk) && ((next ^ now) & kPllConfig)) {
        next = (next & ~kPllConfig) | (now & kPllConfig);
        board_.report(Category::Nowhere,
                      "RCC CFGR: PLL source and multiplier change only while the PLL is off");
    }
    reg(kCfgr2) = (reg(kCfgr2) & ~(1u << RCC_CFGR2_PREDIV_Pos)) |
                  ((next & RCC_CFGR_PLLXTPRE_Msk) ? 1u << RCC_CFGR2_PREDIV_Pos : 0u);
    next &= ~RCC_CFGR_PLLXTPRE_Msk;
    // The value is stored all the same; sws_ simply stays where it is.
    if ((next & RCC_CFGR_SW_Msk) == 3u) {
        board_.report(Category::Nowhere, "RCC CFGR: SW = 11 is not a clock");
    }
    cfgr = next;
    try_switch(board_.now_ns());
    // try_switch reports only when sws_ moves. This call catches a new prescaler on an unchanged
    // clock.
    clocks_changed();
    board_.next_event_changed();
}

// PREDIV feeds only the PLL and is held while PLLON is set, so the running system clock cannot
// change here and clocks_changed is not called.
void RccModel::write_cfgr2(uint32_t v) {
    uint32_t& r = reg(kCfgr2);
    uint32_t next = v & kCfgr2Writable;
    if ((cr_ & RCC_CR_PLLON_Msk) && ((next ^ r) & RCC_CFGR2_PREDIV_Msk)) {
        next = (next & ~RCC_CFGR2_PREDIV_Msk) | (r & RCC_CFGR2_PREDIV_Msk);
        board_.report(Category::Nowhere, "RCC CFGR2: PREDIV changes only while the PLL is off");
    }
    r = next;
}

// Does nothing if the selected clock already runs or is not ready yet, so it may be called early
// or repeatedly.
void RccModel::try_switch(uint64_t now_ns) {
    const uint32_t sw = reg(kCfgr) & RCC_CFGR_SW_Msk;
    if (sw != sws_ && source_ready(sw, now_ns)) {
        sws_ = sw;
        clocks_changed();
    }
}

// An HSE or PLL that becomes ready without a switch waiting for it is no event, since read_cr
// finds that out from the time of the read.
uint64_t RccModel::next_event_ns() const {
    const uint32_t sw = reg(kCfgr) & RCC_CFGR_SW_Msk;
    return sw == sws_ ? kNever : source_ready_at(sw);
}

void RccModel::on_time(uint64_t now_ns) { try_switch(now_ns); }

uint32_t RccModel::sysclk_hz() const {
    // The SWS bits of the stored register do not follow sws_, so they are filled in here. While a
    // switch is pending the result is the frequency of the old clock.
    const uint32_t image = (reg(kCfgr) & ~RCC_CFGR_SWS_Msk) | (sws_ << RCC_CFGR_SWS_Pos);
    return kx_sysclk_hz(image, reg(kCfgr2), config_.hse_hz);
}
uint32_t RccModel::hclk_hz() const { return kx_hclk_hz(sysclk_hz(), reg(kCfgr)); }
uint32_t RccModel::pclk1_hz() const { return kx_pclk1_hz(hclk_hz(), reg(kCfgr)); }
uint32_t RccModel::pclk2_hz() const { return kx_pclk2_hz(hclk_hz(), reg(kCfgr)); }

void RccModel::clocks_changed() {
    const uint32_t hclk = hclk_hz();
    // A switch between two clocks of the same frequency, such as the HSI and an 8 MHz HSE, is not
    // reported.
    if (hclk != last_hclk_) {
        last_hclk_ = hclk;
        board_.core_clock_changed(hclk);
    }
}

// A set bit with no peripheral wired to it has no effect.
void RccModel::reset_peripherals(uint32_t ahb_bits, uint32_t apb2_bits) {
    for (const auto& [gate, peripheral] : resets_) {
        const GateBit& g = gate_bit(gate);
        if ((g.enable_offset == kAhbenr ? ahb_bits : apb2_bits) & g.mask) peripheral->reset();
    }
}

}  // namespace kx::board
