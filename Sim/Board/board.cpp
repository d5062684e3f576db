#include "board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Core/exceptions.h"
#include "Engine/fast_forward.h"
#include "Engine/fast_ram.h"
#include "Engine/thumb.h"
#include "Stm32f303/dbgmcu.h"
#include "Stm32f303/flash_if.h"
#include "Stm32f303/gpio.h"
#include "kx_clock_tree.h"
#include "Stm32f303/memory_map.h"
#include "Core/nvic.h"
#include "Stm32f303/rcc.h"
#include "Core/scb.h"
#include "Stm32f303/spi.h"
#include "spi_device.h"
#include "stm32f303xc.h"
#include "Core/systick.h"

namespace kx::board {
namespace {

constexpr uint32_t kPageSize = 0x1000;
constexpr uint64_t kNever = VirtualClock::kNever;
constexpr uint32_t kXpsrT = 1u << 24;
constexpr uint32_t kXpsrAlignPad = 1u << 9;
constexpr uint32_t kControlSpsel = 1u << 1;
constexpr uint32_t kControlFpca = 1u << 2;
constexpr uint16_t kWfi = 0xBF30, kWfe = 0xBF20, kYield = 0xBF10, kSev = 0xBF40;
// QEMU's exception numbers as Unicorn reports them to the interrupt hook.
constexpr uint32_t kIntUdef = 1, kIntSvc = 2, kIntPrefetchAbort = 3, kIntDataAbort = 4,
                   kIntBkpt = 7, kIntExceptionExit = 8, kIntNocp = 17, kIntInvState = 18,
                   kIntUnaligned = 22;

std::string hex(uint32_t v) {
    char b[16];
    (void)std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

uint8_t* alloc_pages(size_t size, uint8_t fill) {
    void* p = std::aligned_alloc(kPageSize, size);
    if (!p) throw std::bad_alloc();
    std::memset(p, fill, size);
    return static_cast<uint8_t*>(p);
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}


}  // namespace

const char* reason_name(StopInfo::Reason r) {
    switch (r) {
        case StopInfo::Reason::None: return "running";
        case StopInfo::Reason::TimeLimit: return "time limit";
        case StopInfo::Reason::EndlessLoop: return "endless loop";
        case StopInfo::Reason::Lockup: return "lockup";
        case StopInfo::Reason::ChipRule: return "chip rule broken";
        case StopInfo::Reason::BoardLimit: return "not modelled";
        case StopInfo::Reason::ResetRequest: return "reset requested";
        case StopInfo::Reason::EmulatorError: return "emulator error";
    }
    return "?";
}

struct Board::MmioPage {
    Board* board = nullptr;
    uint32_t base = 0;
    std::array<Peripheral*, kPageSize / 4> slot{};
};

Board::Board(const ElfImage& image, BoardOptions options)
    : image_(image), options_(std::move(options)), clock_(HSI_VALUE) {
    if (!(options_.cpi > 0.0) || options_.cpi > 1000.0) {
        throw std::invalid_argument("cycles per instruction must be in (0, 1000]");
    }
    cpi_q_ = static_cast<uint64_t>(std::llround(options_.cpi * static_cast<double>(VirtualClock::kOne)));
    if (cpi_q_ == 0) cpi_q_ = 1;
    access_q_ = uint64_t{options_.peripheral_access_cycles} * VirtualClock::kOne;

    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    // Before any mapping; UC_MODE_MCLASS alone would give a Cortex-M33.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "select Cortex-M4");

    exceptions_ = std::make_unique<Exceptions>();
    exceptions_->on_change = [this] {
        check_once_ = true;
        next_event_q_ = 0;
    };
    scnscb_ = std::make_unique<ScnScbModel>(*this);
    systick_ = std::make_unique<SysTickModel>(*this, *exceptions_);
    nvic_ = std::make_unique<NvicModel>(*this, *exceptions_);
    scb_ = std::make_unique<ScbModel>(*this, *exceptions_);
    rcc_ = std::make_unique<RccModel>(*this);
    flash_ = std::make_unique<FlashModel>(*this, options_.flash_write_protection);
    for (int p = 0; p < 6; ++p) gpio_[p] = std::make_unique<GpioModel>(*this, *rcc_, p);
    spi1_ = std::make_unique<SpiModel>(*this, *rcc_, *gpio_[0], *gpio_[1]);
    dbgmcu_ = std::make_unique<DbgmcuModel>(*this);
    device_id_ = std::make_unique<DeviceIdModel>(*this);

    map_memory();
    flash_->attach_memory(flash_mem_.data, flash_mem_.size);
    load_image();
    declare_data_ram();
    for (Peripheral* p : std::initializer_list<Peripheral*>{
             scnscb_.get(), systick_.get(), nvic_.get(), scb_.get(), rcc_.get(), flash_.get(),
             gpio_[0].get(), gpio_[1].get(), gpio_[2].get(), gpio_[3].get(), gpio_[4].get(),
             gpio_[5].get(), spi1_.get(), dbgmcu_.get(), device_id_.get()}) {
        attach(*p);
    }
    map_peripherals();

    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Board::on_block), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Board::on_interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&Board::on_invalid_insn),
                      this, 1, 0),
          "invalid instruction hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                      reinterpret_cast<void*>(&Board::on_bad_access), this, 1, 0),
          "memory fault hook");
    reset_core();
    cs_selected_ = !gpio_[2]->level(13);
}

Board::~Board() {
    ff_.reset();
    if (uc_) uc_close(uc_);
    std::free(flash_mem_.data);
    std::free(sram_mem_.data);
    std::free(ccm_mem_.data);
}

