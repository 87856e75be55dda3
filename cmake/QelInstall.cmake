# Installs the libraries, their headers, qel-selfcheck, a CMake package and
# pkg-config files, so that another project can find_package(qel) (and link
# qel::driver, qel::package, qel::simdevice, qel::harness or qel::remote) or ask
# pkg-config for qel-driver, qel-package, qel-simdevice, qel-harness or qel-remote.
include(CMakePackageConfigHelpers)

set(QEL_LIBRARIES qel_text qel_package_core qel_package qel_driver qel_simdevice qel_harness)
set(QEL_INCLUDE_DIRS qel-text/include qel-package/include/core qel-package/include/files
  qel-driver/include qel-simdevice/include qel-harness/include)
# qel::build, when this build has it (QEL_BUILD_ELF); the package configuration then looks
# for libelf, which it links.
if(TARGET qel_build)
  list(APPEND QEL_LIBRARIES qel_build)
  list(APPEND QEL_INCLUDE_DIRS qel-build/include)
  set(QEL_INSTALLED_BUILD ON)
else()
  set(QEL_INSTALLED_BUILD OFF)
endif()
# qel::remote, when this build has the device server; it links the wire protocol's own
# static library (qel_devwire, no headers installed) and Cap'n Proto RPC, which the package
# configuration then looks for.
if(TARGET qel_remote)
  list(APPEND QEL_LIBRARIES qel_remote)
  list(APPEND QEL_INCLUDE_DIRS qel-remote/include)
  set(QEL_INSTALLED_REMOTE ON)
else()
  set(QEL_INSTALLED_REMOTE OFF)
endif()

# Shared libraries carry a SONAME that changes with every minor version while
# the major version is 0, and find their siblings beside themselves.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(QEL_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(QEL_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
set_target_properties(${QEL_LIBRARIES} PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${QEL_SOVERSION} INSTALL_RPATH "$ORIGIN")

set(QEL_INSTALLED_TARGETS ${QEL_LIBRARIES} qel_version)
if(QEL_INSTALLED_REMOTE)
  list(APPEND QEL_INSTALLED_TARGETS qel_devwire)
endif()
install(TARGETS ${QEL_INSTALLED_TARGETS}
  EXPORT qelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(include_dir ${QEL_INCLUDE_DIRS})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/crates/${include_dir}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(FILES ${QEL_VERSION_INCLUDE_DIR}/qel/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel)

# The programs find the shared libraries beside their own bin/.
foreach(program qel-selfcheck qelpkg)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES
      INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# qelpkg's bash completion and manual page, which its build writes beside it.
if(TARGET qelpkg)
  install(FILES $<TARGET_FILE_DIR:qelpkg>/share/bash-completion/completions/qelpkg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES $<TARGET_FILE_DIR:qelpkg>/share/man/man1/qelpkg.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel)
install(EXPORT qelTargets NAMESPACE qel:: DESTINATION ${QEL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qelConfig.cmake INSTALL_DESTINATION ${QEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qelConfig.cmake ${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/qelLibatomic.cmake
  DESTINATION ${QEL_CMAKE_DIR})

# pkg-config: one file per library. A static library's private dependencies
# are listed as public ones, so that `pkg-config --libs` alone links.
set(QEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QEL_PKGCONFIG_PREFIX /prefix/${QEL_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" QEL_PKGCONFIG_PREFIX "${QEL_PKGCONFIG_PREFIX}")
function(qel_pkg_config name)
  cmake_parse_arguments(ARG "" "DESCRIPTION;LIBRARY" "REQUIRES;REQUIRES_PRIVATE;LIBS;LIBS_PRIVATE" ${ARGN})
  set(requires ${ARG_REQUIRES})
  set(requires_private ${ARG_REQUIRES_PRIVATE})
  list(JOIN ARG_LIBS " " libs)
  set(libs "-L\${libdir} -l${ARG_LIBRARY} ${libs}")
  string(STRIP "${libs}" libs)
  set(libs_private ${ARG_LIBS_PRIVATE})
  if(NOT BUILD_SHARED_LIBS)
    list(APPEND requires ${requires_private})
    set(requires_private)
    if(libs_private)
      string(APPEND libs " ${libs_private}")
      set(libs_private)
    endif()
  endif()
  list(JOIN requires ", " requires)
  list(JOIN requires_private ", " requires_private)
  set(text "prefix=\${pcfiledir}/${QEL_PKGCONFIG_PREFIX}\n")
  string(APPEND text "libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n")
  string(APPEND text "includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n\n")
  string(APPEND text "Name: ${name}\nDescription: ${ARG_DESCRIPTION}\nVersion: ${PROJECT_VERSION}\n")
  if(requires)
    string(APPEND text "Requires: ${requires}\n")
  endif()
  if(requires_private)
    string(APPEND text "Requires.private: ${requires_private}\n")
  endif()
  string(APPEND text "Cflags: -I\${includedir}\nLibs: ${libs}\n")
  if(libs_private)
    string(APPEND text "Libs.private: ${libs_private}\n")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc "${text}")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${QEL_PKGCONFIG_DIR})
endfunction()

qel_pkg_config(qel-text LIBRARY qel_text
  DESCRIPTION "qel text helpers: quoting, UTF-8, operating-system error texts")
qel_pkg_config(qel-package-core LIBRARY qel_package_core
  DESCRIPTION "qel package model: records, blob store, checks, tile images, digest"
  REQUIRES qel-text
  REQUIRES_PRIVATE libcrypto spdlog fmt absl_flat_hash_map absl_flat_hash_set)
qel_pkg_config(qel-package LIBRARY qel_package
  DESCRIPTION "qel package files: Cap'n Proto package messages with zstd blobs"
  REQUIRES qel-package-core capnp
  REQUIRES_PRIVATE qel-text libcrypto spdlog fmt absl_flat_hash_map libzstd)
qel_pkg_config(qel-driver LIBRARY qel_driver
  DESCRIPTION "qel driver core: errors, tile framing, tile exceptions, host transfer planning"
  REQUIRES qel-package-core
  REQUIRES_PRIVATE qel-text)
qel_pkg_config(qel-simdevice LIBRARY qel_simdevice
  DESCRIPTION "qel simulated device: an in-process device behind the driver's Transport"
  REQUIRES qel-driver
  REQUIRES_PRIVATE fmt
  LIBS -pthread)
qel_pkg_config(qel-harness LIBRARY qel_harness
  DESCRIPTION "qel unit-check runner"
  REQUIRES qel-text
  REQUIRES_PRIVATE fmt tinfo
  LIBS -pthread)
if(TARGET qel_build)
  qel_pkg_config(qel-build LIBRARY qel_build
    DESCRIPTION "qel packages from ELF tile programs and a build manifest"
    REQUIRES qel-package qel-driver
    REQUIRES_PRIVATE libelf fmt)
endif()

if(QEL_INSTALLED_REMOTE)
  qel_pkg_config(qel-remote LIBRARY qel_remote
    DESCRIPTION "qel socket transport: a device of the device server qel-simdevd"
    REQUIRES qel-driver qel-package-core
    REQUIRES_PRIVATE capnp-rpc kj-async fmt
    LIBS -pthread
    LIBS_PRIVATE -lqel_devwire)
endif()

# The device server, which finds the shared libraries as the other programs do.
if(TARGET qel-simdevd)
  set_target_properties(qel-simdevd PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS qel-simdevd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
