// One table of device tests, run against the simulated device in process
// and against the same device behind the socket of a device server.

#include <gtest/gtest.h>

#include <memory>
#include <qel_driver/device.hpp>
#include <qel_driver/host_session.hpp>
#include <qel_driver/loader.hpp>
#include <qel_driver/run.hpp>
#include <qel_remote/remote_device.hpp>
#include <qel_simdevice/simulated_device.hpp>
#include <string>

#include "device_fixtures.hpp"
#include "server_process.hpp"

namespace {

using qel_device_test::Bytes;
using qel_driver::DriverError;
using qel_driver::Transport;

// Runs each device test twice through the same Transport calls, so a difference between the two
// ways of reaching the device shows up as a failure of one variant. DeviceSuite::make turns the
// test parameter into a Rig, which owns the device and hands out its transport. A test that needs
// tile behaviour then calls program with the package's exchange before it loads or runs anything.
// What comes back is compared with echoed, a separate computation of what the echo handler should
// leave in the output buffer.
constexpr std::uint32_t TILES = 8;
// LoadsCompletelyAndRefusesWhatDoesNotFit also looks for this number as the text "4096" in an
// error message, so the two change together.
constexpr std::size_t MEMORY = 4096;

/// A device and the way to give it the package's tile programs.
class Rig {
 public:
  // Virtual because make returns the rigs as std::unique_ptr<Rig> and they are destroyed through
  // that type.
  virtual ~Rig() = default;
  // The reference points into the rig and is good only while the rig lives.
  virtual Transport& transport() = 0;
  /// The tiles reach the exchange's startup mark and, with `serve`, echo every call.
  virtual void program(const qel_package::HostExchange& exchange, bool serve) = 0;
};

class InProcessRig final : public Rig {
 public:
  InProcessRig() : device_(TILES, MEMORY) {}
  Transport& transport() override { return device_; }
  void program(const qel_package::HostExchange& exchange, bool serve) override {
    device_.set_startup_mark(exchange.startup_mark);
    // Without handlers every command is an unhandled one, which raises the exception status. The
    // startup mark is set either way, so the start handshake still works.
    if (!serve) return;
    for (const auto& call : exchange.calls) {
      device_.set_handler(call.command, qel_simdevice::echo_handler(call));
    }
  }

 private:
  qel_simdevice::SimulatedDevice device_;
};

class SocketRig final : public Rig {
 public:
  // The handler mode is a command line argument of the server process, so serve has to be known
  // here, before any package is.
  explicit SocketRig(bool serve)
      : server_(scratch_.path() / "device.sock",
                {"--tiles", std::to_string(TILES), "--memory", std::to_string(MEMORY), "--handler",
                 serve ? "echo" : "none"},
                scratch_.path() / "server.log") {
    EXPECT_TRUE(server_.ready());
    auto device = qel_remote::RemoteDevice::connect(server_.socket(), 0);
    if (!device) ADD_FAILURE() << device.error().message();
    device_ = std::move(*device);
  }
  Transport& transport() override { return *device_; }
  // The flag is unused because the server's handler mode was fixed at construction. A test must
  // therefore pass the same serve value to make and to program.
  void program(const qel_package::HostExchange& exchange, bool /*serve*/) override {
    const auto declared = device_->set_programs(exchange);
    ASSERT_TRUE(declared) << declared.error().message();
  }

