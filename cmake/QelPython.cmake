# The interpreter of the whole build and of the Python package `qel`.
#
# QEL_PYTHON names the interpreter; by default Debian's /usr/bin/python3, for which the
# pybind11, NumPy and pytest packages install, else the first python3 in PATH. Every
# Python use of the build (generators, tests, the bindings' headers) goes through it, so the
# module is built for the interpreter that imports and tests it.
if(NOT DEFINED QEL_PYTHON)
  if(EXISTS /usr/bin/python3)
    set(_qel_python_default /usr/bin/python3)
  else()
    find_program(_qel_python_default NAMES python3)
  endif()
  set(QEL_PYTHON "${_qel_python_default}" CACHE FILEPATH "The Python interpreter of the build")
endif()
if(QEL_PYTHON AND NOT DEFINED Python3_EXECUTABLE)
  set(Python3_EXECUTABLE "${QEL_PYTHON}" CACHE FILEPATH "" FORCE)
endif()

# qel_find_python_bindings(<result>): TRUE when pybind11 and the interpreter's headers are there.
# A macro: pybind11's settings must reach the directory that adds the module.
macro(qel_find_python_bindings result)
  find_package(Python3 COMPONENTS Interpreter Development.Module QUIET)
  if(NOT Python3_Development.Module_FOUND)
    message(STATUS "qel Python package: off (no Python headers for ${Python3_EXECUTABLE})")
    set(${result} FALSE)
  else()
    find_package(pybind11 2.10 CONFIG QUIET)
    if(pybind11_FOUND)
      message(STATUS "qel Python package: on, for ${Python3_EXECUTABLE}")
      set(${result} TRUE)
    else()
      message(STATUS "qel Python package: off (pybind11 not found)")
      set(${result} FALSE)
    endif()
  endif()
endmacro()
