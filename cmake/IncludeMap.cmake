# The map of the house: which files form each layer. What a layer stands on is not written
# here: it is what its targets link, read from their link lines when the build is
# configured, so that the map and the link lines cannot disagree. cmake/CheckIncludes.cmake
# then refuses an include that crosses it.
#
# A layer may include its own files and those of every layer whose targets its targets
# reach through their link lines: a target's direct links, then, from each of those, their
# public ones, as the compiler gets their include folders. A private link is a door: the
# terminal and the desktop program link the service entry, which links the gate privately,
# so they start the gate and know nothing else of it.
#
# <layer>|<its files: a regular expression on the path from the source folder>. The first
# row whose expression matches places a file. A layer's targets are those that compile one
# of its files; a file outside every row is outside the map, and a target's source there
# stops the configuration unless CORVANE_OFF_MAP says it lies outside on purpose.
set(CORVANE_LAYERS
  "the service entry|^src/gate/runner\\.[ch]pp$"
  "the gate's server|^src/gate/server/"
  "the gate|^src/gate/"
  "the terminal|^src/cli/"
  "the core|^src/[^/]+$"
  "the picture|^desktop/picture/"
  "the build tools|^desktop/tools/"
  "the window system|^desktop/shell/"
  "the desktop program|^desktop/main\\.cpp$"
  "the desktop core|^desktop/"
  "the test kit|^tests/support/"
  "the gate's suites|^tests/unit/gate/"
  "the terminal's suites|^tests/unit/cli/"
  "the core's suites|^tests/unit/"
  "the desktop's suites and probes|^tests/desktop/")
# The fuzz targets take a header of the test kit, which their build does not make.
set(CORVANE_OFF_MAP "^tests/fuzz/")

# corvane_write_include_map(<file> <row>...): writes the map that CheckIncludes.cmake reads,
# for the targets of this configuration. Call it once every target exists. Row n gets
# CORVANE_MAP_NAME_<n> and CORVANE_MAP_PATTERN_<n> (CORVANE_MAP_ROWS counts them); each
# layer that some target compiles (listed in CORVANE_MAP_BUILT) also gets _REACH_<n> (the
# numbers of the layers it may include) and _INCLUDES_<n> (its include folders inside the
# source folder, in the compiler's order). CORVANE_MAP_FOLDERS holds the top folders the
# rows name. The file changes only when the map does. Sets CORVANE_MAPPED_TARGETS to the
# targets that compile a file of the map, and CORVANE_LAYER_TARGETS_<n> to those of row n.
function(corvane_write_include_map file)
  set(rows ${ARGN})
  list(LENGTH rows row_count)
  math(EXPR last_row "${row_count} - 1")

  _corvane_project_targets("${PROJECT_SOURCE_DIR}" targets)
  set(mapped "")

  # Places each target's sources: LAYER_TARGETS_<n> lists the targets of layer n.
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(NOT sources)
      continue()
    endif()
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${source}" generated)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source}" in_tree)
      if(generated OR NOT in_tree)
        continue()
      endif()
      file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${source}")
      _corvane_row_of("${path}" "${rows}" row)
      if(row EQUAL -1 AND path MATCHES "${CORVANE_OFF_MAP}")
        continue()
      elseif(row EQUAL -1)
        message(FATAL_ERROR "${target} compiles ${path}, which lies outside the map of the house: give its folder a "
                            "row in cmake/IncludeMap.cmake")
      endif()
      list(APPEND LAYER_TARGETS_${row} ${target})
      list(APPEND mapped ${target})
      list(REMOVE_DUPLICATES LAYER_TARGETS_${row})
      set(TARGET_LAYERS_${target} ${TARGET_LAYERS_${target}} ${row})
    endforeach()
  endforeach()

  set(content "# Written by cmake/IncludeMap.cmake from the targets' link lines; read by cmake/CheckIncludes.cmake.\n")
  set(built "")
  foreach(row RANGE ${last_row})
    list(GET rows ${row} fields)
    _corvane_split_row("${fields}" name pattern)
    string(APPEND content
      "set(CORVANE_MAP_NAME_${row} [==[${name}]==])\n"
      "set(CORVANE_MAP_PATTERN_${row} [==[${pattern}]==])\n")
    if(NOT LAYER_TARGETS_${row})
      continue()
    endif()
    list(APPEND built ${row})
    set(reach ${row})
    set(includes "")
    foreach(target IN LISTS LAYER_TARGETS_${row})
      _corvane_target_reach(${target} reached)
      foreach(other IN LISTS target reached)
        list(APPEND reach ${TARGET_LAYERS_${other}})
      endforeach()
      _corvane_include_folders(${target} "${reached}" target_includes)
      list(APPEND includes ${target_includes})
    endforeach()
    list(REMOVE_DUPLICATES reach)
    list(SORT reach COMPARE NATURAL)
    list(REMOVE_DUPLICATES includes)
    string(APPEND content
      "set(CORVANE_MAP_REACH_${row} \"${reach}\")\n"
      "set(CORVANE_MAP_INCLUDES_${row} \"${includes}\")\n")
  endforeach()
  _corvane_top_folders("${rows}" folders)
  string(APPEND content "set(CORVANE_MAP_ROWS ${row_count})\n"
    "set(CORVANE_MAP_BUILT \"${built}\")\n"
    "set(CORVANE_MAP_FOLDERS \"${folders}\")\n")

  list(REMOVE_DUPLICATES mapped)
  set(CORVANE_MAPPED_TARGETS ${mapped} PARENT_SCOPE)
  foreach(row RANGE ${last_row})
    set(CORVANE_LAYER_TARGETS_${row} ${LAYER_TARGETS_${row}} PARENT_SCOPE)
  endforeach()

  file(WRITE "${file}.new" "${content}")
  file(COPY_FILE "${file}.new" "${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${file}.new")
