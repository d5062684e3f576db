/*
 * Supports the driver tests from two sides: a fake register chip that answers SPI bytes, and a
 * fixture that reads back what the board logged. The chip decodes each byte from its position
 * after chip select, so data bytes make sense only after a command byte. The fixture never clears
 * the board's logs; it stores positions in them, and its queries look only at entries past those
 * positions. The remaining helpers reach record fields by name through the offset table, so tests
 * can hold field names as plain data.
 */
#include "driver_test_support.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kx::test {

using kx::host::Call;

// Address 0x7F yields the same byte whichever bank is passed. Elsewhere at() throws
// std::out_of_range for a bank above 3.
uint8_t& ScriptedChip::reg(uint8_t bank, uint8_t address) {
    if (address == 0x7F) return bank_sel_;
    return regs_.at(bank).at(address);
}

// Appends, so repeated calls queue up. Once the values are used up, reads fall back to the stored
// register. Values scripted for bank 0, 0x72 are not reached, because exchange() answers that port
// from fifo first.
void ScriptedChip::script(uint8_t bank, uint8_t address, std::vector<uint8_t> reads) {
    auto& queue = scripts_[{bank, address}];
    queue.insert(queue.end(), reads.begin(), reads.end());
}

// Only selection restarts the byte count, which makes the next byte a command byte.
void ScriptedChip::chip_select(bool selected, uint64_t) {
    if (selected) byte_ = 0;
}

uint8_t ScriptedChip::exchange(uint8_t mosi, const kx::sim::SpiBusConfig&, uint64_t) {
    // Command byte: bit 7 marks a read, the rest is the address. 0x86 reads register 0x06, 0x06
    // writes it.
    if (byte_++ == 0) {
        read_ = (mosi & 0x80) != 0;
        address_ = mosi & 0x7F;
        return 0x00;
    }
    // Bank selection is logged and looked up under bank 0, whatever bank is current.
    const uint8_t b = address_ == 0x7F ? 0 : bank();
    const uint8_t at = address_;
    const bool fifo_port = b == 0 && at == 0x72;
    // The address wraps from 0x7F to 0x00. 0x72 holds still in bank 0 only; in other banks it is
    // an ordinary register.
    if (!fifo_port) address_ = static_cast<uint8_t>((address_ + 1) & 0x7F);
    if (!read_) {
        writes.push_back({b, at, mosi});
        reg(b, at) = mosi;
        return 0x00;
    }
    // Runs before any value is picked, so the callback can still change the fifo, a script or the
    // register for this very byte.
    if (on_read) on_read(b, at);
    if (fifo_port) {
        if (fifo.empty()) return 0xFF;
        const uint8_t v = fifo.front();
        fifo.pop_front();
        return v;
    }
    auto it = scripts_.find({b, at});
    if (it != scripts_.end() && !it->second.empty()) {
        const uint8_t v = it->second.front();
        it->second.pop_front();
        return v;
    }
    return reg(b, at);
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

void BoardTest::SetUp() {
    board().reset();
    board().bring_up_spi();
    mark();
}

// The board is a singleton and outlives the fixture, so it must let go of a chip that is a member
// of the test.
void BoardTest::TearDown() { board().attach(nullptr); }

void BoardTest::mark() {
    frames_mark_ = board().frames().size();
    events_mark_ = board().events().size();
    transfers_mark_ = board().transfers_made();
}

std::vector<kx::host::Frame> BoardTest::frames() const {
    const auto& all = board().frames();
    return {all.begin() + static_cast<std::ptrdiff_t>(frames_mark_), all.end()};
}

std::vector<std::string> BoardTest::mosi() const {
    std::vector<std::string> out;
    for (const auto& f : frames()) out.push_back(hex(f.mosi));
    return out;
}

// A falling chip select opens a frame and the rising one closes it with one entry. State queries
// between frames are ignored, and a frame still open at the end gives no entry.
std::vector<bool> BoardTest::state_waits() const {
    std::vector<bool> out;
    bool open = false;
    bool waited = false;
    const auto& events = board().events();
    for (size_t i = events_mark_; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.call == Call::GpioWritePin && e.port == kx::host::kChipSelectPort &&
            e.pin == kx::host::kChipSelectPin) {
            if (e.level == GPIO_PIN_RESET) {
                open = true;
                waited = false;
            } else if (open) {
                out.push_back(waited);
                open = false;
            }
        } else if (e.call == Call::SpiGetState && open) {
            waited = true;
        }
    }
    return out;
}

