#!/usr/bin/env bash
# vboard's command line as a script or a CI job sees it: the exit status of
# every way a run can end, the message of every mistake, the outputs of a run
# (whole, and only this run's), an interrupted run's outputs, and the logic
# trace decoded by sigrok against the frames file.
# Usage: vboard_cli_test.sh VBOARD IMAGE TEST_IMAGE_DIR SCRATCH_DIR PART
# PART (statuses, outputs, roundtrip, signals, make) picks what runs, so the parts run side by
# side, each in a scratch directory of its own.
set -uo pipefail
vboard=$1 image=$2 images=$3 part=$5 scratch=$4/$5
fail=0
case $part in statuses | outputs | roundtrip | signals | make) ;; *) echo "FAIL: unknown part '$part'"; exit 1 ;; esac
rm -rf "$scratch" && mkdir -p "$scratch"

[[ -r $image ]] || { echo "FAIL: firmware image $image is missing: build the target first"; exit 1; }
[[ -r $images/stops_0.elf ]] || { echo "FAIL: test images in $images are missing"; exit 1; }

n=0
# expect STATUS STDERR_PATTERN STDOUT_PATTERN ARGS...: vboard ARGS exits with
# STATUS; a usage error (2) prints exactly one line on stderr, matching
# STDERR_PATTERN (grep -E; empty: stderr must be empty); the summary on stdout
# matches STDOUT_PATTERN (empty: not checked).
expect() {
  local want=$1 err_pattern=$2 out_pattern=$3 rc lines
  shift 3
  n=$((n + 1))
  "$vboard" "$@" >"$scratch/out.$n" 2>"$scratch/err.$n"
  rc=$?
  lines=$(wc -l <"$scratch/err.$n")
  if [[ $rc -ne $want ]]; then
    echo "FAIL: vboard $* -> exit $rc, want $want"; cat "$scratch/err.$n"; tail -3 "$scratch/out.$n"; fail=1; return
  fi
  if [[ -n $err_pattern ]]; then
    if ! grep -Eq -- "$err_pattern" "$scratch/err.$n" || { [[ $want -eq 2 ]] && [[ $lines -ne 1 ]]; }; then
      echo "FAIL: vboard $* -> stderr does not match '$err_pattern':"; cat "$scratch/err.$n"; fail=1
    fi
  elif [[ -s $scratch/err.$n ]]; then
    echo "FAIL: vboard $* -> unexpected stderr:"; cat "$scratch/err.$n"; fail=1
  fi
  if [[ -n $out_pattern ]] && ! grep -Eq -- "$out_pattern" "$scratch/out.$n"; then
    echo "FAIL: vboard $* -> stdout does not match '$out_pattern':"; cat "$scratch/out.$n"; fail=1
  fi
}

o="--out $scratch/o"  # a run's outputs, where the case does not look at them

if [[ $part == statuses ]]; then
touch "$scratch/a_file"

