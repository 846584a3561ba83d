# The Debian package of the service: share-server and sharectl, the systemd unit, the environment
# file under /etc/default, the user the service runs as, and the documentation.
#   cmake --build build --target share-server sharectl && (cd build && cpack)
# cpack packages what is built; it builds nothing itself.
include(GNUInstallDirs)
set(SHARE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/share-server)

install(TARGETS share-server sharectl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/debian/share-server.service
        DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/debian/share-server.default
        DESTINATION /etc/default RENAME share-server COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${SHARE_DOCDIR} COMPONENT server)
if(EXISTS ${CMAKE_SOURCE_DIR}/docs/operations.md)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/operations.md DESTINATION ${SHARE_DOCDIR} COMPONENT server)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/deploy/prometheus/ DESTINATION ${SHARE_DOCDIR}/prometheus
        COMPONENT server PATTERN alerts_test.yml EXCLUDE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME share-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "share service team <share-team@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share service of the card-game platform (RPC and HTTP)")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Debug information stays in the build; the package carries stripped binaries.
set(CPACK_STRIP_FILES ON)
# The shared libraries it links come from Debian packages; dpkg-shlibdeps names them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only the service's own files: the test and benchmark targets install nothing.
set(CPACK_COMPONENTS_ALL server)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
