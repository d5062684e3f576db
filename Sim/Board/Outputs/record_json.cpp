/*
 * Walks the table of record fields in order, decodes each one from the raw bytes through a
 * RecordView, and prints the resulting object indented by two spaces. Scalars and array elements
 * share one decoder, while byte arrays go straight to a hex string. The ordered JSON type is what
 * keeps the keys in table order.
 */
#include "record_json.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Korvex_ICM20649_fields.h"
#include "record_view.h"
#include "text_format.h"

namespace kx::board {

namespace {

using icm20649::FieldInfo;
using icm20649::FieldKind;
using Json = nlohmann::ordered_json;

Json float_value(float f) {
    const std::string text = float_text(f);
    if (!std::isfinite(f)) return text;
    // The double nearest the float's shortest decimal prints as that same
    // decimal, and reads back (as a double, then narrowed) as the same float.
    return std::strtod(text.c_str(), nullptr);
}

Json element(const RecordView& record, FieldKind kind, size_t offset) {
    // The bits arrive zero-extended, so signed and float kinds are reinterpreted below.
    const uint32_t raw = record.raw(offset, icm20649::element_size(kind));
    switch (kind) {
        case FieldKind::U8:
        case FieldKind::U16:
        case FieldKind::E8:
        case FieldKind::E16:
            return raw;
        case FieldKind::I16:
            // Narrowing to 16 bits brings the sign back: raw 0xFFFE is 65534 and becomes -2.
            return static_cast<int16_t>(raw);
        case FieldKind::F32:
            return float_value(std::bit_cast<float>(raw));
    }
    throw std::logic_error("record field of unknown kind");
}

Json field(const RecordView& record, const FieldInfo& info) {
    if (!info.is_array) return element(record, info.kind, info.offset);
    const size_t size = icm20649::element_size(info.kind);
    // The element count serves as a byte length here, which holds only because a U8 element is one
    // byte.
    if (info.kind == FieldKind::U8) return hex_bytes(record.bytes().subspan(info.offset, info.count));
    Json list = Json::array();
    for (size_t i = 0; i < info.count; ++i) list.push_back(element(record, info.kind, info.offset + i * size));
    return list;
}

}  // namespace

void write_record_json(std::ostream& out, std::span<const uint8_t> bytes) {
    const RecordView record(bytes);
    Json doc = Json::object();
    for (const FieldInfo& info : icm20649::kRecordFields) doc[info.name] = field(record, info);
    out << doc.dump(2) << '\n';
}

}  // namespace kx::board
