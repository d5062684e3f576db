#!/usr/bin/env bash
# Installs the Debian packages a make goal needs, and nothing when all are there.
# Usage: scripts/setup.sh GOAL...   (goals: target host sim run bench flash debug monitor fuzz lint)
set -euo pipefail

declare -A PACKAGES=(
  [target]="cmake ninja-build make gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi"
  [host]="cmake ninja-build make g++ googletest libgtest-dev libgmock-dev libunicorn-dev libelf-dev libcli11-dev libfmt-dev nlohmann-json3-dev binutils-arm-none-eabi sigrok-cli gnuplot-nox gdb-multiarch openocd qemu-system-arm python3 python3-pyelftools libjs-chart.js chromium"
  [sim]="cmake ninja-build make g++ libunicorn-dev libelf-dev libcli11-dev libfmt-dev nlohmann-json3-dev gnuplot-nox"
  [run]="gnuplot-nox"
  [bench]="gnuplot-nox clang"
  [flash]="openocd"
  [debug]="gdb-multiarch"
  [monitor]="openocd python3 python3-pyelftools libjs-chart.js"
  [fuzz]="clang libclang-rt-14-dev"
  [lint]="clang-tidy cppcheck"
)

wanted=()
for goal in "$@"; do
  [[ -n "${PACKAGES[$goal]+x}" ]] || { echo "setup: unknown goal '$goal'" >&2; exit 2; }
  for pkg in ${PACKAGES[$goal]}; do wanted+=("$pkg"); done
done

missing=()
for pkg in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
