# Refuses an include that crosses the map of the house: a file may include only its own
# layer and the layers that its layer's targets link. The build runs this before it
# compiles anything, so a wrong include stops the build even where the compiler would find
# the header.
#
#   cmake -DROOT=<source folder> -DMAP=<build folder>/include-map.cmake -P cmake/CheckIncludes.cmake
#
# The layers are the rows of cmake/IncludeMap.cmake; the map file, written when the build
# is configured, adds what each layer stands on, read from its targets' link lines, and
# the include folders each compiles with. Every include of the layers' files is resolved
# as the compiler resolves it: a quoted one in the including file's folder, then in the
# include folders; an angle-bracket one in the include folders only. An include that
# names no file of the tree is the system's and is not checked.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT OR NOT DEFINED MAP)
  message(FATAL_ERROR "CheckIncludes.cmake needs -DROOT=<source folder> and -DMAP=<build folder>/include-map.cmake")
endif()
# A relative folder is taken from the working folder.
file(REAL_PATH "${ROOT}" ROOT)
if(NOT EXISTS "${MAP}")
  message(FATAL_ERROR "No map at ${MAP}: configure the build first")
endif()
include("${MAP}")

# The number of the row that first matches `path`, or "" for a file outside the map.
function(corvane_layer_of path out)
  math(EXPR last "${CORVANE_MAP_ROWS} - 1")
  foreach(row RANGE ${last})
    if(path MATCHES "${CORVANE_MAP_PATTERN_${row}}")
      set(${out} ${row} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The file of the tree that an include names, or "": `bases` are the folders to look in,
# in order, relative to ROOT.
function(corvane_resolve named bases out)
  foreach(base IN LISTS bases)
    cmake_path(APPEND base "${named}" OUTPUT_VARIABLE candidate)
    cmake_path(NORMAL_PATH candidate)
    if(NOT candidate MATCHES "^\\.\\./" AND EXISTS "${ROOT}/${candidate}" AND NOT IS_DIRECTORY "${ROOT}/${candidate}")
      set(${out} "${candidate}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(patterns "")
foreach(folder IN LISTS CORVANE_MAP_FOLDERS)
  list(APPEND patterns ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.c ${ROOT}/${folder}/*.h)
endforeach()
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${patterns})
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "No sources under ${ROOT} in ${CORVANE_MAP_FOLDERS}: nothing to check")
endif()

set(refused "")
foreach(source IN LISTS sources)
  corvane_layer_of("${source}" from)
  # Outside the map, or in a layer that nothing in this build compiles: nothing to check.
  if(from STREQUAL "" OR NOT from IN_LIST CORVANE_MAP_BUILT)
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  get_filename_component(folder ${source} DIRECTORY)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      corvane_resolve("${CMAKE_MATCH_1}" "${folder};${CORVANE_MAP_INCLUDES_${from}}" found)
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      corvane_resolve("${CMAKE_MATCH_1}" "${CORVANE_MAP_INCLUDES_${from}}" found)
    else()
      continue()
    endif()
    if(found STREQUAL "")
      continue()
    endif()
    # A file outside the map may be included by anyone; one in a layer that this build
    # does not compile, by no one (no layer reaches it).
    corvane_layer_of("${found}" to)
    if(to STREQUAL "" OR to IN_LIST CORVANE_MAP_REACH_${from})
      continue()
    endif()
    list(APPEND refused "  ${source} (${CORVANE_MAP_NAME_${from}}) includes ${found} (${CORVANE_MAP_NAME_${to}})")
  endforeach()
endforeach()

if(refused)
  list(JOIN refused "\n" listed)
  message(FATAL_ERROR "Includes that cross the map of the house, each from a layer whose targets do not link the "
                      "other's (the layers are cmake/IncludeMap.cmake, what each stands on its link lines):\n${listed}")
endif()
