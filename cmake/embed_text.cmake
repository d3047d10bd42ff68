# Writes a header that holds the bytes of a source file as a constexpr character array, so a text
# that lives in a file of its own (the page script) is compiled in exactly as it stands.
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<C++ name> [-DNAMESPACE=<ns>] -P embed_text.cmake
# The header defines <NAME>Bytes (the bytes and a closing NUL) and <NAME> (a std::string_view of the
# bytes without it). Every byte is written as a character literal, so no byte of the file, a NUL,
# a quote or a carriage return included, can change how the header reads.
foreach(required INPUT OUTPUT NAME)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_text.cmake needs -D${required}=...")
  endif()
endforeach()
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE zelk)
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1', " bytes "${hex}")
string(REPEAT "'\\\\x[0-9a-f][0-9a-f]', " 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
string(REPLACE ", \n" ",\n" bytes "${bytes}")
cmake_path(GET INPUT FILENAME input_name)

set(text "// Generated at build time from ${input_name} by cmake/embed_text.cmake: edit that file instead.
#pragma once

#include <cstddef>
#include <string_view>

namespace ${NAMESPACE} {

inline constexpr char ${NAME}Bytes[${size} + 1] = {
    ${bytes}'\\0'};
inline constexpr std::string_view ${NAME}{${NAME}Bytes, ${size}};

}  // namespace ${NAMESPACE}
")
# Rewritten only when the text changes, so an unchanged input recompiles nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${text}" @ONLY)
