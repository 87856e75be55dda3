// The record classes and their list types. Each Python object is a place
// (place.hpp): a record built in Python owns its value; one taken from a
// field or list of another refers to it there, resolved on every access.
#include <algorithm>
#include <cstring>
#include <string>

#include <qel_package/digest.hpp>
#include <qel_package/records.hpp>

#include "bindings.hpp"
#include "place.hpp"

namespace qel_python {

using namespace qel_package;

// Exposes package records and typed lists of them to Python through pybind11. Lists and records
// are held as places: reading an element or nested list gives a handle on the original, while
// constructing, assigning or slicing copies values in or out. List changes first convert the
// incoming value, then ask refuse_if_exported wherever an existing element would be replaced or
// removed, and only then touch the vector, so a raised error leaves the list as it was.
// bind_records registers the list types, then one class per record, each with keyword-only
// construction, attributes, equality and a text form.
std::string record_repr(const py::object& self, const char* name,
                        std::initializer_list<const char*> fields) {
  std::string text = std::string(name) + "(";
  bool first = true;
  for (const char* field : fields) {
    if (!first) text += ", ";
    first = false;
    text += field;
    text += "=";
    // Values are read through the Python attribute, so a property converts as it does for callers
    // and a nested list prints with its own repr. A name with no matching attribute raises
    // AttributeError only when the repr is asked for.
    text += py::repr(self.attr(field)).cast<std::string>();
  }
  return text + ")";
}

// Reads any object BufferView accepts and copies it into a fixed array, so the result does not
// depend on the source buffer afterwards.
Digest digest_from(const py::object& source) {
  const BufferView view(source, false);
  Digest digest{};
  // The length must match exactly before the copy below, which would write past the array for a
  // longer source and leave trailing zeros for a shorter one.
  if (view.bytes().size() != digest.size()) {
    throw py::value_error("a digest is 32 bytes, not " + std::to_string(view.bytes().size()));
  }
  std::copy(view.bytes().begin(), view.bytes().end(), digest.begin());
  return digest;
}

namespace {

// A list is itself a place, so a list inside a record is reached there and not through a separate
// Python copy.
template <typename T>
using List = Place<std::vector<T>>;

// An element of a list as Python sees it: a record in place, or an integer.
template <typename T>
py::object element_object(const PlacePtr<std::vector<T>>& list, std::size_t index) {
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    // Python integers are immutable, so a number is handed out by value. Changing it in the list
    // takes an assignment to the index.
    return py::int_(list->get()[index]);
  } else {
    // The handle is built from the list's place and the index, so writing to the returned record's
    // fields changes the record in the list.
    return py::cast(element_place(list, index));
  }
}

// A Python index into a list of `size` elements; IndexError outside it.
std::size_t index_into(std::ptrdiff_t index, std::size_t size, const std::string& path) {
  // The size is made signed before comparing. Against an unsigned size a negative index would turn
  // into a huge positive number.
  const auto count = static_cast<std::ptrdiff_t>(size);
  // Negative indexes count from the end. With 3 elements, -1 becomes 2 and is accepted, while -4
  // becomes -1 and is refused by the next test.
  if (index < 0) index += count;
  if (index < 0 || index >= count) {
    throw py::index_error(path + " index out of range (" + std::to_string(size) + " element(s))");
  }
  return static_cast<std::size_t>(index);
}

// The positions a slice selects, in order.
std::vector<std::size_t> slice_positions(const py::slice& slice, std::size_t size) {
  std::size_t start = 0;
  std::size_t stop = 0;
  std::size_t step = 0;
  std::size_t length = 0;
  // compute returns false with a Python error already set, for example for a step of zero, and
  // that error is passed on unchanged.
  if (!slice.compute(size, &start, &stop, &step, &length)) throw py::error_already_set();
  std::vector<std::size_t> positions;
  positions.reserve(length);
  // A negative step arrives as a wrapped unsigned number, and the unsigned arithmetic wraps back
  // to the right position. For [::-1] over 5 elements start is 4 and the results are 4, 3, 2, 1,
  // 0.
  for (std::size_t i = 0; i < length; ++i) positions.push_back(start + i * step);
  return positions;
}

// Removes the elements at `positions` (ascending or descending), refusing exported blobs first.
template <typename T>
void erase_positions(const List<T>& list, std::vector<std::size_t> positions) {
  // All positions are checked before the first erase, so a refusal at a later one cannot leave the
  // list half emptied.
  for (const std::size_t position : positions) refuse_if_exported(list, position, position + 1);
  // A slice with a negative step gives descending positions. Sorting makes the order known for the
  // loop below.
  std::sort(positions.begin(), positions.end());
  std::vector<T>& values = list.get();
  // Erasing from the highest position down keeps the remaining positions valid, because an erase
  // shifts only the elements behind it. For 0, 2 and 4 the order is 4, 2, 0; going upwards,
  // removing 0 would move the element at 2 to 1.
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

// True when `item` is an element of a `T` list equal to `value`; false for anything else.
template <typename T>
bool element_equals(const py::handle& item, const T& value) {
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    // bool is a subclass of int in Python, so it is ruled out explicitly: True does not equal a
    // stored 1 here, unlike in a plain Python list.
    if (PyBool_Check(item.ptr()) || !PyLong_Check(item.ptr())) return false;
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    // The comparison is made in 64 bits, where each 32-bit value fits. Thus -1 does not match
    // 4294967295, and a number too large even for long long sets overflow and compares unequal
    // without raising.
    return overflow == 0 && number == static_cast<long long>(value);
  } else {
    // The type test comes first because the cast would throw for an unrelated object, while a
    // search should just find no match.
    return py::isinstance<Place<T>>(item) && item.cast<const Place<T>&>().get() == value;
  }
}

// Iterates a list as it is at each step: a list that shrinks ends the iteration early.
template <typename T>
struct ListIterator {
  // Shared with the Python list object, so the place outlives the loop even if the caller drops
  // its own reference.
  PlacePtr<std::vector<T>> list;
  // Index of the element to return next. It is not moved when the end is reached, so after a later
  // append another call of __next__ returns the new element.
  std::size_t next = 0;
};

// Registers one list class and its iterator for element type T. Methods with two overloads, one
// for an integer and one for a slice, rely on pybind11 trying them in turn: a slice object does
// not convert to an integer, so it falls through to the second.
template <typename T>
void bind_list(py::module_& module, const char* name) {
  using Ptr = PlacePtr<std::vector<T>>;
  // The iterator gets its own class with a derived name, such as _U32ListIterator for U32List. Its
  // __iter__ returns itself, as Python's iterator protocol requires.
  py::class_<ListIterator<T>>(module, (std::string("_") + name + "Iterator").c_str())
      .def("__iter__", [](const py::object& self) { return self; })
      .def("__next__", [](ListIterator<T>& self) {
        // The size is read anew at each step because the loop body may have changed the list. An
        // index checked once at the start could point past the end by now.
        if (self.next >= self.list->get().size()) throw py::stop_iteration();
        return element_object(self.list, self.next++);
      });

  // The holder is a PlacePtr, which lets methods that hand out elements or iterators take the
  // shared pointer itself and pass it on.
  py::class_<List<T>, Ptr> cls(
      module, name,
      "A list field: a list over the record's own elements, or a list of its own when built "
      "here. Elements read from it are the elements in place; elements put in are copies.");
  // The methods below outlive this call, so they capture their own copy of the name instead of the
  // raw pointer.
  const std::string list_name = name;
  cls.def(py::init([list_name](const py::object& items) {
            // The items are converted into a fresh vector that the new list owns. Later changes to
            // the source sequence do not show in it.
            return List<T>::owned(elements_of<T>(items, list_name), list_name);
          }),
          py::arg("items") = py::tuple())
      .def("__len__", [](const List<T>& self) { return self.get().size(); })
      .def("__getitem__",
           [](const Ptr& self, std::ptrdiff_t index) {
             return element_object(self, index_into(index, self->get().size(), self->path()));
           })
      .def(
          "__getitem__",
          [list_name](const List<T>& self, const py::slice& slice) {
            const std::vector<T>& values = self.get();
            std::vector<T> selected;
            for (const std::size_t i : slice_positions(slice, values.size())) {
              // Each selected element is copied, so editing a record in the slice leaves the
              // original list alone, in contrast to a record obtained by a plain index.
              selected.push_back(values[i]);
            }
            return List<T>::owned(std::move(selected), list_name);
          },
          "A slice is a new list of copies.")
      .def("__setitem__",
           [](const List<T>& self, std::ptrdiff_t index, const py::object& value) {
             // The conversion comes before the index check, so when both the value and the index
             // are bad, the value's error is the one raised.
             T copy = element_of<T>(value, self.path());
             const std::size_t at = index_into(index, self.get().size(), self.path());
             // Assignment discards the old element, and for a blob that would free bytes a live
             // memoryview may still show.
             refuse_if_exported(self, at, at + 1);
             self.get()[at] = std::move(copy);
           })
      .def("__setitem__",
           [](const List<T>& self, const py::slice& slice, const py::object& values) {
             // The new values are copied out before the target changes, which lets a list be
             // assigned to a slice of itself.
             std::vector<T> copies = elements_of<T>(values, self.path());
             std::vector<T>& target = self.get();
             std::size_t start = 0;
             std::size_t stop = 0;
             std::size_t step = 0;
             std::size_t length = 0;
             if (!slice.compute(target.size(), &start, &stop, &step, &length)) {
               throw py::error_already_set();
             }
             // A contiguous slice may change the length: assigning one value to [1:3] of 4
             // elements leaves 3. An empty range such as [3:1] over 5 elements has start 3 and
             // length 0, so it removes nothing and inserts before index 3.
             if (step == 1) {
               // Only the elements being replaced are checked. Those behind them just shift and
               // stay in the list.
               refuse_if_exported(self, start, start + length);
               const auto first = target.begin() + static_cast<std::ptrdiff_t>(start);
               target.erase(first, first + static_cast<std::ptrdiff_t>(length));
               // The insert position is computed again from begin() because the erase has
               // invalidated the iterator kept in first.
               target.insert(target.begin() + static_cast<std::ptrdiff_t>(start),
                             std::make_move_iterator(copies.begin()),
                             std::make_move_iterator(copies.end()));
               return;
             }
             // Any other step, including -1, selects fixed positions and cannot resize the list.
             // [::2] over 5 elements selects 0, 2 and 4, so it needs exactly 3 values.
             if (copies.size() != length) {
               throw py::value_error("attempt to assign a sequence of size " +
                                     std::to_string(copies.size()) +
                                     " to an extended slice of size " + std::to_string(length));
             }
             // A separate pass checks all targets before the next loop writes any of them, so a
             // refusal changes nothing. As in slice_positions, a negative step works through
             // unsigned wrapping.
             for (std::size_t i = 0; i < length; ++i) {
               refuse_if_exported(self, start + i * step, start + i * step + 1);
             }
             for (std::size_t i = 0; i < length; ++i)
               target[start + i * step] = std::move(copies[i]);
           })
      .def("__delitem__",
           [](const List<T>& self, std::ptrdiff_t index) {
             // The braces make a one-element vector, so deleting by index shares the export check
             // with deleting by slice.
             erase_positions(self, {index_into(index, self.get().size(), self.path())});
           })
      .def("__delitem__",
           [](const List<T>& self, const py::slice& slice) {
             // An empty slice gives no positions, and the deletion then does nothing.
             erase_positions(self, slice_positions(slice, self.get().size()));
           })
      .def("__iter__",
           [](const Ptr& self) {
             // The iterator starts at index 0 and shares this place. It takes no snapshot of the
             // elements.
             return ListIterator<T>{self, 0};
           })
      .def("__contains__",
           [](const List<T>& self, const py::object& value) {
             const std::vector<T>& values = self.get();
             // An object of a foreign type is simply not contained. element_equals answers false
             // for it instead of raising.
             return std::any_of(values.begin(), values.end(),
                                [&](const T& element) { return element_equals(value, element); });
           })
      .def(
          "count",
          [](const List<T>& self, const py::object& value) {
            const std::vector<T>& values = self.get();
            return std::count_if(values.begin(), values.end(),
                                 [&](const T& element) { return element_equals(value, element); });
          },
          py::arg("value"))
      .def(
          "append",
          [](const List<T>& self, const py::object& value) {
            T copy = element_of<T>(value, self.path());
            // A growing vector may move its elements to new memory. Handles given out earlier cope
            // with that because a place is resolved on every access, but a C++ reference kept
            // across this call would dangle.
            self.get().push_back(std::move(copy));
          },
          py::arg("value"), "Appends a copy of value.")
      .def(
          "extend",
          [](const List<T>& self, const py::object& values) {
            // Copying into a separate vector first allows a list to be extended with itself.
            // Inserting a vector's own range into it is not permitted in C++.
            std::vector<T> copies = elements_of<T>(values, self.path());
            std::vector<T>& target = self.get();
            target.insert(target.end(), std::make_move_iterator(copies.begin()),
                          std::make_move_iterator(copies.end()));
          },
          py::arg("values"), "Appends copies of values.")
      .def(
          "insert",
          [](const List<T>& self, std::ptrdiff_t index, const py::object& value) {
            T copy = element_of<T>(value, self.path());
            std::vector<T>& target = self.get();
            const auto count = static_cast<std::ptrdiff_t>(target.size());
            // Unlike the other index methods, insert clamps and does not raise, as Python's list
            // does. With 3 elements, -1 becomes 2 (before the last), -5 becomes 0 and 10 becomes 3
            // (the end).
            if (index < 0) index = std::max<std::ptrdiff_t>(index + count, 0);
            index = std::min(index, count);
            target.insert(target.begin() + index, std::move(copy));
          },
          py::arg("index"), py::arg("value"), "Inserts a copy of value before index.")
      .def(
          "pop",
          [list_name](const List<T>& self, std::ptrdiff_t index) -> py::object {
            std::vector<T>& values = self.get();
            // Handled apart from index_into so that an empty list gets its own message, even with
            // the default index of -1.
            if (values.empty()) throw py::index_error("pop from empty " + self.path());
            const std::size_t at = index_into(index, values.size(), self.path());
            // This must come before the move below, which already takes the content out of the
            // element.
            refuse_if_exported(self, at, at + 1);
            // The value is moved out before the erase destroys its slot. Only then can it be
            // handed to the caller without a copy.
            T removed = std::move(values[at]);
            values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
            if constexpr (std::is_same_v<T, std::uint32_t>) {
              return py::int_(removed);
            } else {
              // The removed record becomes the owner of its value under its class name, so later
              // changes to it no longer reach the list.
              return py::cast(Place<T>::owned(std::move(removed), class_name<T>()));
            }
          },
          py::arg("index") = -1, "Removes the element at index and returns it, now its own.")
      .def(
          "remove",
          [](const List<T>& self, const py::object& value) {
            const std::vector<T>& values = self.get();
            // The search yields an iterator into the vector, and its distance from begin() is the
            // position erased below. Only the first match goes: removing 7 from 7, 8, 7 leaves 8,
            // 7.
            const auto found = std::find_if(values.begin(), values.end(), [&](const T& element) {
              return element_equals(value, element);
            });
            if (found == values.end())
              throw py::value_error(self.path() + ".remove(x): x not in list");
            // Removal goes through erase_positions so that a blob with a live view is refused here
            // too.
            erase_positions(self, {static_cast<std::size_t>(found - values.begin())});
          },
          py::arg("value"), "Removes the first element equal to value.")
      .def("clear",
           [](const List<T>& self) {
             // The whole range is checked in one call before anything is destroyed. For an empty
             // list the range is 0 to 0.
             refuse_if_exported(self, 0, self.get().size());
             self.get().clear();
           })
      .def("__eq__",
           [](const List<T>& self, const py::object& other) -> py::object {
             const std::vector<T>& values = self.get();
             // Two lists of the same element type are compared directly as vectors, without making
             // a Python object per element.
             if (py::isinstance<List<T>>(other)) {
               return py::bool_(values == other.cast<const List<T>&>().get());
             }
             // NotImplemented lets Python try the other operand's comparison before settling on
             // unequal. Returning False would cut that short.
             if (!py::isinstance<py::list>(other) && !py::isinstance<py::tuple>(other)) {
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             }
             const py::sequence items = other;
             // The lengths are compared first, so the loop below can index both sequences by the
             // same i without running off the shorter one.
             if (items.size() != values.size()) return py::bool_(false);
             for (std::size_t i = 0; i < values.size(); ++i) {
               if (!element_equals(items[i], values[i])) return py::bool_(false);
             }
             return py::bool_(true);
           })
      .def("__repr__", [](const Ptr& self) {
        std::string text = "[";
        for (std::size_t i = 0; i < self->get().size(); ++i) {
          if (i != 0) text += ", ";
          // Elements are printed through their Python form, so records use their own __repr__ and
          // numbers print plainly, as in [1, 2].
          text += py::repr(element_object(self, i)).template cast<std::string>();
        }
        return text + "]";
      });
  // Lists compare by content and can change, so a hash could not stay in step with equality. With
  // None here, hash() raises TypeError and the list cannot be a dictionary key.
  cls.attr("__hash__") = py::none();
}

// Each record class uses the same holder type as the lists, so a handle on an element can share
// ownership of what it refers to.
template <typename T>
using Class = py::class_<Place<T>, PlacePtr<T>>;

}  // namespace

