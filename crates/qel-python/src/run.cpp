// The one-call run of a host call: initialize, configure, load, attach, start,
// handshake and invoke, over the caller's buffers and without the GIL.
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <qel_driver/host_transfer.hpp>
#include <qel_driver/run.hpp>
#include <qel_driver/trace.hpp>
#include <qel_driver/transport.hpp>
#include <qel_package/file_replace.hpp>
#include <qel_simdevice/simulated_device.hpp>

#include "bindings.hpp"

namespace qel_python {

using namespace qel_driver;

namespace {

double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// A timeout in seconds as a duration; negative or NaN is none at all.
std::chrono::steady_clock::duration timeout_of(double value) {
  if (!(value > 0)) return std::chrono::steady_clock::duration::zero();
  // About 300 years: a wait that never ends, without overflowing the clock.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(value, 1e10)));
}

// The output bytes of the call `name` of `app`; 0 when it has no such call or the call is
// malformed, which the run then reports at its Call stage.
std::size_t output_bytes(const qel_package::Application& app, const std::string& name) {
  for (const qel_package::HostCall& call : app.host_exchange.calls) {
    if (call.name != name) continue;
    const auto sizes = call_buffer_sizes(call);
    return sizes ? sizes->output_bytes : 0;
  }
  return 0;
}

// The optional path argument `source` (None, str or os.PathLike) as a path, or none.
std::optional<std::filesystem::path> optional_path(const py::object& source, const char* what) {
  if (source.is_none()) return std::nullopt;
  if (!is_path(source)) {
    throw py::type_error(std::string(what) + " is a path (str or os.PathLike), not " +
                         type_name(source));
  }
  return to_path(source);
}

// Writes `text` to `path` (when given) as a whole, replacing any file there; the first
// failure is kept in `failed` and later files are still written.
void write_picture(const std::optional<std::filesystem::path>& path, const std::string& text,
                   std::optional<qel_package::PackageError>& failed) {
  if (!path) return;
  std::expected<void, qel_package::PackageError> written = qel_package::replace_file(
      *path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!written && !failed) failed = std::move(written.error());
}

template <auto Field>
void time_property(py::class_<RunTimes>& times, const char* name) {
  times.def_property_readonly(
      name, [](const RunTimes& self) { return seconds(self.*Field); }, "Seconds.");
}

}  // namespace

void bind_run(py::module_& module) {
  py::class_<RunTimes> times(module, "RunTimes", "Seconds spent in each stage of a run.");
  time_property<&RunTimes::open>(times, "open");
  time_property<&RunTimes::initialize>(times, "initialize");
  time_property<&RunTimes::configuration>(times, "configuration");
  time_property<&RunTimes::load>(times, "load");
  time_property<&RunTimes::attach>(times, "attach");
  time_property<&RunTimes::start>(times, "start");
  time_property<&RunTimes::handshake>(times, "handshake");
  time_property<&RunTimes::call>(times, "call");
  times.def(
      "total", [](const RunTimes& self) { return seconds(self.total()); },
      "The sum of the stages, in seconds.");
  times.def("__repr__", [](const py::object& self) {
    return record_repr(
        self, "RunTimes",
        {"open", "initialize", "configuration", "load", "attach", "start", "handshake", "call"});
  });

  py::class_<RunReport>(module, "RunReport", "What a run did and moved.")
      .def_readonly("device_config_writes", &RunReport::device_config_writes)
      .def_readonly("load", &RunReport::load)
      .def_readonly("entry_point", &RunReport::entry_point)
      .def_readonly("entry_command", &RunReport::entry_command)
      .def_readonly("call", &RunReport::call)
      .def_readonly("times", &RunReport::times)
      .def_property_readonly(
          "bytes_in", [](const RunReport& self) { return self.call.bytes_in; },
          "Bytes moved from the input buffer to the host pages.")
      .def_property_readonly(
          "bytes_out", [](const RunReport& self) { return self.call.bytes_out; },
          "Bytes moved from the host pages to the output buffer.")
      .def_property_readonly(
          "tiles_loaded", [](const RunReport& self) { return self.load.tiles.size(); },
          "Number of tiles loaded.")
      .def("__repr__", [](const py::object& self) {
        return record_repr(self, "RunReport",
                           {"entry_point", "tiles_loaded", "bytes_in", "bytes_out", "times"});
      });

  module.def(
      "run",
      [](const Place<qel_package::Application>& place, Transport& device, const py::object& call,
         const py::object& inputs, const py::object& outputs, double timeout,
         const py::object& trace, const py::object& timeline) {
        const qel_package::Application& app = place.get();
        RunRequest request;
        if (py::isinstance<Place<qel_package::HostCall>>(call)) {
          request.call = call.cast<const Place<qel_package::HostCall>&>().get().name;
        } else if (py::isinstance<py::str>(call)) {
          request.call = call.cast<std::string>();
        } else {
          throw py::type_error("call is a HostCall or the name of one, not " + type_name(call));
        }
        request.timeout = timeout_of(timeout);
        const std::optional<std::filesystem::path> trace_path = optional_path(trace, "trace");
        const std::optional<std::filesystem::path> timeline_path =
            optional_path(timeline, "timeline");
        std::unique_ptr<TraceRecorder> recorder;
        if (trace_path || timeline_path) {
          recorder = std::make_unique<TraceRecorder>();
          request.events = recorder.get();
        }
        // A simulated device reports its own spans too, for this run only.
        auto* simulated = dynamic_cast<qel_simdevice::SimulatedDevice*>(&device);
        const BufferView input_view(inputs, false);
        request.inputs = input_view.bytes();
        std::optional<BufferView> output_view;
        std::vector<std::uint8_t> allocated;
        if (outputs.is_none()) {
          allocated.resize(output_bytes(app, request.call));
          request.outputs = allocated;
        } else {
          request.outputs = output_view.emplace(outputs, true).writable_bytes();
        }
        std::optional<qel_package::PackageError> write_failed;
        std::expected<RunReport, RunError> ran =
            std::unexpected(RunError{RunStage::Open, {}, DriverError::invalid("")});
        {
          py::gil_scoped_release unlocked;
          if (recorder && simulated != nullptr) simulated->set_events(recorder.get());
          ran = run_application(device, app, request);
          // The run's end waits for a running command handler, whose span then ends under the
          // device's lock, which set_events takes: nothing reaches the recorder after this.
          if (recorder && simulated != nullptr) simulated->set_events(nullptr);
          if (recorder) {
            const Recording recording = recorder->recording();
            if (trace_path) write_picture(trace_path, trace_event_json(recording), write_failed);
            if (timeline_path) write_picture(timeline_path, timeline_svg(recording), write_failed);
          }
        }
        if (!ran && recorder && simulated != nullptr &&
            std::holds_alternative<DriverError::Timeout>(ran.error().error.kind())) {
          // A handler still running when the run gave up on the device may end its span
          // later: the recorder stays for it (a small leak of a lost device's run).
          static_cast<void>(recorder.release());
        }
        if (!ran) raise_driver_error(ran.error().error, ran.error().message());
        if (write_failed) raise_package_error(*write_failed);
        py::object output =
            outputs.is_none() ? py::object(owned_view(std::move(allocated))) : py::object(outputs);
        return py::make_tuple(std::move(output), std::move(*ran));
      },
      py::arg("app"), py::arg("device"), py::arg("call"), py::arg("inputs"), py::kw_only(),
      py::arg("outputs") = py::none(), py::arg("timeout") = 60.0, py::arg("trace") = py::none(),
      py::arg("timeline") = py::none(),
      "Runs call (its name or a HostCall) of app on device: initialize, configuration, load, "
      "attach, start, handshake, invoke over inputs (any bytes-like, read in place). outputs, "
      "when given, is a writable buffer filled in place; else one is allocated. Returns "
      "(output, RunReport); a failed stage raises DriverError naming it. trace and timeline, "
      "when given, are paths the run's events are written to (trace-event JSON, an SVG "
      "timeline; a simulated device's own spans included), replacing any file there, also "
      "when the run fails; a file that cannot be written raises PackageError after a run "
      "that succeeded.");
}

}  // namespace qel_python
