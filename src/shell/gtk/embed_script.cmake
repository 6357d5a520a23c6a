# Turns a script file into a header with one raw string constant.
#   cmake -DINPUT=<file.js> -DOUTPUT=<file.h> -DNAME=<constant> -P embed_script.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")VELLOXJS\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}. Do not edit.\n#pragma once\n\n"
  "inline constexpr char ${NAME}[] = R\"VELLOXJS(${content})VELLOXJS\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
