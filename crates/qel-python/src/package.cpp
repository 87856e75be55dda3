// Application: its fields, the blob store, checks, images, digests, and
// reading and writing package files. Long calls run without the GIL.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <optional>
#include <string>

#include <qel_package/digest.hpp>
#include <qel_package/package_envelope.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/records.hpp>

#include "bindings.hpp"

namespace qel_python {

using namespace qel_package;

// Exposes the library's Application to Python as a Place, so records and lists reached from it
// resolve into the same root and edit it directly. Calls follow one path: Python arguments become
// C++ values, the library does its work, in the long cases with the GIL released, and
// value_or_raise turns a failed result into a Python exception once the GIL is held again.
// Applications built from arguments and those read from a package are both wrapped here, so they
// behave alike. The envelope types are plain read-only values outside this scheme.
PlacePtr<Application> application_place(Application app) {
  return Place<Application>::owned(std::move(app), "Application");
}

namespace {

// Picks the overload by the kind of source: a str or path object is opened as a file, anything
// else must offer a buffer and is decoded in memory.
PlacePtr<Application> read(const py::object& source, bool validate, bool allow_missing_digest,
                           unsigned threads, std::optional<std::uint64_t> max_blob_size,
                           std::optional<std::uint64_t> max_total_blob_size) {
  ReadOptions options;
  options.validate = validate;
  options.allow_missing_digest = allow_missing_digest;
  options.threads = threads;
  // None leaves the library's own limit in place. The test is for presence, not value, so a
  // caller's 0 is passed on as a limit of 0.
  if (max_blob_size) options.max_blob_size = *max_blob_size;
  if (max_total_blob_size) options.max_total_blob_size = *max_total_blob_size;
  // A placeholder error that lets the result be declared outside both branches. Each branch
  // assigns it or leaves by an exception, so this error is never raised.
  std::expected<Application, PackageError> result = std::unexpected(PackageError::invalid(""));
  if (is_path(source)) {
    // Converted before the GIL is released, because turning a path object into a path calls its
    // Python __fspath__ method.
    const std::filesystem::path path = to_path(source);
    py::gil_scoped_release unlocked;
    result = Application::read(path, options);
  } else {
    // Declared before the release guard so that it is destroyed after it: locals go in reverse
    // order, and a Python buffer may be let go only while the GIL is held. The view also has to
    // outlive the decoding, which reads its bytes directly.
    const BufferView view(source, false);
    py::gil_scoped_release unlocked;
    result = Application::read(view.bytes(), options);
  }
  return application_place(value_or_raise(std::move(result)));
}

// Has two results: without a path the encoded message comes back as bytes, with one the library
// writes the file and Python gets None.
py::object write(const Place<Application>& place, const py::object& path, bool compress,
                 unsigned threads) {
  const Application& app = place.get();
  WriteOptions options;
  options.compress = compress;
  options.threads = threads;
  if (path.is_none()) {
    std::expected<std::vector<std::uint8_t>, PackageError> bytes =
        std::unexpected(PackageError::invalid(""));
    {
      // The inner block ends the release before the error check and the bytes object below, since
      // both need the GIL.
      py::gil_scoped_release unlocked;
      bytes = app.write(options);
    }
    const std::vector<std::uint8_t> message = value_or_raise(std::move(bytes));
    // Python copies the bytes, so the local vector may be freed on return. The explicit size keeps
    // zero bytes inside the message from ending it early.
    return py::bytes(reinterpret_cast<const char*>(message.data()), message.size());
  }
  // There is no is_path check here: an object that can't be converted to a path fails in this
  // cast, before the library is asked to write.
  const std::filesystem::path target = to_path(path);
  std::expected<void, PackageError> written;
  {
    py::gil_scoped_release unlocked;
    written = app.write(target, options);
  }
  // There is no value to unwrap, so this call matters only for raising the error of a failed
  // write.
  value_or_raise(std::move(written));
  return py::none();
}

}  // namespace

// The Python class wraps Place<Application> held by shared_ptr. The holder matters: the list and
// record getters capture the parent's pointer, which keeps the application alive while such a
// child is in use.
void bind_package(py::module_& module) {
  py::class_<Place<Application>, PlacePtr<Application>> app(
      module, "Application",
      "The root record of a package: one compiled application. Records taken from its fields "
      "are its own, in place (changing one changes the application).");
  app.def(py::init([](std::string compiler_version, const py::object& blobs,
                      const py::object& tiles, const py::object& inputs, const py::object& outputs,
                      const py::object& weights, const py::object& host_exchange,
                      const py::object& entry_points, const py::object& device_config_writes) {
            // Filled as a local and wrapped at the end, so an argument that raises halfway leaves
            // no partly built Application behind.
            Application made;
            made.compiler_version = std::move(compiler_version);
            // Elements are copied, whether they come from another application's list or from a
            // plain iterable, so later changes to the source don't show here. The string names the
            // place in messages: blobs=[3] raises a TypeError starting with "Application.blobs
            // holds".
            made.blobs = elements_of<Blob>(blobs, "Application.blobs");
            made.tiles = elements_of<TileImage>(tiles, "Application.tiles");
            made.inputs = elements_of<Binding>(inputs, "Application.inputs");
            made.outputs = elements_of<Binding>(outputs, "Application.outputs");
            made.weights = elements_of<Binding>(weights, "Application.weights");
            // None keeps the default HostExchange that Application starts with.
            if (!host_exchange.is_none()) {
              made.host_exchange =
                  element_of<HostExchange>(host_exchange, "Application.host_exchange");
            }
            made.entry_points = elements_of<EntryPoint>(entry_points, "Application.entry_points");
            made.device_config_writes = elements_of<DeviceConfigWrite>(
                device_config_writes, "Application.device_config_writes");
            return application_place(std::move(made));
          }),
          py::kw_only(),
          py::arg("compiler_version") = std::string(Application::DEFAULT_COMPILER_VERSION),
          py::arg("blobs") = py::list(), py::arg("tiles") = py::list(),
          py::arg("inputs") = py::list(), py::arg("outputs") = py::list(),
          py::arg("weights") = py::list(), py::arg("host_exchange") = py::none(),
          py::arg("entry_points") = py::list(), py::arg("device_config_writes") = py::list());
  // Scalar fields are read as copies. The list and record fields below return places that are
  // resolved again on each access, so a list object taken from app.tiles still shows the current
  // tiles after app.tiles has been assigned a new list.
  field(app, "compiler_version", &Application::compiler_version);
  // Assignment copies the new elements first, then looks for pinned bytes among the old ones, and
  // replaces the list last. A bad element or a live memoryview therefore leaves the old blobs
  // untouched.
  list_field(app, "blobs", &Application::blobs,
             "The blobs. Removing or replacing one whose bytes a memoryview still shows raises "
             "BufferError.");
  list_field(app, "tiles", &Application::tiles);
  list_field(app, "inputs", &Application::inputs);
  list_field(app, "outputs", &Application::outputs);
  list_field(app, "weights", &Application::weights);
  // Assigning copies a HostExchange record in. None is accepted by the constructor but not here.
  record_field(app, "host_exchange", &Application::host_exchange);
  list_field(app, "entry_points", &Application::entry_points);
  list_field(app, "device_config_writes", &Application::device_config_writes);
  app.def(
         "add_blob",
         [](const Place<Application>& self, const py::object& data) {
           // The data is copied while the GIL is held, so the caller may change its own buffer
           // afterwards and the library works on bytes that no Python code can reach.
           const BufferView view(data, false);
           std::vector<std::uint8_t> bytes(view.bytes().begin(), view.bytes().end());
           Application& target = self.get();
           py::gil_scoped_release unlocked;
           // Only a C++ value is produced while the GIL is released; it becomes a Python object
           // after the lambda has returned and the guard has taken the GIL back.
           return target.add_blob(std::move(bytes));
         },
         py::arg("data"),
         "Stores data once per SHA-256 digest and returns its blob index; equal content "
         "always yields the index of its first appearance.")
      .def(
          "validate", [](const Place<Application>& self) { value_or_raise(self.get().validate()); },
          "Checks the application's consistency; raises the first failure as a PackageError "
          "of kind Invalid. Never changes the application.")
      .def(
          "tile_image",
          [](const Place<Application>& self, std::size_t index) {
            const Application& source = self.get();
            // Checked here because the next access to the vector has no bounds check. With 4
            // tiles, index 3 is the last valid one and 4 raises IndexError.
            if (index >= source.tiles.size()) {
              throw py::index_error("tile index " + std::to_string(index) + " of " +
                                    std::to_string(source.tiles.size()) + " tiles");
            }
            // The index is a position in the list, while the library looks the image up by
            // physical tile: if tiles[2] has physical_tile 17, the image of 17 is built. The
            // memoryview is writable, but writes change this image alone and not the segments it
            // came from.
            return owned_view(value_or_raise(source.tile_image(source.tiles[index].physical_tile)));
          },
          py::arg("index"),
          "The memory image of tiles[index] from its segments (position 0 is the lowest "
          "segment address), as a memoryview that owns it.")
      .def(
          "digest",
          [](const Place<Application>& self) {
            const Application& source = self.get();
            // Declared outside the block so that it survives the release guard; the bytes object
            // below needs the GIL.
            Digest digest;
            {
              py::gil_scoped_release unlocked;
              digest = source.build_digest();
            }
            return py::bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
          },
          "SHA-256 over the canonical encoding of the records: 32 bytes.")
      .def("write", &write, py::arg("path") = py::none(), py::kw_only(), py::arg("compress") = true,
           py::arg("threads") = 0,
           "Encodes the application as one package message and returns its bytes, or writes "
           "it to path atomically (the old file stays intact unless the new one is complete).")
      .def_static("read", &read, py::arg("source"), py::kw_only(), py::arg("validate") = true,
                  py::arg("allow_missing_digest") = false, py::arg("threads") = 0,
                  py::arg("max_blob_size") = py::none(),
                  py::arg("max_total_blob_size") = py::none(),
                  "Reads a package from a path (str or os.PathLike) or decodes one from a "
                  "bytes-like object; hostile bytes raise PackageError.")
      .def("__repr__", [](const Place<Application>& place) {
        // Lists are shown as counts, which keeps the text short for large packages. Python's own
        // repr quotes the compiler version, so quotes or control characters in it come out
        // escaped. The host_calls entry counts host_exchange.calls and is not a constructor
        // argument.
        const Application& self = place.get();
        return "Application(compiler_version=" +
               py::repr(py::str(self.compiler_version)).cast<std::string>() +
               ", blobs=" + std::to_string(self.blobs.size()) +
               ", tiles=" + std::to_string(self.tiles.size()) +
               ", inputs=" + std::to_string(self.inputs.size()) +
               ", outputs=" + std::to_string(self.outputs.size()) +
               ", weights=" + std::to_string(self.weights.size()) +
               ", host_calls=" + std::to_string(self.host_exchange.calls.size()) +
               ", entry_points=" + std::to_string(self.entry_points.size()) +
               ", device_config_writes=" + std::to_string(self.device_config_writes.size()) + ")";
      });
  // Applications compare by value, not identity. They can be changed in place, so this also sets
  // __hash__ to None: one can't be a dict key or a set member.
  equality(app);
  app.attr("DEFAULT_COMPILER_VERSION") = std::string(Application::DEFAULT_COMPILER_VERSION);

  module.def(
      "hex_digest", [](const py::object& digest) { return hex_digest(digest_from(digest)); },
      py::arg("digest"), "The 64 lowercase hexadecimal digits of a 32-byte digest.");
  module.attr("PACKAGE_FORMAT_VERSION") = PACKAGE_FORMAT_VERSION;

  py::enum_<schema::BlobCodec>(module, "BlobCodec", "How a package file stores one blob.")
      .value("RAW", schema::BlobCodec::RAW)
      .value("ZSTD", schema::BlobCodec::ZSTD)
      .def_property_readonly(
          "schema_name",
          [](schema::BlobCodec codec) { return std::string(blob_codec_name(codec)); },
          "The schema name: raw or zstd.");
  py::class_<StoredBlob>(module, "StoredBlob",
                         "How one blob is stored: its codec, content size and stored size.")
      .def_readonly("codec", &StoredBlob::codec)
      .def_readonly("size", &StoredBlob::size)
      .def_readonly("stored_size", &StoredBlob::stored_size)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "StoredBlob", {"codec", "size", "stored_size"});
      });
  py::class_<PackageEnvelope>(module, "PackageEnvelope",
                              "The fields of a package message that are not records.")
      .def_readonly("format_version", &PackageEnvelope::format_version)
      .def_readonly("producer", &PackageEnvelope::producer)
      .def_property_readonly("digest",
                             [](const PackageEnvelope& self) -> py::object {
                               // The stored digest is optional: a message without one gives None,
                               // not empty bytes.
                               if (!self.digest) return py::none();
                               return py::bytes(reinterpret_cast<const char*>(self.digest->data()),
                                                self.digest->size());
                             })
      .def_readonly("blobs", &PackageEnvelope::blobs)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "PackageEnvelope",
                           {"format_version", "producer", "digest", "blobs"});
      });
  module.def(
      "read_package_envelope",
      [](const py::object& message) {
        // The GIL stays held here, unlike in read, as no blob is decoded. The view must live until
        // the envelope has been read from its bytes.
        const BufferView view(message, false);
        return value_or_raise(read_package_envelope(view.bytes()));
      },
      py::arg("message"),
      "Reads the producer, format version, stored digest and blob codecs of a package message "
      "(bytes-like) without decoding a blob; hostile bytes raise PackageError.");
}

// A path is a str or an os.PathLike; anything else is read as bytes.
bool is_path(const py::handle& source) {
  // A bytes object has no __fspath__, so b"app" counts as package content and not as a file name.
  return py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__");
}

// Needs the GIL, since the conversion may run Python code; callers convert before they release it.
std::filesystem::path to_path(const py::handle& source) {
  return py::cast<std::filesystem::path>(source);
}

}  // namespace qel_python
