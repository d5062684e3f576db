#!/usr/bin/env bash
# Records the seed corpora of the gdb server and JTAG fuzz targets from real
# traffic: gdb-multiarch sessions (as the gdb session tests drive them) and
# OpenOCD sessions (as the OpenOCD tests drive them) against the virtual
# board, through record_traffic.py, which keeps what the debugger sent.
# The JTAG sessions are cut to their first 48 KiB: each input starts from a
# debug port just plugged in, and the scan, the examination and the first
# transfers come first.
# Usage: record_seeds.sh VBOARD IMAGE   (from the repository's top)
set -euo pipefail
vboard=$1 image=$2
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts the board with the given options, the recorder in front of its
# port; sets $front (the recorder's port) and $board_pid.
start() {
  local kind=$1 out=$2
  shift 2
  local port
  port=$(free_port)
  "$vboard" run "$image" --out "$work/out" --no-frames --no-vcd --"$kind" "$port" "$@" >"$work/board.log" 2>&1 &
  board_pid=$!
  for _ in $(seq 1 100); do
    grep -q "listening on 127.0.0.1:$port" "$work/board.log" && break
    sleep 0.1
  done
  front=$(free_port)
  python3 "$here/record_traffic.py" "$front" "$port" "$out" &
  recorder_pid=$!
  sleep 0.3
}
stop() {
  wait "$board_pid" 2>/dev/null || true
  kill "$recorder_pid" 2>/dev/null || true
  wait "$recorder_pid" 2>/dev/null || true
}

gdb_seed() {
  local name=$1 seconds=$2 script=$3
  start gdb "$here/corpus/gdb_server/$name" --seconds "$seconds" --gdb-wait
  printf 'set pagination off\nset confirm off\ntarget extended-remote 127.0.0.1:%s\n%s' "$front" "$script" >"$work/s.gdb"
  timeout 120 gdb-multiarch -q -nx -batch -x "$work/s.gdb" "$image" >"$work/gdb.log" 2>&1 || true
  stop
}

openocd_seed() {
  local name=$1 commands=$2
  start jtag "$work/$name" --seconds 0.2 --jtag-wait
  timeout 120 openocd -s "$top/Tools/openocd" -c "set VBOARD_JTAG_PORT $front" \
    -c 'gdb_port disabled; telnet_port disabled; tcl_port disabled' -f vboard.cfg -c "$commands" \
    >"$work/openocd.log" 2>&1 || true
  kill "$board_pid" 2>/dev/null || true
  stop
  head -c 49152 "$work/$name" >"$here/corpus/jtag/$name"
}

mkdir -p "$here/corpus/gdb_server" "$here/corpus/jtag"
gdb_seed registers 0.3 $'p/x $pc\ninfo registers\np $s0\np $fpscr\nset var $r7 = 0x1234\np/x $r7\ninfo all-registers\nkill\n'
gdb_seed breakpoint 0.3 $'break KX_ICM20649_Get_Data\ncontinue\nbt\nmonitor time\ndelete\ndetach\n'
gdb_seed watch 0.3 $'watch ICM20649_Module.WHO_AM_I\nrwatch *(int*)&hspi1\ncontinue\ndelete\nx/8wx 0x20000000\ndetach\n'
gdb_seed step 0.3 $'x/i $pc\nstepi\nstepi\nx/4i $pc\nhbreak HAL_Delay\ncontinue\nfinish\ndetach\n'
gdb_seed monitor 0.3 $'monitor help\nmonitor stats\nmonitor faults\nmonitor breakpoints\nmonitor reset halt\nmonitor registers\nmonitor sensor\nmonitor reports\nkill\n'
gdb_seed load 0.3 $'load\nmonitor reset halt\ninfo symbol $pc\nkill\n'
gdb_seed memory 0.3 $'x/16wx 0x08000000\nx/4wx 0x40021000\nset {int}0x20000100 = 0x5a5a5a5a\nx/wx 0x20000100\np ICM20649_Module\nkill\n'

openocd_seed examine 'init; shutdown'
openocd_seed halt_read 'init; halt; reg; mdw 0x08000000 8; mdw 0x20000000 4; mww 0x20000000 0x12345678; mdw 0x20000000; resume; shutdown'
openocd_seed reset_halt 'init; reset halt; step; reg pc; reset run; shutdown'
openocd_seed flash_info 'init; reset halt; flash info 0; stm32f1x options_read 0; shutdown'
openocd_seed erase 'init; reset halt; flash erase_sector 0 0 0; shutdown'
openocd_seed program "init; reset halt; program $image verify; shutdown"
openocd_seed breakpoint 'init; reset halt; bp 0x08000200 2 hw; wp 0x20000000 4 w; resume; halt; rbp 0x08000200; rwp 0x20000000; shutdown'
echo "seeds in $here/corpus/gdb_server and $here/corpus/jtag"
