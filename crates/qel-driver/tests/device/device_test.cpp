/*
 * Checks the device layer against a simulator, with no host session involved. Every test builds
 * its own simulator and opens a device on it, so no state passes between tests. Two of them set up
 * the hardware side on the simulator, through a status word or a mark, and check what the device
 * makes of it. The other replays configuration writes and reads them back from the simulator.
 */
#include <qel_driver/device.hpp>

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel_test_support.hpp>

#include <qel_simdevice/simulated_device.hpp>

#include "device_fixtures.hpp"

namespace {

using namespace qel_driver;
using namespace qel_device_test;
using qel_simdevice::Faults;
using qel_simdevice::SimulatedDevice;
using qel_test::HoldsErrorContaining;
using qel_test::HoldsErrorOf;
using qel_test::HoldsValue;

struct StatusCase {
  std::string_view name;
  std::uint32_t status;
  std::string_view message;  // empty: no fault
};

// Bits 4 to 7 of the status word decide the exception: 0x80 gives 8, 0x12345641 gives 4 whatever
// its other bits hold, and 0xffffff0f gives 0, which is no fault.
TEST(Device, InitializeResetsAndReportsTheFirstTileException) {
  // clang-format off
  const StatusCase cases[] = {
      {"fault", 0x80, "tile 2 raised InvalidMemoryAddress (TEXCPT_INVALID_ADDR), status word 0x00000080"},
      {"debug event", 0x1234'5641, "tile 2 raised BreakOnSync (TEXCPT_BOS), status word 0x12345641"},
      {"bits outside 4 to 7", 0xffff'ff0f, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDevice simulator(4, 1024);
    auto device = Device::open(simulator);
    ASSERT_THAT(device, HoldsValue());
    // Tile 1 comes before tile 2, so a status that outlived the reset would show up in the fault
    // list, which must hold one entry.
    simulator.raise_status(1, 0x90);  // cleared by the reset
    simulator.inject(Faults{.stuck_status = std::pair{2u, c.status}});
    const auto initialized = device->initialize();
    if (c.message.empty()) {
      EXPECT_THAT(initialized, HoldsValue());
      continue;
    }
    ASSERT_FALSE(initialized.has_value());
    EXPECT_EQ(initialized.error(), DriverError::invalid(std::string(c.message)));
    const auto faults = device->read_faults();
    ASSERT_THAT(faults, HoldsValue());
    ASSERT_EQ(faults->size(), 1u);
    EXPECT_EQ(faults->front(), (TileFault{.tile = 2, .status = c.status}));
    EXPECT_EQ(faults->front().kind(), TileException::from_status(c.status));
  }
}

TEST(Device, ReplaysConfigurationWritesInOrder) {
  SimulatedDevice simulator(4, 1024);
  auto device = Device::open(simulator);
  ASSERT_THAT(device, HoldsValue());
  const auto app = session_application();
  EXPECT_THAT(device->replay_configuration(app), HoldsValue(std::size_t{2}));
  // The application lists offset 0x40 before 0x10, so a replay sorted by offset would fail here.
  EXPECT_EQ(simulator.config_writes(), app.device_config_writes);
  EXPECT_THAT(simulator.read_config(0x40), HoldsValue(5u));
}

TEST(Device, WaitMarkTimesOutAtItsDeadline) {
  SimulatedDevice simulator(1, 1024);
  auto device = Device::open(simulator);
  ASSERT_THAT(device, HoldsValue());
  simulator.reach_mark(3);
  EXPECT_THAT(device->wait_mark(3, soon()), HoldsValue());
  // Mark 4 is never reached, so this wait runs its full 50 ms.
  EXPECT_THAT(device->wait_mark(4, soon()), HoldsErrorOf<DriverError::Timeout>());
}

}  // namespace
