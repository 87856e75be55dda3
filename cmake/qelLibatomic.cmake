# Debian's CapnProto package configuration probes libatomic with a C program and
# stops with "libatomic not found" when the project has not enabled C. When C is
# off, this answers the same question (does -latomic link?) with the C++ compiler,
# under the probe's own result variable, so that a C++-only project can find
# CapnProto. Used by this build and by the installed qel package configuration.
if(NOT DEFINED FOUND_LIBATOMIC AND NOT CMAKE_C_COMPILER_LOADED)
  include(CheckCXXSourceCompiles)
  include(CMakePushCheckState)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("int main() { return 0; }" FOUND_LIBATOMIC)
  cmake_pop_check_state()
endif()
