# Writes the size report of the firmware image: arm-none-eabi-size -A of the
# ELF's allocated sections (what the chip holds: flash and RAM), then -B of
# the ELF and of the relocatable modules. Debug information and the other
# sections the chip never sees are left out, so the report reads the same with
# and without -g; files are named relative to the image's directory, so two
# builds of the same sources give the same report wherever they are built.
# Called as: cmake -DSIZE=... -DREADELF=... -DELF=... -DMODULES=a.o;b.o -DOUT=... -P size_report.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SIZE READELF ELF MODULES OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "size_report: ${var} not given")
  endif()
endforeach()
get_filename_component(dir ${ELF} DIRECTORY)
get_filename_component(elf_name ${ELF} NAME)
set(module_names)
foreach(module ${MODULES})
  get_filename_component(module_dir ${module} DIRECTORY)
  get_filename_component(module_name ${module} NAME)
  if(NOT module_dir STREQUAL dir)
    message(FATAL_ERROR "size_report: ${module} is not next to ${ELF}")
  endif()
  list(APPEND module_names ${module_name})
endforeach()

execute_process(COMMAND ${READELF} -SW ${elf_name} WORKING_DIRECTORY ${dir}
                OUTPUT_VARIABLE headers RESULT_VARIABLE rc0)
execute_process(COMMAND ${SIZE} -A ${elf_name} WORKING_DIRECTORY ${dir}
                OUTPUT_VARIABLE sections RESULT_VARIABLE rc1)
execute_process(COMMAND ${SIZE} -B ${elf_name} ${module_names} WORKING_DIRECTORY ${dir}
                OUTPUT_VARIABLE totals RESULT_VARIABLE rc2)
if(NOT rc0 EQUAL 0 OR NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "size_report: ${READELF} or ${SIZE} failed")
endif()

# Section headers: "[Nr] Name Type Addr Off Size ES Flg Lk Inf Al"; A in Flg
# marks an allocated section. (The brackets go first: a CMake list keeps
# whatever stands between [ and ] in one element.)
set(allocated)
string(REGEX REPLACE "[][]" "|" headers "${headers}")
string(REPLACE "\n" ";" header_lines "${headers}")
foreach(line ${header_lines})
  if(line MATCHES "^ *\\| *[0-9]+\\| +([^ ]+) +[A-Z_0-9]+ +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +([A-Za-z]*) *[0-9]+ +[0-9]+ +[0-9]+$")
    set(name ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_2 MATCHES "A")
      list(APPEND allocated ${name})
    endif()
  endif()
endforeach()
if(NOT allocated)
  message(FATAL_ERROR "size_report: no allocated sections found in ${ELF}")
endif()

# size -A: a title, a column header, one "name size addr" line per section,
# then "Total". The allocated sections are laid out again in columns of their
# own width (size -A sizes its columns to every section, debug ones included).
set(names)
set(total 0)
set(name_width 7)  # "section"
set(size_width 4)  # "size"
set(addr_width 4)  # "addr"
string(REPLACE "\n" ";" size_lines "${sections}")
foreach(line ${size_lines})
  if(line MATCHES "^([^ ]+) +([0-9]+) +([0-9]+)$" AND CMAKE_MATCH_1 IN_LIST allocated)
    set(name ${CMAKE_MATCH_1})
    list(APPEND names ${name})
    set(size_${name} ${CMAKE_MATCH_2})
    set(addr_${name} ${CMAKE_MATCH_3})
    math(EXPR total "${total} + ${CMAKE_MATCH_2}")
    foreach(column name size addr)
      string(LENGTH "${${column}_${name}}" n)
      if(column STREQUAL "name")
        string(LENGTH "${name}" n)
      endif()
      if(n GREATER ${column}_width)
        set(${column}_width ${n})
      endif()
    endforeach()
  endif()
endforeach()
string(LENGTH "${total}" n)
if(n GREATER size_width)
  set(size_width ${n})
endif()

function(pad out text width right)
  string(LENGTH "${text}" n)
  math(EXPR fill "${width} - ${n}")
  string(REPEAT " " ${fill} spaces)
  if(right)
    set(${out} "${spaces}${text}" PARENT_SCOPE)
  else()
    set(${out} "${text}${spaces}" PARENT_SCOPE)
  endif()
endfunction()
function(row out name size addr)
  pad(n "${name}" ${name_width} OFF)
  pad(s "${size}" ${size_width} ON)
  pad(a "${addr}" ${addr_width} ON)
  string(REGEX REPLACE " +$" "" line "${n}   ${s}   ${a}")
  set(${out} "${line}\n" PARENT_SCOPE)
endfunction()

set(report "${elf_name}  :\n")
row(line section size addr)
string(APPEND report "${line}")
foreach(name ${names})
  row(line ${name} ${size_${name}} ${addr_${name}})
  string(APPEND report "${line}")
endforeach()
row(line Total ${total} "")
string(APPEND report "${line}")
file(WRITE ${OUT} "${report}\n\n${totals}")
