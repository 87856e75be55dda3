// Where a record seen from Python lives. Every record and list object is a
// place: either a root that owns its value (a record built in Python, or one
// read from a file), or a path inside a root (a field, then an index, ...)
// that is resolved again on every access. A place keeps its root alive, so a
// record taken from a list never refers to freed memory: when its list has
// shrunk below its index, an access raises IndexError naming list and index.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <qel_package/records.hpp>

namespace qel_python {

namespace py = pybind11;

/// What the places inside one root share: which of the root's blob bytes
/// buffers export. A change that would free exported bytes is refused.
class Root {
 public:
  Root() = default;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  virtual ~Root() = default;

  /// Counts one more buffer exporting the bytes at `data`.
  void pin(const void* data);
  /// Counts one buffer exporting `data` less.
  void unpin(const void* data) noexcept;
  /// True while some buffer exports the bytes at `data`.
  [[nodiscard]] bool pinned(const void* data) const noexcept;

 private:
  std::vector<std::pair<const void*, std::size_t>> pins_;
};

/// A record or list of records as Python sees it: a root's own value, or a
/// path inside a root resolved on every `get`.
template <typename T>
class Place {
 public:
  using Resolver = std::function<T&()>;

  /// A new root owning `value`; `name` starts the paths inside it.
  static std::shared_ptr<Place> owned(T value, std::string name) {
    auto root = std::make_shared<Owned>(std::move(value));
    T* direct = &root->value;
    return std::make_shared<Place>(std::move(root), direct, Resolver{}, std::move(name));
  }

  Place(std::shared_ptr<Root> root, T* direct, Resolver resolve, std::string path)
      : root_(std::move(root)),
        direct_(direct),
        resolve_(std::move(resolve)),
        path_(std::move(path)) {}

  /// The value now at this place; raises IndexError when a list on its path
  /// no longer reaches the index the place was taken at.
  [[nodiscard]] T& get() const { return direct_ != nullptr ? *direct_ : resolve_(); }
  /// The root this place lies in.
  [[nodiscard]] const std::shared_ptr<Root>& root() const noexcept { return root_; }
  /// The path from the root, as `Application.tiles[0].segments`.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  struct Owned final : Root {
    explicit Owned(T owned) : value(std::move(owned)) {}
    T value;
  };

  std::shared_ptr<Root> root_;
  T* direct_;  // the value of a root; null for a path, which resolve_ follows
  Resolver resolve_;
  std::string path_;
};

template <typename T>
using PlacePtr = std::shared_ptr<Place<T>>;

/// The place of member `field` of `parent`, named `name` in paths.
template <typename Child, typename Parent>
PlacePtr<Child> member_place(const PlacePtr<Parent>& parent, Child Parent::*field,
                             const char* name) {
  return std::make_shared<Place<Child>>(
      parent->root(), nullptr, [parent, field]() -> Child& { return parent->get().*field; },
      parent->path() + "." + name);
}

/// The place of element `index` of `list`.
template <typename T>
PlacePtr<T> element_place(const PlacePtr<std::vector<T>>& list, std::size_t index) {
  return std::make_shared<Place<T>>(
      list->root(), nullptr,
      [list, index]() -> T& {
        std::vector<T>& values = list->get();
        if (index >= values.size()) {
          throw py::index_error(list->path() + " has " + std::to_string(values.size()) +
                                " element(s): the record taken at index " + std::to_string(index) +
                                " is no longer there");
        }
        return values[index];
      },
      list->path() + "[" + std::to_string(index) + "]");
}

/// The Python class name of `T`'s place (for messages).
template <typename T>
std::string class_name() {
  return py::type::of<Place<T>>().attr("__name__").template cast<std::string>();
}

/// The name of the Python type of `value` (for messages).
inline std::string type_name(const py::handle& value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

/// A u32 list element from a Python integer: TypeError for anything else,
/// OverflowError outside 0 .. 2^32 - 1.
std::uint32_t u32_of(const py::handle& item, const std::string& where);

/// A copy of the element `item` for a list of `T` at `where`; TypeError for
/// anything but a `T` record (an integer for u32 lists).
template <typename T>
T element_of(const py::handle& item, const std::string& where) {
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    return u32_of(item, where);
  } else {
    if (!py::isinstance<Place<T>>(item)) {
      throw py::type_error(where + " holds " + class_name<T>() + " records, not " +
                           type_name(item));
    }
    return item.cast<const Place<T>&>().get();
  }
}