# status  stderr                                                     stdout                                   arguments
expect 2  '^vboard: give a command: vboard run IMAGE.elf'             ''                                       
expect 2  "^vboard: unknown command 'walk': the command is run"       ''                                       walk "$image"
expect 2  '^vboard: vboard run needs the firmware image'             ''                                       run
expect 2  "^vboard: unexpected argument 'extra': vboard run takes one image" '' run "$image" extra
expect 2  "^vboard: unknown option '--no-such-option'"                ''                                       run "$image" --no-such-option
expect 2  "^vboard: --seconds wants a number from 1e-9 to 1e8 virtual seconds, got 'nope'" '' run "$image" --seconds nope
expect 2  '^vboard: --seconds must be from 1e-9 to 1e8 virtual seconds, got -1 ' '' run "$image" --seconds -1
expect 2  '^vboard: --seconds must be from 1e-9 to 1e8 virtual seconds, got 1e\+30 ' '' run "$image" --seconds 1e30
expect 2  '^vboard: --seconds is given 2 times: give it once'         ''                                       run "$image" --seconds 1 --seconds 2
expect 2  '^vboard: --seconds needs a value'                          ''                                       run "$image" --seconds
expect 2  "^vboard: --noise-seed wants a whole number from 0 to 18446744073709551615, got '-1'" '' run "$image" --noise-seed -1
expect 2  "^vboard: --noise-seed wants a whole number from 0 to 18446744073709551615, got '18446744073709551616'" '' run "$image" --noise-seed 18446744073709551616
expect 2  "^vboard: --min-batches wants a whole number of batches"    ''                                       run "$image" --min-batches 2.5
expect 2  "^vboard: unknown fault 'no-such-fault' \(known: no-hse, "  ''                                       run "$image" --fault no-such-fault
expect 2  '^vboard: --fault no-hse is given twice: give each fault once' '' run "$image" --fault no-hse --fault no-hse
expect 2  '^vboard: --fault absent-miso-high and absent-miso-low exclude each other' '' run "$image" --fault absent-miso-high --fault absent-miso-low
expect 2  "^vboard: unknown scenario 'no-such-scenario'"              ''                                       run "$image" --scenario no-such-scenario
expect 2  "^vboard: --vcd-window wants FROM:TO in virtual seconds with 0 <= FROM < TO, got '0.5'" '' run "$image" --vcd-window 0.5
expect 2  '^vboard: --vcd-window 5:6 is not inside the run: give FROM:TO with 0 <= FROM < TO <= 3 \(--seconds\)' '' run "$image" --vcd-window 5:6
expect 2  "^vboard: --frames-window wants FROM:TO in virtual seconds with 0 <= FROM < TO, got '1:0.5'" '' run "$image" --frames-window 1:0.5
expect 2  '^vboard: --no-vcd and --vcd-window exclude each other'     ''                                       run "$image" --no-vcd --vcd-window 0:1
expect 2  '^vboard: --no-outputs writes no trace and no frames: give no --vcd-window or --frames-window with it' '' run "$image" --no-outputs --frames-window 0:1
expect 2  '^vboard: --cpi must be above 0 and at most 1000'           ''                                       run "$image" --cpi 0
expect 2  "^vboard: --gdb wants a TCP port from 0 to 65535, got '70000'" ''                                    run "$image" --gdb 70000
expect 2  '^vboard: --gdb-wait needs --gdb PORT'                      ''                                       run "$image" --gdb-wait
expect 2  "^vboard: --history-mb wants a size from 0 to 65536 MiB, got '70000'" ''                             run "$image" --gdb 0 --history-mb 70000
expect 2  '^vboard: --history-mb needs --gdb PORT'                    ''                                       run "$image" --history-mb 64
expect 3  '^vboard: cannot open no-such.state'                        ''                                       run "$image" --resume no-such.state
# An address no interface holds (TEST-NET-1): the board cannot serve gdb.
expect 3  '^vboard: gdb server: cannot listen on 192\.0\.2\.1:0: '    ''                                       run "$image" --gdb 0 --gdb-address 192.0.2.1 --seconds 0.01
expect 2  "^vboard: --sensor-startup wants a time from 0 to 10000 ms, got '-1'" ''                             run "$image" --sensor-startup -1
expect 2  "^vboard: --sensor-reset wants a time from 0 to 10000 ms, got '1e5'" ''                              run "$image" --sensor-reset 1e5
expect 2  "^vboard: --hse-startup wants a time from 0 to 10000 ms, got 'slow'" ''                              run "$image" --hse-startup slow
expect 2  "^vboard: --pll-lock wants a time from 0 to 10000 ms, got ''" ''                                     run "$image" --pll-lock ''
expect 2  "^vboard: --ram-fill wants a seed \(decimal or 0x hex\) or 'zero', got 'noise'" ''                   run "$image" --ram-fill noise
expect 3  "^vboard: $scratch/missing.elf: cannot open the image"     ''                                       run "$scratch/missing.elf"
expect 3  '^vboard: /etc/hostname: not an ELF file'                   ''                                       run /etc/hostname
expect 3  "^vboard: cannot make the output directory $scratch/a_file" ''                                       run "$image" --seconds 0.01 --out "$scratch/a_file"
# How the firmware ends (Tests/Board/images/stops.cpp, one image per way).
expect 0  '' '^firmware       running in its set-up, pc .* in main'                                               run "$images/stops_0.elf" --seconds 0.2 $o
expect 4  '' '^attention      0 FIFO batches, fewer than the 1 of --min-batches'                                  run "$images/stops_0.elf" --seconds 0.2 --min-batches 1 $o
expect 1  '' '^firmware       stopped in Error_Handler at pc .*endless loop.*interrupts masked'                  run "$images/stops_1.elf" --seconds 0.2 $o
expect 1  '' '^firmware       stopped in main at pc .*endless loop'                                               run "$images/stops_2.elf" --seconds 0.2 $o
expect 1  '' '^firmware       stopped in HardFault_Handler at pc .*endless loop'                                  run "$images/stops_3.elf" --seconds 0.2 $o
expect 1  '' '^firmware       stopped in HardFault_Handler: the core still runs its HardFault handler'           run "$images/stops_4.elf" --seconds 0.2 $o
expect 1  '' '^firmware       stopped in probe_reserved at pc .*\(lockup: '                                       run "$images/stops_5.elf" --seconds 0.2 $o
expect 3  '' '^firmware       stopped in main at pc .*no model of TIM2'                                           run "$images/stops_6.elf" --seconds 0.2 $o
expect 1  '' '^exit status    1: the firmware stopped'                                                            run "$image" --seconds 1 --fault no-hse $o
# The firmware against an absent sensor runs on, but the summary says what is wrong.
expect 0  '' '^attention      WHO_AM_I reads 0xff, not the ICM-20649.s 0xe1'                                      run "$image" --seconds 1.2 --fault absent-miso-high $o
expect 0  '' '^attention      no FIFO batch in 1.200 s'                                                           run "$image" --seconds 1.2 --fault absent-miso-high $o
# (A sensor powered before the reset: otherwise the firmware's reset write comes
# before the sensor answers, and no reset starts.)
expect 0  '' '^attention      RESET reads FAILED'                                                                 run "$image" --seconds 0.3 --fault reset-never-finishes --sensor-startup 0 $o
expect 0  '' '^batches        1$'                                                                                 run "$image" --seconds 0.7 --min-batches 1 --no-vcd --no-frames $o
# A recording as a spreadsheet saves it (byte-order mark, CRLF), with 5 g on X
# where the firmware's full scale is 4 g: the chip saturates at 32767 counts
# (3.9999 g), the summary counts.
printf '\xEF\xBB\xBFt_s,ax_g,ay_g,az_g,gx_dps,gy_dps,gz_dps,temp_c\r\n0,5,0,1,0,0,0,21\r\n' >"$scratch/strong.csv"
expect 0  '' '^attention      [0-9]+ sensor values beyond the configured full scale, cut to the limit'           run "$image" --seconds 0.7 --scenario "$scratch/strong.csv" --no-vcd --no-frames $o
grep -q '^batch   1 .* accel \[g\] +3.9999 ' "$scratch/out.$n" || { echo "FAIL: saturated batch line:"; cat "$scratch/out.$n"; fail=1; }
expect 4  '' ''                                                                                                   run "$image" --seconds 0.7 --min-batches 2 --quiet --no-vcd --no-frames $o
fi

