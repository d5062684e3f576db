// The board's state captured and put back (board_state.h), and its file.
//
// What a state leaves out, on purpose:
// - What the debugger set up (debug_unit.cpp decides per field), listeners,
//   code probes and reports: outputs and tools, as they stand now.
// - The fast paths' learned records (the fast-forward's calls, the idle
//   loops'): they are transparent, so a restore drops them and the run on is
//   the same run; with them the counts of their work (iterations replayed,
//   loop iterations skipped, instructions counted without running), which
//   go on counting this process's fast paths.
// - Which RAM pages ran code (their stores leave the fast store path: speed
//   only), the emulator's translations (dropped where the bytes changed) and
//   the hooks in place (they follow the models after a restore).
// - The core's exclusive monitor (LDREX/STREX): Unicorn gives no access to
//   it. A restore leaves it as the core last left it, so a STREX right after
//   a restore may succeed where the original run's failed or the other way
//   round; the firmware uses no exclusive accesses.
#include "Engine/board_state.h"

#include <unicorn/unicorn.h>

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <typeinfo>

#include "Core/debug_unit.h"
#include "Core/exceptions.h"
#include "Core/scb.h"
#include "Engine/board_internal.h"
#include "Engine/fast_forward.h"
#include "Stm32f303/flash_if.h"
#include "Stm32f303/rcc.h"
#include "spi_device.h"
#include "state_bytes.h"
#include "stm32f303xc.h"

namespace kx::board {

using kx::sim::StateBytesError;
using kx::sim::StateReader;
using kx::sim::StateWriter;

namespace {

constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

uint64_t fnv1a(const void* data, size_t size, uint64_t h = kFnvOffset) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * kFnvPrime;
    return h;
}
template <class T>
uint64_t fnv1a_value(const T& v, uint64_t h) {
    return fnv1a(&v, sizeof v, h);
}

constexpr uint64_t kRestTag = 0x4B58424F41524431ull;  // "KXBOARD1"
constexpr char kFileMagic[8] = {'K', 'X', 'B', 'S', 'T', 'A', 'T', 'E'};

// The core's registers as a state holds them, in this order.
constexpr int kCore32[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,       UC_ARM_REG_R3,
                           UC_ARM_REG_R4,  UC_ARM_REG_R5,      UC_ARM_REG_R6,       UC_ARM_REG_R7,
                           UC_ARM_REG_R8,  UC_ARM_REG_R9,      UC_ARM_REG_R10,      UC_ARM_REG_R11,
                           UC_ARM_REG_R12, UC_ARM_REG_LR,      UC_ARM_REG_PC,       UC_ARM_REG_MSP,
                           UC_ARM_REG_PSP, UC_ARM_REG_XPSR,    UC_ARM_REG_CONTROL,  UC_ARM_REG_PRIMASK,
                           UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_FPSCR};
constexpr size_t kCoreCount = sizeof kCore32 / sizeof kCore32[0];
enum CoreIndex : size_t { kPc = 14, kMsp = 15, kPsp = 16, kXpsr = 17, kControl = 18, kPrimask = 19, kFpscr = 22 };

void put_stop(StateWriter& w, const StopInfo& s) {
    w.put(s.reason);
    w.put(s.pc);
    w.str(s.symbol);
    w.str(s.message);
    w.u64(s.t_ns);
    w.put(s.exception);
}
StopInfo get_stop(StateReader& r) {
    StopInfo s;
    r.get(s.reason);
    if (s.reason > StopInfo::Reason::DebugHalt) throw StateBytesError("stop reason out of range");
    r.get(s.pc);
    s.symbol = r.str();
    s.message = r.str();
    s.t_ns = r.u64();
    r.get(s.exception);
    return s;
}

// Field by field: BoardStats has padding, whose bytes are no value. The
// fast paths' own counts are not in it (board_state.cpp's head comment).
void put_stats(StateWriter& w, const BoardStats& s) {
    for (uint64_t v : {s.instructions, s.blocks, s.slow_blocks, s.mmio_accesses, s.exceptions_taken, s.tail_chains,
                       s.wfi_sleeps, s.poll_warps, s.cycles_warped}) {
        w.u64(v);
    }
}
void get_stats(StateReader& r, BoardStats& s) {
    for (uint64_t* v : {&s.instructions, &s.blocks, &s.slow_blocks, &s.mmio_accesses, &s.exceptions_taken,
                        &s.tail_chains, &s.wfi_sleeps, &s.poll_warps, &s.cycles_warped}) {
        *v = r.u64();
    }
}

std::string type_name(const kx::sim::SpiDevice& d) {
    const char* mangled = typeid(d).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && plain ? plain : mangled;
    std::free(plain);
    return name;
}

}  // namespace

