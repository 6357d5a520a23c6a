# Writes the C++ form of the command manifest:
#
#   cmake -DMANIFEST=src/commands/manifest.json -DOUTPUT=<file.cpp> -P cmake/GenerateCommandManifest.cmake
#
# A manifest that is not what the format below allows stops the build here,
# naming the entry.
#
# The manifest: {"commands": [{"name", "kind", "writes"?, "windows", "args", "result", "doc"?}, ...]}
#   kind     "sync", "async_whole" or "async_resolver"
#   writes   true for a command that writes into the storage folder; absent
#            (or false) for any other
#   windows  labels or patterns of the windows that may call it ("main", "sticky-*")
#   args     the named arguments in the order the command reads them, each
#            "key: type" with its type in the front end; or "bytes" for a raw
#            byte body
#   result   the type of the answer in the front end ("void" for none)

cmake_minimum_required(VERSION 3.25)

if(NOT MANIFEST OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=<manifest.json> -DOUTPUT=<file.cpp> -P GenerateCommandManifest.cmake")
endif()

file(READ ${MANIFEST} text)

function(fail what)
  message(FATAL_ERROR "${MANIFEST}: ${what}")
endfunction()

# A C++ string literal of a JSON text value (the manifest holds plain ASCII names and types).
function(quoted value out)
  if(value MATCHES "[\"\\\\]")
    fail("unexpected character in \"${value}\"")
  endif()
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

string(JSON count ERROR_VARIABLE error LENGTH "${text}" commands)
if(error)
  fail("no \"commands\" list: ${error}")
endif()

set(entries "")
set(names "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name ERROR_VARIABLE error GET "${text}" commands ${i} name)
  if(error OR NOT name MATCHES "^[a-z][a-z0-9_]*$")
    fail("command ${i} has no snake_case \"name\"")
  endif()
  if(name IN_LIST names)
    fail("${name} is listed twice")
  endif()
  list(APPEND names ${name})

  string(JSON kind ERROR_VARIABLE error GET "${text}" commands ${i} kind)
  if(NOT kind MATCHES "^(sync|async_whole|async_resolver)$")
    fail("${name}: \"kind\" must be sync, async_whole or async_resolver")
  endif()

  string(JSON writes_type ERROR_VARIABLE error TYPE "${text}" commands ${i} writes)
  if(error)
    set(writes false)
  elseif(writes_type STREQUAL "BOOLEAN")
    string(JSON writes GET "${text}" commands ${i} writes)
    if(writes)
      set(writes true)
    else()
      set(writes false)
    endif()
  else()
    fail("${name}: \"writes\" must be true or false")
  endif()

  string(JSON window_count ERROR_VARIABLE error LENGTH "${text}" commands ${i} windows)
  if(error OR window_count EQUAL 0)
    fail("${name}: \"windows\" must list at least one window")
  endif()
  set(windows "")
  math(EXPR last_window "${window_count} - 1")
  foreach(w RANGE ${last_window})
    string(JSON window GET "${text}" commands ${i} windows ${w})
    if(NOT window MATCHES "^[a-z][a-z0-9*-]*$")
      fail("${name}: \"${window}\" is not a window label or pattern")
    endif()
    quoted("${window}" q)
    list(APPEND windows ${q})
  endforeach()
  string(JOIN ", " windows_text ${windows})

  string(JSON args_type ERROR_VARIABLE error TYPE "${text}" commands ${i} args)
  set(raw_body false)
  set(arguments "")
  if(args_type STREQUAL "STRING")
    string(JSON args GET "${text}" commands ${i} args)
    if(NOT args STREQUAL "bytes")
      fail("${name}: \"args\" is a list of named arguments or \"bytes\"")
    endif()
    set(raw_body true)
  elseif(args_type STREQUAL "ARRAY")
    string(JSON arg_count LENGTH "${text}" commands ${i} args)
    if(arg_count GREATER 0)
      math(EXPR last_arg "${arg_count} - 1")
      foreach(a RANGE ${last_arg})
        string(JSON arg GET "${text}" commands ${i} args ${a})
        if(NOT arg MATCHES "^([a-z][A-Za-z0-9]*): (.+)$")
          fail("${name}: argument \"${arg}\" is not \"camelCaseKey: type\"")
        endif()
        quoted("${CMAKE_MATCH_1}" qk)
        quoted("${CMAKE_MATCH_2}" qt)
        list(APPEND arguments "{${qk}, ${qt}}")
      endforeach()
    endif()
  else()
    fail("${name}: \"args\" is missing")
  endif()
  string(JOIN ", " arguments_text ${arguments})

  string(JSON result ERROR_VARIABLE error GET "${text}" commands ${i} result)
  if(error OR result STREQUAL "")
    fail("${name}: \"result\" is missing")
  endif()
  quoted("${result}" qresult)

  string(APPEND entries
    "      {\"${name}\", \"${kind}\", ${writes}, {${windows_text}}, {${arguments_text}}, ${raw_body}, ${qresult}},\n")
endforeach()

set(content "// Generated from src/commands/manifest.json by cmake/GenerateCommandManifest.cmake.
#include \"host/command_manifest.h\"

namespace vellox::host {

const std::vector<ManifestCommand>& command_manifest() {
  static const std::vector<ManifestCommand> commands = {
${entries}  };
  return commands;
}

const ManifestCommand* find_manifest_command(std::string_view name) {
  for (const auto& command : command_manifest())
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace vellox::host
")

# Written only when it changes, so that an edit of the manifest that changes
# nothing here rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
