# Refuses an include that crosses the map of the house: a module may include only its own
# layer and the layers it stands on. The build runs this before it compiles anything, so a
# wrong include stops the build even where the compiler would find the header.
#
#   cmake -DROOT=<source folder> -P cmake/CheckIncludes.cmake
#
# Every quoted include of src/ and desktop/ is resolved as the compiler resolves it (the
# including file's folder, then src/, then desktop/); angle-bracket includes are the
# system's and are not read.
cmake_minimum_required(VERSION 3.25)

# <layer>:<which files: a regular expression on the path from ROOT>:<layers it stands on>.
# The first row whose expression matches places a file. The rows mirror the targets' link
# lines: each layer is its own library, linked only on the layers named here.
set(CORVANE_LAYERS
  "the service entry:^src/gate/runner\\.[ch]pp$:the gate"
  "the gate:^src/gate/:the core"
  "the terminal:^src/cli/:the service entry,the core"
  "the core:^src/[^/]+$:"
  "the picture:^desktop/picture/:"
  "the build tools:^desktop/tools/:the picture,the core"
  "the window system:^desktop/shell/:the desktop core"
  "the desktop program:^desktop/main\\.cpp$:the window system,the service entry"
  "the desktop core:^desktop/:the core,the picture")
# A door: the layers above it may include it, but not what stands behind it (the terminal
# and the desktop program start the gate, and know nothing else of it).
set(CORVANE_DOORS "the service entry")

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "CheckIncludes.cmake needs -DROOT=<source folder>")
endif()
# A relative folder is taken from the working folder.
file(REAL_PATH "${ROOT}" ROOT)

# Reads the table into LAYER_<n>_NAME, _PATTERN and _ON (the layers named in its row).
set(layer_count 0)
foreach(row IN LISTS CORVANE_LAYERS)
  string(REPLACE ":" ";" fields "${row}")
  list(LENGTH fields field_count)
  list(GET fields 0 name)
  list(GET fields 1 pattern)
  set(on "")
  if(field_count GREATER 2)
    list(GET fields 2 named)
    string(REPLACE "," ";" on "${named}")
  endif()
  set(LAYER_${layer_count}_NAME "${name}")
  set(LAYER_${layer_count}_PATTERN "${pattern}")
  set(LAYER_${layer_count}_ON "${on}")
  set(LAYER_INDEX_${name} ${layer_count})
  math(EXPR layer_count "${layer_count} + 1")
endforeach()
math(EXPR last_layer "${layer_count} - 1")

# The layer whose row first matches `path`, or "" for a file outside the map.
function(corvane_layer_of path out)
  foreach(i RANGE ${last_layer})
    if(path MATCHES "${LAYER_${i}_PATTERN}")
      set(${out} "${LAYER_${i}_NAME}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# What each layer may include: itself and every layer below it, however far down, except
# behind a door.
foreach(i RANGE ${last_layer})
  set(reach "${LAYER_${i}_NAME}")
  set(todo ${LAYER_${i}_ON})
  while(todo)
    list(POP_FRONT todo below)
    if(NOT DEFINED LAYER_INDEX_${below})
      message(FATAL_ERROR "The map names \"${below}\", which no row defines")
    endif()
    if(NOT below IN_LIST reach)
      list(APPEND reach "${below}")
      if(NOT below IN_LIST CORVANE_DOORS)
        set(index ${LAYER_INDEX_${below}})
        list(APPEND todo ${LAYER_${index}_ON})
      endif()
    endif()
  endwhile()
  set(REACH_${LAYER_${i}_NAME} "${reach}")
endforeach()

file(GLOB_RECURSE sources RELATIVE ${ROOT}
  ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/desktop/*.cpp ${ROOT}/desktop/*.hpp)
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "No sources under ${ROOT}/src or ${ROOT}/desktop: nothing to check")
endif()

set(refused "")
foreach(source IN LISTS sources)
  corvane_layer_of("${source}" from)
  if(from STREQUAL "")
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  get_filename_component(folder ${source} DIRECTORY)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" named "${line}")
    set(found "")
    foreach(base IN ITEMS "${folder}" src desktop)
      cmake_path(APPEND base "${named}" OUTPUT_VARIABLE candidate)
      cmake_path(NORMAL_PATH candidate)
      if(EXISTS ${ROOT}/${candidate} AND NOT IS_DIRECTORY ${ROOT}/${candidate})
        set(found "${candidate}")
        break()
      endif()
    endforeach()
    if(found STREQUAL "")
      continue()
    endif()
    corvane_layer_of("${found}" to)
    if(to STREQUAL "" OR to IN_LIST REACH_${from})
      continue()
    endif()
    list(APPEND refused "  ${source} (${from}) includes ${found} (${to})")
  endforeach()
endforeach()

if(refused)
  list(JOIN refused "\n" listed)
  message(FATAL_ERROR "Includes that cross the map of the house, each from a layer that does not stand on the "
                      "other (the table is cmake/CheckIncludes.cmake):\n${listed}")
endif()