if [[ $part == outputs ]]; then
# A short run: the summary, and every output file.
run="$scratch/run"
if ! "$vboard" run "$image" --seconds 0.7 --scenario tilt --noise-seed 1 --out "$run" >"$scratch/run.txt" 2>"$scratch/run.err"; then
  echo "FAIL: the run exited non-zero"; cat "$scratch/run.txt" "$scratch/run.err"; fail=1
fi
grep -q '^batch   1 ' "$scratch/run.txt" || { echo "FAIL: no batch line"; fail=1; }
grep -q '^firmware       running in the main loop' "$scratch/run.txt" || { echo "FAIL: no firmware state"; fail=1; }
grep -q 'produced by the sensor' "$scratch/run.txt" || { echo "FAIL: no sample counts"; fail=1; }
grep -q '^exit status    0: ' "$scratch/run.txt" || { echo "FAIL: no exit status line"; fail=1; }
for f in spi_frames.csv spi.vcd batches.csv record.json; do
  [[ -s $run/$f ]] || { echo "FAIL: $f not written"; fail=1; }
done
[[ $(head -1 "$run/spi_frames.csv") == "start_ns,end_ns,mosi,miso" ]] || { echo "FAIL: frames header"; fail=1; }
# 293 samples of the one batch plus the header.
[[ $(wc -l <"$run/batches.csv") -eq 294 ]] || { echo "FAIL: batches.csv rows"; fail=1; }

