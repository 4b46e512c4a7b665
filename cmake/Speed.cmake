# Build speed on a small machine.
#
# The sanitizer build links some sixty suites and probes, each with the whole core and its
# debug information; lld links them about three times faster than the default linker, for
# a fraction of its memory. The release build keeps the default linker for the program it
# ships.
option(CORVANE_LLD "Link with lld" OFF)
if(CORVANE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The suites start their programs hundreds of times (each GoogleTest case is a process of
# its own, and the end-to-end suites run corvane again and again). A position-independent
# sanitizer build spends half of each start relocating its million or so pointers; a
# position-dependent one starts in about half the time. Only the sanitizer build does
# without: the release build ships position-independent programs.
option(CORVANE_NO_PIE "Link the executables position-dependent" OFF)
if(CORVANE_NO_PIE)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Nearly every source includes Asio, Beast or nlohmann-json, and most of a source's compile
# time goes to instantiating the same templates that its neighbours instantiate again.
# Compiling a target's sources a batch at a time does that work once per batch: the core,
# the gate and the desktop core compile in about 40% of the CPU time. A developer who edits
# one file and wants only it recompiled can turn it off (-DCORVANE_UNITY=OFF); the files
# then compile one by one as before.
#
# A batch hides a file that does not include what it uses, as long as an earlier file of
# the batch did, and lets one source's unnamed namespace meet another's. The release preset,
# which ships and which scripts/test.sh builds, therefore compiles each source on its own
# and each header of the map on its own too (CORVANE_CHECK_HEADERS: the corvane_headers
# target, cmake/IncludeMap.cmake).
option(CORVANE_UNITY "Compile each target's sources in batches" ON)
option(CORVANE_CHECK_HEADERS "Compile each header of the map on its own, in the default build" OFF)
if(CORVANE_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # A batch includes its sources as if they were headers, and gcc then warns of every
  # coroutine whose frame holds a type of the source's own unnamed namespace: in a batch of
  # whole sources no such type can reach another file.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
endif()