endfunction()

# Every target that this project defines, in every folder.
function(_corvane_project_targets folder out)
  get_property(found DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    _corvane_project_targets("${subfolder}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The top folders that the rows' expressions name (src, desktop, tests).
function(_corvane_top_folders rows out)
  set(folders "")
  foreach(fields IN LISTS rows)
    _corvane_split_row("${fields}" name pattern)
    if(pattern MATCHES "^\\^([^/\\\\(|]+)/")
      list(APPEND folders ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

# The number of the first row whose expression matches `path`, or -1.
function(_corvane_row_of path rows out)
  set(row 0)
  foreach(fields IN LISTS rows)
    _corvane_split_row("${fields}" name pattern)
    if(path MATCHES "${pattern}")
      set(${out} ${row} PARENT_SCOPE)
      return()
    endif()
    math(EXPR row "${row} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# A row's layer name and expression, split at the first "|" (an expression may hold more).
function(_corvane_split_row row name_out pattern_out)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} name)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${row}" ${start} -1 pattern)
  set(${name_out} "${name}" PARENT_SCOPE)
  set(${pattern_out} "${pattern}" PARENT_SCOPE)
endfunction()

# The targets whose include folders `target` compiles with: its direct links, then the
# public links of each, as CMake passes usage requirements on. A private link of a static
# library reaches its users only as $<LINK_ONLY:...>, for the linker: it is not followed.
function(_corvane_target_reach target out)
  get_target_property(todo ${target} LINK_LIBRARIES)
  if(NOT todo)
    set(todo "")
  endif()
  set(reached "")
  while(todo)
    list(POP_FRONT todo item)
    # Generator expressions and the markers of links made from another folder.
    if(item MATCHES "\\$<|^::@" OR NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item IN_LIST reached)
      continue()
    endif()
    list(APPEND reached ${item})
    get_target_property(public ${item} INTERFACE_LINK_LIBRARIES)
    if(public)
      list(APPEND todo ${public})
    endif()
  endwhile()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# The include folders inside the source folder that `target` compiles with, in order: its
# own, then those that the targets it reaches give it, each relative to the source folder.
function(_corvane_include_folders target reached out)
  get_target_property(own ${target} INCLUDE_DIRECTORIES)
  set(all "")
  if(own)
    list(APPEND all ${own})
  endif()
  foreach(other IN LISTS reached)
    get_target_property(given ${other} INTERFACE_INCLUDE_DIRECTORIES)
    if(given)
      list(APPEND all ${given})
    endif()
  endforeach()
  set(folders "")
  foreach(folder IN LISTS all)
    if(folder MATCHES "^\\$<BUILD_INTERFACE:(.*)>$")
      set(folder "${CMAKE_MATCH_1}")
    endif()
    if(folder MATCHES "\\$<" OR NOT IS_ABSOLUTE "${folder}")
      continue()
    endif()
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${folder}" NORMALIZE in_tree)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${folder}" NORMALIZE generated)
    if(in_tree AND NOT generated)
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${folder}")
      list(APPEND folders "${relative}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

# corvane_check_headers(<row>...), after corvane_write_include_map: compiles each header of
# the map on its own, as the first library of its layer compiles (its include folders,
# definitions and options, and what it links), in a library <target>_headers that the
# target corvane_headers builds. A batch of sources hides a header that needs an include it
# does not make, as long as an earlier file of the batch made it. Layers of programs alone
# (the suites, the build tools) have no library and are left out.
function(corvane_check_headers)
  set(rows ${ARGN})
  _corvane_top_folders("${rows}" folders)
  set(patterns "")
  foreach(folder IN LISTS folders)
    list(APPEND patterns ${PROJECT_SOURCE_DIR}/${folder}/*.hpp ${PROJECT_SOURCE_DIR}/${folder}/*.h)
  endforeach()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${patterns})
  list(SORT headers)

  set(checked "")
  foreach(header IN LISTS headers)
    _corvane_row_of("${header}" "${rows}" row)
    if(row EQUAL -1)
      continue()
    endif()
    set(owner "")
    foreach(target IN LISTS CORVANE_LAYER_TARGETS_${row})
      get_target_property(type ${target} TYPE)
      if(type MATCHES "_LIBRARY$")
        set(owner ${target})
        break()
      endif()
    endforeach()
    if(NOT owner)
      continue()
    endif()
    set(source ${PROJECT_BINARY_DIR}/headers/${header}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${PROJECT_SOURCE_DIR}/${header}\"\n" @ONLY)
    list(APPEND HEADERS_OF_${owner} ${source})
    list(APPEND checked ${owner})
  endforeach()
  list(REMOVE_DUPLICATES checked)

  add_custom_target(corvane_headers ALL)
  foreach(owner IN LISTS checked)
    add_library(${owner}_headers OBJECT ${HEADERS_OF_${owner}})
    set_target_properties(${owner}_headers PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${owner}_headers PRIVATE ${owner})
    target_include_directories(${owner}_headers PRIVATE $<TARGET_PROPERTY:${owner},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${owner}_headers PRIVATE $<TARGET_PROPERTY:${owner},COMPILE_DEFINITIONS>)
    target_compile_options(${owner}_headers PRIVATE $<TARGET_PROPERTY:${owner},COMPILE_OPTIONS>)
    add_dependencies(corvane_headers ${owner}_headers)
  endforeach()
endfunction()
