#!/usr/bin/env bash
# Writes the firmware image to the board through an ST-LINK with OpenOCD,
# verifies it and starts it.
# Usage: scripts/flash.sh [--print] [IMAGE.elf]
#   --print   show the OpenOCD command line instead of running it
# IMAGE defaults to the image of the target build.
set -euo pipefail
source "$(dirname "$0")/openocd_board.sh"

print=0
if [[ ${1:-} == --print ]]; then
  print=1
  shift
fi
[[ $# -le 1 ]] || { echo "usage: $0 [--print] [IMAGE.elf]" >&2; exit 2; }
elf=${1:-build/target/Korvex_ICM20649_STM32F303_V1.elf}

if [[ ! -f $elf || ! -r $elf ]]; then
  echo "flash: cannot read firmware image '$elf' (build it with 'make target')" >&2
  exit 1
fi

cmd=(openocd "${OPENOCD_BOARD[@]}" -c "program $elf verify reset exit")
if [[ $print -eq 1 ]]; then
  echo "openocd ${OPENOCD_BOARD[*]} -c \"program $elf verify reset exit\""
  exit 0
fi
exec "${cmd[@]}"