// The list types can be registered ahead of the record classes because their methods need those
// classes only when called, by which time this function has finished.
void bind_records(py::module_& module) {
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

  Class<Blob> blob(module, "Blob", py::buffer_protocol(),
                   "One content-addressed blob: its bytes and their SHA-256 digest. Its buffer "
                   "(memoryview(blob), blob.data) shows the bytes in place.");
  blob.def(py::init([](const py::object& digest, const py::object& bytes) {
             // The digest is stored as the caller gave it. It is not computed from the bytes here,
             // so whoever supplies one must supply the other to match.
             Blob made{digest_from(digest), {}};
             const BufferView view(bytes, false);
             // The content is copied, so the caller may change or release its buffer once the
             // constructor returns.
             made.bytes.assign(view.bytes().begin(), view.bytes().end());
             return Place<Blob>::owned(std::move(made), "Blob");
           }),
           py::kw_only(), py::arg("digest") = py::bytes(std::string(32, '\0')),
           py::arg("bytes") = py::bytes())
      .def_property(
          "digest",
          [](const Place<Blob>& self) {
            const Digest& digest = self.get().digest;
            // Python receives a copy as an immutable bytes object, so the stored digest changes
            // only by assigning the attribute.
            return py::bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
          },
          [](const Place<Blob>& self, const py::object& digest) {
            // The conversion is evaluated before the assignment, so a value of the wrong length
            // raises and the old digest stays. The content is not touched.
            self.get().digest = digest_from(digest);
          })
      .def_property(
          "bytes", [](const Place<Blob>& self) { return blob_view(self); },
          [](const Place<Blob>& self, const py::object& bytes) {
            const BufferView view(bytes, false);
            // The new content is copied in full before the target is looked up, so a source that
            // cannot be read leaves the blob unchanged.
            std::vector<std::uint8_t> copy(view.bytes().begin(), view.bytes().end());
            Blob& target = self.get();
            // Empty content has no bytes a view could show, so it skips the pin test and can be
            // replaced at once. Otherwise the address of the first byte identifies the storage to
            // look up.
            if (!target.bytes.empty() && self.root()->pinned(target.bytes.data())) {
              throw py::buffer_error(self.path() +
                                     ".bytes cannot be replaced: a memoryview of them "
                                     "(blob.data) is still alive; release it first");
            }
            // The move gives the blob new storage and drops the old, which is why the pin test has
            // to come first.
            target.bytes = std::move(copy);
          },
          "The content, as blob.data; assigning bytes-like content copies it in (BufferError "
          "while a view of the old content lives).")
      .def("__len__", [](const Place<Blob>& self) { return self.get().bytes.size(); })
      .def("__repr__", [](const Place<Blob>& self) {
        // Only the size of the content is shown, which keeps the text short however large the blob
        // is.
        return "Blob(digest='" + hex_digest(self.get().digest) +
               "', size=" + std::to_string(self.get().bytes.size()) + ")";
      });
  equality(blob);
  export_blob_buffers(
      blob,
      "The content as a read-only memoryview of the record's memory (no copy). The view "
      "keeps the application alive; while it or anything made from it (a NumPy array) "
      "lives, removing or replacing this blob raises BufferError.");

  Class<Segment> segment(module, "Segment",
                         "One loadable piece of a tile image; its file bytes come from a blob.");
  // Keywords bind to the lambda's parameters by position: the keyword blob fills blob_index.
  // Several neighbours have the same integer type, so swapping two names in one of the lists would
  // still compile and silently exchange values.
  segment.def(
      py::init([](std::uint32_t address, std::uint32_t memory_size, std::size_t blob_index,
                  std::uint64_t blob_offset, std::uint32_t file_size, std::uint32_t flags) {
        // The braces fill the struct's members in declaration order, so this list has to follow
        // any reordering of the struct. Values are stored as given, without being checked against
        // one another.
        return Place<Segment>::owned(
            Segment{address, memory_size, blob_index, blob_offset, file_size, flags}, "Segment");
      }),
      py::kw_only(), py::arg("address") = 0, py::arg("memory_size") = 0, py::arg("blob") = 0,
      py::arg("blob_offset") = 0, py::arg("file_size") = 0, py::arg("flags") = 0);
  field(segment, "address", &Segment::address);
  field(segment, "memory_size", &Segment::memory_size);
  field(segment, "blob", &Segment::blob, "Blob index into Application.blobs.");
  field(segment, "blob_offset", &Segment::blob_offset);
  field(segment, "file_size", &Segment::file_size);
  field(segment, "flags", &Segment::flags);
  // The names are attribute names looked up at run time, so renaming a field above means changing
  // its string here as well.
  segment.def("__repr__", [](const py::object& self) {
    return record_repr(self, "Segment",
                       {"address", "memory_size", "blob", "blob_offset", "file_size", "flags"});
  });
  equality(segment);

  Class<TileImage> tile(module, "TileImage", "The program image of one physical tile.");
  tile.def(py::init([](std::uint32_t physical_tile, std::uint32_t entry_point,
                       std::uint32_t command_address, std::uint32_t diagnostic_address,
                       const py::object& segments) {
             // The segments are converted before the record exists, so one bad element raises and
             // no partly filled tile is created. The default list object is made once at
             // registration, but each call copies from it into a new vector.
             return Place<TileImage>::owned(
                 TileImage{physical_tile, entry_point, command_address, diagnostic_address,
                           elements_of<Segment>(segments, "TileImage.segments")},
                 "TileImage");
           }),
           py::kw_only(), py::arg("physical_tile") = 0, py::arg("entry_point") = 0,
           py::arg("command_address") = 0, py::arg("diagnostic_address") = 0,
           py::arg("segments") = py::list());
  field(tile, "physical_tile", &TileImage::physical_tile);
  field(tile, "entry_point", &TileImage::entry_point);
  field(tile, "command_address", &TileImage::command_address);
  field(tile, "diagnostic_address", &TileImage::diagnostic_address);
  // list_field gives access to the nested list in place, so tile.segments.append(s) changes the
  // tile itself, though it stores a copy of s.
  list_field(tile, "segments", &TileImage::segments);
  tile.def("__repr__", [](const py::object& self) {
    return record_repr(
        self, "TileImage",
        {"physical_tile", "entry_point", "command_address", "diagnostic_address", "segments"});
  });
  equality(tile);

  Class<RegionSlice> region(module, "RegionSlice", "The piece of a tensor that lies on one tile.");
  region.def(py::init([](std::uint32_t tile_index, std::uint32_t tile_address,
                         std::uint64_t file_offset, std::uint64_t size) {
               // The keyword tile is a plain number here. It does not accept a TileImage object.
               return Place<RegionSlice>::owned(
                   RegionSlice{tile_index, tile_address, file_offset, size}, "RegionSlice");
             }),
             py::kw_only(), py::arg("tile") = 0, py::arg("tile_address") = 0,
             py::arg("file_offset") = 0, py::arg("size") = 0);
  field(region, "tile", &RegionSlice::tile);
  field(region, "tile_address", &RegionSlice::tile_address);
  field(region, "file_offset", &RegionSlice::file_offset);
  field(region, "size", &RegionSlice::size);
  region.def("__repr__", [](const py::object& self) {
    return record_repr(self, "RegionSlice", {"tile", "tile_address", "file_offset", "size"});
  });
  equality(region);

  Class<Binding> binding(module, "Binding", "One named tensor and where its pieces lie.");
  binding.def(
      py::init([](std::string name, std::string dtype, const py::object& shape,
                  const py::object& slices) {
        // Members in braces are evaluated left to right, so with both a bad shape and bad slices
        // the error about the shape is the one raised. The strings are moved because the lambda
        // received them by value.
        return Place<Binding>::owned(Binding{std::move(name), std::move(dtype),
                                             elements_of<std::uint32_t>(shape, "Binding.shape"),
                                             elements_of<RegionSlice>(slices, "Binding.slices")},
                                     "Binding");
      }),
      py::kw_only(), py::arg("name") = "", py::arg("dtype") = "", py::arg("shape") = py::list(),
      py::arg("slices") = py::list());
  field(binding, "name", &Binding::name, "Unique over inputs, outputs and weights together.");
  field(binding, "dtype", &Binding::dtype);
  // The shape is a list of integers, so a dimension is changed by assigning to its index, as in
  // binding.shape[0] = 4.
  list_field(binding, "shape", &Binding::shape);
  list_field(binding, "slices", &Binding::slices);
  binding.def("__repr__", [](const py::object& self) {
    return record_repr(self, "Binding", {"name", "dtype", "shape", "slices"});
  });
  equality(binding);

  Class<HostPage> page(module, "HostPage", "One page of host memory.");
  page.def(py::init([](std::uint32_t index, std::uint64_t size) {
             return Place<HostPage>::owned(HostPage{index, size}, "HostPage");
           }),
           py::kw_only(), py::arg("index") = 0, py::arg("size") = 0);
  field(page, "index", &HostPage::index, "Unique within an application.");
  field(page, "size", &HostPage::size);
  page.def("__repr__", [](const py::object& self) {
    return record_repr(self, "HostPage", {"index", "size"});
  });
  equality(page);

  Class<HostSlice> slice(module, "HostSlice", "One run of bytes in one host page.");
  // The page is given as an integer, not as a HostPage object, and is not looked up in any page
  // list at this point.
  slice.def(py::init([](std::uint32_t page_index, std::uint64_t page_offset,
                        std::uint64_t file_offset, std::uint64_t size) {
              return Place<HostSlice>::owned(HostSlice{page_index, page_offset, file_offset, size},
                                             "HostSlice");
            }),
            py::kw_only(), py::arg("page") = 0, py::arg("page_offset") = 0,
            py::arg("file_offset") = 0, py::arg("size") = 0);
  field(slice, "page", &HostSlice::page);
  field(slice, "page_offset", &HostSlice::page_offset);
  field(slice, "file_offset", &HostSlice::file_offset);
  field(slice, "size", &HostSlice::size);
  slice.def("__repr__", [](const py::object& self) {
    return record_repr(self, "HostSlice", {"page", "page_offset", "file_offset", "size"});
  });
  equality(slice);

  Class<HostCall> call(module, "HostCall",
                       "One call from the application to the host. An empty batch-end list "
                       "marks a legacy side, moved one slice per batch.");
  call.def(
      py::init([](std::string name, std::uint32_t command, std::uint32_t phases,
                  const py::object& inputs, const py::object& outputs, std::uint32_t invocations,
                  const py::object& input_batch_ends, const py::object& output_batch_ends) {
        // Leaving out input_batch_ends or output_batch_ends makes that list empty, which selects
        // the legacy form for that side. The two lists are separate, so one side can have batch
        // ends while the other has none.
        return Place<HostCall>::owned(
            HostCall{std::move(name), command, phases,
                     elements_of<HostSlice>(inputs, "HostCall.inputs"),
                     elements_of<HostSlice>(outputs, "HostCall.outputs"), invocations,
                     elements_of<std::uint32_t>(input_batch_ends, "HostCall.input_batch_ends"),
                     elements_of<std::uint32_t>(output_batch_ends, "HostCall.output_batch_ends")},
            "HostCall");
      }),
      py::kw_only(), py::arg("name") = "", py::arg("command") = 0, py::arg("phases") = 0,
      py::arg("inputs") = py::list(), py::arg("outputs") = py::list(), py::arg("invocations") = 0,
      py::arg("input_batch_ends") = py::list(), py::arg("output_batch_ends") = py::list());
  field(call, "name", &HostCall::name);
  field(call, "command", &HostCall::command);
  field(call, "phases", &HostCall::phases);
  list_field(call, "inputs", &HostCall::inputs);
  list_field(call, "outputs", &HostCall::outputs);
  field(call, "invocations", &HostCall::invocations);
  list_field(call, "input_batch_ends", &HostCall::input_batch_ends);
  list_field(call, "output_batch_ends", &HostCall::output_batch_ends);
  call.def("__repr__", [](const py::object& self) {
    return record_repr(self, "HostCall",
                       {"name", "command", "phases", "inputs", "outputs", "invocations",
                        "input_batch_ends", "output_batch_ends"});
  });
  equality(call);

  Class<HostExchange> exchange(module, "HostExchange",
                               "The host memory pages and host calls of an application.");
  exchange.def(
      py::init([](std::uint32_t startup_mark, std::uint32_t command_page,
                  std::uint64_t command_offset, const py::object& pages,
                  const py::object& attach_order, const py::object& calls) {
        // Pages and calls are copied in, including the lists inside each call. Editing a HostCall
        // afterwards does not affect the exchange; the copy is reached through exchange.calls.
        return Place<HostExchange>::owned(
            HostExchange{startup_mark, command_page, command_offset,
                         elements_of<HostPage>(pages, "HostExchange.pages"),
                         elements_of<std::uint32_t>(attach_order, "HostExchange.attach_order"),
                         elements_of<HostCall>(calls, "HostExchange.calls")},
            "HostExchange");
      }),
      py::kw_only(), py::arg("startup_mark") = 0, py::arg("command_page") = 0,
      py::arg("command_offset") = 0, py::arg("pages") = py::list(),
      py::arg("attach_order") = py::list(), py::arg("calls") = py::list());
  field(exchange, "startup_mark", &HostExchange::startup_mark);
  field(exchange, "command_page", &HostExchange::command_page);
  field(exchange, "command_offset", &HostExchange::command_offset);
  list_field(exchange, "pages", &HostExchange::pages);
  // Elements are plain integers, so inserting or removing pages does not adjust the numbers stored
  // here.
  list_field(exchange, "attach_order", &HostExchange::attach_order,
             "Page indices, in attach order.");
  list_field(exchange, "calls", &HostExchange::calls);
  exchange.def("__repr__", [](const py::object& self) {
    return record_repr(
        self, "HostExchange",
        {"startup_mark", "command_page", "command_offset", "pages", "attach_order", "calls"});
  });
  equality(exchange);

  Class<EntryPoint> entry(module, "EntryPoint", "One named entry point of the application.");
  // The name is taken by value and moved into the record, so the Python string is converted once
  // and not copied again.
  entry.def(py::init([](std::string name, std::uint32_t command, std::uint32_t external_syncs) {
              return Place<EntryPoint>::owned(EntryPoint{std::move(name), command, external_syncs},
                                              "EntryPoint");
            }),
            py::kw_only(), py::arg("name") = "", py::arg("command") = 0,
            py::arg("external_syncs") = 0);
  field(entry, "name", &EntryPoint::name);
  field(entry, "command", &EntryPoint::command);
  field(entry, "external_syncs", &EntryPoint::external_syncs);
  entry.def("__repr__", [](const py::object& self) {
    return record_repr(self, "EntryPoint", {"name", "command", "external_syncs"});
  });
  equality(entry);

  Class<DeviceConfigWrite> write(module, "DeviceConfigWrite",
                                 "One device configuration register write.");
  // Both arguments are unsigned 32-bit numbers, so pybind11 rejects a negative or larger integer
  // with TypeError before the lambda runs. Being keyword-only, offset and value cannot be swapped
  // by position in a call.
  write.def(py::init([](std::uint32_t offset, std::uint32_t value) {
              return Place<DeviceConfigWrite>::owned(DeviceConfigWrite{offset, value},
                                                     "DeviceConfigWrite");
            }),
            py::kw_only(), py::arg("offset") = 0, py::arg("value") = 0);
  field(write, "offset", &DeviceConfigWrite::offset);
  field(write, "value", &DeviceConfigWrite::value);
  write.def("__repr__", [](const py::object& self) {
    return record_repr(self, "DeviceConfigWrite", {"offset", "value"});
  });
  equality(write);
}

}  // namespace qel_python
