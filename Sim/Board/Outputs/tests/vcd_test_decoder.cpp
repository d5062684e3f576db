/*
 * Turns VCD text back into SPI bytes in two passes. parse_vcd splits the text on whitespace and
 * yields the levels in the $dumpvars block, the later changes and every time stamp. decode_spi
 * then replays those changes over the initial levels, opening a frame when cs falls and shifting
 * in a bit from both data lines at each sampling edge.
 */
#include "vcd_test_decoder.h"

#include <sstream>
#include <stdexcept>

namespace kx::board::test {

Vcd parse_vcd(const std::string& text) {
    Vcd vcd;
    std::map<std::string, std::string> names;  // id -> line name
    std::istringstream in(text);
    std::string token;
    bool in_defs = true, in_dumpvars = false, seen_stamp = false;
    uint64_t now = 0;
    while (in >> token) {
        if (in_defs) {
            if (token == "$timescale") {
                in >> vcd.timescale;
                in >> token;
                if (token != "$end") throw std::runtime_error("timescale without $end");
            } else if (token == "$var") {
                std::string type, width, id, name, end;
                in >> type >> width >> id >> name >> end;
                if (type != "wire" || width != "1" || end != "$end") throw std::runtime_error("bad $var");
                names[id] = name;
            } else if (token == "$enddefinitions") {
                in >> token;
                in_defs = false;
            }
            // Header words not handled above, such as $scope and its arguments, are skipped one
            // token at a time.
            continue;
        }
        if (token[0] == '#') {
            const uint64_t t = std::stoull(token.substr(1));
            // The flag lets a first stamp of #0 through, since now also starts at 0; a repeated
            // stamp is rejected.
            if (seen_stamp && t <= now) throw std::runtime_error("time stamps not increasing at " + token);
            now = t;
            seen_stamp = true;
            vcd.stamps.push_back(t);
        } else if (token == "$dumpvars") {
            if (!seen_stamp) throw std::runtime_error("$dumpvars before any time stamp");
            in_dumpvars = true;
            vcd.start_ns = now;
        } else if (token == "$end") {
            in_dumpvars = false;
        } else if (token[0] == '0' || token[0] == '1') {
            // In "1c" the first character is the level and the rest is the id.
            const auto it = names.find(token.substr(1));
            if (it == names.end()) throw std::runtime_error("unknown id in " + token);
            if (!seen_stamp) throw std::runtime_error("value change before any time stamp");
            if (in_dumpvars)
                vcd.initial[it->second] = token[0] == '1';
            else
                vcd.changes.push_back({now, it->second, token[0] == '1'});
        } else {
            throw std::runtime_error("unexpected token " + token);
        }
    }
    if (in_defs) throw std::runtime_error("no $enddefinitions");
    return vcd;
}

std::vector<DecodedFrame> decode_spi(const Vcd& vcd, bool cpol, bool cpha) {
    std::map<std::string, bool> level = vcd.initial;
    std::vector<DecodedFrame> frames;
    unsigned bits = 0;
    uint8_t mosi = 0, miso = 0;
    const bool sample_on_rising = cpol == cpha;
    // A trace that starts with cs low has no falling edge to open its first frame.
    if (!level.at("cs")) frames.emplace_back();

    for (size_t i = 0; i < vcd.changes.size();) {
        // Apply everything that changes at one instant, then look at the edges.
        const uint64_t t = vcd.changes[i].t_ns;
        const std::map<std::string, bool> before = level;
        // Edges are judged on the settled levels, so data changing together with sck is sampled at
        // its new value, whatever the order in the file.
        for (; i < vcd.changes.size() && vcd.changes[i].t_ns == t; ++i) level[vcd.changes[i].line] = vcd.changes[i].level;

        if (before.at("cs") && !level.at("cs")) {
            frames.emplace_back();
            bits = 0;
        }
        if (!before.at("cs") && level.at("cs")) {
            // A frame exists here, because cs was low before this instant.
            frames.back().leftover_bits = bits;
            bits = 0;
        }
        const bool edge = before.at("sck") != level.at("sck");
        if (edge && !level.at("cs") && level.at("sck") == sample_on_rising) {
            // Most significant bit first: 1,0,1,0,0,1,0,1 gives 0xa5. The cast drops older bits,
            // so only the count needs resetting.
            mosi = static_cast<uint8_t>(mosi << 1 | level.at("mosi"));
            miso = static_cast<uint8_t>(miso << 1 | level.at("miso"));
            if (++bits == 8) {
                frames.back().mosi.push_back(mosi);
                frames.back().miso.push_back(miso);
                bits = 0;
            }
        }
    }
    // Without a rising cs edge, the last frame gets its partial bit count here.
    if (!frames.empty() && !level.at("cs")) frames.back().leftover_bits = bits;
    return frames;
}

}  // namespace kx::board::test
