// The record classes: the C++ records themselves, with their list fields as
// list types over the vectors.
#include <pybind11/operators.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <qel_package/digest.hpp>
#include <qel_package/records.hpp>

#include "bindings.hpp"

namespace qel_python {

using namespace qel_package;

std::string record_repr(const py::object& self, const char* name,
                        std::initializer_list<const char*> fields) {
  std::string text = std::string(name) + "(";
  bool first = true;
  for (const char* field : fields) {
    if (!first) text += ", ";
    first = false;
    text += field;
    text += "=";
    text += py::repr(self.attr(field)).cast<std::string>();
  }
  return text + ")";
}

Digest digest_from(const py::object& source) {
  const BufferView view(source, false);
  Digest digest{};
  if (view.bytes().size() != digest.size()) {
    throw py::value_error("a digest is 32 bytes, not " + std::to_string(view.bytes().size()));
  }
  std::copy(view.bytes().begin(), view.bytes().end(), digest.begin());
  return digest;
}

namespace {

// An empty vector may have no storage; a buffer always points somewhere.
const std::uint8_t EMPTY_BYTE = 0;

py::buffer_info byte_buffer(const std::vector<std::uint8_t>& bytes, bool readonly) {
  const std::uint8_t* data = bytes.empty() ? &EMPTY_BYTE : bytes.data();
  return py::buffer_info(const_cast<std::uint8_t*>(data), 1, "B", 1,
                         {static_cast<py::ssize_t>(bytes.size())}, {py::ssize_t{1}}, readonly);
}

template <typename T>
void bind_list(py::module_& module, const char* name) {
  auto cls = py::bind_vector<std::vector<T>>(module, name);
  // Replaces the repr of number lists: a list type reads as a Python list.
  cls.attr("__repr__") = py::cpp_function(
      [](const py::object& self) {
        std::string text = "[";
        bool first = true;
        for (const py::handle item : self) {
          if (!first) text += ", ";
          first = false;
          text += py::repr(item).cast<std::string>();
        }
        return text + "]";
      },
      py::is_method(cls), py::name("__repr__"));
  // A list or tuple of records may stand wherever a list field is expected.
  py::implicitly_convertible<py::list, std::vector<T>>();
  py::implicitly_convertible<py::tuple, std::vector<T>>();
}

template <typename T>
void equality(py::class_<T>& cls) {
  cls.def(py::self == py::self).def(py::self != py::self);
  cls.attr("__hash__") = py::none();
}

}  // namespace

void bind_records(py::module_& module) {
  py::class_<OwnedBytes>(module, "OwnedBytes", py::buffer_protocol(),
                         "Bytes made by the library (an image, packets), shared without a copy.")
      .def_buffer([](OwnedBytes& self) { return byte_buffer(self.bytes, false); })
      .def("__len__", [](const OwnedBytes& self) { return self.bytes.size(); });

  bind_list<std::uint32_t>(module, "U32List");
  bind_list<Blob>(module, "BlobList");
  bind_list<Segment>(module, "SegmentList");
  bind_list<TileImage>(module, "TileImageList");
  bind_list<RegionSlice>(module, "RegionSliceList");
  bind_list<Binding>(module, "BindingList");
  bind_list<HostPage>(module, "HostPageList");
  bind_list<HostSlice>(module, "HostSliceList");
  bind_list<HostCall>(module, "HostCallList");
  bind_list<EntryPoint>(module, "EntryPointList");
  bind_list<DeviceConfigWrite>(module, "DeviceConfigWriteList");

  py::class_<Blob> blob(module, "Blob", py::buffer_protocol(),
                        "One content-addressed blob: its bytes and their SHA-256 digest.");
  blob.def(py::init([](const py::object& digest, const py::object& bytes) {
             Blob made{digest_from(digest), {}};
             const BufferView view(bytes, false);
             made.bytes.assign(view.bytes().begin(), view.bytes().end());
             return made;
           }),
           py::kw_only(), py::arg("digest") = py::bytes(std::string(32, '\0')),
           py::arg("bytes") = py::bytes())
      .def_buffer([](Blob& self) { return byte_buffer(self.bytes, true); })
      .def_property(
          "digest",
          [](const Blob& self) {
            return py::bytes(reinterpret_cast<const char*>(self.digest.data()), self.digest.size());
          },
          [](Blob& self, const py::object& digest) { self.digest = digest_from(digest); })
      .def_property(
          "bytes", [](const py::object& self) { return py::memoryview(self); },
          [](Blob& self, const py::object& bytes) {
            const BufferView view(bytes, false);
            self.bytes.assign(view.bytes().begin(), view.bytes().end());
          },
          "The content, as a read-only memoryview of the record's memory; assign bytes to "
          "replace it.")
      .def_property_readonly(
          "data", [](const py::object& self) { return py::memoryview(self); },
          "The content as a read-only memoryview of the record's memory (no copy); valid "
          "while the blob is neither replaced nor moved by a change of its list.")
      .def("__len__", [](const Blob& self) { return self.bytes.size(); })
      .def("__repr__", [](const Blob& self) {
        return "Blob(digest='" + hex_digest(self.digest) +
               "', size=" + std::to_string(self.bytes.size()) + ")";
      });
  equality(blob);

  py::class_<Segment> segment(module, "Segment",
                              "One loadable piece of a tile image; its file bytes come from a "
                              "blob.");
  segment
      .def(py::init([](std::uint32_t address, std::uint32_t memory_size, std::size_t blob_index,
                       std::uint64_t blob_offset, std::uint32_t file_size, std::uint32_t flags) {
             return Segment{address, memory_size, blob_index, blob_offset, file_size, flags};
           }),
           py::kw_only(), py::arg("address") = 0, py::arg("memory_size") = 0, py::arg("blob") = 0,
           py::arg("blob_offset") = 0, py::arg("file_size") = 0, py::arg("flags") = 0)
      .def_readwrite("address", &Segment::address)
      .def_readwrite("memory_size", &Segment::memory_size)
      .def_readwrite("blob", &Segment::blob, "Blob index into Application.blobs.")
      .def_readwrite("blob_offset", &Segment::blob_offset)
      .def_readwrite("file_size", &Segment::file_size)
      .def_readwrite("flags", &Segment::flags)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "Segment",
                           {"address", "memory_size", "blob", "blob_offset", "file_size", "flags"});
      });
  equality(segment);

  py::class_<TileImage> tile(module, "TileImage", "The program image of one physical tile.");
  tile.def(py::init([](std::uint32_t physical_tile, std::uint32_t entry_point,
                       std::uint32_t command_address, std::uint32_t diagnostic_address,
                       std::vector<Segment> segments) {
             return TileImage{physical_tile, entry_point, command_address, diagnostic_address,
                              std::move(segments)};
           }),
           py::kw_only(), py::arg("physical_tile") = 0, py::arg("entry_point") = 0,
           py::arg("command_address") = 0, py::arg("diagnostic_address") = 0,
           py::arg("segments") = std::vector<Segment>{})
      .def_readwrite("physical_tile", &TileImage::physical_tile)
      .def_readwrite("entry_point", &TileImage::entry_point)
      .def_readwrite("command_address", &TileImage::command_address)
      .def_readwrite("diagnostic_address", &TileImage::diagnostic_address)
      .def_readwrite("segments", &TileImage::segments)
      .def("__repr__", [](const py::object& self) {
        return record_repr(
            self, "TileImage",
            {"physical_tile", "entry_point", "command_address", "diagnostic_address", "segments"});
      });
  equality(tile);

  py::class_<RegionSlice> region(module, "RegionSlice",
                                 "The piece of a tensor that lies on one tile.");
  region
      .def(py::init([](std::uint32_t tile_index, std::uint32_t tile_address,
                       std::uint64_t file_offset, std::uint64_t size) {
             return RegionSlice{tile_index, tile_address, file_offset, size};
           }),
           py::kw_only(), py::arg("tile") = 0, py::arg("tile_address") = 0,
           py::arg("file_offset") = 0, py::arg("size") = 0)
      .def_readwrite("tile", &RegionSlice::tile)
      .def_readwrite("tile_address", &RegionSlice::tile_address)
      .def_readwrite("file_offset", &RegionSlice::file_offset)
      .def_readwrite("size", &RegionSlice::size)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "RegionSlice", {"tile", "tile_address", "file_offset", "size"});
      });
  equality(region);

  py::class_<Binding> binding(module, "Binding", "One named tensor and where its pieces lie.");
  binding
      .def(py::init([](std::string name, std::string dtype, std::vector<std::uint32_t> shape,
                       std::vector<RegionSlice> slices) {
             return Binding{std::move(name), std::move(dtype), std::move(shape), std::move(slices)};
           }),
           py::kw_only(), py::arg("name") = "", py::arg("dtype") = "",
           py::arg("shape") = std::vector<std::uint32_t>{},
           py::arg("slices") = std::vector<RegionSlice>{})
      .def_readwrite("name", &Binding::name, "Unique over inputs, outputs and weights together.")
      .def_readwrite("dtype", &Binding::dtype)
      .def_readwrite("shape", &Binding::shape)
      .def_readwrite("slices", &Binding::slices)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "Binding", {"name", "dtype", "shape", "slices"});
      });
  equality(binding);

  py::class_<HostPage> page(module, "HostPage", "One page of host memory.");
  page.def(py::init([](std::uint32_t index, std::uint64_t size) {
             return HostPage{index, size};
           }),
           py::kw_only(), py::arg("index") = 0, py::arg("size") = 0)
      .def_readwrite("index", &HostPage::index, "Unique within an application.")
      .def_readwrite("size", &HostPage::size)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "HostPage", {"index", "size"});
      });
  equality(page);

  py::class_<HostSlice> slice(module, "HostSlice", "One run of bytes in one host page.");
  slice
      .def(py::init([](std::uint32_t page_index, std::uint64_t page_offset,
                       std::uint64_t file_offset, std::uint64_t size) {
             return HostSlice{page_index, page_offset, file_offset, size};
           }),
           py::kw_only(), py::arg("page") = 0, py::arg("page_offset") = 0,
           py::arg("file_offset") = 0, py::arg("size") = 0)
      .def_readwrite("page", &HostSlice::page)
      .def_readwrite("page_offset", &HostSlice::page_offset)
      .def_readwrite("file_offset", &HostSlice::file_offset)
      .def_readwrite("size", &HostSlice::size)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "HostSlice", {"page", "page_offset", "file_offset", "size"});
      });
  equality(slice);

  py::class_<HostCall> call(module, "HostCall",
                            "One call from the application to the host. An empty batch-end "
                            "list marks a legacy side, moved one slice per batch.");
  call.def(py::init([](std::string name, std::uint32_t command, std::uint32_t phases,
                       std::vector<HostSlice> inputs, std::vector<HostSlice> outputs,
                       std::uint32_t invocations, std::vector<std::uint32_t> input_batch_ends,
                       std::vector<std::uint32_t> output_batch_ends) {
             return HostCall{std::move(name),
                             command,
                             phases,
                             std::move(inputs),
                             std::move(outputs),
                             invocations,
                             std::move(input_batch_ends),
                             std::move(output_batch_ends)};
           }),
           py::kw_only(), py::arg("name") = "", py::arg("command") = 0, py::arg("phases") = 0,
           py::arg("inputs") = std::vector<HostSlice>{},
           py::arg("outputs") = std::vector<HostSlice>{}, py::arg("invocations") = 0,
           py::arg("input_batch_ends") = std::vector<std::uint32_t>{},
           py::arg("output_batch_ends") = std::vector<std::uint32_t>{})
      .def_readwrite("name", &HostCall::name)
      .def_readwrite("command", &HostCall::command)
      .def_readwrite("phases", &HostCall::phases)
      .def_readwrite("inputs", &HostCall::inputs)
      .def_readwrite("outputs", &HostCall::outputs)
      .def_readwrite("invocations", &HostCall::invocations)
      .def_readwrite("input_batch_ends", &HostCall::input_batch_ends)
      .def_readwrite("output_batch_ends", &HostCall::output_batch_ends)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "HostCall",
                           {"name", "command", "phases", "inputs", "outputs", "invocations",
                            "input_batch_ends", "output_batch_ends"});
      });
  equality(call);

  py::class_<HostExchange> exchange(module, "HostExchange",
                                    "The host memory pages and host calls of an application.");
  exchange
      .def(py::init([](std::uint32_t startup_mark, std::uint32_t command_page,
                       std::uint64_t command_offset, std::vector<HostPage> pages,
                       std::vector<std::uint32_t> attach_order, std::vector<HostCall> calls) {
             return HostExchange{startup_mark,
                                 command_page,
                                 command_offset,
                                 std::move(pages),
                                 std::move(attach_order),
                                 std::move(calls)};
           }),
           py::kw_only(), py::arg("startup_mark") = 0, py::arg("command_page") = 0,
           py::arg("command_offset") = 0, py::arg("pages") = std::vector<HostPage>{},
           py::arg("attach_order") = std::vector<std::uint32_t>{},
           py::arg("calls") = std::vector<HostCall>{})
      .def_readwrite("startup_mark", &HostExchange::startup_mark)
      .def_readwrite("command_page", &HostExchange::command_page)
      .def_readwrite("command_offset", &HostExchange::command_offset)
      .def_readwrite("pages", &HostExchange::pages)
      .def_readwrite("attach_order", &HostExchange::attach_order, "Page indices, in attach order.")
      .def_readwrite("calls", &HostExchange::calls)
      .def("__repr__", [](const py::object& self) {
        return record_repr(
            self, "HostExchange",
            {"startup_mark", "command_page", "command_offset", "pages", "attach_order", "calls"});
      });
  equality(exchange);

  py::class_<EntryPoint> entry(module, "EntryPoint", "One named entry point of the application.");
  entry
      .def(py::init([](std::string name, std::uint32_t command, std::uint32_t external_syncs) {
             return EntryPoint{std::move(name), command, external_syncs};
           }),
           py::kw_only(), py::arg("name") = "", py::arg("command") = 0,
           py::arg("external_syncs") = 0)
      .def_readwrite("name", &EntryPoint::name)
      .def_readwrite("command", &EntryPoint::command)
      .def_readwrite("external_syncs", &EntryPoint::external_syncs)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "EntryPoint", {"name", "command", "external_syncs"});
      });
  equality(entry);

  py::class_<DeviceConfigWrite> write(module, "DeviceConfigWrite",
                                      "One device configuration register write.");
  write
      .def(py::init([](std::uint32_t offset, std::uint32_t value) {
             return DeviceConfigWrite{offset, value};
           }),
           py::kw_only(), py::arg("offset") = 0, py::arg("value") = 0)
      .def_readwrite("offset", &DeviceConfigWrite::offset)
      .def_readwrite("value", &DeviceConfigWrite::value)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "DeviceConfigWrite", {"offset", "value"});
      });
  equality(write);
}

}  // namespace qel_python
