// What the parts of the extension module share: the error classes, the
// buffers, and the function that binds each part.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <qel_driver/error.hpp>
#include <qel_package/error.hpp>
#include <qel_package/records.hpp>

#include "place.hpp"

namespace qel_python {

namespace py = pybind11;

/// A new root holding `app`, as Python's qel.Application.
PlacePtr<qel_package::Application> application_place(qel_package::Application app);
/// `Name(field=repr, ...)` over the attributes `fields` of `self`.
std::string record_repr(const py::object& self, const char* name,
                        std::initializer_list<const char*> fields);
/// True when `source` is a str or an os.PathLike (anything else is read as bytes).
bool is_path(const py::handle& source);
/// `source` (a str or os.PathLike) as a path.
std::filesystem::path to_path(const py::handle& source);
/// A 32-byte digest from a bytes-like object; any other length is `ValueError`.
qel_package::Digest digest_from(const py::object& source);

/// Creates `Error`, `PackageError` and `DriverError` in `module`.
void bind_errors(py::module_& module);
/// The record classes and their list types (places, see place.hpp).
void bind_records(py::module_& module);
/// `Application` reading, writing, digests and tile images.
void bind_package(py::module_& module);
/// Framing, tile exceptions, host transfer planning, Device, Loader, HostSession.
void bind_driver(py::module_& module);
/// The simulated device, its faults and handlers.
void bind_simdevice(py::module_& module);
/// Reading tile programs from ELF and building applications from manifests.
void bind_build(py::module_& module);
/// The read-only view of a package file, its blobs in place.
void bind_package_view(py::module_& module);
/// The one-call run of a host call on a device.
void bind_run(py::module_& module);

/// Raises `error` as `qel.PackageError` (throws `py::error_already_set`).
[[noreturn]] void raise_package_error(const qel_package::PackageError& error);
/// Raises `error` as `qel.DriverError` (throws `py::error_already_set`).
[[noreturn]] void raise_driver_error(const qel_driver::DriverError& error);
/// Raises `error` as `qel.DriverError` whose str() is `message` (the error's with its context).
[[noreturn]] void raise_driver_error(const qel_driver::DriverError& error,
                                     const std::string& message);

/// The value of `result`, or its error raised as the matching Python exception.
template <typename T, typename E>
T value_or_raise(std::expected<T, E>&& result) {
  if (!result) {
    if constexpr (std::is_same_v<E, qel_package::PackageError>) {
      raise_package_error(result.error());
    } else {
      raise_driver_error(result.error());
    }
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// A writable `memoryview` over `bytes`, which the view owns (no copy).
py::memoryview owned_view(std::vector<std::uint8_t> bytes);

/// A contiguous view of a bytes-like object, held (and the object kept
/// alive) for as long as the view lives; `writable` demands a writable one.
class BufferView {
 public:
  BufferView(const py::object& source, bool writable);
  ~BufferView();
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }
  [[nodiscard]] std::span<std::uint8_t> writable_bytes() const noexcept {
    return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

}  // namespace qel_python
