// PackageView: a package file read in place. A raw blob is handed out as a
// read-only memoryview of the file's mapping, which keeps the view alive; a
// compressed one is decoded into bytes of its own. Long calls run without the GIL.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <qel_package/package_view.hpp>

#include "bindings.hpp"
#include "place.hpp"

namespace qel_python {

using qel_package::PackageError;

namespace {

// The root every buffer of one view's blobs pins: it owns the view, so the
// mapping stays while any such buffer lives.
struct ViewRoot final : Root {
  // Takes the opened view over by move. From then on it stays put, because a Root can't be copied,
  // and buffers share it by pointer.
  explicit ViewRoot(qel_package::PackageView opened) : view(std::move(opened)) {}
  qel_package::PackageView view;
};

// What Python's qel.PackageView holds: the view, and the copy of its records
// made the first time they are asked for.
struct ViewHandle {
  // Shared with each memoryview of a raw blob, so the mapping outlives the Python PackageView when
  // such a buffer is still in use.
  std::shared_ptr<ViewRoot> root;
  // Null until the records are first read. It has a root of its own, apart from the one above, so
  // pins on the mapping don't affect edits to these records.
  PlacePtr<qel_package::Application> records;
};

// Serves both the constructor and the static open. Bytes are refused here although
// Application.read decodes them, because a view works on a file.
ViewHandle open_view(const py::object& path, bool verify_on_demand, unsigned threads) {
  if (!is_path(path)) {
    throw py::type_error("PackageView opens a path (str or os.PathLike), not " + type_name(path));
  }
  const std::filesystem::path target = to_path(path);
  qel_package::ViewOptions options;
  options.verify_on_demand = verify_on_demand;
  options.read.threads = threads;
  // A placeholder error, replaced by the result of open before it is looked at.
  std::expected<qel_package::PackageView, PackageError> opened =
      std::unexpected(PackageError::invalid(""));
  {
    py::gil_scoped_release unlocked;
    opened = qel_package::PackageView::open(target, options);
  }
  // An open error is raised before the root is allocated, so a handle made here holds an opened
  // view.
  return ViewHandle{std::make_shared<ViewRoot>(value_or_raise(std::move(opened))), nullptr};
}

// Called before a blob's index reaches the library. With 3 blobs, index 3 raises "blob index 3 of
// 3 blobs". Negative numbers don't get this far: they don't convert to the unsigned parameter, and
// pybind11 raises TypeError.
void check_index(const ViewHandle& self, std::size_t index) {
  const std::size_t count = self.root->view.blob_count();
  if (index >= count) {
    throw py::index_error("blob index " + std::to_string(index) + " of " + std::to_string(count) +
                          " blobs");
  }
}

// Chooses who owns the returned bytes: the shared root for a raw blob, the memoryview's exporter
// for a compressed one.
py::memoryview blob(const ViewHandle& self, std::size_t index) {
  check_index(self, index);
  // Room for decoded content. It must outlive the span returned by the library, which may point
  // into it.
  std::vector<std::uint8_t> buffer;
  std::expected<std::span<const std::uint8_t>, PackageError> content =
      std::unexpected(PackageError::invalid(""));
  {
    py::gil_scoped_release unlocked;
    content = self.root->view.blob(index, buffer);
  }
  const std::span<const std::uint8_t> bytes = value_or_raise(std::move(content));
  // The span lies in the mapping, so it is shared without a copy, and the exporter holds the root
  // to keep it valid.
  if (!self.root->view.blob_compressed(index)) return pinned_view(self.root, bytes);
  // Content at the start of the buffer can be handed over by moving the vector. If the buffer has
  // 4096 bytes and the content 4000, the resize drops the last 96; shrinking doesn't reallocate,
  // so nothing is copied.
  if (bytes.data() == buffer.data() && bytes.size() <= buffer.size()) {
    buffer.resize(bytes.size());
    return owned_view(std::move(buffer));
  }
  // Decoded content that lies elsewhere is copied, so the memoryview doesn't depend on storage it
  // doesn't own.
  return owned_view(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

void bind_package_view(py::module_& module) {
  py::class_<ViewHandle> view(
      module, "PackageView",
      "A package file read in place: checked as Application.read checks it (the same errors), "
      "its records decoded, and each blob handed out without a copy. Every blob is verified "
      "when the view is opened, or with verify_on_demand the first time it is asked for (or "
      "by verify()).");
  // The constructor and open share one factory, but each states its own argument defaults; a
  // change to one has to be made in both.
  view.def(py::init(&open_view), py::arg("path"), py::kw_only(),
           py::arg("verify_on_demand") = false, py::arg("threads") = 0,
           "Opens and checks the package file at path (str or os.PathLike); a damaged or "
           "hostile file raises PackageError.")
      .def_static("open", &open_view, py::arg("path"), py::kw_only(),
                  py::arg("verify_on_demand") = false, py::arg("threads") = 0,
                  "The same as PackageView(path, ...).")
      .def_property_readonly(
          "records",
          [](ViewHandle& self) {
            // The first read stores the copy in the handle, which is why self is not const. Later
            // reads return the same records, including edits made to them, while blob and digest
            // keep answering from the view.
            if (!self.records) self.records = application_place(self.root->view.records());
            return self.records;
          },
          "The records, as an Application of their own (made once): each blob holds its "
          "digest but no bytes, which blob(i) gives.")
      .def(
          "digest",
          [](const ViewHandle& self) {
            const qel_package::Digest digest = self.root->view.digest();
            return py::bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
          },
          "The application digest: what Application.read(path).digest() gives, 32 bytes.")
      .def(
          "blob_count", [](const ViewHandle& self) { return self.root->view.blob_count(); },
          "How many blobs the package has.")
      .def(
          "blob_size",
          [](const ViewHandle& self, std::size_t index) {
            check_index(self, index);
            return self.root->view.blob_size(index);
          },
          py::arg("index"), "The content size of blob index.")
      .def(
          "blob_compressed",
          [](const ViewHandle& self, std::size_t index) {
            check_index(self, index);
            return self.root->view.blob_compressed(index);
          },
          py::arg("index"), "Whether blob index is stored compressed (zstd).")
      .def("blob", &blob, py::arg("index"),
           "The content of blob index, verified first if it was not yet: a raw blob as a "
           "read-only memoryview of the file's bytes in place (it keeps the view alive), a "
           "compressed one decoded into a memoryview of its own. IndexError beyond the blobs; a "
           "damaged blob or a file cut short raises PackageError.")
      .def(
          "verify",
          [](const ViewHandle& self) {
            // Starts out as success and is overwritten by verify before it is checked.
            std::expected<void, PackageError> verified;
            {
              py::gil_scoped_release unlocked;
              verified = self.root->view.verify();
            }
            value_or_raise(std::move(verified));
          },
          "Verifies every blob not verified yet; raises the first failing blob's PackageError.")
      .def("__repr__", [](const ViewHandle& self) {
        // The byte count is the size of the whole package message, not the sum of the blobs'
        // content sizes, which can be larger when blobs are compressed.
        return "PackageView(blobs=" + std::to_string(self.root->view.blob_count()) +
               ", bytes=" + std::to_string(self.root->view.message().size()) + ")";
      });
}

}  // namespace qel_python
