# The install tree and the Debian package of the desktop program.
#
#   <prefix>/libexec/corvane/corvane-desktop   the desktop program
#   <prefix>/libexec/corvane/corvane           the command-line program, beside it: the
#                                              desktop program copies it into each user's
#                                              data folder at start, and the services and
#                                              the user's command run that copy
#   <prefix>/bin/corvane-desktop               a link to the desktop program, for launchers
#   <prefix>/share/applications/<id>.desktop   the launcher entry
#   <prefix>/share/icons/hicolor/<size>/apps/<id>.png
#
# The pair lives in a private folder rather than in bin/ so that only one `corvane` is ever
# on the PATH: the one set up in the user's data folder, whose version the services follow.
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

set(CORVANE_PROGRAMS_DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/corvane)
install(TARGETS corvane-desktop corvane RUNTIME DESTINATION ${CORVANE_PROGRAMS_DESTINATION})

# A relative link, so the tree works under any prefix and inside DESTDIR; the program
# finds its own file (and the command-line program beside it) through the link.
file(RELATIVE_PATH CORVANE_LINK_TARGET /${CMAKE_INSTALL_BINDIR} /${CORVANE_PROGRAMS_DESTINATION}/corvane-desktop)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install)
file(CREATE_LINK ${CORVANE_LINK_TARGET} ${PROJECT_BINARY_DIR}/install/corvane-desktop SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/install/corvane-desktop DESTINATION ${CMAKE_INSTALL_BINDIR})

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
install(FILES ${PROJECT_SOURCE_DIR}/desktop/install/copyright ${PROJECT_BINARY_DIR}/install/changelog.gz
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
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://corvane.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libayatana-appindicator3-1)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
