#include "record_json.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Korvex_ICM20649_fields.h"
#include "text_format.h"

namespace kx::board {

namespace {

using icm20649::FieldInfo;
using icm20649::FieldKind;
using Json = nlohmann::ordered_json;

uint32_t little_endian(std::span<const uint8_t> bytes) {
    uint32_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

Json float_value(float f) {
    const std::string text = float_text(f);
    if (!std::isfinite(f)) return text;
    // The double nearest the float's shortest decimal prints as that same
    // decimal, and reads back (as a double, then narrowed) as the same float.
    return std::strtod(text.c_str(), nullptr);
}

Json element(FieldKind kind, std::span<const uint8_t> bytes) {
    const uint32_t raw = little_endian(bytes);
    switch (kind) {
        case FieldKind::U8:
        case FieldKind::U16:
        case FieldKind::E8:
        case FieldKind::E16:
            return raw;
        case FieldKind::I16:
            return static_cast<int16_t>(raw);
        case FieldKind::F32:
            return float_value(std::bit_cast<float>(raw));
    }
    throw std::logic_error("record field of unknown kind");
}

Json field(const FieldInfo& info, std::span<const uint8_t> record) {
    const size_t size = icm20649::element_size(info.kind);
    const std::span<const uint8_t> bytes = record.subspan(info.offset, size * info.count);
    if (!info.is_array) return element(info.kind, bytes);
    if (info.kind == FieldKind::U8) return hex_bytes(bytes);
    Json list = Json::array();
    for (size_t i = 0; i < info.count; ++i) list.push_back(element(info.kind, bytes.subspan(i * size, size)));
    return list;
}

}  // namespace

void write_record_json(std::ostream& out, std::span<const uint8_t> record) {
    if (record.size() != sizeof(Korvex_ICM20649))
        throw std::invalid_argument("module record image of " + std::to_string(record.size()) + " bytes, expected " +
                                    std::to_string(sizeof(Korvex_ICM20649)));
    Json doc = Json::object();
    for (const FieldInfo& info : icm20649::kRecordFields) doc[info.name] = field(info, record);
    out << doc.dump(2) << '\n';
}

}  // namespace kx::board
