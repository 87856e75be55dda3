/*
 * Drives a simulated device through its public calls and checks results, error texts, tile memory
 * and cycle counts. Images are framed into load packets, sent to a tile, and read back through the
 * device's inspection methods. Tests of commands also expose a host page, start the tiles, write a
 * command number into the page and ring the doorbell. That order matters: a start needs a loaded
 * tile, and a command location needs an exposed page. Faults are injected to reach refusals and
 * timeouts that well-formed input would not produce.
 */
#include <qel_simdevice/simulated_device.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel_test_support.hpp>

#include <qel_driver/framing.hpp>
#include <qel_driver/tile_exception.hpp>

namespace {

using namespace qel_simdevice;
using qel_driver::DriverError;
using qel_driver::FRAME_SIZE;
using qel_test::HoldsErrorContaining;
using qel_test::HoldsErrorOf;
using qel_test::HoldsValue;
using Bytes = std::vector<std::uint8_t>;

// Image bytes that are never 0, so no image byte passes for padding.
Bytes patterned(std::size_t size, std::uint8_t seed = 1) {
  Bytes bytes(size);
  // The remainder is 0 to 250, so the bytes are 1 to 251. With seed 1 the image begins 2, 9, 16.
  // Another seed shifts the pattern, which lets a test tell two images apart.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(1 + (i * 7 + seed) % 251);
  return bytes;
}

Bytes packets_of(std::uint32_t tile, const Bytes& image) {
  auto packets = qel_driver::frame_tile(tile, image);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return one.
  EXPECT_TRUE(packets.has_value());
  return packets ? *packets : Bytes{};
}

// The memory holds `image` from byte 0 and zeros after it.
void expect_memory_holds(const SimulatedDevice& device, std::uint32_t tile, const Bytes& image) {
  const auto memory = device.tile_memory(tile);
  // Must stop the helper on failure: the comparisons below would otherwise read past the end of
  // the memory. It leaves only this helper, and the calling test goes on.
  ASSERT_GE(memory.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
  EXPECT_TRUE(std::all_of(memory.begin() + static_cast<std::ptrdiff_t>(image.size()), memory.end(),
                          [](std::uint8_t b) { return b == 0; }));
}

// For waits that are meant to run out, or whose outcome should already be there. Each expected
// timeout costs a test these 50 milliseconds.
qel_driver::Deadline soon() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
}
// For calls that should succeed: long enough for a slow machine, yet a hang still ends as a
// failure.
qel_driver::Deadline later() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

// Tries each limit just outside its range, at 0 and at the maximum plus one, then a shape within
// both.
TEST(SimulatedDevice, CreateRefusesShapesOutsideItsLimits) {
  EXPECT_THAT(SimulatedDevice::create(0, 1024), HoldsErrorContaining("1 to 65536 tiles, not 0"));
  EXPECT_THAT(SimulatedDevice::create(MAX_TILES + 1, 1024), HoldsErrorOf<DriverError::Invalid>());
  EXPECT_THAT(SimulatedDevice::create(4, 0), HoldsErrorContaining("bytes of memory, not 0"));
  EXPECT_THAT(SimulatedDevice::create(4, MAX_TILE_MEMORY + 1),
              HoldsErrorOf<DriverError::Invalid>());
  auto device = SimulatedDevice::create(4, 1024, 3);
  ASSERT_THAT(device, HoldsValue());
  EXPECT_EQ((*device)->tile_count(), 4u);
  EXPECT_EQ((*device)->parallel_loads(), 3u);
}

TEST(SimulatedDevice, AcceptedPacketsLandInTileMemory) {
  SimulatedDevice device(4, 8192);
  const Bytes image = patterned(3000);
  // A packet carries 992 payload bytes, so 3000 bytes take 4 packets: three full ones reach byte
  // 2976 and the last holds 24 image bytes and padding.
  const Bytes packets = packets_of(2, image);
  // One call, then the same stream again packet by packet: a stream may be split.
  ASSERT_THAT(device.send_packets(2, packets, later()), HoldsValue());
  expect_memory_holds(device, 2, image);
  EXPECT_EQ(device.packets_accepted(2), 4u);
  const Bytes second = patterned(2000, 9);
  // 2000 bytes take 3 packets, the last with 16 image bytes from byte 1984. The index starts at 0
  // again because the final packet of the first image ended its stream.
  const Bytes second_packets = packets_of(2, second);
  for (std::size_t at = 0; at < second_packets.size(); at += FRAME_SIZE) {
    ASSERT_THAT(device.send_packets(2, std::span(second_packets).subspan(at, FRAME_SIZE), later()),
                HoldsValue());
  }
  // The later image overwrites the front; its last packet's padding zeroes up to byte 2976.
  Bytes expected = image;
  std::copy(second.begin(), second.end(), expected.begin());
  // Bytes 2976 to 2999 keep the first image, since the shorter one has no fourth packet to
  // overwrite them.
  std::fill(expected.begin() + 2000, expected.begin() + 2976, 0);
  expect_memory_holds(device, 2, expected);
  EXPECT_TRUE(device.tile_memory(1).empty()) << "a tile without payload has no memory yet";
}

struct FaultCase {
  std::string_view name;
  PacketFault::Kind kind;
  // The position at which the packet arrives in its stream, counted from 0.
  std::uint64_t packet;
  std::string_view message;
};

// Each case corrupts one packet of a four-packet stream. The drop is the odd one: packet 1
// vanishes silently, and the refusal names packet 2, whose index no longer matches the one
// accepted so far.
TEST(SimulatedDevice, InjectedPacketFaultsAreRefusedNamingThePacket) {
  // clang-format off
  const FaultCase cases[] = {
      {"dropped packet", PacketFault::Kind::Drop, 1, "tile 2 packet 2: index 2 out of order, expected 1"},
      {"wrong index", PacketFault::Kind::WrongIndex, 0, "tile 2 packet 0: index 1 out of order, expected 0"},
      {"wrong tile", PacketFault::Kind::WrongTile, 2, "tile 2 packet 2: addressed to tile 3"},
      {"bad trailer", PacketFault::Kind::BadTrailer, 3, "tile 2 packet 3: trailer byte at 1013 is 0x00, not 0xff"},
  };
  // clang-format on
  const Bytes image = patterned(3000);
  const Bytes packets = packets_of(2, image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, so that memory and counters start empty and no fault carries
    // over.
    SimulatedDevice device(4, 8192);
    device.inject(Faults{.packet = PacketFault{.tile = 2, .packet = c.packet, .kind = c.kind}});
    ASSERT_THAT(device.send_packets(1, packets_of(1, image), later()), HoldsValue())
        << "other tiles unaffected";
    const auto refused = device.send_packets(2, packets, later());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DriverError::invalid(std::string(c.message)));
    // In the later cases good packets came before the bad one in the same call. They must not land
    // either, since payloads are written only after the whole call has passed.
    EXPECT_TRUE(device.tile_memory(2).empty()) << "a refused call writes nothing";
    EXPECT_EQ(device.packets_accepted(2), 0u);
    // The stream starts over: the same packets without the fault load.
    device.inject(Faults{});
    ASSERT_THAT(device.send_packets(2, packets, later()), HoldsValue());
    expect_memory_holds(device, 2, image);
  }
}

