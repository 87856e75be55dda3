// One host call run start to finish on the simulated device.

#include <gtest/gtest.h>

#include <qel_driver/run.hpp>
#include <qel_simdevice/simulated_device.hpp>

#include "device_fixtures.hpp"

namespace {

using qel_device_test::Bytes;
using qel_driver::RunRequest;
using qel_driver::RunStage;

/// The echo handler's output: each input slice copied to the output slice at its position.
Bytes echoed(const qel_package::HostCall& call, const Bytes& inputs, std::size_t output_bytes) {
  // Works out the result independently of the simulator. Invocation k starts at k times the record
  // size: with an input record of 64 bytes, for example, invocation 2 finds a slice at file offset
  // 8 at byte 136.
  const auto sizes = qel_driver::call_buffer_sizes(call).value();
  // Starts as zeros, like the run's output buffer, so bytes the echo does not cover compare equal
  // if the device leaves them alone.
  Bytes out(output_bytes);
  for (std::uint64_t k = 0; k < call.invocations; ++k) {
    // Slices are paired by position; inputs or outputs without a partner are skipped.
    for (std::size_t i = 0; i < call.inputs.size() && i < call.outputs.size(); ++i) {
      const auto& from = call.inputs[i];
      const auto& to = call.outputs[i];
      // When the slices differ in size, the shorter one sets how much is copied.
      const std::uint64_t n = std::min(from.size, to.size);
      std::copy_n(
          inputs.begin() + static_cast<std::ptrdiff_t>(k * sizes.input_record + from.file_offset),
          n, out.begin() + static_cast<std::ptrdiff_t>(k * sizes.output_record + to.file_offset));
    }
  }
  return out;
}

// Holds what a run needs: the application, a device prepared for it, and the two buffers. The
// request refers to those buffers, so this object has to outlive it.
struct SimulatedRun {
  qel_package::Application app = qel_device_test::session_application();
  std::unique_ptr<qel_simdevice::SimulatedDevice> device;
  Bytes inputs;
  Bytes outputs;

