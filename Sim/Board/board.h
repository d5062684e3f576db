// The virtual board: an STM32F303xC with its memories and peripheral models
// around a Unicorn Cortex-M4 core, running a firmware image in virtual time.
//
// Time comes from executed instructions (counted per translated block at the
// modelled core clock), plus the waits the board skips: a WFI sleeps to the
// next timer event, and a status register polled while a transfer is under way
// jumps to the moment its value changes (never past the next timer event).
// The same image and options give the same run, byte for byte.
//
// The NVIC, SysTick and exception entry and return are the board's: Unicorn
// provides the instruction set only. Exceptions are taken at block boundaries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board_services.h"
#include "Core/debug_core.h"
#include "Engine/board_state.h"
#include "Engine/diagnostics.h"
#include "Engine/elf_image.h"
#include "Engine/stop_info.h"
#include "Engine/virtual_clock.h"
#include "Stm32f303/option_bytes.h"
#include "spi_wire.h"
#include "trace.h"

struct uc_struct;
typedef struct uc_struct uc_engine;

namespace kx::sim {
class SpiDevice;
}

namespace kx::board {

class DebugUnit;
class Exceptions;
class Peripheral;
class SysTickModel;
class NvicModel;
class ScbModel;
class ScnScbModel;
class RccModel;
class FlashModel;
class OptionBytesModel;
class GpioModel;
class SpiModel;
class DbgmcuModel;
class DeviceIdModel;

// What a board that resets keeps, to start with instead of the image's
// bytes and a power-on: flash, SRAM and CCM SRAM as they stood, the option
// bytes (non-volatile) with OBR and WRPR as last loaded from them (a system
// reset does not load them; assumed), and RCC_CSR's reset flags.
struct RetainedMemory {
    std::vector<uint8_t> flash, sram, ccm;
    OptionBytes option_bytes = OptionBytes::new_part();
    LoadedOptions loaded_options{};
    uint32_t reset_flags = 0;
};

struct BoardOptions {
    // SRAM and CCM SRAM come up holding whatever their cells settled to: a
    // pattern drawn from this seed (fixed, so that runs repeat); nullopt fills
    // them with zeros.
    static constexpr uint64_t kDefaultRamFillSeed = 0x20649F303ull;
    std::optional<uint64_t> ram_fill_seed = kDefaultRamFillSeed;
    // The SPI1 lines to the sensor: its clock maximum and the seed of the
    // read errors above it (spi_wire.h).
    kx::sim::SpiWireParams spi_wire{};
    // Core cycles per executed instruction.
    double cpi = 1.0;
    // Crystal on OSC_IN/OSC_OUT (or, with hse_external_clock, an
    // oscillator's clock on OSC_IN, taken in bypass) and oscillator start-up
    // times.
    uint32_t hse_hz = 8'000'000;
    bool hse_external_clock = false;
    uint64_t hse_startup_ns = 2'000'000;
    uint64_t pll_lock_ns = 200'000;
    // Faults of the board: a crystal that never starts; an RCC that ignores
    // the SPI1 clock-enable bit.
    bool hse_never_ready = false;
    bool spi1_clock_ignored = false;
    // Status polls of a busy peripheral jump to the moment the status changes.
    bool warp_polls = true;
    // A block that branches to itself, run this often with no peripheral
    // access in between, is an endless loop: the firmware has stopped. With
    // stop_on_endless_loop false the board sleeps through it to the next
    // timer event instead of ending the run.
    bool stop_on_endless_loop = true;
    unsigned endless_loop_repeats = 64;
    // Cycles a peripheral access costs on top of its instruction (the bus
    // bridge), so that successive accesses see time move.
    uint32_t peripheral_access_cycles = 1;
    // Identical idle iterations of a polling function (set_fast_forward_entry)
    // are replayed at the bus instead of executed (see fast_forward.cpp), and
    // delay loops that only read are counted to the next event instead of
    // run (idle_loop.cpp).
    bool fast_forward = true;
    // Cycles the core spends stacking and unstacking an exception frame.
    uint32_t exception_entry_cycles = 12;
    uint32_t exception_return_cycles = 10;
    // A new board: flash erased (all 0xFF), the image's bytes not loaded. The
    // core locks up at reset, as a blank chip does, until a debugger
    // programs it.
    bool erased_flash = false;
    // When set, the memories start with these contents (and the image's
    // bytes are not loaded).
    std::shared_ptr<const RetainedMemory> retained;
    // The option bytes at power-on (loaded into OBR and WRPR then): a new
    // part's unless a test gives others. `retained` overrides them.
    OptionBytes option_bytes = OptionBytes::new_part();
};

// One bus event of a polling call as fast-forward records it, at its cycle
// offset from the call's entry.
struct CallEvent {
    enum class Kind : uint8_t { ChipSelect, Byte, Pin } kind = Kind::Byte;
    uint64_t offset = 0;  // cycles after the entry (a byte: from its start cycle)
    bool selected = false;
    uint8_t mosi = 0, miso = 0;
    BusTiming bus{};
    PinEvent pin{};
    bool operator==(const CallEvent& o) const { return offset == o.offset && same_but_time(o); }
    // The same edge, byte or pin change, whenever it came.
    bool same_but_time(const CallEvent& o) const {
        return kind == o.kind && selected == o.selected && mosi == o.mosi && miso == o.miso &&
               bus.cpol == o.bus.cpol && bus.cpha == o.bus.cpha && bus.lsb_first == o.bus.lsb_first &&
               bus.bits == o.bus.bits && bus.bit_rate_hz == o.bus.bit_rate_hz && pin.port == o.pin.port &&
               pin.pin == o.pin.pin && pin.mode == o.pin.mode && pin.pull == o.pin.pull && pin.af == o.pin.af &&
               pin.level == o.pin.level && pin.config_change == o.pin.config_change;
    }
};

// Whole repetitions of one polling call's traffic, handed on at once by a
// replay that knows them all ahead (the device counts them: their answers
// are the recorded ones). Repetition i starts at core cycle first_cycle + i
// * period_cycles, and each event lies its offset after that.
struct RepeatedTraffic {
    std::span<const CallEvent> events;  // one call's, in time order
    uint64_t count = 0;
    uint64_t first_cycle = 0, period_cycles = 0;
    const VirtualClock* clock = nullptr;
    // When event e of repetition i came, as the board tells time.
    uint64_t ns(uint64_t i, const CallEvent& e) const {
        return clock->ns_at(clock->q_at_cycle(first_cycle + i * period_cycles + e.offset));
    }
};

class BoardListener {
public:
    virtual ~BoardListener() = default;
    virtual void on_chip_select(const ChipSelectEdge&) {}
    virtual void on_spi_byte(const SpiByte&, const BusTiming&) {}
    // SPI1 was enabled or its clocking changed while enabled.
    virtual void on_spi_config(uint64_t /*t_ns*/, const BusTiming&) {}
    virtual void on_pin(const PinEvent&) {}
    // Whether on_pin does anything: asked once, when the listener is added.
    // A board none of whose listeners hears pins does not make the events of
    // the pins its replayed polls toggle.
    virtual bool hears_pins() const { return true; }
    // Repetitions of a polling call's chip-select edges and bytes (pin
    // events are not among them: with a listener that hears pins a replay
    // hands every event on by itself). The board stands at the end of the
    // last repetition. By default each event goes to on_chip_select or
    // on_spi_byte, in time order, as a replay would hand them one by one.
    virtual void on_repeated_traffic(const RepeatedTraffic& traffic);
    // An exception was taken (tail_chained: straight from another handler's return).
    virtual void on_exception_entry(int /*exc*/, uint64_t /*t_ns*/, uint64_t /*cycle*/,
                                    bool /*tail_chained*/) {}
    virtual void on_exception_return(int /*exc*/, uint64_t /*t_ns*/) {}
};

struct BoardStats {
    uint64_t instructions = 0;
    uint64_t blocks = 0;
    uint64_t slow_blocks = 0;
    uint64_t mmio_accesses = 0;
    uint64_t exceptions_taken = 0;
    uint64_t tail_chains = 0;
    uint64_t wfi_sleeps = 0;
    uint64_t poll_warps = 0;
    uint64_t cycles_warped = 0;  // cycles skipped by WFI, poll warps and idle loops
    // Not part of what a run shows (the same with and without fast-forward):
    uint64_t iterations_replayed = 0;  // polling iterations replayed instead of executed
    uint64_t polls_run = 0;            // polling calls that started on the core (an entry seen)
    // Where the sensor's event comes in the next call: the learned calls
    // tried on the sensor, and those replayed as it answered their bytes
    // as recorded.
    uint64_t polls_tried = 0;
    uint64_t tries_refused = 0;  // the sensor answered otherwise: not replayed
    uint64_t loop_iterations_skipped = 0;  // delay-loop iterations counted instead of executed
    // Of `instructions`, those counted without running: replayed polls and
    // skipped delay-loop iterations (the rest ran on the core).
    uint64_t instructions_not_run = 0;
    bool fast_ram_stores = false;  // stores to RAM skip Unicorn's code check (fast_ram.h)
};

// The board is the models' BoardServices and the debug unit's DebugCore
// (privately: only the models it builds call it so).
class Board final : private BoardServices, private DebugCore {
public:
    explicit Board(const ElfImage& image, BoardOptions options = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The device on SPI1 whose chip select is PC13. Not owned.
    void attach_sensor(kx::sim::SpiDevice* device) { sensor_ = device; }
    void add_listener(BoardListener* listener) {
        listeners_.push_back(listener);
        if (listener->hears_pins()) pin_listeners_.push_back(listener);
    }
    // Calls `probe` whenever the core is about to run the block that starts at
    // `address` (a function's entry, a return address), with now_ns() and
    // stats().instructions as they stand before that block. For benchmarks
    // that time firmware events; a board without probes pays one test per block.
    void add_code_probe(uint32_t address, std::function<void(uint32_t)> probe);
    // The entry of the function the firmware calls over and over while it
    // waits (a sensor poll). When a call starts in the same machine state as
    // the one before and nothing can change its answers, the following calls
    // are replayed at the bus, up to the next event (BoardOptions::fast_forward).
    // Throws std::logic_error, naming it, when a model has not declared its
    // state (Peripheral::declare_state): such a board is not fast-forwarded.
    void set_fast_forward_entry(uint32_t address);

    // Runs until virtual time t_ns or until the firmware stops. Can be called
    // again with a later time after TimeLimit. A run in slices (a debugger
    // served between them) names where the whole run goes as `horizon_ns`:
    // the waits the board skips and the polls it replays end at the
    // horizon's events, not at a slice's end, so the slices make the same
    // run as one call to the horizon.
    const StopInfo& run_until_ns(uint64_t t_ns, uint64_t horizon_ns = 0);
    bool stopped() const { return stopped_; }
    // A system reset is asked for (AIRCR.SYSRESETREQ) and not yet taken:
    // taken at the next block, or by whoever runs the board while the core
    // is halted (the chip resets at once, halted or not).
    bool reset_requested() const {
        return stop_requested_ && requested_stop_.reason == StopInfo::Reason::ResetRequest;
    }
    const StopInfo& stop_info() const { return stop_; }
    // A core that has not stopped, as it stands: halted or running, where,
    // when, in which exception.
    StopInfo where_now() const;

    using BoardServices::cycles;
    using BoardServices::now_ns;
    uint32_t core_hz() const { return clock_.hz(); }
    const BoardStats& stats() const { return stats_; }

    // Memory as the core sees it (flash, its alias at 0, SRAM, CCM SRAM).
    bool read_memory(uint32_t address, void* out, size_t size) const;
    uint32_t read_u32(uint32_t address) const;
    bool write_memory(uint32_t address, const void* data, size_t size);
    uint32_t cpu_register(int uc_reg) const;
    // Where the core is and what that is: "main+0x12".
    uint32_t pc() const;
    // Names come from the image only while main flash holds its bytes
    // (image_in_flash): once a debugger has programmed other code there,
    // addresses are shown bare ("0x08000abc"), until the image is back.
    std::string describe(uint32_t address) const override;
    // The image's symbol that holds the address (ElfImage::symbol_at), while
    // its names hold; else none.
    const Symbol* symbol_at(uint32_t address) const;
    // Main flash holds the code the image loads there (its executable
    // segments). Looked at again after flash has changed.
    bool image_in_flash() const;

    // ---- a debugger's bus access (Engine/debugger_access.cpp) ----
    // What a debugger's transfer reaches: memories, peripheral registers,
    // the debug components' ID registers and the ROM table. Flash is
    // written only through its programming interface (a half-word with PG
    // set), as on the chip. `view` says how a read takes a register:
    // `Bus` as the chip's debug port does, side effects and all (a read of
    // SPI1 DR pops its FIFO), and held while flash is busy; `Look`, a
    // debugger only looking, without the read side effects
    // (RegisterDef::inspect).
    // Held: the slave cannot answer yet (flash busy); ask again later.
    enum class DebugAccess : uint8_t { Ok, Error, Held };
    enum class DebugView : uint8_t { Look, Bus };
    DebugAccess debugger_read(uint32_t address, unsigned size, uint32_t& value, DebugView view = DebugView::Bus);
    DebugAccess debugger_write(uint32_t address, unsigned size, uint32_t value);
    // Runs of those transfers, 1, 2 or 4 bytes each as alignment allows
    // (memories in one copy), for gdb's memory packets: the bytes done, up
    // to the first transfer that is not answered. Read protection holds as
    // on the debug port: level 1 ends a read at main flash (and refuses
    // erase_flash and program_flash), level 2 refuses everything.
    size_t debug_read(uint32_t address, void* out, size_t size, DebugView view = DebugView::Look);
    size_t debug_write(uint32_t address, const void* data, size_t size);
    // The memories as they stand, for a board that starts over with them
    // after a system reset.
    std::shared_ptr<const RetainedMemory> retained_memory() const;

    // ---- saved states (Engine/board_state.cpp) ----
    // The whole board's state now. Changes nothing; callable whenever the
    // core is not inside the emulator (halted, or between run_until_ns
    // calls). Throws StateError when the device on SPI1 cannot save its
    // state.
    BoardState capture_state() const;
    // Afterwards the board is as it was when `state` was captured (the
    // debugger's set-up, listeners, probes and reports stay as they are
    // now). Throws StateError, leaving the board as it was, for a state of
    // another image or board build.
    void restore_state(const BoardState& state);
    // Instructions retired since power-on. The instructions of a block a
    // halt split are counted as they run (the halt takes the rest back out
    // of stats().instructions), so this is stats().instructions.
    uint64_t position() const { return stats_.instructions; }

    // As a debugger would: set an exception pending.
    void pend_exception(int exc);

    // ---- debugging (Core/debug_unit.h; Engine/debug_hooks.cpp) ----
    DebugUnit& debug() { return *debug_; }
    const DebugUnit& debug() const { return *debug_; }
    // Every register map on the bus.
    const std::vector<Peripheral*>& peripherals() const { return peripherals_; }
    // True while the access in progress comes from the debugger.
    bool debugger_access() const override { return debugger_access_; }
    bool debugger_connected() const override;
    // Flash as its programming interface leaves it: erased to 0xFF, or
    // programmed. False outside main flash.
    bool erase_flash(uint32_t address, size_t size);
    bool program_flash(uint32_t address, const void* data, size_t size);
    void set_cpu_register(int uc_reg, uint32_t value);
    // A system reset: the core from the vector table, every peripheral to
    // its reset state. RAM, virtual time, the sensor and the debug logic
    // stay as they are.
    void reset_system();

    // ---- going back (Run/history.h) ----
    // Halts the core before the first instruction it reaches
    // with `position` instructions retired, as a breakpoint there would:
    // the run up to it is the run without the stop. nullopt: none. The
    // stop comes before any breakpoint or watchpoint at that instruction.
    void halt_at_position(std::optional<uint64_t> position);
    // The last halt was that stop's.
    bool halted_at_position() const { return position_stop_hit_; }
    // While muted, the listeners and the diagnostics hear nothing and the
    // device on SPI1 keeps no sample log: the board runs again a stretch whose
    // outputs were written already.
    void mute_outputs(bool muted);

    const ElfImage& image() const { return image_; }
    const BoardOptions& options() const { return options_; }
    Diagnostics& diagnostics() { return diagnostics_; }
    Exceptions& exceptions() { return *exceptions_; }
    SysTickModel& systick() { return *systick_; }
    ScbModel& scb() { return *scb_; }
    RccModel& rcc() { return *rcc_; }
    FlashModel& flash() { return *flash_; }
    GpioModel& gpio(char port);
    SpiModel& spi1() { return *spi1_; }
    kx::sim::SpiDevice* sensor() const { return sensor_; }
    // The sensor's chip select (PC13) is low: a frame is under way.
    bool sensor_selected() const { return cs_selected_; }
    const kx::sim::SpiWire& spi_wire() const { return wire_; }

    // A report of what the firmware did, at the block that runs now.
    void report(Category category, const std::string& message) override;

private:
    struct MmioPage;
    struct FastForward;
    friend struct FastForward;
    struct IdleLoop;

    static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void on_debug_code(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void on_debug_access(uc_engine* uc, int type, uint64_t address, int size, int64_t value,
                                void* user);
    static void on_interrupt(uc_engine* uc, uint32_t intno, void* user);
    static bool on_invalid_insn(uc_engine* uc, void* user);
    static bool on_bad_access(uc_engine* uc, int type, uint64_t address, int size, int64_t value,
                              void* user);
    static uint64_t mmio_read(uc_engine* uc, uint64_t offset, unsigned size, void* user);
    static void mmio_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                           void* user);

    // ---- BoardServices: what the models ask of the board ----
    void stop_run(StopInfo::Reason reason, const std::string& message) override;
    void next_event_changed() override { reschedule(); }
    bool skip_poll_to(uint64_t cycle) override;
    void core_clock_changed(uint32_t hclk_hz) override;
    void fpu_access_changed() override;
    void core_traps_changed() override;
    void raise_interrupt(unsigned irq) override;
    void pins_changed(std::span<const PinEvent> events) override;
    uint8_t spi_frame(uint8_t mosi, const BusTiming& bus, uint64_t start_cycle, bool routed) override;
    void spi_configured(const BusTiming& bus) override;
    void bus_error(const std::string& what) override;
    void flash_changed(uint32_t flash_offset, uint32_t size) override;
    void stall_if_running_from_flash(uint64_t until_ns) override;

    // ---- DebugCore: what the debug unit asks of the core (Engine/debug_hooks.cpp) ----
    uint32_t core_register(int uc_reg) const override { return cpu_register(uc_reg); }
    void set_core_register(int uc_reg, uint32_t value) override { set_cpu_register(uc_reg, value); }
    uint64_t instructions_retired() const override { return stats_.instructions; }
    uint64_t exceptions_taken() const override { return stats_.exceptions_taken; }
    bool locked_up() const override { return stopped_ && stop_.reason == StopInfo::Reason::Lockup; }
    void leave_lockup() override;
    bool debug_monitor_pending() const override;
    void set_debug_monitor_pending(bool pending) override;
    void record_debug_event(uint32_t dfsr) override;
    void debug_request_halt() override;
    void debug_hooks_changed() override;

    // Re-evaluates when the block hook must look at events next.
    void reschedule();
    // The sensor's chip select (PC13) may have moved.
    void chip_select_changed();
    void notify_pin(const PinEvent& e);
    uint64_t ns_at_cycle(uint64_t cycle) const;

    // ---- wiring and run loop (board.cpp) ----
    void reset_core();
    uint32_t block_instructions(uint64_t address, uint32_t size);
    const uint16_t* host_code(uint32_t address, uint32_t size) const;
    bool slow_block(uint32_t address);
    bool on_repeated_block(uint32_t address, uint32_t size);
    void process_time_events();
    void sleep_until_event();
    void stop_now(StopInfo::Reason reason, const std::string& message, uint32_t pc);
    uint32_t reg_read(int r) const;
    void reg_write(int r, uint32_t v);
    void rebuild_core_flags();

    // ---- memories (Engine/guest_memory.cpp) ----
    void map_memory();
    void declare_data_ram();
    void load_image();
    bool ram_range(uint32_t address, size_t size) const;
    // The board wrote RAM itself (not the core's store): counted, and
    // translations of code there dropped.
    void ram_written(uint32_t address, size_t size);
    // A block in RAM is about to run: its 4 KiB pages hold code from now on.
    void note_ram_code(uint32_t address, uint32_t size);
    uint32_t ram_code_pages_ = 0;  // bit n: SRAM's 4 KiB page n; from bit 10 CCM SRAM's
    uint8_t* host_pointer(uint32_t address, size_t size) const;

    // ---- bit-band aliases (Engine/bit_band.cpp) ----
    struct BitBand {
        Board* board = nullptr;
        uint32_t target = 0;  // the region aliased
        uint32_t alias = 0;
    };
    BitBand bit_band_[2];
    void map_bit_band();
    // A read (the value) or write of the target of an alias access, as the
    // core's own access there would be.
    uint32_t bit_band_target(uint32_t address, unsigned size, bool write, uint32_t value);
    static uint64_t bit_band_read(uc_engine* uc, uint64_t offset, unsigned size, void* user);
    static void bit_band_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user);

