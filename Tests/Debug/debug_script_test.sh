#!/usr/bin/env bash
# scripts/debug.sh, the script behind make debug, debug-board and gdbserver:
# the commands it runs, and its refusals (one line on stderr, exit 1 or 2).
# Usage: debug_script_test.sh IMAGE.elf
set -uo pipefail
image=$1
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
debug=$repo/scripts/debug.sh
fail=0
[[ -r $image ]] || { echo "FAIL: firmware image $image is missing: build the target first"; exit 1; }

expect_output() {  # description expected command...
  local what=$1 expected=$2 out
  shift 2
  out=$("$@" 2>&1)
  [[ $out == "$expected" ]] || { echo "FAIL: $what:"; echo "$out"; echo "expected:"; echo "$expected"; fail=1; }
}
expect_refusal() {  # status message args...
  local status=$1 message=$2 err rc=0
  shift 2
  err=$("$debug" "$@" 2>&1 >/dev/null) || rc=$?
  if [[ $rc -ne $status || $err != *"$message"* ]]; then
    echo "FAIL: debug.sh $* -> exit $rc, expected $status with '$message':"; echo "$err"; fail=1
  fi
}

gdb_line="gdb-multiarch -q -iex \"set debuginfod enabled off\" $image -x $repo/Tools/gdb/korvex.py"
expect_output "virtual board session" \
"build/vboard run $image --seconds 3 --scenario still --out out --gdb 3333 --gdb-wait
$gdb_line -ex \"target extended-remote 127.0.0.1:3333\" -ex kx-help" \
  "$debug" --print virtual "$image" build/vboard --seconds 3 --scenario still --out out
expect_output "real board session" \
"openocd -f interface/stlink.cfg -f target/stm32f3x.cfg -c \"bindto localhost\" -c \"gdb_port 4242\"
$gdb_line -ex \"target extended-remote 127.0.0.1:4242\"" \
  "$debug" --print --port 4242 board "$image"
expect_output "server alone" \
  "build/vboard run $image --scenario tilt --gdb 3333 --gdb-wait" \
  "$debug" --print server "$image" build/vboard --scenario tilt

expect_refusal 1 "--port 0 is for the virtual board with gdb attached" --port 0 board "$image"
expect_refusal 1 "--port 0 is for the virtual board with gdb attached" --port 0 server "$image" build/vboard
expect_refusal 1 "--port 70000: not a TCP port" --port 70000 board "$image"
expect_refusal 1 "cannot read firmware image '$here/no-such.elf'" board "$here/no-such.elf"
expect_refusal 2 "Usage:" sideways "$image"
expect_refusal 2 "Usage:" virtual "$image"
expect_refusal 2 "Usage:" board "$image" extra
expect_refusal 2 "Usage:" --port

# A port something already listens on is refused before any server starts:
# OpenOCD's dummy adapter gives a listener on a free port of its choosing.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
openocd -c 'adapter driver dummy' -c 'transport select jtag' -c 'jtag newtap x cpu -irlen 4' \
  -c 'gdb_port disabled' -c 'tcl_port disabled' -c 'telnet_port 0' >"$scratch/openocd.log" 2>&1 </dev/null &
listener=$!
busy=""
for ((i = 0; i < 100 && ${#busy} == 0; i++)); do
  busy=$(sed -n 's/^Info : Listening on port \([0-9]*\) for telnet connections$/\1/p' "$scratch/openocd.log")
  [[ -n $busy ]] || sleep 0.05
done
if [[ -z $busy ]]; then
  echo "FAIL: the stand-in listener did not start:"; cat "$scratch/openocd.log"; fail=1
else
  expect_refusal 1 "port $busy is in use (another gdb server?)" --port "$busy" --log "$scratch/log" board "$image"
  [[ ! -e $scratch/log ]] || { echo "FAIL: a server was started on a port in use"; fail=1; }
fi
kill "$listener" 2>/dev/null
wait "$listener" 2>/dev/null

exit $fail