// A dropped packet is not an error to the sender, so the send succeeds. 1500 bytes make 2 packets;
// both arrive, but the final one is discarded, so the stream stays open and start() reports it.
TEST(SimulatedDevice, DroppedFinalPacketLeavesAStreamThatCannotStart) {
  SimulatedDevice device(2, 4096);
  device.inject(
      Faults{.packet = PacketFault{.tile = 0, .packet = 1, .kind = PacketFault::Kind::Drop}});
  ASSERT_THAT(device.send_packets(0, packets_of(0, patterned(1500)), later()), HoldsValue());
  EXPECT_THAT(device.start(0),
              HoldsErrorContaining(
                  "tile 0: load stream stopped after 2 packets, without its final packet"));
}

TEST(SimulatedDevice, RefusesMalformedPackets) {
  SimulatedDevice device(2, 4096);
  Bytes packets = packets_of(1, patterned(2000));
  EXPECT_THAT(device.send_packets(2, packets, later()),
              HoldsErrorContaining("no tile 2 on a device of 2 tiles"));
  // A length that is no multiple of the packet size is refused before any packet is read, so the
  // message names the tile but no packet.
  EXPECT_THAT(
      device.send_packets(1, std::span(packets).first(1000), later()),
      HoldsErrorContaining("tile 1: 1000 bytes of load packets are not whole 1024-byte packets"));
  Bytes flags = packets;
  // Byte 8 of a packet begins its flags word. Packet 1 of 3 is not the final one, so the word was
  // 0 and becomes 1.
  flags[FRAME_SIZE + 8] = 1;
  EXPECT_THAT(device.send_packets(1, flags, later()),
              HoldsErrorContaining("tile 1 packet 1: unknown flags 0x00000001"));
  Bytes reserved = packets;
  // The reserved word starts at byte 12 and is little-endian, so a 2 in its second byte reads as
  // 0x200.
  reserved[13] = 2;
  EXPECT_THAT(device.send_packets(1, reserved, later()),
              HoldsErrorContaining("tile 1 packet 0: reserved word 0x00000200 is not 0"));
  // Packet 0 of the `flags` bytes was valid, yet nothing landed, because its call was refused as a
  // whole.
  EXPECT_TRUE(device.tile_memory(1).empty());
}

