#!/usr/bin/python3
"""The record, live: ICM20649_Module read through OpenOCD while the core runs.

  kx_monitor.py monitor --image ELF [--board virtual|real] [--vboard VBOARD] [--out DIR]
                        [--page-port N] [-- VBOARD_RUN_OPTIONS...]
  kx_monitor.py check   --image ELF [--board virtual|real] [--vboard VBOARD] [--seconds S]
                        [--scenario NAME] [-- VBOARD_RUN_OPTIONS...]

monitor: a view per batch on the terminal, every sample in OUT/monitor/batches.csv, a
page with live plots on 127.0.0.1. It ends with the virtual board's run or on Ctrl-C.
check: the acceptance checks of a board, one line each.
Exit status: 0 done (check: every check passed), 1 a check failed, 2 usage,
3 the board could not be reached.
"""
from __future__ import annotations

import argparse
import math
import signal
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from kxmon import layout as layout_mod  # noqa: E402
from kxmon.openocd import LinkError, Tcl  # noqa: E402
from kxmon.processes import BoardOptionsError, start_openocd, start_vboard  # noqa: E402
from kxmon.view import Terminal  # noqa: E402
from kxmon.watch import CSV_HEADER, WHO_AM_I, Reader, Watcher  # noqa: E402
from kxmon.web import Page  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
# A real board: an ST-LINK on the SWD pins, as `make flash` and `make debug-board` have it.
REAL_BOARD = ["-f", "interface/stlink.cfg", "-f", "target/stm32f3x.cfg"]
TIME_UP = r"^jtag: the run's time is up"
UNREACHABLE = 3


class Unreachable(Exception):
    pass


class Connection:
    """The board (virtual: started here) and OpenOCD on it, ended together."""

    def __init__(self, args, logs: Path):
        self.board = None
        self.ocd = None
        self.tcl = None
        try:
            if args.board == "virtual":
                self.board, jtag = start_vboard(args.vboard, args.image, args.run_args, logs / "board.log")
                config = ["-s", str(REPO / "Tools" / "openocd"), "-c", f"set VBOARD_JTAG_PORT {jtag}",
                          "-f", "vboard.cfg"]
            else:
                config = REAL_BOARD
            self.ocd, tcl_port = start_openocd(config, logs / "openocd.log")
            self.tcl = Tcl(tcl_port)
            if self.board:
                # The run from its reset, as `make run`'s: the board's files
                # are those of a plain run, and every batch comes in view.
                self.tcl.command("reset run")
        except BoardOptionsError:
            self.close()
            raise
        except (OSError, LinkError) as e:
            self.close()
            raise Unreachable(str(e)) from e

    def run_over(self) -> bool:
        """The virtual board's run has come to its end."""
        return self.board is not None and (not self.board.running() or self.board.has_line(TIME_UP))

    def lost(self) -> bool:
        return not self.ocd.running()

    def close(self):
        # OpenOCD first: the board's run, held at its end while a debugger
        # stays, then ends and writes its files.
        if self.tcl:
            self.tcl.close()
        if self.ocd:
            self.ocd.stop()
        if self.board:
            # A run at its end finishes by itself once OpenOCD has left; any
            # other (Ctrl-C, a lost link) is stopped as Ctrl-C stops vboard:
            # it writes its files as of that moment.
            if self.run_over():
                self.board.wait_for(r"^exit status|^virtual ", 30)
            self.board.stop(30)


def interrupted(*_):
    raise KeyboardInterrupt


def make_watcher(conn, args, on_batch=None) -> Watcher:
    vars_ = layout_mod.load(args.image)
    return Watcher(Reader(conn.tcl, vars_), on_batch)


