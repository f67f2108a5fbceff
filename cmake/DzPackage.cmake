# What `cmake --install` puts in place and `cpack -G DEB` packs: the
# programs, their manual pages (man/), the shipped filter rules and the
# systemd user unit that runs the monitor headless on
# ~/.config/dodoruzave/client.conf. The reference server and the relay go
# along: the command-line client and the daemon's relay keys need the other
# side somewhere, and both are small.
include(GNUInstallDirs)

install(TARGETS dodoruzave-daemon dodoruzave-cli dodoruzave-monitor dodoruzave-server
                dodoruzave-relay
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/conf/filter.default
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dodoruzave)
# The unit names the installed monitor by its full path, which is known
# only when installing: cpack installs under its own prefix.
install(CODE "
  set(DZ_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/conf/dodoruzave.service.in\"
                 \"${PROJECT_BINARY_DIR}/unit/dodoruzave.service\" @ONLY)
")
# systemd looks for user units in <prefix>/lib/systemd/user, for /usr and
# /usr/local alike.
install(FILES ${PROJECT_BINARY_DIR}/unit/dodoruzave.service DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dodoruzave)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "two-way file synchronisation daemon with its monitor, server and relay")
set(CPACK_PACKAGE_CONTACT "dodoruzave developers <dodoruzave@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Debian 12's libraries that the programs are linked with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libssl3, libsqlite3-0, librsync2, libjsoncpp25, libcurl4, libcpp-httplib0.11")
include(CPack)
