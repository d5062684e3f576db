// The chip's platform layer (Platform/Target) on the board, in the branches
// the firmware's own run never takes: a clock request the running clock tree
// refuses, the HSE in bypass (on the board's crystal, on an external clock,
// while it drives the PLL), flash wait states going down and a setting too
// small, and SPI1's mode fault, overrun and an exchange past its time limit.
// One image (images/platform.cpp) provokes each; the board's own models say
// what the chip does.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "board_test_support.h"
#include "stm32f303xc.h"

namespace kx::board::test {
namespace {

constexpr uint64_t kMs = 1'000'000;

// g_result of the platform image.
enum Result : unsigned {
    kStatus,    // the call under test
    kError,     // the SPI handle's ErrorCode
    kAfter,     // the follow-up call
    kCr,        // RCC CR
    kCfgr,      // RCC CFGR
    kAcr,       // FLASH ACR
    kCr1,       // SPI1 CR1
    kSr,        // SPI1 SR
    kTicks,     // HAL ticks the call took
    kClock,     // SystemCoreClock
    kState,     // the SPI handle's state
    kAnswered,  // follow-up frames that came back answered
};

// HAL_StatusTypeDef and the SPI handle's codes, as the platform layer returns them.
constexpr uint32_t kOk = 0, kHalError = 1, kTimeout = 3;
constexpr uint32_t kSpiErrorModf = 0x1, kSpiErrorOvr = 0x4, kSpiReady = 0x1;

constexpr uint32_t kSwsHsi = RCC_CFGR_SW_HSI << RCC_CFGR_SWS_Pos;
constexpr uint32_t kSwsPll = RCC_CFGR_SW_PLL << RCC_CFGR_SWS_Pos;
constexpr uint32_t kPllMul9 = 7u << RCC_CFGR_PLLMUL_Pos;
constexpr uint32_t kHseBits = RCC_CR_HSEON_Msk | RCC_CR_HSEBYP_Msk | RCC_CR_HSERDY_Msk;

struct Expect {
    const char* what;
    Result at;
    uint32_t mask;
    uint32_t value;
};

struct ReportExpect {
    Category category;
    const char* text;
};

struct PlatformCase {
    const char* name;
    uint32_t mode;  // images/platform.cpp's Mode
    bool external_clock;
    std::vector<Expect> expect;
    std::vector<ReportExpect> reports;  // every report the run makes
};

const std::vector<PlatformCase>& cases() {
    static const std::vector<PlatformCase> c = {
        {"PLL reprogrammed while it is SYSCLK", 0, false,
         {{"refused", kStatus, ~0u, kHalError},
          {"the same settings again are accepted", kAfter, ~0u, kOk},
          {"multiplier as it was", kCfgr, RCC_CFGR_PLLMUL_Msk, kPllMul9},
          {"still on the PLL", kCfgr, RCC_CFGR_SWS_Msk, kSwsPll},
          {"PLL on and locked", kCr, RCC_CR_PLLON_Msk | RCC_CR_PLLRDY_Msk, RCC_CR_PLLON_Msk | RCC_CR_PLLRDY_Msk},
          {"72 MHz", kClock, ~0u, 72'000'000}},
         {}},
        {"HSE bypass on the board's crystal", 1, false,
         {{"HSERDY never comes", kStatus, ~0u, kTimeout},
          {"after the 100 ms limit", kTicks, ~0u, 101},
          {"bypass on, not ready", kCr, kHseBits, RCC_CR_HSEON_Msk | RCC_CR_HSEBYP_Msk},
          {"still on the HSI", kCfgr, RCC_CFGR_SWS_Msk, kSwsHsi},
          {"8 MHz", kClock, ~0u, 8'000'000}},
         {{Category::Fidelity, "HSE on in bypass"}}},
        {"HSE bypass with an external clock on OSC_IN", 2, true,
         {{"ready", kStatus, ~0u, kOk},
          {"at once", kTicks, ~0u, 0},
          {"the PLL from it", kAfter, ~0u, kOk},
          {"bypass on and ready", kCr, kHseBits, kHseBits},
          {"on the PLL", kCfgr, RCC_CFGR_SWS_Msk, kSwsPll},
          {"72 MHz", kClock, ~0u, 72'000'000}},
         {}},
        {"HSE bypass asked while the HSE drives SYSCLK", 3, false,
         {{"refused", kStatus, ~0u, kHalError},
          {"set-up before it", kAfter, ~0u, kOk},
          {"crystal left running", kCr, kHseBits, RCC_CR_HSEON_Msk | RCC_CR_HSERDY_Msk},
          {"still on the PLL", kCfgr, RCC_CFGR_SWS_Msk, kSwsPll},
          {"72 MHz", kClock, ~0u, 72'000'000}},
         {}},
        {"flash wait states stepping down with the clock", 4, false,
         {{"accepted", kStatus, ~0u, kOk},
          {"set-up before it", kAfter, ~0u, kOk},
          {"no wait states", kAcr, FLASH_ACR_LATENCY_Msk, 0},
          {"on the HSI", kCfgr, RCC_CFGR_SWS_Msk, kSwsHsi},
          {"8 MHz", kClock, ~0u, 8'000'000}},
         {}},
        {"flash wait states too few for the clock asked", 5, false,
         {{"refused", kStatus, ~0u, kHalError},
          {"the PLL was started", kAfter, ~0u, kOk},
          {"wait states as they were", kAcr, FLASH_ACR_LATENCY_Msk, 0},
          {"still on the HSI", kCfgr, RCC_CFGR_SWS_Msk, kSwsHsi},
          {"8 MHz", kClock, ~0u, 8'000'000}},
         {}},
        {"SPI mode fault", 6, false,
         {{"the exchange fails", kStatus, ~0u, kHalError},
          {"on the mode fault", kError, ~0u, kSpiErrorModf},
          {"master again", kCr1, SPI_CR1_MSTR_Msk | SPI_CR1_SPE_Msk | SPI_CR1_SSI_Msk,
           SPI_CR1_MSTR_Msk | SPI_CR1_SPE_Msk | SPI_CR1_SSI_Msk},
          {"flag cleared", kSr, SPI_SR_MODF_Msk, 0},
          {"the next exchange works", kAfter, ~0u, kOk},
          {"every frame answered", kAnswered, ~0u, 16},
          {"handle ready", kState, ~0u, kSpiReady}},
         {{Category::BusRule, "mode fault"}}},
        {"SPI overrun", 7, false,
         {{"the exchange fails", kStatus, ~0u, kHalError},
          {"on the overrun", kError, ~0u, kSpiErrorOvr},
          {"flag cleared", kSr, SPI_SR_OVR_Msk, 0},
          {"the next exchange works", kAfter, ~0u, kOk},
          {"every frame answered", kAnswered, ~0u, 16},
          {"handle ready", kState, ~0u, kSpiReady}},
         {}},
        {"SPI exchange past its time limit", 8, false,
         {{"timed out", kStatus, ~0u, kTimeout},
          {"at the limit", kTicks, ~0u, 10},
          {"the next exchange works", kAfter, ~0u, kOk},
          {"every frame answered", kAnswered, ~0u, 16},
          {"handle ready", kState, ~0u, kSpiReady}},
         {}},
    };
    return c;
}

void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.name; }

class PlatformLayer : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(PlatformLayer, TakesItsErrorBranchAsTheChipMakesIt) {
    const PlatformCase& c = GetParam();
    BoardOptions o;
    o.hse_external_clock = c.external_clock;
    EchoDevice device;
    ImageRun r("platform", c.mode, o, &device);
    const StopInfo& s = r.run(1000 * kMs);
    ASSERT_EQ(s.symbol, "image_finished") << s.message;
    ASSERT_TRUE(r.done());
    for (const Expect& e : c.expect) {
        EXPECT_EQ(r.result(e.at) & e.mask, e.value) << e.what << " (g_result[" << e.at << "] = 0x" << std::hex
                                                    << r.result(e.at) << ")";
    }
    const Diagnostics& d = r.board().diagnostics();
    size_t expected = 0;
    for (const ReportExpect& re : c.reports) {
        EXPECT_EQ(d.find(re.category, re.text).size(), 1u) << re.text;
        ++expected;
    }
    std::string all;
    size_t made = 0;
    for (const Report& rep : d.reports()) {
        if (rep.category == Category::Stop) continue;  // the image's end
        all += "\n  " + Diagnostics::format(rep);
        ++made;
    }
    EXPECT_EQ(made, expected) << "the board's reports:" << all;
}

INSTANTIATE_TEST_SUITE_P(Branches, PlatformLayer, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<PlatformCase>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

}  // namespace
}  // namespace kx::board::test
