"""The programs the monitor starts: the virtual board and OpenOCD.

Each runs in a session of its own, so that Ctrl-C on the terminal reaches
the monitor alone, which then ends them in order; and each is sent SIGTERM by
the kernel should the monitor itself die (PR_SET_PDEATHSIG), so that no
OpenOCD or board outlives it, whatever ends it.
"""
from __future__ import annotations

import ctypes
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class BoardOptionsError(Exception):
    """vboard refused its run options."""


class Child:
    """A program whose output goes to a log file, line by line, watched for patterns."""

    def __init__(self, name: str, argv: list[str], log: Path, drop: str | None = None):
        self.name = name
        self._drop = re.compile(drop) if drop else None
        self.argv = argv
        self.log_path = log
        self._lines: list[str] = []
        self._cond = threading.Condition()
        log.parent.mkdir(parents=True, exist_ok=True)
        self._log = open(log, "w", encoding="utf-8", errors="replace")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=_die_with_parent, text=True, errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if self._drop and self._drop.fullmatch(line.rstrip("\n")):
                continue
            self._log.write(line)
            self._log.flush()
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def lines(self) -> list[str]:
        with self._cond:
            return list(self._lines)

    def wait_for(self, pattern: str, timeout: float):
        """The first match of `pattern` in the output, or None once the program ended or time ran out."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self._lines[seen:]:
                    m = rx.search(line)
                    if m:
                        return m
                seen = len(self._lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.2))

    def has_line(self, pattern: str) -> bool:
        rx = re.compile(pattern)
        return any(rx.search(l) for l in self.lines())

    def running(self) -> bool:
        return self.proc.poll() is None

    def stop(self, grace: float = 10.0) -> int:
        """SIGTERM, then SIGKILL after `grace` seconds; its exit status."""
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(2)
        self._log.close()
        return self.proc.returncode


def start_vboard(vboard: str, image: str, run_args: list[str], log: Path) -> tuple[Child, int]:
    """The virtual board with its JTAG port on a free loopback port, at real time, held
    at reset until the debugger resets it (so that nothing of the run passes unseen)."""
    argv = [vboard, "run", image, *run_args, "--jtag", "0", "--jtag-wait", "--real-time"]
    board = Child("board", argv, log)
    m = board.wait_for(r"^jtag server listening on 127\.0\.0\.1:(\d+)$", 30)
    if not m:
        status = board.stop()
        if status == 2:  # vboard's usage error: its own message says what to give
            raise BoardOptionsError("; ".join(board.lines()[-3:]))
        raise OSError(f"the virtual board did not open its JTAG port (its output in {log})")
    return board, int(m.group(1))


def start_openocd(config: list[str], log: Path) -> tuple[Child, int]:
    """OpenOCD with the given configuration and its Tcl port on a free loopback port."""
    # init here, so that a probe or chip it cannot reach ends it before it says it is ready.
    argv = ["openocd", *config, "-c", "bindto 127.0.0.1",
            "-c", "gdb_port disabled; telnet_port disabled; tcl_port 0", "-c", "init", "-c", "echo {kx: ready}"]
    # OpenOCD echoes each Tcl command's result into its output: the words the
    # monitor reads, many a second, are left out of the log.
    ocd = Child("openocd", argv, log, drop=r"(?:(?:0x[0-9a-f]+|ERR)\s*|;\s*)+")
    m = ocd.wait_for(r"Listening on port (\d+) for tcl connections", 30)
    if not m or not ocd.wait_for(r"^kx: ready$", 30):
        ocd.stop()
        raise OSError(f"OpenOCD did not reach the board (its output in {log})")
    return ocd, int(m.group(1))
