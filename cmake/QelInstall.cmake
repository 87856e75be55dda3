# Installs the libraries, their headers and a CMake package, so that another
# project can find_package(qel) and link qel::driver, qel::package or qel::harness.
include(CMakePackageConfigHelpers)

install(TARGETS qel_text qel_package_core qel_package qel_driver qel_simdevice qel_harness
  EXPORT qelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

foreach(include_dir qel-text/include qel-package/include/core qel-package/include/files
    qel-driver/include qel-simdevice/include qel-harness/include)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/crates/${include_dir}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel)
install(EXPORT qelTargets NAMESPACE qel:: DESTINATION ${QEL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qelConfig.cmake INSTALL_DESTINATION ${QEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qelConfig.cmake ${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
  DESTINATION ${QEL_CMAKE_DIR})