  // The session application loads tiles 3 and 7, so eight tiles is the smallest device that fits
  // it. Fewer tiles, or no handler, make the run fail at a chosen stage.
  explicit SimulatedRun(std::uint32_t tiles = 8, bool handler = true) {
    device = std::move(qel_simdevice::SimulatedDevice::create(tiles, 4096).value());
    // The handshake waits for this mark; with a different one it times out.
    device->set_startup_mark(app.host_exchange.startup_mark);
    const auto& call = app.host_exchange.calls[0];
    if (handler) device->set_handler(call.command, qel_simdevice::echo_handler(call));
    const auto sizes = qel_driver::call_buffer_sizes(call).value();
    inputs = qel_device_test::patterned(sizes.input_bytes, 5);
    outputs.assign(sizes.output_bytes, 0);
  }
  // Inputs and outputs are views of the members, so resizing either vector afterwards would leave
  // the request dangling.
  RunRequest request(std::string call = "parallel") {
    return RunRequest{.call = std::move(call),
                      .entry_point = std::nullopt,
                      .inputs = inputs,
                      .outputs = outputs,
                      .timeout = std::chrono::seconds(20)};
  }
};

TEST(RunApplication, RunsEveryStageAndReportsWhatMoved) {
  SimulatedRun run;
  const auto report = qel_driver::run_application(*run.device, run.app, run.request());
  ASSERT_TRUE(report) << report.error().message();
  // The run wrote through the request's view, so the results are in the fixture's own buffer.
  EXPECT_EQ(run.outputs, echoed(run.app.host_exchange.calls[0], run.inputs, run.outputs.size()));
  EXPECT_EQ(report->device_config_writes, 2u);
  ASSERT_EQ(report->load.tiles.size(), 2u);
  EXPECT_EQ(report->load.tiles[0].tile, 3u);
  EXPECT_EQ(report->load.tiles[1].tile, 7u);
  EXPECT_EQ(report->entry_point, "main");
  EXPECT_EQ(report->entry_command, 1u);
  EXPECT_EQ(report->call.invocations, 3u);
  EXPECT_EQ(report->call.bytes_in, run.inputs.size());
  EXPECT_EQ(report->call.input_batches, 6u);  // two batches per invocation
  const auto& times = report->times;
  // The total is the sum of the eight stages, with no time left over that belongs to none of them.
  EXPECT_EQ(times.total(), times.open + times.initialize + times.configuration + times.load +
                               times.attach + times.start + times.handshake + times.call);
  EXPECT_GT(times.load.count(), 0);
  EXPECT_GT(times.call.count(), 0);
}

TEST(RunApplication, AFailureNamesItsStage) {
  struct Case {
    const char* what;
    std::uint32_t tiles;  // of the device
    bool handler;         // whether echo serves the call's command
    // Runs after the fixture and the request are built and before the run starts, so it can change
    // the device as well as the request.
    std::function<void(SimulatedRun&, RunRequest&)> edit;
    RunStage stage;
    std::string message;  // the start of RunError::message()
    // When false, the run must be refused before tile 3 gets a packet.
    bool device_touched;
  };
  const auto nothing = [](SimulatedRun&, RunRequest&) {};
  // The stage says which part of the request is at fault, not how far the run came: an unknown
  // entry point is reported under Start although nothing was loaded. The small device counts as
  // touched because opening, initializing and configuration come before the load.
  const std::vector<Case> cases = {
      {"unknown call", 8, true, [](SimulatedRun&, RunRequest& r) { r.call = "nope"; },
       RunStage::Call, "call nope: invalid input: no host call is named \"nope\"", false},
      {"unknown entry point", 8, true,
       [](SimulatedRun&, RunRequest& r) { r.entry_point = "other"; }, RunStage::Start,
       "start other: invalid input: no entry point is named \"other\"", false},
      {"short output buffer", 8, true,
       [](SimulatedRun&, RunRequest& r) { r.outputs = r.outputs.first(10); }, RunStage::Call,
       "call parallel: invalid input: buffers of", false},
      {"device too small", 4, true, nothing, RunStage::Load,
       "load: invalid input: tile image for tile 7 on a device of 4 tiles", true},
      {"startup mark never reached", 8, true,
       [](SimulatedRun& run, RunRequest& r) {
         // The device now shows a mark one above the one the host waits for.
         run.device->set_startup_mark(run.app.host_exchange.startup_mark + 1);
         // Keeps the wait short; the fixture's default is 20 seconds.
         r.timeout = std::chrono::milliseconds(50);
       },
       RunStage::Handshake, "handshake: timed out", true},
      {"nothing serves the command", 8, false, nothing, RunStage::Call,
       "call parallel: invalid input: tile 3 raised InvalidInstruction", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per case, since an edit may have changed the device.
    SimulatedRun run(c.tiles, c.handler);
    RunRequest request = run.request();
    c.edit(run, request);
    const auto result = qel_driver::run_application(*run.device, run.app, request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, c.stage);
    // Compares only the beginning, because some messages go on with details such as buffer sizes.
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    if (!c.device_touched) {
      EXPECT_EQ(run.device->packets_accepted(3), 0u);
    }
  }
}

// These names begin the error messages, so changing one changes what users read. Open is the odd
// one out: its name is "device".
TEST(RunApplication, StageNames) {
  const std::vector<std::pair<RunStage, std::string_view>> names = {
      {RunStage::Open, "device"},
      {RunStage::Initialize, "initialize"},
      {RunStage::Configuration, "configuration"},
      {RunStage::Load, "load"},
      {RunStage::Attach, "attach"},
      {RunStage::Start, "start"},
      {RunStage::Handshake, "handshake"},
      {RunStage::Call, "call"}};
  for (const auto& [stage, name] : names) EXPECT_EQ(qel_driver::stage_name(stage), name);
}

}  // namespace
