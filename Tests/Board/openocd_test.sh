#!/usr/bin/env bash
# The real OpenOCD against vboard's JTAG debug port, with our
# Tools/openocd/vboard.cfg and OpenOCD's own target/stm32f3x.cfg unchanged.
# Usage: openocd_test.sh CASE VBOARD IMAGE.elf CFG_DIR SCRATCH
#   identify   the chain's IDCODEs, the core, the part and its flash size
#   bad-input  a client that speaks another protocol is closed with the board's
#              word why, a half-clocked scan, a quit, a second client: the board
#              answers the next debugger as before
#   program    an erased board programmed, verified and reset by OpenOCD runs
#              to its batches and writes the files of a plain run
#   program-short  the same with a run far shorter than OpenOCD's flash loader
#              takes: the loader's time must not end the run under OpenOCD
#   pgerr      programming onto flash that is not erased: the chip's PGERR,
#              reported by OpenOCD's flash driver
#   gdb        gdb-multiarch through OpenOCD's gdb port (a pipe): attach halts
#              the running firmware after its first batch, the record's
#              fields are read by name, detach lets it run on
#   same-outputs  with the port open (and no debugger) the board runs in pieces
#              between which it serves the port, and at real time it waits
#              for the wall clock between them: every output file is that of
#              one run without either
#   protect    a block write-protected through the option bytes and loaded
#              (options_load resets the chip): writing it fails with the chip's
#              write-protection error, the next block takes the data
#   lock       read protection on and loaded: the debugger's reads of flash
#              fail and its programming is refused; unlock and load: flash is
#              erased, programming works again
#   level2     read protection level 2 loaded: the board says once that the
#              chip would be locked for ever, and the access port fails
#   debug-pins IMAGE is firmware that takes PA13 (SWDIO) as an output: the
#              board says once that the link is cut, OpenOCD finds a dead
#              chain, and a connect under reset (srst_only
#              connect_assert_srst) halts the core at its reset handler,
#              the reset recorded as the pin's (PINRSTF)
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

# What a connection's next read finds: "data", "closed" (end of stream or
# a reset) or "silent" (open, nothing within 10 s).
read_end() {  # fd
  local rc=0 byte
  read -r -n 1 -t 10 byte <&"$1" || rc=$?
  if ((rc == 0)); then echo data; elif ((rc > 128)); then echo silent; else echo closed; fi
}