# The same run again writes the same files, byte for byte.
"$vboard" run "$image" --seconds 0.7 --scenario tilt --noise-seed 1 --out "$scratch/again" >/dev/null 2>&1
for f in spi_frames.csv spi.vcd batches.csv record.json; do
  cmp -s "$run/$f" "$scratch/again/$f" || { echo "FAIL: $f differs between two identical runs"; fail=1; }
done

# --no-outputs: the same run and summary, and not a file (not even the directory).
"$vboard" run "$image" --seconds 0.7 --scenario tilt --noise-seed 1 --no-outputs --out "$scratch/none" >"$scratch/none.txt" 2>&1 ||
  { echo "FAIL: --no-outputs run:"; cat "$scratch/none.txt"; fail=1; }
[[ ! -e $scratch/none ]] || { echo "FAIL: --no-outputs wrote $(ls "$scratch/none")"; fail=1; }
diff <(grep -v '^wall time\|^outputs in' "$scratch/run.txt") <(grep -v '^wall time' "$scratch/none.txt") >/dev/null ||
  { echo "FAIL: --no-outputs changed the summary:"; diff "$scratch/run.txt" "$scratch/none.txt"; fail=1; }

# --quiet: one line with the time ratio.
"$vboard" run "$image" --seconds 0.05 --quiet --out "$scratch/quiet" >"$scratch/quiet.txt" 2>/dev/null
[[ $(wc -l <"$scratch/quiet.txt") -eq 1 ]] && grep -q 'x real time' "$scratch/quiet.txt" ||
  { echo "FAIL: --quiet output:"; cat "$scratch/quiet.txt"; fail=1; }

# Outputs belong to their run: a crystal that never starts, into the healthy
# run's directory, leaves no batch, record of a batch or plot of the healthy one.
"$vboard" run "$image" --seconds 1 --fault no-hse --out "$run" >"$scratch/nohse.txt" 2>/dev/null
grep -q '^firmware       stopped in Error_Handler' "$scratch/nohse.txt" || { echo "FAIL: no-hse:"; cat "$scratch/nohse.txt"; fail=1; }
[[ $(wc -l <"$run/batches.csv") -eq 1 ]] || { echo "FAIL: batches.csv keeps an earlier run's rows"; fail=1; }
for f in last_batch.png last_batch.dat last_batch.gp; do
  [[ ! -e $run/$f ]] || { echo "FAIL: $f of the earlier run is still there"; fail=1; }
done
# This run's record: written, and its set-up stopped before the identity read.
if [[ ! -f $run/record.json ]]; then
  echo "FAIL: no record.json of the no-hse run"; fail=1
elif grep -q '"WHO_AM_I": 225' "$run/record.json" || ! grep -q '"WHO_AM_I": 0,' "$run/record.json"; then
  echo "FAIL: record.json is the earlier run's"; fail=1
fi
ls "$run" | grep -q partial && { echo "FAIL: temporary files left: $(ls "$run")"; fail=1; }

