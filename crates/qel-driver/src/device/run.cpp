/*
 * Runs one host call of a packaged application on a device and returns a report of the run. The
 * request is checked against the application first, so an unknown name or a wrong buffer size
 * fails before the device is opened. The stages then run in a fixed order, each building on the
 * ones before it: open, initialize, configuration, load, attach, start, handshake, call. Each
 * stage is timed into the report, and the first to fail ends the run with a `RunError` that
 * carries its stage.
 */
#include <qel_driver/run.hpp>

#include <algorithm>
#include <utility>

#include <qel_driver/device.hpp>

namespace qel_driver {
namespace {

using Clock = std::chrono::steady_clock;
using qel_package::EntryPoint;
using qel_package::HostCall;

std::unexpected<RunError> failed(RunStage stage, DriverError error, std::string subject = {}) {
  return std::unexpected(RunError{stage, std::move(subject), std::move(error)});
}

/// Runs `step` and adds its time to `spent`.
template <typename Step>
auto timed(Clock::duration& spent, Step&& step) {
  const auto started = Clock::now();
  auto result = std::forward<Step>(step)();
  // Added even when the step returns an error, because failure here is a value; a step that throws
  // adds nothing.
  spent += Clock::now() - started;
  return result;
}

}  // namespace

// The name opens every `RunError` message; `Open` reads "device". A value outside the enumerators
// falls through to "unknown stage".
std::string_view stage_name(RunStage stage) noexcept {
  switch (stage) {
    case RunStage::Open: return "device";
    case RunStage::Initialize: return "initialize";
    case RunStage::Configuration: return "configuration";
    case RunStage::Load: return "load";
    case RunStage::Attach: return "attach";
    case RunStage::Start: return "start";
    case RunStage::Handshake: return "handshake";
    case RunStage::Call: return "call";
  }
  return "unknown stage";
}

// Sums the stages only: the request checks and the gaps between stages are not counted.
Clock::duration RunTimes::total() const noexcept {
  return open + initialize + configuration + load + attach + start + handshake + call;
}

// Stage `Call` with subject "infer" and an invalid-input error "x" gives "call infer: invalid
// input: x"; without a subject it is "call: invalid input: x".
std::string RunError::message() const {
  std::string out(stage_name(stage));
  if (!subject.empty()) {
    out += ' ';
    out += subject;
  }
  out += ": ";
  out += error.message();
  return out;
}

std::expected<RunReport, RunError> run_application(Transport& transport,
                                                   const qel_package::Application& app,
                                                   const RunRequest& request) {
  // What the request names, and the sizes of its buffers, before the device is touched.
  const auto& calls = app.host_exchange.calls;
  // Where several calls share a name, the first one is taken.
  const auto call = std::find_if(calls.begin(), calls.end(),
                                 [&](const HostCall& c) { return c.name == request.call; });
  if (call == calls.end()) {
    return failed(RunStage::Call,
                  DriverError::invalid("no host call is named \"" + request.call + "\""),
                  request.call);
  }
  const auto sizes = call_buffer_sizes(*call);
  if (!sizes) return failed(RunStage::Call, sizes.error(), call->name);
  // The sizes must match exactly; a buffer that is too large is refused as well.
  if (request.inputs.size() != sizes->input_bytes ||
      request.outputs.size() != sizes->output_bytes) {
    return failed(
        RunStage::Call,
        DriverError::invalid("buffers of " + std::to_string(request.inputs.size()) + " input and " +
                             std::to_string(request.outputs.size()) +
                             " output bytes, the call takes " + std::to_string(sizes->input_bytes) +
                             " and " + std::to_string(sizes->output_bytes)),
        call->name);
  }
  const auto& entries = app.entry_points;
  // Without a requested name the first entry point is started. An empty list makes `begin()` equal
  // `end()`, so the check below catches that case and an unknown name alike.
  const auto entry =
      request.entry_point
          ? std::find_if(entries.begin(), entries.end(),
                         [&](const EntryPoint& e) { return e.name == *request.entry_point; })
          : entries.begin();
  if (entry == entries.end()) {
    const std::string subject = request.entry_point.value_or("");
    return failed(
        RunStage::Start,
        DriverError::invalid(request.entry_point ? "no entry point is named \"" + subject + "\""
                                                 : "the application has no entry point to start"),
        subject);
  }

  RunReport report;
  RunTimes& times = report.times;
  // Declared before `device`, which is given a pointer to it, so that it is destroyed after the
  // device and the session.
  EventFanout both({&log_events(), request.events});
  EventSink* events = request.events != nullptr ? &both : &log_events();
  auto device = timed(times.open, [&] { return Device::open(transport, events); });
  if (!device) return failed(RunStage::Open, device.error());
  if (auto done = timed(times.initialize, [&] { return device->initialize(); }); !done) {
    return failed(RunStage::Initialize, done.error());
  }
  auto written = timed(times.configuration, [&] { return device->replay_configuration(app); });
  if (!written) return failed(RunStage::Configuration, written.error());
  report.device_config_writes = *written;
  auto loaded = timed(times.load, [&] { return Loader::load(*device, app); });
  if (!loaded) return failed(RunStage::Load, loaded.error());
  report.load = std::move(*loaded);

  // Works on `*device`, so it must come after it: locals are destroyed in reverse order, and the
  // session goes first.
  HostSession session(*device, app.host_exchange);
  if (auto done = timed(times.attach, [&] { return session.attach(); }); !done) {
    return failed(RunStage::Attach, done.error());
  }
  if (auto done = timed(times.start, [&] { return session.start(*entry); }); !done) {
    return failed(RunStage::Start, done.error(), entry->name);
  }
  report.entry_point = entry->name;
  report.entry_command = entry->command;
  // The deadline is computed inside the step, so time spent on earlier stages does not shorten the
  // handshake.
  if (auto done = timed(times.handshake,
                        [&] { return session.drive_handshake(Clock::now() + request.timeout); });
      !done) {
    return failed(RunStage::Handshake, done.error());
  }
  // The call gets a fresh deadline. With a timeout of 5 s, a handshake that took 4 s still leaves
  // the call its full 5 s.
  auto invoked = timed(times.call, [&] {
    return session.invoke_streaming_deferred(*call, request.inputs, request.outputs,
                                             Clock::now() + request.timeout);
  });
  if (!invoked) return failed(RunStage::Call, invoked.error(), call->name);
  report.call = *invoked;
  return report;
}

}  // namespace qel_driver
