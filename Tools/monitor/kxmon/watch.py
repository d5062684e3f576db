"""Batches out of the running firmware's record, whole or not at all.

The firmware sets the record's FIFO_OVERFLOW to 1 when it finds the sensor's
FIFO full and keeps it there while it reads the FIFO (4096 bytes over SPI,
14.6 ms at its SPI clock), converts it into the VALID_FIFO_* arrays and
resets the FIFO; its next poll sets it back to 0. So a read of the arrays
is whole when the flag reads 0 before, between and after its pieces, and no
two of those looks lie further apart on the chip's millisecond tick than the
shortest such window: no conversion can then have slipped in between. On a
link too slow for that, a read is whole when the next one finds the same
bytes. Any other read is torn: it is dropped and made again. The tick also
tells when batches were missed because the reads were too slow.
"""
from __future__ import annotations

import math
import statistics
import struct
import time
from dataclasses import dataclass, field

from .layout import RECORD, TICK, Variable
from .openocd import LinkError, Tcl, words_to_bytes

# The CSV columns of the board's own batches.csv, and the record arrays they
# come from, in the firmware's FIFO packet order.
CHANNELS = [("accel_x_g", "VALID_FIFO_ACCEL_X"), ("accel_y_g", "VALID_FIFO_ACCEL_Y"),
            ("accel_z_g", "VALID_FIFO_ACCEL_Z"), ("gyro_x_dps", "VALID_FIFO_GYRO_X"),
            ("gyro_y_dps", "VALID_FIFO_GYRO_Y"), ("gyro_z_dps", "VALID_FIFO_GYRO_Z"),
            ("temp_c", "VALID_FIFO_TEMP")]
CSV_HEADER = "batch,sample,t_ns," + ",".join(c for c, _ in CHANNELS)

BUSY = b""               # arrays_whole: the firmware is in a batch now
WHO_AM_I = 0xE1          # the ICM-20649's identity
GUARD_GAP_MS = 12        # below the firmware's shortest FIFO_OVERFLOW window (the 14.6 ms FIFO read)
READ_TRIES = 20          # reads of one batch before it is given up as missed
CHUNK_WORDS = 48         # one piece of the arrays between two looks at the flag
GYRO_BASE_HZ = 1125.0    # the sensor's sample rate is 1.125 kHz / (1 + divider)
DHCSR = 0xE000EDF0       # the core's debug status (the Cortex-M4's, at a fixed address)
S_HALT, S_LOCKUP = 1 << 17, 1 << 19


def float_text(v: float) -> str:
    """The shortest text that reads back as the same single-precision float (as the board writes it)."""
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    if v == 0:
        return "-0" if math.copysign(1, v) < 0 else "0"
    bits = struct.pack("<f", v)
    for p in range(1, 10):
        s = f"{v:.{p - 1}e}"
        try:
            if struct.pack("<f", float(s)) == bits:
                break
        except OverflowError:  # rounded beyond the largest float
            continue
    sign = "-" if s.startswith("-") else ""
    mant, exp = s.lstrip("-").split("e")
    digits, e = mant.replace(".", ""), int(exp)
    sci = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + ("-" if e < 0 else "+") + f"{abs(e):02d}"
    if e >= 0:
        # A whole number in full: its exact digits (as many as padding would give).
        fixed = str(abs(int(v))) if len(digits) <= e + 1 else digits[:e + 1] + "." + digits[e + 1:]
    else:
        fixed = "0." + "0" * (-e - 1) + digits
    return sign + (fixed if len(fixed) <= len(sci) else sci)


@dataclass
class Status:
    header: bytes
    tick: int
    dhcsr: int


@dataclass
class Batch:
    number: int
    tick_ms: int                 # the chip's tick when the firmware took it from the FIFO
    samples: list[list]          # per element, the seven channels (None: not written)
    whole: int                   # whole packets (the last element may be partial)
    sample_ns: float             # the sensor's sample period
    header: bytes
    tick_error_ms: int = 0       # tick_ms is the middle of the looks between which the window opened
    mean: list[float] = field(default_factory=list)
    low: list[float] = field(default_factory=list)
    high: list[float] = field(default_factory=list)

    def __post_init__(self):
        n = max(self.whole, 1)
        cols = list(zip(*self.samples[:self.whole])) or [[0.0]] * len(CHANNELS)
        self.mean = [sum(c) / n for c in cols]
        self.low = [min(c) for c in cols]
        self.high = [max(c) for c in cols]

    def t_ns(self, i: int) -> int:
        # The last element was sampled as the FIFO filled, when the firmware found it full.
        last = len(self.samples) - 1
        return int(round(self.tick_ms * 1e6 - (last - i) * self.sample_ns))

    def csv_rows(self) -> list[str]:
        rows = []
        for i, s in enumerate(self.samples):
            cells = ["" if v is None else float_text(v) for v in s]
            rows.append(f"{self.number},{i},{self.t_ns(i)}," + ",".join(cells))
        return rows


