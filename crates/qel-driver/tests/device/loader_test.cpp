/*
 * Tests how the loader puts application images and bootloaders into tile memory, with a simulated
 * device in place of hardware. A test builds an application, opens a Device over the simulator,
 * calls Loader::load or Loader::install_bootloader, and then checks the report, the error text, or
 * what the simulator holds. Where a test has to watch or alter the traffic, a Transport derived
 * from Forwarding sits between the Device and the simulator. Packet counts and tile contents
 * belong to the simulator object, so tests that compare them after a successful load start from a
 * fresh one.
 */
#include <qel_driver/loader.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <qel_test_support.hpp>

#include <qel_driver/framing.hpp>
#include <qel_driver/logging.hpp>
#include <qel_simdevice/simulated_device.hpp>

#include "device_fixtures.hpp"

namespace {

using namespace qel_driver;
using namespace qel_device_test;
using qel_simdevice::Faults;
using qel_simdevice::PacketFault;
using qel_simdevice::SimulatedDevice;
using qel_test::HoldsErrorContaining;
using qel_test::HoldsErrorOf;
using qel_test::HoldsValue;

// Every tile's memory is its tile_image from byte 0, zeros after it.
void expect_tiles_hold_their_images(const SimulatedDevice& simulator,
                                    const qel_package::Application& app) {
  // The expected bytes come from the package and the actual ones from the simulator, so the
  // loader's own report plays no part here.
  for (const auto& tile : app.tiles) {
    SCOPED_TRACE("tile " + std::to_string(tile.physical_tile));
    const auto image = app.tile_image(tile.physical_tile);
    ASSERT_THAT(image, HoldsValue());
    const auto memory = simulator.tile_memory(tile.physical_tile);
    // std::equal reads as many bytes of memory as the image has, so a shorter memory must end the
    // helper first. A tile whose stream broke off has empty memory, for instance.
    ASSERT_GE(memory.size(), image->size());
    EXPECT_TRUE(std::equal(image->begin(), image->end(), memory.begin()));
    // A stray write past the end of the image would leave a nonzero byte in this tail.
    EXPECT_TRUE(std::all_of(memory.begin() + static_cast<std::ptrdiff_t>(image->size()),
                            memory.end(), [](std::uint8_t b) { return b == 0; }));
    // Rounds up to whole packets. With payloads of 992 bytes, an image of 992 gives 1983 / 992 = 1
    // and one of 993 gives 1984 / 992 = 2. Equality also rules out packets sent twice.
    EXPECT_EQ(simulator.packets_accepted(tile.physical_tile),
              (image->size() + FRAME_PAYLOAD_SIZE - 1) / FRAME_PAYLOAD_SIZE);
  }
}

// 40 tiles, in no particular order, with images from 1 byte to a few packets.
qel_package::Application many_tiles() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tiles;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // The sizes sit around packet boundaries. The log test below shows a 700-byte tile loading as
    // 716 bytes; with the same 16 added, 976 fills one payload of 992 exactly, 977 spills one byte
    // into a second packet, and 1968 fills two payloads.
    const std::uint32_t sizes[] = {1, 976, 977, 1968, 5000, 123};
    // 17 and 47 share no factor, so the 40 tile numbers are distinct, and they stay below 47,
    // within the 48 tiles of the devices used here. Position 4, for example, is tile 68 % 47 = 21
    // with 5000 bytes.
    tiles.emplace_back((i * 17) % 47, sizes[i % 6]);
  }
  return tiles_application(tiles);
}

// Loads two applications, once with a single load at a time and once with eight, and expects the
// same result from both.
TEST(Loader, EveryTileHoldsItsImage) {
  for (const std::size_t threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    for (const auto& app : {session_application(), many_tiles()}) {
      // A new simulator for each pass, since the packet count checked at the end must come from
      // one load alone.
      SimulatedDevice simulator(48, 8192, threads);
      auto device = Device::open(simulator);
      ASSERT_THAT(device, HoldsValue());
      const auto report = Loader::load(*device, app);
      ASSERT_THAT(report, HoldsValue());
      ASSERT_EQ(report->tiles.size(), app.tiles.size());
      // The report follows the order of the application's tiles, even when parallel loads finish
      // in another order. The size check above keeps the index within both lists.
      for (std::size_t i = 0; i < app.tiles.size(); ++i) {
        EXPECT_EQ(report->tiles[i].tile, app.tiles[i].physical_tile);
        EXPECT_EQ(report->tiles[i].image_bytes, app.tile_image(app.tiles[i].physical_tile)->size());
      }
      expect_tiles_hold_their_images(simulator, app);
    }
  }
}

