// The faults of a device in another process: a server that dies, clients
// that die or contend, and clients that send what no honest client would.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <fstream>

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <qel_devserver/schema/device.capnp.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <qel_devserver/wire.hpp>
#include <qel_driver/device.hpp>
#include <qel_driver/host_session.hpp>
#include <qel_driver/loader.hpp>
#include <qel_driver/run.hpp>
#include <qel_remote/remote_device.hpp>
#include <thread>

#include "device_fixtures.hpp"
#include "server_process.hpp"

namespace {

using qel_device_test::Bytes;
using qel_driver::DriverError;
using qel_remote::RemoteDevice;
using qel_remote_test::ScratchDir;
using qel_remote_test::ServerProcess;
using Clock = std::chrono::steady_clock;
namespace schema = qel_devwire::schema;

/// A scratch directory and a server in it.
struct Served {
  // ASSERT macros return from the function and so cannot stand in a constructor. A server that
  // does not come up is recorded as a failure here, and the test runs on.
  explicit Served(std::vector<std::string> args = {})
      : server(scratch.path() / "device.sock", std::move(args), scratch.path() / "server.log") {
    EXPECT_TRUE(server.ready());
  }
  [[nodiscard]] std::string log() const {
    return qel_remote_test::read_text(scratch.path() / "server.log");
  }

  // Declared before the server, whose socket and log paths are taken from it. It is also destroyed
  // after the server object, so the directory outlasts it.
  ScratchDir scratch;
  ServerProcess server;
};

// Checks the kind as well as the text, so a timeout or an Io error of another cause does not pass
// for a lost connection.
bool lost_connection(const DriverError& error) {
  return std::holds_alternative<DriverError::Io>(error.kind()) &&
         error.message().find("connection lost") != std::string::npos;
}

/// A transport that forwards every operation to another and calls `on_send`
/// as each `send_packets` begins, with its count from 1.
class Tap final : public qel_driver::Transport {
 public:
  // Keeps only a pointer to inner, which must outlive the tap. The callback may be run by several
  // loading threads at once, so it has to allow for that.
  Tap(Transport& inner, std::function<void(int)> on_send)
      : inner_(&inner), on_send_(std::move(on_send)) {}
  std::uint32_t tile_count() const noexcept override { return inner_->tile_count(); }
  std::size_t parallel_loads() const noexcept override { return inner_->parallel_loads(); }
  std::uint64_t tile_memory_size(std::uint32_t tile) const noexcept override {
    return inner_->tile_memory_size(tile);
  }
  std::expected<void, DriverError> reset(qel_driver::Deadline deadline) override {
    return inner_->reset(deadline);
  }
  std::expected<void, DriverError> send_packets(std::uint32_t tile,
                                                std::span<const std::uint8_t> packets,
                                                qel_driver::Deadline deadline) override {
    // The callback runs before the send is forwarded, so what it does, such as killing the server,
    // has happened by the time the packets set out. The atomic count gives each send a number of
    // its own.
    on_send_(++sends_);
    return inner_->send_packets(tile, packets, deadline);
  }
  std::expected<bool, DriverError> load_complete(std::uint32_t tile) override {
    return inner_->load_complete(tile);
  }
  std::expected<void, DriverError> write_config(std::uint32_t offset,
                                                std::uint32_t value) override {
    return inner_->write_config(offset, value);
  }
  std::expected<std::uint32_t, DriverError> read_config(std::uint32_t offset) override {
    return inner_->read_config(offset);
  }
  std::expected<std::uint32_t, DriverError> read_status(std::uint32_t tile) override {
    return inner_->read_status(tile);
  }
  std::expected<void, DriverError> claim_session() override { return inner_->claim_session(); }
  void release_session() noexcept override { inner_->release_session(); }
  std::expected<std::shared_ptr<std::uint8_t>, DriverError> allocate_host_memory(
      std::uint64_t size) override {
    return inner_->allocate_host_memory(size);
  }
  std::expected<void, DriverError> expose_pages(std::span<const qel_driver::HostPageView> pages,
                                                qel_driver::Deadline deadline) override {
    return inner_->expose_pages(pages, deadline);
  }
  std::expected<void, DriverError> set_command_location(std::uint32_t page,
                                                        std::uint64_t offset) override {
    return inner_->set_command_location(page, offset);
  }
  std::expected<void, DriverError> start(std::uint32_t command) override {
    return inner_->start(command);
  }
  std::expected<void, DriverError> ring_doorbell(qel_driver::Deadline deadline) override {
    return inner_->ring_doorbell(deadline);
  }
  std::expected<void, DriverError> wait_mark(std::uint32_t mark,
                                             qel_driver::Deadline deadline) override {
    return inner_->wait_mark(mark, deadline);
  }