TEST(SimulatedDevice, PayloadMustFitTheTileMemory) {
  // 4096 bytes end inside packet 4, whose padding may fall past the memory.
  SimulatedDevice device(1, 4096);
  // Packet 4 starts at byte 3968 and has 128 image bytes left. The other 864 bytes of its payload
  // are zeros beyond the memory, which the device cuts off.
  const Bytes fits = patterned(4096);
  ASSERT_THAT(device.send_packets(0, packets_of(0, fits), later()), HoldsValue());
  expect_memory_holds(device, 0, fits);
  // One more image byte falls at 4096, where only zeros are accepted. This depends on patterned()
  // never producing a 0.
  EXPECT_THAT(device.send_packets(0, packets_of(0, patterned(4097)), later()),
              HoldsErrorContaining(
                  "tile 0 packet 4: payload at byte 3968 runs past the tile's 4096 bytes"));
  // The memory holds exactly one payload. The second packet would start at byte 992, the end of
  // the memory, so it is refused whatever its bytes are.
  SimulatedDevice small(1, 992);
  EXPECT_THAT(
      small.send_packets(0, packets_of(0, patterned(993)), later()),
      HoldsErrorContaining("tile 0 packet 1: payload at byte 992 lies past the tile's 992 bytes"));
  expect_memory_holds(device, 0, fits);
}

// A started device with one exposed page whose first word is the command location.
struct Served {
  SimulatedDevice device{4, 4096};
  // The device works on this buffer directly: ring() writes the command into it and handlers read
  // and write it. It must not be resized while it is exposed.
  Bytes page = Bytes(64, 0);

  // Only tiles 1 and 3 are loaded, so the first running tile is 1 and not 0, which the status
  // tests rely on. The page carries index 5, showing that pages are found by index and not by
  // position.
  Served() {
    EXPECT_THAT(device.send_packets(1, packets_of(1, patterned(100)), later()), HoldsValue());
    EXPECT_THAT(device.send_packets(3, packets_of(3, patterned(100)), later()), HoldsValue());
    const qel_driver::HostPageView view{.index = 5, .bytes = page};
    EXPECT_THAT(device.expose_pages({&view, 1}, later()), HoldsValue());
    EXPECT_THAT(device.start(0), HoldsValue());
    EXPECT_THAT(device.set_command_location(5, 0), HoldsValue());
  }
  // The command has to be in the page before the doorbell rings, since the device reads its number
  // from there.
  std::expected<void, DriverError> ring(std::uint32_t command, qel_driver::Deadline deadline) {
    std::memcpy(page.data(), &command, 4);  // little-endian host
    return device.ring_doorbell(deadline);
  }
};

