# The install tree and the Debian package of the desktop program.
#
#   <prefix>/libexec/corvane/corvane-desktop   the desktop program
#   <prefix>/libexec/corvane/corvane           the command-line program, beside it: the
#                                              desktop program copies it into each user's
#                                              data folder at start, and the services run
#                                              that copy
#   <prefix>/bin/corvane-desktop               a link to the desktop program, for launchers
#   <prefix>/bin/corvane                       a link to the command-line program, for the
#                                              person: every hint says "run corvane ..."
#   <prefix>/share/applications/<id>.desktop   the launcher entry
#   <prefix>/share/icons/hicolor/<size>/apps/<id>.png
#
# The programs stay side by side in a private folder because the desktop program finds
# the corvane it ships beside its own file; the links only put both on the PATH. The
# services never run the PATH's corvane: their units name the data folder's copy, whose
# version they follow whatever becomes of this package.
include(GNUInstallDirs)

# Who the application is, read from the program's own configuration (one definition).
file(STRINGS ${PROJECT_SOURCE_DIR}/desktop/config.hpp CORVANE_CONFIG_LINES REGEX "(kIdentifier|kProductName) = \"")
string(REGEX MATCH "kIdentifier = \"([^\"]+)\"" _ "${CORVANE_CONFIG_LINES}")
set(CORVANE_DESKTOP_ID ${CMAKE_MATCH_1})
string(REGEX MATCH "kProductName = \"([^\"]+)\"" _ "${CORVANE_CONFIG_LINES}")
set(CORVANE_PRODUCT_NAME ${CMAKE_MATCH_1})
if(NOT CORVANE_DESKTOP_ID OR NOT CORVANE_PRODUCT_NAME)
  message(FATAL_ERROR "desktop/config.hpp no longer names the identifier and the product name")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/desktop/config.hpp)

# The program's own site, the package's homepage: the built-in account-service address
# with its trailing "/api" parts dropped, as the programs build their links from it.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/platform.hpp CORVANE_PLATFORM_LINES REGEX "kDefaultBaseAddress = \"")
string(REGEX MATCH "kDefaultBaseAddress = \"([^\"]+)\"" _ "${CORVANE_PLATFORM_LINES}")
set(CORVANE_SITE ${CMAKE_MATCH_1})
while(CORVANE_SITE MATCHES "^(.*)/api$")
  set(CORVANE_SITE ${CMAKE_MATCH_1})
endwhile()
if(NOT CORVANE_SITE MATCHES "^https://[^/]+")
  message(FATAL_ERROR "src/platform.hpp no longer names the account service's https address")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform.hpp)

set(CORVANE_PROGRAMS_DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/corvane)
install(TARGETS corvane-desktop corvane RUNTIME DESTINATION ${CORVANE_PROGRAMS_DESTINATION})

# Relative links, so the tree works under any prefix and inside DESTDIR; each program
# finds its own file (and the desktop program the command-line program beside it) through
# its link.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install/bin)
foreach(program IN ITEMS corvane-desktop corvane)
  file(RELATIVE_PATH target /${CMAKE_INSTALL_BINDIR} /${CORVANE_PROGRAMS_DESTINATION}/${program})
  file(CREATE_LINK ${target} ${PROJECT_BINARY_DIR}/install/bin/${program} SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/install/bin/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/desktop/install/launcher.desktop.in
  ${PROJECT_BINARY_DIR}/install/${CORVANE_DESKTOP_ID}.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/${CORVANE_DESKTOP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

foreach(entry IN LISTS CORVANE_ICON_FILES)
  string(REPLACE ":" ";" fields ${entry})
  list(GET fields 0 file)
  list(GET fields 2 folder)
  install(FILES ${CORVANE_ICON_DIR}/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${folder}/apps
    RENAME ${CORVANE_DESKTOP_ID}.png)
endforeach()

# What Debian wants of every package: the copyright and, compressed, the changelog.
set(CORVANE_PACKAGE corvane-desktop)
set(CORVANE_MAINTAINER "Corvane <support@corvane.app>")
configure_file(${PROJECT_SOURCE_DIR}/desktop/install/changelog.in ${PROJECT_BINARY_DIR}/install/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/install/changelog.gz
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/install/changelog > ${PROJECT_BINARY_DIR}/install/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/install/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(corvane_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/install/changelog.gz)
configure_file(${PROJECT_SOURCE_DIR}/desktop/install/copyright.in ${PROJECT_BINARY_DIR}/install/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/copyright ${PROJECT_BINARY_DIR}/install/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CORVANE_PACKAGE})
# The one deliberate exception to Debian's rules: the static corvane (the file says why).
install(FILES ${PROJECT_SOURCE_DIR}/desktop/install/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${CORVANE_PACKAGE})

# `cpack -G DEB` in the release build folder makes the package. Its library dependencies
# are computed by dpkg-shlibdeps from what the programs link (GTK 3, WebKitGTK 4.1, …);
# the tray's library is loaded at run time, so it is only recommended: without it the
# program runs with no tray icon.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CORVANE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${CORVANE_PRODUCT_NAME})
set(CPACK_PACKAGE_CONTACT ${CORVANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CORVANE_PRODUCT_NAME} desktop app")
set(CPACK_PACKAGE_DESCRIPTION
  "Sets this computer up so that you can work on it from your phone, and keeps it\n"
  "in reach from the tray: the setup window, the tray icon, and the corvane\n"
  "command-line program that runs the background services.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CORVANE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${CORVANE_SITE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libayatana-appindicator3-1)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Making a package warns while the parts manifest carries placeholder digests, and gives the
# package the Installed-Size that its files take (the links in usr/bin counted as links).
set(CPACK_CORVANE_PARTS_MANIFEST ${CORVANE_PARTS_MANIFEST})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PartDigests.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageSize.cmake)
include(CPack)