std::vector<uint32_t> BoardTest::delays() const {
    std::vector<uint32_t> out;
    const auto& events = board().events();
    for (size_t i = events_mark_; i < events.size(); ++i) {
        if (events[i].call == Call::Delay) out.push_back(events[i].value);
    }
    return out;
}

size_t BoardTest::calls(Call call) const {
    const auto& events = board().events();
    return static_cast<size_t>(
        std::count_if(events.begin() + static_cast<std::ptrdiff_t>(events_mark_), events.end(),
                      [call](const auto& e) { return e.call == call; }));
}

uint32_t BoardTest::transfers() const { return board().transfers_made() - transfers_mark_; }

std::vector<kx::host::Frame> BoardTest::register_frames() const {
    std::vector<kx::host::Frame> out;
    for (const auto& f : frames()) {
        // Masking bit 7 drops both reads and writes of 0x7F. Frames that carried no bytes are
        // kept, so failed transfers still count.
        const bool bank_select = !f.mosi.empty() && (f.mosi[0] & 0x7F) == 0x7F;
        if (!bank_select) out.push_back(f);
    }
    return out;
}

std::vector<uint8_t> BoardTest::banks_selected() const {
    std::vector<uint8_t> out;
    for (const auto& f : frames()) {
        // Only two-byte writes count; a value of 0x20 gives bank 2.
        if (f.mosi.size() == 2 && f.mosi[0] == 0x7F) out.push_back((f.mosi[1] >> 4) & 3);
    }
    return out;
}

void BoardTest::fail_transfer(uint32_t n, HAL_StatusTypeDef status) {
    // Stored as a board-wide count: with the mark at 10, n = 2 becomes 12. A later mark() does not
    // move it.
    board().faults().transfers.push_back({transfers_mark_ + n, status});
}

const kx::icm20649::FieldInfo& field(const std::string& name) {
    for (const auto& f : kx::icm20649::kRecordFields) {
        if (name == f.name) return f;
    }
    throw std::invalid_argument("no record field " + name);
}

// Reads by the width in the field table and throws for floats. For an array field it returns the
// first element.
int64_t value_of(const Korvex_ICM20649& record, const std::string& name) {
    const auto& f = field(name);
    const auto* at = reinterpret_cast<const uint8_t*>(&record) + f.offset;
    using kx::icm20649::FieldKind;
    switch (f.kind) {
        case FieldKind::U8:
        case FieldKind::E8:
            return *at;
        case FieldKind::U16:
        case FieldKind::E16: {
            uint16_t v;
            std::memcpy(&v, at, 2);
            return v;
        }
        case FieldKind::I16: {
            int16_t v;
            std::memcpy(&v, at, 2);
            return v;
        }
        case FieldKind::F32:
            break;
    }
    throw std::invalid_argument(name + " is not an integer field");
}

// Cuts the value to the field's width: 300 stored in a one-byte field becomes 44.
void set_value(Korvex_ICM20649& record, const std::string& name, int64_t value) {
    const auto& f = field(name);
    auto* at = reinterpret_cast<uint8_t*>(&record) + f.offset;
    const size_t size = kx::icm20649::element_size(f.kind);
    if (f.kind == kx::icm20649::FieldKind::F32) throw std::invalid_argument(name + " is a float");
    if (size == 1) {
        *at = static_cast<uint8_t>(value);
    } else {
        const auto v = static_cast<uint16_t>(value);
        std::memcpy(at, &v, 2);
    }
}

// Compares whole arrays but not padding, and returns names in table order, which callers' expected
// lists must follow.
std::vector<std::string> changed_fields(const Korvex_ICM20649& before,
                                        const Korvex_ICM20649& after) {
    std::vector<std::string> out;
    const auto* a = reinterpret_cast<const uint8_t*>(&before);
    const auto* b = reinterpret_cast<const uint8_t*>(&after);
    for (const auto& f : kx::icm20649::kRecordFields) {
        const size_t size = kx::icm20649::element_size(f.kind) * f.count;
        if (std::memcmp(a + f.offset, b + f.offset, size) != 0) out.emplace_back(f.name);
    }
    return out;
}

void fill(Korvex_ICM20649& record, uint8_t pattern) {
    std::memset(static_cast<void*>(&record), pattern, sizeof record);
}

}  // namespace kx::test
