#!/usr/bin/env bash
# The real OpenOCD against vboard's JTAG debug port, with our
# Tools/openocd/vboard.cfg and OpenOCD's own target/stm32f3x.cfg unchanged.
# Usage: openocd_test.sh CASE VBOARD IMAGE.elf CFG_DIR SCRATCH
#   identify   the chain's IDCODEs, the core, the part and its flash size
#   bad-input  a malformed stream, a quit, a second client: the board answers
#              the next debugger as before
#   program    an erased board programmed, verified and reset by OpenOCD runs
#              to its batches and writes the files of a plain run; the run is
#              shorter than OpenOCD's flash loader takes, which it must not
#              cut short
#   pgerr      programming onto flash that is not erased: the chip's PGERR,
#              reported by OpenOCD's flash driver
#   gdb        gdb-multiarch through OpenOCD's gdb port (a pipe): attach halts
#              the running firmware after its first batch, the record's
#              fields are read by name, detach lets it run on
#   same-outputs  with the port open (and no debugger) the board runs in pieces
#              between which it serves the port: every output file is that of
#              one run without it
set -euo pipefail

case_name=$1 vboard=$2 elf=$3 cfg_dir=$4 scratch=$5
work="$scratch/$case_name.$$"
rm -rf "$work"
mkdir -p "$work"
board_pid=""
cleanup() {
  if [[ -n $board_pid ]]; then kill "$board_pid" 2>/dev/null || true; wait "$board_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- board:" >&2; cat "$work/board.log" >&2 || true; exit 1; }

# Starts the board; sets $port from the line it prints.
start_board() {
  : >"$work/board.log"  # there before the board writes to it, for the reads below
  timeout 120 "$vboard" run "$elf" --out "$work/out" "$@" >"$work/board.log" 2>&1 &
  board_pid=$!
  port=""
  for _ in $(seq 1 100); do
    port=$(tr '\n' '|' <"$work/board.log" | sed -n 's/.*jtag server listening on 127\.0\.0\.1:\([0-9]*\)|.*/\1/p')
    [[ -n $port ]] && return 0
    kill -0 "$board_pid" 2>/dev/null || fail "the board ended before listening"
    sleep 0.1
  done
  fail "the board never printed its port"
}

# Runs OpenOCD on the board with the given commands; output in $work/openocd.log.
openocd_run() {
  timeout 60 openocd -s "$cfg_dir" -c "set VBOARD_JTAG_PORT $port" \
    -c 'gdb_port disabled; telnet_port disabled; tcl_port disabled' \
    -f vboard.cfg -c "$1" >"$work/openocd.log" 2>&1 || true
}

expect_log() {
  grep -qF -- "$1" "$work/openocd.log" || { cat "$work/openocd.log" >&2; fail "OpenOCD did not say: $1"; }
}

identify() {
  openocd_run 'init; flash probe 0; shutdown'
  expect_log 'tap/device found: 0x4ba00477'
  expect_log 'tap/device found: 0x06422041 (mfg: 0x020 (STMicroelectronics)'
  expect_log 'Cortex-M4 r0p1 processor detected'
  expect_log 'device id = 0x10030422'
  expect_log 'flash size = 256 KiB'
  if grep -q 'JTAG scan chain interrogation failed\|UNEXPECTED' "$work/openocd.log"; then
    cat "$work/openocd.log" >&2
    fail "OpenOCD saw a chain it did not expect"
  fi
}

