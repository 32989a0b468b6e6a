# The firmware image: start-up, handlers and set-up hooks linked with the test logic and
# the driver layer to run from 0x08004000; ELF, map, binary and hex at the top of the tree.
set(image_ld ${CMAKE_CURRENT_LIST_DIR}/firmware.ld)

add_executable(firmware
    ${CMAKE_CURRENT_LIST_DIR}/Startup/startup_stm32f030c8tx.s
    ${CMAKE_CURRENT_LIST_DIR}/Src/stm32f0xx_it.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Src/stm32f0xx_hal_msp.cpp)
target_link_libraries(firmware PRIVATE firmware_core drivers)
set_target_properties(firmware PROPERTIES
    OUTPUT_NAME firmware
    SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${image_ld}
    INTERPROCEDURAL_OPTIMIZATION ON)
# Our own Reset_Handler replaces the C runtime start files.
target_link_options(firmware PRIVATE -nostartfiles -T${image_ld} -Wl,-Map=${CMAKE_BINARY_DIR}/firmware.map)
add_custom_command(TARGET firmware POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:firmware> ${CMAKE_BINARY_DIR}/firmware.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:firmware> ${CMAKE_BINARY_DIR}/firmware.hex
    COMMAND ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DELF=$<TARGET_FILE:firmware>
            -DFLASH_START=0x08004000 -DFLASH_SIZE=49152 -DRAM_START=0x200000C0 -DRAM_SIZE=8000
            -P ${CMAKE_CURRENT_LIST_DIR}/../Starter/tools/size_line.cmake
    BYPRODUCTS ${CMAKE_BINARY_DIR}/firmware.bin ${CMAKE_BINARY_DIR}/firmware.hex
               ${CMAKE_BINARY_DIR}/firmware.map
    VERBATIM)