size_t BoardState::bytes() const { return sizeof *this + rest.capacity(); }

uint64_t image_identity(const ElfImage& image) {
    uint64_t h = kFnvOffset;
    for (const LoadSegment& s : image.segments()) {
        if (s.bytes.empty()) continue;
        h = fnv1a_value(s.paddr, h);
        h = fnv1a_value(static_cast<uint64_t>(s.bytes.size()), h);
        h = fnv1a(s.bytes.data(), s.bytes.size(), h);
    }
    return h;
}

uint64_t Board::state_layout() const {
    uint64_t h = fnv1a_value(kBoardStateVersion, kFnvOffset);
    for (const Peripheral* p : peripherals_) {
        h = fnv1a(p->name().data(), p->name().size(), h);
        h = fnv1a_value(static_cast<uint64_t>(p->register_values().size()), h);
        for (const StateField& f : p->state()) {
            h = fnv1a(f.name, std::strlen(f.name), h);
            h = fnv1a_value(f.kind, h);
            h = fnv1a_value(static_cast<uint64_t>(f.size), h);
        }
    }
    return h;
}

// ---------------------------------------------------------------------------
// Capture
// ---------------------------------------------------------------------------

BoardState Board::capture_state() const {
    if (in_emulation_) throw std::logic_error("capture_state while the core runs");
    BoardState s;
    s.position = position();
    s.now_ns = now_ns();
    if (!flash_copy_ || flash_copy_generation_ != flash_generation_) {
        flash_copy_ = std::make_shared<const std::vector<uint8_t>>(flash_mem_.data, flash_mem_.data + flash_mem_.size);
        flash_copy_generation_ = flash_generation_;
    }
    s.flash = flash_copy_;
    save_rest(s.rest);
    return s;
}

void Board::save_rest(std::vector<uint8_t>& out) const {
    // The size of the last one, and room to grow: one allocation, little spare.
    out.reserve(std::max<size_t>(rest_size_hint_ + rest_size_hint_ / 16, sram_mem_.size + ccm_mem_.size + 16384));
    StateWriter w(out);
    w.u64(kRestTag);
    w.put(kBoardStateVersion);
    w.u64(state_layout());
    w.u64(image_identity(image_));

    // The core, through Unicorn's register interface.
    for (int r : kCore32) w.put(reg_read(r));
    for (int i = 0; i < 16; ++i) {
        uint64_t d = 0;
        uc_reg_read(uc_, UC_ARM_REG_D0 + i, &d);
        w.u64(d);
    }

    w.bytes(sram_mem_.data, sram_mem_.size);
    w.bytes(ccm_mem_.data, ccm_mem_.size);

    exceptions_->save_state(w);
    const std::vector<Peripheral*> debug_blocks = debug_->register_blocks();
    for (const Peripheral* p : peripherals_) {
        if (std::ranges::find(debug_blocks, p) == debug_blocks.end()) p->save_state(w);
    }
    debug_->save_state(w);

    clock_.save_state(w);
    w.u64(cpi_q_);
    w.u64(access_q_);
    w.put(check_once_);
    w.put(block_pc_);
    w.put(prev_block_pc_);
    w.put(block_size_);
    w.put(loop_pc_);
    w.u64(loop_mmio_seq_);
    w.put(loop_count_);
    w.put(loop_checked_pc_);
    w.put(flash_dirty_low_);
    w.put(flash_dirty_high_);
    w.put(stop_requested_);
    put_stop(w, requested_stop_);
    w.put(stopped_);
    put_stop(w, stop_);
    w.put(pending_fault_.set);
    w.put(pending_fault_.exc);
    w.put(pending_fault_.cfsr);
    w.str(pending_fault_.what);
    w.put(pending_fault_.fault_pc);
    w.put(pending_fault_.bfar);
    w.put(pending_fault_.bfar_valid);
    w.put(bad_access_.set);
    w.put(bad_access_.type);
    w.put(bad_access_.address);
    w.put(bad_access_.size);
    w.put(bad_access_.pc);
    w.put(cs_selected_);
    w.put(debug_join_pc_);
    w.u64(debug_credit_);
    put_stats(w, stats_);

    std::vector<uint8_t> part;
    wire_.save_state(part);
    w.vec(part);
    w.put(sensor_ != nullptr);
    if (sensor_) {
        part.clear();
        if (!sensor_->save_state(part)) {
            throw StateError("the device on SPI1 (" + type_name(*sensor_) + ") cannot save its state");
        }
        w.vec(part);
    }
    rest_size_hint_ = out.size();
}

