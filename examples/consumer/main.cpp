// A program outside the project that links qel::driver through find_package(qel).
#include <cstdio>
#include <vector>

#include <qel_driver/framing.hpp>

int main() {
  const std::vector<std::uint8_t> image(993, 0x5a);
  auto packets = qel_driver::frame_tile(17, image);
  if (!packets) {
    std::fprintf(stderr, "%s\n", packets.error().debug().c_str());
    return 1;
  }
  std::printf("%zu bytes in %zu packets\n", packets->size(),
              packets->size() / qel_driver::FRAME_SIZE);
  return packets->size() == 2 * qel_driver::FRAME_SIZE ? 0 : 1;
}
