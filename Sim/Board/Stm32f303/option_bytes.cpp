/*
 * Stores option values as pairs of a byte and its complement and turns such pairs back into
 * register values, so OptionBytes::with and load_option_bytes have to agree on the order of the
 * pairs.
 */
#include "Stm32f303/option_bytes.h"

#include <cstddef>

namespace kx::board {

OptionBytes OptionBytes::with(uint8_t rdp, uint8_t user, uint16_t data, uint32_t wrp) {
    OptionBytes ob;
    const uint8_t values[8] = {rdp,
                               user,
                               static_cast<uint8_t>(data),
                               static_cast<uint8_t>(data >> 8),
                               static_cast<uint8_t>(wrp),
                               static_cast<uint8_t>(wrp >> 8),
                               static_cast<uint8_t>(wrp >> 16),
                               static_cast<uint8_t>(wrp >> 24)};
    for (std::size_t i = 0; i < 8; ++i) {
        ob.bytes[2 * i] = values[i];
        // The cast drops the upper bits that ~ yields on the promoted int: 0xAA gives 0x55.
        ob.bytes[2 * i + 1] = static_cast<uint8_t>(~values[i]);
    }
    return ob;
}

OptionBytes OptionBytes::new_part() { return with(kRdpLevel0, 0xFF, 0xFFFF, 0xFFFFFFFFu); }

OptionBytes OptionBytes::erased() {
    OptionBytes ob;
    // An erased pair fails the complement check, so loading this image gives OBR 0xFFFFFF03: error
    // flag set and read protection level 1.
    ob.bytes.fill(0xFF);
    return ob;
}

int LoadedOptions::read_protection_level() const {
    switch ((obr >> 1) & 3u) {
        case 0: return 0;
        case 1: return 1;
        // The loader writes 3 for level 2; 2 is read the same way.
        default: return 2;
    }
}

LoadedOptions load_option_bytes(const OptionBytes& ob) {
    bool error = false;
    // A pair whose bytes are not each other's complement loads as 0xFF.
    auto byte = [&](uint32_t at) -> uint32_t {
        const uint8_t v = ob.bytes[at], complement = ob.bytes[at + 1];
        if (static_cast<uint8_t>(v ^ complement) != 0xFFu) {
            error = true;
            return 0xFFu;
        }
        return v;
    };
    const uint32_t rdp = byte(kOptRdp);
    const uint32_t rdprt = rdp == kRdpLevel0 ? 0u : rdp == kRdpLevel2 ? 3u : 1u;
    LoadedOptions l;
    l.obr = (rdprt << 1) | (byte(kOptUser) << 8) | (byte(kOptData0) << 16) | (byte(kOptData1) << 24);
    l.wrpr = 0;
    for (uint32_t i = 0; i < 4; ++i) l.wrpr |= byte(kOptWrp0 + 2 * i) << (8 * i);
    // Tested last because each call of byte above can set it.
    if (error) l.obr |= 1u;
    return l;
}

}  // namespace kx::board
