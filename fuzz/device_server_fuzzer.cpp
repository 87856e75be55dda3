// Fuzz target: the device server's handling of arbitrary bytes from a client.
//
// The bytes arrive on one connection of a server of one small device, as
// if a client wrote them to its socket. The server must answer or drop the
// connection, never crash, leak, hang or report to a sanitizer, and must
// serve the next connection as before.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <kj/async-io.h>
#include <qel_devserver/server.hpp>

namespace {

struct Fixture {
  kj::AsyncIoContext io = kj::setupAsyncIo();
  std::unique_ptr<qel_devserver::DeviceServer> server;

  Fixture() {
    auto made = qel_devserver::DeviceServer::create(
        io, {.devices = 1, .tiles = 2, .memory = 4096, .handler = qel_devserver::HandlerKind::Echo},
        nullptr);
    if (!made) {
      std::fprintf(stderr, "device_server_fuzzer: %s\n", made.error().message().c_str());
      std::abort();
    }
    server = std::move(*made);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;  // one event loop for the process: kj allows one per thread
  auto pipe = kj::newCapabilityPipe();
  auto client = kj::mv(pipe.ends[1]);
  auto served = fixture.server->serve(kj::mv(pipe.ends[0]), qel_devserver::Peer{});
  // The replies are read and dropped, so that the server never waits on a
  // full pipe; the client's bytes end with the end of its stream.
  auto replies = client->readAllBytes().ignoreResult().eagerlyEvaluate([](kj::Exception&&) {});
  auto written = client->write(data, size)
                     .then([&client] { client->shutdownWrite(); })
                     .eagerlyEvaluate([](kj::Exception&&) {});
  // The server ends the connection at the end of the stream or at the
  // first message it refuses.
  served.wait(fixture.io.waitScope);
  return 0;
}