/// A copy of the elements of `source` (a list object of `T`, or any
/// iterable of elements), for a list at `where`.
template <typename T>
std::vector<T> elements_of(const py::handle& source, const std::string& where) {
  if (py::isinstance<Place<std::vector<T>>>(source)) {
    return source.cast<const Place<std::vector<T>>&>().get();
  }
  if (py::isinstance<py::str>(source) || py::isinstance<py::bytes>(source)) {
    throw py::type_error(where + " takes a list, not " + type_name(source));
  }
  std::vector<T> values;
  for (const py::handle item : py::iter(source)) values.push_back(element_of<T>(item, where));
  return values;
}

/// Raises BufferError when a buffer still exports the bytes of one of the
/// blobs [begin, end) of `list`: removing or replacing one would free them.
/// Lists of anything but blobs are never refused.
template <typename T>
void refuse_if_exported(const Place<std::vector<T>>& list, std::size_t begin, std::size_t end) {
  if constexpr (std::is_same_v<T, qel_package::Blob>) {
    const std::vector<T>& blobs = list.get();
    for (std::size_t i = begin; i < end && i < blobs.size(); ++i) {
      if (!blobs[i].bytes.empty() && list.root()->pinned(blobs[i].bytes.data())) {
        throw py::buffer_error(list.path() + "[" + std::to_string(i) +
                               "] cannot be removed or replaced: a memoryview of its bytes "
                               "(blob.data) is still alive; release it first");
      }
    }
  }
}

/// Replaces the whole list at `list` by a copy of `source`'s elements.
template <typename T>
void assign_elements(const Place<std::vector<T>>& list, const py::handle& source) {
  std::vector<T> values = elements_of<T>(source, list.path());
  std::vector<T>& target = list.get();
  refuse_if_exported(list, 0, target.size());
  target = std::move(values);
}

/// Declares the scalar field `name` of `cls`: read and written in the record.
template <typename T, typename M>
void field(py::class_<Place<T>, PlacePtr<T>>& cls, const char* name, M T::*member,
           const char* doc = "") {
  cls.def_property(
      name, [member](const Place<T>& self) -> M { return self.get().*member; },
      [member](const Place<T>& self, M value) { self.get().*member = std::move(value); }, doc);
}

/// Declares the list field `name` of `cls`: a list object over the record's
/// vector; assigning any iterable of elements copies them in.
template <typename T, typename E>
void list_field(py::class_<Place<T>, PlacePtr<T>>& cls, const char* name, std::vector<E> T::*member,
                const char* doc = "") {
  cls.def_property(
      name, [member, name](const PlacePtr<T>& self) { return member_place(self, member, name); },
      [member, name](const PlacePtr<T>& self, const py::object& values) {
        assign_elements(*member_place(self, member, name), values);
      },
      doc);
}

/// Declares the record field `name` of `cls`: the record in place; assigning
/// a record copies it in.
template <typename T, typename R>
void record_field(py::class_<Place<T>, PlacePtr<T>>& cls, const char* name, R T::*member,
                  const char* doc = "") {
  cls.def_property(
      name, [member, name](const PlacePtr<T>& self) { return member_place(self, member, name); },
      [member](const Place<T>& self, const Place<R>& value) {
        R copy = value.get();
        self.get().*member = std::move(copy);
      },
      doc);
}

/// Value equality between two places of `T` (NotImplemented for other types).
template <typename T>
void equality(py::class_<Place<T>, PlacePtr<T>>& cls) {
  cls.def(
         "__eq__", [](const Place<T>& a, const Place<T>& b) { return a.get() == b.get(); },
         py::is_operator())
      .def(
          "__ne__", [](const Place<T>& a, const Place<T>& b) { return !(a.get() == b.get()); },
          py::is_operator());
  cls.attr("__hash__") = py::none();
}

/// A read-only memoryview of the bytes of the blob at `blob`, without a copy:
/// it keeps the blob's root alive, and while it (or a view made from it)
/// lives, removing or replacing the blob raises BufferError.
py::memoryview blob_view(const Place<qel_package::Blob>& blob);

/// A read-only memoryview of `bytes`, which `root` owns, without a copy: it
/// keeps `root` alive and pins `bytes` in it as `blob_view` does.
py::memoryview pinned_view(std::shared_ptr<Root> root, std::span<const std::uint8_t> bytes);

/// Makes qel.Blob itself export its bytes as `blob_view` does, and gives it the
/// attribute `data` (documented `data_doc`) returning `blob_view`.
void export_blob_buffers(const py::handle& blob_class, const char* data_doc);

}  // namespace qel_python
