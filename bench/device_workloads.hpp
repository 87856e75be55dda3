// The workloads the device benchmarks share, in process and across the
// socket, so that both time the same packages: 1,000 tiles of 256 KiB, and a
// call moving 1 GiB in 4 KiB slices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <qel_package/records.hpp>

namespace qel_bench {

inline constexpr std::size_t KIB = 1024;
inline constexpr std::size_t MIB = 1024 * KIB;
inline constexpr std::uint32_t TILES = 1000;
inline constexpr std::size_t TILE_BYTES = 256 * KIB;

/// `size` bytes of a fixed pattern.
inline std::vector<std::uint8_t> patterned(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

// 1,000 tiles, each one 256 KiB segment of one shared blob.
inline qel_package::Application tiles_application() {
  qel_package::Application app;
  const std::size_t blob = app.add_blob(patterned(TILE_BYTES));
  for (std::uint32_t tile = 0; tile < TILES; ++tile) {
    app.tiles.push_back({.physical_tile = tile,
                         .entry_point = 0,
                         .command_address = 0,
                         .diagnostic_address = 0,
                         .segments = {{.address = 0,
                                       .memory_size = TILE_BYTES,
                                       .blob = blob,
                                       .blob_offset = 0,
                                       .file_size = TILE_BYTES,
                                       .flags = 0}}});
  }
  return app;
}

// A call of 2,048 input and 2,048 output slices of 4 KiB (8 MiB pages,
// batches of 64 slices) run 64 times: 512 MiB in and 512 MiB out.
inline constexpr std::size_t SLICE = 4 * KIB;
inline constexpr std::size_t SLICES = 2048;
inline constexpr std::uint32_t INVOCATIONS = 64;
inline constexpr std::size_t MOVED = 2 * SLICE * SLICES * INVOCATIONS;
static_assert(MOVED == 1024 * MIB);

inline qel_package::Application call_application() {
  qel_package::Application app;
  const std::size_t blob = app.add_blob(patterned(64));
  app.tiles.push_back({.physical_tile = 0,
                       .entry_point = 0,
                       .command_address = 0,
                       .diagnostic_address = 0,
                       .segments = {{.address = 0,
                                     .memory_size = 64,
                                     .blob = blob,
                                     .blob_offset = 0,
                                     .file_size = 64,
                                     .flags = 0}}});
  auto& exchange = app.host_exchange;
  exchange.startup_mark = 1;
  exchange.command_page = 0;
  exchange.pages = {{0, 64}, {1, SLICE * SLICES}, {2, SLICE * SLICES}};
  exchange.attach_order = {0, 1, 2};
  qel_package::HostCall call{.name = "stream",
                             .command = 5,
                             .phases = 1,
                             .inputs = {},
                             .outputs = {},
                             .invocations = INVOCATIONS,
                             .input_batch_ends = {},
                             .output_batch_ends = {}};
  for (std::uint64_t i = 0; i < SLICES; ++i) {
    call.inputs.push_back({1, i * SLICE, i * SLICE, SLICE});
    call.outputs.push_back({2, i * SLICE, i * SLICE, SLICE});
    if ((i + 1) % 64 == 0) {
      call.input_batch_ends.push_back(static_cast<std::uint32_t>(i + 1));
      call.output_batch_ends.push_back(static_cast<std::uint32_t>(i + 1));
    }
  }
  exchange.calls.push_back(std::move(call));
  app.entry_points.push_back({.name = "main", .command = 1, .external_syncs = 0});
  return app;
}

}  // namespace qel_bench