GpioModel& Board::gpio(char port) {
    const int i = port - 'A';
    if (i < 0 || i >= 6) throw std::out_of_range("GPIO port A..F");
    return *gpio_[i];
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

void Board::map_memory() {
    flash_mem_ = {alloc_pages(FLASH_SIZE, 0xFF), FLASH_BASE, FLASH_SIZE};
    sram_mem_ = {alloc_pages(SRAM_SIZE, 0x00), SRAM_BASE, SRAM_SIZE};
    ccm_mem_ = {alloc_pages(CCMSRAM_SIZE, 0x00), CCMSRAM_BASE, CCMSRAM_SIZE};
    flash_cost_.assign(FLASH_SIZE / 2, 0);
    // Flash is read and executed only: a store to it faults, as on the chip.
    check(uc_mem_map_ptr(uc_, FLASH_BASE, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash_mem_.data),
          "map flash");
    // Booting from main flash aliases it at 0.
    check(uc_mem_map_ptr(uc_, 0, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash_mem_.data),
          "map the boot alias");
    // SRAM and CCM SRAM hold data only: the board does not run code from RAM,
    // which lets guest stores skip Unicorn's self-modifying-code check
    // (fast_ram.cpp). A fetch from them stops the run.
    const uint32_t kData = UC_PROT_READ | UC_PROT_WRITE | (options_.ram_executable ? uint32_t{UC_PROT_EXEC} : 0u);
    check(uc_mem_map_ptr(uc_, SRAM_BASE, SRAM_SIZE, kData, sram_mem_.data), "map SRAM");
    check(uc_mem_map_ptr(uc_, CCMSRAM_BASE, CCMSRAM_SIZE, kData, ccm_mem_.data), "map CCM SRAM");
    stats_.fast_ram_stores = fast_ram_stores();
    if (const RetainedMemory* m = options_.retained.get()) {
        auto copy = [](const std::vector<uint8_t>& from, HostBuffer& to) {
            std::memcpy(to.data, from.data(), std::min<size_t>(from.size(), to.size));
        };
        copy(m->flash, flash_mem_);
        copy(m->sram, sram_mem_);
        copy(m->ccm, ccm_mem_);
    }
}

uint8_t* Board::host_pointer(uint32_t address, size_t size) const {
    auto in = [&](const HostBuffer& b, uint32_t base) -> uint8_t* {
        if (address >= base && size <= b.size && address - base <= b.size - size) {
            return b.data + (address - base);
        }
        return nullptr;
    };
    if (uint8_t* p = in(flash_mem_, FLASH_BASE)) return p;
    if (uint8_t* p = in(flash_mem_, 0)) return p;
    if (uint8_t* p = in(sram_mem_, SRAM_BASE)) return p;
    return in(ccm_mem_, CCMSRAM_BASE);
}

bool Board::ram_range(uint32_t address, size_t size) const {
    auto in = [&](const HostBuffer& b) {
        return address >= b.base && size <= b.size && address - b.base <= b.size - size;
    };
    return in(sram_mem_) || in(ccm_mem_);
}

bool Board::read_memory(uint32_t address, void* out, size_t size) const {
    const uint8_t* p = host_pointer(address, size);
    if (!p) return false;
    std::memcpy(out, p, size);
    return true;
}

uint32_t Board::read_u32(uint32_t address) const {
    uint32_t v = 0;
    if (!read_memory(address, &v, 4)) {
        throw std::out_of_range("no memory at " + hex(address));
    }
    return v;
}

bool Board::write_memory(uint32_t address, const void* data, size_t size) {
    uint8_t* p = host_pointer(address, size);
    if (!p) return false;
    std::memcpy(p, data, size);
    if (ram_range(address, size)) ++direct_ram_writes_;
    if (address < FLASH_SIZE || (address >= FLASH_BASE && address < FLASH_BASE + FLASH_SIZE)) {
        uc_ctl_remove_cache(uc_, address, address + static_cast<uint64_t>(size));
        std::fill(flash_cost_.begin(), flash_cost_.end(), 0u);
    }
    return true;
}

void Board::load_image() {
    if (options_.erased_flash || options_.retained) return;
    for (const LoadSegment& s : image_.segments()) {
        if (s.bytes.empty()) continue;
        uint8_t* p = host_pointer(s.paddr, s.bytes.size());
        if (!p) {
            throw ImageError(image_.path() + ": segment at " + hex(s.paddr) + " (" +
                             std::to_string(s.bytes.size()) + " bytes) lies outside flash and RAM");
        }
        std::memcpy(p, s.bytes.data(), s.bytes.size());
    }
}

// The SRAM the image lays out (its sections, heap and stack among them, and
// up to its initial stack pointer) takes stores on the fast path. The rest of
// SRAM and all of CCM SRAM keep the library's path, where every store is
// counted (fast_ram_slow_stores), so that a poll entry compares them only
// after one (fast_forward.cpp). Whole 4 KiB blocks, so that no page of the
// emulator's TLB lies across the boundary.
void Board::declare_data_ram() {
    uint64_t end = SRAM_BASE;
    for (const LoadSegment& seg : image_.segments()) {
        if (seg.vaddr >= SRAM_BASE && seg.vaddr < SRAM_BASE + SRAM_SIZE) {
            end = std::max(end, uint64_t{seg.vaddr} + seg.memsz);
        }
    }
    uint32_t sp = 0;
    if (read_memory(0, &sp, 4) && sp > SRAM_BASE && sp <= SRAM_BASE + SRAM_SIZE) end = std::max<uint64_t>(end, sp);
    if (end == SRAM_BASE) end = SRAM_BASE + SRAM_SIZE;  // nothing laid out: all of it
    constexpr uint64_t kBlock = 0x1000;
    end = std::min<uint64_t>((end + kBlock - 1) & ~(kBlock - 1), SRAM_BASE + SRAM_SIZE);
    fast_ram_data_region(SRAM_BASE, static_cast<uint32_t>(end - SRAM_BASE));
}

void Board::attach(Peripheral& p) {
    peripherals_.push_back(&p);
    for (uint32_t a = p.base(); a < p.base() + p.size(); a += 4) {
        const uint32_t page_base = a & ~(kPageSize - 1);
        MmioPage* page = nullptr;
        for (auto& pg : pages_) {
            if (pg->base == page_base) page = pg.get();
        }
        if (!page) {
            pages_.push_back(std::make_unique<MmioPage>());
            page = pages_.back().get();
            page->board = this;
            page->base = page_base;
        }
        page->slot[(a - page_base) / 4] = &p;
    }
}

void Board::map_peripherals() {
    for (auto& pg : pages_) {
        check(uc_mmio_map(uc_, pg->base, kPageSize, &Board::mmio_read, pg.get(), &Board::mmio_write,
                          pg.get()),
              "map a peripheral page");
    }
}

void Board::reset_core() {
    uint32_t sp = 0, pc = 0;
    read_memory(0, &sp, 4);
    read_memory(4, &pc, 4);
    // Unicorn's own reset ran before any memory existed: take MSP and PC from
    // the vector table here.
    reg_write(UC_ARM_REG_MSP, sp);
    reg_write(UC_ARM_REG_SP, sp);
    reg_write(UC_ARM_REG_PC, pc & ~1u);
    if (sp == 0xFFFFFFFFu && pc == 0xFFFFFFFFu) {
        stop_now(StopInfo::Reason::Lockup,
                 "the vector table is erased (flash reads 0xFF): the core locks up at reset", pc);
        return;
    }
    if (!(pc & 1u)) {
        stop_now(StopInfo::Reason::Lockup,
                 "the reset vector " + hex(pc) + " lacks the Thumb bit: the core locks up at reset", pc);
    }
}

uint32_t Board::reg_read(int r) const {
    uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
}

void Board::reg_write(int r, uint32_t v) { uc_reg_write(uc_, r, &v); }

uint32_t Board::cpu_register(int uc_reg) const { return reg_read(uc_reg); }
uint32_t Board::pc() const { return reg_read(UC_ARM_REG_PC); }

void Board::rebuild_core_flags() {
    // Writing APSR back makes Unicorn rebuild its cached execution-state
    // flags, so that it sees the new IPSR (handler or thread mode).
    reg_write(UC_ARM_REG_APSR_NZCV, reg_read(UC_ARM_REG_APSR_NZCV));
}

uint64_t Board::ns_at_cycle(uint64_t cycle) const {
    return clock_.ns_at(clock_.q_at_cycle(cycle));
}

// ---------------------------------------------------------------------------
// Services for the models
// ---------------------------------------------------------------------------

void Board::report(Category category, const std::string& message) {
    ++reports_made_;
    diagnostics_.add(category, message, block_pc_, image_.describe(block_pc_), now_ns());
}

void Board::reschedule() {
    if (!systick_ || !rcc_ || !spi1_ || !scb_) return;
    uint64_t t = deadline_q_;
    const uint64_t st = systick_->next_event_cycle();
    if (st != kNever) t = std::min(t, clock_.q_at_cycle(st));
    const uint64_t sp = spi1_->next_event_cycle();
    if (sp != kNever) t = std::min(t, clock_.q_at_cycle(sp));
    const uint64_t rc = rcc_->next_event_ns();
    if (rc != kNever) t = std::min(t, clock_.q_at_ns(rc));
    timed_event_q_ = t;
    bool force = check_once_ || stop_requested_ || pending_fault_.set || !scb_->fpu_enabled();
    if (!force) {
        // Pending and able to pre-empt the active handlers: only the mask
        // registers can hold it back, and those change without the board
        // seeing it, so look at every block.
        const int hp = exceptions_->highest_pending();
        force = hp != 0 && exceptions_->group_priority(hp) < exceptions_->active_priority();
    }
    next_event_q_ = force ? 0 : t;
}

bool Board::warp_poll_to_cycle(uint64_t cycle) {
    const uint64_t target = std::min(clock_.q_at_cycle(cycle), timed_event_q_);
    if (target <= clock_.q()) return false;
    stats_.cycles_warped += (target - clock_.q()) >> VirtualClock::kFracBits;
    ++stats_.poll_warps;
    clock_.warp_to(target);
    return true;
}

void Board::on_core_clock_changed(uint32_t hclk_hz) {
    clock_.set_hz(hclk_hz);
    deadline_q_ = clock_.q_at_ns(deadline_ns_);
    check_flash_timing();
    reschedule();
}

void Board::check_flash_timing() {
    if (!rcc_ || !flash_) return;
    const uint32_t hclk = rcc_->hclk_hz();
    const uint32_t needed = kx_flash_latency_needed(hclk);
    if (flash_->latency() < needed) {
        char buf[160];
        (void)std::snprintf(buf, sizeof buf,
                      "flash read at %.3f MHz with %u wait state%s (FLASH ACR.LATENCY); it needs %u",
                      hclk / 1e6, flash_->latency(), flash_->latency() == 1 ? "" : "s", needed);
        report(Category::Timing, buf);
        stop_at_next_block(StopInfo::Reason::ChipRule, buf);
    }
}

void Board::on_cpacr_changed() {
    if (!scb_->fpu_enabled()) {
        fpca_known_ = (reg_read(UC_ARM_REG_CONTROL) & kControlFpca) != 0;
    }
    reschedule();
}

void Board::bus_error(const std::string& what) {
    report(Category::Fault, what);
    if (debugger_access_) {
        debugger_bus_error_ = true;
        return;
    }
    // The store completed on the core's side: the error comes back late.
    raise_pending_fault(kExcBusFault, SCB_CFSR_IMPRECISERR_Msk, "bus fault: " + what, block_pc_, 0, false);
}

void Board::flash_changed(uint32_t flash_offset, uint32_t size) {
    flash_dirty_low_ = std::min(flash_dirty_low_, flash_offset);
    flash_dirty_high_ = std::max(flash_dirty_high_, flash_offset + size);
    check_once_ = true;
    next_event_q_ = 0;
}

void Board::apply_flash_changes() {
    flash_->undo_refused_stores();
    // A translated block may start up to a page before what changed.
    const uint32_t low = flash_dirty_low_ > kPageSize ? flash_dirty_low_ - kPageSize : 0;
    const uint32_t high = std::min<uint32_t>(flash_dirty_high_, FLASH_SIZE);
    uc_ctl_remove_cache(uc_, FLASH_BASE + low, FLASH_BASE + uint64_t{high});
    uc_ctl_remove_cache(uc_, low, high);
    std::fill(flash_cost_.begin() + low / 2, flash_cost_.begin() + (high + 1) / 2, 0u);
    flash_dirty_low_ = 0xFFFFFFFFu;
    flash_dirty_high_ = 0;
}

bool Board::warp_poll_to_ns(uint64_t ns) {
    // The first whole cycle at or after ns.
    return warp_poll_to_cycle((clock_.q_at_ns(ns) + VirtualClock::kOne - 1) >> VirtualClock::kFracBits);
}

void Board::stall_if_running_from_flash(uint64_t until_ns) {
    const uint32_t pc = block_pc_;
    const bool from_flash = pc < FLASH_SIZE || (pc >= FLASH_BASE && pc - FLASH_BASE < FLASH_SIZE);
    if (!from_flash || debugger_access_) return;
    const uint64_t target = clock_.q_at_ns(until_ns);
    if (target <= clock_.q()) return;
    stats_.cycles_warped += (target - clock_.q()) >> VirtualClock::kFracBits;
    clock_.warp_to(target);
}

void Board::request_system_reset() {
    stop_at_next_block(StopInfo::Reason::ResetRequest, "the firmware requested a system reset (AIRCR.SYSRESETREQ)");
}

void Board::stop_at_next_block(StopInfo::Reason reason, const std::string& message) {
    if (!stop_requested_) {
        stop_requested_ = true;
        requested_stop_ = StopInfo{};
        requested_stop_.reason = reason;
        requested_stop_.message = message;
        requested_stop_.pc = block_pc_;
    }
    next_event_q_ = 0;
}

void Board::stop_now(StopInfo::Reason reason, const std::string& message, uint32_t pc) {
    stopped_ = true;
    stop_.reason = reason;
    stop_.message = message;
    stop_.pc = pc;
    const Symbol* sym = image_.symbol_at(pc);
    stop_.symbol = sym ? sym->name : std::string();
    stop_.t_ns = now_ns();
    stop_.exception = static_cast<int>(reg_read(UC_ARM_REG_XPSR) & 0x1FFu);
    diagnostics_.add(Category::Stop, std::string(reason_name(reason)) + ": " + message, pc,
                     image_.describe(pc), now_ns());
    uc_emu_stop(uc_);
}

void Board::chip_select_changed() {
    const bool selected = !gpio_[2]->level(13);
    if (selected == cs_selected_) return;
    spi1_->advance(clock_.cycles());
    if (!selected && spi1_->busy()) {
        report(Category::Fidelity, "sensor chip select released while SPI1 was still shifting a frame");
    }
    cs_selected_ = selected;
    if (ff_recording()) ff_record_chip_select(selected);
    const uint64_t t = now_ns();
    if (sensor_) sensor_->chip_select(selected, t);
    const ChipSelectEdge e{t, selected};
    for (BoardListener* l : listeners_) l->on_chip_select(e);
}

uint8_t Board::spi_exchange(uint8_t mosi, const BusTiming& bus, uint64_t start_cycle, bool routed) {
    const uint64_t start_ns = ns_at_cycle(start_cycle);
    uint8_t miso = 0;
    if (routed && sensor_) miso = sensor_->exchange(mosi, bus, start_ns);
    if (routed) {
        const SpiByte b{start_ns, mosi, miso};
        for (BoardListener* l : listeners_) l->on_spi_byte(b, bus);
    }
    if (ff_recording()) ff_record_byte(start_cycle, mosi, miso, bus, routed);
    return miso;
}

void Board::notify_pin(const PinEvent& e) {
    if (ff_recording()) ff_record_pin(e);
    for (BoardListener* l : listeners_) l->on_pin(e);
}

void Board::notify_spi_config(const BusTiming& timing) {
    ++spi_configs_;
    const uint64_t t = now_ns();
    for (BoardListener* l : listeners_) l->on_spi_config(t, timing);
}

void Board::pend_exception(int exc) { exceptions_->set_pending(exc, true); }

void Board::add_code_probe(uint32_t address, std::function<void(uint32_t)> probe) {
    code_probes_.emplace_back(address & ~1u, std::move(probe));
    probe_low_ = std::min(probe_low_, address & ~1u);
    probe_high_ = std::max(probe_high_, address & ~1u);
}

void Board::run_code_probes(uint32_t pc) {
    // A probe may add probes, which moves the list: each runs as a copy, found
    // by index, and the size is read again after each.
    size_t i = 0;
    while (i < code_probes_.size()) {
        const auto& [at, fn] = code_probes_[i++];
        if (at != pc) continue;
        ++probe_calls_;
        const auto probe = fn;
        probe(pc);
    }
}

// ---------------------------------------------------------------------------
// Peripheral bus
// ---------------------------------------------------------------------------

uint64_t Board::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    MmioPage& page = *static_cast<MmioPage*>(user);
    Board& b = *page.board;
    ++b.stats_.mmio_accesses;
    b.clock_.advance(b.access_q_);
    const uint32_t address = page.base + static_cast<uint32_t>(offset);
    Peripheral* p = page.slot[offset / 4];
    if (p != b.spi1_.get() && !(address >= GPIOA_BASE && address < GPIOF_BASE + 0x400u)) ++b.other_accesses_;
    if (!p) {
        b.no_peripheral(address, size, false);
        return 0;
    }
    if (offset % size != 0) {
        b.report(Category::Fidelity, "unaligned " + std::to_string(size) + "-byte read of " + p->name() +
                                         " at " + hex(address) + " (unpredictable on device memory)");
    }
    return p->bus_read(address - p->base(), size);
}

