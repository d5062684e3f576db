// The board's wiring (which models, on which services and siblings, at
// which addresses), the services the models call, and the run loop: the
// block hook with its one compare per block, the events it hands to the
// models, and run_until_ns. Memory, the peripheral bus, exception entry and
// fault taking, and the fast paths live with their subsystems (see README).
#include "board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "Core/debug_unit.h"
#include "Core/exceptions.h"
#include "Core/nvic.h"
#include "Core/scb.h"
#include "Core/systick.h"
#include "Engine/board_internal.h"
#include "Engine/fast_forward.h"
#include "Engine/thumb.h"
#include "Stm32f303/dbgmcu.h"
#include "Stm32f303/flash_if.h"
#include "Stm32f303/gpio.h"
#include "Stm32f303/memory_map.h"
#include "Stm32f303/rcc.h"
#include "Stm32f303/spi.h"
#include "spi_device.h"
#include "stm32f303xc.h"

namespace kx::board {

using detail::check;
using detail::hex;

namespace {
constexpr uint64_t kNever = VirtualClock::kNever;
}  // namespace

Board::Board(const ElfImage& image, BoardOptions options)
    : BoardServices(clock_, stats_.mmio_accesses), image_(image), options_(std::move(options)),
      wire_(options_.spi_wire), clock_(HSI_VALUE) {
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
    BoardServices& services = *this;
    scnscb_ = std::make_unique<ScnScbModel>(services);
    systick_ = std::make_unique<SysTickModel>(services, *exceptions_);
    nvic_ = std::make_unique<NvicModel>(services, *exceptions_);
    RccModel::Config rcc;
    rcc.hse_hz = options_.hse_hz;
    rcc.hse_external_clock = options_.hse_external_clock;
    rcc.hse_startup_ns = options_.hse_startup_ns;
    rcc.pll_lock_ns = options_.pll_lock_ns;
    rcc.hse_never_ready = options_.hse_never_ready;
    rcc.spi1_clock_ignored = options_.spi1_clock_ignored;
    const RetainedMemory* kept = options_.retained.get();
    if (kept) rcc.reset_flags = kept->reset_flags;
    rcc_ = std::make_unique<RccModel>(services, rcc);
    scb_ = std::make_unique<ScbModel>(services, *exceptions_, *rcc_);
    if (kept) {
        flash_ = std::make_unique<FlashModel>(services, *rcc_, *rcc_, kept->option_bytes, kept->loaded_options);
    } else {
        flash_ = std::make_unique<FlashModel>(services, *rcc_, *rcc_, options_.option_bytes);
    }
    option_block_ = std::make_unique<OptionBytesModel>(services, *flash_);
    for (int p = 0; p < 6; ++p) {
        gpio_[p] = std::make_unique<GpioModel>(services, *rcc_, p);
        rcc_->wire_reset(gpio_gate(p), *gpio_[p]);
    }
    spi1_ = std::make_unique<SpiModel>(services, *rcc_, *gpio_[0], *gpio_[1]);
    rcc_->wire_reset(ClockGate::Spi1, *spi1_);
    dbgmcu_ = std::make_unique<DbgmcuModel>(services);
    device_id_ = std::make_unique<DeviceIdModel>(services);
    debug_ = std::make_unique<DebugUnit>(static_cast<DebugCore&>(*this), services);

    map_memory();
    flash_->attach_memory(flash_mem_.data, flash_mem_.size);
    load_image();
    declare_data_ram();
    for (Peripheral* p : std::initializer_list<Peripheral*>{
             scnscb_.get(), systick_.get(), nvic_.get(), scb_.get(), rcc_.get(), flash_.get(),
             option_block_.get(), gpio_[0].get(), gpio_[1].get(), gpio_[2].get(), gpio_[3].get(), gpio_[4].get(),
             gpio_[5].get(), spi1_.get(), dbgmcu_.get(), device_id_.get()}) {
        attach(*p);
    }
    // After the SCB: the debug control block takes its words from the SCB's range.
    for (Peripheral* p : debug_->register_blocks()) attach(*p);
    map_peripherals();
    map_bit_band();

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
    core_traps_changed();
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

void Board::reset_core() {
    uint32_t sp = 0, pc = 0;
    read_memory(0, &sp, 4);
    read_memory(4, &pc, 4);
    // Unicorn's own reset ran before any memory existed: take MSP and PC from
    // the vector table here.
    reg_write(UC_ARM_REG_MSP, sp);
    reg_write(UC_ARM_REG_SP, sp);
    // The vector's bit 0 becomes EPSR.T (Unicorn takes it from the PC
    // written), as on the chip.
    reg_write(UC_ARM_REG_PC, pc);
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

StopInfo Board::where_now() const {
    StopInfo s;
    s.reason = debug_->halted() ? StopInfo::Reason::DebugHalt : StopInfo::Reason::TimeLimit;
    s.pc = reg_read(UC_ARM_REG_PC);
    const Symbol* sym = symbol_at(s.pc);
    s.symbol = sym ? sym->name : std::string();
    s.t_ns = now_ns();
    s.exception = static_cast<int>(reg_read(UC_ARM_REG_XPSR) & 0x1FFu);
    return s;
}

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
    if (muted_) return;  // said already, the first time this stretch ran
    ++reports_made_;
    diagnostics_.add(category, message, block_pc_, describe(block_pc_), now_ns());
}

void Board::reschedule() {
    if (!systick_ || !rcc_ || !spi1_ || !scb_) return;
    uint64_t t = horizon_q_;
    const uint64_t st = systick_->next_event_cycle();
    if (st != kNever) t = std::min(t, clock_.q_at_cycle(st));
    const uint64_t sp = spi1_->next_event_cycle();
    if (sp != kNever) t = std::min(t, clock_.q_at_cycle(sp));
    const uint64_t rc = rcc_->next_event_ns();
    if (rc != kNever) t = std::min(t, clock_.q_at_ns(rc));
    timed_event_q_ = t;
    bool force = check_once_ || stop_requested_ || pending_fault_.set || debug_wants_slow_path() || trap_resync_ ||
                 scb_->fp_lazy_pending();
    if (!force) {
        // Pending and able to pre-empt the active handlers: only the mask
        // registers can hold it back, and those change without the board
        // seeing it, so look at every block.
        const int hp = exceptions_->highest_pending();
        force = hp != 0 && exceptions_->group_priority(hp) < exceptions_->active_priority();
    }
    next_event_q_ = force ? 0 : std::min(t, deadline_q_);
}

bool Board::skip_poll_to(uint64_t cycle) {
    if (!options_.warp_polls) return false;
    const uint64_t target = std::min(clock_.q_at_cycle(cycle), timed_event_q_);
    if (target <= clock_.q()) return false;
    stats_.cycles_warped += (target - clock_.q()) >> VirtualClock::kFracBits;
    ++stats_.poll_warps;
    clock_.warp_to(target);
    return true;
}

void Board::core_clock_changed(uint32_t hclk_hz) {
    clock_.set_hz(hclk_hz);
    deadline_q_ = clock_.q_at_ns(deadline_ns_);
    horizon_q_ = clock_.q_at_ns(horizon_ns_);
    flash_->check_timing();
    reschedule();
}

void Board::fpu_access_changed() {
    core_traps_changed();
    reschedule();
}

void Board::raise_interrupt(unsigned irq) { exceptions_->set_pending(kExcIrq0 + static_cast<int>(irq), true); }

void Board::stop_run(StopInfo::Reason reason, const std::string& message) {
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
    const Symbol* sym = symbol_at(pc);
    stop_.symbol = sym ? sym->name : std::string();
    stop_.t_ns = now_ns();
    stop_.exception = static_cast<int>(reg_read(UC_ARM_REG_XPSR) & 0x1FFu);
    diagnostics_.add(Category::Stop, std::string(reason_name(reason)) + ": " + message, pc,
                     describe(pc), now_ns());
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
    if (sensor_) wire_.chip_select(*sensor_, selected, t);
    const ChipSelectEdge e{t, selected};
    for (BoardListener* l : audience()) l->on_chip_select(e);
}

uint8_t Board::spi_frame(uint8_t mosi, const BusTiming& bus, uint64_t start_cycle, bool routed) {
    const uint64_t start_ns = ns_at_cycle(start_cycle);
    uint8_t miso = 0;
    if (routed && sensor_) miso = wire_.exchange(*sensor_, mosi, bus, start_ns);
    if (routed) {
        const SpiByte b{start_ns, mosi, miso};
        for (BoardListener* l : audience()) l->on_spi_byte(b, bus);
    }
    if (ff_recording()) ff_record_byte(start_cycle, mosi, miso, bus, routed);
    return miso;
}

void Board::pins_changed(std::span<const PinEvent> events) {
    bool chip_select = false;
    for (const PinEvent& e : events) {
        notify_pin(e);
        chip_select = chip_select || (e.port == 'C' && e.pin == 13);
    }
    if (chip_select) chip_select_changed();
}

void BoardListener::on_repeated_traffic(const RepeatedTraffic& traffic) {
    for (uint64_t i = 0; i < traffic.count; ++i) {
        for (const CallEvent& e : traffic.events) {
            switch (e.kind) {
                case CallEvent::Kind::ChipSelect: on_chip_select({traffic.ns(i, e), e.selected}); break;
                case CallEvent::Kind::Byte: on_spi_byte({traffic.ns(i, e), e.mosi, e.miso}, e.bus); break;
                case CallEvent::Kind::Pin: break;
            }
        }
    }
}

void Board::notify_pin(const PinEvent& e) {
    if (ff_recording()) ff_record_pin(e);
    for (BoardListener* l : pin_audience()) l->on_pin(e);
}

void Board::spi_configured(const BusTiming& bus) {
    ++spi_configs_;
    const uint64_t t = now_ns();
    for (BoardListener* l : audience()) l->on_spi_config(t, bus);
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
// Run loop: the block hook and what it hands on
// ---------------------------------------------------------------------------

const uint16_t* Board::host_code(uint32_t address, uint32_t size) const {
    return reinterpret_cast<const uint16_t*>(host_pointer(address, size ? size : 2));
}

uint32_t Board::block_instructions(uint64_t address, uint32_t size) {
    const uint32_t a = static_cast<uint32_t>(address);
    const bool flash = in_main_flash(a);
    uint32_t* slot = nullptr;
    if (flash) {
        slot = &flash_cost_[(a & (FLASH_SIZE - 1)) >> 1];
        if ((*slot >> 16) == size && *slot != 0) return *slot & 0xFFFFu;
    }
    uint32_t count = 0;
    if (const uint16_t* p = host_code(a, size)) {
        count = thumb_instruction_count(p, size);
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
    // The cached count of a flash block, read once: every block comes here.
    const bool flash = in_main_flash(pc);
    const uint32_t cached = flash ? b.flash_cost_[(pc & (FLASH_SIZE - 1)) >> 1] : 0u;
    const bool counted = cached != 0 && (cached >> 16) == size;
    // A block seen for the first time may hold instructions that trap: they
    // get their hooks, and the block runs once translated again with them.
    if (!counted) {
        if (!flash) {
            b.note_ram_code(pc, size);
            ++b.ram_blocks_run_;
        }
        if (b.trap_scan_block(pc, size)) {
            b.stop_at_block(pc);
            return;
        }
    }
    // The hooks that watch one polling call's RAM come and go outside the
    // emulator, the polling entry waiting for them (fast_forward.cpp).
    if (b.ff_learn_blocks_) b.ff_note_block(pc, size);
    if (pc == b.ff_entry_ && b.ff_ && b.ff_learning_turn()) {
        b.ff_learn_resync_ = true;
        b.stop_at_block(pc);
        return;
    }
    b.prev_block_pc_ = b.block_pc_;
    b.block_pc_ = pc;
    b.block_size_ = size;
    ++b.stats_.blocks;
    if (b.clock_.q() >= b.next_event_q_) {
        if (!b.slow_block(pc)) return;  // redirected or stopping: this block does not run now
    }
    if (pc == b.ff_entry_ && b.options_.fast_forward) {
        // A replay would run past a breakpoint or watchpoint in the poll.
        if (b.debug_armed_) {
            b.ff_->spoiled = true;
        } else {
            b.fast_forward_at_entry();
            if (b.stopped_) return;
        }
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
    // (The count read above is this translation's, even if its flash has
    // been reprogrammed since.)
    const uint32_t n = counted ? cached & 0xFFFFu : b.block_instructions(address, size);
    b.stats_.instructions += n;
    b.clock_.advance(n * b.cpi_q_);
}

bool Board::on_repeated_block(uint32_t address, uint32_t size) {
    if (address == loop_checked_pc_) return false;
    if (!thumb_branches_to_itself(host_code(address, size), address, size)) {
        // A delay loop is looked at again after each event; any other
        // repeated block only once.
        // Iterations counted instead of run would pass a breakpoint by.
        if (debug_armed_) return false;
        if (!options_.fast_forward || !skip_idle_loop(address, size)) loop_checked_pc_ = address;
        return false;
    }
    if (options_.stop_on_endless_loop) {
        const int ipsr = static_cast<int>(reg_read(UC_ARM_REG_XPSR) & 0x1FFu);
        std::string where = describe(address);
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
    ++stats_.slow_blocks;
    if (flash_dirty_low_ <= flash_dirty_high_) apply_flash_changes();
    if (debug_at_block(address) >= 0) return false;
    if (trap_resync_ && in_emulation_) {
        // The trap hooks change outside the emulator; the block runs after.
        stop_at_block(address);
        return false;
    }
    process_time_events();
    check_once_ = false;
    if (clock_.q() >= deadline_q_) {
        time_limit_hit_ = true;
        stop_at_block(address);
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
    if (const int exc = takeable_exception()) {
        enter_exception(exc, address);
        return false;
    }
    if (scb_->fp_lazy_pending()) {
        fp_lazy_save(address, block_size_);
        if (stopped_) return false;
    }
    reschedule();
    return true;
}

void Board::stop_at_block(uint32_t address) {
    stopped_at_block_ = address;
    uc_emu_stop(uc_);
}

bool Board::run_interrupted() const { return stopped_ || time_limit_hit_ || debug_->halted(); }

const StopInfo& Board::run_until_ns(uint64_t t_ns, uint64_t horizon_ns) {
    if (stopped_) return stop_;
    deadline_ns_ = t_ns;
    deadline_q_ = clock_.q_at_ns(t_ns);
    horizon_ns_ = std::max(t_ns, horizon_ns);
    horizon_q_ = clock_.q_at_ns(horizon_ns_);
    time_limit_hit_ = false;
    if (flash_dirty_low_ <= flash_dirty_high_) apply_flash_changes();
    if (trap_resync_) trap_sync_hooks();
    if (ff_learn_resync_) ff_sync_learning();
    debug_prepare_run();
    reschedule();
    unsigned idle_returns = 0;
    while (!stopped_ && !debug_->halted() && clock_.q() < deadline_q_) {
        const uint32_t pc = reg_read(UC_ARM_REG_PC);
        in_emulation_ = true;
        const uc_err err = uc_emu_start(uc_, pc | 1u, 0xFFFFFFFFu, 0, 0);
        in_emulation_ = false;
        if (stopped_at_block_ != kNoBlock) {
            // Stopped from the block hook: with code hooks in place Unicorn
            // leaves the PC of the block before, so the block the run stopped
            // at is named here.
            reg_write(UC_ARM_REG_PC, stopped_at_block_ | 1u);
            stopped_at_block_ = kNoBlock;
        }
        // The comparators changed while the core ran: the hooks follow.
        if (debug_resync_ && !run_interrupted()) {
            debug_sync_hooks();
            continue;
        }
        if (trap_resync_ && !run_interrupted()) {
            trap_sync_hooks();
            continue;
        }
        if (ff_learn_resync_ && !run_interrupted()) {
            ff_sync_learning();
            continue;
        }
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
    if (!stopped_) stop_ = where_now();
    // Frames due by now start before the sensor's clock moves on, so that it
    // never sees time go back when the next run picks them up.
    spi1_->advance(clock_.cycles());
    if (sensor_) sensor_->advance_to(now_ns());
    return stop_;
}

}  // namespace kx::board
