# qel::version: the generated header <qel/version.hpp> (QEL_VERSION_MAJOR, _MINOR,
# _PATCH, QEL_VERSION_STRING and qel::version()) from the project version.
set(QEL_VERSION_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated/version)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in ${QEL_VERSION_INCLUDE_DIR}/qel/version.hpp @ONLY)
add_library(qel_version INTERFACE)
add_library(qel::version ALIAS qel_version)
target_include_directories(qel_version INTERFACE
  $<BUILD_INTERFACE:${QEL_VERSION_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(qel_version INTERFACE cxx_std_23)
set_target_properties(qel_version PROPERTIES EXPORT_NAME version)
