# Holds the event names of the back end (the constants of src/events/events.h)
# to the one list of events (src/events/events.json), from which the front
# end's event names and payload types are generated:
#
#   cmake -DSOURCE_DIR=. -P cmake/CheckEvents.cmake
#
# Fails naming each event that is in one and not the other, and each entry of
# the list whose key is not the camelCase form of the constant's name.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<source> -P CheckEvents.cmake")
endif()
if(NOT LIST)
  set(LIST ${SOURCE_DIR}/src/events/events.json)
endif()
set(HEADER ${SOURCE_DIR}/src/events/events.h)

file(READ ${LIST} text)
string(JSON count ERROR_VARIABLE error LENGTH "${text}" events)
if(error)
  message(FATAL_ERROR "${LIST}: no \"events\" list: ${error}")
endif()
set(listed "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name ERROR_VARIABLE error GET "${text}" events ${i} name)
  string(JSON key ERROR_VARIABLE key_error GET "${text}" events ${i} key)
  string(JSON payload ERROR_VARIABLE payload_error GET "${text}" events ${i} payload)
  if(error OR key_error OR payload_error)
    message(FATAL_ERROR "${LIST}: event ${i} needs \"name\", \"key\" and \"payload\"")
  endif()
  list(APPEND listed "${key}=${name}")
endforeach()

# kStorageChanged = "vellox://storage-changed" is listed as
# storageChanged=vellox://storage-changed.
file(STRINGS ${HEADER} lines REGEX "^inline constexpr std::string_view k[A-Za-z0-9]+ = \"vellox://")
set(declared "")
foreach(line ${lines})
  if(NOT line MATCHES "std::string_view k([A-Z])([A-Za-z0-9]*) = \"([^\"]+)\";")
    message(FATAL_ERROR "${HEADER}: cannot read \"${line}\"")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" first)
  list(APPEND declared "${first}${CMAKE_MATCH_2}=${CMAKE_MATCH_3}")
endforeach()

set(faults "")
foreach(entry ${listed})
  if(NOT entry IN_LIST declared)
    string(APPEND faults "\n  ${entry}: in ${LIST}, not declared in ${HEADER}")
  endif()
endforeach()
foreach(entry ${declared})
  if(NOT entry IN_LIST listed)
    string(APPEND faults "\n  ${entry}: declared in ${HEADER}, not in ${LIST}")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "the event names differ:${faults}")
endif()
list(LENGTH listed n)
message(STATUS "${n} events, the same in both")