 private:
  // Declaration order matters. The server's socket and log paths come from the scratch directory,
  // so that is built first. Destruction runs backwards: the client goes, then the server is
  // stopped and reaped, then the directory is removed.
  qel_remote_test::ScratchDir scratch_;
  qel_remote_test::ServerProcess server_;
  std::unique_ptr<qel_remote::RemoteDevice> device_;
};

enum class Kind { InProcess, Socket };

class DeviceSuite : public ::testing::TestWithParam<Kind> {
 protected:
  /// A device whose tiles serve the calls (`serve`) or raise on every doorbell.
  std::unique_ptr<Rig> make(bool serve = true) {
    // serve has no effect here; the in-process rig takes it from program instead.
    if (GetParam() == Kind::InProcess) return std::make_unique<InProcessRig>();
    return std::make_unique<SocketRig>(serve);
  }
};

/// What the echo handler makes of `inputs` for `call`.
Bytes echoed(const qel_package::HostCall& call, const Bytes& inputs) {
  const auto sizes = qel_driver::call_buffer_sizes(call).value();
  // Bytes that no slice pair covers keep their initial value, as they do in the output buffer a
  // test passes to the run.
  Bytes out(sizes.output_bytes);
  for (std::uint64_t k = 0; k < call.invocations; ++k) {
    // Slices pair up by position, and surplus slices of the longer list are ignored.
    for (std::size_t i = 0; i < call.inputs.size() && i < call.outputs.size(); ++i) {
      const auto& from = call.inputs[i];
      const auto& to = call.outputs[i];
      // The smaller slice sets the length: an 8-byte input paired with a 4-byte output copies 4
      // bytes.
      for (std::uint64_t b = 0; b < std::min(from.size, to.size); ++b) {
        // Each invocation has its own record in both buffers. With an output record of 16 bytes, k
        // = 2, a file offset of 4 and b = 1, the byte lands at 2 * 16 + 4 + 1 = 37.
        out[k * sizes.output_record + to.file_offset + b] =
            inputs[k * sizes.input_record + from.file_offset + b];
      }
    }
  }
  return out;
}

std::string text_of(const DriverError& error) { return error.message(); }

TEST_P(DeviceSuite, RunsEveryCallOfAnApplication) {
  auto rig = make();
  const auto app = qel_device_test::session_application();
  rig->program(app.host_exchange, true);
  // One rig serves the whole loop, so later calls run on a device that has already been loaded and
  // used. The counts checked below must still be 2 for each run, not a growing total.
  for (const auto& call : app.host_exchange.calls) {
    SCOPED_TRACE(call.name);
    const auto sizes = qel_driver::call_buffer_sizes(call).value();
    const Bytes inputs = qel_device_test::patterned(sizes.input_bytes, 9);
    Bytes outputs(sizes.output_bytes);
    const qel_driver::RunRequest request{.call = call.name,
                                         .entry_point = std::nullopt,
                                         .inputs = inputs,
                                         .outputs = outputs,
                                         .timeout = std::chrono::seconds(20)};
    const auto report = qel_driver::run_application(rig->transport(), app, request);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->device_config_writes, 2u);
    EXPECT_EQ(report->load.tiles.size(), 2u);
    // For in_place only the success of the run and its counts are checked, not its bytes.
    if (call.name != "in_place") {
      EXPECT_EQ(outputs, echoed(call, inputs));
    }
  }
}

TEST_P(DeviceSuite, LoadsCompletelyAndRefusesWhatDoesNotFit) {
  auto rig = make();
  auto device = qel_driver::Device::open(rig->transport()).value();
  ASSERT_TRUE(device.initialize());
  EXPECT_EQ(rig->transport().tile_count(), TILES);
  EXPECT_EQ(rig->transport().tile_memory_size(0), MEMORY);
  // Tiles are numbered 0 to 7, so TILES is the first number past the end and reports no memory.
  EXPECT_EQ(rig->transport().tile_memory_size(TILES), 0u);

  // Both sizes fit in 4096 bytes, and the gap between tiles 0 and 5 leaves tile 1 without a
  // program for the check below.
  const auto app = qel_device_test::tiles_application({{0, 3000}, {5, 100}});
  const auto loaded = qel_driver::Loader::load(device, app);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(rig->transport().load_complete(0).value());
  EXPECT_TRUE(rig->transport().load_complete(5).value());
  EXPECT_FALSE(rig->transport().load_complete(1).value());

  // One byte over the limit, 4097 against 4096, pins the exact boundary. The message must name
  // both the tile and the limit.
  const auto too_big = qel_driver::Loader::load(
      device, qel_device_test::tiles_application({{2, static_cast<std::uint32_t>(MEMORY) + 1}}));
  ASSERT_FALSE(too_big);
  EXPECT_NE(text_of(too_big.error()).find("tile 2"), std::string::npos) << text_of(too_big.error());
  EXPECT_NE(text_of(too_big.error()).find("4096"), std::string::npos) << text_of(too_big.error());
}