# A write that fails (here: the file-size limit) names the file and fails the
# run, which stops soon after; no part of that file is left.
full="$scratch/full"
(trap '' XFSZ; ulimit -f 4096; exec "$vboard" run "$image" --seconds 0.7 --out "$full") >"$scratch/full.txt" 2>"$scratch/full.err"
rc=$?
[[ $rc -eq 3 ]] || { echo "FAIL: a failed write exits $rc, want 3"; fail=1; }
grep -q "^vboard: cannot write $full/spi.vcd: File too large" "$scratch/full.err" ||
  { echo "FAIL: the failed write is not named:"; cat "$scratch/full.err"; fail=1; }
[[ ! -e $full/spi.vcd ]] && ! ls "$full" | grep -q partial || { echo "FAIL: a failed file is left: $(ls "$full")"; fail=1; }
[[ -s $full/spi_frames.csv ]] || { echo "FAIL: the files that could be written are missing"; fail=1; }
grep -Eq '^virtual time   0\.[0-4]' "$scratch/full.txt" || { echo "FAIL: the run went on after the failure:"; cat "$scratch/full.txt"; fail=1; }

# A stripped image: the batches that crossed the bus count, and no record of
# zeros stands in for the missing module record.
if command -v arm-none-eabi-strip >/dev/null; then
  arm-none-eabi-strip -o "$scratch/stripped.elf" "$image"
  expect 0 '' '^batches        1$' run "$scratch/stripped.elf" --seconds 0.7 --no-vcd --out "$scratch/stripped"
  grep -q '^batch   1  t .*no ICM20649_Module in the image' "$scratch/out.$n" || { echo "FAIL: stripped image's batch line"; fail=1; }
  [[ ! -e $scratch/stripped/record.json && ! -e $scratch/stripped/batches.csv ]] || { echo "FAIL: a stripped image wrote a record"; fail=1; }
fi
fi

if [[ $part == roundtrip ]]; then
# sigrok decodes every transfer of the default trace (reset to the FIFO reset
# that closes the first batch), the last one included, and each equals the
# frame of the frames file that starts at that time. The decoder prints a
# transfer's MISO bytes, then its MOSI bytes.
run="$scratch/run"
"$vboard" run "$image" --seconds 0.7 --out "$run" >"$scratch/run.txt" 2>&1 || { echo "FAIL: the run:"; cat "$scratch/run.txt"; fail=1; }
last_t=$(tail -1 "$run/spi.vcd" | tr -d '#')
awk -F, -v last="$last_t" 'NR > 1 && $1 <= last && $3 != "" { print toupper($4); print toupper($3) }' "$run/spi_frames.csv" |
  sed -E 's/(..)/\1 /g; s/ $//' >"$scratch/frames.txt"
sigrok-cli -i "$run/spi.vcd" -P spi:clk=sck:mosi=mosi:miso=miso:cs=cs -A spi=miso-transfer:mosi-transfer 2>&1 |
  sed 's/^spi-1: //' >"$scratch/sigrok.txt"
if ! cmp -s "$scratch/sigrok.txt" "$scratch/frames.txt" || [[ $(wc -l <"$scratch/frames.txt") -lt 100000 ]]; then
  echo "FAIL: sigrok's transfers differ from the frames file's ($(wc -l <"$scratch/sigrok.txt") lines against $(wc -l <"$scratch/frames.txt"))"
  diff "$scratch/sigrok.txt" "$scratch/frames.txt" | tail -4; fail=1
fi
# The last transfer is the FIFO reset that closed the first batch.
[[ $(tail -1 "$scratch/sigrok.txt") == "68 1F" ]] || { echo "FAIL: the trace's last transfer: $(tail -1 "$scratch/sigrok.txt")"; fail=1; }
fi

