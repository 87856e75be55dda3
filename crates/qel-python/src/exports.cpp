// Buffers exported to Python without a copy: views of blob bytes, which pin
// those bytes in their root, and bytes the module made and hands over.
//
// The exporter is a small type of its own (not a pybind11 class): taking
// `blob.data` is one allocation of it and one memoryview, constant time
// whatever the blob's size.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "place.hpp"

namespace qel_python {

void Root::pin(const void* data) {
  for (auto& [pinned, count] : pins_) {
    if (pinned == data) {
      ++count;
      return;
    }
  }
  pins_.emplace_back(data, 1);
}

void Root::unpin(const void* data) noexcept {
  const auto found = std::find_if(pins_.begin(), pins_.end(),
                                  [data](const auto& pin) { return pin.first == data; });
  if (found == pins_.end()) return;
  if (--found->second == 0) {
    *found = pins_.back();
    pins_.pop_back();
  }
}

bool Root::pinned(const void* data) const noexcept {
  return std::any_of(pins_.begin(), pins_.end(),
                     [data](const auto& pin) { return pin.first == data; });
}

std::uint32_t u32_of(const py::handle& item, const std::string& where) {
  if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr())) {
    throw py::type_error(where + " holds integers, not " + type_name(item));
  }
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
  if (!index) throw py::error_already_set();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  if ((value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) ||
      value > UINT32_MAX) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, (where + " holds integers from 0 to 4294967295, not " +
                                          py::repr(item).cast<std::string>())
                                             .c_str());
    throw py::error_already_set();
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

// An empty buffer still points somewhere.
const std::uint8_t EMPTY_BYTE = 0;

// What one exporter shows and keeps alive.
struct Exported {
  std::shared_ptr<Root> root;       // pins `data` in it; null for owned bytes
  std::vector<std::uint8_t> owned;  // the bytes themselves, for owned bytes
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool readonly = true;
};

struct ExporterObject {
  PyObject_HEAD Exported exported;
};

void exporter_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<ExporterObject*>(self);
  Exported& exported = object->exported;
  if (exported.root && exported.size != 0) exported.root->unpin(exported.data);
  exported.~Exported();
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
}

int exporter_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  const Exported& exported = reinterpret_cast<ExporterObject*>(self)->exported;
  const std::uint8_t* data = exported.size == 0 ? &EMPTY_BYTE : exported.data;
  return PyBuffer_FillInfo(view, self, const_cast<std::uint8_t*>(data),
                           static_cast<Py_ssize_t>(exported.size), exported.readonly ? 1 : 0,
                           flags);
}

// Only the module makes exporters.
PyObject* exporter_new(PyTypeObject* /*type*/, PyObject* /*args*/, PyObject* /*kwargs*/) {
  PyErr_SetString(PyExc_TypeError, "ExportedBytes objects are made by the qel module only");
  return nullptr;
}

PyTypeObject* make_exporter_type() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&exporter_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&exporter_dealloc)},
      {Py_bf_getbuffer, reinterpret_cast<void*>(&exporter_getbuffer)},
      {Py_tp_doc, const_cast<char*>("Bytes shared with Python without a copy.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"qel._qel.ExportedBytes", static_cast<int>(sizeof(ExporterObject)), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

// The exporter type, made once when the module is first imported and never changed.
PyTypeObject* exporter_type() {
  static PyTypeObject* const type = make_exporter_type();
  return type;
}

py::object make_exporter(Exported exported) {
  PyObject* self = PyObject_New(PyObject, exporter_type());
  if (self == nullptr) throw py::error_already_set();
  auto* object = reinterpret_cast<ExporterObject*>(self);
  new (&object->exported) Exported(std::move(exported));
  if (object->exported.root && object->exported.size != 0) {
    object->exported.root->pin(object->exported.data);
  }
  return py::reinterpret_steal<py::object>(self);
}

py::object blob_exporter(const Place<qel_package::Blob>& blob) {
  const std::vector<std::uint8_t>& bytes = blob.get().bytes;
  return make_exporter(Exported{blob.root(), {}, bytes.data(), bytes.size(), true});
}

py::memoryview view_of(const py::object& exporter) {
  PyObject* view = PyMemoryView_FromObject(exporter.ptr());
  if (view == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::memoryview>(view);
}

// The buffer protocol of qel.Blob: the view's owner is a new exporter of the blob's bytes.
int blob_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  try {
    const py::object exporter =
        blob_exporter(py::handle(self).cast<const Place<qel_package::Blob>&>());
    return PyObject_GetBuffer(exporter.ptr(), view, flags);
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (py::builtin_exception& error) {
    error.set_error();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_BufferError, error.what());
  }
  view->obj = nullptr;
  return -1;
}

// Blob.data as a plain attribute getter: no argument conversion or overload dispatch
// between the attribute and the view.
PyObject* blob_data(PyObject* self, void* /*closure*/) {
  try {
    return view_of(blob_exporter(py::handle(self).cast<const Place<qel_package::Blob>&>()))
        .release()
        .ptr();
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (py::builtin_exception& error) {
    error.set_error();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_BufferError, error.what());
  }
  return nullptr;
}

}  // namespace

py::memoryview blob_view(const Place<qel_package::Blob>& blob) {
  return view_of(blob_exporter(blob));
}

void export_blob_buffers(const py::handle& blob_class, const char* data_doc) {
  auto* type = reinterpret_cast<PyTypeObject*>(blob_class.ptr());
  type->tp_as_buffer->bf_getbuffer = &blob_getbuffer;
  type->tp_as_buffer->bf_releasebuffer = nullptr;
  // The descriptor keeps pointing at its definition: one per module, made once.
  static PyGetSetDef data{"data", &blob_data, nullptr, data_doc, nullptr};
  const py::object descriptor = py::reinterpret_steal<py::object>(PyDescr_NewGetSet(type, &data));
  if (!descriptor) throw py::error_already_set();
  blob_class.attr("data") = descriptor;
}

py::memoryview pinned_view(std::shared_ptr<Root> root, std::span<const std::uint8_t> bytes) {
  return view_of(make_exporter(Exported{std::move(root), {}, bytes.data(), bytes.size(), true}));
}

py::memoryview owned_view(std::vector<std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  return view_of(make_exporter(Exported{nullptr, std::move(bytes), data, size, false}));
}

}  // namespace qel_python
