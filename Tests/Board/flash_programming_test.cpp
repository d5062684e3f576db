// The flash interface programmed as a debugger programs it, through the
// board's debugger bus: the unlock keys, half-word programming, page and
// mass erase, the error flags and the lock, on an erased board; the option
// bytes programmed and loaded the same way, and what they protect.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "board_test_support.h"
#include "Stm32f303/flash_if.h"
#include "stm32f303xc.h"

namespace kx::board {
namespace {

constexpr uint32_t kSr = 0x4002200Cu, kCr = 0x40022010u, kAr = 0x40022014u, kKeyr = 0x40022004u,
                   kOptkeyr = 0x40022008u, kObr = 0x4002201Cu, kWrpr = 0x40022020u;
constexpr uint32_t kBsy = 1u << 0, kPgerr = 1u << 2, kWrprterr = 1u << 4, kEop = 1u << 5;
constexpr uint32_t kPg = 1u << 0, kPer = 1u << 1, kMer = 1u << 2, kStrt = 1u << 6, kLock = 1u << 7;
constexpr uint32_t kOptpg = 1u << 4, kOpter = 1u << 5, kOptwre = 1u << 9, kOblLaunch = 1u << 13;
constexpr uint32_t kOb = 0x1FFFF800u;
// RCC_CSR: RMVF and the reset flags; OBLRSTF, and the power-on's PINRSTF and PORRSTF.
constexpr uint32_t kCsr = 0x40021024u, kRmvf = 1u << 24, kResetFlags = 0xFE000000u, kOblrstf = 1u << 25,
                   kPowerOnFlags = 0x0C000000u;
constexpr uint32_t kDhcsr = 0xE000EDF0u, kDebugKey = 0xA05F0000u, kCDebugen = 1u << 0;
using A = Board::DebugAccess;

OptionBytes level(uint8_t rdp, uint32_t wrp = 0xFFFFFFFFu) { return OptionBytes::with(rdp, 0xFF, 0xFFFF, wrp); }

class Flash {
public:
    explicit Flash(const OptionBytes& ob = OptionBytes::new_part(), bool erased = true)
        : image_(ElfImage::load(test::test_image("systick"))), options_(options(ob, erased)), board_(image_, options_) {}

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