if [[ $part == signals ]]; then
# SIGINT and SIGTERM stop a long run at the next safe point: the summary, and
# every output complete and consistent with the batches printed. Job control
# on, so the background run does not start with SIGINT ignored.
set -m
for sig in INT TERM; do
  dir="$scratch/signal_$sig"
  "$vboard" run "$image" --seconds 1000 --out "$dir" >"$dir.txt" 2>"$dir.err" &
  pid=$!
  for _ in $(seq 600); do grep -q '^batch   2 ' "$dir.txt" 2>/dev/null && break; sleep 0.1; done
  kill -$sig $pid
  wait $pid
  rc=$?
  want=$([[ $sig == INT ]] && echo 130 || echo 143)
  [[ $rc -eq $want ]] || { echo "FAIL: SIG$sig -> exit $rc, want $want"; cat "$dir.err"; fail=1; }
  grep -q "^interrupted    by SIG$sig at virtual " "$dir.txt" || { echo "FAIL: SIG$sig: no summary:"; tail -5 "$dir.txt"; fail=1; }
  batches=$(grep -c '^batch ' "$dir.txt")
  grep -q "^batches        $batches\$" "$dir.txt" || { echo "FAIL: SIG$sig: summary and batch lines disagree"; fail=1; }
  [[ $(wc -l <"$dir/batches.csv") -eq $((293 * batches + 1)) ]] || { echo "FAIL: SIG$sig: batches.csv rows"; fail=1; }
  [[ $(tail -1 "$dir/batches.csv") =~ ^$batches,292,[0-9]+,.*,,,$ ]] || { echo "FAIL: SIG$sig: batches.csv ends mid-batch"; fail=1; }
  [[ $(tail -1 "$dir/spi_frames.csv") =~ ^[0-9]+,[0-9]+,[0-9a-f]*,[0-9a-f]*$ ]] || { echo "FAIL: SIG$sig: frames file cut"; fail=1; }
  [[ $(tail -c 2 "$dir/record.json") == "}" ]] || { echo "FAIL: SIG$sig: record.json cut"; fail=1; }
  ls "$dir" | grep -q partial && { echo "FAIL: SIG$sig: temporary files left: $(ls "$dir")"; fail=1; }
  if command -v gnuplot >/dev/null; then
    [[ -s $dir/last_batch.png ]] || { echo "FAIL: SIG$sig: no plot"; fail=1; }
  fi
done
# The same while the board waits for a debugger that never comes (--gdb-wait,
# no client): the wait ends on the signal, not on a second one.
for sig in INT TERM; do
  dir="$scratch/gdb_wait_$sig"
  "$vboard" run "$image" --seconds 3 --gdb 0 --gdb-wait --out "$dir" >"$dir.txt" 2>"$dir.err" &
  pid=$!
  for _ in $(seq 600); do grep -q 'gdb server listening on' "$dir.err" 2>/dev/null && break; sleep 0.1; done
  kill -$sig $pid
  for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then
    echo "FAIL: --gdb-wait: SIG$sig did not end the wait"; kill -KILL $pid; fail=1
  fi
  wait $pid
  rc=$?
  want=$([[ $sig == INT ]] && echo 130 || echo 143)
  [[ $rc -eq $want ]] || { echo "FAIL: --gdb-wait: SIG$sig -> exit $rc, want $want"; cat "$dir.err"; fail=1; }
  grep -q "^interrupted    by SIG$sig at virtual 0.000000 s" "$dir.txt" || { echo "FAIL: --gdb-wait: SIG$sig: no summary:"; tail -5 "$dir.txt"; fail=1; }
  grep -q "^firmware       running in its set-up, pc 0x[0-9a-f]* in Reset_Handler" "$dir.txt" ||
    { echo "FAIL: --gdb-wait: SIG$sig: not where the core waited:"; grep '^firmware' "$dir.txt"; fail=1; }
  [[ $(tail -c 2 "$dir/record.json") == "}" ]] || { echo "FAIL: --gdb-wait: SIG$sig: no record.json"; fail=1; }
  [[ -s $dir/spi_frames.csv ]] || { echo "FAIL: --gdb-wait: SIG$sig: no frames file"; fail=1; }
  ls "$dir" | grep -q partial && { echo "FAIL: --gdb-wait: SIG$sig: temporary files left: $(ls "$dir")"; fail=1; }