TEST(SimulatedDevice, DoorbellsRunTheHandlerOfTheirCommand) {
  Served served;
  served.device.set_handler(7, [](CommandContext& context) {
    // The handler's writes go to the test's own page, so they can be checked without copying
    // anything back.
    const auto bytes = context.page(5);
    bytes[8] = static_cast<std::uint8_t>(context.command());
    context.reach_mark(99);
  });
  ASSERT_THAT(served.ring(7, later()), HoldsValue());
  EXPECT_EQ(served.page[8], 7);
  // The short deadline is enough because the handler reached the mark before the doorbell call
  // returned.
  EXPECT_THAT(served.device.wait_mark(99, soon()), HoldsValue());
  EXPECT_EQ(served.device.doorbells_served(), 1u);
  EXPECT_THAT(served.device.read_status(1), HoldsValue(0u));
}

TEST(SimulatedDevice, UnhandledOrFailingCommandsRaiseAStatusOnTheFirstRunningTile) {
  Served served;
  served.device.set_handler(8, [](CommandContext&) { throw std::runtime_error("handler bug"); });
  // Command 3 has no handler and command 8 has one that throws. Both end in the same status.
  for (const std::uint32_t command : {3u, 8u}) {
    SCOPED_TRACE(command);
    // The doorbell itself succeeds; the failure of the command shows only in the tile's status.
    ASSERT_THAT(served.ring(command, later()), HoldsValue());
    const auto status = served.device.read_status(1);
    ASSERT_THAT(status, HoldsValue(UNHANDLED_COMMAND_STATUS));
    EXPECT_EQ(qel_driver::TileException::from_status(*status),
              qel_driver::TileException::InvalidInstruction);
    // Cleared so that the next command has to raise the status itself instead of passing on the
    // old one.
    served.device.raise_status(1, 0);
  }
  // Tile 0 was never loaded, so it is not the tile that gets the status.
  EXPECT_THAT(served.device.read_status(0), HoldsValue(0u));
}

TEST(SimulatedDevice, StalledCommandTimesOutAndHoldsTheQueueUntilReset) {
  Served served;
  // Command 1 has a working handler, so when it times out below, the stalled command ahead of it
  // is the cause.
  served.device.set_handler(1, [](CommandContext&) {});
  served.device.inject(Faults{.stall_command = 2});
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THAT(served.ring(2, soon()), HoldsErrorContaining("command 2 not served by the deadline"));
  EXPECT_THAT(served.ring(1, soon()), HoldsErrorOf<DriverError::Timeout>())
      << "queued behind the stall";
  // The deadline ends the wait: a call that waited for the stalled command
  // would never return (the bound is far above the deadline, so a loaded
  // machine or a sanitizer does not fail it).
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  // The reset succeeds although a command is stalled, and it also undoes the start. The next
  // doorbell is therefore refused outright and does not run into its deadline.
  ASSERT_THAT(served.device.reset(later()), HoldsValue());
  EXPECT_THAT(served.ring(1, soon()), HoldsErrorContaining("before the tiles were started"));
}

TEST(SimulatedDevice, MarksAndStuckStatusFaults) {
  SimulatedDevice device(3, 1024);
  device.set_startup_mark(41);
  // Two faults at once: tile 2 reports status 0x85 throughout, and the startup mark is withheld
  // although the tiles start.
  device.inject(Faults{.stuck_status = std::pair{2u, 0x85u}, .never_reach_marks = true});
  ASSERT_THAT(device.send_packets(0, packets_of(0, patterned(10)), later()), HoldsValue());
  ASSERT_THAT(device.start(0), HoldsValue());
  EXPECT_THAT(device.wait_mark(41, soon()),
              HoldsErrorContaining("mark 41 not reached by the deadline"));
  ASSERT_THAT(device.reset(later()), HoldsValue());
  EXPECT_THAT(device.read_status(2), HoldsValue(0x85u)) << "a stuck status survives the reset";
  // Empty faults lift both. The image must be sent again because the reset dropped tile memory.
  device.inject(Faults{});
  ASSERT_THAT(device.send_packets(0, packets_of(0, patterned(10)), later()), HoldsValue());
  ASSERT_THAT(device.start(0), HoldsValue());
  // The startup mark was set once, before the reset, and the second start still reaches it.
  EXPECT_THAT(device.wait_mark(41, soon()), HoldsValue());
}

