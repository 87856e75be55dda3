// The handlers the simulated device offers for a host call's command.

#include <algorithm>
#include <cstring>

#include <qel_simdevice/simulated_device.hpp>

namespace qel_simdevice {

CommandHandler echo_handler(const qel_package::HostCall& call) {
  return [inputs = call.inputs, outputs = call.outputs](CommandContext& context) {
    const std::size_t pairs = std::min(inputs.size(), outputs.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      const auto from = context.slice(inputs[i]);
      const auto to = context.slice(outputs[i]);
      const std::size_t size = std::min(from.size(), to.size());
      // A call that reuses storage may echo a slice onto itself or a neighbour.
      if (size != 0) std::memmove(to.data(), from.data(), size);
    }
  };
}

CommandHandler checksum_handler(const qel_package::HostCall& call) {
  return [inputs = call.inputs, outputs = call.outputs](CommandContext& context) {
    std::uint64_t sum = 0;
    for (const auto& slice : inputs) {
      for (const std::uint8_t byte : context.slice(slice)) sum += byte;
    }
    if (outputs.empty()) return;
    const auto to = context.slice(outputs.front());
    for (std::size_t i = 0; i < to.size() && i < 8; ++i) {
      to[i] = static_cast<std::uint8_t>(sum >> (8 * i));
    }
  };
}

}  // namespace qel_simdevice