void Board::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    MmioPage& page = *static_cast<MmioPage*>(user);
    Board& b = *page.board;
    ++b.stats_.mmio_accesses;
    b.clock_.advance(b.access_q_);
    const uint32_t address = page.base + static_cast<uint32_t>(offset);
    Peripheral* p = page.slot[offset / 4];
    if (p != b.spi1_.get() && !(address >= GPIOA_BASE && address < GPIOF_BASE + 0x400u)) ++b.other_accesses_;
    if (!p) {
        b.no_peripheral(address, size, true);
        return;
    }
    if (offset % size != 0) {
        b.report(Category::Fidelity, "unaligned " + std::to_string(size) + "-byte write of " +
                                         p->name() + " at " + hex(address) +
                                         " (unpredictable on device memory)");
    }
    p->bus_write(address - p->base(), size, static_cast<uint32_t>(value));
}

void Board::no_peripheral(uint32_t address, unsigned size, bool write) {
    const MemoryRegion r = classify_address(address);
    const std::string access = std::string(write ? "write" : "read") + " of " + std::to_string(size) +
                               " byte" + (size == 1 ? "" : "s") + " at " + hex(address);
    switch (r.kind) {
        case MemoryRegion::Kind::Reserved:
            // The chip answers with a bus error; from here the core cannot be
            // redirected, so the fault is taken at the next block.
            raise_pending_fault(kExcBusFault, write ? SCB_CFSR_IMPRECISERR_Msk : SCB_CFSR_PRECISERR_Msk,
                                "bus fault: " + access + " (reserved address)", block_pc_, address,
                                !write);
            break;
        case MemoryRegion::Kind::PrivateReserved:
            report(Category::Nowhere, access + " in " + r.name + ": no register there (reads 0)");
            break;
        default:
            report(Category::Unmodelled, access + ": the board has no model of " + r.name);
            stop_at_next_block(StopInfo::Reason::BoardLimit, access + ": no model of " + r.name);
            break;
    }
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------

const uint16_t* Board::host_code(uint32_t address, uint32_t size) const {
    return reinterpret_cast<const uint16_t*>(host_pointer(address, size ? size : 2));
}

uint32_t Board::block_instructions(uint64_t address, uint32_t size) {
    const uint32_t a = static_cast<uint32_t>(address);
    const bool flash = a < FLASH_SIZE || (a >= FLASH_BASE && a - FLASH_BASE < FLASH_SIZE);
    uint32_t* slot = nullptr;
    if (flash) {
        slot = &flash_cost_[(a & (FLASH_SIZE - 1)) >> 1];
        if ((*slot >> 16) == size && *slot != 0) return *slot & 0xFFFFu;
    }
    uint32_t count = 0;
    if (const uint16_t* p = host_code(a, size)) {
        for (uint32_t i = 0; i < size / 2;) {
            i += is_32bit_thumb(p[i]) ? 2 : 1;
            ++count;
        }
    } else {
        // Code the board does not hold in its buffers: about 2 bytes per instruction.
        count = (size + 1) / 2;
    }
    if (slot && size < 0x10000u) *slot = (size << 16) | count;
    return count;
}

void Board::on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t pc = static_cast<uint32_t>(address);
    b.prev_block_pc_ = b.block_pc_;
    b.block_pc_ = pc;
    ++b.stats_.blocks;
    if (b.clock_.q() >= b.next_event_q_) {
        if (!b.slow_block(pc)) return;  // redirected or stopping: this block does not run now
    }
    if (pc == b.ff_entry_ && b.options_.fast_forward) {
        b.fast_forward_at_entry();
        if (b.stopped_) return;
    }
    if (pc - b.probe_low_ <= b.probe_high_ - b.probe_low_) b.run_code_probes(pc);
    if (pc == b.loop_pc_) {
        if (b.stats_.mmio_accesses != b.loop_mmio_seq_) {
            b.loop_mmio_seq_ = b.stats_.mmio_accesses;
            b.loop_count_ = 0;
        } else if (++b.loop_count_ >= b.options_.endless_loop_repeats) {
            b.loop_count_ = 0;
            if (b.on_repeated_block(pc, size)) return;
        }
    } else {
        b.loop_pc_ = pc;
        b.loop_count_ = 0;
        b.loop_mmio_seq_ = b.stats_.mmio_accesses;
    }
    // The cached count of a flash block inline: every block comes here.
    const uint32_t cached = pc < FLASH_SIZE || pc - FLASH_BASE < FLASH_SIZE
                                ? b.flash_cost_[(pc & (FLASH_SIZE - 1)) >> 1]
                                : 0u;
    const uint32_t n = cached != 0 && (cached >> 16) == size ? cached & 0xFFFFu : b.block_instructions(address, size);
    b.stats_.instructions += n;
    b.clock_.advance(n * b.cpi_q_);
}

