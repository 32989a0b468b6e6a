# chip_image(): links of the chip images, each ELF with its map at the top of the firmware
# build tree and followed by one size line.
set(chip_image_tools ${CMAKE_CURRENT_LIST_DIR})

# chip_image(<target> <linker script>): the executable <target> becomes <target>.elf, linked
# by the script (which alone states the memory layout) without the C runtime start files.
function(chip_image target linker_script)
  set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${target}
      SUFFIX .elf
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
      LINK_DEPENDS ${linker_script})
  set(map ${CMAKE_BINARY_DIR}/${target}.map)
  target_link_options(${target} PRIVATE -nostartfiles -T${linker_script} -Wl,-Map=${map})
  add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DELF=$<TARGET_FILE:${target}> -DMAP=${map}
              -P ${chip_image_tools}/size_line.cmake
      BYPRODUCTS ${map}
      VERBATIM)
endfunction()