TEST(Loader, RefusesAnApplicationBeforeSendingAnything) {
  SimulatedDevice simulator(8, 8192);
  auto device = Device::open(simulator);
  ASSERT_THAT(device, HoldsValue());
  // Tile 1 appears twice, so two images would compete for the same memory.
  auto repeated = tiles_application({{1, 100}, {1, 200}});
  EXPECT_THAT(Loader::load(*device, repeated), HoldsErrorOf<DriverError::Package>());
  // The tiles of this device are numbered 0 to 7, so 8 is the first number outside it.
  EXPECT_THAT(Loader::load(*device, tiles_application({{1, 100}, {8, 100}})),
              HoldsErrorContaining("tile image for tile 8 on a device of 8 tiles"));
  // Tile 1 is valid by itself and comes first in both applications. A count of zero therefore
  // shows that the whole application is checked before the first packet goes out.
  EXPECT_EQ(simulator.packets_accepted(1), 0u);
}

TEST(Loader, InjectedPacketFaultsStopTheLoadWithTheirMessage) {
  const PacketFault::Kind kinds[] = {PacketFault::Kind::Drop, PacketFault::Kind::WrongIndex,
                                     PacketFault::Kind::WrongTile, PacketFault::Kind::BadTrailer};
  const auto app = many_tiles();
  // Tile 21, by the arithmetic in many_tiles.
  const std::uint32_t faulty = app.tiles[4].physical_tile;  // a 5000-byte image of 6 packets
  for (const auto kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    SimulatedDevice simulator(48, 8192, 8);
    // Packet 2 is the third of packets 0 to 5, so the stream is broken with good packets both
    // before and after the fault.
    simulator.inject(Faults{.packet = PacketFault{.tile = faulty, .packet = 2, .kind = kind}});
    auto device = Device::open(simulator);
    ASSERT_THAT(device, HoldsValue());
    // Eight loads run side by side, yet the error has to name the faulty tile. The expected text
    // stops before the packet number, which leaves open at which packet the fault is noticed.
    EXPECT_THAT(Loader::load(*device, app),
                HoldsErrorContaining("tile " + std::to_string(faulty) + " packet "));
    // A broken stream must not leave a partly written image behind: the simulator reports no
    // memory at all for this tile.
    EXPECT_TRUE(simulator.tile_memory(faulty).empty());
  }
}

// A transport that hands every operation to a simulated device; the
// transports below change one of them.
class Forwarding : public Transport {
 public:
  explicit Forwarding(SimulatedDevice& device) : device_(device) {}
  std::uint32_t tile_count() const noexcept override { return device_.tile_count(); }
  // Passing on the simulator's number keeps the loader as parallel as the simulator was set up to
  // be, so a derived transport must expect calls from several threads.
  std::size_t parallel_loads() const noexcept override { return device_.parallel_loads(); }
  // The loader's check of image sizes rests on this value, which is why OverstatedMemory overrides
  // it and nothing else.
  std::uint64_t tile_memory_size(std::uint32_t tile) const noexcept override {
    return device_.tile_memory_size(tile);
  }
  std::expected<void, DriverError> reset(Deadline deadline) override {
    return device_.reset(deadline);
  }
  std::expected<void, DriverError> send_packets(std::uint32_t tile,
                                                std::span<const std::uint8_t> packets,
                                                Deadline deadline) override {
    return device_.send_packets(tile, packets, deadline);
  }
  std::expected<bool, DriverError> load_complete(std::uint32_t tile) override {
    return device_.load_complete(tile);
  }
  std::expected<void, DriverError> write_config(std::uint32_t offset,
                                                std::uint32_t value) override {
    return device_.write_config(offset, value);
  }
  std::expected<std::uint32_t, DriverError> read_config(std::uint32_t offset) override {
    return device_.read_config(offset);
  }
  std::expected<std::uint32_t, DriverError> read_status(std::uint32_t tile) override {
    return device_.read_status(tile);
  }
  std::expected<void, DriverError> claim_session() override { return device_.claim_session(); }
  void release_session() noexcept override { device_.release_session(); }
  std::expected<void, DriverError> expose_pages(std::span<const HostPageView> pages,
                                                Deadline deadline) override {
    return device_.expose_pages(pages, deadline);
  }
  std::expected<void, DriverError> set_command_location(std::uint32_t page,
                                                        std::uint64_t offset) override {
    return device_.set_command_location(page, offset);
  }
  std::expected<void, DriverError> start(std::uint32_t command) override {
    return device_.start(command);
  }
  std::expected<void, DriverError> ring_doorbell(Deadline deadline) override {
    return device_.ring_doorbell(deadline);
  }
  std::expected<void, DriverError> wait_mark(std::uint32_t mark, Deadline deadline) override {
    return device_.wait_mark(mark, deadline);
  }

