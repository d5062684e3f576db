#!/usr/bin/env bash
# make monitor and make check-board's program against the virtual board, as
# users run them: the board at real time behind its JTAG port, the real
# OpenOCD with target/stm32f3x.cfg, the record read while the core runs.
# Usage: monitor_test.sh CASE VBOARD IMAGE.elf SCRATCH
#   check-pass    a healthy board: every check passes, exit 0
#   check-absent  no sensor on the bus (MISO held high): the identity check
#                 fails with what it read, exit 1
#   batches       the monitor's OUT/monitor/batches.csv: the batches of the
#                 run, each row the board's own row (values exact, the time
#                 estimated from the chip's tick, within 200 ms on a loaded
#                 machine, the samples' spacing exact); it ends with the run,
#                 exit 0
#   statuses      a usage mistake exits 2; a real board that is not there (no
#                 ST-LINK) exits 3, could not reach the board
# Each case also checks that neither the board nor OpenOCD outlives it.
set -euo pipefail

case_name=$1 vboard=$2 elf=$3 scratch=$4
here=$(cd "$(dirname "$0")" && pwd)
monitor="/usr/bin/python3 $here/../../Tools/monitor/kx_monitor.py"
work="$scratch/$case_name.$$"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/out.log" >&2 || true; exit 1; }

# The healthy sensor: powered long before the reset, so that it answers the
# firmware's first identity read.
board_opts=(--sensor-startup 0 --out "$work")

# No process left with this run's JTAG port (the board's, OpenOCD's).
no_strays() {
  local log=$1 port
  port=$(sed -n 's/^jtag server listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
  [[ -n $port ]] || fail "the board's log has no JTAG port"
  for cmdline in /proc/[0-9]*/cmdline; do
    if { tr '\0' ' ' <"$cmdline"; } 2>/dev/null | grep -qE -- "VBOARD_JTAG_PORT $port( |$)|--out $work "; then
      fail "a process of the run is still there: $(tr '\0' ' ' <"$cmdline")"
    fi
  done
  grep -q '^exit status ' "$log" || fail "the board did not end its run (no summary in its log)"
}

rc=0
case $case_name in
  check-pass | check-absent)
    extra=()
    [[ $case_name == check-absent ]] && extra=(--fault absent-miso-high)
    timeout 120 $monitor check --image "$elf" --vboard "$vboard" --out "$work" -- --seconds 3 \
      "${board_opts[@]}" "${extra[@]}" >"$work/out.log" 2>&1 || rc=$?
    no_strays "$work/check-board/board.log"
    if [[ $case_name == check-pass ]]; then
      ((rc == 0)) || fail "exit $rc, not 0"
      for check in identity "soft reset" configuration "batch period" "at rest"; do
        grep -qE "^PASS  $check " "$work/out.log" || fail "no passing $check check"
      done
      grep -q '^PASS  identity       WHO_AM_I 0xe1$' "$work/out.log" || fail "identity line"
      grep -qE '^PASS  batch period   [3-9] batches, every 0\.[0-9]+ to 0\.[0-9]+ s \(± [0-9]+ ms as read' \
        "$work/out.log" || fail "batch period line"
    else
      ((rc == 1)) || fail "exit $rc, not 1"
      grep -qx "FAIL  identity       WHO_AM_I 0xff, not the ICM-20649's 0xe1" "$work/out.log" ||
        fail "the identity check did not fail with what it read"
    fi
    ;;
  batches)
    timeout 120 $monitor monitor --image "$elf" --vboard "$vboard" --out "$work" -- --seconds 3 \
      --scenario rotate-x --noise-seed 7 "${board_opts[@]}" >"$work/out.log" 2>&1 || rc=$?
    ((rc == 0)) || fail "exit $rc, not 0"
    no_strays "$work/monitor/board.log"
    /usr/bin/python3 - "$work/batches.csv" "$work/monitor/batches.csv" <<'PY' || fail "batches.csv"
import csv, sys
board, mon = (list(csv.reader(open(p))) for p in sys.argv[1:3])
assert board[0] == mon[0], f"columns {mon[0]} differ from the board's {board[0]}"
rows = {(r[0], r[1]): r for r in board[1:]}
seen = sorted({int(r[0]) for r in mon[1:]})
made = sorted({int(r[0]) for r in board[1:]})
# Every batch on an idle machine; on one loaded beyond what the sanitizer
# build keeps up with, a few may pass between two reads (counted as missed).
assert set(seen) <= set(made) and len(seen) >= 3, f"batches {seen} seen of the board's {made}"
assert len(mon) - 1 == 293 * len(seen), "a batch is not whole"
for r in mon[1:]:
    b = rows.get((r[0], r[1]))
    assert b is not None, f"batch {r[0]} sample {r[1]}: not in the board's batches.csv"
    assert r[3:] == b[3:], f"batch {r[0]} sample {r[1]}: {r[3:]} against the board's {b[3:]}"
    # The batch's time from the chip's tick, as near as the looks that found
    # it (tens of ms on a loaded machine); the samples' spacing exact.
    assert abs(int(r[2]) - int(b[2])) < 200_000_000, f"batch {r[0]} sample {r[1]}: t_ns {r[2]} against {b[2]}"
for prev, r in zip(mon[1:], mon[2:]):
    if prev[0] == r[0]:
        step, board_step = int(r[2]) - int(prev[2]), int(rows[(r[0], r[1])][2]) - int(rows[(prev[0], prev[1])][2])
        assert abs(step - board_step) <= 2, f"batch {r[0]} sample {r[1]}: {step} ns after the last, not {board_step}"
print(f"batches {seen}: every row as the board's")
PY
    grep -qE '^monitor: [3-9] batches, [0-9]+ missed, [0-9]+ torn reads dropped$' "$work/out.log" ||
      fail "the closing line"
    ;;
  statuses)
    expect_status() {
      local want=$1 pattern=$2
      shift 2
      rc=0
      timeout 60 $monitor "$@" >"$work/out.log" 2>&1 || rc=$?
      ((rc == want)) || fail "$* -> exit $rc, not $want"
      grep -qE -- "$pattern" "$work/out.log" || fail "$* -> no '$pattern'"
    }
    expect_status 2 "no-such.elf" check --image "$work/no-such.elf"
    expect_status 2 "invalid choice: 'jtag'" check --image "$elf" --board jtag
    expect_status 2 "vboard run options are for the virtual board" check --image "$elf" --board real -- --seconds 1
    expect_status 2 "--seconds wants a time above 0" check --image "$elf" --seconds 0
    expect_status 2 "^check: vboard: --seconds wants a number" check --image "$elf" --vboard "$vboard" \
      --out "$work" -- --seconds soon
    expect_status 3 "^check: could not reach the board: OpenOCD did not reach the board" \
      check --image "$elf" --board real --out "$work"
    grep -q 'Error: open failed' "$work/check-board/openocd.log" || fail "OpenOCD's log does not say why"
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "ok: $case_name"
