# Joins the starter (0x08000000) and the firmware image (0x08004000) into one programming
# image: board.hex, and board.bin from 0x08000000 with the gap between them 0xFF-filled.
# cmake -DOBJCOPY=<objcopy> -DSTARTER=<elf> -DFIRMWARE=<elf> -DOUT_DIR=<dir> -P board_image.cmake
foreach(var OBJCOPY STARTER FIRMWARE OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "board_image.cmake: ${var} not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "board_image.cmake: '${ARGN}' failed: ${err}")
  endif()
endfunction()

# Intel hex records of one ELF without the end-of-file record; the start address record
# (type 05) only from the starter, whose reset the board runs.
function(hex_records out elf keep_start)
  get_filename_component(name ${elf} NAME_WE)
  set(hex ${OUT_DIR}/${name}.board-part.hex)
  run(${OBJCOPY} -O ihex ${elf} ${hex})
  file(READ ${hex} text)  # not file(STRINGS): that would decode the hex into binary
  string(REPLACE "\n" ";" records "${text}")
  file(REMOVE ${hex})
  set(kept "")
  foreach(record IN LISTS records)
    string(STRIP "${record}" record)
    string(LENGTH "${record}" length)
    if(length LESS 11)  # ":LLAAAATTCC" at the least
      continue()
    endif()
    string(SUBSTRING "${record}" 7 2 type)
    if(type STREQUAL "01" OR (type STREQUAL "05" AND NOT keep_start))
      continue()
    endif()
    string(APPEND kept "${record}\n")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

hex_records(starter_hex ${STARTER} TRUE)
hex_records(firmware_hex ${FIRMWARE} FALSE)
file(WRITE ${OUT_DIR}/board.hex "${starter_hex}${firmware_hex}:00000001FF\n")
run(${OBJCOPY} -I ihex -O binary --gap-fill 0xFF ${OUT_DIR}/board.hex ${OUT_DIR}/board.bin)

# The firmware must start exactly 16 KiB in.
run(${OBJCOPY} -O binary ${FIRMWARE} ${OUT_DIR}/board-part-firmware.bin)
file(SIZE ${OUT_DIR}/board-part-firmware.bin firmware_size)
file(REMOVE ${OUT_DIR}/board-part-firmware.bin)
file(SIZE ${OUT_DIR}/board.bin board_size)
math(EXPR expected "16384 + ${firmware_size}")
if(NOT board_size EQUAL expected)
  message(FATAL_ERROR "board_image.cmake: board.bin is ${board_size} bytes, expected ${expected}"
                      " (16 KiB starter area + ${firmware_size} B firmware)")
endif()
