#!/usr/bin/env bash
# vboard's command line: bad options and unreadable images give one line on
# stderr and a non-zero exit; a run writes its outputs and names where the
# firmware is; a fault option reaches the board.
# Usage: vboard_cli_test.sh VBOARD IMAGE SCRATCH_DIR
set -uo pipefail
vboard=$1 image=$2 scratch=$3
fail=0
rm -rf "$scratch" && mkdir -p "$scratch"

expect_error() {  # args...: must fail with exactly one line on stderr
  "$vboard" "$@" >"$scratch/out" 2>"$scratch/err"
  local rc=$? lines
  lines=$(wc -l <"$scratch/err")
  if [[ $rc -eq 0 || $lines -ne 1 ]]; then
    echo "FAIL: vboard $* -> exit $rc, $lines stderr lines:"; cat "$scratch/err"; fail=1
  fi
}

[[ -r $image ]] || { echo "FAIL: firmware image $image is missing: build the target first"; exit 1; }

expect_error
expect_error run
expect_error run "$scratch/missing.elf"
expect_error run /etc/hostname
expect_error run "$image" --seconds nope
expect_error run "$image" --seconds -1
expect_error run "$image" --fault no-such-fault
expect_error run "$image" --scenario no-such-scenario
expect_error run "$image" --vcd-window 0.5
expect_error run "$image" --cpi 0
expect_error run "$image" --no-such-option

# A short run: the summary, and every output file.
if ! "$vboard" run "$image" --seconds 0.7 --scenario tilt --noise-seed 1 --out "$scratch/run" >"$scratch/run.txt" 2>"$scratch/run.err"; then
  echo "FAIL: the run exited non-zero"; cat "$scratch/run.txt" "$scratch/run.err"; fail=1
fi
grep -q '^batch   1 ' "$scratch/run.txt" || { echo "FAIL: no batch line"; fail=1; }
grep -q '^firmware       running in the main loop' "$scratch/run.txt" || { echo "FAIL: no firmware state"; fail=1; }
grep -q 'produced by the sensor' "$scratch/run.txt" || { echo "FAIL: no sample counts"; fail=1; }
for f in spi_frames.csv spi.vcd batches.csv record.json; do
  [[ -s $scratch/run/$f ]] || { echo "FAIL: $f not written"; fail=1; }
done
[[ $(head -1 "$scratch/run/spi_frames.csv") == "start_ns,end_ns,mosi,miso" ]] || { echo "FAIL: frames header"; fail=1; }
# 293 samples of the one batch plus the header.
[[ $(wc -l <"$scratch/run/batches.csv") -eq 294 ]] || { echo "FAIL: batches.csv rows"; fail=1; }

# The same run again writes the same files, byte for byte.
"$vboard" run "$image" --seconds 0.7 --scenario tilt --noise-seed 1 --out "$scratch/again" >/dev/null 2>&1
for f in spi_frames.csv spi.vcd batches.csv record.json; do
  cmp -s "$scratch/run/$f" "$scratch/again/$f" || { echo "FAIL: $f differs between two identical runs"; fail=1; }
done

# --quiet: one line with the time ratio.
"$vboard" run "$image" --seconds 0.05 --quiet --out "$scratch/quiet" >"$scratch/quiet.txt" 2>/dev/null
[[ $(wc -l <"$scratch/quiet.txt") -eq 1 ]] && grep -q 'x real time' "$scratch/quiet.txt" ||
  { echo "FAIL: --quiet output:"; cat "$scratch/quiet.txt"; fail=1; }

# A crystal that never starts: the firmware stops in Error_Handler.
"$vboard" run "$image" --seconds 1 --fault no-hse --out "$scratch/nohse" >"$scratch/nohse.txt" 2>/dev/null
grep -q '^firmware       stopped in Error_Handler' "$scratch/nohse.txt" ||
  { echo "FAIL: no-hse:"; cat "$scratch/nohse.txt"; fail=1; }

exit $fail
