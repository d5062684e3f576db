#!/usr/bin/env bash
# Records the seed corpora of the gdb server and JTAG fuzz targets from real
# traffic: gdb-multiarch sessions (as the gdb session tests drive them) and
# OpenOCD sessions (as the OpenOCD tests drive them) against the virtual
# board, through record_traffic.py, which keeps what the debugger sent.
# Each JTAG session starts from a debug port just plugged in, as each fuzz
# input does; it is shortened by compact_bitbang.py (idle clocks and the
# chain-length scan cut, the same scans kept) to 8 KiB, the target's largest
# input.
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

# CFG is Tools/openocd/vboard.cfg (the chip's own target script, with the
# Cortex-M examined) or vboard_mem_ap.cfg here (bus transfers alone).
openocd_seed() {
  local name=$1 cfg=$2 commands=$3
  start jtag "$work/$name" --seconds 0.2 --jtag-wait
  timeout 120 openocd -s "$top/Tools/openocd" -s "$here" -c "set VBOARD_JTAG_PORT $front" \
    -c 'gdb_port disabled; telnet_port disabled; tcl_port disabled' -f "$cfg" -c "$commands" \
    >"$work/openocd.log" 2>&1 || true
  kill "$board_pid" 2>/dev/null || true
  stop
  python3 "$here/compact_bitbang.py" "$work/$name" "$here/corpus/jtag/$name" 8192
}

mkdir -p "$here/corpus/gdb_server" "$here/corpus/jtag"
gdb_seed registers 0.3 $'p/x $pc\ninfo registers\np $s0\np $fpscr\nset var $r7 = 0x1234\np/x $r7\ninfo all-registers\nkill\n'
gdb_seed breakpoint 0.3 $'break KX_ICM20649_Get_Data\ncontinue\nbt\nmonitor time\ndelete\ndetach\n'
gdb_seed watch 0.3 $'watch ICM20649_Module.WHO_AM_I\nrwatch *(int*)&hspi1\ncontinue\ndelete\nx/8wx 0x20000000\ndetach\n'
gdb_seed step 0.3 $'x/i $pc\nstepi\nstepi\nx/4i $pc\nhbreak HAL_Delay\ncontinue\nfinish\ndetach\n'
gdb_seed monitor 0.3 $'monitor help\nmonitor stats\nmonitor faults\nmonitor breakpoints\nmonitor reset halt\nmonitor registers\nmonitor sensor\nmonitor reports\nkill\n'
gdb_seed load 0.3 $'load\nmonitor reset halt\ninfo symbol $pc\nkill\n'
gdb_seed memory 0.3 $'x/16wx 0x08000000\nx/4wx 0x40021000\nset {int}0x20000100 = 0x5a5a5a5a\nx/wx 0x20000100\np ICM20649_Module\nkill\n'

openocd_seed examine vboard.cfg 'init; shutdown'
openocd_seed halt_read vboard.cfg 'init; halt; reg pc; mdw 0x08000000 2; resume; shutdown'
# A few transfers each: the session's set-up takes half of the 8 KiB.
keys='mww 0x40022004 0x45670123; mww 0x40022004 0xcdef89ab'
optkeys='mww 0x40022008 0x45670123; mww 0x40022008 0xcdef89ab'
openocd_seed memory_read vboard_mem_ap.cfg 'init; mdw 0x08000000 4; mdb 0x08000001 3; mdh 0x08000002 2; shutdown'
openocd_seed memory_write vboard_mem_ap.cfg 'init; mww 0x20000000 0x12345678; mwh 0x20000004 0xabcd; mwb 0x20000006 0x5a; mdw 0x20000000 2; shutdown'
openocd_seed peripherals vboard_mem_ap.cfg 'init; mdw 0x40021000; mdw 0x48000800; mdw 0x40013000; catch {mdw 0x60000000}; shutdown'
openocd_seed rom_table vboard_mem_ap.cfg 'init; mdw 0xe00ff000 4; mdw 0xe000ed00; mdw 0x1ffff7ac; shutdown'
openocd_seed halt vboard_mem_ap.cfg 'init; mww 0xe000edf0 0xa05f0003; mww 0xe000edf4 0x0000000f; mdw 0xe000edf8; mww 0xe000edf0 0xa05f0001; shutdown'
openocd_seed vector_catch_reset vboard_mem_ap.cfg 'init; mww 0xe000edf0 0xa05f0003; mww 0xe000edfc 0x01000001; mww 0xe000ed0c 0x05fa0004; mdw 0xe000edf0; shutdown'
openocd_seed comparators vboard_mem_ap.cfg 'init; mww 0xe0002000 3; mww 0xe0002008 0x08000201; mww 0xe0001020 0x20000000; mww 0xe0001028 5; shutdown'
openocd_seed flash_program vboard_mem_ap.cfg "init; $keys; mww 0x40022010 0x1; mwh 0x08010000 0x1234; mdw 0x4002200c; shutdown"
openocd_seed flash_erase vboard_mem_ap.cfg "init; $keys; mww 0x40022010 0x2; mww 0x40022014 0x08010000; mww 0x40022010 0x42; shutdown"
openocd_seed option_erase vboard_mem_ap.cfg "init; $keys; $optkeys; mww 0x40022010 0x220; mww 0x40022010 0x260; shutdown"
openocd_seed option_program vboard_mem_ap.cfg "init; $keys; $optkeys; mww 0x40022010 0x210; mwh 0x1ffff800 0x55aa; shutdown"
openocd_seed srst vboard_mem_ap.cfg 'init; adapter assert srst; adapter deassert srst; mdw 0xe000edf0; shutdown'
echo "seeds in $here/corpus/gdb_server and $here/corpus/jtag"
