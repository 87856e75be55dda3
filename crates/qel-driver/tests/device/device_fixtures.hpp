// Applications and devices for the tests of device access, loading and
// host sessions on the simulated device.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <qel_driver/transport.hpp>
#include <qel_package/records.hpp>

namespace qel_device_test {

using Bytes = std::vector<std::uint8_t>;

/// Bytes that are never 0, so no image byte passes for padding.
inline Bytes patterned(std::size_t size, std::uint32_t seed = 1) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(1 + (i * 7 + seed * 13) % 251);
  }
  return bytes;
}

/// A deadline for waits that must time out, well under a second away.
inline qel_driver::Deadline soon() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
}
/// A deadline for waits that must not time out.
inline qel_driver::Deadline later() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(20);
}

/// One image per (tile, size): two segments (the first `size - size / 3`
/// bytes from the tile's own blob, a gap of 16 zero bytes, the rest from the
/// same blob), so the image mixes file bytes and zero fill.
inline qel_package::Application tiles_application(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& tiles) {
  qel_package::Application app;
  for (const auto& [tile, size] : tiles) {
    const std::uint32_t first = size - size / 3;
    const std::size_t blob = app.add_blob(patterned(size, tile));
    qel_package::TileImage image{.physical_tile = tile,
                                 .entry_point = 0,
                                 .command_address = 0,
                                 .diagnostic_address = 0,
                                 .segments = {}};
    image.segments.push_back({.address = 0x1000,
                              .memory_size = first,
                              .blob = blob,
                              .blob_offset = 0,
                              .file_size = first,
                              .flags = 0});
    if (size > first) {
      image.segments.push_back({.address = 0x1000 + first + 16,
                                .memory_size = size - first,
                                .blob = blob,
                                .blob_offset = first,
                                .file_size = size - first,
                                .flags = 0});
    }
    app.tiles.push_back(std::move(image));
  }
  return app;
}

/// Pages of the host exchange below.
inline constexpr std::uint32_t COMMAND_PAGE = 1;
inline constexpr std::uint32_t INPUT_PAGE = 2;
inline constexpr std::uint32_t OUTPUT_PAGE = 3;
inline constexpr std::uint32_t SHARED_PAGE = 4;
inline constexpr std::uint32_t STARTUP_MARK = 77;

/// Six 100-byte input slices on the input page (page offsets 128 apart,
/// file offsets in reverse order) and six 100-byte output slices on the
/// output page (256 apart, file offsets in order).
inline qel_package::HostCall streaming_call(std::string name, std::uint32_t command,
                                            std::uint32_t invocations,
                                            std::vector<std::uint32_t> input_ends,
                                            std::vector<std::uint32_t> output_ends) {
  qel_package::HostCall call{.name = std::move(name),
                             .command = command,
                             .phases = 1,
                             .inputs = {},
                             .outputs = {},
                             .invocations = invocations,
                             .input_batch_ends = std::move(input_ends),
                             .output_batch_ends = std::move(output_ends)};
  for (std::uint64_t i = 0; i < 6; ++i) {
    call.inputs.push_back({INPUT_PAGE, i * 128, (5 - i) * 100, 100});
    call.outputs.push_back({OUTPUT_PAGE, i * 256, i * 100, 100});
  }
  return call;
}

/// Four 64-byte slices of the shared page, each both input and output of
/// the call: the call transforms its data in place.
inline qel_package::HostCall in_place_call(std::uint32_t command, std::uint32_t invocations) {
  qel_package::HostCall call{.name = "in_place",
                             .command = command,
                             .phases = 1,
                             .inputs = {},
                             .outputs = {},
                             .invocations = invocations,
                             .input_batch_ends = {},
                             .output_batch_ends = {}};
  for (std::uint64_t i = 0; i < 4; ++i) {
    call.inputs.push_back({SHARED_PAGE, i * 64, i * 64, 64});
    call.outputs.push_back({SHARED_PAGE, i * 64, i * 64, 64});
  }
  return call;
}

/// Two loaded tiles (3 and 7), one configuration write, the four pages
/// above in attach order, the command word at offset 8 of the command page,
/// entry point "main" (command 1) and the calls
///   "parallel" (command 10, 3 invocations, batches [2, 6] and [3, 6]),
///   "legacy"   (command 11, 2 invocations, one slice per batch),
///   "in_place" (command 12, 3 invocations, storage reused).
inline qel_package::Application session_application() {
  auto app = tiles_application({{3, 700}, {7, 1500}});
  app.device_config_writes = {{.offset = 0x40, .value = 5}, {.offset = 0x10, .value = 9}};
  app.host_exchange.startup_mark = STARTUP_MARK;
  app.host_exchange.command_page = COMMAND_PAGE;
  app.host_exchange.command_offset = 8;
  app.host_exchange.pages = {
      {COMMAND_PAGE, 64}, {INPUT_PAGE, 1024}, {OUTPUT_PAGE, 2048}, {SHARED_PAGE, 256}};
  app.host_exchange.attach_order = {COMMAND_PAGE, INPUT_PAGE, OUTPUT_PAGE, SHARED_PAGE};
  app.host_exchange.calls = {streaming_call("parallel", 10, 3, {2, 6}, {3, 6}),
                             streaming_call("legacy", 11, 2, {}, {}), in_place_call(12, 3)};
  app.entry_points = {{.name = "main", .command = 1, .external_syncs = 0}};
  return app;
}

}  // namespace qel_device_test