def run_monitor(args) -> int:
    out = Path(args.out) / "monitor"
    out.mkdir(parents=True, exist_ok=True)
    term = Terminal()
    conn = Connection(args, out)
    page = None
    try:
        csv = open(out / "batches.csv", "w", encoding="utf-8")
        csv.write(CSV_HEADER + "\n")
        lock = threading.Lock()

        def on_batch(b):
            csv.write("\n".join(b.csv_rows()) + "\n")
            csv.flush()

        watcher = make_watcher(conn, args, on_batch)
        rec = watcher.r.rec
        term.say(f"reading {rec.name} at {rec.address:#010x} ({rec.size} bytes) and uwTick through OpenOCD, "
                 f"the core running; fields from the image's debug information")
        try:
            page = Page(lock, lambda: watcher.state, args.page_port)
            page.start()
        except OSError as e:
            term.say(f"cannot serve the page on 127.0.0.1:{args.page_port}: {e}")
            return 2
        term.say(f"page on http://127.0.0.1:{page.port}/")
        term.say(f"samples to {out / 'batches.csv'}; Ctrl-C ends the monitor")
        last_publish = 0.0
        while not conn.run_over():
            if conn.lost():
                term.say("link lost: OpenOCD has ended")
                break
            missed = watcher.state.missed
            with lock:
                new = watcher.step()
            if watcher.state.missed > missed:
                term.say(f"{watcher.state.missed - missed} batch(es) missed: the reads were too slow to see them")
            if new:
                term.batch(watcher.state)
            else:
                term.condition(watcher.state)
            now = time.monotonic()
            if new or now - last_publish > 0.25:
                page.publish()
                last_publish = now
            if not watcher.link_ok:
                time.sleep(0.2)
        with lock:
            if watcher.step():  # a batch finished just before the end (the core is held there)
                term.batch(watcher.state)
        csv.close()
        s = watcher.state
        term.say(f"{s.batches} batches, {s.missed} missed, {s.torn} torn reads dropped")
    except KeyboardInterrupt:
        term.say("ended by Ctrl-C")
    finally:
        if page:
            page.stop()
        conn.close()
    return 0


# The configuration the firmware is designed to leave in the record, by enumerator name.
DESIGN = [("GYRO_FULL_SCALE", "FS_1000_DPS"), ("ACCEL_FULL_SCALE", "FULL_SCALE_4g"),
          ("GYRO_FCHOICEB", "ENABLE_DLPF_FCHOICEB_1"), ("GYRO_DLPF", "ICM20649_GYRO_DLPF_152"),
          ("ACCEL_FCHOICEB", "ENABLE_DLPF_FCHOICEB_1"), ("ACCEL_DLPF", "ICM20649_ACCEL_DLPF_246"),
          ("TEMP_DLPF", "ICM20649_TEMP_DLPF_218"), ("GYRO_SAMPLE_DEVIDE", 1), ("ACCEL_SAMPLE_DEVIDE", 1),
          ("FIFO", "FIFO_ENABLE"), ("FIFO_MODE", "STOP_ON_FULL_FIFO_SNAPSHOT"),
          ("INTERFACE_ACCESS_FIFO", "Enable"), ("ACCEL_TO_FIFO", "Enable"), ("GYRO_TO_FIFO", "Enable"),
          ("TEMP_TO_FIFO", "Enable")]
PERIOD_S, PERIOD_TOLERANCE = 0.54, 0.05
GYRO_REST_DPS = 3.0
TEMP_RANGE_C = (0.0, 60.0)


def checks(w: Watcher, batches: list, scenario: str) -> list[tuple[str, str, str]]:
    """(name, PASS|FAIL|SKIP, what was found) for each check."""
    s, r = w.state, w.r
    header = w.header
    out = []
    ok = s.identity == WHO_AM_I
    out.append(("identity", "PASS" if ok else "FAIL",
                f"WHO_AM_I {s.identity:#04x}" + ("" if ok else f", not the ICM-20649's {WHO_AM_I:#04x}")
                if s.identity is not None else "WHO_AM_I not read"))
    out.append(("soft reset", "PASS" if s.reset == "DONE" and s.setup_done else "FAIL",
                f"RESET {s.reset}" + ("" if s.setup_done else ", set-up not finished")))
    if header is None:
        out.append(("configuration", "FAIL", "the record was never read"))
    else:
        wrong, found = [], []
        for name, want in DESIGN:
            f = r.rec[name]
            v = f.value(header)
            have = f.name_of(v) if f.enumerators else v
            found.append(f"{name} {have}")
            if have != want:
                wrong.append(f"{name} {have} (designed {want})")
        out.append(("configuration", "FAIL" if wrong else "PASS",
                    "; ".join(wrong) if wrong else ", ".join(found)))
    # Each batch's time is known to within the spacing of the looks that found
    # it: a gap fails only when it lies outside the band even so.
    pairs = [(a, b) for a, b in zip(batches, batches[1:]) if b.number == a.number + 1]
    gaps = [(b.tick_ms - a.tick_ms) / 1000 for a, b in pairs]
    slack = [(a.tick_error_ms + b.tick_error_ms) / 1000 for a, b in pairs]
    if len(gaps) < 1:
        out.append(("batch period", "FAIL", f"{len(batches)} batches seen: too few to time"
                    + (f" ({s.missed} missed by the reads, {s.torn} torn reads dropped)" if s.missed or s.torn else "")))
    else:
        lo, hi = PERIOD_S * (1 - PERIOD_TOLERANCE), PERIOD_S * (1 + PERIOD_TOLERANCE)
        bad = [g for g, e in zip(gaps, slack) if g + e < lo or g - e > hi]
        out.append(("batch period", "FAIL" if bad else "PASS",
                    f"{len(batches)} batches, every {min(gaps):.3f} to {max(gaps):.3f} s "
                    f"(± {1000 * max(slack):.0f} ms as read; designed {PERIOD_S} s within {PERIOD_TOLERANCE:.0%})"
                    + (f", {s.missed} missed by the reads" if s.missed else "")))
    if scenario != "still":
        out.append(("at rest", "SKIP", f"scenario {scenario} moves the board"))
    elif not batches:
        out.append(("at rest", "FAIL", "no batch to judge"))
    else:
        problems, worst_a, worst_g, temps = [], 0.0, 0.0, []
        for b in batches:
            a = math.sqrt(sum(m * m for m in b.mean[0:3]))
            worst_a = max(worst_a, abs(a - 1.0))
            worst_g = max(worst_g, max(abs(g) for g in b.mean[3:6]))
            temps.append(b.mean[6])
            if abs(a - 1.0) > 0.05:
                problems.append(f"batch {b.number} |a| {a:.4f} g")
            if any(abs(g) > GYRO_REST_DPS for g in b.mean[3:6]):
                problems.append(f"batch {b.number} gyro " + " ".join(f"{g:+.3f}" for g in b.mean[3:6]) + " dps")
            if not TEMP_RANGE_C[0] <= b.mean[6] <= TEMP_RANGE_C[1]:
                problems.append(f"batch {b.number} temperature {b.mean[6]:.2f} C")
        out.append(("at rest", "FAIL" if problems else "PASS",
                    "; ".join(problems[:4]) if problems else
                    f"|a| within {worst_a:.4f} g of 1 g, gyro within {worst_g:.3f} dps of 0, "
                    f"temperature {min(temps):.2f} to {max(temps):.2f} C"))
    return out


