# How the program's code is laid out, so that a start touches (and keeps
# resident) as little of it as it can.
#
# Every function and every datum gets a section of its own, so that the
# linker can drop what nothing references (--gc-sections, on the shipped
# programs only: see veltrix_program_layout()).
add_compile_options(-ffunction-sections -fdata-sections)

# A build that records which of the program's functions a start runs, and in
# what order (scripts/record-startup-order.py makes one in build-order/).
option(VELTRIX_RECORD_STARTUP_ORDER "Build the program to record the functions a start runs" OFF)

# veltrix_program_layout(<target>): the link options of a shipped program.
#   --gc-sections             drops the functions and data nothing references.
#   -z pack-relative-relocs   the program's ~4,000 relative relocations as a
#                             compact DT_RELR table (glibc 2.36): 100 KiB less
#                             to read at every start.
function(veltrix_program_layout target)
  target_link_options(${target} PRIVATE "LINKER:--gc-sections" "LINKER:-z,pack-relative-relocs")
endfunction()

# Libraries that WebKit loads whose own relocations name their own symbols
# tens of thousands of times (libflite_cmu_time_awb alone some 31,000: the
# tables of a speech voice). The dynamic linker looks each name up along the
# program's whole list of libraries, in order, and these come some 150 deep
# in it: 40% of its instructions at every start. Named first by the program,
# they are found at once. None of them defines a name that another loaded
# library defines (the test unit_program_load_order checks it), so every
# symbol still resolves to the same library. Only those that WebKit loads
# anyway are named, so that none is loaded for this alone.
set(veltrix_first_libraries libflite_cmu_time_awb.so.1 libepoxy.so.0 libsqlite3.so.0 libyuv.so.0)
set(VELTRIX_FIRST_LIBRARIES)
list(GET WEBKIT_LINK_LIBRARIES 0 veltrix_webkit_library)
execute_process(COMMAND ldd ${veltrix_webkit_library} OUTPUT_VARIABLE veltrix_webkit_closure
                RESULT_VARIABLE veltrix_ldd_result ERROR_QUIET)
foreach(library IN LISTS veltrix_first_libraries)
  string(REPLACE "." "\\." pattern "${library}")
  if(veltrix_ldd_result EQUAL 0 AND veltrix_webkit_closure MATCHES "[\t ]${pattern} =>")
    list(APPEND VELTRIX_FIRST_LIBRARIES ${library})
  endif()
endforeach()

# veltrix_record_startup_order(<targets>...): with VELTRIX_RECORD_STARTUP_ORDER,
# the code of these targets calls the recorder (scripts/startup-order/recorder.c)
# on entry to each function.
function(veltrix_record_startup_order)
  if(NOT VELTRIX_RECORD_STARTUP_ORDER)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -finstrument-functions)
  endforeach()
  target_sources(release PRIVATE ${CMAKE_SOURCE_DIR}/scripts/startup-order/recorder.c)
endfunction()
