# qel_add_check_table(<target> SOURCE <file> ROOT_NAMESPACE <namespace>
#                     [TABLE_NAMESPACE <namespace>] [INCLUDES <header>...])
#
# Generates, at build time, the check table of the QEL_CHECK-marked functions in SOURCE and
# compiles it into <target>, which must link qel::harness. Check names are their namespace
# paths below ROOT_NAMESPACE. The table defines <table namespace>::CHECKS and
# <table namespace>::main(), the entry to pass to qel_harness::start; the table namespace is
# ROOT_NAMESPACE unless TABLE_NAMESPACE names another.
# Positions in failure reports and in the table are relative to the project root; the
# program exports its symbols so that backtraces can name them.
# The generator is a Python script. Its interpreter is looked for by the first call only and
# kept in the cache, so every directory that calls the function runs the script through it,
# and a build that generates no table (qel included by another project with its defaults)
# needs no Python at all.
set(QEL_CHECK_TABLE_TOOL ${CMAKE_CURRENT_LIST_DIR}/../tools/check_table.py CACHE INTERNAL "")

function(qel_add_check_table target)
  if(NOT QEL_CHECK_TABLE_PYTHON)
    find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
    set(QEL_CHECK_TABLE_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")
  endif()
  cmake_parse_arguments(ARG "" "SOURCE;ROOT_NAMESPACE;TABLE_NAMESPACE" "INCLUDES" ${ARGN})
  get_filename_component(source ${ARG_SOURCE} ABSOLUTE)
  file(RELATIVE_PATH recorded ${PROJECT_SOURCE_DIR} ${source})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_check_table.cpp)
  set(include_args)
  if(ARG_TABLE_NAMESPACE)
    list(APPEND include_args --table-namespace ${ARG_TABLE_NAMESPACE})
  endif()
  foreach(header IN LISTS ARG_INCLUDES)
    list(APPEND include_args --include ${header})
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${QEL_CHECK_TABLE_PYTHON} ${QEL_CHECK_TABLE_TOOL} ${source} ${output}
            --root-namespace ${ARG_ROOT_NAMESPACE} --source-path ${recorded} ${include_args}
    DEPENDS ${source} ${QEL_CHECK_TABLE_TOOL}
    COMMENT "Generating the check table of ${recorded}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
endfunction()