 private:
  // Not owned. The simulator has to outlive this transport, so the tests declare it first and it
  // is destroyed last.
  SimulatedDevice& device_;
};

// A device that claims more tile memory than it has, so that an image too
// large for it passes the loader's check and fails in its load stream.
class OverstatedMemory final : public Forwarding {
 public:
  OverstatedMemory(SimulatedDevice& device, std::uint64_t claimed)
      : Forwarding(device), claimed_(claimed) {}
  // Ignores the tile number: the same size is claimed for every tile, while the simulator
  // underneath keeps enforcing its real one.
  std::uint64_t tile_memory_size(std::uint32_t) const noexcept override { return claimed_; }

 private:
  std::uint64_t claimed_;
};

// A device that keeps a copy of every packet sent to each tile.
class Recording final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  // Copies the packets before passing them on, so packets the device goes on to refuse are
  // recorded too. Calls for one tile are appended in the order they arrive, which the byte
  // comparison below depends on.
  std::expected<void, DriverError> send_packets(std::uint32_t tile,
                                                std::span<const std::uint8_t> packets,
                                                Deadline deadline) override {
    {
      // The lock ends with this block, before the call to the device. Holding it longer would make
      // the sends run one after another and take away the parallelism under test.
      const std::lock_guard lock(mutex_);  // tiles are loaded on several threads
      auto& sent = sent_[tile];
      sent.insert(sent.end(), packets.begin(), packets.end());
    }
    return Forwarding::send_packets(tile, packets, deadline);
  }
  /// What was sent to `tile`, all calls together.
  Bytes sent(std::uint32_t tile) {
    // Returns a copy made under the lock. A tile that was sent nothing gives empty bytes.
    const std::lock_guard lock(mutex_);
    return sent_[tile];
  }

 private:
  // Guards sent_, where a first packet for a tile also inserts a new map entry.
  std::mutex mutex_;
  std::map<std::uint32_t, Bytes> sent_;
};

// Tile i of an application with one tile per layout: per segment its
// address, memory size, blob offset and file size, all from one blob.
qel_package::Application layouts_application() {
  // An image runs from the lowest segment address to the highest end. The gap layout thus spans
  // 1500 + 700 = 2200 bytes, with zeros from 500 to 1499 across the packet boundary at 992. The
  // .bss tail gives 3000 bytes, whose third packet (1984 to 2975) is all zeros. In the layout
  // marked several, a two-byte segment covers bytes 991 and 992, one in each packet. The last
  // layout starts at 0x1000 although that segment is listed second, and spans 4996 bytes.
  const std::vector<std::vector<std::array<std::uint32_t, 4>>> layouts = {
      {{0x100, 992, 0, 992}},                                   // exactly one payload
      {{0x100, 993, 0, 993}},                                   // one byte more
      {{0x100, 500, 0, 500}, {0x100 + 1500, 700, 600, 700}},    // a gap between segments
      {{0x200, 3000, 10, 1200}},                                // a .bss tail
      {{0, 100, 0, 100}, {100, 2000, 0, 0}, {2100, 5, 40, 5}},  // a segment of .bss only
      {{0x40, 991, 0, 991}, {0x40 + 991, 2, 991, 2}, {0x40 + 1023, 1500, 3, 1400}},  // several
      {{0x2000, 900, 0, 900}, {0x1000, 1500, 900, 1000}, {0x1800, 1, 7, 1}},         // out of order
  };
  qel_package::Application app;
  // The segments share this blob at different offsets, so using a wrong blob_offset would show up
  // as wrong bytes.
  const std::size_t blob = app.add_blob(patterned(8192));
  for (std::uint32_t tile = 0; tile < layouts.size(); ++tile) {
    qel_package::TileImage image{.physical_tile = tile,
                                 .entry_point = 0,
                                 .command_address = 0,
                                 .diagnostic_address = 0,
                                 .segments = {}};
    // A memory size above the file size leaves the rest of the segment as zeros, as in the .bss
    // layouts.
    for (const auto& [address, memory, offset, file] : layouts[tile]) {
      image.segments.push_back({.address = address,
                                .memory_size = memory,
                                .blob = blob,
                                .blob_offset = offset,
                                .file_size = file,
                                .flags = 0});
    }
    app.tiles.push_back(std::move(image));
  }
  return app;
}

