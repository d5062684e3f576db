#!/usr/bin/env bash
# The board of another revision against today's, side by side on today's
# image: builds that revision's vboard in a temporary clone (kept by commit
# under build/bench-compare/ for the next call), then runs the two boards in
# turn, PAIRS pairs, the order swapped every pair so that a machine speeding up
# or slowing down weighs on both alike. Prints, for the default run with all
# its outputs and for the board alone, the median of the per-pair ratios
# (today's wall time over the other's) with the lowest and highest, and the
# median wall times. A ratio below 1 means today's board is faster.
#
# Usage: scripts/bench_compare.sh REV VBOARD IMAGE [PAIRS] [SECONDS]
#   REV      any git revision of this repository (a commit, a tag, main~3)
#   VBOARD   today's board (build/sim/Sim/Board/vboard)
#   IMAGE    today's firmware image, run by both boards
#   PAIRS    pairs of runs for each comparison (default 9)
#   SECONDS  virtual seconds of each run (default 20)
set -euo pipefail

usage() { echo "usage: $0 REV VBOARD IMAGE [PAIRS] [SECONDS]" >&2; exit 2; }
[[ $# -ge 3 && $# -le 5 ]] || usage
rev=$1 new_board=$2 image=$3 pairs=${4:-9} seconds=${5:-20}
[[ $pairs =~ ^[1-9][0-9]*$ ]] || { echo "bench-compare: PAIRS wants a whole number above 0, got '$pairs'" >&2; exit 2; }
[[ $seconds =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "bench-compare: SECONDS wants a number of virtual seconds, got '$seconds'" >&2; exit 2; }
[[ -x $new_board ]] || { echo "bench-compare: no board at $new_board (make sim)" >&2; exit 2; }
[[ -f $image ]] || { echo "bench-compare: no image at $image (make target)" >&2; exit 2; }

repo=$(git rev-parse --show-toplevel)
# The revision is only ever a git argument, after --end-of-options.
sha=$(git -C "$repo" rev-parse --verify --quiet --end-of-options "$rev^{commit}") ||
  { echo "bench-compare: '$rev' is no commit of this repository" >&2; exit 2; }
short=$(git -C "$repo" rev-parse --short "$sha")
cache="$repo/build/bench-compare/$sha"
old_board="$cache/vboard"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ ! -x $old_board ]]; then
  echo "bench-compare: building the board of $short in a temporary clone" >&2
  git clone --quiet --no-checkout "$repo" "$work/src"
  git -C "$work/src" checkout --quiet --detach "$sha"
  # The optimised build as `make sim` configures it, the board alone; the
  # image it would build is not needed (both boards run today's).
  cmake -S "$work/src" -B "$work/src/build/sim" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_SANITIZE=OFF \
    -DKX_FIRMWARE_ELF="$(realpath "$image")" >"$work/configure.log" 2>&1 ||
    { echo "bench-compare: configuring $short failed:" >&2; tail -20 "$work/configure.log" >&2; exit 3; }
  cmake --build "$work/src/build/sim" --target vboard -j "${BENCH_COMPARE_JOBS:-4}" >"$work/build.log" 2>&1 ||
    { echo "bench-compare: building $short failed:" >&2; tail -20 "$work/build.log" >&2; exit 3; }
  built=$(find "$work/src/build/sim" -type f -name vboard -perm -u+x | head -1)
  [[ -n $built ]] || { echo "bench-compare: the build of $short left no vboard" >&2; exit 3; }
  mkdir -p "$cache"
  cp "$built" "$old_board.tmp" && mv "$old_board.tmp" "$old_board"
fi

has_option() { "$1" run --help 2>&1 | grep -q -- "$2"; }

# One run, timed as a whole process; prints its wall seconds.
run_once() {
  local board=$1 out=$2
  shift 2
  local t0=$EPOCHREALTIME
  if ! "$board" run "$image" --seconds "$seconds" --quiet --out "$out" "$@" >"$work/run.log" 2>&1; then
    echo "bench-compare: $board failed:" >&2
    cat "$work/run.log" >&2
    exit 3
  fi
  local t1=$EPOCHREALTIME
  echo "$t0 $t1" | awk '{ printf "%.4f\n", $2 - $1 }'
}

# median, low, high of a column of numbers
stats() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'; }

compare() {
  local what=$1
  shift
  local -a opts=("$@")
  : >"$work/ratios" && : >"$work/new" && : >"$work/old"
  # One pair of each, not counted: the page cache and the CPU's clocks settle.
  run_once "$new_board" "$work/out-new" "${opts[@]}" >/dev/null
  run_once "$old_board" "$work/out-old" "${opts[@]}" >/dev/null
  local i tn to
  for ((i = 0; i < pairs; ++i)); do
    if ((i % 2 == 0)); then
      tn=$(run_once "$new_board" "$work/out-new" "${opts[@]}")
      to=$(run_once "$old_board" "$work/out-old" "${opts[@]}")
    else
      to=$(run_once "$old_board" "$work/out-old" "${opts[@]}")
      tn=$(run_once "$new_board" "$work/out-new" "${opts[@]}")
    fi
    echo "$tn" >>"$work/new"
    echo "$to" >>"$work/old"
    echo "$tn $to" | awk '{ printf "%.4f\n", $1 / $2 }' >>"$work/ratios"
  done
  read -r rm rl rh < <(stats <"$work/ratios")
  read -r nm _ _ < <(stats <"$work/new")
  read -r om _ _ < <(stats <"$work/old")
  printf '%-34s %6s  (%s .. %s)   %7s s   %7s s\n' "$what" "$rm" "$rl" "$rh" "$nm" "$om"
}

echo "today's board ($(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD || echo ', with changes')) against the board of $short, on $(basename "$image")"
echo "default run (still) for $seconds virtual s, whole process, $pairs pairs in turn; ratio = today / $short"
printf '%-34s %6s  %-14s   %9s   %9s\n' "run" "ratio" "(low .. high)" "today" "$short"
compare "with all its outputs"
if has_option "$new_board" --no-outputs && has_option "$old_board" --no-outputs; then
  compare "the board alone (--no-outputs)" --no-outputs
elif has_option "$new_board" --no-vcd && has_option "$old_board" --no-vcd && has_option "$old_board" --no-frames; then
  echo "the board of $short has no --no-outputs: the board alone is not compared; nearest both have:"
  compare "no trace, no frames file" --no-vcd --no-frames
else
  echo "the board of $short has no --no-outputs (nor --no-vcd and --no-frames): the board alone is not compared"
fi
