# Turns one file into a C++ source that holds its bytes.
#
#   cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DSYMBOL=<name> -P embed_file.cmake
#
# The source defines, in namespace tarnwell::docs::embedded,
#   extern const unsigned char <SYMBOL>[];       // the bytes, then one 0 byte
#   extern const std::size_t <SYMBOL>_size;      // the number of bytes of the file
# The bytes are written as hexadecimal numbers, so any content (quotes, backslashes,
# semicolons, non-ASCII text) is carried over unchanged. The output is replaced only
# when it changes, so an unchanged document does not cause a recompile.

foreach(var INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)

set(source "// Generated at build time from ${name}; do not edit.
#include <cstddef>

namespace tarnwell::docs::embedded {

extern const unsigned char ${SYMBOL}[] = {
    ${bytes}0x00};
extern const std::size_t ${SYMBOL}_size = ${size};

}  // namespace tarnwell::docs::embedded
")

file(WRITE "${OUTPUT}.tmp" "${source}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
