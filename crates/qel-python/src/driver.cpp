// The driver core (framing, tile exceptions, host transfer planning) and
// device access (Device, Loader, HostSession). Long calls run without the GIL.
#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <qel_driver/device.hpp>
#include <qel_driver/framing.hpp>
#include <qel_driver/host_session.hpp>
#include <qel_driver/host_transfer.hpp>
#include <qel_driver/loader.hpp>
#include <qel_driver/tile_exception.hpp>
#include <qel_driver/transport.hpp>

#include "bindings.hpp"

namespace qel_python {

using namespace qel_driver;

namespace {

// A timeout in seconds as a deadline from now; negative or NaN is already past.
Deadline deadline_after(double seconds) {
  // The steady clock does not jump when the system time is changed, so a running timeout keeps its
  // length.
  const auto now = std::chrono::steady_clock::now();
  // Written as a negation because a comparison with NaN is false: 0, -1 and NaN all take this
  // branch and get the current time as their deadline.
  if (!(seconds > 0)) return now;
  // About 300 years: a deadline that never comes, without overflowing the clock.
  const double bounded = std::min(seconds, 1e10);
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(bounded));
}

// The qel.TileException member of `kind` (the enum is made in Python).
py::object tile_exception(TileException kind) {
  // The import happens on call, not while the extension loads, because the qel package builds this
  // enum from _tile_exception_kinds, which the extension must offer first. Calling the enum with a
  // number looks up the member with that value.
  return py::module_::import("qel").attr("TileException")(kind.value());
}

// Copies the values into C++ storage, consuming a generator if one is given. An item that does not
// fit 32 unsigned bits, such as -1 or 4294967296, makes the cast throw and the partial list is
// dropped.
std::vector<std::uint32_t> u32_list(const py::iterable& values) {
  std::vector<std::uint32_t> list;
  for (const py::handle value : values) list.push_back(value.cast<std::uint32_t>());
  return list;
}

}  // namespace

