// A program outside the project that drives the simulated device through the driver's
// Transport, linking qel::simdevice.
#include <cstdio>

#include <qel_simdevice/simulated_device.hpp>

int main() {
  auto device = qel_simdevice::SimulatedDevice::create(2, std::size_t{1} << 20);
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().debug().c_str());
    return 1;
  }
  qel_driver::Transport& transport = **device;
  if (auto reset = transport.reset(qel_driver::default_deadline()); !reset) {
    std::fprintf(stderr, "%s\n", reset.error().debug().c_str());
    return 1;
  }
  auto status = transport.read_status(0);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().debug().c_str());
    return 1;
  }
  std::printf("%u tiles, status of tile 0: %u\n", transport.tile_count(), *status);
  return transport.tile_count() == 2 && *status == 0 ? 0 : 1;
}
