// The extension module `qel._qel`; the package `qel` re-exports it.
#include <pybind11/pybind11.h>

#include <qel/version.hpp>

#include "bindings.hpp"

// Runs on import and fills the module one bind function at a time. The name _qel must match the
// built library's, because Python looks up an init function named after it.
PYBIND11_MODULE(_qel, module) {
  module.doc() = "Packages, tile programs and simulated runs of qel21 applications.";
  module.attr("__version__") = std::string(qel::version());
  qel_python::bind_errors(module);
  qel_python::bind_records(module);
  qel_python::bind_package(module);
  qel_python::bind_package_view(module);
  qel_python::bind_driver(module);
  qel_python::bind_simdevice(module);
  qel_python::bind_build(module);
  qel_python::bind_run(module);
}