// Most long calls below share one shape: arguments are turned into C++ values or views under the
// GIL, the driver runs in an inner block without it, and the result is unpacked after that block,
// where raising a Python exception is allowed again. Keep that order when adding a binding.
void bind_driver(py::module_& module) {
  module.attr("FRAME_SIZE") = FRAME_SIZE;
  module.attr("FRAME_PAYLOAD_SIZE") = FRAME_PAYLOAD_SIZE;
  module.attr("FRAME_FINAL_FLAG") = FRAME_FINAL_FLAG;
  module.attr("MAX_HOST_PAGE_SIZE") = MAX_HOST_PAGE_SIZE;

  // By the formula in the docstring, an image of 993 bytes needs two packets and gives 2048 bytes.
  module.def(
      "frame_tile",
      [](std::uint32_t tile, const py::object& image) {
        // The view is declared outside the unlocked block so that acquiring and releasing the
        // buffer both happen with the GIL held.
        const BufferView view(image, false);
        std::expected<std::vector<std::uint8_t>, DriverError> packets =
            std::unexpected(DriverError::invalid(""));
        {
          py::gil_scoped_release unlocked;
          packets = frame_tile(tile, view.bytes());
        }
        // The packet vector is moved into the memoryview, so a large image is not copied a second
        // time.
        return owned_view(value_or_raise(std::move(packets)));
      },
      py::arg("tile"), py::arg("image"),
      "The load packets of image (any bytes-like) for physical tile, back to back: "
      "ceil(size / 992) * 1024 bytes. An empty image raises DriverError Invalid.");

  // The kinds, for the enum qel.TileException that the package builds from them.
  module.def("_tile_exception_kinds", [] {
    // The tuple order is name, number, architecture name, debug flag. The Python code that builds
    // the enum reads these tuples, so a change here has to be matched there.
    py::list kinds;
    for (const TileException kind : TileException::ALL) {
      kinds.append(py::make_tuple(std::string(kind.name()), kind.value(),
                                  std::string(kind.architecture_name()), kind.is_debug()));
    }
    return kinds;
  });
  // Returns the bare number and not the enum member, so unlike tile_exception it does not need the
  // qel package to be importable.
  module.def("_tile_exception_from_status",
             [](std::uint32_t status) { return TileException::from_status(status).value(); });

  module.def(
      "host_batch_ranges",
      [](const py::iterable& ends, std::size_t slice_count) {
        // The iterable is read completely before any range is made, so a bad item raises without a
        // partial result.
        const std::vector<std::uint32_t> list = u32_list(ends);
        py::list ranges;
        // Python's own range type excludes its end, so start and end pass through unchanged. With
        // empty ends and a slice_count of 3, the result is range(0, 1), range(1, 2), range(2, 3).
        const py::object range = py::module_::import("builtins").attr("range");
        for (const IndexRange& r : host_batch_ranges(list, slice_count)) {
          ranges.append(range(r.start, r.end));
        }
        return ranges;
      },
      py::arg("ends"), py::arg("slice_count"),
      "The transfer batches of one side of a host call as ranges: one per batch end (ends "
      "not checked), or one single-slice range per slice when ends is empty.");
  module.def(
      "host_call_reuses_storage",
      [](const Place<qel_package::HostCall>& call) { return host_call_reuses_storage(call.get()); },
      py::arg("call"),
      "True when two slices of the call (inputs and outputs together) overlap on the "
      "same host page.");

  py::class_<CallBuffers>(module, "CallBuffers",
                          "Bytes of the caller's input and output buffers for one host call.")
      .def_readonly("input_record", &CallBuffers::input_record)
      .def_readonly("output_record", &CallBuffers::output_record)
      .def_readonly("input_bytes", &CallBuffers::input_bytes)
      .def_readonly("output_bytes", &CallBuffers::output_bytes)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "CallBuffers",
                           {"input_record", "output_record", "input_bytes", "output_bytes"});
      });
  // The record sizes are for one invocation and the byte sizes for the whole call: an input record
  // of 64 bytes and 3 invocations make 192 input bytes. A caller can allocate the buffers for
  // invoke_streaming_deferred from these numbers.
  module.def(
      "call_buffer_sizes",
      [](const Place<qel_package::HostCall>& call) {
        return value_or_raise(call_buffer_sizes(call.get()));
      },
      py::arg("call"),
      "The buffer sizes invoke_streaming_deferred demands for call: invocations records "
      "back to back on each side.");

  // No constructor is bound, so Python cannot create a bare Transport. A class bound with this one
  // as its base must be registered later, because pybind11 looks the base up at registration.
  py::class_<Transport>(module, "Transport",
                        "The interface to one device (the simulated device is one).")
      .def_property_readonly("tile_count", &Transport::tile_count)
      .def_property_readonly("parallel_loads", &Transport::parallel_loads);

  // Holds the raw status word; kind() decodes it on each call. For the status 0x00000080 in the
  // docstring below, bits 4 to 7 hold 8.
  py::class_<TileFault>(module, "TileFault",
                        "A tile whose exception status word holds an exception.")
      .def_readonly("tile", &TileFault::tile)
      .def_readonly("status", &TileFault::status)
      .def(
          "kind", [](const TileFault& self) { return tile_exception(self.kind()); },
          "The decoded kind (bits 4 to 7 of status).")
      .def("describe", &TileFault::describe,
           "tile 3 raised InvalidMemoryAddress (TEXCPT_INVALID_ADDR), status word 0x00000080.")
      .def("__eq__", [](const TileFault& a, const TileFault& b) { return a == b; })
      .def("__repr__", [](const py::object& self) {
        // The repr lists only the two stored values. kind is a method, so naming it here would
        // print a bound method and not the exception.
        return record_repr(self, "TileFault", {"tile", "status"});
      });

  // In keep_alive<0, 1>, 0 is the returned Device and 1 the transport, the first argument since a
  // static method has no self. Without it Python could free the transport while the Device still
  // uses it.
  py::class_<Device>(module, "Device",
                     "A device reached through a transport, which it keeps alive.")
      .def_static(
          "open", [](Transport& transport) { return value_or_raise(Device::open(transport)); },
          py::arg("transport"), py::keep_alive<0, 1>(),
          "Opens the device behind transport; a transport without tiles is Invalid.")
      .def(
          "initialize",
          [](Device& self) {
            // An expected<void> starts out as success, so it needs no filler error, unlike the
            // results that carry a value.
            std::expected<void, DriverError> result;
            {
              py::gil_scoped_release unlocked;
              result = self.initialize();
            }
            // For void there is nothing to return: this either raises the error or does nothing,
            // and Python gets None.
            value_or_raise(std::move(result));
          },
          "Resets the device and reads every tile's status word; the first tile that reports "
          "an exception is raised as its fault.")
      .def(
          "replay_configuration",
          [](Device& self, const Place<qel_package::Application>& app) {
            // Runs with the GIL held, so other Python threads wait until the writes are done. When
            // a write fails the exception replaces the count, so the caller does not learn from
            // the return value how many went through.
            return value_or_raise(self.replay_configuration(app.get()));
          },
          py::arg("app"),
          "Writes the application's configuration writes in their order and returns how many "
          "were written; stops at the first failing write.")
      .def(
          "wait_mark",
          [](Device& self, std::uint32_t mark, double timeout) {
            std::expected<void, DriverError> result;
            {
              // Other Python threads can run during the wait, which may last the whole timeout.
              py::gil_scoped_release unlocked;
              // The deadline is computed here, right before the wait, so time spent converting
              // arguments does not count against it. A timeout of 0 gives a deadline that has
              // already come.
              result = self.wait_mark(mark, deadline_after(timeout));
            }
            value_or_raise(std::move(result));
          },
          py::arg("mark"), py::arg("timeout") = 60.0,
          "Waits until the device reaches mark; Timeout once timeout seconds passed.")
      .def(
          "read_faults", [](Device& self) { return value_or_raise(self.read_faults()); },
          "Every tile whose status word holds an exception, in tile order.")
      .def(
          "check_tiles", [](Device& self) { value_or_raise(self.check_tiles()); },
          "Raises the first fault of read_faults() as its error, or returns nothing.")
      .def_property_readonly("tile_count", &Device::tile_count, "Number of tiles of the device.");

  // These report classes bind no constructor and only read-only fields; Python receives them from
  // the Loader methods below.
  py::class_<TileLoad>(module, "TileLoad", "What was loaded onto one tile.")
      .def_readonly("tile", &TileLoad::tile)
      .def_readonly("image_bytes", &TileLoad::image_bytes)
      .def_readonly("packets", &TileLoad::packets)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "TileLoad", {"tile", "image_bytes", "packets"});
      });
  py::class_<LoadReport>(module, "LoadReport", "The tiles of one load, in load order.")
      .def_readonly("tiles", &LoadReport::tiles)
      .def("packets", &LoadReport::packets, "Packets sent over all tiles.")
      .def("__repr__",
           [](const py::object& self) { return record_repr(self, "LoadReport", {"tiles"}); });

  py::class_<Loader>(module, "Loader", "Loads tile programs onto a device.")
      .def_static(
          "load",
          [](Device& device, const Place<qel_package::Application>& place) {
            // Taken while the GIL is held, so the unlocked block works on a plain C++ reference.
            // The caller's argument keeps the place alive until the call returns.
            const qel_package::Application& app = place.get();
            std::expected<LoadReport, DriverError> result =
                std::unexpected(DriverError::invalid(""));
            {
              py::gil_scoped_release unlocked;
              // Loader::load makes its own checks of the application and the tile numbers, so the
              // binding adds none; a refusal arrives as the error in result.
              result = Loader::load(device, app);
            }
            return value_or_raise(std::move(result));
          },
          py::arg("device"), py::arg("app"),
          "Loads every tile image of app, which must pass validate (raised as Package) and "
          "name only tiles the device has (Invalid otherwise, before any packet is sent).")
      .def_static(
          "install_bootloader",
          [](Device& device, const py::object& image) {
            // A read-only object such as bytes is enough here. The view stays open across the
            // whole load, so a bytearray cannot be resized while its memory is being sent.
            const BufferView view(image, false);
            std::expected<LoadReport, DriverError> result =
                std::unexpected(DriverError::invalid(""));
            {
              py::gil_scoped_release unlocked;
              result = Loader::install_bootloader(device, view.bytes());
            }
            // The report is converted to its Python class after the GIL is back, since that
            // creates an object.
            return value_or_raise(std::move(result));
          },
          py::arg("device"), py::arg("image"),
          "Loads image onto every tile of the device; an empty image is Invalid.");

  py::class_<CallReport>(module, "CallReport", "What one invoke_streaming_deferred moved.")
      .def_readonly("invocations", &CallReport::invocations)
      .def_readonly("input_batches", &CallReport::input_batches)
      .def_readonly("output_batches", &CallReport::output_batches)
      .def_readonly("bytes_in", &CallReport::bytes_in)
      .def_readonly("bytes_out", &CallReport::bytes_out)
      .def_readonly("serialized", &CallReport::serialized)
      .def_property_readonly(
          "elapsed",
          [](const CallReport& self) {
            // Converted by hand to a float, so 1500 milliseconds read as 1.5. Bound directly, the
            // duration would become a datetime.timedelta through pybind11/chrono.h.
            return std::chrono::duration<double>(self.elapsed).count();
          },
          "Seconds the call took.")
      .def("__repr__", [](const py::object& self) {
        // record_repr reads attributes of the Python object, so elapsed goes through the property
        // above and is printed in seconds.
        return record_repr(self, "CallReport",
                           {"invocations", "input_batches", "output_batches", "bytes_in",
                            "bytes_out", "serialized", "elapsed"});
      });
  py::class_<DriveReport>(module, "DriveReport", "What one drive ran.")
      .def_readonly("commands", &DriveReport::commands)
      .def_readonly("host_writes", &DriveReport::host_writes)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "DriveReport", {"commands", "host_writes"});
      });

  // drive_handshake waits for the startup mark, so start has to set the tiles running before it.
  // Commands and delayed host writes are only queued until drive is called.
  py::class_<HostSession>(module, "HostSession",
                          "The host pages and host calls of one application on one device, "
                          "which it keeps alive.")
      .def(py::init([](Device& device, const Place<qel_package::HostExchange>& exchange) {
             // pybind11 takes ownership of the pointer and deletes the session with its Python
             // object. In keep_alive<1, 2>, 1 is the session being constructed and 2 the device,
             // so the device outlives the session.
             return new HostSession(device, exchange.get());
           }),
           py::arg("device"), py::arg("exchange"), py::keep_alive<1, 2>(),
           "A session for exchange on device; nothing is allocated yet.")
      .def(
          "attach", [](HostSession& self) { value_or_raise(self.attach()); },
          "Allocates every page of the attach order, zero-filled, and exposes them to the "
          "device in that order.")
      .def(
          "start",
          [](HostSession& self, const Place<qel_package::EntryPoint>& entry) {
            // Keeps the GIL, unlike drive_handshake, which does the waiting.
            value_or_raise(self.start(entry.get()));
          },
          py::arg("entry_point"), "Starts the loaded tiles at entry_point.")
      .def(
          "drive_handshake",
          [](HostSession& self, double timeout) {
            std::expected<void, DriverError> result;
            {
              py::gil_scoped_release unlocked;
              // One deadline covers the whole handshake, so its steps share the timeout and do not
              // each get a fresh one.
              result = self.drive_handshake(deadline_after(timeout));
            }
            value_or_raise(std::move(result));
          },
          py::arg("timeout") = 60.0,
          "Waits for the startup mark, then hands the device the command page and offset.")
      .def(
          "invoke_streaming_deferred",
          [](HostSession& self, const Place<qel_package::HostCall>& place, const py::object& inputs,
             const py::object& outputs, double timeout) {
            const qel_package::HostCall& call = place.get();
            // Both views are opened before the driver is called, so an unusable buffer raises with
            // no data moved. If opening the second one throws, the first is released during
            // unwinding.
            const BufferView in(inputs, false);
            // Asking for a writable buffer makes Python refuse bytes and other read-only objects
            // with BufferError.
            const BufferView out(outputs, true);
            std::expected<CallReport, DriverError> result =
                std::unexpected(DriverError::invalid(""));
            {
              py::gil_scoped_release unlocked;
              // Output goes straight into the caller's memory, with no temporary buffer to copy
              // back. If the call fails partway, the contents of outputs should not be relied on.
              result = self.invoke_streaming_deferred(call, in.bytes(), out.writable_bytes(),
                                                      deadline_after(timeout));
            }
            return value_or_raise(std::move(result));
          },
          py::arg("call"), py::arg("inputs"), py::arg("outputs"), py::arg("timeout") = 60.0,
          "Runs call invocations times from inputs (bytes-like) into outputs (a writable "
          "buffer, filled in place); buffers of the wrong size are Invalid before anything "
          "moves.")
      .def(
          "delay_host_write",
          [](HostSession& self, std::uint32_t page, std::uint64_t offset, const py::object& data) {
            // Any contiguous bytes-like object is accepted, since the data is only read.
            const BufferView view(data, false);
            value_or_raise(self.delay_host_write(page, offset, view.bytes()));
          },
          py::arg("page"), py::arg("offset"), py::arg("data"),
          "Queues data to be written at offset of page just before the next doorbell rings.")
      .def("queue_command", &HostSession::queue_command, py::arg("command"),
           "Queues one doorbell with command number command for drive.")
      .def(
          "drive",
          [](HostSession& self, double timeout) {
            // Lives outside the unlocked block so that the report, or the error, is handed to
            // Python under the GIL.
            std::expected<DriveReport, DriverError> result =
                std::unexpected(DriverError::invalid(""));
            {
              py::gil_scoped_release unlocked;
              // The deadline applies to the whole queue and not to each doorbell, so a long queue
              // needs a longer timeout.
              result = self.drive(deadline_after(timeout));
            }
            return value_or_raise(std::move(result));
          },
          py::arg("timeout") = 60.0,
          "Rings the queued doorbells in order, each after the host writes queued before it.")
      .def("queued_work", &HostSession::queued_work,
           "Queued doorbells and host writes not yet run.")
      .def(
          "page",
          [](const HostSession& self, std::uint32_t index) {
            // The span points into the session's page, and py::bytes copies it, so later writes by
            // the device do not show in the returned object. An empty span becomes b"".
            const std::span<const std::uint8_t> bytes = self.page(index);
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          },
          py::arg("index"), "A copy of the bytes of attached page index (empty when none).");
}

}  // namespace qel_python