done
# A run that would write terabytes says so before it starts.
dir="$scratch/huge"
"$vboard" run "$image" --seconds 1e6 --out "$dir" >"$dir.txt" 2>"$dir.err" &
pid=$!
for _ in $(seq 600); do grep -q 'warning' "$dir.err" 2>/dev/null && break; sleep 0.1; done
kill -INT $pid
wait $pid
rc=$?
[[ $rc -eq 130 ]] || { echo "FAIL: the long run exits $rc after SIGINT, want 130"; fail=1; }
grep -Eq '^vboard: warning: this run will write about 3[0-9]{3}\.[0-9] GB to .*spi_frames.csv 3[0-9]{3}\.[0-9] GB.*--no-frames' "$dir.err" ||
  { echo "FAIL: no size warning before a long run:"; cat "$dir.err"; fail=1; }
fi

if [[ $part == make ]]; then
# make run's variables reach vboard as options (make -n: the command only);
# an empty one stops make with what to give.
root=$(cd "$(dirname "$0")/../.." && pwd)
cmd=$(make -s -n -C "$root" run FAULT="no-hse,ignore-writes" NOISE_SEED=7 VCD_WINDOW=0:1 RUN_ARGS="--min-batches 5" 2>&1 | grep 'vboard run')
want="--seconds '3' --scenario 'still' --out 'out' --fault 'no-hse' --fault 'ignore-writes' --noise-seed '7' --vcd-window '0:1' --min-batches 5"
[[ $cmd == *" $want" ]] || { echo "FAIL: make run's command: $cmd"; fail=1; }
for var in SECONDS:'give a number of virtual seconds, e.g. SECONDS=3' FAULT:'give one or more fault names' \
           NOISE_SEED:'give a whole number' VCD_WINDOW:'give FROM:TO' RUN_ARGS:'give vboard run options' SCENARIO: OUT:; do
  name=${var%%:*} text=${var#*:}
  if make -s -n -C "$root" run "$name=" >"$scratch/make.out" 2>&1 || ! grep -q "$name is empty: $text" "$scratch/make.out"; then
    echo "FAIL: make run $name= :"; cat "$scratch/make.out"; fail=1
  fi
done
# check-board watches 5 s unless told, on the virtual board the run's own
# time; BOARD=real takes no board options; another BOARD stops make.
cmd=$(make -s -n -C "$root" check-board FAULT=absent-miso-high 2>&1 | grep 'kx_monitor.py check')
want="--board virtual --vboard build/sim/Sim/Board/vboard --out 'out' --scenario 'still' --seconds '5' -- --seconds '5' --scenario 'still' --out 'out' --fault 'absent-miso-high'"
[[ $cmd == *" $want" ]] || { echo "FAIL: make check-board's command: $cmd"; fail=1; }
cmd=$(make -s -n -C "$root" monitor BOARD=real SECONDS=9 MONITOR_PORT=8080 2>&1 | grep 'kx_monitor.py monitor')
want="monitor --page-port '8080' --image build/target/Korvex_ICM20649_STM32F303_V1.elf --board real --vboard build/sim/Sim/Board/vboard --out 'out' --scenario 'still' --seconds '9'"
[[ $cmd == *" $want" ]] || { echo "FAIL: make monitor BOARD=real's command: $cmd"; fail=1; }
if make -s -n -C "$root" monitor BOARD=jtag >"$scratch/make.out" 2>&1 ||
   ! grep -q 'BOARD=jtag: give BOARD=virtual or BOARD=real' "$scratch/make.out"; then
  echo "FAIL: make monitor BOARD=jtag :"; cat "$scratch/make.out"; fail=1
fi
fi

exit $fail
