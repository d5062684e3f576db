#!/usr/bin/env bash
# Runs one libFuzzer target and writes its figures as JSON: {"target": NAME,
# "fuzz_execs": N, "fuzz_crashes": N, "fuzz_seconds": N,
# "fuzz_coverage_edges": N, "fuzz_corpus_inputs": N, ...}. Exits non-zero
# when the target crashed, hung, ran out of memory, or ran nothing.
#
# Usage: run_fuzz.sh (--runs N | --seconds N) FUZZER FUZZ_DIR TARGET WORK_DIR JSON
#   --runs N     N executions from the seed corpus FUZZ_DIR/corpus/TARGET
#                alone (the tests): the same inputs every time, whatever the
#                machine's load or earlier runs
#   --seconds N  for N seconds from the seeds and the inputs earlier runs
#                found, kept in WORK_DIR/corpus (`make fuzz`)
# FUZZ_DIR/TARGET.dict is the target's dictionary, where it has one, and
# FUZZ_DIR/TARGET.options its own libFuzzer flags.
set -uo pipefail
mode=${1:-} amount=${2:-}
[[ ( $mode == --runs || $mode == --seconds ) && $amount =~ ^[0-9]+$ && $# -eq 7 ]] || {
    echo "usage: run_fuzz.sh (--runs N | --seconds N) FUZZER FUZZ_DIR TARGET WORK_DIR JSON"; exit 2; }
fuzzer=$3 dir=$4 target=$5 work=$6 json=$7
seeds=$dir/corpus/$target
[[ -x "$fuzzer" ]] || { echo "run_fuzz: no fuzz target at $fuzzer (build the host preset first)"; exit 2; }
[[ -d "$seeds" ]] || { echo "run_fuzz: no seed corpus at $seeds"; exit 2; }
# A fixed number of runs starts from the seeds alone.
[[ $mode == --runs ]] && rm -rf "$work/corpus"
mkdir -p "$work/corpus" "$work/artifacts" "$(dirname "$json")"
rm -f "$work/artifacts"/*
log="$work/fuzz.log"
args=(-print_final_stats=1 -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/")
if [[ $mode == --runs ]]; then
    args+=(-runs="$amount" -seed=1)
else
    args+=(-max_total_time="$amount")
fi
[[ -f "$dir/$target.dict" ]] && args+=(-dict="$dir/$target.dict")
# FUZZ_DIR/TARGET.options: libFuzzer flags of its own, one a line ('#' starts a comment).
if [[ -f "$dir/$target.options" ]]; then
    while read -r flag; do [[ -n $flag && $flag != \#* ]] && args+=("$flag"); done < "$dir/$target.options"
fi
# New inputs go to the first corpus, the working one; the seeds are read only.
start=$(date +%s.%N)
"$fuzzer" "${args[@]}" "$work/corpus" "$seeds" > "$log" 2>&1
status=$?
wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
stat() { grep -o "^stat::$1: *[0-9]*" "$log" | grep -o '[0-9]*$' | tail -1; }
execs=$(stat number_of_executed_units)
crashes=$(find "$work/artifacts" -type f | wc -l)
coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
seed_inputs=$(find "$seeds" -type f | wc -l)
cat > "$json" <<JSON
{
  "target": "$target",
  "fuzz_mode": "${mode#--}",
  "fuzz_execs": ${execs:-0},
  "fuzz_crashes": $crashes,
  "fuzz_seconds": $wall,
  "fuzz_coverage_edges": ${coverage:-0},
  "fuzz_corpus_inputs": ${corpus:-0},
  "fuzz_seed_inputs": $seed_inputs
}
JSON
echo "fuzz $target: ${execs:-0} executions in $wall s, $crashes crashes, ${coverage:-0} edges, corpus ${corpus:-0} inputs ($seed_inputs seeds)"
if [[ $status -ne 0 || $crashes -ne 0 || -z "$execs" || "$execs" -eq 0 ]]; then
    echo "fuzz $target: the target failed (exit status $status); the end of its log ($log):"
    tail -60 "$log"
    ls "$work/artifacts"
    exit 1
fi
