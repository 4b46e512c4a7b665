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
