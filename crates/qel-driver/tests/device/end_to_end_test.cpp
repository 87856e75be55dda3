// A package, read back from its bytes, runs on the simulated device through
// the public API alone, as the package tool runs it.
#include <chrono>
#include <cstdint>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel_test_support.hpp>

#include <qel_driver/device.hpp>
#include <qel_driver/host_session.hpp>
#include <qel_driver/loader.hpp>
#include <qel_package/package_file.hpp>
#include <qel_simdevice/simulated_device.hpp>

#include "device_fixtures.hpp"

namespace {

using namespace qel_driver;
using namespace qel_device_test;
using qel_test::HoldsValue;

TEST(EndToEnd, PackageRunsOnTheSimulatedDevice) {
  // From here on the test uses the application read back from these bytes, so a field lost in
  // writing or reading shows up as a failure on the device.
  const auto bytes = session_application().write();
  ASSERT_THAT(bytes, HoldsValue());
  const auto app = qel_package::Application::read(*bytes);
  ASSERT_THAT(app, HoldsValue());
  const auto& call = app->host_exchange.calls[0];

  auto simulator = qel_simdevice::SimulatedDevice::create(16, 64 * 1024);
  ASSERT_THAT(simulator, HoldsValue());
  (*simulator)->set_startup_mark(app->host_exchange.startup_mark);
  (*simulator)->set_handler(call.command, qel_simdevice::echo_handler(call));

  auto device = Device::open(**simulator);
  ASSERT_THAT(device, HoldsValue());
  ASSERT_THAT(device->initialize(), HoldsValue());
  // The count is the application's two configuration writes, which have to survive the round trip
  // too.
  ASSERT_THAT(device->replay_configuration(*app), HoldsValue(std::size_t{2}));
  const auto load = Loader::load(*device, *app);
  ASSERT_THAT(load, HoldsValue());
  EXPECT_EQ(load->packets(), 1u + 2u);

  HostSession session(*device, app->host_exchange);
  ASSERT_THAT(session.attach(), HoldsValue());
  ASSERT_THAT(session.start(app->entry_points.front()), HoldsValue());
  // One deadline covers the handshake and the call together, so the two share the 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ASSERT_THAT(session.drive_handshake(deadline), HoldsValue());
  // The call has three invocations with six 100-byte slices on each side, so both buffers come to
  // 1800 bytes.
  const auto buffers = call_buffer_sizes(call);
  ASSERT_THAT(buffers, HoldsValue());
  const Bytes inputs = patterned(buffers->input_bytes);
  Bytes outputs(buffers->output_bytes);
  const auto report = session.invoke_streaming_deferred(call, inputs, outputs, deadline);
  ASSERT_THAT(report, HoldsValue());
  // Input slice i holds the record's bytes from (5 - i) * 100; output slice i goes to i * 100.
  for (std::size_t k = 0; k < call.invocations; ++k) {
    // The input slices lie in the record in reverse order and the output slices in order, so an
    // echo reverses the six blocks of a record. For k = 1 and i = 0, output bytes 600 to 699 must
    // equal input bytes 1100 to 1199.
    for (std::size_t i = 0; i < 6; ++i) {
      const auto out = std::span(outputs).subspan(k * 600 + i * 100, 100);
      const auto in = std::span(inputs).subspan(k * 600 + (5 - i) * 100, 100);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()))
          << "invocation " << k << " slice " << i;
    }
  }
}

}  // namespace
