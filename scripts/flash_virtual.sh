#!/usr/bin/env bash
# Programs the firmware image into an erased virtual board the way
# `make flash` programs a real one: OpenOCD with target/stm32f3x.cfg,
# `program IMAGE verify reset`, here through the board's JTAG port. The
# board then runs the image and writes its outputs as `make run` does.
# Usage: scripts/flash_virtual.sh VBOARD IMAGE.elf [vboard run options...]
set -euo pipefail

[[ $# -ge 2 ]] || { echo "usage: $0 VBOARD IMAGE.elf [vboard run options...]" >&2; exit 2; }
vboard=$1 elf=$2
shift 2
[[ -r $elf ]] || { echo "flash-virtual: cannot read firmware image '$elf'" >&2; exit 1; }
here=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp)
board_pid=""
cleanup() {
  if [[ -n $board_pid ]] && kill -0 "$board_pid" 2>/dev/null; then kill "$board_pid" 2>/dev/null || true; fi
  rm -f "$log"
}
trap cleanup EXIT

# The board prints its port; the run's lines go on to the terminal.
"$vboard" run "$elf" --erased --jtag 0 "$@" > >(tee "$log") 2>&1 &
board_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(tr '\n' '|' <"$log" | sed -n 's/.*jtag server listening on 127\.0\.0\.1:\([0-9]*\)|.*/\1/p')
  [[ -n $port ]] && break
  kill -0 "$board_pid" 2>/dev/null || { wait "$board_pid" || true; echo "flash-virtual: the board did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -n $port ]] || { echo "flash-virtual: the board never opened its JTAG port" >&2; exit 1; }

if ! openocd -s "$here/Tools/openocd" -c "set VBOARD_JTAG_PORT $port" \
     -c 'gdb_port disabled; telnet_port disabled; tcl_port disabled' \
     -f vboard.cfg -c "program $elf verify reset exit"; then
  echo "flash-virtual: OpenOCD failed to program the board" >&2
  exit 1
fi
status=0
wait "$board_pid" || status=$?
board_pid=""
exit $status
