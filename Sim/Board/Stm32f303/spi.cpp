/*
 * Models SPI1 as a bus master. Bytes written to DR enter the transmit FIFO, start_next takes a
 * frame from it and exchanges it with the board through spi_frame, and advance puts the reply in
 * the receive FIFO once the frame's end cycle has passed. Nothing ticks in between: SR reads, DR
 * accesses and CR1 writes first call advance to catch up with the board's cycle count, and on_time
 * does the same at the end of a frame when an interrupt is enabled. CR1 and CR2 writes also check
 * for a mode fault and tell the board about new bus settings.
 */
#include "Stm32f303/spi.h"

#include <cstdio>

#include "stm32f303xc.h"

namespace kx::board {
namespace {

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C, kCrcpr = 0x10, kRxcrcr = 0x14,
                   kTxcrcr = 0x18, kI2scfgr = 0x1C, kI2spr = 0x20;
constexpr uint32_t kSpiIrq = static_cast<uint32_t>(SPI1_IRQn);
constexpr uint32_t kAf5 = 5;
// SPI1 on port B: SCK PB3, MISO PB4, MOSI PB5; its NSS pin PA4 (or PA15).
constexpr unsigned kSck = 3, kMiso = 4, kMosi = 5, kNssA4 = 4, kNssA15 = 15;
constexpr uint32_t kI2smod = 1u << 11;

// The level fields are two bits wide, so the result has to stop at 3; a 4 would spill into the
// field above.
uint32_t level_code(unsigned bytes) {
    // FRLVL/FTLVL: empty, a quarter, a half, (more than half) full.
    return bytes >= 3 ? 3u : bytes;
}

}  // namespace

// The bytes form a ring: head is the oldest, and the free place is count further on, wrapped. A
// full FIFO refuses the byte and stays as it is; advance turns that into OVR, write_dr into a
// report.
bool SpiModel::Fifo::push(uint8_t b) {
    if (count == bytes.size()) return false;
    bytes[(head + count) % bytes.size()] = b;
    ++count;
    return true;
}

// Starts at head, so two FIFOs that hold the same bytes give the same state wherever their rings
// begin.
void SpiModel::Fifo::contents(std::vector<uint64_t>& out) const {
    out.push_back(count);
    for (unsigned i = 0; i < count; ++i) out.push_back(bytes[(head + i) % bytes.size()]);
}

// What contents() wrote: the count, then the bytes oldest first.
void SpiModel::Fifo::restore(std::span<const uint64_t> in) {
    // Two bytes are stored as {2, b0, b1}, so the first value must be the length less one. The
    // test comes before clear(), so a bad state throws and leaves the FIFO as it was.
    if (in.empty() || in[0] != in.size() - 1 || in[0] > bytes.size()) {
        throw kx::sim::StateBytesError("SPI1 FIFO state out of range");
    }
    clear();
    for (size_t i = 1; i < in.size(); ++i) push(static_cast<uint8_t>(in[i]));
}

// An empty FIFO gives 0, which looks like a received 0, so start_next and read_dr test count
// first.
uint8_t SpiModel::Fifo::pop() {
    if (count == 0) return 0;
    const uint8_t b = bytes[head];
    head = (head + 1) % bytes.size();
    --count;
    return b;
}

SpiModel::SpiModel(BoardServices& board, const ClockControl& rcc, const PortPins& port_a,
                   const PortPins& port_b)
    : Peripheral(board, "SPI1", SPI1_BASE, 0x400), rcc_(rcc), port_a_(port_a), port_b_(port_b) {
    define({.offset = kCr1, .name = "CR1", .writable = 0xFFFFu,
            .write = [this](uint32_t v, const Access&) { write_cr1(v); }});
    define({.offset = kCr2, .name = "CR2", .reset = SPI_CR2_RESET, .writable = 0x7FFFu,
            .write = [this](uint32_t v, const Access&) { write_cr2(v); }});
    define({.offset = kSr, .name = "SR", .reset = SPI_SR_RESET,
            .read = [this](const Access&) { return status(); },
            .write = [this](uint32_t v, const Access&) {
                // CRCERR is cleared by writing 0; the other flags are read-only.
                if (!(v & SPI_SR_CRCERR_Msk)) reg(kSr) &= ~SPI_SR_CRCERR_Msk;
                // A write to SR counts as the first step of clearing MODF, as a read does; the
                // next CR1 write completes it.
                if (modf_) modf_seen_ = true;
            },
            // A read is a step of the MODF and OVR clearing sequences, and a
            // repeated one is a poll that moves time to the end of the frame.
            .inspect = [this](const Access&) { return status_now(); }});
    define({.offset = kDr, .name = "DR", .flags = RegisterDef::kRaw,
            .read = [this](const Access& a) { return read_dr(a.size); },
            .write = [this](uint32_t v, const Access& a) { write_dr(v, a.size); },
            // A read pops the receive FIFO: a look shows what it would pop.
            .inspect = [this](const Access& a) {
                // The same width rule as in read_dr, and the two must stay in step. The bytes are
                // read by index, which leaves head and count alone.
                const unsigned want = frame_bytes() == 2 ? 2u : (a.size == 1 ? 1u : 2u);
                uint32_t v = 0;
                for (unsigned i = 0; i < want && i < rx_.count; ++i) {
                    v |= uint32_t{rx_.bytes[(rx_.head + i) % rx_.bytes.size()]} << (8 * i);
                }
                return v;
            }});
    define({.offset = kCrcpr, .name = "CRCPR", .reset = SPI_CRCPR_RESET, .writable = 0xFFFFu});
    define({.offset = kRxcrcr, .name = "RXCRCR", .flags = RegisterDef::kReadOnly});
    define({.offset = kTxcrcr, .name = "TXCRCR", .flags = RegisterDef::kReadOnly});
    define({.offset = kI2scfgr, .name = "I2SCFGR", .writable = 0x0FBFu,
            .write = [this](uint32_t v, const Access&) {
                store(kI2scfgr, v);
                if (v & kI2smod) board_.report(Category::Unmodelled, "SPI1 I2S mode is not modelled");
            }});
    define({.offset = kI2spr, .name = "I2SPR", .writable = 0x03FFu});
    declare_state({
        StateField::derived("tx FIFO", [this](std::vector<uint64_t>& out) { tx_.contents(out); },
                            [this](std::span<const uint64_t> in) { tx_.restore(in); }),
        StateField::derived("rx FIFO", [this](std::vector<uint64_t>& out) { rx_.contents(out); },
                            [this](std::span<const uint64_t> in) { rx_.restore(in); }),
        StateField::value("shifting", shifting_),
        StateField::cycle("shift end", shift_end_, shifting_),
        StateField::value("shift in", shift_in_),
        StateField::value("MODF", modf_),
        StateField::value("OVR", ovr_),
        StateField::value("MODF seen", modf_seen_),
        StateField::value("OVR DR read", ovr_dr_read_),
        StateField::value("reported unrouted", reported_unrouted_),
        StateField::value("config published", config_published_),
        StateField::value("published", published_),
        StateField::access("last SR read", last_sr_seq_),
        StateField::value("last SR", last_sr_),
        StateField::count("frames", frames_),
    });
}

bool SpiModel::clock_on() const { return rcc_.clock_on(ClockGate::Spi1); }
std::string SpiModel::clock_name() const { return "RCC APB2ENR.SPI1EN"; }

// A frame being shifted is dropped and its reply does not arrive. frames_ goes on counting across
// the reset. Clearing config_published_ makes the next enable announce the bus settings even if
// they are the same as before.
void SpiModel::on_reset() {
    tx_.clear();
    rx_.clear();
    shifting_ = false;
    modf_ = ovr_ = modf_seen_ = ovr_dr_read_ = false;
    last_sr_seq_ = ~uint64_t{0};
    reported_unrouted_ = false;
    config_published_ = false;
}

// DS holds the size less one: 7 means 8 bits.
unsigned SpiModel::frame_bits() const { return ((cr2() & SPI_CR2_DS_Msk) >> SPI_CR2_DS_Pos) + 1u; }

bool SpiModel::enabled_master() const {
    return (cr1() & SPI_CR1_SPE_Msk) && (cr1() & SPI_CR1_MSTR_Msk);
}

bool SpiModel::pins_routed() const {
    return port_b_.in_alternate(kSck, kAf5) && port_b_.in_alternate(kMiso, kAf5) &&
           port_b_.in_alternate(kMosi, kAf5);
}

// The internal NSS a master checks for a mode fault: SSI under software
// management; with hardware management and the NSS output enabled the master
// drives it itself; otherwise the NSS pin, where an unconnected input is
// taken as low (assumed: the input is not pulled up inside).
bool SpiModel::nss_low() const {
    // The order of the tests is the precedence: SSM overrides SSOE and the pins, and PA4 is taken
    // before PA15 if both are in alternate function 5.
    if (cr1() & SPI_CR1_SSM_Msk) return !(cr1() & SPI_CR1_SSI_Msk);
    if (cr2() & SPI_CR2_SSOE_Msk) return false;
    if (port_a_.in_alternate(kNssA4, kAf5)) return !port_a_.level(kNssA4);
    if (port_a_.in_alternate(kNssA15, kAf5)) return !port_a_.level(kNssA15);
    return true;
}

BusTiming SpiModel::bus() const {
    BusTiming b;
    b.cpol = (cr1() & SPI_CR1_CPOL_Msk) != 0;
    b.cpha = (cr1() & SPI_CR1_CPHA_Msk) != 0;
    b.lsb_first = (cr1() & SPI_CR1_LSBFIRST_Msk) != 0;
    b.bits = static_cast<uint8_t>(frame_bits());
    const uint32_t br = (cr1() & SPI_CR1_BR_Msk) >> SPI_CR1_BR_Pos;
    // BR = 0 already divides by 2, hence the + 1. With PCLK2 at 72 MHz, BR = 2 divides by 8 and
    // gives 9 MHz.
    b.bit_rate_hz = rcc_.pclk2_hz() >> (br + 1u);
    return b;
}

// Does nothing unless the shifter is free, a whole frame is queued and SPI1 is an enabled master,
// so it can be called after any change that might let a frame start. The board sees the frame at
// its start; the reply waits in shift_in_ until advance delivers it.
void SpiModel::start_next(uint64_t at_cycle) {
    if (shifting_ || tx_.count < frame_bytes() || !enabled_master()) return;
    uint16_t out = tx_.pop();
    if (frame_bytes() == 2) out = static_cast<uint16_t>(out | (tx_.pop() << 8));
    const BusTiming b = bus();
    // One bit takes 2^(BR+1) PCLK2 cycles; in core cycles that is scaled by HCLK/PCLK2.
    const uint32_t br = (cr1() & SPI_CR1_BR_Msk) >> SPI_CR1_BR_Pos;
    // PCLK2 must not be 0 here. With HCLK at 72 MHz, PCLK2 at 36 MHz and BR = 1 a bit takes 2 << 2
    // = 8 core cycles, and an 8-bit frame 64.
    const uint64_t apb_div = rcc_.hclk_hz() / rcc_.pclk2_hz();
    const uint64_t bit_cycles = apb_div << (br + 1u);
    const bool routed = pins_routed();
    // Reported once until the next reset. The frame still takes its full time, and spi_frame is
    // told that it is not routed.
    if (!routed && !reported_unrouted_) {
        reported_unrouted_ = true;
        board_.report(Category::Nowhere,
                      "SPI1 frame sent with PB3/PB4/PB5 not all in alternate function 5: "
                      "the sensor does not see it");
    }
    const uint8_t in = board_.spi_frame(static_cast<uint8_t>(out), b, at_cycle, routed);
    shift_in_ = in;
    // Fixed when the frame starts: a later change of BR or of the clocks does not move the end of
    // this frame.
    shift_end_ = at_cycle + bit_cycles * b.bits;
    shifting_ = true;
    ++frames_;
}

// Several queued frames may have ended since the last call, hence the loop. Each next frame starts
// where the last one ended, not at the current cycle, so they run back to back: three 64-cycle
// frames started at 0 and looked at in cycle 200 ended at 64, 128 and 192.
void SpiModel::advance(uint64_t cycle) {
    while (shifting_ && shift_end_ <= cycle) {
        // Has to be cleared before start_next, which returns at once while a frame is shifting.
        shifting_ = false;
        const uint64_t end = shift_end_;
        bool ok = rx_.push(static_cast<uint8_t>(shift_in_));
        if (ok && frame_bytes() == 2) ok = rx_.push(static_cast<uint8_t>(shift_in_ >> 8));
        if (!ok) {
            ovr_ = true;  // the frame is lost; what the FIFO holds stays
        }
        start_next(end);
    }
}

// Changes nothing, so that SR's inspect can use it: time does not move and no clearing sequence
// takes a step.
uint32_t SpiModel::status_now() const {
    uint32_t v = 0;
    // With frames of one byte, FRXTH = 0 asks for two bytes, so a single received frame does not
    // set RXNE. irq_level repeats this threshold and the limit of 2 for TXE; change them together.
    const unsigned rx_threshold = frame_bytes() == 2 ? 2u : ((cr2() & SPI_CR2_FRXTH_Msk) ? 1u : 2u);
    if (rx_.count >= rx_threshold) v |= SPI_SR_RXNE_Msk;
    if (tx_.count <= 2) v |= SPI_SR_TXE_Msk;
    // Bytes that still wait in the transmit FIFO count as busy too, but with SPE = 0 BSY reads 0
    // whatever is queued.
    if ((cr1() & SPI_CR1_SPE_Msk) && (shifting_ || tx_.count > 0)) v |= SPI_SR_BSY_Msk;
    if (modf_) v |= SPI_SR_MODF_Msk;
    if (ovr_) v |= SPI_SR_OVR_Msk;
    v |= reg(kSr) & SPI_SR_CRCERR_Msk;
    v |= level_code(rx_.count) << SPI_SR_FRLVL_Pos;
    v |= level_code(tx_.count) << SPI_SR_FTLVL_Pos;
    return v;
}

uint32_t SpiModel::status() {
    advance(board_.cycles());
    auto compute = [this]() { return status_now(); };
    uint32_t v = compute();
    // A status read straight after an identical one is a poll: jump to the end
    // of the frame being shifted, when the status changes.
    const uint64_t seq = board_.accesses();
    // The access count shows that nothing else was accessed since the last SR read, and the equal
    // value that the firmware learned nothing new. shift_end_ has a meaning only while a frame is
    // shifting.
    if (shifting_ && seq == last_sr_seq_ + 1 && v == last_sr_) {
        // If the board does not skip, the status computed above is returned as it is.
        if (board_.skip_poll_to(shift_end_)) {
            advance(board_.cycles());
            v = compute();
        }
    }
    last_sr_seq_ = seq;
    last_sr_ = v;
    if (modf_) modf_seen_ = true;
    // Second step of clearing OVR, after a DR read. v is already computed, so this read still
    // shows OVR and the next one does not.
    if (ovr_ && ovr_dr_read_) {
        ovr_ = false;
        ovr_dr_read_ = false;
    }
    return v;
}

void SpiModel::write_cr1(uint32_t v) {
    // Frames that ended before this write are settled first, because advance may start queued ones
    // and those must use the old CR1.
    advance(board_.cycles());
    const uint32_t old = cr1();
    // MODF goes away only if SR was accessed since the fault. The check further down can set it
    // again within the same write if NSS is still low.
    if (modf_ && modf_seen_) {
        modf_ = false;
        modf_seen_ = false;
    }
    const uint32_t config = SPI_CR1_CPHA_Msk | SPI_CR1_CPOL_Msk | SPI_CR1_MSTR_Msk | SPI_CR1_BR_Msk |
                            SPI_CR1_LSBFIRST_Msk | SPI_CR1_CRCL_Msk | SPI_CR1_BIDIMODE_Msk |
                            SPI_CR1_RXONLY_Msk;
    // This only reports. The new settings are stored anyway, and the running frame keeps the end
    // it was given.
    if ((old ^ v) & config && (shifting_ || tx_.count > 0)) {
        board_.report(Category::Fidelity, "SPI1 CR1 clock or mode changed while a frame is shifting");
    }
    if ((old & SPI_CR1_SPE_Msk) && !(v & SPI_CR1_SPE_Msk) && (shifting_ || tx_.count > 0)) {
        board_.report(Category::Fidelity,
                      "SPI1 disabled (SPE = 0) before the transmit FIFO emptied and BSY cleared");
    }
    if (v & SPI_CR1_CRCEN_Msk) board_.report(Category::Unmodelled, "SPI1 hardware CRC is not modelled");
    if (v & (SPI_CR1_BIDIMODE_Msk | SPI_CR1_RXONLY_Msk)) {
        board_.report(Category::Unmodelled, "SPI1 one-line and receive-only modes are not modelled");
    }
    reg(kCr1) = v & 0xFFFFu;
    // Has to follow the store, since both tests read CR1 from the register.
    if (enabled_master() && nss_low()) {
        // Mode fault: a master whose NSS is low drops to slave and stops.
        modf_ = true;
        // An SR access made before this fault must not count towards clearing it.
        modf_seen_ = false;
        reg(kCr1) &= ~(SPI_CR1_SPE_Msk | SPI_CR1_MSTR_Msk);
        board_.report(Category::BusRule,
                      (cr1() & SPI_CR1_SSM_Msk)
                          ? "SPI1 mode fault: master with SSM = 1 and SSI = 0; SPE and MSTR cleared"
                          : "SPI1 mode fault: master with its NSS input low; SPE and MSTR cleared");
    }
    // Placed after the mode fault check: if that has cleared SPE, nothing is published and no
    // frame starts. Otherwise a write that sets SPE starts a frame that was queued beforehand.
    publish_config();
    start_next(board_.cycles());
    update_irq();
}

void SpiModel::publish_config() {
    if (!(cr1() & SPI_CR1_SPE_Msk)) return;
    const BusTiming b = bus();
    // Rewriting the same settings stays silent. A field added to BusTiming needs a comparison
    // here, or a change in it is not announced.
    if (config_published_ && b.cpol == published_.cpol && b.cpha == published_.cpha &&
        b.lsb_first == published_.lsb_first && b.bits == published_.bits &&
        b.bit_rate_hz == published_.bit_rate_hz) {
        return;
    }
    config_published_ = true;
    published_ = b;
    board_.spi_configured(b);
}

void SpiModel::write_cr2(uint32_t v) {
    uint32_t next = v & 0x7FFFu;
    // Frame sizes below 4 bits do not exist; such a DS reads back as 8 bits
    // (believed from the reference manual, not confirmed).
    if (((next & SPI_CR2_DS_Msk) >> SPI_CR2_DS_Pos) < 3u) {
        next = (next & ~SPI_CR2_DS_Msk) | (7u << SPI_CR2_DS_Pos);
        board_.report(Category::Nowhere, "SPI1 CR2: DS below 4 bits is not a frame size (forced to 8)");
    }
    if (next & SPI_CR2_FRF_Msk) board_.report(Category::Unmodelled, "SPI1 TI frame format is not modelled");
    if (next & (SPI_CR2_RXDMAEN_Msk | SPI_CR2_TXDMAEN_Msk)) {
        board_.report(Category::Unmodelled, "SPI1 DMA requests are not modelled");
    }
    reg(kCr2) = next;
    // Clearing SSOE can turn the NSS pin back into an input that is low, so a CR2 write can cause
    // a mode fault too. Writing CR1 back to itself runs the check there; CR2 must be stored first
    // because nss_low reads it.
    if (enabled_master() && nss_low()) write_cr1(cr1());
    publish_config();
    update_irq();
}

void SpiModel::write_dr(uint32_t v, unsigned size) {
    // Frames that have ended make room by letting queued ones leave the transmit FIFO. Without
    // this step the FIFO could look full when it is not.
    advance(board_.cycles());
    // Frames of 8 bits or fewer are packed by access width: a byte store is
    // one frame, a halfword store two (low byte first). A word store reaches
    // the 16-bit register as a halfword (inferred).
    unsigned bytes = frame_bytes() == 2 ? 2u : (size == 1 ? 1u : 2u);
    if (frame_bytes() == 2 && size == 1) {
        board_.report(Category::Fidelity, "SPI1 DR byte store with frames wider than 8 bits");
    }
    // With 8-bit frames a halfword store of 0x2211 queues 0x11 and then 0x22.
    for (unsigned i = 0; i < bytes; ++i) {
        if (!tx_.push(static_cast<uint8_t>(v >> (8 * i)))) {
            board_.report(Category::Fidelity,
                          "SPI1 DR written with the transmit FIFO full: the data is lost");
            break;
        }
    }
    // An idle shifter starts at once. If a frame is still shifting, advance starts the new one
    // when that frame ends.
    start_next(board_.cycles());
    update_irq();
}

uint32_t SpiModel::read_dr(unsigned size) {
    advance(board_.cycles());
    // First step of clearing OVR; the next SR read completes it. A DR read from before the overrun
    // does not count.
    if (ovr_) ovr_dr_read_ = true;
    const unsigned want = frame_bytes() == 2 ? 2u : (size == 1 ? 1u : 2u);
    if (rx_.count == 0) {
        board_.report(Category::Fidelity, "SPI1 DR read with the receive FIFO empty");
        return 0;
    }
    // The older byte becomes the low half: 0x11 followed by 0x22 reads as 0x2211. With one byte
    // left, a halfword read returns it with a zero upper half.
    uint32_t v = rx_.pop();
    if (want == 2) {
        if (rx_.count == 0) {
            board_.report(Category::Fidelity,
                          "SPI1 DR halfword read with one frame in the receive FIFO");
        } else {
            v |= uint32_t{rx_.pop()} << 8;
        }
    }
    // What is left may still reach the RXNE threshold, so the interrupt is asked for again.
    update_irq();
    return v;
}

bool SpiModel::irq_level() {
    const uint32_t c2 = cr2();
    if (!(c2 & (SPI_CR2_TXEIE_Msk | SPI_CR2_RXNEIE_Msk | SPI_CR2_ERRIE_Msk))) return false;
    const unsigned rx_threshold = frame_bytes() == 2 ? 2u : ((c2 & SPI_CR2_FRXTH_Msk) ? 1u : 2u);
    return ((c2 & SPI_CR2_TXEIE_Msk) && tx_.count <= 2) ||
           ((c2 & SPI_CR2_RXNEIE_Msk) && rx_.count >= rx_threshold) ||
           ((c2 & SPI_CR2_ERRIE_Msk) && (modf_ || ovr_));
}

// Tests the condition at each call and remembers nothing, so a cause that a handler leaves in
// place raises the interrupt again the next time this runs.
void SpiModel::update_irq() {
    if (irq_level()) board_.raise_interrupt(kSpiIrq);
}

// The end of a frame matters to the board's schedule only if an interrupt can follow. With the
// three enables off the model reports no event and catches up at a later register access.
uint64_t SpiModel::next_event_cycle() const {
    const uint32_t ie = SPI_CR2_TXEIE_Msk | SPI_CR2_RXNEIE_Msk | SPI_CR2_ERRIE_Msk;
    if (!(cr2() & ie) || !shifting_) return ~uint64_t{0};
    return shift_end_;
}

void SpiModel::on_time(uint64_t cycle) {
    // A call before the frame's end must not raise an interrupt, so it leaves before update_irq.
    if (!shifting_ || shift_end_ > cycle) return;
    advance(cycle);
    update_irq();
}

}  // namespace kx::board