// ---------------------------------------------------------------------------
// Restore
// ---------------------------------------------------------------------------

void Board::restore_state(const BoardState& state) {
    if (in_emulation_) throw std::logic_error("restore_state while the core runs");
    if (!state.flash || state.flash->size() != flash_mem_.size) {
        throw StateError("not a state of this board: its flash is not " + std::to_string(flash_mem_.size) + " bytes");
    }
    {
        StateReader r(state.rest);
        try {
            if (r.u64() != kRestTag) throw StateError("not a board state");
            const uint32_t version = r.get<uint32_t>();
            const uint64_t layout = r.u64();
            const uint64_t image = r.u64();
            if (version != kBoardStateVersion || layout != state_layout()) {
                throw StateError("the state was captured by another board build (state version " +
                                 std::to_string(version) + ", this board's " + std::to_string(kBoardStateVersion) +
                                 (version == kBoardStateVersion ? ", with other models" : "") + ")");
            }
            if (image != image_identity(image_)) {
                throw StateError("the state was captured running another image than " + image_.path());
            }
        } catch (const StateBytesError&) {
            throw StateError("not a board state (too short)");
        }
    }
    // Bytes that pass those checks and still fail part-way (not written by
    // this build) must not leave a board half restored: it goes back.
    const BoardState before = capture_state();
    try {
        load_rest(state);
    } catch (const StateBytesError& e) {
        load_rest(before);
        throw StateError(std::string("the state cannot be restored: ") + e.what());
    } catch (const std::runtime_error& e) {
        load_rest(before);
        throw StateError(std::string("the state cannot be restored: ") + e.what());
    }
}