TEST_P(DeviceSuite, RefusesOperationsTheDeviceCannotDo) {
  auto rig = make();
  Transport& t = rig->transport();
  // The reset leaves no tile loaded, which the last case in the table relies on.
  ASSERT_TRUE(t.reset(qel_device_test::later()));
  struct Case {
    const char* what;
    std::expected<void, DriverError> result;
    const char* text;
  };
  const Bytes garbage(1024, 0x5a);
  // The operations run here, in the order listed, while the table is built; the loop below only
  // inspects their results. None of them loads a program, so the final start still finds nothing
  // to run.
  const std::vector<Case> cases = {
      {"a packet that breaks the format", t.send_packets(2, garbage, qel_device_test::later()),
       "tile 2 packet 0"},
      {"packets for a tile the device lacks",
       t.send_packets(TILES, garbage, qel_device_test::later()), "tile"},
      {"a doorbell before start", t.ring_doorbell(qel_device_test::later()), "doorbell"},
      {"a start with nothing loaded", t.start(1), "no tile holds a loaded program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    // The kind separates a refused request from a wait that ran out, which is checked after the
    // loop.
    EXPECT_TRUE(std::holds_alternative<DriverError::Invalid>(c.result.error().kind()))
        << c.result.error().debug();
    EXPECT_NE(text_of(c.result.error()).find(c.text), std::string::npos)
        << text_of(c.result.error());
  }
  // Nothing was started, so no tile program can reach a mark and the wait has to end at its
  // deadline.
  const auto mark = t.wait_mark(999, qel_device_test::soon());
  ASSERT_FALSE(mark);
  EXPECT_TRUE(std::holds_alternative<DriverError::Timeout>(mark.error().kind()))
      << mark.error().debug();
}

TEST_P(DeviceSuite, KeepsConfigurationUntilReset) {
  auto rig = make();
  Transport& t = rig->transport();
  ASSERT_TRUE(t.write_config(0x40, 7));
  EXPECT_EQ(t.read_config(0x40).value(), 7u);
  // A tile that has raised nothing reads status 0.
  EXPECT_EQ(t.read_status(3).value(), 0u);
  ASSERT_TRUE(t.reset(qel_device_test::later()));
  EXPECT_EQ(t.read_config(0x40).value(), 0u);
}

TEST_P(DeviceSuite, ServesOneSessionAtATime) {
  auto rig = make();
  const auto app = qel_device_test::session_application();
  rig->program(app.host_exchange, true);
  auto device = qel_driver::Device::open(rig->transport()).value();
  ASSERT_TRUE(device.initialize());
  ASSERT_TRUE(qel_driver::Loader::load(device, app));
  qel_driver::HostSession first(device, app.host_exchange);
  ASSERT_TRUE(first.attach());
  {
    // The inner block ends the refused session before the first one continues, so the steps below
    // also cover what its destruction leaves behind.
    qel_driver::HostSession second(device, app.host_exchange);
    const auto refused = second.attach();
    ASSERT_FALSE(refused);
    EXPECT_NE(text_of(refused.error()).find("host session"), std::string::npos)
        << text_of(refused.error());
  }
  // The first session's pages survived the refused one.
  ASSERT_TRUE(first.start(app.entry_points[0]));
  ASSERT_TRUE(first.drive_handshake(qel_device_test::later()));
  // The bytes must be in the input page before the command is queued and driven, because the echo
  // handler copies whatever the page holds when the doorbell is served.
  ASSERT_TRUE(first.delay_host_write(qel_device_test::INPUT_PAGE, 0, Bytes{1, 2, 3}));
  first.queue_command(app.host_exchange.calls[0].command);
  const auto driven = first.drive(qel_device_test::later());
  ASSERT_TRUE(driven) << driven.error().message();
  const auto out = first.page(qel_device_test::OUTPUT_PAGE);
  // Guards the begin() + 3 below, which needs at least three bytes in the page.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{1, 2, 3}));
}

TEST_P(DeviceSuite, AnUnservedCommandStopsTheCallWithTheTileFault) {
  // Both flags must be false: the socket rig reads this one, the in-process rig reads the one
  // given to program.
  auto rig = make(false);
  const auto app = qel_device_test::session_application();
  rig->program(app.host_exchange, false);
  const auto& call = app.host_exchange.calls[1];
  const auto sizes = qel_driver::call_buffer_sizes(call).value();
  const Bytes inputs(sizes.input_bytes, 1);
  Bytes outputs(sizes.output_bytes);
  const qel_driver::RunRequest request{.call = call.name,
                                       .entry_point = std::nullopt,
                                       .inputs = inputs,
                                       .outputs = outputs,
                                       .timeout = std::chrono::seconds(20)};
  const auto ran = qel_driver::run_application(rig->transport(), app, request);
  ASSERT_FALSE(ran);
  // Failing in the Call stage shows that the run got past its earlier stages and that the command
  // itself failed.
  EXPECT_EQ(ran.error().stage, qel_driver::RunStage::Call);
  // The unhandled command status is 0xC0, whose bits 4 to 7 hold 0xC, the InvalidInstruction
  // exception. Finding that name shows the tile's fault was reported, not just an expired timeout.
  EXPECT_NE(ran.error().message().find("InvalidInstruction"), std::string::npos)
      << ran.error().message();
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceSuite, ::testing::Values(Kind::InProcess, Kind::Socket),
                         [](const auto& param) {
                           // The returned text becomes the last part of the test name, as in
                           // Transports/DeviceSuite.KeepsConfigurationUntilReset/Socket.
                           // GoogleTest needs these names to be unique, so a new Kind needs its
                           // own branch here as well as in make.
                           return param.param == Kind::InProcess ? "InProcess" : "Socket";
                         });

}  // namespace
