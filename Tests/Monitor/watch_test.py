"""The monitor's reading of the record against a chip made here: the record as
the image's debug information lays it out, and a firmware that takes a batch
every 540 ms, holding FIFO_OVERFLOW at 1 while it reads and converts it. Each
read through the fake link costs chip time, as a read through OpenOCD does.

  watch_test.py IMAGE.elf
"""
import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "Tools" / "monitor"))

from kxmon import layout  # noqa: E402
from kxmon.openocd import LinkError  # noqa: E402
from kxmon.watch import BUSY, CHANNELS, DHCSR, S_HALT, S_LOCKUP, Reader, Watcher, float_text  # noqa: E402

IMAGE = None
WINDOW_MS, CONVERT_MS, PERIOD_MS = 20, 15, 540


class Chip:
    """Memory by the word, a millisecond tick, and the firmware's batches."""

    def __init__(self, layout_, first_ms=600, ms_per_read=2, values=lambda n: n, period_ms=PERIOD_MS):
        self.rec = layout_[layout.RECORD]
        self.tick_addr = layout_[layout.TICK].address
        self.mem = bytearray(self.rec.size)
        self.tick = 0
        self.ms_per_read = ms_per_read
        self.first_ms = first_ms
        self.period_ms = period_ms
        self.values = values      # batch number -> the value every sample of it holds
        self.stalls = {}          # tick -> extra ms the next read takes there
        self.converted = 0
        self.tick_runs, self.stopped_tick = True, 0
        self.dhcsr = 0
        self.link_up = True
        for name, v in [("WHO_AM_I", 0xE1), ("FIFO", 1), ("FIFO_COUNT", 4096), ("GYRO_SAMPLE_DEVIDE", 1)]:
            self.put(name, v)

    def put(self, name, value, index=0):
        f = self.rec[name]
        at = f.offset + index * f.size
        self.mem[at:at + f.size] = (struct.pack("<f", value) if f.kind == "f"
                                    else int(value).to_bytes(f.size, "little"))

    def batch_value(self, n):
        return float(self.values(n))

    def advance(self, ms):
        self.tick += ms
        # Batch n (from 1) opens its window at first + (n-1) period.
        n = 0 if self.tick < self.first_ms else (self.tick - self.first_ms) // self.period_ms + 1
        if n == 0:
            return
        into = self.tick - self.first_ms - (n - 1) * self.period_ms
        self.put("FIFO_OVERFLOW", 1 if into < WINDOW_MS else 0)
        if into >= CONVERT_MS and self.converted < n:
            for _, array in CHANNELS:
                for i in range(self.rec[array].count):
                    self.put(array, self.batch_value(n), i)
            self.converted = n

    def word(self, address):
        if address == self.tick_addr:
            return (self.tick if self.tick_runs else self.stopped_tick) & 0xFFFFFFFF
        if address == DHCSR:
            return self.dhcsr
        at = address - self.rec.address
        return int.from_bytes(self.mem[at:at + 4], "little")

    def read_words(self, *ranges):
        if not self.link_up:
            raise LinkError("OpenOCD closed its Tcl port")
        stall = next((extra for at, extra in self.stalls.items() if self.tick <= at < self.tick + self.ms_per_read), 0)
        self.advance(self.ms_per_read + stall)
        return [[self.word(a + 4 * i) for i in range(n)] for a, n in ranges]


def run(chip, until_ms):
    batches = []
    w = Watcher(Reader(chip, layout.load(IMAGE)), batches.append)
    while chip.tick < until_ms:
        w.step()
    return w, batches


class TornReads(unittest.TestCase):
    def setUp(self):
        self.layout = layout.load(IMAGE)

    def test_a_conversion_during_the_read_drops_it_then_the_next_read_is_whole(self):
        chip = Chip(self.layout, first_ms=110)
        chip.advance(100)
        r = Reader(chip, self.layout)
        self.assertIsNone(r.arrays_whole(), "the read ran into batch 1's window")
        chip.advance(200 - chip.tick)
        data = r.arrays_whole()
        self.assertTrue(data)
        self.assertEqual({v for row in r.samples(data) for v in row if v is not None}, {1.0})

    def test_on_a_slow_link_a_read_counts_once_the_next_finds_the_same(self):
        # 12 ms a read, 24 between two looks at the flag: a window could pass
        # between them unseen. Batch 1 opens at every point of the first read
        # in turn: whatever is taken is one batch's, never a mix.
        for first_ms in range(0, 1100, 5):
            chip = Chip(self.layout, first_ms=first_ms, ms_per_read=12, values=lambda n: 10 * n, period_ms=5000)
            r = Reader(chip, self.layout)
            reads = []  # four that began with the flag clear
            for _ in range(20):
                data = r.arrays_whole()
                if data is not BUSY:
                    reads.append(data)
                if len(reads) == 4:
                    break
            taken = [d for d in reads if d]
            self.assertTrue(taken, f"window at {first_ms} ms: no read taken in four")
            self.assertTrue(reads[0] is None, f"window at {first_ms} ms: a read on a slow link was taken alone")
            for data in taken:
                got = {v for row in r.samples(data) for v in row if v is not None}
                self.assertIn(got, [{0.0}, {10.0}], f"window at {first_ms} ms: a mixed read was taken")

