# Writes a C++ source that holds text files as byte arrays, each behind a
# std::string_view of the given name in namespace veltrix. Run at build time:
#   cmake -DOUTPUT=<file.cpp> -DHEADER=<include> -DTEXTS=<name>=<file>|... -P embed_texts.cmake
# The files are read as bytes (file(READ ... HEX)), so any character they hold
# arrives unchanged and no delimiter can end a literal early.
if(NOT OUTPUT OR NOT HEADER OR NOT TEXTS)
  message(FATAL_ERROR "embed_texts.cmake needs OUTPUT, HEADER and TEXTS")
endif()
string(REPLACE "|" ";" TEXTS "${TEXTS}")
set(body "// Made by cmake/embed_texts.cmake from the files named below; do not edit.\n")
string(APPEND body "#include \"${HEADER}\"\n\nnamespace veltrix {\nnamespace {\n\n")
set(views "")
foreach(entry IN LISTS TEXTS)
  string(FIND "${entry}" "=" at)
  string(SUBSTRING "${entry}" 0 ${at} name)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${entry}" ${from} -1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # A string literal of \x escapes, 32 bytes a line: each escape ends where
  # the next begins, and any byte (a UTF-8 one too) arrives as it is.
  set(lines "")
  set(at 0)
  while(at LESS digits)
    string(SUBSTRING "${hex}" ${at} 64 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
    string(APPEND lines "    \"${chunk}\"\n")
    math(EXPR at "${at} + 64")
  endwhile()
  get_filename_component(shown "${file}" NAME)
  string(APPEND body "// ${shown}\nconstexpr char ${name}Bytes[] =\n${lines}    \"\";\n\n")
  string(APPEND views "extern const std::string_view ${name}{${name}Bytes, ${size}};\n")
endforeach()
string(APPEND body "}  // namespace\n\n${views}\n}  // namespace veltrix\n")
# Written only when it changed, so that a build without changes compiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${body}")
