// The simulated device: its shape, handlers, faults and inspection.
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include <qel_simdevice/simulated_device.hpp>

#include "bindings.hpp"

namespace qel_python {

using namespace qel_simdevice;

namespace {

// A command handler of the simulator, chosen from Python and handed to set_handler.
struct Handler {
  // Taken by const reference in set_handler, so one object can be registered for several commands
  // or on several devices.
  CommandHandler handler;
};

}  // namespace

// Statement order matters here because pybind11 resolves types and default arguments while it
// registers them. A type must be registered before a default value of that type is converted, and
// a base class before the class that derives from it.
void bind_simdevice(py::module_& module) {
  module.attr("MAX_TILES") = MAX_TILES;
  module.attr("MAX_TILE_MEMORY") = MAX_TILE_MEMORY;
  module.attr("UNHANDLED_COMMAND_STATUS") = UNHANDLED_COMMAND_STATUS;

  // Has no py::init, so Python gets instances solely from the two functions below, each of which
  // builds its handler from a host call.
  py::class_<Handler>(module, "CommandHandler",
                      "A command handler of the simulated device (echo_handler, "
                      "checksum_handler).");
  module.def(
      "echo_handler",
      [](const Place<qel_package::HostCall>& call) { return Handler{echo_handler(call.get())}; },
      py::arg("call"),
      "A handler that copies each input slice of call to the output slice at the same "
      "position (as many bytes as the smaller holds).");
  module.def(
      "checksum_handler",
      [](const Place<qel_package::HostCall>& call) {
        return Handler{checksum_handler(call.get())};
      },
      py::arg("call"),
      "A handler that writes the 64-bit sum of every input byte of call, little-endian, into "
      "the first (up to 8) bytes of its first output slice.");

  // Kept in a variable so that the enum can be nested in it (PacketFault.Kind in Python) before
  // the constructor is defined.
  py::class_<PacketFault> packet(module, "PacketFault",
                                 "A fault in the load stream of one tile, at one packet "
                                 "position.");
  // Has to precede the constructor: the default kind is turned into a Python object as soon as
  // that def runs, which throws during module import if the enum is not yet registered.
  py::enum_<PacketFault::Kind>(packet, "Kind")
      .value("Drop", PacketFault::Kind::Drop)
      .value("WrongIndex", PacketFault::Kind::WrongIndex)
      .value("WrongTile", PacketFault::Kind::WrongTile)
      .value("BadTrailer", PacketFault::Kind::BadTrailer);
  packet
      .def(py::init([](std::uint32_t tile, std::uint64_t index, PacketFault::Kind kind) {
             // Fills the aggregate by position, so the order must follow the field order of
             // PacketFault; the second value is the one Python calls packet. PacketFault() with no
             // arguments gives tile 0, packet 0, Drop.
             return PacketFault{tile, index, kind};
           }),
           py::kw_only(), py::arg("tile") = 0, py::arg("packet") = 0,
           py::arg("kind") = PacketFault::Kind::Drop)
      .def_readwrite("tile", &PacketFault::tile)
      .def_readwrite("packet", &PacketFault::packet)
      .def_readwrite("kind", &PacketFault::kind)
      .def("__repr__", [](const py::object& self) {
        // The field names are listed by hand, so a field added to the class has to be added here
        // as well to appear in the repr.
        return record_repr(self, "PacketFault", {"tile", "packet", "kind"});
      });

  // The conversions from pybind11/stl.h carry the optional fields: None becomes an empty optional
  // and a two-element tuple becomes the pair, as in stuck_status=(2, 5) for tile 2 reading back
  // status 5.
  py::class_<Faults>(module, "Faults", "The faults injected into a device; all off by default.")
      .def(py::init([](std::optional<PacketFault> packet_fault,
                       std::optional<std::pair<std::uint32_t, std::uint32_t>> stuck_status,
                       bool never_reach_marks, std::optional<std::uint32_t> stall_command) {
             // Positional again, in the field order of Faults. An absent fault is None rather than
             // 0, so stall_command=0 names command 0 while None stalls nothing.
             return Faults{packet_fault, stuck_status, never_reach_marks, stall_command};
           }),
           py::kw_only(), py::arg("packet") = py::none(), py::arg("stuck_status") = py::none(),
           py::arg("never_reach_marks") = false, py::arg("stall_command") = py::none())
      .def_readwrite("packet", &Faults::packet)
      .def_readwrite("stuck_status", &Faults::stuck_status,
                     "A stuck tile: (tile, status word) read back on every status read.")
      .def_readwrite("never_reach_marks", &Faults::never_reach_marks)
      .def_readwrite("stall_command", &Faults::stall_command)
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "Faults",
                           {"packet", "stuck_status", "never_reach_marks", "stall_command"});
      });

  // Naming Transport as the base lets Python pass this device wherever a bound function takes a
  // Transport. The base must already be registered when this runs, or creating the class throws.
  py::class_<SimulatedDevice, qel_driver::Transport>(
      module, "SimulatedDevice",
      "A device of tiles tiles with memory bytes each, served on a thread of its own.")
      .def(py::init([](std::uint32_t tiles, std::size_t memory,
                       std::optional<std::size_t> parallel_loads) {
             // None is passed on as 0, so an explicit parallel_loads=0 means the same as None. A
             // failed create is raised as a Python exception instead of returning an object.
             return value_or_raise(
                 SimulatedDevice::create(tiles, memory, parallel_loads.value_or(0)));
           }),
           py::arg("tiles"), py::arg("memory"), py::arg("parallel_loads") = py::none(),
           "A shape outside 1..MAX_TILES tiles or 1..MAX_TILE_MEMORY bytes raises DriverError "
           "Invalid; parallel_loads None takes the processor count.")
      .def(
          "set_handler",
          [](SimulatedDevice& self, std::uint32_t command, const Handler& handler) {
            // Unwraps the Python-visible Handler, since the device itself takes the bare
            // CommandHandler.
            self.set_handler(command, handler.handler);
          },
          py::arg("command"), py::arg("handler"),
          "Registers the handler of command number command, replacing any other.")
      .def("set_startup_mark", &SimulatedDevice::set_startup_mark, py::arg("mark"),
           "The mark the tile programs reach once started (a package's startup_mark).")
      .def("inject", &SimulatedDevice::inject, py::arg("faults"), "Replaces the injected faults.")
      .def("raise_status", &SimulatedDevice::raise_status, py::arg("tile"), py::arg("status"),
           "Sets the exception status word of tile now, as the tile would.")
      .def("reach_mark", &SimulatedDevice::reach_mark, py::arg("mark"),
           "Reaches mark now, as a tile program would.")
      .def(
          "tile_memory",
          [](const SimulatedDevice& self, std::uint32_t tile) {
            // Checked before the memory is looked up, so that a bad index becomes a Python
            // IndexError. With 4 tiles, 0 to 3 pass and 4 raises "tile 4 of 4 tiles".
            if (tile >= self.tile_count()) {
              throw py::index_error("tile " + std::to_string(tile) + " of " +
                                    std::to_string(self.tile_count()) + " tiles");
            }
            const std::span<const std::uint8_t> bytes = self.tile_memory(tile);
            // The span is only a view of the device's memory; py::bytes copies it, so later loads
            // or resets do not alter what Python holds. An empty span gives b"".
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          },
          py::arg("tile"),
          "A copy of the memory of tile: memory bytes, or empty before its first payload "
          "since the last reset.")
      .def("packets_accepted", &SimulatedDevice::packets_accepted, py::arg("tile"),
           "Load packets tile accepted since the last reset.")
      .def(
          "config_writes",
          [](const SimulatedDevice& self) {
            // A new list is built on each call, so changing it from Python leaves the device's own
            // record of writes as it was.
            py::list writes;
            for (const qel_package::DeviceConfigWrite& write : self.config_writes()) {
              writes.append(
                  Place<qel_package::DeviceConfigWrite>::owned(write, "DeviceConfigWrite"));
            }
            return writes;
          },
          "Every configuration write since the last reset, in order (records of their own).")
      .def("doorbells_served", &SimulatedDevice::doorbells_served,
           "Doorbells served since construction.");
}

}  // namespace qel_python
