#!/usr/bin/env bash
# A whole `make debug` session on the virtual board, driven as a user drives
# it: scripts/debug.sh starts the board held at reset on a free port and gdb
# attached with our commands, and gdb reads its commands from a pipe. The
# numbers are the still scenario's, with the sensor powered long before the
# reset: identity 0xE1, +1 g on Z and 0 on the other axes, no rotation,
# 21.50 C in the FIFO path, both sensors at 562.5 Hz. Quitting gdb must end
# the board.
#   watch       the first batch reached with a watchpoint on GET_DATA (set
#               when the first poll that found the FIFO full ends; the
#               start-up code's word stores that clear it hit first, as
#               the comparator matches any access that overlaps it)
#   next-batch  kx-next-batch to the first batch, then two batches on
# SERVER is `virtual` (the board's gdb server) or `jtag` (OpenOCD on the
# board's JTAG port, between gdb and the board).
# Usage: gdb_session_test.sh watch|next-batch SERVER VBOARD IMAGE.elf SCRATCH_DIR
set -uo pipefail
mode=$1 server=$2 vboard=$3 image=$4 scratch=$5.$$
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
fail=0
rm -rf "$scratch" && mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
[[ -r $image ]] || { echo "FAIL: firmware image $image is missing: build the target first"; exit 1; }

case $mode in
  watch) commands=('watch ICM20649_Module.GET_DATA' continue continue delete kx-batch kx-config kx-state quit)
         tables=1 ;;
  next-batch) commands=(kx-next-batch kx-config kx-state 'kx-next-batch 2' quit)
              tables=2 ;;
  *) echo "usage: $0 watch|next-batch virtual|jtag VBOARD IMAGE SCRATCH"; exit 2 ;;
esac
[[ $server == virtual || $server == jtag ]] || { echo "usage: SERVER is virtual or jtag"; exit 2; }
printf '%s\n' "${commands[@]}" |
  timeout 300 "$repo/scripts/debug.sh" --port 0 --log "$scratch/server.log" \
    "$server" "$image" "$vboard" --seconds 5 --scenario still --sensor-startup 0 --out "$scratch/run" \
    >"$scratch/session.txt" 2>&1
rc=$?
session=$(cat "$scratch/session.txt")
[[ $rc -eq 0 ]] || { echo "FAIL: the session ended with exit $rc"; fail=1; }

expect() {  # count text: the session shows text count times
  local n
  n=$(grep -cF -- "$2" <<<"$session")
  [[ $n -eq $1 ]] || { echo "FAIL: '$2' shown $n times, expected $1"; fail=1; }
}
expect 1 "Commands for the Korvex ICM-20649 firmware"
expect "$tables" "last batch: 292 whole packets"
expect "$tables" "accel x [g]      +0.0000    +0.0000    +0.0000"
expect "$tables" "accel y [g]      +0.0000    +0.0000    +0.0000"
expect "$tables" "accel z [g]      +1.0000    +1.0000    +1.0000"
for axis in x y z; do expect "$tables" "gyro $axis [dps]      +0.000     +0.000     +0.000"; done
expect "$tables" "temp [C]           21.50      21.50      21.50"
expect 2 "output rate 562.5 Hz: 1125 / (1 + divider 1), 500 Hz requested"
expect 1 "full after 293 samples, 0.521 s at 562.5 Hz"
expect 1 "identity       WHO_AM_I 0xe1: an ICM-20649"
expect 1 "reset          DONE"
expect 1 "FIFO count     4096 bytes, 292 whole packets"
grep -qE '^  core           stopped at 0x080[0-9a-f]{5} in (main|KX_ICM20649_)' <<<"$session" ||
  { echo "FAIL: kx-state does not say where the core stopped"; fail=1; }
if [[ $mode == next-batch ]]; then
  # Stopped right after the conversion, inside the poll that found the FIFO full.
  expect 1 "overflow       INT_STATUS_2 FIFO_OVERFLOW: full, a batch is taken"
fi
expect 0 "HardFault"
expect 0 "Python Exception"

# Quitting gdb ended the board.
pid=$(sed -n 's/^debug: gdb server on 127\.0\.0\.1:[0-9]* (pid \([0-9]*\)).*/\1/p' <<<"$session")
if [[ -z $pid ]]; then
  echo "FAIL: the session did not name the board's process"; fail=1
elif kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: the board (pid $pid) still runs after gdb quit"; kill "$pid"; fail=1
fi
if ((fail != 0)); then
  echo "--- session:"; echo "$session"; echo "--- board:"; cat "$scratch/server.log"
  [[ -f $scratch/server.log.openocd ]] && { echo "--- OpenOCD:"; cat "$scratch/server.log.openocd"; }
fi
exit $fail
