#!/usr/bin/env bash
# Our gdb commands without a gdb server: a short still run on the virtual
# board leaves the module record (record.json), and gdb_commands_test.py
# checks the commands against it through the image's debug information.
# Usage: gdb_commands_test.sh VBOARD IMAGE.elf SCRATCH_DIR
set -uo pipefail
vboard=$1 image=$2 scratch=$3.$$
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
rm -rf "$scratch" && mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

[[ -r $image ]] || { echo "FAIL: firmware image $image is missing: build the target first"; exit 1; }
# One batch: the first is converted at about 0.61 s. A cold start: the
# firmware waits for the sensor's start-up, and its record holds 0xE1.
if ! "$vboard" run "$image" --seconds 0.7 --scenario still --out "$scratch/run" \
     >"$scratch/run.txt" 2>&1; then
  echo "FAIL: the virtual board run failed"; cat "$scratch/run.txt"; exit 1
fi
grep -q '^batch   1 ' "$scratch/run.txt" || { echo "FAIL: the run converted no batch"; cat "$scratch/run.txt"; exit 1; }

KX_RECORD_JSON=$scratch/run/record.json KX_GDB_TOOLS=$repo/Tools/gdb \
  gdb-multiarch -q -nx -batch -iex 'set debuginfod enabled off' -x "$here/gdb_commands_test.py" "$image"