    // ---- peripheral bus (Engine/mmio.cpp) ----
    void attach(Peripheral& p);
    MmioPage& mmio_block(uint32_t address);  // the block holding it, made when new
    void map_peripherals();
    void no_peripheral(uint32_t address, unsigned size, bool write);
    Peripheral* peripheral_at(uint32_t address) const;

    // ---- a debugger's accesses (Engine/debugger_access.cpp) ----
    // Runs a peripheral access for a debugger; false when the bus answered it with an error.
    // Whether read protection and a busy flash let a debugger's read of
    // `address` through: Ok outside main flash (unless the debug port is shut).
    DebugAccess flash_answer(uint32_t address, DebugView view);
    bool debugger_peripheral_access(Peripheral& p, uint32_t address, unsigned size, bool write,
                                    uint32_t& value);
    void apply_flash_changes();
    bool debugger_bus_error_ = false;
    // image_in_flash(), as last found; unknown after flash has changed.
    mutable std::optional<bool> image_in_flash_;
    uint32_t flash_dirty_low_ = 0xFFFFFFFFu, flash_dirty_high_ = 0;

    // ---- exceptions and faults (Core/exception_entry.cpp) ----
    int takeable_exception();
    bool wake_condition();
    // Stacks a frame (or, tail-chaining, keeps the one there with its
    // EXC_RETURN) and starts the handler.
    void enter_exception(int exc, uint32_t return_address, bool tail_chain = false,
                         uint32_t exc_return_kept = 0);
    void return_from_exception(uint32_t exc_return);
    // Takes a synchronous fault: escalates to HardFault when the fault's own
    // handler is disabled or cannot pre-empt; locks up when even that fails.
    void take_fault(int exc, uint32_t cfsr, uint32_t return_address, const std::string& what,
                    uint32_t fault_pc, uint32_t bfar = 0, bool bfar_valid = false);
    void take_debug_event_fault(uint32_t pc, const std::string& what);
    void raise_pending_fault(int exc, uint32_t cfsr, const std::string& what, uint32_t fault_pc,
                             uint32_t bfar, bool bfar_valid);
    void handle_emulator_stop(int err);
    // S0-S15 and FPSCR, 17 words.
    void read_fp_context(uint32_t* out);
    // A lazy FP save pending (FPCCR.LSPACT): made before a block with an FP instruction runs.
    void fp_lazy_save(uint32_t address, uint32_t size);
    // An undefined instruction, or (EPSR.T clear) an instruction fetched
    // in ARM state: UNDEFINSTR or INVSTATE.
    void take_undefined(uint32_t pc);

