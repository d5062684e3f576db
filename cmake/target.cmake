# Cross build of the firmware image for the STM32F303xC.
#
# Outputs, all in the build directory's root:
#   korvex_icm20649.o, main.o, startup.o   relocatable modules (ld -r)
#   Korvex_ICM20649_STM32F303_V1.elf/.bin/.hex/.map
#   Korvex_ICM20649_STM32F303_V1.size.txt  size of the image and the modules
# Every source of ours is compiled with -fstack-usage and -fcallgraph-info=su;
# the .su and .ci files sit next to the objects under CMakeFiles/, where the
# worst-case stack analysis (Tools/stack_usage) reads them.
#
# The image carries full debug information (-g3: types, lines, call frames and
# macros) so that gdb reads the module record by name on the virtual board and
# on a real board alike. Debug sections are not allocated: the .bin and .hex,
# which objcopy takes from allocated sections only, and the size report are the
# same with KX_DEBUG_INFO off, and the image checks build it both ways to show it.

set(KX_IMAGE Korvex_ICM20649_STM32F303_V1)
set(KX_OUT ${CMAKE_BINARY_DIR})
set(KX_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/Startup/stm32f303xc.ld)
set(KX_DRIVER_SOURCE ${CMAKE_SOURCE_DIR}/Core/Src/Korvex_ICM20649.cpp)
option(KX_DEBUG_INFO "Compile the firmware with full debug information (-g3)" ON)

# Include paths and code-generation options shared by all firmware code.
add_library(kx_target_options INTERFACE)
target_include_directories(kx_target_options INTERFACE
  ${CMAKE_SOURCE_DIR}/Platform/Inc
  ${CMAKE_SOURCE_DIR}/Platform/Target
  ${CMAKE_SOURCE_DIR}/Core/Inc)
target_compile_options(kx_target_options INTERFACE
  -fstack-usage
  -fcallgraph-info=su
  -fno-unwind-tables -fno-asynchronous-unwind-tables)
if(KX_DEBUG_INFO)
  target_compile_options(kx_target_options INTERFACE -g3)
else()
  target_compile_options(kx_target_options INTERFACE -g0)
endif()

# Board support and the chip's platform layer.
add_library(kx_board_target STATIC
  Core/Src/gpio.cpp
  Core/Src/spi.cpp
  Core/Src/stm32f3xx_hal_msp.cpp
  Core/Src/stm32f3xx_it.cpp
  Core/Src/system_stm32f3xx.cpp
  Platform/Target/hal_core.cpp
  Platform/Target/hal_gpio.cpp
  Platform/Target/hal_rcc.cpp
  Platform/Target/hal_spi.cpp
  Platform/Target/heap.cpp)
target_link_libraries(kx_board_target PUBLIC kx_target_options)
kx_warnings(kx_board_target)

# One relocatable module from one source: compiled, then merged with ld -r.
function(kx_relocatable_module name source)
  add_library(${name}_obj OBJECT ${source})
  target_link_libraries(${name}_obj PRIVATE kx_target_options)
  kx_warnings(${name}_obj)
  add_custom_command(
    OUTPUT ${KX_OUT}/${name}.o
    COMMAND ${CMAKE_LINKER} -r -o ${KX_OUT}/${name}.o $<TARGET_OBJECTS:${name}_obj>
    DEPENDS $<TARGET_OBJECTS:${name}_obj>
    COMMENT "Relocatable module ${name}.o"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name}_module ALL DEPENDS ${KX_OUT}/${name}.o)
  set_source_files_properties(${KX_OUT}/${name}.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
endfunction()

kx_relocatable_module(main Core/Src/main.cpp)
kx_relocatable_module(startup Startup/startup_stm32f303xc.cpp)

if(NOT EXISTS ${KX_DRIVER_SOURCE})
  message(STATUS "Core/Src/Korvex_ICM20649.cpp is not there yet: building the modules and the "
                 "board library, not the image")
  return()
endif()
kx_relocatable_module(korvex_icm20649 ${KX_DRIVER_SOURCE})

set(KX_MODULES ${KX_OUT}/korvex_icm20649.o ${KX_OUT}/main.o ${KX_OUT}/startup.o)
add_executable(${KX_IMAGE} ${KX_MODULES})
set_target_properties(${KX_IMAGE} PROPERTIES
  LINKER_LANGUAGE CXX
  SUFFIX .elf
  RUNTIME_OUTPUT_DIRECTORY ${KX_OUT}
  LINK_DEPENDS ${KX_LINKER_SCRIPT})
add_dependencies(${KX_IMAGE} korvex_icm20649_module main_module startup_module)
# The whole library: its exception handlers must replace the startup
# module's weak ones, and an archive member is never pulled in just to
# override a weak definition. --gc-sections drops what stays unused.
set(CMAKE_CXX_LINK_LIBRARY_USING_WHOLE_ARCHIVE
    "LINKER:--whole-archive" "<LINK_ITEM>" "LINKER:--no-whole-archive")
set(CMAKE_CXX_LINK_LIBRARY_USING_WHOLE_ARCHIVE_SUPPORTED TRUE)
target_link_libraries(${KX_IMAGE} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kx_board_target>")
target_link_options(${KX_IMAGE} PRIVATE
  -T${KX_LINKER_SCRIPT}
  -Wl,-Map=${KX_OUT}/${KX_IMAGE}.map
  -Wl,--cref
  -Wl,--print-memory-usage
  -Wl,--fatal-warnings)

# A test-only image from the same sources whose loop reads the data registers
# (KX_LOOP_FROM_REGISTER in main.cpp): the board tests run the register path
# with it. The shipped image and its modules are not touched by it.
add_library(main_register_path_obj OBJECT Core/Src/main.cpp)
target_link_libraries(main_register_path_obj PRIVATE kx_target_options)
target_compile_definitions(main_register_path_obj PRIVATE KX_LOOP_FROM_REGISTER)
kx_warnings(main_register_path_obj)
add_executable(Korvex_ICM20649_register_path
  $<TARGET_OBJECTS:main_register_path_obj> ${KX_OUT}/korvex_icm20649.o ${KX_OUT}/startup.o)
set_target_properties(Korvex_ICM20649_register_path PROPERTIES
  LINKER_LANGUAGE CXX
  SUFFIX .elf
  RUNTIME_OUTPUT_DIRECTORY ${KX_OUT}/test-images
  LINK_DEPENDS ${KX_LINKER_SCRIPT})
add_dependencies(Korvex_ICM20649_register_path korvex_icm20649_module startup_module)
target_link_libraries(Korvex_ICM20649_register_path PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kx_board_target>")
target_link_options(Korvex_ICM20649_register_path PRIVATE -T${KX_LINKER_SCRIPT} -Wl,--fatal-warnings)

add_custom_command(TARGET ${KX_IMAGE} POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${KX_IMAGE}> ${KX_OUT}/${KX_IMAGE}.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${KX_IMAGE}> ${KX_OUT}/${KX_IMAGE}.hex
  COMMAND ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DREADELF=${CMAKE_READELF} -DELF=$<TARGET_FILE:${KX_IMAGE}>
          "-DMODULES=${KX_MODULES}" -DOUT=${KX_OUT}/${KX_IMAGE}.size.txt
          -P ${CMAKE_SOURCE_DIR}/cmake/size_report.cmake
  BYPRODUCTS ${KX_OUT}/${KX_IMAGE}.bin ${KX_OUT}/${KX_IMAGE}.hex ${KX_OUT}/${KX_IMAGE}.size.txt
  VERBATIM)
