#!/usr/bin/env bash
# OpenOCD reads a board configuration (by default the real board's, from
# scripts/openocd_board.sh, with Debian's files as shipped) and initialises.
# Without an ST-LINK on this machine the adapter cannot be opened: OpenOCD's
# "Error: open failed" must then be its only error. Any other error is a
# configuration that does not hold. With an adapter and a board it succeeds.
# Usage: openocd_config_test.sh [CFG...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/openocd_board.sh"
if [[ $# -gt 0 ]]; then
  config=()
  for cfg in "$@"; do config+=(-f "$cfg"); done
else
  config=("${OPENOCD_BOARD[@]}")
fi

# No server ports: the test runs beside others and needs none.
out=$(timeout 60 openocd -c 'gdb_port disabled' -c 'telnet_port disabled' -c 'tcl_port disabled' \
      "${config[@]}" -c init -c shutdown 2>&1)
rc=$?
if [[ $rc -eq 0 ]]; then
  echo "ok: OpenOCD initialised with ${config[*]} (an adapter and a board answered)"
  exit 0
fi
errors=$(grep -i 'error' <<<"$out" | sort -u)
if [[ $errors == "Error: open failed" ]]; then
  echo "ok: OpenOCD read ${config[*]} and stopped only for lack of an ST-LINK"
  exit 0
fi
echo "FAIL: OpenOCD did not get past its configuration (exit $rc):"
echo "$out"
exit 1