    // ---- the core's alignment and divide traps (Engine/trap_hooks.cpp) ----
    // Instructions that may trap get a code hook of their own (found as
    // their blocks are first run); with CCR.UNALIGN_TRP one hook on every
    // instruction checks them all.
    static void on_trap_code(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    // A block not seen before: true when it holds sites not hooked yet (the
    // block must be translated again with their hooks).
    bool trap_scan_block(uint32_t address, uint32_t size);
    void trap_sync_hooks();
    // The fault the instruction at `pc` takes before it runs, if any.
    bool take_trap(uint32_t pc);
    // The instruction of the running block that accessed `address` (an
    // access the emulator stopped on, which leaves the block's PC).
    uint32_t access_pc(uint32_t address) const;
    struct TrapHooks {
        uint32_t ccr = 0;               // CCR's trap bits the hooks follow
        bool every = false;
        size_t every_hook = 0;
        std::vector<uint32_t> sites;    // sorted: addresses with a hook
        std::vector<size_t> site_hooks;
        std::vector<uint32_t> pending;  // found, hooked at the next sync
        bool rescan = false;            // the trap bits changed: every block is looked at again
    } trap_hooks_;
    bool trap_resync_ = false;

    const ElfImage& image_;
    BoardOptions options_;
    uc_engine* uc_ = nullptr;
    Diagnostics diagnostics_;
    BoardStats stats_;

    // Host memory behind the core's memories (page aligned for Unicorn).
    struct HostBuffer {
        uint8_t* data = nullptr;
        uint32_t base = 0;
        uint32_t size = 0;
    };
    HostBuffer flash_mem_, sram_mem_, ccm_mem_;

    std::unique_ptr<Exceptions> exceptions_;
    std::unique_ptr<SysTickModel> systick_;
    std::unique_ptr<NvicModel> nvic_;
    std::unique_ptr<ScbModel> scb_;
    std::unique_ptr<ScnScbModel> scnscb_;
    std::unique_ptr<RccModel> rcc_;
    std::unique_ptr<FlashModel> flash_;
    std::unique_ptr<OptionBytesModel> option_block_;  // the option bytes on the bus
    std::unique_ptr<GpioModel> gpio_[6];
    std::unique_ptr<SpiModel> spi1_;
    std::unique_ptr<DbgmcuModel> dbgmcu_;
    std::unique_ptr<DeviceIdModel> device_id_;
    std::vector<std::unique_ptr<MmioPage>> pages_;
    std::vector<Peripheral*> peripherals_;

    kx::sim::SpiDevice* sensor_ = nullptr;
    // Every chip-select edge and byte between SPI1 and the sensor goes
    // through it, replays included.
    kx::sim::SpiWire wire_;
    std::vector<BoardListener*> listeners_;
    std::vector<BoardListener*> pin_listeners_;  // those of them that hear pins
    // Who hears the board's events now: nobody while the outputs are muted.
    std::span<BoardListener* const> audience() const {
        return muted_ ? std::span<BoardListener* const>{} : std::span<BoardListener* const>(listeners_);
    }
    std::span<BoardListener* const> pin_audience() const {
        return muted_ ? std::span<BoardListener* const>{} : std::span<BoardListener* const>(pin_listeners_);
    }
    std::vector<std::pair<uint32_t, std::function<void(uint32_t)>>> code_probes_;
    uint32_t probe_low_ = 0xFFFFFFFFu, probe_high_ = 0;  // the probes' span: one test per block
    void run_code_probes(uint32_t pc);
    bool cs_selected_ = false;
    std::unique_ptr<FastForward> ff_;
    uint32_t ff_entry_ = 0xFFFFFFFFu;
    void fast_forward_at_entry();
    void ff_record_chip_select(bool selected);
    void ff_record_byte(uint64_t start_cycle, uint8_t mosi, uint8_t miso, const BusTiming& bus, bool routed);
    void ff_record_pin(const PinEvent& p);
    bool ff_recording() const;
    // The position before which replayed calls end: the next timed event or
    // the sensor's next event.
    uint64_t ff_bound() const;
    // Whether the block at the polling entry waits for the learning hooks to
    // come or go (outside the emulator: ff_sync_learning) before it runs.
    bool ff_learning_turn();
    void ff_sync_learning();
    // Flash changed: what a learned call read of it may be other now.
    void ff_forget_footprints();
    bool ff_learn_resync_ = false;
    bool ff_learn_blocks_ = false;  // blocks run are noted for the learning (FastForward::Learning)
    // The fast-forward starts over (a reset, a restored state): what it
    // learned goes, and so do the hooks of a call it was watching.
    void ff_restart();
    void ff_note_block(uint32_t address, uint32_t size);
    // Notes the blocks run from here on, `blocks` (the polling entry's own
    // block added) the first of them.
    void ff_note_blocks_from(std::vector<std::pair<uint32_t, uint32_t>> blocks);
    uint64_t ram_blocks_run_ = 0;  // blocks run from SRAM or CCM SRAM
    // Delay loops that only read (idle_loop.cpp), skipped to the next event
    // when fast_forward is on. True when the repeated block is such a loop
    // (skipped now, or to be looked at again at its next entry).
    std::unique_ptr<IdleLoop> idle_;
    bool skip_idle_loop(uint32_t address, uint32_t size);
    // Counted for fast-forward: what a replayed call must not contain.
    uint64_t reports_made_ = 0;
    uint64_t probe_calls_ = 0;
    uint64_t other_accesses_ = 0;  // peripherals other than SPI1 and the GPIO ports
    uint64_t spi_configs_ = 0;
    uint64_t direct_ram_writes_ = 0;  // RAM written by the board itself (exception frames, write_memory)

    // ---- hot state of the block hook ----
    VirtualClock clock_;
    uint64_t cpi_q_ = VirtualClock::kOne;
    uint64_t access_q_ = VirtualClock::kOne;
    uint64_t next_event_q_ = 0;     // the block hook's single compare
    uint64_t timed_event_q_ = VirtualClock::kNever;
    uint64_t deadline_ns_ = 0;      // where this call stops
    uint64_t deadline_q_ = 0;
    uint64_t horizon_ns_ = 0;       // where the run goes: its end is a timed event
    uint64_t horizon_q_ = 0;
    bool check_once_ = true;        // look at pending exceptions at the next block
    std::vector<uint32_t> flash_cost_;  // per flash halfword: (TB size << 16) | instructions
    uint32_t block_pc_ = 0;
    uint32_t prev_block_pc_ = 0;
    uint64_t mmio_seq_ = 0;
    uint32_t loop_pc_ = 0;
    uint64_t loop_mmio_seq_ = 0;
    unsigned loop_count_ = 0;
    uint32_t loop_checked_pc_ = 0xFFFFFFFFu;

    // ---- stops and faults raised where the core cannot be redirected ----
    bool stop_requested_ = false;
    StopInfo requested_stop_;
    bool time_limit_hit_ = false;
    // Ends the emulator's run before the block at `address` (from the block hook).
    void stop_at_block(uint32_t address);
    static constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
    uint32_t stopped_at_block_ = kNoBlock;
    bool run_interrupted() const;
    bool stopped_ = false;
    StopInfo stop_;
    struct PendingFault {
        bool set = false;
        int exc = 0;
        uint32_t cfsr = 0;
        std::string what;
        uint32_t fault_pc = 0;
        uint32_t bfar = 0;
        bool bfar_valid = false;
    } pending_fault_;
    struct BadAccess {
        bool set = false;
        int type = 0;
        uint32_t address = 0;
        int size = 0;
        uint32_t pc = 0;  // of the instruction that made it
    } bad_access_;

    // ---- debugging (Engine/debug_hooks.cpp) ----
    std::unique_ptr<DebugUnit> debug_;
    bool in_emulation_ = false;
    bool debugger_access_ = false;
    bool debug_armed_ = false;     // a comparator or a step could stop the core: no fast paths
    bool debug_resync_ = false;    // the hooks must follow the comparators
    uint32_t block_size_ = 0;      // bytes of the block being run
    // A halt inside a block: the block hook counted all of it, and the part
    // from the halt on runs when the core resumes there.
    static constexpr uint32_t kNoJoin = 0xFFFFFFFFu;
    uint32_t debug_join_pc_ = kNoJoin;
    uint64_t debug_credit_ = 0;    // instructions counted and not yet run
    // The Unicorn hooks in place for the debug unit.
    struct DebugHooks {
        std::vector<uint32_t> code;     // addresses with a code hook of their own
        std::vector<size_t> code_hooks;
        bool every = false;             // one code hook on every instruction
        size_t every_hook = 0;
        std::vector<uint32_t> watched;  // begin, end, reads | writes << 1 per range
        std::vector<size_t> watch_hooks;
    } debug_hooks_;
    bool debug_wants_slow_path() const;
    static constexpr uint64_t kNoPosition = ~uint64_t{0};
    uint64_t position_stop_ = kNoPosition;
    bool position_every_ = false;   // the hook on every instruction looks for it
    bool position_stop_hit_ = false;
    bool muted_ = false;
    // On every instruction while the stop is near: true when it halted there.
    bool position_stop_at(uint32_t pc);
    // At a block with the slow path on: -1 carry on; 0 the block does not
    // run now; 1 the block runs, counted here.
    int debug_at_block(uint32_t address);
    void debug_stop_inside_block(uint32_t pc);
    void debug_prepare_run();
    void debug_sync_hooks();
    uint64_t instructions_between(uint32_t from, uint32_t to) const;

    // ---- saved states (Engine/board_state.cpp) ----
    // Bumped wherever flash bytes change: a capture shares the last copy
    // while it is current.
    uint64_t flash_generation_ = 0;
    mutable std::shared_ptr<const std::vector<uint8_t>> flash_copy_;
    mutable uint64_t flash_copy_generation_ = ~uint64_t{0};
    mutable size_t rest_size_hint_ = 0;
    uint64_t state_layout() const;
    void save_rest(std::vector<uint8_t>& out) const;
    void load_rest(const BoardState& state);
};

}  // namespace kx::board
