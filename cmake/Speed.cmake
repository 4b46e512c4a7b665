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