class Reader:
    """The record's fields through OpenOCD, found by the image's debug information."""

    def __init__(self, tcl: Tcl, layout: dict[str, Variable]):
        self.tcl = tcl
        self.rec = layout[RECORD]
        self.tick = layout[TICK]
        arrays = [self.rec[a] for _, a in CHANNELS]
        first = min(a.offset for a in arrays)
        last = max(a.offset + a.size * a.count for a in arrays)
        self.arrays = arrays
        self.array_start = self.rec.address + first - (self.rec.address + first) % 4
        self.array_words = math.ceil((self.rec.address + last - self.array_start) / 4)
        # The header: every field before the first array (the raw FIFO bytes).
        scalars_end = min(f.offset for f in self.rec.fields.values() if f.count > 1)
        self.header_words = math.ceil(scalars_end / 4)
        flag = self.rec["FIFO_OVERFLOW"]
        self.flag_word = self.rec.address + flag.offset - (self.rec.address + flag.offset) % 4
        self.flag_shift = 8 * ((self.rec.address + flag.offset) % 4)
        self.flag_set = flag.value_of("FIFO_OVERFLOW")
        self._unsure: bytes | None = None  # a read not yet known to be whole
        self.last_look: int | None = None  # the tick at the latest look at the flag
        fifo = self.rec["FIFO_DATA"]
        channels = len(CHANNELS)
        self.whole_packets = fifo.count // (2 * channels)
        self.partial_channels = (fifo.count % (2 * channels)) // 2

    def field(self, header: bytes, name: str):
        return self.rec[name].value(header)

    def status(self) -> Status:
        header, tick, dhcsr = self.tcl.read_words((self.rec.address, self.header_words),
                                                  (self.tick.address, 1), (DHCSR, 1))
        self.last_look = tick[0]
        return Status(words_to_bytes(header), tick[0], dhcsr[0])

    def _guard(self) -> tuple[bool, int]:
        flag, tick = self.tcl.read_words((self.flag_word, 1), (self.tick.address, 1))
        self.last_look = tick[0]
        return ((flag[0] >> self.flag_shift) & 0xFF) == self.flag_set, tick[0]

    def arrays_whole(self) -> bytes | None:
        """The arrays' bytes (from the record's start); None when the read was torn, or
        may have been, and BUSY when the firmware was in a batch before it began."""
        busy, tick = self._guard()
        if busy:
            self._unsure = None
            return BUSY
        words: list[int] = []
        at = self.array_start
        left = self.array_words
        close = True  # every two looks near enough on the tick
        while left:
            n = min(CHUNK_WORDS, left)
            (chunk,) = self.tcl.read_words((at, n))
            words += chunk
            at += 4 * n
            left -= n
            busy, now = self._guard()
            if busy or now < tick:
                self._unsure = None
                return None
            close = close and now - tick <= GUARD_GAP_MS
            tick = now
        data = bytes(self.array_start - self.rec.address) + words_to_bytes(words)
        if close:
            self._unsure = None
            return data
        # A link too slow to rule out a window between two looks: the read is
        # taken once the next one, the flag clear all through, finds the same
        # bytes (a conversion in either would make them differ, unless it
        # wrote what was there, which tears nothing).
        whole, self._unsure = data == self._unsure, data
        return data if whole else None

    def samples(self, data: bytes) -> list[list]:
        cols = [a.values(data) for a in self.arrays]
        count = min(a.count for a in self.arrays)
        rows = []
        for i in range(count):
            if i < self.whole_packets:
                rows.append([c[i] for c in cols])
            else:
                rows.append([c[i] if k < self.partial_channels else None for k, c in enumerate(cols)])
        return rows


@dataclass
class State:
    """What the terminal view and the page show."""
    identity: int | None = None
    reset: str = ""
    setup_done: bool = False
    batches: int = 0
    missed: int = 0
    torn: int = 0
    period_s: float | None = None
    fifo_count: int = 0
    last: Batch | None = None
    means: list[tuple[int, list[float]]] = field(default_factory=list)
    tick_ms: int = 0
    since_last_s: float | None = None
    condition: str = "starting"
    core: str = ""


