# Every dependency comes from a Debian 12 package (scripts/install-deps.sh installs them).
# The corvane program links fully statically, so the static archives are named here
# rather than taken from pkg-config, whose --static lists name libraries Debian ships
# without an archive.
find_package(Boost 1.81.0 REQUIRED CONFIG COMPONENTS headers)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)

function(corvane_static_library var name)
  find_library(${var} NAMES lib${name}.a REQUIRED)
endfunction()

corvane_static_library(CORVANE_LIB_SSL ssl)
corvane_static_library(CORVANE_LIB_CRYPTO crypto)
corvane_static_library(CORVANE_LIB_SODIUM sodium)
corvane_static_library(CORVANE_LIB_ARCHIVE archive)
corvane_static_library(CORVANE_LIB_NETTLE nettle)
corvane_static_library(CORVANE_LIB_LZMA lzma)
corvane_static_library(CORVANE_LIB_ZSTD zstd)
corvane_static_library(CORVANE_LIB_BZ2 bz2)
corvane_static_library(CORVANE_LIB_Z z)
corvane_static_library(CORVANE_LIB_QRCODEGEN qrcodegencpp)

add_library(corvane_deps INTERFACE)
add_library(corvane::deps ALIAS corvane_deps)
# Each thread keeps more freed handler and coroutine-frame blocks than Asio's default two,
# so that the several nested coroutines of a forwarded request reuse them instead of
# going to the heap each time.
target_compile_definitions(corvane_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8
  JSON_USE_IMPLICIT_CONVERSIONS=0)
# A program whose CORVANE_SYSTEM_LIBRARIES property is on (the desktop program, which links
# GTK and WebKitGTK dynamically anyway) takes the system's shared libraries instead, so that
# its package carries no copies of them.
set(CORVANE_STATIC_DEPS
  ${CORVANE_LIB_ARCHIVE} ${CORVANE_LIB_NETTLE} ${CORVANE_LIB_LZMA} ${CORVANE_LIB_ZSTD}
  ${CORVANE_LIB_BZ2} ${CORVANE_LIB_Z}
  ${CORVANE_LIB_SSL} ${CORVANE_LIB_CRYPTO}
  ${CORVANE_LIB_SODIUM}
  ${CORVANE_LIB_QRCODEGEN})
set(CORVANE_SHARED_DEPS archive nettle lzma zstd bz2 z ssl crypto sodium qrcodegencpp)
target_link_libraries(corvane_deps INTERFACE
  Boost::headers
  nlohmann_json::nlohmann_json
  "$<IF:$<BOOL:$<TARGET_PROPERTY:CORVANE_SYSTEM_LIBRARIES>>,${CORVANE_SHARED_DEPS},${CORVANE_STATIC_DEPS}>"
  Threads::Threads ${CMAKE_DL_LIBS})