# Opens fd N as the board's debugger: a connection the board turns away (it
# has not yet let go of the last one) is closed by it at once, and the next
# is tried. Served means TDO read back.
connect_served() {  # fd
  local fd=$1 answer rc
  for _ in $(seq 1 100); do
    eval "exec $fd<>/dev/tcp/127.0.0.1/$port"
    printf 'R' >&"$fd" || true
    rc=0
    read -r -n 1 -t 10 answer <&"$fd" || rc=$?
    if ((rc == 0)); then
      [[ $answer =~ ^[01]$ ]] || fail "the answer to R was '$answer'"
      return 0
    fi
    ((rc > 128)) && fail "a connection was neither served nor closed within 10 s"
    eval "exec $fd>&-"
    kill -0 "$board_pid" 2>/dev/null || fail "the board ended"
  done
  fail "the board turned away 100 connections in a row"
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
refute_log() {
  if grep -qF -- "$1" "$work/openocd.log"; then cat "$work/openocd.log" >&2; fail "OpenOCD said: $1"; fi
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
    # A client that is not OpenOCD (gdb's first packet) gets the answers up
    # to its first byte outside the protocol, then its connection closes
    # (a read that ends, not one that times out) and the board says why ...
    connect_served 3
    printf '+$qSupported#37R' >&3
    read -r -n 1 -t 10 _ <&3 && fail "a client speaking another protocol was served on"
    rc=0; read -r -n 1 -t 10 _ <&3 || rc=$?
    [[ $rc -eq 1 ]] || fail "the connection of a client speaking another protocol was not closed (read status $rc)"
    exec 3>&-
    grep -q "jtag: the debugger sent 0x2b, which is not OpenOCD's remote_bitbang protocol" "$work/board.log" ||
      fail "the board did not say why it closed the connection"
    # ... newlines, a half-clocked scan and a quit on one connection ...
    connect_served 3
    printf '\n0246R\r\n13570R' >&3
    read -r -n 2 -t 10 answer <&3 || fail "no answer to the reads"
    [[ $answer =~ ^[01][01]$ ]] || fail "answers to R were '$answer'"
    # ... while it is open a second debugger is turned away: closed by the
    # board, its read (TDO) never answered ...
    exec 4<>"/dev/tcp/127.0.0.1/$port"
    printf 'R' >&4 || true
    case $(read_end 4) in
      data) fail "a second client was served" ;;
      silent) fail "a second client was left open, neither served nor closed" ;;
    esac
    exec 4>&-
    printf 'Q' >&3
    exec 3>&-
    # ... and a debugger that vanishes mid-scan, once the board serves it
    # (the quit above has been taken) ...
    connect_served 3
    printf '02460246' >&3
    exec 3>&-
    # ... after which the board serves the next one.
    connect_served 3
    printf 'Q' >&3
    exec 3>&-
    identify
    ;;
  program | program-short)
    seconds=0.7
    [[ $case_name == program-short ]] && seconds=0.02
    start_board --erased --jtag 0 --seconds $seconds
    openocd_run "program $elf verify reset exit"
    expect_log '** Verified OK **'
    grep -q 'Programming Failed\|Verify Failed' "$work/openocd.log" && { cat "$work/openocd.log" >&2; fail "programming failed"; }
    wait "$board_pid" || fail "the board ended with an error"
    board_pid=""
    if [[ $case_name == program ]]; then
      grep -q '^batch   1 ' "$work/board.log" || fail "no batch after programming"
    fi
    timeout 120 "$vboard" run "$elf" --seconds $seconds --out "$work/plain" --quiet >/dev/null || fail "plain run"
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
    timeout 120 "$vboard" run "$elf" --seconds 1 --real-time --out "$work/real-time" --quiet >/dev/null ||
      fail "run at real time"
    timeout 120 "$vboard" run "$elf" --seconds 1 --jtag 0 --real-time --out "$work/jtag-real-time" --quiet \
      >"$work/board.log" 2>&1 || fail "run at real time with the port open"
    for f in spi_frames.csv spi.vcd batches.csv record.json; do
      for run in jtag real-time jtag-real-time; do
        cmp -s "$work/plain/$f" "$work/$run/$f" || fail "$f differs in the $run run"
      done
    done
    ;;
  protect)
    start_board --erased --jtag 0 --jtag-wait
    head -c 1024 /dev/zero | tr '\0' '\125' >"$work/data.bin"
    # Commands' results are printed by echo; a failing one is caught so
    # that the rest still runs.
    openocd_run "init; reset halt; echo [flash protect 0 0 0 on]; stm32f1x options_load 0; reset halt;
      echo [flash info 0];
      catch {flash write_bank 0 $work/data.bin 0}; echo [flash write_bank 0 $work/data.bin 0x1000];
      echo [mdw 0x08000000]; echo [mdw 0x08001000]; shutdown"
    expect_log 'set protection for blocks 0 through 0 on flash bank 0'
    expect_log '#  0: 0x00000000 (0x1000 4kB) protected'
    expect_log '#  1: 0x00001000 (0x1000 4kB) not protected'
    expect_log 'stm32x device protected'
    expect_log 'error writing to flash at address 0x08000000 at offset 0x00000000'
    expect_log 'wrote 1024 bytes from file'
    expect_log '0x08000000: ffffffff'
    expect_log '0x08001000: 55555555'
    ;;
  lock)
    # The image in flash, and a time long enough for the flash loader's
    # runs (virtual time passes while it waits for its data).
    start_board --jtag 0 --jtag-wait --seconds 60
    head -c 1024 /dev/zero | tr '\0' '\125' >"$work/data.bin"
    openocd_run "init; reset halt; echo [stm32f1x lock 0]; stm32f1x options_load 0; reset halt;
      echo [stm32f1x options_read 0]; catch {mdw 0x08000000}; echo [mdw 0x20000000];
      catch {flash write_bank 0 $work/data.bin 0x3f000};
      echo [stm32f1x unlock 0]; stm32f1x options_load 0; reset halt;
      echo [stm32f1x options_read 0]; echo [mdw 0x08000000 4];
      echo [flash write_bank 0 $work/data.bin 0]; echo [mdw 0x08000000]; shutdown"
    expect_log 'stm32x locked'
    expect_log 'read protection: on'
    expect_log 'Failed to read memory at 0x08000000'
    expect_log '0x20000000: '
    expect_log 'stm32x device protected'
    expect_log 'stm32x unlocked.'
    expect_log 'read protection: off'
    expect_log '0x08000000: ffffffff ffffffff ffffffff ffffffff'
    expect_log 'wrote 1024 bytes from file'
    expect_log '0x08000000: 55555555'
    ;;
  level2)
    start_board --jtag 0 --jtag-wait --seconds 60
    # OpenOCD has no command for level 2: the option bytes written through
    # the flash registers (RDP 0xCC, the rest left erased), then loaded. The
    # load is in force once OpenOCD's write of OBL_LAUNCH is acknowledged, so
    # the read right after it meets the shut access port.
    openocd_run "init; reset halt;
      mww 0x40022004 0x45670123; mww 0x40022004 0xCDEF89AB; mww 0x40022008 0x45670123; mww 0x40022008 0xCDEF89AB;
      mww 0x40022010 0x220; mww 0x40022010 0x260; mww 0x40022010 0x210; mwh 0x1FFFF800 0xCC;
      echo [mdw 0x1FFFF800]; stm32f1x options_load 0; catch {mdw 0x20000000}; catch {halt}; shutdown"
    expect_log '0x1ffff800: ffff33cc'
    expect_log 'Failed to read memory at 0x20000000'
    # The board's whole say, once it has ended (SIGTERM: outputs and summary, then exit).
    kill "$board_pid"
    wait "$board_pid" || true
    board_pid=""
    grep -q '^exit status    143' "$work/board.log" || fail "the board did not end on SIGTERM"
    [[ $(grep -c '^jtag: read protection level 2 is in force: .*a real chip stays so for ever' "$work/board.log") == 1 ]] ||
      fail "the board did not say once that level 2 locks the chip"
    ;;
  debug-pins)
    start_board --jtag 0 --seconds 1000
    for _ in $(seq 1 50); do grep -q 'debug link is cut' "$work/board.log" && break; sleep 0.1; done
    [[ $(grep -c '^jtag: PA13 (SWDIO/JTMS) leaves its debug function (mode 1, AF0): the debug link is cut' "$work/board.log") == 1 ]] ||
      fail "the board did not say once that PA13 cut the link"
    openocd_run 'init; shutdown'
    expect_log 'JTAG scan chain interrogation failed: all ones'
    refute_log 'Cortex-M4 r0p1 processor detected'
    reset_handler=$(arm-none-eabi-nm "$elf" | sed -n 's/^\([0-9a-f]*\) T Reset_Handler$/\1/p')
    [[ -n $reset_handler ]] || fail "no Reset_Handler in $elf"
    # RCC_CSR's flags cleared (RMVF), then the reset: SRST is the NRST pin, PINRSTF alone.
    openocd_run 'reset_config srst_only connect_assert_srst; init; reset halt;
      mww 0x40021024 0x01000000; reset halt; echo [mdw 0x40021024]; shutdown'
    expect_log 'Cortex-M4 r0p1 processor detected'
    expect_log "pc: 0x$reset_handler "
    expect_log '0x40021024: 04000000'
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "ok: $case_name"
