// The flash interface programmed as a debugger programs it, through the
// board's debugger bus: the unlock keys, half-word programming, page and
// mass erase, the error flags and the lock, on an erased board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "board_test_support.h"
#include "Stm32f303/flash_if.h"

namespace kx::board {
namespace {

constexpr uint32_t kSr = 0x4002200Cu, kCr = 0x40022010u, kAr = 0x40022014u, kKeyr = 0x40022004u,
                   kWrpr = 0x40022020u;
constexpr uint32_t kBsy = 1u << 0, kPgerr = 1u << 2, kWrprterr = 1u << 4, kEop = 1u << 5;
constexpr uint32_t kPg = 1u << 0, kPer = 1u << 1, kMer = 1u << 2, kStrt = 1u << 6, kLock = 1u << 7;
using A = Board::DebugAccess;

class Flash {
public:
    explicit Flash(uint32_t wrpr = 0xFFFFFFFFu)
        : image_(ElfImage::load(test::test_image("systick"))), board_(image_, options(wrpr)) {}

    A write(uint32_t a, unsigned size, uint32_t v) { return board_.debugger_write(a, size, v); }
    uint32_t read(uint32_t a, unsigned size = 4) {
        uint32_t v = 0;
        EXPECT_EQ(board_.debugger_read(a, size, v), A::Ok) << std::hex << a;
        return v;
    }
    void unlock() {
        write(kKeyr, 4, 0x45670123u);
        write(kKeyr, 4, 0xCDEF89ABu);
    }
    uint32_t sr() { return read(kSr); }
    void clear_flags() { write(kSr, 4, kPgerr | kWrprterr | kEop); }
    Board& board() { return board_; }

private:
    static BoardOptions options(uint32_t wrpr) {
        BoardOptions o;
        o.erased_flash = true;
        o.option_bytes = OptionBytes::with(kRdpLevel0, 0xFF, 0xFFFF, wrpr);
        return o;
    }
    ElfImage image_;
    Board board_;
};

TEST(FlashProgramming, ErasedBoardLocksUpAtReset) {
    Flash f;
    EXPECT_EQ(f.read(0x08000000u), 0xFFFFFFFFu);
    EXPECT_EQ(f.board().stop_info().reason, StopInfo::Reason::Lockup);
    EXPECT_EQ(f.read(kCr), kLock);
}

TEST(FlashProgramming, LockedInterfaceAndWrongKey) {
    Flash f;
    // Locked: CR ignores PG, and a store to flash is a bus error.
    f.write(kCr, 4, kPg);
    EXPECT_EQ(f.read(kCr), kLock);
    EXPECT_EQ(f.write(0x08000000u, 2, 0x1234), A::Error);
    // A wrong second key is a bus error and locks the interface until reset:
    // the right sequence no longer opens it.
    EXPECT_EQ(f.write(kKeyr, 4, 0x45670123u), A::Ok);
    EXPECT_EQ(f.write(kKeyr, 4, 0x12345678u), A::Error);
    f.unlock();
    EXPECT_EQ(f.read(kCr), kLock);
    EXPECT_EQ(f.read(0x08000000u), 0xFFFFFFFFu);
}

TEST(FlashProgramming, HalfWordsOnlyOntoErasedFlash) {
    Flash f;
    f.unlock();
    EXPECT_EQ(f.read(kCr), 0u);
    // Without PG a store is still a bus error.
    EXPECT_EQ(f.write(0x08000010u, 2, 0xBEEF), A::Error);
    f.write(kCr, 4, kPg);
    struct Case {
        uint32_t address;
        unsigned size;
        uint32_t value;
        A access;
        uint32_t flags;    // SR afterwards
        uint32_t word;     // the word at 0x08000010 afterwards
    };
    const Case cases[] = {
        {0x08000010u, 2, 0xBEEF, A::Ok, kEop, 0xFFFFBEEFu},
        {0x08000012u, 2, 0xCAFE, A::Ok, kEop, 0xCAFEBEEFu},
        // Programmed already: refused with PGERR, the flash keeps its bits.
        {0x08000010u, 2, 0x0000, A::Ok, kPgerr, 0xCAFEBEEFu},
        // Words and bytes do not reach the interface.
        {0x08000010u, 4, 0x11111111u, A::Error, 0, 0xCAFEBEEFu},
        {0x08000011u, 1, 0x22, A::Error, 0, 0xCAFEBEEFu},
        // The boot alias at 0 is the same flash.
        {0x00000010u, 2, 0x0001, A::Ok, kPgerr, 0xCAFEBEEFu},
    };
    for (const Case& c : cases) {
        f.clear_flags();
        EXPECT_EQ(f.write(c.address, c.size, c.value), c.access) << std::hex << c.address << " " << c.value;
        EXPECT_EQ(f.sr(), c.flags) << std::hex << c.address << " " << c.value;
        EXPECT_EQ(f.read(0x08000010u), c.word) << std::hex << c.address << " " << c.value;
    }
    // LOCK closes it again.
    f.write(kCr, 4, kLock);
    EXPECT_EQ(f.write(0x08000020u, 2, 0x1234), A::Error);
    EXPECT_EQ(f.read(0x08000020u), 0xFFFFFFFFu);
}

TEST(FlashProgramming, PageAndMassErase) {
    Flash f;
    f.unlock();
    f.write(kCr, 4, kPg);
    for (uint32_t a : {0x08000000u, 0x080007FEu, 0x08000800u, 0x0803FFFEu}) f.write(a, 2, 0);
    f.write(kCr, 4, 0);
    // Page erase: the page AR names, nothing else; BSY done, EOP set.
    f.clear_flags();
    f.write(kCr, 4, kPer);
    f.write(kAr, 4, 0x08000400u);
    f.write(kCr, 4, kPer | kStrt);
    EXPECT_EQ(f.sr() & (kBsy | kEop), kEop);
    EXPECT_EQ(f.read(kCr) & kStrt, 0u);
    EXPECT_EQ(f.read(0x08000000u, 2), 0xFFFFu);
    EXPECT_EQ(f.read(0x080007FEu, 2), 0xFFFFu);
    EXPECT_EQ(f.read(0x08000800u, 2), 0u);
    // Mass erase: all of it.
    f.write(kCr, 4, kMer);
    f.write(kCr, 4, kMer | kStrt);
    EXPECT_EQ(f.read(0x08000800u, 2), 0xFFFFu);
    EXPECT_EQ(f.read(0x0803FFFEu, 2), 0xFFFFu);
}

TEST(FlashProgramming, WriteProtectedPagesRefuseWithWrprterr) {
    // The first 8 KiB protected by the option bytes (two 4 KiB blocks).
    Flash f(0xFFFFFFFCu);
    EXPECT_EQ(f.read(kWrpr), 0xFFFFFFFCu);
    f.unlock();
    f.write(kCr, 4, kPg);
    EXPECT_EQ(f.write(0x08001FFEu, 2, 0x1234), A::Ok);
    EXPECT_EQ(f.sr(), kWrprterr);
    EXPECT_EQ(f.read(0x08001FFEu, 2), 0xFFFFu);
    f.clear_flags();
    EXPECT_EQ(f.write(0x08002000u, 2, 0x1234), A::Ok);
    EXPECT_EQ(f.sr(), kEop);
    EXPECT_EQ(f.read(0x08002000u, 2), 0x1234u);
    // Erasing a protected page, or everything, is refused the same way.
    f.clear_flags();
    f.write(kCr, 4, kPer);
    f.write(kAr, 4, 0x08000000u);
    f.write(kCr, 4, kPer | kStrt);
    EXPECT_EQ(f.sr(), kWrprterr);
    f.clear_flags();
    f.write(kCr, 4, kMer | kStrt);
    EXPECT_EQ(f.sr(), kWrprterr);
    EXPECT_EQ(f.read(0x08002000u, 2), 0x1234u);
}

}  // namespace
}  // namespace kx::board