    // The option bytes' keys, with the interface unlocked.
    void option_unlock() {
        write(kOptkeyr, 4, 0x45670123u);
        write(kOptkeyr, 4, 0xCDEF89ABu);
    }
    void option_erase() {
        write(kCr, 4, kOptwre | kOpter);
        write(kCr, 4, kOptwre | kOpter | kStrt);
    }
    A program_option(uint32_t offset, uint32_t value) {
        write(kCr, 4, kOptwre | kOptpg);
        return write(kOb + offset, 2, value);
    }
    // All 16 bytes erased and programmed anew, a byte a store (as OpenOCD
    // does), the interface locked again.
    void rewrite_options(const OptionBytes& ob) {
        unlock();
        option_unlock();
        option_erase();
        for (uint32_t i = 0; i < 16; i += 2) program_option(i, ob.bytes[i]);
        write(kCr, 4, kLock);
    }
    // OBL_LAUNCH: loaded at once; the system reset it asks for is taken.
    void load() {
        unlock();
        write(kCr, 4, kOblLaunch);
        EXPECT_TRUE(board_.reset_requested());
        board_.reset_system();
    }
    // The board a session builds after the system reset, from what this one kept.
    std::unique_ptr<Board> started_over() {
        BoardOptions o = options_;
        o.retained = board_.retained_memory();
        return std::make_unique<Board>(image_, o);
    }

private:
    static BoardOptions options(const OptionBytes& ob, bool erased) {
        BoardOptions o;
        o.erased_flash = erased;
        o.option_bytes = ob;
        return o;
    }
    ElfImage image_;
    BoardOptions options_;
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
    Flash f(level(kRdpLevel0, 0xFFFFFFFCu));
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

// The option bytes, programmed and loaded through the flash interface.
namespace kx::board {
namespace {

TEST(OptionBytes, EraseThenProgramOneByteAStoreWithTheComplement) {
    Flash f;
    // A new part: level 0, everything else ones, each byte with its complement.
    const uint32_t new_part[4] = {0x00FF55AAu, 0x00FF00FFu, 0x00FF00FFu, 0x00FF00FFu};
    for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(f.read(kOb + 4 * w), new_part[w]) << w;
    f.unlock();
    f.option_unlock();
    EXPECT_EQ(f.read(kCr), kOptwre);
    f.option_erase();
    EXPECT_EQ(f.sr() & (kBsy | kEop), kEop);
    EXPECT_EQ(f.read(kCr) & kStrt, 0u);
    for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(f.read(kOb + 4 * w), 0xFFFFFFFFu) << w;
    struct Case {
        uint32_t offset;
        unsigned size;
        uint32_t value;
        A access;
        uint32_t flags;  // SR afterwards
        uint32_t pair;   // the half-word at the offset afterwards
    };
    const Case cases[] = {
        // The chip writes the low byte and its complement, whatever the store's high byte.
        {0x0, 2, 0x00AA, A::Ok, kEop, 0x55AA},
        {0x4, 2, 0xA55A, A::Ok, kEop, 0xA55A},
        {0x8, 2, 0xFFFE, A::Ok, kEop, 0x01FE},
        // A pair not erased: refused with PGERR, the bytes as they were.
        {0x0, 2, 0x00CC, A::Ok, kPgerr, 0x55AA},
        // Words, bytes and odd addresses do not reach the interface.
        {0xC, 4, 0x00FF00FFu, A::Error, 0, 0xFFFF},
        {0xC, 1, 0x12, A::Error, 0, 0xFFFF},
        {0xD, 1, 0x12, A::Error, 0, 0xFFFF},
    };
    for (const Case& c : cases) {
        f.clear_flags();
        f.write(kCr, 4, kOptwre | kOptpg);
        EXPECT_EQ(f.write(kOb + c.offset, c.size, c.value), c.access) << c.offset << " " << std::hex << c.value;
        EXPECT_EQ(f.sr(), c.flags) << c.offset << " " << std::hex << c.value;
        EXPECT_EQ(f.read(kOb + (c.offset & ~1u), 2), c.pair) << c.offset << " " << std::hex << c.value;
    }
    // Programmed is not loaded: OBR and WRPR hold what power-on loaded.
    EXPECT_EQ(f.read(kObr), 0xFFFFFF00u);
    EXPECT_EQ(f.read(kWrpr), 0xFFFFFFFFu);
}

TEST(OptionBytes, NothingWithoutOptwre) {
    Flash f;
    f.unlock();
    // Without the option keys CR takes neither OPTER nor OPTPG, and OPTWRE
    // cannot be written to 1.
    f.write(kCr, 4, kOptwre | kOpter);
    EXPECT_EQ(f.read(kCr), 0u);
    f.write(kCr, 4, kOpter | kStrt);
    EXPECT_EQ(f.read(kOb), 0x00FF55AAu);
    f.write(kCr, 4, kOptpg);
    EXPECT_EQ(f.write(kOb + 2, 2, 0x12), A::Error);
    EXPECT_EQ(f.read(kOb), 0x00FF55AAu);
    // OPTWRE written 0 closes them again: OPTPG left set programs nothing,
    // OPTER left set erases nothing.
    f.option_unlock();
    f.option_erase();
    f.clear_flags();
    f.write(kCr, 4, kOptwre | kOptpg);
    f.write(kCr, 4, kOptpg);
    EXPECT_EQ(f.read(kCr), kOptpg);
    EXPECT_EQ(f.write(kOb, 2, 0xAA), A::Ok);
    EXPECT_EQ(f.read(kOb, 2), 0xFFFFu);
    f.option_unlock();
    f.program_option(0, 0xAA);
    f.write(kCr, 4, kOpter);
    f.write(kCr, 4, kOpter | kStrt);
    EXPECT_EQ(f.read(kOb, 2), 0x55AAu);
    EXPECT_EQ(f.sr(), kEop);  // the one programming that took place
    // The option keys need CR unlocked first.
    f.write(kCr, 4, kLock);
    f.option_unlock();
    f.unlock();
    EXPECT_EQ(f.read(kCr), 0u);
    // Each said so.
    const Diagnostics& d = f.board().diagnostics();
    EXPECT_EQ(d.find(Category::Nowhere, "OPTPG/OPTER without OPTWRE").size(), 1u);
    EXPECT_EQ(d.find(Category::Nowhere, "without OPTWRE: programs nothing").size(), 1u);
    EXPECT_EQ(d.find(Category::Nowhere, "OPTKEYR written while CR is locked").size(), 1u);
}

TEST(OptionBytes, LoadedAtPowerOnEachPairChecked) {
    OptionBytes rdp_pair_broken = OptionBytes::new_part();
    rdp_pair_broken.bytes[1] = 0x00;
    OptionBytes wrp1_pair_broken = level(kRdpLevel0, 0xFFFF00FFu);
    wrp1_pair_broken.bytes[0xB] = 0x00;
    struct Case {
        const char* name;
        OptionBytes ob;
        uint32_t obr, wrpr;
        int level;
    };
    const Case cases[] = {
        {"new part", OptionBytes::new_part(), 0xFFFFFF00u, 0xFFFFFFFFu, 0},
        {"level 1", level(0x00), 0xFFFFFF02u, 0xFFFFFFFFu, 1},
        {"level 2", level(kRdpLevel2), 0xFFFFFF06u, 0xFFFFFFFFu, 2},
        {"user, data, write protection", OptionBytes::with(kRdpLevel0, 0x7E, 0x1234, 0x7FFFFFFEu), 0x12347E00u,
         0x7FFFFFFEu, 0},
        // A byte whose complement does not match: OPTERR, and the byte loads as 0xFF.
        {"erased", OptionBytes::erased(), 0xFFFFFF03u, 0xFFFFFFFFu, 1},
        {"RDP 0xAA without its complement", rdp_pair_broken, 0xFFFFFF03u, 0xFFFFFFFFu, 1},
        {"WRP1 without its complement", wrp1_pair_broken, 0xFFFFFF01u, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        Flash f(c.ob);
        EXPECT_EQ(f.board().flash().read_protection_level(), c.level) << c.name;
        EXPECT_EQ(f.board().flash().loaded_options().obr, c.obr) << c.name;
        uint32_t v = 0;
        if (c.level == 2) {
            EXPECT_EQ(f.board().debugger_read(kObr, 4, v), A::Error) << c.name;
            continue;
        }
        EXPECT_EQ(f.read(kObr), c.obr) << c.name;
        EXPECT_EQ(f.read(kWrpr), c.wrpr) << c.name;
        // Level 1 closes main flash to the debugger, not the option bytes.
        EXPECT_EQ(f.board().debugger_read(0x08000000u, 4, v), c.level ? A::Error : A::Ok) << c.name;
        EXPECT_EQ(f.read(kOb, 2), uint32_t{c.ob.bytes[0]} | uint32_t{c.ob.bytes[1]} << 8) << c.name;
    }
}

TEST(OptionBytes, SysresetreqRecordsASoftwareReset) {
    Flash f;
    f.write(0xE000ED0Cu, 4, 0x05FA0000u | SCB_AIRCR_SYSRESETREQ_Msk);
    EXPECT_TRUE(f.board().reset_requested());
    std::unique_ptr<Board> again = f.started_over();
    uint32_t v = 0;
    EXPECT_EQ(again->debugger_read(kCsr, 4, v), A::Ok);
    EXPECT_EQ(v & kResetFlags, kPowerOnFlags | RCC_CSR_SFTRSTF_Msk);
}

TEST(OptionBytes, ObLaunchLoadsThemAndResetsAPlainResetKeepsWhatWasLoaded) {
    Flash f;
    f.rewrite_options(OptionBytes::with(kRdpLevel0, 0xFF, 0xA55A, 0xFFFFFFFEu));
    f.board().reset_system();
    EXPECT_EQ(f.read(kObr), 0xFFFFFF00u);
    EXPECT_EQ(f.read(kWrpr), 0xFFFFFFFFu);
    EXPECT_EQ(f.read(kOb + 4), 0x5AA5A55Au) << "the bytes survive the reset";
    EXPECT_EQ(f.read(kCsr) & kResetFlags, kPowerOnFlags);
    f.load();
    EXPECT_EQ(f.read(kObr), 0xA55AFF00u);
    EXPECT_EQ(f.read(kWrpr), 0xFFFFFFFEu);
    EXPECT_EQ(f.read(kCsr) & kResetFlags, kPowerOnFlags | kOblrstf) << "the load's reset recorded";
    // RMVF clears the flags; a system reset neither sets nor clears them.
    f.write(kCsr, 4, kRmvf);
    f.board().reset_system();
    EXPECT_EQ(f.read(kCsr) & kResetFlags, 0u);
    EXPECT_EQ(f.read(kWrpr), 0xFFFFFFFEu);
    // The board a session starts over with after a reset keeps all of it.
    std::unique_ptr<Board> again = f.started_over();
    uint32_t v = 0;
    EXPECT_EQ(again->debugger_read(kObr, 4, v), A::Ok);
    EXPECT_EQ(v, 0xA55AFF00u);
    EXPECT_EQ(again->debugger_read(kWrpr, 4, v), A::Ok);
    EXPECT_EQ(v, 0xFFFFFFFEu);
    EXPECT_EQ(again->debugger_read(kOb + 8, 4, v), A::Ok);
    EXPECT_EQ(v, 0x00FF01FEu);
    EXPECT_EQ(again->debugger_read(kCsr, 4, v), A::Ok);
    EXPECT_EQ(v & kResetFlags, 0u);
    // Erased and loaded without RDP programmed: OPTERR, and level 1.
    f.unlock();
    f.option_unlock();
    f.option_erase();
    f.load();
    EXPECT_EQ(f.read(kObr), 0xFFFFFF03u);
    EXPECT_EQ(f.board().debugger_read(0x08000000u, 4, v), A::Error);
}

TEST(OptionBytes, WriteProtectionFromTheLoadedBytes) {
    Flash f;
    // Block 0 and bit 31 (0x1F000 to the end) protected once loaded.
    f.rewrite_options(level(kRdpLevel0, 0x7FFFFFFEu));
    f.unlock();
    f.write(kCr, 4, kPg);
    EXPECT_EQ(f.write(0x08000000u, 2, 0x1111), A::Ok);
    EXPECT_EQ(f.sr(), kEop) << "not loaded yet: nothing protected";
    f.load();
    f.unlock();
    f.write(kCr, 4, kPg);
    struct Case {
        uint32_t address;
        uint32_t flags;
    };
    const Case cases[] = {
        {0x08000002u, kWrprterr}, {0x08000FFEu, kWrprterr}, {0x08001000u, kEop},
        {0x0801EFFEu, kEop},      {0x0801F000u, kWrprterr}, {0x0803FFFEu, kWrprterr},
    };
    for (const Case& c : cases) {
        f.clear_flags();
        EXPECT_EQ(f.write(c.address, 2, 0x2222), A::Ok) << std::hex << c.address;
        EXPECT_EQ(f.sr(), c.flags) << std::hex << c.address;
        EXPECT_EQ(f.read(c.address, 2), c.flags == kEop ? 0x2222u : 0xFFFFu) << std::hex << c.address;
    }
    EXPECT_EQ(f.read(0x08000000u, 2), 0x1111u);
}

TEST(OptionBytes, BackToLevel0ErasesMainFlashAtTheOptionErase) {
    struct Case {
        uint8_t rdp;
        bool flash_erased;
    };
    for (const Case c : {Case{0x00, true}, Case{kRdpLevel0, false}}) {
        // The systick image in flash.
        Flash f(level(c.rdp), false);
        const uint32_t sp = f.board().read_u32(0x08000000u);
        ASSERT_NE(sp, 0xFFFFFFFFu);
        f.unlock();
        f.option_unlock();
        f.option_erase();
        EXPECT_EQ(f.board().read_u32(0x08000000u), c.flash_erased ? 0xFFFFFFFFu : sp) << int{c.rdp};
        f.program_option(0, kRdpLevel0);
        f.load();
        EXPECT_EQ(f.board().flash().read_protection_level(), 0);
        EXPECT_EQ(f.read(0x08000000u), c.flash_erased ? 0xFFFFFFFFu : sp) << int{c.rdp};
        // Programming works again.
        f.unlock();
        f.write(kCr, 4, kPg);
        f.clear_flags();
        EXPECT_EQ(f.write(0x0803F000u, 2, 0x3333), A::Ok);
        EXPECT_EQ(f.sr(), kEop) << int{c.rdp};
        EXPECT_EQ(f.read(0x0803F000u, 2), 0x3333u) << int{c.rdp};
    }
}

TEST(OptionBytes, Level2ShutsTheAccessPortAndSaysSoOnce) {
    Flash f;
    f.rewrite_options(level(kRdpLevel2));
    f.unlock();
    EXPECT_EQ(f.write(kCr, 4, kOblLaunch), A::Ok);
    EXPECT_EQ(f.board().flash().read_protection_level(), 2);
    uint32_t v = 0;
    for (uint32_t a : {kObr, kOb, 0x20000000u, 0x08000000u, kDhcsr}) {
        EXPECT_EQ(f.board().debugger_read(a, 4, v), A::Error) << std::hex << a;
        EXPECT_EQ(f.board().debugger_write(a, 4, 0), A::Error) << std::hex << a;
    }
    EXPECT_EQ(f.board().debug_read(0x20000000u, &v, 4), 0u);
    f.board().reset_system();
    EXPECT_EQ(f.board().debugger_read(0x20000000u, 4, v), A::Error) << "kept by the reset";
    const auto said = f.board().diagnostics().find(Category::Fidelity, "level 2");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].count, 1u);
    EXPECT_NE(said[0].message.find("for ever"), std::string::npos);
    // The board after the reset says it again (its run's report) and stays shut.
    std::unique_ptr<Board> again = f.started_over();
    EXPECT_EQ(again->debugger_read(0x20000000u, 4, v), A::Error);
    EXPECT_EQ(again->diagnostics().find(Category::Fidelity, "level 2").size(), 1u);
    // Frozen: the option keys no longer open them.
    EXPECT_EQ(again->flash().option_bytes(), level(kRdpLevel2));
}

// Firmware running from flash under read protection: its own programming
// works unless a debugger is connected; the debugger's reads of main flash
// fail and its programming and erase are refused, wherever they come from.
TEST(OptionBytes, ReadProtectionClosesMainFlashToTheDebuggerTheCoreRunsOn) {
    struct Case {
        bool debugger_connected;
        uint32_t programmed_sr;  // after the image's first half-word
        uint32_t word;           // what it reads back
    };
    for (const Case c : {Case{false, kEop, 0x1234}, Case{true, kWrprterr, 0xFFFF}}) {
        BoardOptions o;
        o.option_bytes = level(0x00);
        test::ImageRun r("flash", 0, o);
        if (c.debugger_connected) {
            ASSERT_EQ(r.board().debugger_write(kDhcsr, 4, kDebugKey | kCDebugen), A::Ok);
        }
        const StopInfo& s = r.run(100'000'000);
        ASSERT_TRUE(r.done()) << s.message;
        EXPECT_EQ(r.result(2), c.programmed_sr) << c.debugger_connected;
        EXPECT_EQ(r.result(3), c.word) << c.debugger_connected;
        Board& b = r.board();
        uint32_t v = 0;
        EXPECT_EQ(b.debugger_read(0x08000000u, 4, v), A::Error);
        EXPECT_EQ(b.debugger_read(0x00000000u, 2, v), A::Error) << "the boot alias too";
        EXPECT_EQ(b.debugger_read(0x20000000u, 4, v), A::Ok);
        EXPECT_EQ(b.debugger_read(kOb, 4, v), A::Ok);
        EXPECT_EQ(v, 0x00FFFF00u);
        uint8_t buf[8] = {};
        EXPECT_EQ(b.debug_read(0x08000000u, buf, 8), 0u);
        // The debugger's programming and erase: refused with WRPRTERR.
        const uint32_t vectors = b.read_u32(0x08000000u);
        b.debugger_write(kKeyr, 4, 0x45670123u);
        b.debugger_write(kKeyr, 4, 0xCDEF89ABu);
        struct Op {
            uint32_t cr, address;
        };
        for (const Op op : {Op{kPg, 0x0803E000u}, Op{kPer, 0x08000000u}, Op{kMer, 0}}) {
            b.debugger_write(kSr, 4, kPgerr | kWrprterr | kEop);
            b.debugger_write(kCr, 4, op.cr);
            if (op.cr == kPg) {
                EXPECT_EQ(b.debugger_write(op.address, 2, 0x4444), A::Ok);
            } else {
                b.debugger_write(kAr, 4, op.address);
                b.debugger_write(kCr, 4, op.cr | kStrt);
            }
            ASSERT_EQ(b.debugger_read(kSr, 4, v), A::Ok);
            EXPECT_EQ(v, kWrprterr) << op.cr;
        }
        EXPECT_EQ(b.read_u32(0x0803E000u), 0xFFFFFFFFu);
        EXPECT_EQ(b.read_u32(0x08000000u), vectors);
        const uint16_t data = 0;
        EXPECT_FALSE(b.program_flash(0x0803E000u, &data, 2));
        EXPECT_FALSE(b.erase_flash(0x08000000u, kFlashPageSize));
        EXPECT_EQ(b.read_u32(0x08000000u), vectors);
    }
}

TEST(OptionBytes, FirmwareProgramsThemThroughTheSameInterface) {
    test::ImageRun r("flash", 2);
    const StopInfo& s = r.run(200'000'000);
    ASSERT_TRUE(r.done()) << s.message;
    EXPECT_EQ(s.reason, StopInfo::Reason::ResetRequest) << s.message;
    EXPECT_NE(s.message.find("OBL_LAUNCH"), std::string::npos) << s.message;
    EXPECT_EQ(r.result(10), kOptwre);
    EXPECT_EQ(r.result(11), kEop) << "the core stalled through the erase";
    EXPECT_EQ(r.result(12), 0xFFFFFFFFu);
    EXPECT_EQ(r.result(13), 0xFFFF55AAu);
    EXPECT_EQ(r.result(14), 0xFFFFA55Au);
    EXPECT_EQ(r.result(15), 0xFFFFFF00u) << "not loaded before OBL_LAUNCH";
    EXPECT_EQ(r.result(16), kEop);
    // Loaded: level 0, DATA0 0x5A; the pairs left erased are OPTERR and 0xFF.
    EXPECT_EQ(r.board().flash().loaded_options().obr, 0xFF5AFF01u);
    EXPECT_EQ(r.board().flash().loaded_options().wrpr, 0xFFFFFFFFu);
    EXPECT_GE(r.board().now_ns(), 2 * kFlashPageEraseNs + 3 * kFlashProgramNs);
}

}  // namespace
}  // namespace kx::board