class Watcher:
    """Polls the record and turns what it sees into whole batches."""

    def __init__(self, reader: Reader, on_batch=None, keep_means: int = 200, clock=time.monotonic):
        self.r = reader
        self._clock = clock
        self.state = State()
        self.on_batch = on_batch or (lambda b: None)
        self.keep_means = keep_means
        self._in_window = False
        self._window = (0, 0)  # the ticks between which the open window began
        self._last_tick = None
        self._last_data: bytes | None = None
        self._gaps: list[int] = []
        self._tick_stand_since = None
        self.link_ok = True
        self.header: bytes | None = None  # the record's scalars as last read

    # One look; returns whether a new batch came.
    def step(self) -> bool:
        previous_look = self.r.last_look
        try:
            st = self.r.status()
        except LinkError as e:
            self.link_ok = False
            self.state.condition = f"link lost: {e}"
            return False
        self.link_ok = True
        s, r = self.state, self.r
        s.identity = r.field(st.header, "WHO_AM_I")
        s.reset = r.rec["RESET"].name_of(r.field(st.header, "RESET"))
        s.setup_done = r.field(st.header, "FIFO") == r.rec["FIFO"].value_of("FIFO_ENABLE")
        s.fifo_count = r.field(st.header, "FIFO_COUNT")
        s.core = ("halted" if st.dhcsr & S_HALT else "locked up" if st.dhcsr & S_LOCKUP else "running")
        # Looks too far apart for a batch's window to be sure to show.
        skipped = previous_look is not None and st.tick - previous_look > GUARD_GAP_MS
        if self._last_tick is not None and st.tick < self._last_tick:
            self._in_window = False  # the chip was reset: its record starts over
        # The tick standing still: the core halted, locked up, or interrupts off.
        now = self._clock()
        if self._last_tick is None or st.tick != self._last_tick:
            self._tick_stand_since = now
        self._last_tick = st.tick
        s.tick_ms = st.tick
        new = False
        self.header = st.header
        if self._last_data is None and s.setup_done:
            # What the record holds once the firmware is set up (zeros after
            # a reset, or a batch from before the monitor came): the batches
            # are those after.
            try:
                data = r.arrays_whole()
            except LinkError:
                return False
            if data:
                self._last_data = data[r.arrays[0].offset:]
            return False
        # Batches come once the firmware's set-up has opened the FIFO path.
        busy = s.setup_done and r.field(st.header, "FIFO_OVERFLOW") == r.flag_set
        if busy:
            if not self._in_window:
                # The window opened between the last look, which saw the flag
                # clear, and this one: the middle is the best guess.
                lo = st.tick if previous_look is None or previous_look > st.tick else previous_look
                self._in_window, self._window = True, (lo, st.tick)
        elif s.setup_done and (self._in_window or skipped):
            # A window closed (or may have passed unseen while the reads were slow).
            window = self._window if self._in_window else (previous_look or st.tick, st.tick)
            seen = self._in_window
            self._in_window = False
            new = self._take(window, seen, st)
        s.since_last_s = (st.tick - s.last.tick_ms) / 1000 if s.last else None
        self._judge(now, self._fill_ms(st) / 1000)
        return new

    def _take(self, window: tuple[int, int], seen: bool, st: Status) -> bool:
        data = None
        for _ in range(READ_TRIES):
            try:
                data = self.r.arrays_whole()
            except LinkError:
                return False
            if data is BUSY and not seen:
                # A batch's window opens now: taken when it closes.
                self._in_window, self._window = True, (st.tick, self.r.last_look)
                return False
            if data:
                break
            self.state.torn += 1
        if not data:
            return False
        arrays = data[self.r.arrays[0].offset:]
        if not seen and arrays == self._last_data:
            return False  # nothing new came while the reads were slow
        self._last_data = arrays
        s = self.state
        tick = (window[0] + window[1]) // 2
        error = window[1] - tick
        if s.last is not None:
            gap = tick - s.last.tick_ms
            # Against the usual period (the median so far; at first the FIFO's
            # fill time): a gap of about n periods hides n - 1 batches. The
            # shortest the gap can have been counts, so that two batches
            # found late are not taken for one missed between them.
            usual = statistics.median(self._gaps) if self._gaps else self._fill_ms(st)
            shortest = gap - error - s.last.tick_error_ms
            missed = max(0, round(shortest / usual) - 1) if usual > 0 else 0
            if missed:
                s.missed += missed
            elif error + s.last.tick_error_ms <= GUARD_GAP_MS:  # only gaps known well make the period
                self._gaps = (self._gaps + [gap])[-50:]
                s.period_s = gap / 1000
            number = s.last.number + 1 + missed
        else:
            number = 1
        divider = self.r.field(st.header, "GYRO_SAMPLE_DEVIDE")
        b = Batch(number, tick, self.r.samples(data), self.r.whole_packets, 1e9 * (1 + divider) / GYRO_BASE_HZ,
                  st.header, error)
        s.last = b
        s.batches = number
        s.means.append((number, b.mean))
        del s.means[:-self.keep_means]
        self.on_batch(b)
        return True

    def _fill_ms(self, st: Status) -> float:
        divider = self.r.field(st.header, "GYRO_SAMPLE_DEVIDE")
        return 1000 * self.r.whole_packets * (1 + divider) / GYRO_BASE_HZ

    def _judge(self, now: float, fill_s: float):
        s = self.state
        due_s = 3 * (s.period_s or fill_s)  # a batch this late is not coming
        if s.core != "running":
            s.condition = f"firmware stuck: the core is {s.core}"
        elif now - self._tick_stand_since > 0.5:
            s.condition = "firmware stuck: its millisecond tick stands still (interrupts off, a fault handler?)"
        elif s.setup_done and s.identity != WHO_AM_I:
            s.condition = f"sensor absent: WHO_AM_I reads {s.identity:#04x}, not {WHO_AM_I:#04x}"
        elif s.setup_done and s.last is None and s.tick_ms > 1000 * due_s:
            s.condition = "firmware stuck: no batch yet"
        elif s.last is not None and s.since_last_s is not None and s.since_last_s > due_s:
            s.condition = f"firmware stuck: no batch for {s.since_last_s:.1f} s"
        elif not s.setup_done:
            s.condition = "the firmware is setting up"
        else:
            s.condition = "running"
