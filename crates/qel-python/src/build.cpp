// Tile programs read from ELF executables, and applications built from manifests.
// The reading and building run without the GIL.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <qel_build/elf_program.hpp>
#include <qel_build/error.hpp>
#include <qel_build/manifest.hpp>

#include "bindings.hpp"

namespace qel_python {

using namespace qel_build;

namespace {

// The value of `result`, or its error raised as qel.DriverError whose message names the file.
template <typename T>
T value_or_raise_build(std::expected<T, BuildError>&& result) {
  // The exception's str() becomes the BuildError message, while kind, debug and errno still come
  // from the driver error wrapped inside it.
  if (!result) raise_driver_error(result.error().error, result.error().message());
  return std::move(*result);
}

// A manifest from a path to its JSON file, or from a dict of the same structure
// (whose relative ELF paths start at the working directory).
std::expected<Manifest, BuildError> manifest_from(const py::object& source) {
  // Tested before the dict case, so a str is taken as a file name and not as JSON text.
  if (is_path(source)) {
    const std::filesystem::path path = to_path(source);
    // `path` is a plain C++ value by now, so reading needs no Python object. The guard takes the
    // GIL back as the function returns, on success and on an exception alike.
    py::gil_scoped_release unlocked;
    return read_manifest(path);
  }
  // Subclasses of dict pass this test; a list, bytes or None ends in TypeError.
  if (!py::isinstance<py::dict>(source)) {
    throw py::type_error("manifest must be a path (str or os.PathLike) or a dict");
  }
  // Going through JSON text lets parse_manifest handle the dict as it would a file's contents. A
  // value json cannot serialize raises Python's own exception here, so this step needs the GIL and
  // comes before the release.
  const std::string text = py::module_::import("json").attr("dumps")(source).cast<std::string>();
  // With an error_code, current_path returns an empty path on failure where the other overload
  // would throw.
  std::error_code ignored;
  const std::filesystem::path base = std::filesystem::current_path(ignored);
  py::gil_scoped_release unlocked;
  return parse_manifest(text, base);
}

}  // namespace

// ElfSegment is registered before ElfProgram so that the signature pybind11 generates for
// segment_bytes can show the Python class name.
void bind_build(py::module_& module) {
  py::class_<ElfSegment>(module, "ElfSegment", "One PT_LOAD program header of an executable.")
      .def_readonly("address", &ElfSegment::address)
      .def_readonly("memory_size", &ElfSegment::memory_size)
      .def_readonly("file_size", &ElfSegment::file_size)
      .def_readonly("flags", &ElfSegment::flags)
      .def_readonly("file_offset", &ElfSegment::file_offset)
      .def("__eq__", [](const ElfSegment& a, const ElfSegment& b) { return a == b; })
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "ElfSegment",
                           {"address", "memory_size", "file_size", "flags", "file_offset"});
      });

  py::class_<ElfProgram>(module, "ElfProgram",
                         "A 64-bit little-endian ELF executable: entry, load segments, symbols.")
      .def_readonly("entry", &ElfProgram::entry)
      .def_readonly("segments", &ElfProgram::segments)
      .def_readonly("symbols", &ElfProgram::symbols)
      .def("symbol", &ElfProgram::symbol, py::arg("name"),
           "The value of the first symbol called name, or None.")
      .def(
          "segment_bytes",
          [](const ElfProgram& self, const ElfSegment& segment) {
            // A segment taken from another ElfProgram can reach this point, so its range is
            // checked against this file. The offset is compared first, which keeps the unsigned
            // subtraction from wrapping: with a 100-byte file, offset 90 and size 20, 20 exceeds
            // the 10 bytes left and ValueError is raised.
            if (segment.file_offset > self.file.size() ||
                segment.file_size > self.file.size() - segment.file_offset) {
              throw py::value_error("the segment does not lie in this program's file");
            }
            // py::bytes copies the range, so the returned object does not depend on the program
            // staying alive.
            const auto bytes = self.bytes(segment);
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          },
          py::arg("segment"), "The file bytes of segment, one of this program's segments.")
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "ElfProgram", {"entry", "segments", "symbols"});
      });

  module.def(
      "read_elf_program",
      [](const py::object& path) {
        // Converting the argument touches a Python object and has to happen while the GIL is held.
        const std::filesystem::path file = to_path(path);
        // Declared outside the unlocked block because the result is used after the GIL is back.
        // The error it starts with is a filler that the read overwrites.
        std::expected<ElfProgram, BuildError> result =
            std::unexpected(BuildError{{}, qel_driver::DriverError::invalid("")});
        {
          py::gil_scoped_release unlocked;
          result = read_elf_program(file);
        }
        // An error creates Python objects when raised, so it is unpacked only once the GIL is held
        // again.
        return value_or_raise_build(std::move(result));
      },
      py::arg("path"),
      "Reads the ELF executable at path (str or os.PathLike). A file that cannot be read is "
      "DriverError Io, one libelf refuses Elf, one of the wrong form Invalid; all name path.");

  module.def(
      "build",
      [](const py::object& manifest, unsigned threads) {
        std::expected<Manifest, BuildError> parsed = manifest_from(manifest);
        // A manifest that failed to read or parse raises here, before any building starts.
        const Manifest value = value_or_raise_build(std::move(parsed));
        std::expected<qel_package::Application, BuildError> built =
            std::unexpected(BuildError{{}, qel_driver::DriverError::invalid("")});
        {
          py::gil_scoped_release unlocked;
          built = build_application(value, threads);
        }
        // A failed build raises before application_place runs; a successful one is moved into the
        // new root.
        return application_place(value_or_raise_build(std::move(built)));
      },
      py::arg("manifest"), py::arg("threads") = 0,
      "Builds the application of manifest: a path to its JSON file, or a dict of the same "
      "structure whose relative ELF paths start at the working directory. The result passed "
      "validate; failures are DriverError naming the file.");
}

}  // namespace qel_python