TEST(SimulatedDevice, StartNeedsALoadedTile) {
  SimulatedDevice device(2, 1024);
  EXPECT_THAT(device.start(0), HoldsErrorContaining("no tile holds a loaded program"));
  const Bytes page(8);
  // No page has been exposed, so there is nowhere a command word could be.
  EXPECT_THAT(device.set_command_location(0, 0), HoldsErrorContaining("holds no command word"));
}

// Two writes to one offset: a read returns the later value, while the log keeps both. An offset
// never written reads as 0, and a reset clears values and log alike.
TEST(SimulatedDevice, ConfigurationSpaceKeepsWritesUntilReset) {
  SimulatedDevice device(1, 1024);
  ASSERT_THAT(device.write_config(0x10, 7), HoldsValue());
  ASSERT_THAT(device.write_config(0x10, 9), HoldsValue());
  EXPECT_THAT(device.read_config(0x10), HoldsValue(9u));
  EXPECT_THAT(device.read_config(0x14), HoldsValue(0u));
  EXPECT_EQ(device.config_writes().size(), 2u);
  ASSERT_THAT(device.reset(later()), HoldsValue());
  EXPECT_THAT(device.read_config(0x10), HoldsValue(0u));
  EXPECT_TRUE(device.config_writes().empty());
}

TEST(SimulatedDevice, EchoHandlerCopiesSliceForSlice) {
  Served served;
  // The second input slice has 8 bytes and its output 4, so only bytes 20 to 23 are copied. The
  // slices lie from byte 16 on, clear of the command word at the start of the page.
  qel_package::HostCall call{.name = "echo",
                             .command = 4,
                             .phases = 0,
                             .inputs = {{5, 16, 0, 4}, {5, 20, 4, 8}},
                             .outputs = {{5, 40, 0, 4}, {5, 48, 4, 4}},
                             .invocations = 1,
                             .input_batch_ends = {},
                             .output_batch_ends = {}};
  served.device.set_handler(4, echo_handler(call));
  for (std::size_t i = 16; i < 28; ++i) served.page[i] = static_cast<std::uint8_t>(i);
  ASSERT_THAT(served.ring(4, later()), HoldsValue());
  EXPECT_EQ(Bytes(served.page.begin() + 40, served.page.begin() + 44), (Bytes{16, 17, 18, 19}));
  EXPECT_EQ(Bytes(served.page.begin() + 48, served.page.begin() + 52), (Bytes{20, 21, 22, 23}));
}