case $case_name in
  identify)
    start_board --erased --jtag 0
    # An erased board locks up at reset and says that it waits for a debugger.
    for _ in $(seq 1 100); do grep -q '^jtag: the core is locked up' "$work/board.log" && break; sleep 0.1; done
    grep -qx "jtag: the core is locked up and no debugger is connected: waiting for one on port $port (Ctrl-C ends the run)" \
      "$work/board.log" || fail "the board did not say it waits for a debugger"
    identify
    ;;
  bad-input)
    start_board --erased --jtag 0
    # Junk, a half-clocked scan and a quit on one connection ...
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'xyz\x01\xff0246R\n13570R' >&3
    read -r -n 2 -t 10 answer <&3 || fail "no answer to the reads after junk"
    [[ $answer =~ ^[01][01]$ ]] || fail "answers to R were '$answer'"
    # ... while it is open a second debugger is turned away ...
    exec 4<>"/dev/tcp/127.0.0.1/$port"
    if read -r -n 1 -t 10 _ <&4; then fail "a second client was served"; fi
    exec 4>&-
    printf 'Q' >&3
    exec 3>&-
    # ... and a debugger that vanishes mid-scan.
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf '02460246' >&3
    exec 3>&-
    sleep 0.2
    kill -0 "$board_pid" 2>/dev/null || fail "the board ended after bad input"
    identify
    ;;
  program)
    start_board --erased --jtag 0 --seconds 0.7
    openocd_run "program $elf verify reset exit"
    expect_log '** Verified OK **'
    grep -q 'Programming Failed\|Verify Failed' "$work/openocd.log" && { cat "$work/openocd.log" >&2; fail "programming failed"; }
    wait "$board_pid" || fail "the board ended with an error"
    board_pid=""
    grep -q '^batch   1 ' "$work/board.log" || fail "no batch after programming"
    timeout 120 "$vboard" run "$elf" --seconds 0.7 --out "$work/plain" --quiet >/dev/null || fail "plain run"
    for f in spi_frames.csv spi.vcd batches.csv record.json; do
      cmp -s "$work/plain/$f" "$work/out/$f" || fail "$f differs from a plain run's"
    done
    ;;
  pgerr)
    start_board --jtag 0
    # The image is in flash already: writing it again without erasing.
    arm-none-eabi-objcopy -O binary "$elf" "$work/image.bin"
    openocd_run "init; reset halt; flash write_bank 0 $work/image.bin 0; shutdown"
    expect_log 'stm32x device programming failed / flash not erased'
    ;;
  gdb)
    # The sensor powered before the reset: the identity read is the chip's.
    start_board --jtag 0 --seconds 2 --sensor-startup 0
    # Let the firmware get to its polling loop (the board prints the first batch).
    for _ in $(seq 1 600); do grep -q '^batch   1 ' "$work/board.log" && break; sleep 0.1; done
    grep -q '^batch   1 ' "$work/board.log" || fail "no batch before attaching"
    remote="target extended-remote | openocd -s $cfg_dir -c 'set VBOARD_JTAG_PORT $port' -c 'gdb_port pipe; telnet_port disabled; tcl_port disabled' -f vboard.cfg -c 'log_output $work/openocd.log'"
    # gdb attaching halts the core (OpenOCD's gdb-attach event); the record
    # is read there by name, and detaching lets the firmware run on.
    timeout 90 gdb-multiarch -batch -nx -iex 'set debuginfod enabled off' "$elf" -ex "$remote" \
      -ex 'p/x *(unsigned *)0xE0042000' -ex 'p/x ICM20649_Module.WHO_AM_I' \
      -ex 'p ICM20649_Module.VALID_FIFO_ACCEL_Z[0]' -ex 'p ICM20649_Module.VALID_FIFO_ACCEL_Z[291]' \
      -ex 'p $pc >= 0x08000000 && $pc < 0x08040000' -ex detach >"$work/gdb.log" 2>&1 || true
    expect_gdb() { grep -qx -- "$1" "$work/gdb.log" || { cat "$work/gdb.log" >&2; fail "gdb did not print: $1"; }; }
    expect_gdb '$1 = 0x10030422'
    expect_gdb '$2 = 0xe1'
    # The still scenario's converted samples: +1 g on Z, first and last.
    expect_gdb '$3 = 1'
    expect_gdb '$4 = 1'
    expect_gdb '$5 = true'
    wait "$board_pid" || fail "the board ended with an error"
    board_pid=""
    grep -q '^firmware       running in the main loop' "$work/board.log" || fail "the firmware did not run on after detach"
    ;;
  same-outputs)
    timeout 120 "$vboard" run "$elf" --seconds 1 --out "$work/plain" --quiet >/dev/null || fail "plain run"
    timeout 120 "$vboard" run "$elf" --seconds 1 --jtag 0 --out "$work/jtag" --quiet >"$work/board.log" 2>&1 ||
      fail "run with the port open"
    for f in spi_frames.csv spi.vcd batches.csv record.json; do
      cmp -s "$work/plain/$f" "$work/jtag/$f" || fail "$f differs with the port open"
    done
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "ok: $case_name"
