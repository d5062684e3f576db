#!/usr/bin/env bash
# Static checks of our own code: clang-tidy (checks in .clang-tidy) and
# cppcheck (suppressions in scripts/cppcheck-suppressions.txt). Any finding
# fails. Sources shared by both builds are checked with the host build's
# compile commands; those only the firmware image has (Platform/Target,
# Startup) with the target build's, clang told the target.
# Usage: scripts/lint.sh tidy|cppcheck HOST_BUILD_DIR TARGET_BUILD_DIR
set -euo pipefail
tool=$1 host=$(cd "$2" && pwd) target=$(cd "$3" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
ours="^$root/(Core|Platform|Sim/Icm20649|Sim/Board|Startup|Tools)/"
not_ours="/tests/"   # the model's and the outputs' own test suites

files_of() {  # the source files of a compile database that are ours
    grep -o '"file": *"[^"]*"' "$1/compile_commands.json" | sed -E 's/"file": *"(.*)"/\1/' |
        grep -E "$ours" | grep -v -E "$not_ours" | sort -u
}
for db in "$host" "$target"; do
    [[ -f "$db/compile_commands.json" ]] || { echo "lint: no compile_commands.json in $db"; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# clang does not know gcc's call-graph option; nothing else differs.
mkdir -p "$work/target"
sed 's/ -fcallgraph-info=su//g' "$target/compile_commands.json" > "$work/target/compile_commands.json"
files_of "$host" > "$work/host.txt"
files_of "$work/target" | grep -v -x -F -f "$work/host.txt" > "$work/target.txt" || true

case "$tool" in
tidy)
    # The cross compiler's C++ and C library headers, for clang on the target.
    target_args=(--extra-arg=--target=arm-none-eabi --extra-arg=-mcpu=cortex-m4
                 --extra-arg=-mfloat-abi=hard --extra-arg=-mfpu=fpv4-sp-d16)
    # (not gcc's own headers: clang brings its own)
    while read -r dir; do
        dir=$(realpath "$dir")
        case "$dir" in /usr/lib/gcc/*) continue ;; esac
        target_args+=("--extra-arg=-isystem$dir")
    done < <(echo | arm-none-eabi-g++ -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 \
                 -xc++ -E -v - 2>&1 | sed -n '/#include <...> search starts here/,/End of search list/p' |
             grep '^ ' | sed 's/^ //')
    status=0
    xargs -a "$work/host.txt" -P "$(nproc)" -n 1 \
        clang-tidy --quiet -p "$host" > "$work/tidy.log" 2>&1 || status=1
    xargs -a "$work/target.txt" -P "$(nproc)" -n 1 \
        clang-tidy --quiet -p "$work/target" "${target_args[@]}" >> "$work/tidy.log" 2>&1 || status=1
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers' \
        "$work/tidy.log" || true
    echo "clang-tidy: $(cat "$work/host.txt" "$work/target.txt" | wc -l) files," \
         "$(grep -c -E ': (warning|error):' "$work/tidy.log" || true) findings"
    exit $status
    ;;
cppcheck)
    common=(--enable=warning,style,performance,portability --inline-suppr --std=c++20 -q
            --error-exitcode=1 --suppressions-list="$root/scripts/cppcheck-suppressions.txt"
            --template='{file}:{line}: {severity}: {message} [{id}]' -j "$(nproc)")
    status=0
    filters=()
    while read -r f; do filters+=("--file-filter=$f"); done < "$work/host.txt"
    cppcheck --project="$host/compile_commands.json" "${common[@]}" "${filters[@]}" || status=1
    filters=()
    while read -r f; do filters+=("--file-filter=$f"); done < "$work/target.txt"
    if [[ ${#filters[@]} -gt 0 ]]; then
        cppcheck --project="$work/target/compile_commands.json" "${common[@]}" "${filters[@]}" || status=1
    fi
    echo "cppcheck: $(cat "$work/host.txt" "$work/target.txt" | wc -l) files, $([[ $status -eq 0 ]] && echo clean || echo findings above)"
    exit $status
    ;;
*) echo "usage: scripts/lint.sh tidy|cppcheck HOST_BUILD_DIR TARGET_BUILD_DIR"; exit 2 ;;
esac
