# The back end is cut into areas, one folder of src/ each, and each area is a
# library of its own that names the areas it may use.
#
#   vellox_area(<name> [DEPENDS <area>...] [LIBS <target>...] [PRIVATE_LIBS <target>...])
#
# builds src/<name>/*.cpp (found anew on every build, so adding a file to an
# area needs no edit here) into vellox_<name>. Its headers are reached as
# "<name>/x.h" through an include folder of its own that holds nothing but
# the area, so a source sees exactly the headers of its own area and of the
# areas it depends on, directly or through them: an include of any other
# area fails to compile with "No such file or directory".
#
# Every area named in DEPENDS must have been declared before, so the areas
# are declared from the bottom up and the graph between them cannot have a
# cycle. The area "base" is the files directly in src/ (the error record and
# Result), which every area uses.
#
# With VELLOX_SHARED_AREAS each area is a shared library (the sanitizer
# tree), else a static one. With VELLOX_PRECOMPILE_HEADERS every area
# reads the precompiled headers of the base area (VELLOX_PRECOMPILED).
#
# Each declaration is also written to <build>/areas/areas.txt ("name: deps"),
# which the layering test reads to check every include of the sources.

set(VELLOX_AREAS_DIR ${CMAKE_BINARY_DIR}/areas)
set_property(GLOBAL PROPERTY VELLOX_AREAS "")
file(WRITE ${VELLOX_AREAS_DIR}/areas.txt "")

# The area libraries' sources, and every other program of the back end
# compiled with their flags, read the headers precompiled for vellox_base.
function(vellox_precompiled_headers target)
  if(NOT VELLOX_PRECOMPILE_HEADERS)
    return()
  endif()
  # Position independent code (the shared areas) reads no header
  # precompiled for other code, nor other code one precompiled for it.
  get_target_property(type ${target} TYPE)
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  if(type STREQUAL "SHARED_LIBRARY" OR pic)
    set(pic ON)
  else()
    set(pic OFF)
  endif()
  if(target STREQUAL "vellox_base")
    target_precompile_headers(${target} PRIVATE ${VELLOX_PRECOMPILED})
  elseif((pic AND NOT VELLOX_SHARED_AREAS) OR (NOT pic AND VELLOX_SHARED_AREAS))
    return()
  else()
    target_precompile_headers(${target} REUSE_FROM vellox_base)
  endif()
endfunction()

function(vellox_area name)
  cmake_parse_arguments(PARSE_ARGV 1 AREA "" "" "DEPENDS;LIBS;PRIVATE_LIBS")
  get_property(declared GLOBAL PROPERTY VELLOX_AREAS)
  foreach(dep IN LISTS AREA_DEPENDS)
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "area ${name} depends on ${dep}, which is not declared before it "
                          "(areas are declared from the bottom up)")
    endif()
  endforeach()

  set(include_dir ${VELLOX_AREAS_DIR}/${name})
  file(MAKE_DIRECTORY ${include_dir})
  if(name STREQUAL "base")
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/src/main\\.cpp$")
    file(GLOB headers ${CMAKE_SOURCE_DIR}/src/*.h)
    foreach(header IN LISTS headers)
      get_filename_component(header_name ${header} NAME)
      file(CREATE_LINK ${header} ${include_dir}/${header_name} SYMBOLIC)
    endforeach()
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${include_dir}/${name} SYMBOLIC)
  endif()

  set(target vellox_${name})
  list(TRANSFORM AREA_DEPENDS PREPEND vellox_ OUTPUT_VARIABLE dep_targets)
  if(sources)
    if(VELLOX_SHARED_AREAS)
      add_library(${target} SHARED ${sources})
      # No <target>_EXPORTS macro: nothing reads it, and it would keep the
      # area from reading the headers precompiled for another.
      set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
    else()
      add_library(${target} STATIC ${sources})
    endif()
    target_include_directories(${target} PUBLIC ${include_dir})
    target_link_libraries(${target} PUBLIC ${dep_targets} ${AREA_LIBS} PRIVATE ${AREA_PRIVATE_LIBS})
    vellox_precompiled_headers(${target})
  else()
    # Headers only, until the area gets a source file.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${include_dir})
    target_link_libraries(${target} INTERFACE ${dep_targets} ${AREA_LIBS} ${AREA_PRIVATE_LIBS})
  endif()

  set_property(GLOBAL APPEND PROPERTY VELLOX_AREAS ${name})
  string(REPLACE ";" " " deps_text "${AREA_DEPENDS}")
  file(APPEND ${VELLOX_AREAS_DIR}/areas.txt "${name}: ${deps_text}\n")
endfunction()
