#!/usr/bin/env bash
# Runs a libFuzzer target for a while and writes its figures as JSON:
# {"fuzz_execs": N, "fuzz_crashes": N, "fuzz_seconds": N, ...}. Exits
# non-zero when the target crashed, hung, ran out of memory, or ran nothing.
# Usage: run_fuzz.sh FUZZER SEED_CORPUS WORK_DIR JSON SECONDS
# (SEED_CORPUS is read when it exists; new inputs go to WORK_DIR/corpus.)
set -uo pipefail
fuzzer=$1 seeds=$2 work=$3 json=$4 seconds=${5:-25}
[[ -x "$fuzzer" ]] || { echo "run_fuzz: no fuzz target at $fuzzer (build the host preset first)"; exit 2; }
mkdir -p "$work/corpus" "$work/artifacts" "$(dirname "$json")"
rm -f "$work/artifacts"/*
log="$work/fuzz.log"
# The working corpus (kept between runs) comes first: new inputs go there.
corpora=("$work/corpus")
[[ -d "$seeds" ]] && corpora+=("$seeds")
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" "${corpora[@]}" > "$log" 2>&1
status=$?
stat() { grep -o "^stat::$1: *[0-9]*" "$log" | grep -o '[0-9]*$' | tail -1; }
execs=$(stat number_of_executed_units)
crashes=$(find "$work/artifacts" -type f | wc -l)
coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
cat > "$json" <<JSON
{
  "fuzz_execs": ${execs:-0},
  "fuzz_crashes": $crashes,
  "fuzz_seconds": $seconds,
  "fuzz_coverage_edges": ${coverage:-0},
  "fuzz_corpus_inputs": $(find "$work/corpus" -type f | wc -l)
}
JSON
echo "fuzz: ${execs:-0} executions in ${seconds} s, $crashes crashes, ${coverage:-0} edges covered"
if [[ $status -ne 0 || $crashes -ne 0 || -z "$execs" || "$execs" -eq 0 ]]; then
    echo "fuzz: the target failed (exit status $status); the end of its log:"
    tail -60 "$log"
    ls "$work/artifacts"
    exit 1
fi