bool Board::is_self_branch(uint32_t address, uint32_t size) const {
    const uint16_t* p = host_code(address, size);
    if (!p || size < 2) return false;
    uint32_t i = 0, last = 0;
    while (i < size / 2) {
        last = i;
        i += is_32bit_thumb(p[i]) ? 2 : 1;
    }
    const uint32_t insn = address + 2 * last;
    const uint16_t hw = p[last];
    if ((hw & 0xF800u) == 0xE000u) {  // B (T2), unconditional
        int32_t off = static_cast<int32_t>((hw & 0x7FFu) << 1);
        if (off & 0x800) off -= 0x1000;
        return insn + 4 + static_cast<uint32_t>(off) == address;
    }
    if (last + 1 < size / 2 && (hw & 0xF800u) == 0xF000u && (p[last + 1] & 0xD000u) == 0x9000u) {
        const uint16_t hw2 = p[last + 1];  // B.W (T4), unconditional
        const uint32_t s = (hw >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
        const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
        int32_t off = static_cast<int32_t>(imm << 7) >> 7;
        return insn + 4 + static_cast<uint32_t>(off) == address;
    }
    return false;
}

bool Board::on_repeated_block(uint32_t address, uint32_t size) {
    if (address == loop_checked_pc_) return false;
    if (!is_self_branch(address, size)) {
        // A delay loop is looked at again after each event; any other
        // repeated block only once.
        if (!options_.fast_forward || !skip_idle_loop(address, size)) loop_checked_pc_ = address;
        return false;
    }
    if (options_.stop_on_endless_loop) {
        const int ipsr = static_cast<int>(reg_read(UC_ARM_REG_XPSR) & 0x1FFu);
        std::string where = image_.describe(address);
        std::string msg = "endless loop at " + hex(address) + " in " + where;
        if (ipsr) msg += std::string(" (handler mode, ") + exception_name(ipsr) + ")";
        if (reg_read(UC_ARM_REG_PRIMASK) & 1u) msg += ", interrupts masked";
        stop_now(StopInfo::Reason::EndlessLoop, msg, address);
        return true;
    }
    // The loop does nothing until an exception takes the core out of it.
    if (timed_event_q_ > clock_.q()) {
        stats_.cycles_warped += (timed_event_q_ - clock_.q()) >> VirtualClock::kFracBits;
        clock_.warp_to(timed_event_q_);
    }
    return false;
}

void Board::process_time_events() {
    const uint64_t cyc = clock_.cycles();
    systick_->on_time(cyc);
    spi1_->on_time(cyc);
    rcc_->on_time(now_ns());
}

int Board::takeable_exception() {
    const int hp = exceptions_->highest_pending();
    if (!hp) return 0;
    const int gp = exceptions_->group_priority(hp);
    if (gp >= exceptions_->active_priority()) return 0;
    const bool primask = reg_read(UC_ARM_REG_PRIMASK) & 1u;
    const uint8_t basepri = static_cast<uint8_t>(reg_read(UC_ARM_REG_BASEPRI));
    const bool faultmask = reg_read(UC_ARM_REG_FAULTMASK) & 1u;
    return gp < exceptions_->execution_priority(primask, basepri, faultmask) ? hp : 0;
}

bool Board::wake_condition() {
    // WFI wakes for an exception that would pre-empt were PRIMASK clear.
    const int hp = exceptions_->highest_pending();
    if (!hp) return false;
    const uint8_t basepri = static_cast<uint8_t>(reg_read(UC_ARM_REG_BASEPRI));
    const bool faultmask = reg_read(UC_ARM_REG_FAULTMASK) & 1u;
    return exceptions_->group_priority(hp) < exceptions_->execution_priority(false, basepri, faultmask);
}

void Board::sleep_until_event() {
    ++stats_.wfi_sleeps;
    if (wake_condition()) return;
    if (timed_event_q_ > clock_.q()) {
        stats_.cycles_warped += (timed_event_q_ - clock_.q()) >> VirtualClock::kFracBits;
        clock_.warp_to(timed_event_q_);
    }
    reschedule();
}

bool Board::slow_block(uint32_t address) {
    if (clock_.q() >= pause_q_ && clock_.q() < deadline_q_) {
        // Paused before anything of this block happens: it is entered again,
        // as if for the first time, when the run goes on.
        pause_q_ = kNever;
        paused_ = true;
        --stats_.blocks;
        block_pc_ = prev_block_pc_;
        uc_emu_stop(uc_);
        return false;
    }
    ++stats_.slow_blocks;
    if (flash_dirty_low_ <= flash_dirty_high_) apply_flash_changes();
    process_time_events();
    check_once_ = false;
    if (clock_.q() >= deadline_q_) {
        time_limit_hit_ = true;
        uc_emu_stop(uc_);
        return false;
    }
    if (stop_requested_) {
        StopInfo s = requested_stop_;
        stop_requested_ = false;
        stop_now(s.reason, s.message, s.pc ? s.pc : address);
        return false;
    }
    if (pending_fault_.set) {
        PendingFault f = pending_fault_;
        pending_fault_ = PendingFault{};
        take_fault(f.exc, f.cfsr, address, f.what, f.fault_pc, f.bfar, f.bfar_valid);
        return false;
    }
    if (!scb_->fpu_enabled() && check_fp_use(address)) return false;
    if (const int exc = takeable_exception()) {
        enter_exception(exc, address);
        return false;
    }
    reschedule();
    return true;
}

bool Board::check_fp_use(uint32_t address) {
    const bool fpca = (reg_read(UC_ARM_REG_CONTROL) & kControlFpca) != 0;
    if (fpca && !fpca_known_) {
        fpca_known_ = true;
        char buf[160];
        (void)std::snprintf(buf, sizeof buf,
                      "usage fault: FP instruction executed while CPACR = 0x%08x denies CP10/CP11",
                      scb_->cpacr());
        take_fault(kExcUsageFault, SCB_CFSR_NOCP_Msk, address, buf, prev_block_pc_);
        return true;
    }
    fpca_known_ = fpca;
    return false;
}

void Board::raise_pending_fault(int exc, uint32_t cfsr, const std::string& what, uint32_t fault_pc,
                                uint32_t bfar, bool bfar_valid) {
    if (pending_fault_.set) return;
    pending_fault_ = PendingFault{true, exc, cfsr, what, fault_pc, bfar, bfar_valid};
    next_event_q_ = 0;
}

void Board::take_fault(int exc, uint32_t cfsr, uint32_t return_address, const std::string& what,
                       uint32_t fault_pc, uint32_t bfar, bool bfar_valid) {
    diagnostics_.add(Category::Fault, what, fault_pc, image_.describe(fault_pc), now_ns());
    const bool primask = reg_read(UC_ARM_REG_PRIMASK) & 1u;
    const uint8_t basepri = static_cast<uint8_t>(reg_read(UC_ARM_REG_BASEPRI));
    const bool faultmask = reg_read(UC_ARM_REG_FAULTMASK) & 1u;
    const int exec = exceptions_->execution_priority(primask, basepri, faultmask);
    int target = exc;
    uint32_t hfsr = 0;
    const bool own_handler_usable = exc != kExcHardFault && exceptions_->enabled(exc) &&
                                    exceptions_->group_priority(exc) < exec;
    if (!own_handler_usable) {
        target = kExcHardFault;
        if (exc != kExcHardFault) hfsr |= SCB_HFSR_FORCED_Msk;
    }
    if (target == kExcHardFault && exec <= -1) {
        stop_now(StopInfo::Reason::Lockup, what + ", while the core ran at priority " +
                                               std::to_string(exec) + ": lockup",
                 fault_pc);
        return;
    }
    scb_->record_fault(cfsr, hfsr, bfar, bfar_valid);
    enter_exception(target, return_address);
}

void Board::on_interrupt(uc_engine*, uint32_t intno, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t pc = b.reg_read(UC_ARM_REG_PC);
    switch (intno) {
        case kIntExceptionExit:
            b.return_from_exception(pc | 1u);
            return;
        case kIntPrefetchAbort:
            if (pc >= 0xFFFFFF00u) {
                b.return_from_exception(pc | 1u);
            } else {
                b.take_fault(kExcBusFault, SCB_CFSR_IBUSERR_Msk, pc,
                             "bus fault: instruction fetch from " + hex(pc), b.block_pc_);
            }
            return;
        case kIntSvc: {
            // The SVC is taken at once if its priority lets it pre-empt;
            // otherwise it escalates to a hard fault.
            const bool primask = b.reg_read(UC_ARM_REG_PRIMASK) & 1u;
            const uint8_t basepri = static_cast<uint8_t>(b.reg_read(UC_ARM_REG_BASEPRI));
            const bool faultmask = b.reg_read(UC_ARM_REG_FAULTMASK) & 1u;
            const int exec = b.exceptions_->execution_priority(primask, basepri, faultmask);
            if (b.exceptions_->group_priority(kExcSvc) < exec) {
                b.enter_exception(kExcSvc, pc);
            } else {
                b.take_fault(kExcHardFault, 0, pc,
                             "SVC at a priority that cannot pre-empt: escalated to a hard fault",
                             pc - 2);
                b.scb_->record_fault(0, SCB_HFSR_FORCED_Msk, 0, false);
            }
            return;
        }
        case kIntBkpt:
            b.take_fault(kExcHardFault, 0, pc, "BKPT with no debugger attached: hard fault", pc);
            b.scb_->record_fault(0, SCB_HFSR_DEBUGEVT_Msk, 0, false);
            return;
        case kIntUdef:
            b.take_fault(kExcUsageFault, SCB_CFSR_UNDEFINSTR_Msk, pc,
                         "usage fault: undefined instruction at " + hex(pc), pc);
            return;
        case kIntNocp:
            b.take_fault(kExcUsageFault, SCB_CFSR_NOCP_Msk, pc,
                         "usage fault: coprocessor instruction denied at " + hex(pc), pc);
            return;
        case kIntInvState:
            b.take_fault(kExcUsageFault, SCB_CFSR_INVSTATE_Msk, pc,
                         "usage fault: invalid state (Thumb bit clear) at " + hex(pc), pc);
            return;
        case kIntUnaligned:
            b.take_fault(kExcUsageFault, SCB_CFSR_UNALIGNED_Msk, pc,
                         "usage fault: unaligned access at " + hex(pc), pc);
            return;
        case kIntDataAbort:
            b.take_fault(kExcBusFault, SCB_CFSR_PRECISERR_Msk, pc, "bus fault: data abort", pc);
            return;
        default:
            b.stop_now(StopInfo::Reason::EmulatorError,
                       "CPU exception " + std::to_string(intno) + " the board does not handle", pc);
            return;
    }
}

bool Board::on_invalid_insn(uc_engine*, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t pc = b.reg_read(UC_ARM_REG_PC);
    uint16_t hw = 0;
    b.read_memory(pc - 2, &hw, 2);
    if (hw == kWfe) {
        b.sleep_until_event();
        return true;
    }
    // Otherwise a genuine undefined instruction: handled by the run loop.
    return hw == kYield || hw == kSev;
}

bool Board::on_bad_access(uc_engine*, int type, uint64_t address, int size, int64_t value, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t a = static_cast<uint32_t>(address);
    const bool in_flash = a < FLASH_SIZE || (a >= FLASH_BASE && a - FLASH_BASE < FLASH_SIZE);
    if (type == UC_MEM_WRITE_PROT && in_flash) {
        // A store to flash reaches the programming interface; the emulator
        // then makes the store itself, so a refused one is undone before
        // the core runs on.
        const uint32_t off = a & (FLASH_SIZE - 1);
        if (b.flash_->store(off, static_cast<unsigned>(size), static_cast<uint32_t>(value), false) !=
            FlashModel::StoreResult::BusError) {
            b.flash_changed(off, 2);  // the refused one is put back before the core's next block
            return true;
        }
    }
    b.bad_access_ = BadAccess{true, type, static_cast<uint32_t>(address), size};
    return false;
}

// ---------------------------------------------------------------------------
// Exception entry and return
// ---------------------------------------------------------------------------

void Board::enter_exception(int exc, uint32_t return_address, bool tail_chain, uint32_t exc_return_kept) {
    uint32_t vector = 0;
    const uint32_t vector_address = scb_->vtor() + 4u * static_cast<uint32_t>(exc);
    if (!read_memory(vector_address, &vector, 4)) {
        stop_now(StopInfo::Reason::Lockup,
                 std::string("the vector of ") + exception_name(exc) + " at " + hex(vector_address) +
                     " is not in memory",
                 return_address);
        return;
    }
    if (!(vector & 1u)) {
        stop_now(StopInfo::Reason::Lockup,
                 std::string("no usable handler for ") + exception_name(exc) + " (exception " +
                     std::to_string(exc) + "): its vector is " + hex(vector),
                 return_address);
        return;
    }
    uint32_t control = reg_read(UC_ARM_REG_CONTROL);
    uint32_t exc_return = exc_return_kept;
    if (!tail_chain) {
        static constexpr int kCore[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                        UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
        uint32_t core[7] = {};
        void* ptrs[7];
        for (int i = 0; i < 7; ++i) ptrs[i] = &core[i];
        uc_reg_read_batch(uc_, const_cast<int*>(kCore), ptrs, 7);
        const uint32_t xpsr = core[6];
        const bool thread = (xpsr & 0x1FFu) == 0;
        const bool on_psp = thread && (control & kControlSpsel);
        const bool fp = (control & kControlFpca) != 0;
        const uint32_t sp = reg_read(on_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
        const uint32_t frame_bytes = (fp ? 26u : 8u) * 4u;
        const bool pad = (sp & 4u) != 0;
        const uint32_t frame_sp = sp - frame_bytes - (pad ? 4u : 0u);
        uint32_t frame[26] = {};
        frame[0] = core[0];
        frame[1] = core[1];
        frame[2] = core[2];
        frame[3] = core[3];
        frame[4] = core[4];
        frame[5] = core[5];
        frame[6] = return_address & ~1u;
        frame[7] = (xpsr & ~kXpsrAlignPad) | (pad ? kXpsrAlignPad : 0u);
        if (fp) {
            int fregs[17];
            void* fptr[17];
            for (int i = 0; i < 16; ++i) {
                fregs[i] = UC_ARM_REG_S0 + i;
                fptr[i] = &frame[8 + i];
            }
            fregs[16] = UC_ARM_REG_FPSCR;
            fptr[16] = &frame[24];
            uc_reg_read_batch(uc_, fregs, fptr, 17);
        }
        if (!ram_range(frame_sp, frame_bytes)) {
            stop_now(StopInfo::Reason::Lockup,
                     std::string("stacking the frame of ") + exception_name(exc) + " at " +
                         hex(frame_sp) + ": the stack is outside RAM",
                     return_address);
            return;
        }
        std::memcpy(host_pointer(frame_sp, frame_bytes), frame, frame_bytes);
        ++direct_ram_writes_;
        reg_write(on_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, frame_sp);
        exc_return = thread ? (on_psp ? 0xFFFFFFFDu : 0xFFFFFFF9u) : 0xFFFFFFF1u;
        if (fp) exc_return &= ~0x10u;
    }
    // The handler starts with no FP context and on the main stack (the SPSEL
    // change needs thread mode, so it comes before IPSR).
    reg_write(UC_ARM_REG_CONTROL, control & ~(kControlFpca | kControlSpsel));
    reg_write(UC_ARM_REG_XPSR, kXpsrT | static_cast<uint32_t>(exc));
    rebuild_core_flags();
    reg_write(UC_ARM_REG_LR, exc_return);
    reg_write(UC_ARM_REG_PC, vector | 1u);
    exceptions_->activate(exc);
    fpca_known_ = false;
    clock_.advance(uint64_t{options_.exception_entry_cycles} * VirtualClock::kOne);
    ++stats_.exceptions_taken;
    if (tail_chain) ++stats_.tail_chains;
    for (BoardListener* l : listeners_) l->on_exception_entry(exc, now_ns(), cycles(), tail_chain);
    reschedule();
}

void Board::return_from_exception(uint32_t exc_return) {
    const int ipsr = static_cast<int>(reg_read(UC_ARM_REG_XPSR) & 0x1FFu);
    const int exc = exceptions_->current();
    const uint32_t low = exc_return & 0xFFu;
    const bool valid = (exc_return | 0xFFu) == 0xFFFFFFFFu &&
                       (low == 0xE1 || low == 0xE9 || low == 0xED || low == 0xF1 || low == 0xF9 ||
                        low == 0xFD);
    if (exc == 0 || ipsr != exc || !valid) {
        stop_now(StopInfo::Reason::Lockup,
                 "exception return with EXC_RETURN " + hex(exc_return) + " in " + exception_name(ipsr) +
                     " (the board has " + exception_name(exc) + " active)",
                 block_pc_);
        return;
    }
    exceptions_->deactivate();
    for (BoardListener* l : listeners_) l->on_exception_return(exc, now_ns());
    const bool to_thread = (exc_return & 8u) != 0;
    const bool use_psp = (exc_return & 4u) != 0;
    const bool fp_frame = (exc_return & 0x10u) == 0;

    // Tail-chaining: what is pending and can pre-empt the context being
    // returned to is taken straight away, on the same frame.
    const int hp = exceptions_->highest_pending();
    if (hp) {
        const bool primask = reg_read(UC_ARM_REG_PRIMASK) & 1u;
        const uint8_t basepri = static_cast<uint8_t>(reg_read(UC_ARM_REG_BASEPRI));
        const bool faultmask = reg_read(UC_ARM_REG_FAULTMASK) & 1u;
        if (exceptions_->group_priority(hp) < exceptions_->execution_priority(primask, basepri, faultmask)) {
            enter_exception(hp, 0, true, exc_return);
            return;
        }
    }

    const uint32_t sp = reg_read(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
    const uint32_t frame_bytes = (fp_frame ? 26u : 8u) * 4u;
    uint32_t frame[26] = {};
    if (!read_memory(sp, frame, frame_bytes) || !ram_range(sp, frame_bytes)) {
        stop_now(StopInfo::Reason::Lockup, "unstacking from " + hex(sp) + ": the stack is outside RAM",
                 block_pc_);
        return;
    }
    static constexpr int kCore[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                    UC_ARM_REG_R12, UC_ARM_REG_LR};
    void* ptrs[6];
    for (int i = 0; i < 6; ++i) ptrs[i] = &frame[i];
    uc_reg_write_batch(uc_, const_cast<int*>(kCore), ptrs, 6);
    if (fp_frame) {
        int fregs[17];
        void* fptr[17];
        for (int i = 0; i < 16; ++i) {
            fregs[i] = UC_ARM_REG_S0 + i;
            fptr[i] = &frame[8 + i];
        }
        fregs[16] = UC_ARM_REG_FPSCR;
        fptr[16] = &frame[24];
        uc_reg_write_batch(uc_, fregs, fptr, 17);
    }
    const uint32_t stacked_xpsr = frame[7];
    const uint32_t new_sp = sp + frame_bytes + ((stacked_xpsr & kXpsrAlignPad) ? 4u : 0u);
    reg_write(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, new_sp);
    if (((stacked_xpsr & 0x1FFu) == 0) != to_thread) {
        report(Category::Fidelity, "EXC_RETURN " + hex(exc_return) +
                                       " does not match the stacked IPSR (invalid PC on the chip)");
    }
    // xPSR in one write (flags, IPSR, IT/T), then the cached flags.
    reg_write(UC_ARM_REG_XPSR_NZCVQG, stacked_xpsr & ~kXpsrAlignPad);
    rebuild_core_flags();
    uint32_t control = reg_read(UC_ARM_REG_CONTROL) & ~(kControlFpca | kControlSpsel);
    if (fp_frame) control |= kControlFpca;
    if (to_thread && use_psp) control |= kControlSpsel;
    reg_write(UC_ARM_REG_CONTROL, control);
    reg_write(UC_ARM_REG_PC, frame[6] | 1u);
    fpca_known_ = fp_frame;
    clock_.advance(uint64_t{options_.exception_return_cycles} * VirtualClock::kOne);
    reschedule();
}

// ---------------------------------------------------------------------------
// Run loop
// ---------------------------------------------------------------------------

void Board::handle_emulator_stop(int err) {
    const uint32_t pc = reg_read(UC_ARM_REG_PC);
    if (bad_access_.set) {
        const BadAccess a = bad_access_;
        bad_access_ = BadAccess{};
        const bool write = a.type == UC_MEM_WRITE_UNMAPPED || a.type == UC_MEM_WRITE_PROT;
        const bool fetch = a.type == UC_MEM_FETCH_UNMAPPED || a.type == UC_MEM_FETCH_PROT;
        const std::string access = std::string(fetch ? "instruction fetch" : write ? "write" : "read") +
                                   " of " + std::to_string(a.size) + " byte" + (a.size == 1 ? "" : "s") +
                                   " at " + hex(a.address);
        if (fetch && a.address >= 0xFFFFFF00u) {
            stop_now(StopInfo::Reason::Lockup,
                     "branch to EXC_RETURN value " + hex(a.address) + " outside handler mode", block_pc_);
            return;
        }
        const MemoryRegion r = classify_address(a.address);
        if (a.type == UC_MEM_FETCH_PROT && r.kind == MemoryRegion::Kind::Ram) {
            report(Category::Unmodelled, access + ": the board does not run code from " + r.name);
            stop_now(StopInfo::Reason::BoardLimit, access + ": code in " + r.name + " is not run by the board",
                     block_pc_);
            return;
        }
        if (a.type == UC_MEM_WRITE_PROT &&
            (r.kind == MemoryRegion::Kind::Flash)) {
            take_fault(kExcBusFault, SCB_CFSR_PRECISERR_Msk, pc,
                       "bus fault: " + access + ": flash is written through its programming interface only",
                       block_pc_, a.address, true);
            return;
        }
        if (r.kind == MemoryRegion::Kind::Reserved || r.kind == MemoryRegion::Kind::Flash ||
            r.kind == MemoryRegion::Kind::Ram) {
            uint32_t cfsr = fetch ? SCB_CFSR_IBUSERR_Msk
                                  : write ? SCB_CFSR_IMPRECISERR_Msk : SCB_CFSR_PRECISERR_Msk;
            take_fault(kExcBusFault, cfsr, pc, "bus fault: " + access + " (reserved address)", block_pc_,
                       a.address, !write && !fetch);
            return;
        }
        report(Category::Unmodelled, access + ": the board has no model of " + r.name);
        stop_now(StopInfo::Reason::BoardLimit, access + ": no model of " + r.name, block_pc_);
        return;
    }
    if (err == UC_ERR_INSN_INVALID) {
        take_fault(kExcUsageFault, SCB_CFSR_UNDEFINSTR_Msk, pc,
                   "usage fault: undefined instruction at " + hex(pc), pc);
        return;
    }
    stop_now(StopInfo::Reason::EmulatorError,
             std::string("emulation stopped: ") + uc_strerror(static_cast<uc_err>(err)), pc);
}

const StopInfo& Board::run_until_ns(uint64_t t_ns) {
    if (stopped_) return stop_;
    deadline_ns_ = t_ns;
    deadline_q_ = clock_.q_at_ns(t_ns);
    time_limit_hit_ = false;
    paused_ = false;
    if (flash_dirty_low_ <= flash_dirty_high_) apply_flash_changes();
    reschedule();
    unsigned idle_returns = 0;
    while (!stopped_ && clock_.q() < deadline_q_) {
        const uint32_t pc = reg_read(UC_ARM_REG_PC);
        const uc_err err = uc_emu_start(uc_, pc | 1u, 0xFFFFFFFFu, 0, 0);
        // The hooks inside the emulator stop the run or hit the time limit.
        if (run_interrupted()) break;
        if (err != UC_ERR_OK) {
            handle_emulator_stop(err);
            continue;
        }
        const uint32_t now_pc = reg_read(UC_ARM_REG_PC);
        uint16_t hw = 0;
        if (read_memory(now_pc - 2, &hw, 2) && hw == kWfi) {
            sleep_until_event();
            idle_returns = 0;
            continue;
        }
        // Unicorn returned without a reason of ours; carry on, but not for ever.
        if (++idle_returns > 1000) {
            stop_now(StopInfo::Reason::EmulatorError, "the core keeps stopping at " + hex(now_pc), now_pc);
        }
    }
    if (!stopped_) {
        stop_ = StopInfo{};
        stop_.reason = StopInfo::Reason::TimeLimit;
        stop_.pc = reg_read(UC_ARM_REG_PC);
        const Symbol* sym = image_.symbol_at(stop_.pc);
        stop_.symbol = sym ? sym->name : std::string();
        stop_.t_ns = now_ns();
        stop_.exception = static_cast<int>(reg_read(UC_ARM_REG_XPSR) & 0x1FFu);
    }
    // Frames due by now start before the sensor's clock moves on, so that it
    // never sees time go back when the next run picks them up.
    spi1_->advance(clock_.cycles());
    if (sensor_) sensor_->advance_to(now_ns());
    return stop_;
}

}  // namespace kx::board
