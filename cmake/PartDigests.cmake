# Whether the parts manifest still carries the placeholder digests the tree ships with. The
# programs compile the manifest in and check every download against its digest, so a build
# made before scripts/pin-part-digests.sh has recorded the real ones can install no part: it
# builds and passes its tests, and fails only in a person's hands. Configuring a release
# build and making a package say so, without stopping either (the tests build both).
#
# Included by the build; CPack runs the same file before it makes a package
# (CPACK_PRE_BUILD_SCRIPTS), with the manifest in CPACK_CORVANE_PARTS_MANIFEST.

# What a placeholder digest looks like: nothing but zeros, which no download hashes to. The
# programs tell it by the same rule (parts::is_placeholder_digest) and refuse to install such a
# part, saying what this warning says.
set(CORVANE_PLACEHOLDER_DIGEST "^0+$")

# The downloads of `manifest` ("<platform> <part>") whose digest is a placeholder.
function(corvane_unpinned_downloads manifest out)
  file(READ ${manifest} text)
  set(unpinned)
  string(JSON platforms LENGTH "${text}")
  math(EXPR last "${platforms} - 1")
  foreach(i RANGE ${last})
    string(JSON platform MEMBER "${text}" ${i})
    string(JSON parts LENGTH "${text}" ${platform})
    math(EXPR last_part "${parts} - 1")
    foreach(j RANGE ${last_part})
      string(JSON part MEMBER "${text}" ${platform} ${j})
      string(JSON digest ERROR_VARIABLE none GET "${text}" ${platform} ${part} sha256)
      if(NOT none AND digest MATCHES "${CORVANE_PLACEHOLDER_DIGEST}")
        list(APPEND unpinned "${platform} ${part}")
      endif()
    endforeach()
  endforeach()
  set(${out} ${unpinned} PARENT_SCOPE)
endfunction()

# A warning naming the unpinned downloads of `manifest`, if any; `programs` names the
# programs that cannot install the parts.
function(corvane_warn_unpinned manifest programs)
  corvane_unpinned_downloads(${manifest} unpinned)
  if(unpinned)
    list(LENGTH unpinned count)
    list(JOIN unpinned ", " named)
    message(WARNING
      "${manifest} carries placeholder digests for ${count} downloads (${named}). "
      "${programs} check every download of a part against these digests, so they can install no part. "
      "Run scripts/pin-part-digests.sh (it needs the internet) and build again before shipping.")
  endif()
endfunction()

get_property(corvane_role GLOBAL PROPERTY CMAKE_ROLE)
if(corvane_role STREQUAL "CPACK")
  corvane_warn_unpinned(${CPACK_CORVANE_PARTS_MANIFEST} "The programs in this package")
endif()
