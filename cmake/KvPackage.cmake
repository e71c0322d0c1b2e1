# The Debian package (scripts/package): the install rules above as "kavrimonde_<version>_<arch>.deb",
# its dependencies found by dpkg-shlibdeps from the libraries the program links.
set(KV_PACKAGE_MAINTAINER "Kavrimonde developers <kavrimonde@localhost>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrimonde)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kavrimonde")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "play an earlier version of a Steam game")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Folders are opened with xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The summary is the control file's first Description line, this the text below it.
set(CPACK_PACKAGE_DESCRIPTION "Kavrimonde lets a player who owns a game on Steam download an earlier version
of it from Steam's content servers, play it for one session in place of the
current install, with saves kept apart per version, and get the current
install and saves back intact afterwards.")

include(CPack)
