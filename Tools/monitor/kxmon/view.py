"""The terminal view: one block per batch, redrawn in place on a terminal."""
from __future__ import annotations

import sys
import time

from .watch import WHO_AM_I, State

LABELS = ["accel x [g]", "accel y [g]", "accel z [g]", "gyro x [dps]", "gyro y [dps]", "gyro z [dps]",
          "temp [C]"]


def identity_text(s: State) -> str:
    if s.identity is None:
        return "not read"
    return f"{s.identity:#04x} ({'the ICM-20649' if s.identity == WHO_AM_I else 'not the ICM-20649: ' + hex(WHO_AM_I) + ' expected'})"


def render(s: State) -> str:
    lines = [f"condition   {s.condition}",
             f"identity    {identity_text(s)}",
             f"soft reset  {s.reset or '-'}",
             f"batches     {s.batches} (missed {s.missed}, torn reads dropped {s.torn})"
             + (f", period {s.period_s:.3f} s" if s.period_s else ""),
             f"FIFO count  {s.fifo_count}",
             "since last  " + (f"{s.since_last_s:.3f} s" if s.since_last_s is not None else "-")]
    b = s.last
    if b is not None:
        lines.append(f"batch {b.number} at tick {b.tick_ms} ms, {b.whole} whole packets")
        lines.append(f"  {'':13} {'mean':>10} {'min':>10} {'max':>10}")
        for k, label in enumerate(LABELS):
            lines.append(f"  {label:13} {b.mean[k]:10.4f} {b.low[k]:10.4f} {b.high[k]:10.4f}")
    return "\n".join(lines)


class Terminal:
    def __init__(self, out=sys.stdout):
        self.out = out
        self.tty = out.isatty()
        self._last_condition = None
        self._drawn = 0.0
        self._said: list[str] = []

    def _redraw(self, s: State):
        # The monitor's own lines (the page's address among them) stay on top.
        self.out.write("\x1b[H\x1b[J" + "".join(self._said) + render(s) + "\n")

    def batch(self, s: State):
        text = render(s)
        if self.tty:
            self._redraw(s)
        else:
            self.out.write(text + "\n---\n")
        self.out.flush()
        self._last_condition = s.condition

    def condition(self, s: State):
        """Said when it changes, between batches too (a stuck firmware sends none);
        on a terminal the view is also redrawn twice a second (the time since the last batch)."""
        now = time.monotonic()
        if self.tty and now - self._drawn > 0.5:
            self._last_condition = None
        if s.condition == self._last_condition:
            return
        self._drawn = now
        self._last_condition = s.condition
        if self.tty:
            self._redraw(s)
        else:
            self.out.write(f"condition   {s.condition}\n")
        self.out.flush()

    def say(self, text: str):
        line = f"monitor: {text}\n"
        self._said = (self._said + [line])[-6:]
        self.out.write(line)
        self.out.flush()