class Batches(unittest.TestCase):
    def test_every_batch_whole_numbered_and_timed(self):
        chip = Chip(layout.load(IMAGE), values=lambda n: 10 * n + 0.5)
        w, batches = run(chip, 600 + 3 * PERIOD_MS + 100)
        self.assertEqual([b.number for b in batches], [1, 2, 3, 4])
        for b in batches:
            got = {v for row in b.samples for v in row if v is not None}
            self.assertEqual(got, {10 * b.number + 0.5}, f"batch {b.number} mixes batches")
            self.assertAlmostEqual(b.tick_ms, 600 + (b.number - 1) * PERIOD_MS, delta=3)
        self.assertEqual((w.state.missed, w.state.torn), (0, 0))
        self.assertAlmostEqual(w.state.period_s, PERIOD_MS / 1000, delta=0.005)
        # The partial last element has acceleration and gyro X only.
        self.assertEqual(batches[0].samples[-1][4:], [None, None, None])
        self.assertEqual(batches[0].whole, 292)

    def test_a_batch_missed_by_slow_reads_is_counted(self):
        # Identical batches, and one read that takes 400 ms across batch 3's window.
        chip = Chip(layout.load(IMAGE), values=lambda n: 1)
        chip.stalls[600 + 2 * PERIOD_MS - 100] = 400
        w, batches = run(chip, 600 + 4 * PERIOD_MS + 100)
        self.assertEqual([b.number for b in batches], [1, 2, 4, 5])
        self.assertEqual(w.state.missed, 1)

    def test_a_changed_batch_whose_window_passed_unseen_is_taken_late(self):
        for unseen in (1, 2):  # the first batch too: the record's zeros were there before it
            chip = Chip(layout.load(IMAGE), values=lambda n: n)
            chip.stalls[600 + (unseen - 1) * PERIOD_MS - 5] = 40  # across its window, not a whole period
            w, batches = run(chip, 600 + 2 * PERIOD_MS + 100)
            self.assertEqual([(b.number, b.samples[0][0]) for b in batches], [(1, 1.0), (2, 2.0), (3, 3.0)],
                             f"batch {unseen} unseen")
            self.assertEqual(w.state.missed, 0)


class Conditions(unittest.TestCase):
    """What the view says plainly, from what the record, the tick and the core show."""

    def test_each_trouble_is_named(self):
        def tick_stops(c):
            c.tick_runs, c.stopped_tick = False, c.tick

        def halted(c):
            c.dhcsr = S_HALT

        def locked(c):
            c.dhcsr = S_LOCKUP

        def absent(c):
            c.put("WHO_AM_I", 0xFF)

        def batches_stop(c):
            c.first_ms = 10 ** 9  # none after the first look

        def unplugged(c):
            c.link_up = False

        cases = [(lambda c: None, "running"),
                 (tick_stops, "firmware stuck: its millisecond tick stands still"),
                 (halted, "firmware stuck: the core is halted"),
                 (locked, "firmware stuck: the core is locked up"),
                 (absent, "sensor absent: WHO_AM_I reads 0xff, not 0xe1"),
                 (batches_stop, "firmware stuck: no batch for"),
                 (unplugged, "link lost: OpenOCD closed its Tcl port")]
        for trouble, said in cases:
            chip = Chip(layout.load(IMAGE))
            wall = [0.0]
            w = Watcher(Reader(chip, layout.load(IMAGE)), clock=lambda: wall[0])
            while chip.tick < 1300:  # two batches
                w.step()
            trouble(chip)
            for _ in range(1000):  # 2 s and more of looks on both clocks
                wall[0] += 0.002
                w.step()
            self.assertTrue(w.state.condition.startswith(said), f"{said!r}: the view says {w.state.condition!r}")


class FloatText(unittest.TestCase):
    def test_as_the_board_writes_floats(self):
        # std::to_chars's shortest round trip of the single-precision value.
        cases = [(0.1, "0.1"), (1e-05, "1e-05"), (123456792.0, "123456792"), (21.5, "21.5"), (-0.0, "-0"),
                 (100.0, "100"), (1234567.0, "1234567"), (1e10, "1e+10"), (-0.00042, "-0.00042"),
                 (3.4028235e38, "3.4028235e+38"), (1.17549435e-38, "1.1754944e-38"), (0.3333333, "0.3333333"),
                 (9.999999e-5, "9.999999e-05")]
        for value, text in cases:
            single = struct.unpack("<f", struct.pack("<f", value))[0]
            self.assertEqual(float_text(single), text)


if __name__ == "__main__":
    IMAGE = sys.argv.pop(1)
    unittest.main()
