// The exception classes and the conversion of the libraries' error values.
#include <cerrno>
#include <string>
#include <variant>

#include "bindings.hpp"

namespace qel_python {
namespace {

// The classes live as long as the interpreter; handles hold them without
// a destructor that would run after it finalized.
py::handle error_class;
// Both handles are null until bind_errors has run, so it has to come before anything that can
// raise one of these errors.
py::handle package_error_class;
py::handle driver_error_class;

// Indexed by the position of the active alternative in the error's kind variant, so index 1 reads
// "Io". Names must stay in the variant's order, and a new alternative needs its entry at the same
// place.
constexpr const char* PACKAGE_KINDS[] = {"Capnp", "Io", "Utf8", "SchemaEnum", "Invalid"};
constexpr const char* DRIVER_KINDS[] = {"Io", "Invalid", "Timeout", "Package", "Elf"};

// The reference returned on creation is never dropped, which keeps the static handle valid even if
// the attribute is deleted from the module.
py::handle new_class(py::module_& module, const char* name, const char* doc, py::handle base) {
  const std::string qualified = std::string("qel.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
  if (type == nullptr) throw py::error_already_set();
  module.add_object(name, py::handle(type).inc_ref());
  return type;
}

py::object package_exception(const qel_package::PackageError& error) {
  // The message is the only constructor argument, so str() of the exception gives exactly that
  // text.
  py::object instance = package_error_class(error.message());
  instance.attr("kind") = PACKAGE_KINDS[error.kind().index()];
  instance.attr("debug") = error.debug();
  // errno is set for each kind, as None unless the error is Io, so Python code can read it without
  // checking kind first.
  py::object code = py::none();
  if (const auto* io = std::get_if<qel_package::PackageError::Io>(&error.kind())) {
    code = py::int_(io->error.code.value());
  }
  instance.attr("errno") = code;
  return instance;
}

py::object driver_exception(const qel_driver::DriverError& error, const std::string& message) {
  py::object instance = driver_error_class(message);
  instance.attr("kind") = DRIVER_KINDS[error.kind().index()];
  instance.attr("debug") = error.debug();
  py::object code = py::none();
  // Only a Package error fills this, with a complete PackageError instance that has its own kind,
  // debug and errno.
  py::object package = py::none();
  if (const auto* io = std::get_if<qel_driver::DriverError::Io>(&error.kind())) {
    code = py::int_(io->source.code.value());
  } else if (const auto* inner = std::get_if<qel_driver::DriverError::Package>(&error.kind())) {
    package = package_exception(inner->error);
  }
  instance.attr("errno") = code;
  instance.attr("package_error") = package;
  return instance;
}

}  // namespace

// Error is created first because the other two classes take it as their base; `except qel.Error`
// therefore catches both.
void bind_errors(py::module_& module) {
  error_class = new_class(module, "Error", "The base of every error the qel package raises.",
                          PyExc_Exception);
  package_error_class = new_class(
      module, "PackageError",
      "A package library error: .kind, .debug, str() its message, .errno for Io.", error_class);
  driver_error_class = new_class(
      module, "DriverError",
      "A driver error: .kind, .debug, str() its message, .errno for Io, .package_error for "
      "Package.",
      error_class);
}

void raise_package_error(const qel_package::PackageError& error) {
  py::object instance = package_exception(error);
  // The value is already an instance of the class, so Python keeps it with its attributes. The
  // error must be set before error_already_set is constructed, which fetches it.
  PyErr_SetObject(package_error_class.ptr(), instance.ptr());
  throw py::error_already_set();
}

void raise_driver_error(const qel_driver::DriverError& error) {
  raise_driver_error(error, error.message());
}

// Only str() changes with `message`; kind, debug and errno still describe `error`.
void raise_driver_error(const qel_driver::DriverError& error, const std::string& message) {
  py::object instance = driver_exception(error, message);
  PyErr_SetObject(driver_error_class.ptr(), instance.ptr());
  throw py::error_already_set();
}

// A view with gaps, such as memoryview(b)[::2], is refused with BufferError. When this throws, the
// destructor does not run, so no unfilled buffer is released.
BufferView::BufferView(const py::object& source, bool writable) {
  const int flags = writable ? (PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) : PyBUF_C_CONTIGUOUS;
  if (PyObject_GetBuffer(source.ptr(), &view_, flags) != 0) throw py::error_already_set();
}

// Drops a reference to the Python object, so a BufferView must be destroyed with the GIL held.
BufferView::~BufferView() { PyBuffer_Release(&view_); }

}  // namespace qel_python
