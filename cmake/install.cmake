# What `cmake --install` puts under the prefix besides the programs and
# their man pages (contactdb_add_program installs those); every folder is
# the one GNUInstallDirs names (lib is CMAKE_INSTALL_LIBDIR, which may be
# lib/x86_64-linux-gnu):
#   lib/libcontactdb_isam.a, lib/libcontactdb_dates.a (with BUILD_SHARED_LIBS
#     lib/libcontactdb_isam.so.1.1.0 and the links .so.1 and .so)
#   include/contactdb/isam/*.h, include/contactdb/dates/dates.h
#   lib/cmake/contactdb/   find_package(contactdb): contactdb::isam, contactdb::dates
#   lib/pkgconfig/contactdb.pc
#   share/doc/contactdb/   README.md, LICENSE and the program pages in docs/
#                          beside them, where the README's links point
include(CMakePackageConfigHelpers)

set(CONTACTDB_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/contactdb)
set(CONTACTDB_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/contactdb)

install(TARGETS isam dates EXPORT contactdbTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
list(TRANSFORM ISAM_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/isam/)
list(TRANSFORM DATES_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/dates/)
install(FILES ${ISAM_PUBLIC_HEADERS} DESTINATION ${CONTACTDB_INCLUDEDIR}/isam)
install(FILES ${DATES_PUBLIC_HEADERS} DESTINATION ${CONTACTDB_INCLUDEDIR}/dates)

install(EXPORT contactdbTargets NAMESPACE contactdb:: DESTINATION ${CONTACTDB_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/contactdbConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/contactdbConfig.cmake
                              INSTALL_DESTINATION ${CONTACTDB_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/contactdbConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/contactdbConfig.cmake ${PROJECT_BINARY_DIR}/contactdbConfigVersion.cmake
        DESTINATION ${CONTACTDB_CMAKEDIR})

# The .pc file names the prefix relative to its own place, so that it holds
# for whatever prefix `cmake --install --prefix` is given.
file(RELATIVE_PATH CONTACTDB_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${PROJECT_SOURCE_DIR}/cmake/contactdb.pc.in ${PROJECT_BINARY_DIR}/contactdb.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/contactdb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

file(GLOB CONTACTDB_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CONTACTDB_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