namespace kx::board {
namespace {

TEST(FlashProgramming, FirmwareRunningFromFlashStallsAndIsRefusedOnProgrammedFlash) {
    test::ImageRun r("flash", 0);
    const StopInfo& s = r.run(100'000'000);
    ASSERT_TRUE(r.done()) << s.message;
    EXPECT_EQ(r.result(1), 0u) << "unlocked";
    EXPECT_EQ(r.result(2), kEop) << "written by the time the next instruction runs";
    EXPECT_EQ(r.result(3), 0x1234u);
    EXPECT_EQ(r.result(4), kPgerr);
    EXPECT_EQ(r.result(5), 0x1234u) << "the refused store left the flash as it was";
    EXPECT_EQ(r.result(6), kEop);
    EXPECT_EQ(r.result(7), 0xFFFFu) << "erased";
    EXPECT_EQ(r.result(8), 0u) << "the core stalled through the erase";
    EXPECT_EQ(r.result(9), kLock);
    // The half-word and the page erase took their time.
    EXPECT_GE(r.board().now_ns(), kFlashProgramNs + kFlashPageEraseNs);
}

TEST(FlashProgramming, AWordStoreWithPgIsABusFault) {
    test::ImageRun r("flash", 1);
    const StopInfo& s = r.run(100'000'000);
    EXPECT_EQ(s.symbol, "HardFault_Handler") << s.message;
    EXPECT_EQ(r.board().read_u32(0x0803F000u), 0xFFFFFFFFu) << "the word reached no flash";
    EXPECT_GE(r.board().diagnostics().find(Category::Fault, "programming interface").size(), 1u);
}

}  // namespace
}  // namespace kx::board