// The packets are cut from the segments without the image being assembled:
// each tile receives those of frame_tile over its tile_image, byte for byte.
TEST(Loader, SendsThePacketsOfFrameTileOverEachTileImage) {
  const auto app = layouts_application();
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    // One tile per layout, and 16384 bytes hold the largest image of 4996 with room to spare.
    SimulatedDevice simulator(static_cast<std::uint32_t>(app.tiles.size()), 16384, threads);
    // Built anew for each pass because the recording only grows: a second load would be appended
    // to the first.
    Recording recording(simulator);
    auto device = Device::open(recording);
    ASSERT_THAT(device, HoldsValue());
    ASSERT_THAT(Loader::load(*device, app), HoldsValue());
    for (const auto& tile : app.tiles) {
      SCOPED_TRACE("tile " + std::to_string(tile.physical_tile));
      const auto image = app.tile_image(tile.physical_tile);
      ASSERT_THAT(image, HoldsValue());
      // The reference framing works on the assembled image, so it shares the packet format with
      // the loader but not the cutting from segments.
      const auto expected = frame_tile(tile.physical_tile, *image);
      ASSERT_THAT(expected, HoldsValue());
      EXPECT_EQ(recording.sent(tile.physical_tile), *expected);
    }
    expect_tiles_hold_their_images(simulator, app);
  }
  SimulatedDevice simulator(3, 4096, 2);
  Recording recording(simulator);
  auto device = Device::open(recording);
  ASSERT_THAT(device, HoldsValue());
  // 2500 bytes make three packets. Each tile must get them framed under its own number, though the
  // image is the same for all.
  const Bytes bootloader = patterned(2500);
  ASSERT_THAT(Loader::install_bootloader(*device, bootloader), HoldsValue());
  for (std::uint32_t tile = 0; tile < 3; ++tile) {
    EXPECT_EQ(recording.sent(tile), *frame_tile(tile, bootloader)) << tile;
  }
}

// With eight loads at once several of these tiles can fail at nearly the same time. The error must
// belong to the earliest position in the application, not to whichever thread failed first.
TEST(Loader, ReportsTheFirstFailingTileInLoadOrder) {
  // Images of 5000 bytes (at positions 4, 10, 16, ...) do not fit 4096 bytes.
  const auto app = many_tiles();
  for (const std::size_t threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    SimulatedDevice simulator(48, 4096, threads);
    // The claimed 8192 bytes let the large images through the size check, while the simulator
    // refuses what runs past 4096.
    OverstatedMemory overstated(simulator, 8192);
    auto device = Device::open(overstated);
    ASSERT_THAT(device, HoldsValue());
    // Packet 4 starts at 4 * 992 = 3968 and would end at 4960, beyond 4096. Packets 0 to 3 still
    // fit.
    EXPECT_THAT(Loader::load(*device, app),
                HoldsErrorContaining("tile " + std::to_string(app.tiles[4].physical_tile) +
                                     " packet 4: payload at byte 3968 runs past"));
  }
}

