#!/usr/bin/env bash
# `make fuzz`: every fuzz target (or those named) for SECONDS each, one
# after another, then one table and one JSON of the figures of every target's
# last run (WORK_ROOT/NAME.json): {"fuzz_execs": total, "fuzz_crashes":
# total, "targets": {NAME: {...}, ...}}.
# Usage: fuzz_all.sh SECONDS FUZZ_BIN_DIR WORK_ROOT JSON [TARGET...]
set -uo pipefail
seconds=$1 bin=$2 root=$3 json=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
all=(driver gdb_server jtag scenario elf_image)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all[@]}")
mkdir -p "$root" "$(dirname "$json")"
failed=0
for t in "${targets[@]}"; do
    bash "$here/run_fuzz.sh" --seconds "$seconds" "$bin/kx_${t}_fuzzer" "$here" "$t" "$root/$t" "$root/$t.json" || failed=1
done
field() { grep -o "\"$2\": *[0-9.]*" "$root/$1.json" 2>/dev/null | grep -o '[0-9.]*$'; }
total_execs=0 total_crashes=0
parts=()
printf '\n%-11s %12s %8s %8s %7s %8s\n' target executions crashes edges corpus seconds
for t in "${all[@]}"; do
    [[ -f "$root/$t.json" ]] || continue
    printf '%-11s %12s %8s %8s %7s %8s\n' "$t" "$(field "$t" fuzz_execs)" "$(field "$t" fuzz_crashes)" \
        "$(field "$t" fuzz_coverage_edges)" "$(field "$t" fuzz_corpus_inputs)" "$(field "$t" fuzz_seconds)"
    total_execs=$((total_execs + $(field "$t" fuzz_execs)))
    total_crashes=$((total_crashes + $(field "$t" fuzz_crashes)))
    parts+=("    \"$t\": $(sed 's/^/    /' "$root/$t.json" | sed '1s/^ *//')")
done
{
    echo "{"
    echo "  \"fuzz_execs\": $total_execs,"
    echo "  \"fuzz_crashes\": $total_crashes,"
    echo "  \"targets\": {"
    for i in "${!parts[@]}"; do
        [[ $i -gt 0 ]] && echo ","
        printf '%s' "${parts[$i]}"
    done
    echo
    echo "  }"
    echo "}"
} > "$json"
echo "figures in $json"
exit $failed
