# Proof that an include of an area above fails to build:
#
#   cmake -DBUILD_DIR=<build> -P cmake/ProbeLayers.cmake
#
# builds two probe files as files of the storage area (tests/layering): one
# that includes a header of the platform below it, which must build, and one
# that includes a header of the commands above it, which must fail because
# that header cannot be found.

cmake_minimum_required(VERSION 3.25)

if(NOT BUILD_DIR)
  message(FATAL_ERROR "usage: cmake -DBUILD_DIR=<build> -P ProbeLayers.cmake")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target vellox_layering_downward
                RESULT_VARIABLE down OUTPUT_VARIABLE down_out ERROR_VARIABLE down_out)
if(NOT down EQUAL 0)
  message(FATAL_ERROR "an include of an area below does not build:\n${down_out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target vellox_layering_upward
                RESULT_VARIABLE up OUTPUT_VARIABLE up_out ERROR_VARIABLE up_out)
if(up EQUAL 0)
  message(FATAL_ERROR "an include of an area above built:\n${up_out}")
endif()
if(NOT up_out MATCHES "commands/table\\.h: No such file or directory")
  message(FATAL_ERROR "the upward include failed, but not for want of the header:\n${up_out}")
endif()
message("storage -> platform builds; storage -> commands fails: commands/table.h: No such file or directory")
