// The flash interface as firmware running from flash programs it: unlock,
// a half-word onto erased flash (the core stalls until it is written, so BSY
// is never seen), a half-word onto programmed flash (refused, PGERR, the
// flash unchanged), a word store (a bus fault), page erase and lock; and
// the option bytes: unlocked, erased, two programmed, loaded.
#include "runtime.h"

namespace {

constexpr uint32_t kSpare = 0x0803F000u;  // far above the image
volatile uint16_t& half(uint32_t a) { return mmio<uint16_t>(a); }
constexpr uint32_t kBsy = 1u << 0, kPgerr = 1u << 2, kEop = 1u << 5;
constexpr uint32_t kPg = 1u << 0, kPer = 1u << 1, kStrt = 1u << 6, kLock = 1u << 7;
constexpr uint32_t kOptpg = 1u << 4, kOpter = 1u << 5, kOptwre = 1u << 9, kOblLaunch = 1u << 13;
constexpr uint32_t kOptionBytes = 0x1FFFF800u;

}  // namespace

int main() {
    FLASH->KEYR = 0x45670123u;
    FLASH->KEYR = 0xCDEF89ABu;
    g_result[1] = FLASH->CR;
    FLASH->CR = kPg;
    half(kSpare) = 0x1234;
    g_result[2] = FLASH->SR;
    g_result[3] = half(kSpare);
    FLASH->SR = kEop;
    half(kSpare) = 0x0000;  // not erased
    g_result[4] = FLASH->SR;
    g_result[5] = half(kSpare);
    FLASH->SR = kPgerr;
    FLASH->CR = kPer;
    FLASH->AR = kSpare;
    FLASH->CR = kPer | kStrt;
    uint32_t polls = 0;
    while (FLASH->SR & kBsy) ++polls;
    g_result[6] = FLASH->SR;
    g_result[7] = half(kSpare);
    g_result[8] = polls;
    FLASH->CR = kLock;
    g_result[9] = FLASH->CR;
    if (g_mode == 1) {
        // With PG set a word store does not reach the interface: a bus fault.
        FLASH->KEYR = 0x45670123u;
        FLASH->KEYR = 0xCDEF89ABu;
        FLASH->CR = kPg;
        mmio<uint32_t>(kSpare) = 0;
    }
    if (g_mode == 2) {
        FLASH->KEYR = 0x45670123u;
        FLASH->KEYR = 0xCDEF89ABu;
        FLASH->OPTKEYR = 0x45670123u;
        FLASH->OPTKEYR = 0xCDEF89ABu;
        g_result[10] = FLASH->CR;
        FLASH->CR = kOptwre | kOpter;
        FLASH->CR = kOptwre | kOpter | kStrt;
        g_result[11] = FLASH->SR;
        g_result[12] = mmio<uint32_t>(kOptionBytes);
        FLASH->SR = kEop;
        FLASH->CR = kOptwre | kOptpg;
        // The byte alone, and the byte with its complement: the chip writes
        // the complement itself.
        half(kOptionBytes) = 0x00AA;
        half(kOptionBytes + 4) = 0xA55A;
        g_result[13] = mmio<uint32_t>(kOptionBytes);
        g_result[14] = mmio<uint32_t>(kOptionBytes + 4);
        g_result[15] = FLASH->OBR;
        g_result[16] = FLASH->SR;
        // The load resets the chip: the image ends here.
        g_done = 1;
        FLASH->CR = kOblLaunch;
        for (;;) {}
    }
    g_done = 1;
    image_finished();
}
