#!/usr/bin/env python3
"""Shortens a recorded remote_bitbang stream for the JTAG fuzz target, with
the TAP seeing the same scans in the same order: runs of idle clocks in
Run-Test/Idle are cut to 8, and the long scan a debugger makes to find the
chain's length to 64 bits; the stream is then cut to LIMIT bytes at a clock
edge. Usage: compact_bitbang.py IN OUT LIMIT"""
import sys

NEXT = {"TLR": ("RTI", "TLR"), "RTI": ("RTI", "SDS"), "SDS": ("CDR", "SIS"), "CDR": ("SDR", "E1D"),
        "SDR": ("SDR", "E1D"), "E1D": ("PDR", "UDR"), "PDR": ("PDR", "E2D"), "E2D": ("SDR", "UDR"),
        "UDR": ("RTI", "SDS"), "SIS": ("CIR", "TLR"), "CIR": ("SIR", "E1I"), "SIR": ("SIR", "E1I"),
        "E1I": ("PIR", "UIR"), "PIR": ("PIR", "E2I"), "E2I": ("SIR", "UIR"), "UIR": ("RTI", "SDS")}


def compact(data: bytes, limit: int) -> bytes:
    out = bytearray()
    cycle = bytearray()  # the bytes up to and including the next rising TCK edge
    state, tck, tms = "TLR", 0, 0
    run = 0  # clocks in a row that stayed in the same idle or shift state
    for b in data:
        cycle.append(b)
        if not 0x30 <= b <= 0x37:
            continue
        v = b - 0x30
        rising = (v >> 2) & 1 and not tck
        tck, tms = (v >> 2) & 1, (v >> 1) & 1
        if not rising:
            continue
        after = NEXT[state][tms]
        run = run + 1 if after == state else 0
        keep = not ((state == "RTI" and run > 8) or (state == "SDR" and run > 64))
        if keep:
            if len(out) + len(cycle) > limit:
                break
            out += cycle
        cycle.clear()
        state = after
    return bytes(out)


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    with open(sys.argv[2], "wb") as f:
        f.write(compact(data, int(sys.argv[3])))