TEST(SimulatedDevice, CyclesFollowTheCostModelUntilReset) {
  // Four tiles load at once, packet by packet on threads of their own; tile 2 stays empty.
  SimulatedDevice device(5, 8192);
  const std::size_t image_sizes[] = {100, 2500, 0, 7000, 1500};  // 1, 3, -, 8 and 2 packets
  {
    // In a scope of its own: leaving it joins the threads, so every load is finished before the
    // tiles start.
    std::vector<std::jthread> loaders;
    for (std::uint32_t t = 0; t < 5; ++t) {
      if (image_sizes[t] == 0) continue;
      // Each thread owns its packets. They are framed here on the test's thread before the new one
      // starts.
      loaders.emplace_back([&device, t, packets = packets_of(t, patterned(image_sizes[t]))] {
        for (std::size_t at = 0; at < packets.size(); at += FRAME_SIZE) {
          EXPECT_THAT(device.send_packets(t, std::span(packets).subspan(at, FRAME_SIZE), later()),
                      HoldsValue());
        }
      });
    }
  }
  Bytes page(64, 0);
  const qel_driver::HostPageView view{.index = 5, .bytes = page};
  ASSERT_THAT(device.expose_pages({&view, 1}, later()), HoldsValue());
  ASSERT_THAT(device.start(0), HoldsValue());
  ASSERT_THAT(device.set_command_location(5, 0), HoldsValue());
  const qel_package::HostCall call{.name = "echo",
                                   .command = 4,
                                   .phases = 0,
                                   .inputs = {{5, 16, 0, 4}, {5, 20, 4, 8}},
                                   .outputs = {{5, 40, 0, 4}, {5, 48, 4, 4}},
                                   .invocations = 1,
                                   .input_batch_ends = {},
                                   .output_batch_ends = {}};
  device.set_handler(4, echo_handler(call));  // reaches 4 + 8 + 4 + 4 bytes
  device.set_handler(6, [](CommandContext& context) {
    (void)context.page(5);                                     // 64 bytes
    (void)context.slice(qel_package::HostSlice{5, 60, 0, 8});  // outside: nothing
  });
  // Command 4 reaches 20 bytes, command 6 reaches 64, and command 3 none.
  for (const std::uint32_t command : {4u, 6u, 3u}) {  // 3 has no handler: a doorbell all the same
    std::memcpy(page.data(), &command, 4);
    ASSERT_THAT(device.ring_doorbell(later()), HoldsValue());
  }

  const auto counts = device.cycle_counts();
  EXPECT_EQ(counts.clock_hz, CLOCK_HZ);
  ASSERT_EQ(counts.tiles.size(), 5u);
  const std::uint64_t packets[] = {1, 3, 0, 8, 2};
  for (std::uint32_t t = 0; t < 5; ++t) {
    SCOPED_TRACE(t);
    const auto& tile = counts.tiles[t];
    EXPECT_EQ(tile.tile, t);
    const std::uint64_t load = packets[t] * FRAME_SIZE / LOAD_BYTES_PER_CYCLE;
    // Each running tile is charged for each doorbell, while tile 2, which is empty and not
    // running, is charged for none.
    const std::uint64_t doorbells = packets[t] == 0 ? 0 : 3 * DOORBELL_CYCLES;
    // Host bytes are charged to one tile only: 20 for the echo and 64 for the page, 84 in all. The
    // slice that runs outside the page adds nothing.
    const std::uint64_t host =
        t == 0 ? (20 + 64) * HOST_CYCLES_PER_BYTE : 0;  // the first running tile
    // The order is that of the Step values: load, doorbell, host transfer.
    EXPECT_EQ(tile.cycles, (std::array<std::uint64_t, STEP_COUNT>{load, doorbells, host}));
    EXPECT_EQ(tile.of_kind(StepKind::Exchange), load + host);
    EXPECT_EQ(tile.of_kind(StepKind::Synchronization), doorbells);
    // No step of the model counts as compute, so this kind stays at 0.
    EXPECT_EQ(tile.of_kind(StepKind::Compute), 0u);
  }
  EXPECT_EQ(counts.tiles[0].cycles[0], 32u) << "a 1024-byte packet at 32 bytes per cycle";

  // Tile 2 loads and the tiles start again: the doorbells before stay with the tiles that ran.
  ASSERT_THAT(device.send_packets(2, packets_of(2, patterned(10)), later()), HoldsValue());
  // A second start keeps the counts, the exposed page and the command location, so the doorbell
  // can ring without further set-up.
  ASSERT_THAT(device.start(0), HoldsValue());
  ASSERT_THAT(device.ring_doorbell(later()), HoldsValue());  // command 3 again
  const auto again = device.cycle_counts();
  for (std::uint32_t t = 0; t < 5; ++t) {
    // Index 1 is the doorbell step. Tile 2 ran for the last doorbell only, the others for all 4.
    EXPECT_EQ(again.tiles[t].cycles[1], (t == 2 ? 1 : 4) * DOORBELL_CYCLES) << "tile " << t;
  }
  EXPECT_EQ(again.tiles[2].cycles[0], 32u);

  // A reset clears the cycles of each step, those derived from accepted packets as well as those
  // the server adds.
  ASSERT_THAT(device.reset(later()), HoldsValue());
  for (const auto& tile : device.cycle_counts().tiles) {
    EXPECT_EQ(tile.cycles, (std::array<std::uint64_t, STEP_COUNT>{})) << "tile " << tile.tile;
  }
}

}  // namespace
