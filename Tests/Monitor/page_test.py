"""The monitor's page in Debian's headless Chromium, driven over the DevTools
protocol on a pipe: the page loads, its plots hold the batches the monitor
wrote (the last batch sample by sample, the batch means), and they move on
with the next batch. Ctrl-C then ends the monitor, exit 0, the board with it.

  page_test.py VBOARD IMAGE.elf SCRATCH
"""
import csv
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DEADLINE_S = 90


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    sys.exit(1)


def single(x):
    return struct.unpack("<f", struct.pack("<f", float(x)))[0]


class Browser:
    """Chromium with --remote-debugging-pipe: JSON messages ended by NUL on fds 3 and 4."""

    def __init__(self, profile):
        exe = os.environ.get("CHROMIUM") or shutil.which("chromium")
        if not exe:
            fail("no chromium on PATH (Debian's package chromium)")
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--remote-debugging-pipe", "--window-size=1200,1000"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses to start as root with its sandbox

        def fds():
            os.dup2(to_r, 3)
            os.dup2(from_w, 4)

        self.proc = subprocess.Popen([exe, *flags, "about:blank"], preexec_fn=fds, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.buf = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_w, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.buf:
                chunk = os.read(self.from_r, 1 << 16)
                if not chunk:
                    fail("Chromium closed its pipe")
                self.buf += chunk
            raw, _, self.buf = self.buf.partition(b"\0")
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    fail(f"{method}: {reply['error']}")
                return reply["result"]

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.navigate", {"url": url})

    def value(self, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return r["result"].get("value")

    def until(self, expression, what):
        """Waits for the page's state to make `expression` true (bounded)."""
        deadline = time.monotonic() + DEADLINE_S
        while time.monotonic() < deadline:
            v = self.value(expression)
            if v:
                return v
            time.sleep(0.05)
        fail(f"the page never showed {what}")

    def close(self):
        self.proc.terminate()
        self.proc.wait(20)


CHARTS_JS = """JSON.stringify(Object.fromEntries(Object.entries(window.kxCharts).map(([k, c]) =>
  [k, {title: c.options.plugins.title.text, sets: c.data.datasets.map(d => ({label: d.label, points: d.data}))}])))"""


def main():
    vboard, image, scratch = sys.argv[1:4]
    work = Path(tempfile.mkdtemp(prefix="page.", dir=scratch if Path(scratch).mkdir(parents=True, exist_ok=True)
                                 is None else scratch))
    monitor = subprocess.Popen(
        ["/usr/bin/python3", str(REPO / "Tools/monitor/kx_monitor.py"), "monitor", "--image", image,
         "--vboard", vboard, "--out", str(work), "--", "--seconds", "60", "--scenario", "rotate-x",
         "--noise-seed", "7", "--sensor-startup", "0", "--out", str(work)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    browser = None
    try:
        url = None
        for line in monitor.stdout:
            m = re.match(r"monitor: page on (http://127\.0\.0\.1:\d+/)$", line.strip())
            if m:
                url = m.group(1)
                break
        if not url:
            fail("the monitor printed no page address")
        browser = Browser(work / "profile")
        browser.open(url)
        first = browser.until("window.kxShown && window.kxShown.batch", "a batch")
        charts = json.loads(browser.value(CHARTS_JS))
        rows = [r for r in csv.DictReader(open(work / "monitor/batches.csv")) if int(r["batch"]) == first]
        if len(rows) != 293:
            fail(f"batch {first}: {len(rows)} rows in the monitor's batches.csv")
        groups = {"accel": ["accel_x_g", "accel_y_g", "accel_z_g"], "gyro": ["gyro_x_dps", "gyro_y_dps", "gyro_z_dps"],
                  "temp": ["temp_c"]}
        for group, columns in groups.items():
            last = charts[f"last-{group}"]
            if last["title"] != f"batch {first}":
                fail(f"last-{group} is titled {last['title']!r} for batch {first}")
            for column, ds in zip(columns, last["sets"]):
                want = [(int(r["sample"]), single(r[column])) for r in rows if r[column] != ""]
                got = [(p["x"], single(p["y"])) for p in ds["points"]]
                if ds["label"] != column or got != want:
                    fail(f"last-{group} {ds['label']}: the plot does not hold batch {first}'s samples")
            means = charts[f"means-{group}"]
            whole = rows[:292]
            for column, ds in zip(columns, means["sets"]):
                point = [p for p in ds["points"] if p["x"] == first]
                want = sum(float(r[column]) for r in whole) / len(whole)
                if len(point) != 1 or abs(point[0]["y"] - want) > 1e-6 * max(1, abs(want)):
                    fail(f"means-{group} {column}: batch {first}'s mean is not plotted as {want}")
        # The view moves on with the next batch.
        later = browser.until(f"window.kxShown.batch > {first} && window.kxShown.batch", "a later batch")
        title = json.loads(browser.value(CHARTS_JS))["last-accel"]["title"]
        if title != f"batch {later}":
            fail(f"after batch {later} the plot still says {title!r}")
        state = browser.value("document.getElementById('identity').textContent + '|' + "
                              "document.getElementById('reset').textContent")
        if state != "0xe1 (the ICM-20649)|DONE":
            fail(f"the page's state says {state!r}")
        shot = browser.call("Page.captureScreenshot", {"format": "png"})["data"]
        import base64
        (Path(scratch) / "page.png").write_bytes(base64.b64decode(shot))
        print(f"ok: the page plotted batch {first}, then batch {later}")
    finally:
        if browser:
            browser.close()
        monitor.send_signal(signal.SIGINT)
        try:
            rest = monitor.communicate(timeout=60)[0]
        except subprocess.TimeoutExpired:
            monitor.kill()
            fail("the monitor did not end on Ctrl-C")
    if monitor.returncode != 0 or "monitor: ended by Ctrl-C" not in rest:
        fail(f"Ctrl-C: exit {monitor.returncode}\n{rest}")
    board_log = (work / "monitor/board.log").read_text()
    if "interrupted    by SIGTERM" not in board_log:
        fail("the board was not ended with the monitor")
    shutil.rmtree(work)
    print("ok: Ctrl-C ended the monitor, exit 0, and the board with it")


if __name__ == "__main__":
    main()
