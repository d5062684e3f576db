"""The page: the same state as the terminal view, with live plots.

Served by the standard library's HTTP server on the loopback interface only;
the plots are drawn by Chart.js, from Debian's libjs-chart.js, served from
where Debian installs it. The page asks for /state.json a few times a second.
"""
from __future__ import annotations

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from .view import LABELS, identity_text
from .watch import CHANNELS, WHO_AM_I, State

PAGE_DIR = Path(__file__).with_name("page")
CHART_JS = Path("/usr/share/javascript/chart.js/chart.min.js")


def state_json(s: State, seq: int) -> dict:
    b = s.last
    out = {
        "seq": seq,
        "condition": s.condition,
        "identity": s.identity,
        "identity_ok": s.identity == WHO_AM_I,
        "identity_text": identity_text(s),
        "reset": s.reset,
        "batches": s.batches,
        "missed": s.missed,
        "torn": s.torn,
        "period_s": s.period_s,
        "fifo_count": s.fifo_count,
        "since_last_s": s.since_last_s,
        "channels": [c for c, _ in CHANNELS],
        "labels": LABELS,
        "means": [{"batch": n, "mean": m} for n, m in s.means],
        "last": None,
    }
    if b is not None:
        out["last"] = {
            "batch": b.number, "tick_ms": b.tick_ms, "whole": b.whole,
            "mean": b.mean, "low": b.low, "high": b.high,
            # per channel, every element (null where the firmware wrote none)
            "samples": [[row[k] for row in b.samples] for k in range(len(CHANNELS))],
        }
    return out


class Page:
    def __init__(self, state_lock: threading.Lock, get_state, port: int = 0):
        self._lock = state_lock
        self._get_state = get_state
        self._seq = 0
        self._snapshot = json.dumps(state_json(State(), 0)).encode()
        page = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path == "/state.json":
                    body, ctype = page._snapshot, "application/json"
                elif path == "/":
                    body, ctype = (PAGE_DIR / "index.html").read_bytes(), "text/html; charset=utf-8"
                elif path == "/monitor.js":
                    body, ctype = (PAGE_DIR / "monitor.js").read_bytes(), "text/javascript"
                elif path == "/chart.js":
                    body, ctype = CHART_JS.read_bytes(), "text/javascript"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            # Reusing the address suits a port of the user's choosing (a restart
            # within TIME_WAIT); with any free port it could be handed one that
            # another such socket holds.
            allow_reuse_address = port != 0

        # Loopback only: the page shows the board to this machine's users alone.
        self.server = Server(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        if not CHART_JS.exists():
            raise OSError(f"{CHART_JS} is missing: install Debian's libjs-chart.js (scripts/setup.sh monitor)")
        self._thread.start()

    def publish(self):
        with self._lock:
            self._seq += 1
            self._snapshot = json.dumps(state_json(self._get_state(), self._seq)).encode()

    def stop(self):
        if self._thread.is_alive():
            self.server.shutdown()
        self.server.server_close()
