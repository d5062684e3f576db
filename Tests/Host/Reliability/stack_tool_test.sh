#!/usr/bin/env bash
# The worst-case stack tool on two tiny images built here: one whose deepest
# paths are known from its source (the figure must be the compiler's frames
# summed along them, plus two exception frames), one with recursion, a frame
# sized at run time and an unnamed indirect call (each must be reported, and
# the tool must refuse to call the depth bounded).
# Usage: stack_tool_test.sh TOOL ARM_GCC OBJDUMP CASES_DIR WORK_DIR
set -euo pipefail
tool=$1 gcc=$2 objdump=$3 cases=$4 work=$5
exception_frame=108   # 26 words with the FP context, plus one of alignment

build_case() {
    rm -rf "$work/$1" && mkdir -p "$work/$1"
    (cd "$work/$1" && "$gcc" -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard -Os \
        -nostdlib -ffunction-sections -fstack-usage -fcallgraph-info=su -Wl,-e,Reset_Handler \
        -Wl,--defsym=__init_array_start=0 -Wl,--defsym=__init_array_end=0 \
        "$cases/$1.c" -o "$1.elf")
}
frame_of() {  # the compiler's figure for one function of a case
    awk -F'\t' -v f="$2" '{ n = split($1, p, ":"); if (p[n] == f) print $2 }' "$work/$1"/*.su
}
fail() { echo "FAIL: $*"; exit 1; }

build_case bounded
"$tool" --elf "$work/bounded/bounded.elf" --objdump "$objdump" --callgraph-dir "$work/bounded" \
    --json "$work/bounded/stack.json" > "$work/bounded/report.txt" || fail "bounded image rejected: $(cat "$work/bounded/report.txt")"
leaf=$(frame_of bounded leaf) middle=$(frame_of bounded middle) reset=$(frame_of bounded Reset_Handler)
tick=$(frame_of bounded SysTick_Handler) fault=$(frame_of bounded Fault_Handler)
expected=$((reset + middle + leaf + exception_frame + tick + leaf + exception_frame + fault))
actual=$(grep -o '"stack_worst_case_bytes": *[0-9]*' "$work/bounded/stack.json" | grep -o '[0-9]*$')
[[ "$actual" == "$expected" ]] || fail "bounded: worst case $actual, expected $expected"
grep -q '"bounded": true' "$work/bounded/stack.json" || fail "bounded: not reported bounded"

build_case unbounded
status=0
"$tool" --elf "$work/unbounded/unbounded.elf" --objdump "$objdump" --callgraph-dir "$work/unbounded" \
    > "$work/unbounded/report.txt" || status=$?
[[ $status -eq 1 ]] || fail "unbounded: exit status $status, expected 1"
for problem in 'recursion: fib -> fib' 'sized_at_run_time: frame depends on run-time values' \
               'sized_at_run_time: stack pointer lowered by a register' 'indirect call blx'; do
    grep -q "PROBLEM: .*$problem" "$work/unbounded/report.txt" || fail "unbounded: '$problem' not reported"
done
echo "stack tool: bounded case $actual bytes as expected; unbounded case rejected"
