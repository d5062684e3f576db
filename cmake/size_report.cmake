# Writes the size report of the firmware image: arm-none-eabi-size -A of the
# ELF (every section), then -B of the ELF and of the relocatable modules.
# Called as: cmake -DSIZE=... -DELF=... -DMODULES=a.o;b.o -DOUT=... -P size_report.cmake
foreach(var SIZE ELF MODULES OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "size_report: ${var} not given")
  endif()
endforeach()
execute_process(COMMAND ${SIZE} -A ${ELF} OUTPUT_VARIABLE sections RESULT_VARIABLE rc1)
execute_process(COMMAND ${SIZE} -B ${ELF} ${MODULES} OUTPUT_VARIABLE totals RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "size_report: ${SIZE} failed")
endif()
file(WRITE ${OUT} "${sections}\n${totals}")
