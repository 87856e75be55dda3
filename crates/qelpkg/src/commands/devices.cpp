// `devices unix:PATH [--json]`: the devices a device server offers, each with
// its tiles, memory and whether a client holds it.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_remote/remote_device.hpp>

#include "../commands.hpp"
#include "../records_json.hpp"
#include "../text_table.hpp"

namespace qelpkg {
namespace {

// Asks a device server for its devices and prints them as a table or as one JSON document. The
// action parses the address, fetches the list over the socket and fills both forms in a single
// pass over it, then prints the one that was chosen.
struct Options {
  std::string address;
  bool json = false;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("ADDRESS", options->address, "The device server's socket, unix:PATH")
      ->required();
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    const auto address = qel_remote::parse_address(options->address);
    // An address that does not parse is reported as a usage error, while a server that cannot be
    // listed is a refusal that names the socket.
    if (!address) return usage(address.error().message());
    const auto devices = qel_remote::list_devices(address->socket);
    if (!devices) return refuse(fmt::format("{}: {}", address->socket, devices.error().message()));
    Json list = Json::array();
    TextTable table;
    table.add_row({"device", "tiles", "memory", "handler", "state"});
    for (const auto& device : *devices) {
      // owner_pid is given here even for a device that is not busy, so a reader of the JSON must
      // look at busy first; the table shows the pid only for busy devices.
      list.push_back({{"device", device.index},
                      {"tiles", device.tiles},
                      {"memory", device.memory},
                      {"handler", device.handler},
                      {"busy", device.busy},
                      {"owner_pid", device.owner_pid}});
      // The server's address with the device index after '#': socket /tmp/q and index 2 give
      // "unix:/tmp/q#2".
      table.add_row({fmt::format("unix:{}#{}", address->socket, device.index),
                     std::to_string(device.tiles), fmt::format("{} bytes", device.memory),
                     device.handler,
                     device.busy ? fmt::format("busy (pid {})", device.owner_pid) : "free"});
    }
    if (options->json) {
      print_json(context, Json{{"format", 1}, {"socket", address->socket}, {"devices", list}});
    } else {
      context.out << table.render();
    }
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec DEVICES_COMMAND{"devices", "List the devices of a device server", declare};

}  // namespace qelpkg
