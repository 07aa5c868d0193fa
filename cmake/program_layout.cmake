# How the program's code is laid out, so that a start touches (and keeps
# resident) as little of it as it can.
#
# Every function and every datum gets a section of its own, so that the
# linker can drop what nothing references (--gc-sections, on the shipped
# programs only: see veltrix_program_layout()).
add_compile_options(-ffunction-sections -fdata-sections)

# veltrix_program_layout(<target>): the link options of a shipped program.
#   --gc-sections             drops the functions and data nothing references.
#   -z pack-relative-relocs   the program's ~4,000 relative relocations as a
#                             compact DT_RELR table (glibc 2.36): 100 KiB less
#                             to read at every start.
#   -Map=<target>.map         where each function went (the sections of
#                             scripts/record-startup-order.py come from it).
#   [STARTUP_ORDER <list>]    the sections of the functions a start runs, one
#                             a line (scripts/record-startup-order.py), placed
#                             together ahead of the rest of the code. A name the
#                             program no longer has matches nothing; a function
#                             missing from the list stays where it was: a stale
#                             list only costs pages, never correctness.
function(veltrix_program_layout target)
  cmake_parse_arguments(L "" "STARTUP_ORDER" "" ${ARGN})
  target_link_options(${target} PRIVATE "LINKER:--gc-sections" "LINKER:-z,pack-relative-relocs"
                      "LINKER:-Map=${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  if(NOT L_STARTUP_ORDER)
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${L_STARTUP_ORDER})
  file(STRINGS ${L_STARTUP_ORDER} sections REGEX "^\\.text\\.[A-Za-z0-9_.$]+$")
  # The static initialisers and main() (GCC's .text.startup) run at every
  # start, whatever the list says.
  set(script "SECTIONS\n{\n  .text.startup_order :\n  {\n    *(.text.startup .text.startup.*)\n")
  foreach(section IN LISTS sections)
    string(APPEND script "    *(${section})\n")
  endforeach()
  string(APPEND script "  }\n}\nINSERT BEFORE .text;\n")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}-startup-order.ld)
  file(CONFIGURE OUTPUT ${output} CONTENT "${script}" @ONLY)
  target_link_options(${target} PRIVATE "LINKER:-T,${output}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${output})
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
