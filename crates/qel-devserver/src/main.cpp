// qel-simdevd: simulated devices served on a Unix socket until SIGTERM or
// SIGINT. See docs/device-model.md, "Across a process boundary".

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <cstdio>
#include <cstdlib>
#include <qel_devserver/server.hpp>
#include <string>

namespace {

void log_line(std::string_view line) {
  fmt::print(stderr, "qel-simdevd: {}\n", line);
  std::fflush(stderr);
}

// Returns the process's exit code: what CLI11 gives for a parse error or help, 2 for a bad mode or
// group, 1 when the devices or the socket cannot be set up, 0 after a stop.
int run(int argc, char** argv) {
  CLI::App app{"Serves simulated qel21 devices on a Unix socket until SIGTERM or SIGINT"};
  std::string path;
  qel_devserver::ServerConfig config;
  std::string handler = "echo";
  std::string mode_text = "0600";
  std::string group_name;
  app.add_option("--socket", path, "Path of the Unix socket to listen on")->required();
  app.add_option("--devices", config.devices, "Number of devices")->check(CLI::Range(1u, 1024u));
  app.add_option("--tiles", config.tiles, "Tiles of each device")->check(CLI::Range(1u, 65536u));
  app.add_option("--memory", config.memory, "Bytes of memory of each tile")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
  app.add_option("--handler", handler, "What the tiles do on a declared call's doorbell")
      ->check(CLI::IsMember({"echo", "checksum", "none"}));
  app.add_option("--mode", mode_text, "Permission bits of the socket, in octal (default 0600)");
  app.add_option("--group", group_name,
                 "Group that owns the socket (with --mode 0660, its members)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
  // The option check has already limited the text to three words, so what falls through here is
  // "echo".
  config.handler = handler == "checksum" ? qel_devserver::HandlerKind::Checksum
                   : handler == "none"   ? qel_devserver::HandlerKind::None
                                         : qel_devserver::HandlerKind::Echo;
  qel_devserver::ListenOptions listen{.path = path};
  char* end = nullptr;
  const unsigned long mode = std::strtoul(mode_text.c_str(), &end, 8);
  // strtoul stops at the first character that is no octal digit: "0660" is read whole, while
  // "0680" leaves `end` on the 8 and is refused. An empty text also leaves `end` on its
  // terminator, hence the test of its own.
  if (mode_text.empty() || *end != '\0' || mode > 0777) {
    log_line(fmt::format("--mode {}: not permission bits in octal (0 to 0777)", mode_text));
    return 2;
  }
  listen.mode = static_cast<mode_t>(mode);
  if (!group_name.empty()) {
    const struct group* entry = ::getgrnam(group_name.c_str());
    if (entry == nullptr) {
      log_line(fmt::format("--group {}: no such group", group_name));
      return 2;
    }
    listen.group = entry->gr_gid;
  }

  // KJ requires a signal to be captured before onSignal waits for it below.
  kj::UnixEventPort::captureSignal(SIGTERM);
  kj::UnixEventPort::captureSignal(SIGINT);
  ::signal(SIGPIPE, SIG_IGN);
  auto io = kj::setupAsyncIo();

  // The devices are built before the socket exists, so no client can connect to a server that has
  // none to offer.
  auto server = qel_devserver::DeviceServer::create(io, config, log_line);
  if (!server) {
    log_line(server.error().message());
    return 1;
  }
  const auto fd = qel_devserver::listen_unix(listen);
  if (!fd) {
    log_line(fd.error().message());
    return 1;
  }
  // Declared outside the block because the signal's continuation writes it and the last log line
  // reads it.
  int signal_number = 0;
  {
    auto serving = qel_devserver::accept_clients(io, *fd, **server, log_line);
    auto stop = io.unixEventPort.onSignal(SIGTERM)
                    .exclusiveJoin(io.unixEventPort.onSignal(SIGINT))
                    .then([&](siginfo_t info) { signal_number = info.si_signo; });
    fmt::print("qel-simdevd: serving {} device{} of {} tiles of {} bytes on {} (pid {})\n",
               config.devices, config.devices == 1 ? "" : "s", config.tiles, config.memory, path,
               ::getpid());
    // Standard output is buffered when it is a pipe; the flush lets a waiting parent process see
    // at once that the server is ready.
    std::fflush(stdout);
    stop.exclusiveJoin(serving.then([] {})).wait(io.waitScope);
  }  // every client connection ends here
  // Resets the unique_ptr inside the expected, which destroys the server. It comes after the block
  // because connections point into the server's state, and before `io` goes because its inbox
  // watches that event port.
  server->reset();
  ::close(*fd);
  ::unlink(path.c_str());
  log_line(fmt::format("stopped on signal {}, socket removed", signal_number));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const kj::Exception& exception) {
    // Caught ahead of std::exception so that KJ's own description is what gets logged.
    log_line(exception.getDescription().cStr());
  } catch (const std::exception& exception) {
    log_line(exception.what());
  }
  return 1;
}