// Packets carry no image length: an image larger than the tile, or empty,
// is refused before anything is sent, naming the tile.
TEST(Loader, RefusesAnImageThatDoesNotFitItsTile) {
  struct Case {
    std::string_view name;
    std::uint32_t memory_size;
    std::uint32_t file_size;
    std::string_view message;
  };
  // In the first case the 10 file bytes would fit and only the zero tail does not, so the check
  // must use the memory size. The second exceeds the 101 bytes by one, and the third has a segment
  // but no bytes.
  const Case cases[] = {
      {"zero tail past the memory", 900, 10,
       "tile 2: an image of 900 bytes does not fit its 101 bytes of memory"},
      {"one byte too many", 102, 102,
       "tile 2: an image of 102 bytes does not fit its 101 bytes of memory"},
      {"only an empty segment", 0, 0, "tile 2: its image is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDevice simulator(4, 101);
    auto device = Device::open(simulator);
    ASSERT_THAT(device, HoldsValue());
    // Tile 1 comes first and fits, so its packet count shows whether anything was sent before tile
    // 2 was refused.
    qel_package::Application app = tiles_application({{1, 50}});
    const std::size_t blob = app.add_blob(patterned(c.file_size));
    app.tiles.push_back({.physical_tile = 2,
                         .entry_point = 0,
                         .command_address = 0,
                         .diagnostic_address = 0,
                         .segments = {{.address = 0x100,
                                       .memory_size = c.memory_size,
                                       .blob = blob,
                                       .blob_offset = 0,
                                       .file_size = c.file_size,
                                       .flags = 0}}});
    EXPECT_THAT(Loader::load(*device, app), HoldsErrorContaining(std::string(c.message)));
    EXPECT_EQ(simulator.packets_accepted(1), 0u) << "refused before any packet";
  }
  SimulatedDevice simulator(4, 101);
  auto device = Device::open(simulator);
  ASSERT_THAT(device, HoldsValue());
  // The image is too large for all four tiles alike; the error names the first.
  EXPECT_THAT(Loader::install_bootloader(*device, patterned(102)),
              HoldsErrorContaining("tile 0: an image of 102 bytes does not fit"));
  EXPECT_EQ(simulator.packets_accepted(0), 0u);
}

// A stream whose final packet never arrived is refused by the load, not
// only by `start`.
TEST(Loader, AStreamWithoutItsFinalPacketIsNotLoaded) {
  const auto app = many_tiles();
  const std::uint32_t faulty = app.tiles[4].physical_tile;  // a 5000-byte image of 6 packets
  SimulatedDevice simulator(48, 8192, 4);
  // Packet 5 is the last of packets 0 to 5. No later packet arrives to reveal the gap, as happens
  // when packet 2 is dropped, so the loader has to learn from the device that the stream is
  // incomplete.
  simulator.inject(
      Faults{.packet = PacketFault{.tile = faulty, .packet = 5, .kind = PacketFault::Kind::Drop}});
  auto device = Device::open(simulator);
  ASSERT_THAT(device, HoldsValue());
  EXPECT_THAT(Loader::load(*device, app),
              HoldsErrorContaining("tile " + std::to_string(faulty) +
                                   ": the device did not complete its load stream of 6 packets"));
}

TEST(Loader, InstallsABootloaderOnEveryTile) {
  SimulatedDevice simulator(16, 4096, 4);
  auto device = Device::open(simulator);
  ASSERT_THAT(device, HoldsValue());
  const Bytes image = patterned(2500);
  const auto report = Loader::install_bootloader(*device, image);
  ASSERT_THAT(report, HoldsValue());
  EXPECT_EQ(report->tiles.size(), 16u);
  // 2500 bytes fill two payloads of 992 and leave 516 for a third, which makes 48 packets over 16
  // tiles.
  EXPECT_EQ(report->packets(), 16u * 3);
  for (std::uint32_t tile = 0; tile < 16; ++tile) {
    const auto memory = simulator.tile_memory(tile);
    ASSERT_GE(memory.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin())) << tile;
  }
  // An empty bootloader is refused as invalid input rather than reported as a load of zero
  // packets.
  EXPECT_THAT(Loader::install_bootloader(*device, {}), HoldsErrorOf<DriverError::Invalid>());
}

TEST(Loader, LogsEachTileToTheDriverLogger) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto logger = std::make_shared<spdlog::logger>(std::string(LOGGER_NAME), sink);
  // spdlog loggers start at level info, which would drop debug messages.
  logger->set_level(spdlog::level::debug);
  // Prints the bare message without time or level, so the lines can be compared exactly.
  logger->set_pattern("%v");
  // Must come before Device::open, whose message is the first one expected.
  spdlog::register_logger(logger);
  SimulatedDevice simulator(8, 4096, 1);
  auto device = Device::open(simulator);
  ASSERT_THAT(device, HoldsValue());
  ASSERT_THAT(Loader::load(*device, tiles_application({{3, 700}})), HoldsValue());
  // Frees the name in spdlog's global registry, which refuses a second logger of the same name.
  // The sink is held here as well and can still be read.
  spdlog::drop(std::string(LOGGER_NAME));
  EXPECT_THAT(sink->last_formatted(),
              testing::ElementsAre("device opened: 8 tiles, 1 parallel loads\n",
                                   "tile 3 loaded: 716 bytes in 1 packets\n",
                                   "application loaded: 1 tiles, 1 packets\n"));
}

}  // namespace
