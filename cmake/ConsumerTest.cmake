# Installs the built project into a scratch prefix, then configures, builds and
# runs examples/consumer against it through find_package(qel), as a user would.
# Inputs: QEL_SOURCE_DIR, QEL_BINARY_DIR, CXX_COMPILER, CXX_FLAGS, LINKER_FLAGS.
set(work ${QEL_BINARY_DIR}/consumer-test)
file(REMOVE_RECURSE ${work})

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
endfunction()

run_step("install" ${CMAKE_COMMAND} --install ${QEL_BINARY_DIR} --prefix ${work}/prefix)
run_step("configure consumer" ${CMAKE_COMMAND}
  -S ${QEL_SOURCE_DIR}/examples/consumer -B ${work}/build
  -DCMAKE_PREFIX_PATH=${work}/prefix
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run_step("build consumer" ${CMAKE_COMMAND} --build ${work}/build)
run_step("run consumer" ${work}/build/qel_consumer)