 private:
  Transport* inner_;
  std::function<void(int)> on_send_;
  std::atomic<int> sends_{0};
};

TEST(ServerKilled, EveryCallFailsWithTheLostConnection) {
  Served served;
  auto device = RemoteDevice::connect(served.server.socket(), 0).value();
  // One call that works comes first, so the failures below stem from the kill and not from the
  // connection.
  ASSERT_TRUE(device->reset(qel_device_test::later()));
  served.server.stop(SIGKILL);
  const auto started = Clock::now();
  const Bytes packets(1024, 0);
  // A braced list is evaluated from left to right, so the calls run one after another. Together
  // they cover both ways to the server: send_packets and ring_doorbell take a lane, the others the
  // RPC link.
  const std::vector<std::expected<void, DriverError>> results = {
      device->reset(qel_device_test::later()),
      device->send_packets(0, packets, qel_device_test::later()),
      device->write_config(1, 2),
      device->ring_doorbell(qel_device_test::later()),
      device->wait_mark(1, qel_device_test::later()),
      device->claim_session(),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(lost_connection(result.error())) << result.error().debug();
  }
  // read_status returns another type and so stands apart from the list. release_session reports
  // nothing and only has to come back.
  EXPECT_FALSE(device->read_status(0));
  device->release_session();
  // The eight calls made after the kill share these five seconds, so they have to fail on the
  // broken connection and not sit out long deadlines one by one.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST(ServerKilled, DuringALoadTheLoadFailsWithTheLostConnection) {
  // 400 tiles of 200000 bytes make a load of 80 MB, each tile within its 262144 bytes of memory,
  // so much is still to be sent when the server dies.
  Served served({"--tiles", "400", "--memory", "262144"});
  auto device = RemoteDevice::connect(served.server.socket(), 0).value();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tiles;
  for (std::uint32_t t = 0; t < 400; ++t) tiles.emplace_back(t, 200000);  // with its 16-byte gap
  const auto app = qel_device_test::tiles_application(tiles);
  // The server dies as the 100th tile's packets set out; the tiles before
  // it have loaded, others may be on their way on other lanes.
  std::once_flag killed;
  Tap tap(*device, [&](int send) {
    // The count reaches 100 in just one send, whichever thread makes it. The kill happens inside
    // that send, which then goes on to a server that is gone.
    if (send == 100) std::call_once(killed, [&] { served.server.stop(SIGKILL); });
  });
  // The loader works through the tap, so its sends are counted on their way to the real transport.
  auto opened = qel_driver::Device::open(tap).value();
  const auto loaded = qel_driver::Loader::load(opened, app, qel_device_test::later());
  ASSERT_FALSE(loaded);
  // Only the text is looked for, wherever it stands in the loader's message; lost_connection would
  // check the kind too.
  EXPECT_NE(loaded.error().message().find("connection lost"), std::string::npos)
      << loaded.error().message();
}

TEST(ServerKilled, DuringADoorbellTheDoorbellFailsWithTheLostConnection) {
  Served served({"--handler", "checksum"});
  auto device = RemoteDevice::connect(served.server.socket(), 0).value();
  constexpr std::uint64_t input_bytes = 4096;
  qel_package::HostExchange exchange;
  exchange.startup_mark = 1;
  qel_package::HostCall call{.name = "sum",
                             .command = 5,
                             .phases = 1,
                             .inputs = {},
                             .outputs = {},
                             .invocations = 1,
                             .input_batch_ends = {},
                             .output_batch_ends = {}};
  // The call takes 4096 bytes from page 1 and puts 8 bytes into page 2, the indices under which
  // the two allocations are exposed below.
  call.inputs.push_back({1, 0, 0, input_bytes});
  call.outputs.push_back({2, 0, 0, 8});
  exchange.calls.push_back(call);
  // From here the device is brought to where a doorbell has a command to run: programs declared,
  // tile loaded, pages exposed, tiles started, command location set and the command written.
  ASSERT_TRUE(device->set_programs(exchange));
  auto app = qel_device_test::tiles_application({{0, 100}});
  auto opened = qel_driver::Device::open(*device).value();
  ASSERT_TRUE(qel_driver::Loader::load(opened, app));
  auto input = device->allocate_host_memory(input_bytes).value();
  auto output = device->allocate_host_memory(64).value();
  // Each view carries a reference to its allocation, which the transport keeps while the page is
  // exposed.
  const std::vector<qel_driver::HostPageView> pages = {
      {.index = 1, .bytes = {input.get(), input_bytes}, .owner = input},
      {.index = 2, .bytes = {output.get(), 64}, .owner = output}};
  ASSERT_TRUE(device->expose_pages(pages, qel_device_test::later()));
  ASSERT_TRUE(device->start(1));
  ASSERT_TRUE(device->set_command_location(2, 32));
  // The command location is offset 32 of page 2, past the 8 bytes of output, and 5 is the command
  // of the call declared above.
  output.get()[32] = 5;
  // A stopped server answers nothing: the doorbell rung now waits for the
  // server, and the server is killed while it waits.
  ASSERT_TRUE(served.server.freeze());
  // Tells this thread that the ringer is running. It is set just before the ring, so the kill may
  // land before the request is sent or while it waits. Either way the frozen server has not
  // answered, and the connection is lost.
  std::promise<void> ringing;
  std::expected<void, DriverError> rung;
  std::thread ringer([&] {
    ringing.set_value();
    rung = device->ring_doorbell(qel_device_test::later());
  });
  ringing.get_future().wait();
  served.server.stop(SIGKILL);
  // The ringer writes rung without a lock, so it may be read only after the join.
  ringer.join();
  ASSERT_FALSE(rung);
  EXPECT_TRUE(lost_connection(rung.error())) << rung.error().debug();
}

TEST(Clients, AKilledClientsDeviceIsFreedForTheNext) {
  Served served;
  const auto app = qel_device_test::session_application();
  int attached[2];
  // The child reports over this pipe, which is made before the fork so that both processes hold
  // it.
  ASSERT_EQ(::pipe2(attached, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // A client that takes the device, opens a session, says so and is then killed.
    ::close(attached[0]);
    // The connection is made after the fork because fork copies only the calling thread: a link
    // opened earlier would have no loop thread in the child.
    auto device = RemoteDevice::connect(served.server.socket(), 0);
    // _exit runs no destructors or exit handlers, so the child does not tear down the scratch
    // directory and the server that belong to the parent.
    if (!device) ::_exit(1);
    auto opened = qel_driver::Device::open(**device).value();
    qel_driver::HostSession session(opened, app.host_exchange);
    if (!opened.initialize() || !session.attach()) ::_exit(1);
    if (::write(attached[1], "a", 1) != 1) ::_exit(1);
    // pause returns after a handled signal, hence the loop. The child keeps the device until
    // SIGKILL, which gives it no chance to release the session or to run a destructor.
    for (;;) ::pause();
  }
  ::close(attached[1]);
  // The child holds the device with a session open once its byte comes.
  pollfd wait{.fd = attached[0], .events = POLLIN, .revents = 0};
  char byte = 0;
  // The parent has closed its own write end, so a child that exits early ends the pipe: poll
  // returns, read gives 0 and the test fails without waiting out the 20 seconds.
  ASSERT_EQ(::poll(&wait, 1, 20000), 1);
  ASSERT_EQ(::read(attached[0], &byte, 1), 1);
  ::close(attached[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The server says when the device it held is free again.
  ASSERT_TRUE(
      qel_remote_test::wait_for_text(served.scratch.path() / "server.log", "device 0 freed"))
      << served.log();

  // Tried only after the log says the device is free; earlier, the server could still refuse it as
  // busy.
  auto device = RemoteDevice::connect(served.server.socket(), 0).value();
  // The new client declares the programs itself and then runs a whole application, which shows
  // that the session the dead client had open does not stand in its way.
  ASSERT_TRUE(device->set_programs(app.host_exchange));
  const auto& call = app.host_exchange.calls[0];
  // The buffer sizes are worked out from the call, so the request fits whatever application the
  // fixture builds.
  const auto sizes = qel_driver::call_buffer_sizes(call).value();
  const Bytes inputs = qel_device_test::patterned(sizes.input_bytes);
  Bytes outputs(sizes.output_bytes);
  const qel_driver::RunRequest request{.call = call.name,
                                       .entry_point = std::nullopt,
                                       .inputs = inputs,
                                       .outputs = outputs,
                                       .timeout = std::chrono::seconds(20)};
  const auto ran = qel_driver::run_application(*device, app, request);
  // The message after << is evaluated only if the expectation fails, so error() is not reached on
  // a success.
  EXPECT_TRUE(ran) << ran.error().message();
  // The log must say that a client left, and name it by the pid that fork returned and the uid
  // both processes share.
  const std::string log = served.log();
  EXPECT_NE(log.find(" left"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("client pid {} uid {}", child, ::getuid())), std::string::npos)
      << log;
}

TEST(Clients, ASecondClientIsRefusedTheBusyDeviceAndGetsAnother) {
  Served served({"--devices", "2"});
  auto first = RemoteDevice::connect(served.server.socket(), 0).value();
  const auto refused = RemoteDevice::connect(served.server.socket(), 0);
  ASSERT_FALSE(refused);
  // Both connections come from this process, so the holder named in the refusal is this test's own
  // pid.
  EXPECT_EQ(refused.error().message(),
            fmt::format("invalid input: device 0 is busy: process {} holds it", ::getpid()));
  // Devices count from 0, so with two of them #2 is the first number out of range.
  const auto unknown = RemoteDevice::connect("unix:" + served.server.socket() + "#2");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("device 2: the server has 2 devices"),
            std::string::npos);

  auto second = RemoteDevice::connect("unix:" + served.server.socket() + "#1").value();
  // The same offset gets a different value on each device. Reading back 1 and 2 shows that the
  // second write did not land in the first client's configuration.
  ASSERT_TRUE(first->write_config(4, 1));
  ASSERT_TRUE(second->write_config(4, 2));
  EXPECT_EQ(first->read_config(4).value(), 1u);
  EXPECT_EQ(second->read_config(4).value(), 2u);
  // Listing makes a third connection and opens no device, so it works while both are held.
  const auto listed = qel_remote::list_devices(served.server.socket()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].busy && listed[1].busy);
  EXPECT_EQ(listed[0].owner_pid, ::getpid());
}

/// A client that speaks the wire protocol itself, in the test's own event loop.
class RawClient {
 public:
  // Opens device 0 with plain Cap'n Proto calls, past the checks RemoteDevice makes before it
  // sends. Each wait runs the event loop on the calling thread, so the object has to stay on the
  // thread that made it.
  explicit RawClient(const std::string& socket) : io_(kj::setupAsyncIo()) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct supplies the
    // terminator.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    // The stream owns the socket from here on and closes it.
    stream_ =
        io_.lowLevelProvider->wrapUnixSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
    // 16 is the most descriptors one message may carry. Without this argument the connection would
    // pass none, and the carriers' descriptors would not reach the server.
    client_ = kj::heap<capnp::TwoPartyClient>(*stream_, 16);
    server_ = client_->bootstrap().castAs<schema::Devices>();
    auto request = server_.openRequest();
    request.setDevice(0);
    auto response = request.send().wait(io_.waitScope);
    device_ = response.getDevice();
  }

  /// Opens a lane of `socket` and `staging` (a memfd of `size` bytes); the outcome's text.
  std::string open_lane(int socket, int staging, std::uint64_t size) {
    auto request = device_.openLaneRequest();
    request.setSocket(kj::heap<Carrier<schema::Socket>>(socket));
    request.setStaging(kj::heap<Carrier<schema::Memory>>(staging));
    request.setStagingSize(size);
    auto response = request.send().wait(io_.waitScope);
    const auto result = qel_devwire::read_outcome(response.getOutcome());
    // A refusal comes back as text, while a connection that breaks makes wait throw, so the two
    // cannot be confused.
    return result ? "ok" : result.error().message();
  }

  /// Exposes one page of `declared` bytes carried by `fd` (-1: none); the outcome's text.
  std::string expose(int fd, std::uint64_t declared) {
    auto request = device_.exposePagesRequest();
    // Five seconds, given in nanoseconds.
    request.setTimeoutNs(5'000'000'000);
    auto page = request.initPages(1)[0];
    // The server names the page by this index, which is why the tests look for host page 3 in its
    // refusals.
    page.setIndex(3);
    page.setSize(declared);
    // Set even when fd is -1: the server then receives a capability that yields no descriptor,
    // which is not the same as no capability.
    page.setMemory(kj::heap<Carrier<schema::Memory>>(fd));
    auto response = request.send().wait(io_.waitScope);
    const auto result = qel_devwire::read_outcome(response.getOutcome());
    return result ? "ok" : result.error().message();
  }

 private:
  /// Carries `fd` (none when -1) with a capability of `Interface`.
  template <typename Interface>
  class Carrier final : public Interface::Server {
   public:
    // Holds the descriptor without owning it, so a test can send the same one in several requests
    // and closes it itself at the end.
    explicit Carrier(int fd) : fd_(fd) {}
    kj::Maybe<int> getFd() override {
      // nullptr makes an empty kj::Maybe; returning -1 would claim that there is a descriptor.
      if (fd_ < 0) return nullptr;
      return fd_;
    }

   private:
    int fd_;
  };

  // Members are destroyed in reverse order: the capabilities first, then the client, the stream
  // and last the event loop they all depend on. Keep this order.
  kj::AsyncIoContext io_;
  kj::Own<kj::AsyncCapabilityStream> stream_;
  kj::Own<capnp::TwoPartyClient> client_;
  schema::Devices::Client server_{nullptr};
  schema::Device::Client device_{nullptr};
};

// Sealing is allowed whether or not seals are given, so a memfd made with 0 differs from a sealed
// one only in the missing seal. The size is set before the seals, which may forbid changing it.
// Failure aborts, as ASSERT cannot be used in a function that returns a value.
int memfd(std::uint64_t size, unsigned seals) {
  const int fd = ::memfd_create("test-page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  if (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) std::abort();
  return fd;
}

TEST(HostilePages, TheServerRefusesMemoryItCannotTrust) {
  Served served;
  const auto file = served.scratch.path() / "plain";
  { std::ofstream(file) << std::string(4096, 'x'); }
  // The braces above have closed the output stream, so all 4096 bytes are in the file. Its length
  // then matches what is declared, and only its kind is wrong.
  const int plain = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  // Holds 4096 bytes like the sealed one, so when declared at 4096 it is wrong in its seals alone.
  const int unsealed = memfd(4096, 0);
  const int sealed = memfd(4096, F_SEAL_SHRINK);
  struct Case {
    const char* what;
    int fd;
    std::uint64_t declared;
    const char* text;
  };
  // The length must match in both directions: 8192 declared on 4096 bytes is refused, and so is
  // 100. The last two cases sit at the 1 TiB limit: exactly 1099511627776 passes the limit and is
  // refused for the memfd's real length, while one byte more is refused by the limit itself.
  const Case cases[] = {
      {"an unsealed memfd", unsealed, 4096, "not sealed against shrinking (F_SEAL_SHRINK)"},
      {"a memfd shorter than declared", sealed, 8192, "holds 4096 bytes, not the 8192"},
      {"a memfd longer than declared", sealed, 100, "holds 4096 bytes, not the 100"},
      {"a plain file", plain, 4096, "not a memfd"},
      {"a pipe", pipe_ends[0], 4096, "not a memfd"},
      {"no descriptor", -1, 4096, "no memory descriptor"},
      {"a page of 1 TiB on a small memfd", sealed, qel_driver::MAX_HOST_PAGE_SIZE,
       "not the 1099511627776"},
      {"a page past 1 TiB", sealed, qel_driver::MAX_HOST_PAGE_SIZE + 1,
       "more than the largest host page"},
  };
  // One client sends all the cases in turn, so each refusal must also leave its connection usable
  // for the next.
  RawClient client(served.server.socket());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = client.expose(c.fd, c.declared);
    EXPECT_NE(text.find("host page 3: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
  // The same memfd with its true length is accepted, so the refusals above were due to the
  // declared sizes. It also shows that the seal against shrinking is enough; growing need not be
  // sealed.
  EXPECT_EQ(client.expose(sealed, 4096), "ok");
  for (const int fd : {plain, pipe_ends[0], pipe_ends[1], unsealed, sealed}) ::close(fd);
  // The server still serves.
  EXPECT_TRUE(qel_remote::list_devices(served.server.socket()));
}

TEST(HostileLanes, TheServerRefusesALaneItCannotTrustAndEndsOneThatSpeaksNonsense) {
  Served served;
  // A stream pair has the wrong type for a lane, which needs the message boundaries of sequenced
  // packets.
  int stream[2];
  int packets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, packets), 0);
  const int unsealed = memfd(4096, 0);
  const int sealed = memfd(4096, F_SEAL_SHRINK);
  struct Case {
    const char* what;
    int socket;
    int staging;
    std::uint64_t size;
    const char* text;
  };
  // Wrong sockets come with good staging and wrong staging with a good socket, so the text tells
  // which of the two was refused. The last size, 1 << 40, is 1 TiB against a limit of 1048576
  // bytes.
  const Case cases[] = {
      {"a stream socket", stream[1], sealed, 4096, "not a Unix socket of sequenced packets"},
      {"no socket", -1, sealed, 4096, "not a Unix socket of sequenced packets"},
      {"an unsealed staging memfd", packets[1], unsealed, 4096,
       "lane staging memory: its memfd is not sealed against shrinking"},
      {"staging shorter than declared", packets[1], sealed, 8192,
       "lane staging memory: its memfd holds 4096 bytes, not the 8192"},
      {"staging larger than a lane stages", packets[1], sealed, std::uint64_t{1} << 40,
       "a lane stages 1 to 1048576 bytes"},
  };
  RawClient client(served.server.socket());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = client.open_lane(c.socket, c.staging, c.size);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
  // Both descriptors were already sent in refused cases. The carriers do not own them, so they are
  // still open here and now make up a lane the server accepts.
  ASSERT_EQ(client.open_lane(packets[1], sealed, 4096), "ok");
  // A message that is no whole request ends the lane: the client's end sees it hang up.
  ASSERT_EQ(::send(packets[0], "hello", 5, MSG_NOSIGNAL), 5);
  pollfd wait{.fd = packets[0], .events = POLLIN, .revents = 0};
  // This process still holds packets[1], so the server closing its own copy would not end the
  // pair. The hang-up shows here only if the server shuts the socket down.
  ASSERT_EQ(::poll(&wait, 1, 20000), 1);
  char byte = 0;
  // 0 is the end of the lane. With MSG_DONTWAIT, a wake-up for any other reason gives -1 or data
  // and does not block the test.
  EXPECT_EQ(::recv(packets[0], &byte, 1, MSG_DONTWAIT), 0);
  for (const int fd : {stream[0], stream[1], packets[0], packets[1], unsealed, sealed}) ::close(fd);
  EXPECT_TRUE(qel_remote::list_devices(served.server.socket()));
}

TEST(HostilePages, ATransportPassesOnlyItsOwnMemory) {
  Served served;
  auto device = RemoteDevice::connect(served.server.socket(), 0).value();
  // These bytes come from the ordinary heap, so the transport has no entry for their address and
  // refuses the page before a request is sent.
  Bytes heap(64);
  const qel_driver::HostPageView view{.index = 1, .bytes = heap, .owner = nullptr};
  const auto refused = device->expose_pages({&view, 1}, qel_device_test::later());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("host page 1: not a whole allocation"),
            std::string::npos);
}

/// Writes `bytes` to a fresh connection; whether the server then closes it.
bool server_hangs_up_on(const std::string& socket, const Bytes& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  (void)::write(fd, bytes.data(), bytes.size());
  ::shutdown(fd, SHUT_WR);
  // The shutdown above ends the input but leaves this side able to read. The server thus knows
  // that no more will come, which is what settles a truncated frame or an empty connection.
  pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
  bool closed = false;
  // Whatever the server sends before it closes is read and dropped, and each such read starts a
  // new wait of 10 seconds.
  while (::poll(&wait, 1, 10000) > 0) {
    char buffer[256];
    const auto got = ::read(fd, buffer, sizeof buffer);
    // 0 is an orderly end and -1 an error such as a reset; both count as closed.
    if (got <= 0) {
      closed = true;
      break;
    }
  }
  ::close(fd);
  return closed;
}

TEST(Malformed, TheServerDropsTheConnectionAndServesOn) {
  Served served;
  // A valid frame header: 1 segment of 2 words, then a root pointer to nonsense.
  const Bytes framed_nonsense = {0,    0,    0,    0,    2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5,    6,    7,    8};
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"random bytes", qel_device_test::patterned(4096, 3)},
      {"a truncated frame", Bytes{0, 0, 0, 0, 100, 0, 0, 0, 1, 2}},
      {"a frame of 4 billion segments", Bytes{0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0}},
      {"a frame of a huge segment", Bytes{0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f}},
      {"a well-framed message that is no RPC message", framed_nonsense},
      {"nothing at all", Bytes{}},
  };
  // Each case has a connection of its own, and the listing after it makes another, so a server
  // that died or stopped accepting is reported under the name of the case that caused it.
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(server_hangs_up_on(served.server.socket(), bytes));
    EXPECT_TRUE(qel_remote::list_devices(served.server.socket()));
  }
}

