/*
 * Copies the firmware's record out of emulated RAM and decodes single fields from that copy.
 * Offsets and element sizes come from the field table, looked up by name, so an unknown name or an
 * index past the field's count throws std::out_of_range.
 */
#include "Run/firmware_record.h"

#include <cstring>
#include <stdexcept>

#include "Korvex_ICM20649_fields.h"
#include "board.h"

namespace kx::board {
namespace {

const icm20649::FieldInfo& field_info(const std::string& name) {
    for (const icm20649::FieldInfo& f : icm20649::kRecordFields) {
        if (name == f.name) return f;
    }
    throw std::out_of_range("the module record has no field " + name);
}

}  // namespace

size_t record_size() { return sizeof(Korvex_ICM20649); }

size_t record_offset(const std::string& field, size_t index) {
    const icm20649::FieldInfo& f = field_info(field);
    if (index >= f.count) throw std::out_of_range(field + "[" + std::to_string(index) + "]");
    return f.offset + index * icm20649::element_size(f.kind);
}

std::optional<RecordImage> read_record(const Board& board) {
    const auto sym = board.image().find(kRecordSymbol);
    if (!sym) return std::nullopt;
    RecordImage r;
    r.address = sym->address;
    r.bytes.resize(record_size());
    // A failed read gives an empty result, never a partly filled image.
    if (!board.read_memory(r.address, r.bytes.data(), r.bytes.size())) return std::nullopt;
    return r;
}

float record_f32(std::span<const uint8_t> record, const std::string& field, size_t index) {
    const size_t off = record_offset(field, index);
    float v = 0;
    // Copied bytewise because the span need not be float-aligned. The field's kind is not checked,
    // so callers must name a float field.
    std::memcpy(&v, record.data() + off, sizeof v);
    return v;
}

uint32_t record_uint(std::span<const uint8_t> record, const std::string& field, size_t index) {
    const icm20649::FieldInfo& f = field_info(field);
    const size_t size = icm20649::element_size(f.kind);
    const size_t off = record_offset(field, index);
    uint32_t v = 0;
    // Assembles little-endian: bytes 34 12 give 0x1234. Elements must be at most 4 bytes wide.
    for (size_t i = 0; i < size; ++i) v |= uint32_t{record[off + i]} << (8 * i);
    return v;
}

}  // namespace kx::board
