#!/usr/bin/env bash
# Adds up the figures of the fault sweep's shards into fault_sweep.json (the
# bench's "Reliability" table reads it). Counts are summed; the sweep's own
# sizes are the same in every shard and taken once.
# Usage: fault_sweep_figures.sh DIR SHARDS
set -euo pipefail
dir=$1 shards=$2
files=()
for ((i = 0; i < shards; ++i)); do
    f="$dir/fault_sweep.shard$i.json"
    [[ -f "$f" ]] || { echo "fault sweep figures: $f missing (did every shard run?)"; exit 1; }
    files+=("$f")
done
awk -v out="$dir/fault_sweep.json" '
    match($0, /"[a-z_]+": *[0-9]+/) {
        split(substr($0, RSTART, RLENGTH), kv, /": */); key = substr(kv[1], 2); value = kv[2] + 0
        if (!(key in seen)) { order[++n] = key; seen[key] = 1 }
        if (key == "transfers_in_clean_run" || key == "transfer_indices_swept") total[key] = value
        else total[key] += value
    }
    END {
        printf "{\n" > out
        for (i = 1; i <= n; ++i) printf "  \"%s\": %d%s\n", order[i], total[order[i]], i < n ? "," : "" > out
        printf "}\n" > out
        printf "fault sweep: %d runs, %d faults injected, %d survived\n", total["fault_runs"], total["faults_injected"], total["faults_survived"]
        exit total["faults_survived"] == total["fault_runs"] && total["fault_runs"] > 0 ? 0 : 1
    }' "${files[@]}"