void Board::load_rest(const BoardState& state) {
    StateReader r(state.rest);
    r.u64();
    r.get<uint32_t>();
    r.u64();
    r.u64();

    uint32_t core[kCoreCount];
    for (uint32_t& v : core) r.get(v);
    uint64_t d[16];
    for (uint64_t& v : d) v = r.u64();
    const std::span<const uint8_t> sram = r.take(sram_mem_.size);
    const std::span<const uint8_t> ccm = r.take(ccm_mem_.size);

    // The exceptions' change forces a look at the next block; whether the
    // board was to look then comes back below with the board's fields.
    exceptions_->restore_state(r);
    const std::vector<Peripheral*> debug_blocks = debug_->register_blocks();
    for (Peripheral* p : peripherals_) {
        if (std::ranges::find(debug_blocks, p) == debug_blocks.end()) p->restore_state(r);
    }
    debug_->restore_state(r);
    clock_.restore_state(r);
    cpi_q_ = r.u64();
    access_q_ = r.u64();
    const bool check_once = r.get<bool>();
    r.get(block_pc_);
    r.get(prev_block_pc_);
    r.get(block_size_);
    r.get(loop_pc_);
    loop_mmio_seq_ = r.u64();
    r.get(loop_count_);
    r.get(loop_checked_pc_);
    r.get(flash_dirty_low_);
    r.get(flash_dirty_high_);
    r.get(stop_requested_);
    requested_stop_ = get_stop(r);
    r.get(stopped_);
    stop_ = get_stop(r);
    r.get(pending_fault_.set);
    r.get(pending_fault_.exc);
    r.get(pending_fault_.cfsr);
    pending_fault_.what = r.str();
    r.get(pending_fault_.fault_pc);
    r.get(pending_fault_.bfar);
    r.get(pending_fault_.bfar_valid);
    r.get(bad_access_.set);
    r.get(bad_access_.type);
    r.get(bad_access_.address);
    r.get(bad_access_.size);
    r.get(bad_access_.pc);
    r.get(cs_selected_);
    r.get(debug_join_pc_);
    debug_credit_ = r.u64();
    get_stats(r, stats_);
    const std::span<const uint8_t> wire = r.take(r.count(1));
    const bool has_device = r.get<bool>();
    std::span<const uint8_t> device;
    if (has_device) device = r.take(r.count(1));
    r.finish("board state");
    if (has_device != (sensor_ != nullptr)) {
        throw StateError(has_device ? "the state holds a device on SPI1 and this board has none"
                                    : "the state holds no device on SPI1 and this board has one");
    }
    if (sensor_) sensor_->restore_state(device);
    wire_.restore_state(wire);

    // Memories. Flash is copied only where it differs; what changed loses
    // its translations and cached block costs.
    if (state.flash != flash_copy_ || flash_copy_generation_ != flash_generation_) {
        if (std::memcmp(flash_mem_.data, state.flash->data(), flash_mem_.size) != 0) {
            std::memcpy(flash_mem_.data, state.flash->data(), flash_mem_.size);
            uc_ctl_remove_cache(uc_, FLASH_BASE, uint64_t{FLASH_BASE} + FLASH_SIZE);
            uc_ctl_remove_cache(uc_, 0, FLASH_SIZE);
            std::fill(flash_cost_.begin(), flash_cost_.end(), 0u);
            image_in_flash_.reset();  // names follow what flash holds
        }
        ++flash_generation_;
        flash_copy_ = state.flash;
        flash_copy_generation_ = flash_generation_;
    }
    std::memcpy(sram_mem_.data, sram.data(), sram.size());
    std::memcpy(ccm_mem_.data, ccm.data(), ccm.size());
    if (ram_code_pages_) {
        uc_ctl_remove_cache(uc_, SRAM_BASE, uint64_t{SRAM_BASE} + SRAM_SIZE);
        uc_ctl_remove_cache(uc_, CCMSRAM_BASE, uint64_t{CCMSRAM_BASE} + CCMSRAM_SIZE);
    }

    // The core. Thread mode, privileged, on the main stack first, so that
    // the stack pointers and masks take their writes (MSR ignores them
    // unprivileged); then CONTROL, whose SPSEL needs thread mode; then xPSR
    // with its IPSR and IT bits, and the cached flags rebuilt as after any
    // xPSR write.
    reg_write(UC_ARM_REG_XPSR_NZCVQG, detail::kXpsrT);
    rebuild_core_flags();
    reg_write(UC_ARM_REG_CONTROL, 0);
    for (size_t i : {size_t{kMsp}, size_t{kPsp}, size_t{kPrimask}, size_t{kPrimask + 1}, size_t{kPrimask + 2}}) {
        reg_write(kCore32[i], core[i]);
    }
    reg_write(UC_ARM_REG_CONTROL, core[kControl]);
    reg_write(UC_ARM_REG_XPSR_NZCVQG, core[kXpsr]);
    rebuild_core_flags();
    for (size_t i = 0; i < kPc; ++i) reg_write(kCore32[i], core[i]);
    reg_write(UC_ARM_REG_FPSCR, core[kFpscr]);
    for (int i = 0; i < 16; ++i) uc_reg_write(uc_, UC_ARM_REG_D0 + i, &d[i]);
    reg_write(UC_ARM_REG_PC, core[kPc] | 1u);

    // The board's view: the fast paths' records dropped, the trap hooks
    // following CCR and CPACR as restored, the events looked at again.
    idle_.reset();
    ff_restart();
    core_traps_changed();
    deadline_q_ = clock_.q_at_ns(deadline_ns_);
    horizon_q_ = clock_.q_at_ns(horizon_ns_);
    check_once_ = check_once;
    reschedule();
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

namespace {

struct FileHeader {
    char magic[8];
    uint32_t format;
    uint32_t board;
    uint64_t image;
    uint64_t position;
    uint64_t now_ns;
    uint64_t flash_bytes;
    uint64_t rest_bytes;
    uint64_t run_bytes;
    uint64_t checksum;
};
static_assert(sizeof(FileHeader) == 72 && std::has_unique_object_representations_v<FileHeader>);

uint64_t checksum(const FileHeader& h, const uint8_t* flash, const uint8_t* rest, const uint8_t* run) {
    uint64_t c = fnv1a(&h, offsetof(FileHeader, checksum));
    c = fnv1a(flash, h.flash_bytes, c);
    c = fnv1a(rest, h.rest_bytes, c);
    return fnv1a(run, h.run_bytes, c);
}

std::string hex64(uint64_t v) {
    char b[24];
    (void)std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

void write_state_file(const std::filesystem::path& path, const BoardState& state, const ElfImage& image) {
    if (!state.flash) throw StateError("writing " + path.string() + ": the state holds no flash");
    FileHeader h{};
    std::memcpy(h.magic, kFileMagic, sizeof h.magic);
    h.format = kStateFileFormat;
    h.board = kBoardStateVersion;
    h.image = image_identity(image);
    h.position = state.position;
    h.now_ns = state.now_ns;
    h.flash_bytes = state.flash->size();
    h.rest_bytes = state.rest.size();
    h.run_bytes = state.run.size();
    h.checksum = checksum(h, state.flash->data(), state.rest.data(), state.run.data());
    // Written to a new file of a unique name beside it (created, never
    // opened through a link that is already there), then renamed over it:
    // a file of that name is always whole.
    std::string tmp = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw StateError("writing " + path.string() + " failed: " + std::strerror(errno));
    bool ok = true;
    const auto put = [&](const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (ok && n > 0) {
            const ssize_t k = ::write(fd, p, n);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                ok = false;
                break;
            }
            p += k;
            n -= static_cast<size_t>(k);
        }
    };
    put(&h, sizeof h);
    put(state.flash->data(), state.flash->size());
    put(state.rest.data(), state.rest.size());
    put(state.run.data(), state.run.size());
    const int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) ok = false;
    std::error_code ec;
    if (ok) std::filesystem::rename(tmp, path, ec);
    if (!ok || ec) {
        std::filesystem::remove(tmp, ec);
        throw StateError("writing " + path.string() + " failed" + (err ? std::string(": ") + std::strerror(err) : ""));
    }
}

BoardState read_state_file(const std::filesystem::path& path, const ElfImage& image) {
    const std::string name = path.string();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StateError("cannot open " + name);
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (end < 0) throw StateError("cannot read " + name);
    const auto size = static_cast<uint64_t>(end);
    FileHeader h{};
    if (size < sizeof h || !in.read(reinterpret_cast<char*>(&h), sizeof h)) {
        throw StateError(name + " is not a board state file (" + std::to_string(size) + " bytes, shorter than its header)");
    }
    if (std::memcmp(h.magic, kFileMagic, sizeof h.magic) != 0) throw StateError(name + " is not a board state file");
    if (h.format != kStateFileFormat || h.board != kBoardStateVersion) {
        throw StateError(name + " was written by another board version (state file format " + std::to_string(h.format) +
                         ", state version " + std::to_string(h.board) + "; this board reads format " +
                         std::to_string(kStateFileFormat) + ", version " + std::to_string(kBoardStateVersion) + ")");
    }
    if (h.image != image_identity(image)) {
        throw StateError(name + " was written for another image (identity " + hex64(h.image) + "; " + image.path() +
                         " is " + hex64(image_identity(image)) + ")");
    }
    if (h.flash_bytes != FLASH_SIZE || h.rest_bytes > kMaxStateRest || h.run_bytes > kMaxStateRun) {
        throw StateError(name + " is corrupted (its header gives " + std::to_string(h.flash_bytes) +
                         " bytes of flash, " + std::to_string(h.rest_bytes) + " of state and " +
                         std::to_string(h.run_bytes) + " of the run's)");
    }
    const uint64_t want = sizeof h + h.flash_bytes + h.rest_bytes + h.run_bytes;
    if (size != want) {
        throw StateError(name + (size < want ? " is truncated (" : " is corrupted (") + std::to_string(size) +
                         " bytes, its header gives " + std::to_string(want) + ")");
    }
    auto flash = std::make_shared<std::vector<uint8_t>>(h.flash_bytes);
    BoardState s;
    s.rest.resize(h.rest_bytes);
    s.run.resize(h.run_bytes);
    if (!in.read(reinterpret_cast<char*>(flash->data()), static_cast<std::streamsize>(h.flash_bytes)) ||
        !in.read(reinterpret_cast<char*>(s.rest.data()), static_cast<std::streamsize>(h.rest_bytes)) ||
        !in.read(reinterpret_cast<char*>(s.run.data()), static_cast<std::streamsize>(h.run_bytes))) {
        throw StateError("reading " + name + " failed");
    }
    if (checksum(h, flash->data(), s.rest.data(), s.run.data()) != h.checksum) {
        throw StateError(name + " is corrupted (its checksum does not match its contents)");
    }
    s.position = h.position;
    s.now_ns = h.now_ns;
    s.flash = std::move(flash);
    return s;
}

}  // namespace kx::board
