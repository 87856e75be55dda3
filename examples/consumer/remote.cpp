// A program outside the project that reaches a device server's device through the socket
// transport, linking qel::remote. With no server at the address it must get the clear Io
// error of a socket where nobody answers, and it says so.
#include <cstdio>
#include <string>
#include <variant>

#include <qel_remote/remote_device.hpp>

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "unix:/nonexistent/qel-consumer.sock#0";
  auto device = qel_remote::RemoteDevice::connect(std::string_view(address));
  if (device) {
    qel_driver::Transport& transport = **device;
    std::printf("%s: %u tiles, %zu parallel loads\n", address.c_str(), transport.tile_count(),
                transport.parallel_loads());
    return 0;
  }
  std::printf("%s: %s\n", address.c_str(), device.error().message().c_str());
  // Without a server the error is Io, from connecting to the socket.
  const bool io = std::holds_alternative<qel_driver::DriverError::Io>(device.error().kind());
  return argc <= 1 && io ? 0 : 1;
}
