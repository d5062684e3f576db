#!/usr/bin/env bash
# Checks of the linked firmware image with binutils (and gdb for its debug
# information).
# Usage: check_image.sh CHECK IMAGE.elf [SCRATCH_DIR]
# The relocatable modules and the map file are looked for next to the image.
# SCRATCH_DIR is where a check that builds something builds it.
set -euo pipefail

check=${1:?check name}
elf=${2:?firmware image}
scratch=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
dir=$(dirname "$elf")
map=${elf%.elf}.map

NM=arm-none-eabi-nm
READELF=arm-none-eabi-readelf
OBJDUMP=arm-none-eabi-objdump

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() {  # what actual expected
  if [[ "$2" != "$3" ]]; then fail "$1: got $2, expected $3"; fi
}
hex() { printf '0x%08x' "$1"; }

if [[ ! -r $elf ]]; then
  echo "FAIL: firmware image '$elf' does not exist: build the target first (make target)"
  exit 1
fi

# Symbol table: name -> type, value, size (nm's portable format).
declare -A SYM_TYPE SYM_VALUE SYM_SIZE
while read -r name type value size; do
  SYM_TYPE[$name]=$type
  SYM_VALUE[$name]=$((16#$value))
  SYM_SIZE[$name]=$((16#${size:-0}))
done < <($NM -P "$elf")

sym() {  # value of a symbol that must exist
  [[ -n ${SYM_VALUE[$1]+x} ]] || { echo "FAIL: symbol $1 missing from the image"; exit 1; }
  echo "${SYM_VALUE[$1]}"
}

# COUNT little-endian words of the image at ADDRESS, one per line, decimal.
words_at() {
  local start=$1 count=$2
  $OBJDUMP -s --start-address="$start" --stop-address=$((start + 4 * count)) "$elf" |
    awk '/^ [0-9a-f]+ / { for (i = 2; i <= 5 && i <= NF; i++) if ($i ~ /^[0-9a-f]+$/ && length($i) == 8) print $i }' |
    while read -r w; do echo $((16#${w:6:2}${w:4:2}${w:2:2}${w:0:2})); done
}

# Allocated sections of IMAGE (default: the image under test): name type address size.
sections() {
  $READELF -SW "${1:-$elf}" | sed -n 's/^ *\[ *[0-9]*\] //p' |
    awk '$1 ~ /^\./ && $7 ~ /A/ { print $1, $2, $3, $5 }'
}

check_vector_table() {
  local vectors
  vectors=$(sym __Vectors)
  expect_eq "__Vectors address" "$(hex "$vectors")" "0x08000000"
  expect_eq "__Vectors size" "${SYM_SIZE[__Vectors]:-none}" "392"
  expect_eq "__Vectors_End - __Vectors" "$(($(sym __Vectors_End) - vectors))" "392"
  expect_eq "__Vectors_Size" "$(hex "$(sym __Vectors_Size)")" "0x00000188"
  expect_eq "__Vectors_Size type" "${SYM_TYPE[__Vectors_Size]}" "A"

  mapfile -t words < <(words_at "$vectors" 98)
  expect_eq "vector words" "${#words[@]}" "98"
  local default
  default=$(sym Default_Handler)
  declare -A seen_address
  while read -r index kind name; do
    [[ $index == \#* ]] && continue
    local word=${words[$index]:-missing}
    case $kind in
      sp)
        expect_eq "word 0 (initial SP)" "$(hex "$word")" "$(hex "$(sym __initial_sp)")"
        expect_eq "__initial_sp" "$(hex "$(sym __initial_sp)")" "$(hex $(($(sym Stack_Mem) + 0x1130)))"
        ;;
      0) expect_eq "word $index (reserved)" "$word" "0" ;;
      reset) expect_eq "word $index ($name)" "$(hex "$word")" "$(hex $(($(sym "$name") | 1)))" ;;
      system)
        expect_eq "word $index ($name)" "$(hex "$word")" "$(hex $(($(sym "$name") | 1)))"
        expect_eq "$name binding" "${SYM_TYPE[$name]}" "T"
        # The strong definition is the board's, not the startup module's.
        grep -qE "^ \.text\.$name\b.*stm32f3xx_it" "$map" ||
          awk -v s=".text.$name" '$1 == s { getline; print }' "$map" | grep -q stm32f3xx_it ||
          fail "$name is not linked from stm32f3xx_it"
        # Each stops or returns in code of its own, so a stopped core can be
        # told apart by symbol.
        [[ -z ${seen_address[${SYM_VALUE[$name]}]+x} ]] ||
          fail "$name shares its address with ${seen_address[${SYM_VALUE[$name]}]}"
        seen_address[${SYM_VALUE[$name]}]=$name
        ;;
      device)
        expect_eq "word $index ($name)" "$(hex "$word")" "$(hex $((default | 1)))"
        expect_eq "$name binding" "${SYM_TYPE[$name]:-missing}" "W"
        expect_eq "$name value" "$(hex "$(sym "$name")")" "$(hex "$default")"
        ;;
      *) fail "vectors.txt: unknown kind '$kind'" ;;
    esac
  done < "$here/vectors.txt"
  [[ -z ${seen_address[$default]+x} ]] || fail "Default_Handler shares its address with ${seen_address[$default]}"
}

check_memory_reservations() {
  local stack heap
  stack=$(sym Stack_Mem)
  heap=$(sym Heap_Mem)
  expect_eq "Stack_Mem size" "${SYM_SIZE[Stack_Mem]}" "4400"
  expect_eq "Heap_Mem size" "${SYM_SIZE[Heap_Mem]}" "9472"
  expect_eq "Stack_Mem alignment" "$((stack % 8))" "0"
  expect_eq "Heap_Mem alignment" "$((heap % 8))" "0"
  [[ -n ${SYM_VALUE[__use_two_region_memory]+x} ]] || fail "__use_two_region_memory missing"

  # Not initialised by the C runtime: outside .bss and without file contents.
  local sbss ebss
  sbss=$(sym _sbss)
  ebss=$(sym _ebss)
  for block in Stack_Mem Heap_Mem; do
    local at=${SYM_VALUE[$block]}
    if ((at < ebss && at + SYM_SIZE[$block] > sbss)); then fail "$block lies in the zeroed .bss"; fi
    expect_eq "$block section type" "$(section_type_at "$at")" "NOBITS"
  done

  # The four bounds __user_initial_stackheap returns, in order: heap base,
  # stack base (= top of the stack), heap limit, stack limit.
  local bounds
  bounds=$(sym kx_stack_heap_bounds)
  expect_eq "bounds size" "${SYM_SIZE[kx_stack_heap_bounds]}" "16"
  mapfile -t b < <(words_at "$bounds" 4)
  expect_eq "heap base" "$(hex "${b[0]:-0}")" "$(hex "$heap")"
  expect_eq "stack base" "$(hex "${b[1]:-0}")" "$(hex $((stack + 4400)))"
  expect_eq "stack base = __initial_sp" "$(hex "${b[1]:-0}")" "$(hex "$(sym __initial_sp)")"
  expect_eq "heap limit" "$(hex "${b[2]:-0}")" "$(hex $((heap + 9472)))"
  expect_eq "stack limit" "$(hex "${b[3]:-0}")" "$(hex "$stack")"
  # ...and that is what the function hands back.
  $OBJDUMP -d --disassemble=__user_initial_stackheap "$elf" |
    grep -qiE "\.word[[:space:]]+0x0*$(printf '%x' "$bounds")\b" ||
    fail "__user_initial_stackheap does not return kx_stack_heap_bounds"
}

# Type of the allocated section holding ADDRESS.
section_type_at() {
  local at=$1
  while read -r name type addr size; do
    if ((at >= 16#$addr && at < 16#$addr + 16#$size)); then echo "$type"; return; fi
  done < <(sections)
}

check_ram_layout() {
  local ram=0x20000000 ram_end=$((0x20000000 + 40 * 1024))
  local sdata edata sbss ebss heap stack
  sdata=$(sym _sdata); edata=$(sym _edata); sbss=$(sym _sbss); ebss=$(sym _ebss)
  heap=$(sym Heap_Mem); stack=$(sym Stack_Mem)
  expect_eq ".data starts the RAM" "$(hex "$sdata")" "$(hex $ram)"
  ((sdata <= edata && edata <= sbss && sbss <= ebss)) || fail ".data/.bss out of order"
  ((ebss <= heap)) || fail "heap $(hex "$heap") below the end of .bss $(hex "$ebss")"
  ((heap + 9472 <= stack)) || fail "stack $(hex "$stack") overlaps the heap"
  # Zero-initialised data: the module record, the SPI handle, the HAL tick.
  for name in ICM20649_Module hspi1 _ZN12_GLOBAL__N_16uwTickE; do
    local at
    at=$(sym "$name")
    ((at >= sbss && at + SYM_SIZE[$name] <= ebss)) || fail "$name is not in .bss"
  done
  # The stack tops the used RAM: no allocated section reaches above it.
  local top=$((stack + 4400))
  while read -r name type addr size; do
    local a=$((16#$addr)) n=$((16#$size))
    ((a >= ram && a < ram_end)) || continue
    ((a + n <= top)) || fail "section $name ends above the stack top"
    ((a + n <= ram_end)) || fail "section $name runs past the RAM"
  done < <(sections)
  # The .data image sits in flash.
  local sidata
  sidata=$(sym _sidata)
  ((sidata >= 0x08000000 && sidata + edata - sdata <= 0x08040000)) || fail ".data load image not in flash"
}

check_modules() {
  declare -A defines=(
    [korvex_icm20649.o]="KX_ICM20649_initialize KX_ICM20649_Get_Data"
    [main.o]="main SystemClock_Config Error_Handler ICM20649_Module"
    [startup.o]="__Vectors Reset_Handler Default_Handler __user_initial_stackheap Stack_Mem Heap_Mem __main"
  )
  for module in "${!defines[@]}"; do
    local path=$dir/$module
    if [[ ! -r $path ]]; then fail "$module missing next to the image"; continue; fi
    expect_eq "$module ELF type" "$($READELF -h "$path" | awk '/Type:/ { print $2 }')" "REL"
    local syms
    syms=$($NM -P --defined-only "$path" | awk '{ print $1 }')
    for s in ${defines[$module]}; do
      grep -qx "$s" <<<"$syms" || fail "$module does not define $s"
    done
    grep -qE "^LOAD (.*/)?$module\$" "$map" || fail "$module is not an input of the image"
  done
}

check_no_stray_libc() {
  # Nothing prints, nothing throws: no stdio, no unwinder, no system-call
  # stubs beyond the heap's.
  local stray
  stray=$($NM -P "$elf" | awk '{ print $1 }' |
          grep -E '^(_?v?f?printf|_?puts|__sfvwrite|_write|_read|_close|_lseek|_fstat|_isatty|_exit|abort|__cxa_|_Unwind_|__gxx_personality|__aeabi_unwind)' || true)
  [[ -z $stray ]] || fail "unexpected C-library pieces: $(echo $stray)"
  ! grep -qi nosys "$map" || fail "the map mentions nosys"
}

check_flash_command() {
  local out
  out=$("$repo/scripts/flash.sh" --print "$elf")
  expect_eq "flash.sh --print" "$out" \
    "openocd -f interface/stlink.cfg -f target/stm32f3x.cfg -c \"program $elf verify reset exit\""
  # The command names OpenOCD's own scripts: OpenOCD must be there (the
  # test goal installs it) and find them on its search path.
  if ! command -v openocd >/dev/null; then
    fail "OpenOCD is not installed (scripts/setup.sh host installs it)"
  else
    for cfg in interface/stlink.cfg target/stm32f3x.cfg; do
      local found
      found=$(timeout 30 openocd -c "echo [find $cfg]; shutdown" 2>&1 | grep -m1 "/$cfg\$" || true)
      [[ -n $found && -f $found ]] || fail "OpenOCD has no $cfg"
    done
  fi
  local err rc=0
  err=$("$repo/scripts/flash.sh" --print "$dir/no-such-image.elf" 2>&1 >/dev/null) || rc=$?
  expect_eq "flash.sh exit for a missing image" "$rc" "1"
  expect_eq "flash.sh error lines" "$(grep -c . <<<"$err")" "1"
}

# gdb-multiarch on an image without a target: each command's output.
gdb_batch() {  # image command...
  local image=$1 args=()
  shift
  for c in "$@"; do args+=(-ex "$c"); done
  gdb-multiarch -q -nx -batch -iex 'set debuginfod enabled off' "${args[@]}" "$image" 2>&1
}

check_debug_info() {
  local names
  names=$($READELF -SW "$elf" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
  for s in .debug_info .debug_line .debug_frame .debug_macro; do
    grep -qx -- "$s" <<<"$names" || fail "no $s section"
  done
  # The record by name, its type and layout, the driver's lines, and the
  # driver constants the gdb commands read.
  local out
  out=$(gdb_batch "$elf" 'p sizeof(ICM20649_Module)' 'p &((Korvex_ICM20649 *)0)->VALID_FIFO_TEMP' \
        'ptype ICM20649_Module' 'p/d STOP_ON_FULL_FIFO_SNAPSHOT' "p '(anonymous namespace)::kRateBaseHz'" \
        'info line KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP')
  grep -qx '\$1 = 12404' <<<"$out" || fail "sizeof(ICM20649_Module) is not 12404"
  grep -qE '^\$2 = \(float \(\*\)\[293\]\) 0x2be0$' <<<"$out" || fail "VALID_FIFO_TEMP not at offset 11232"
  grep -qx 'type = struct ICM20649 {' <<<"$out" || fail "ptype does not show struct ICM20649"
  grep -qx '    ICM20649_Accel_Scale_Factor ACCEL_SCALE_FACTOR;' <<<"$out" || fail "ptype lacks ACCEL_SCALE_FACTOR"
  grep -qx '    float VALID_FIFO_TEMP\[293\];' <<<"$out" || fail "ptype lacks VALID_FIFO_TEMP[293]"
  grep -qx '\$3 = 31' <<<"$out" || fail "enumerator STOP_ON_FULL_FIFO_SNAPSHOT unknown"
  grep -qx '\$4 = 1125' <<<"$out" || fail "the driver's rate base kRateBaseHz is not readable"
  grep -qE '^Line [0-9]+ of ".*Core/Src/Korvex_ICM20649\.cpp"' <<<"$out" || fail "no line information for the driver"
  if ((failures > 0)); then echo "gdb said:"; echo "$out"; fi
}

# The same sources built again without debug information: the flash image
# and the size report must be the same bytes. The reference must lack the
# record's type, or the comparison would prove nothing.
check_debug_info_flash_unchanged() {
  [[ -n $scratch ]] || { echo "FAIL: no scratch directory given"; exit 1; }
  ref=$scratch/no-debug-info.$$
  rm -rf "$ref" && mkdir -p "$ref"
  trap 'rm -rf "$ref"' EXIT
  if ! (cd "$repo" && cmake --preset target -B "$ref" -DKX_DEBUG_INFO=OFF >"$ref/build.log" 2>&1 &&
        cmake --build "$ref" >>"$ref/build.log" 2>&1); then
    cat "$ref/build.log"
    fail "the image without debug information did not build"
    return
  fi
  local image
  image=$(basename "${elf%.elf}")
  grep -q 'no debug info' <<<"$(gdb_batch "$ref/$image.elf" 'ptype ICM20649_Module')" ||
    fail "the reference image carries the record's type: KX_DEBUG_INFO=OFF had no effect"
  grep -qx 'type = struct ICM20649 {' <<<"$(gdb_batch "$elf" 'ptype ICM20649_Module')" ||
    fail "the image under test carries no debug information for the record"
  for suffix in bin hex size.txt; do
    cmp -s "$ref/$image.$suffix" "$dir/$image.$suffix" || fail "$image.$suffix differs with and without debug information"
  done
  # The .bin holds the allocated sections' bytes; their names, types,
  # addresses and sizes (the .bss, heap and stack have no bytes) match too.
  expect_eq "allocated sections" "$(sections "$ref/$image.elf")" "$(sections)"
}

case $check in
  vector_table) check_vector_table ;;
  memory_reservations) check_memory_reservations ;;
  ram_layout) check_ram_layout ;;
  modules) check_modules ;;
  no_stray_libc) check_no_stray_libc ;;
  flash_command) check_flash_command ;;
  debug_info) check_debug_info ;;
  debug_info_flash_unchanged) check_debug_info_flash_unchanged ;;
  *) echo "unknown check '$check'"; exit 2 ;;
esac

if ((failures > 0)); then
  echo "$check: $failures failure(s)"
  exit 1
fi
echo "$check: ok"