TEST(Startup, ALiveServerIsRefusedAndAStaleSocketReplaced) {
  ScratchDir scratch;
  const auto socket = scratch.path() / "device.sock";
  ServerProcess live(socket, {}, scratch.path() / "live.log");
  ASSERT_TRUE(live.ready());
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  // Without --mode the socket is open to its owner alone. The mask drops the file type bits that
  // stat returns with the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ServerProcess second(socket, {}, scratch.path() / "second.log");
  EXPECT_FALSE(second.ready());
  // The refused server has to end by itself with exit code 1; a death by signal would fail
  // WIFEXITED.
  const int status = second.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_NE(qel_remote_test::read_text(scratch.path() / "second.log")
                .find("a device server listens on " + socket.string() + " already"),
            std::string::npos);
  EXPECT_TRUE(qel_remote::list_devices(socket.string()));  // the live one serves on

  live.stop(SIGKILL);  // leaves its socket behind
  ASSERT_TRUE(std::filesystem::exists(socket));
  // The file is still there but nothing listens on it, so this server takes the path over where
  // the second one gave up. The --mode it is given must show in the permissions below.
  ServerProcess replacement(socket, {"--mode", "0660"}, scratch.path() / "replacement.log");
  ASSERT_TRUE(replacement.ready());
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  // SIGTERM lets the server finish in order, with exit code 0 and its socket file removed, where
  // SIGKILL left the file in place.
  const int stopped = replacement.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(Calls, ManyCallsInARowEachGetTheirAnswer) {
  // Every hand-off between the caller, the connection's thread and the
  // server's device worker must wake its receiver: a lost wake-up hangs a call.
  Served served;
  auto device = RemoteDevice::connect(served.server.socket(), 0).value();
  // The offsets repeat after 64 rounds while the values keep growing: round 130 writes 130 to
  // offset 2, where round 66 had left 66, so an answer that is stale or belongs to another call is
  // noticed.
  for (std::uint32_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(device->write_config(i % 64, i));
    ASSERT_EQ(device->read_config(i % 64).value(), i);
  }
  // Doorbells of a command that moves nothing, rung straight on the transport.
  qel_package::HostExchange exchange;
  exchange.startup_mark = 1;
  exchange.calls.push_back({.name = "empty",
                            .command = 5,
                            .phases = 1,
                            .inputs = {},
                            .outputs = {},
                            .invocations = 1,
                            .input_batch_ends = {},
                            .output_batch_ends = {}});
  ASSERT_TRUE(device->set_programs(exchange));
  auto opened = qel_driver::Device::open(*device).value();
  ASSERT_TRUE(qel_driver::Loader::load(opened, qel_device_test::tiles_application({{0, 100}})));
  auto page = device->allocate_host_memory(64).value();
  const qel_driver::HostPageView view{.index = 0, .bytes = {page.get(), 64}, .owner = page};
  ASSERT_TRUE(device->expose_pages({&view, 1}, qel_device_test::later()));
  ASSERT_TRUE(device->start(1));
  ASSERT_TRUE(device->set_command_location(0, 0));
  // Written once and left alone, so every ring asks for the same empty call.
  page.get()[0] = 5;
  for (int i = 0; i < 300; ++i) {
    // With an hour to go, the timer will not wake a caller whose answer went missing, so it cannot
    // cover up a lost wake-up.
    const auto rung = device->ring_doorbell(Clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(rung) << rung.error().message();
  }
}

TEST(Addresses, ParseTheSocketAndTheDevice) {
  // Without a # the device is 0.
  EXPECT_EQ(qel_remote::parse_address("unix:/tmp/x.sock").value(),
            (qel_remote::DeviceAddress{"/tmp/x.sock", 0}));
  EXPECT_EQ(qel_remote::parse_address("unix:/tmp/x.sock#3").value(),
            (qel_remote::DeviceAddress{"/tmp/x.sock", 3}));
  // In turn: no scheme, nothing after the scheme, a number but no path, a # with no number, a
  // sign, a letter after the digit, and another scheme. The 1a case needs the check that the whole
  // number was used, as its first digit parses well.
  for (const char* bad :
       {"/tmp/x.sock", "unix:", "unix:#1", "unix:/x#", "unix:/x#-1", "unix:/x#1a", "tcp:host:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(qel_remote::parse_address(bad));
  }
}

}  // namespace