def run_check(args) -> int:
    logs = Path(args.out) / "check-board"
    conn = Connection(args, logs)
    batches = []
    try:
        w = make_watcher(conn, args, batches.append)
        end = time.monotonic() + args.seconds
        while not conn.run_over() if args.board == "virtual" else time.monotonic() < end:
            if conn.lost():
                print("check-board: link lost: OpenOCD has ended", flush=True)
                return UNREACHABLE
            w.step()
        w.step()  # a batch finished just before the end (the core is held there)
        if not w.link_ok:
            print(f"check-board: {w.state.condition}", flush=True)
            return UNREACHABLE
    except KeyboardInterrupt:
        print("check-board: ended by Ctrl-C", flush=True)
        return 1
    finally:
        conn.close()
    results = checks(w, batches, args.scenario)
    for name, verdict, found in results:
        print(f"{verdict:4}  {name:14} {found}", flush=True)
    failed = sum(v == "FAIL" for _, v, _ in results)
    print(f"check-board: {'all checks passed' if not failed else f'{failed} of {len(results)} checks failed'}",
          flush=True)
    return 1 if failed else 0


def main(argv) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("goal", choices=["monitor", "check"])
    p.add_argument("--image", required=True, help="the firmware image (its debug information locates the record)")
    p.add_argument("--board", choices=["virtual", "real"], default="virtual")
    p.add_argument("--vboard", default=str(REPO / "build/sim/Sim/Board/vboard"))
    p.add_argument("--out", default="out", help="output directory (monitor: OUT/monitor/)")
    p.add_argument("--page-port", type=int, default=0, help="the page's port on 127.0.0.1 (0: any free one)")
    p.add_argument("--seconds", type=float, default=5.0, help="check: how long to watch a real board")
    p.add_argument("--scenario", default="still", help="check: still judges a board at rest")
    run_args = []
    if "--" in argv:
        at = argv.index("--")
        argv, run_args = argv[:at], argv[at + 1:]
    args = p.parse_args(argv)
    args.run_args = run_args
    if not 0 <= args.page_port <= 65535:
        p.error("--page-port wants a TCP port from 0 to 65535")
    if not args.seconds > 0:
        p.error("--seconds wants a time above 0")
    if args.board == "real" and args.run_args:
        p.error("vboard run options are for the virtual board")
    try:
        layout_mod.load(args.image)
    except (OSError, layout_mod.LayoutError) as e:
        print(f"{args.goal}: {e}", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, interrupted)
    try:
        return run_monitor(args) if args.goal == "monitor" else run_check(args)
    except Unreachable as e:
        print(f"{args.goal}: could not reach the board: {e}", file=sys.stderr)
        return UNREACHABLE
    except BoardOptionsError as e:
        print(f"{args.goal}: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
