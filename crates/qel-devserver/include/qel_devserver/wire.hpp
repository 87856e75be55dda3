// What both ends of the device server's socket share: the limits of one
// connection and the mapping between driver errors and the wire's Outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>

#include <capnp/message.h>
#include <qel_devserver/schema/device.capnp.h>
#include <qel_driver/error.hpp>
#include <qel_driver/transport.hpp>

namespace qel_devwire {

/// Most descriptors one message may carry: the pages of one `exposePages`.
inline constexpr unsigned MAX_FDS_PER_MESSAGE = 1024;
/// Most load-packet bytes one `sendPackets` carries; a client splits longer
/// streams (a stream may span calls), so that no message nears the reader's limit.
inline constexpr std::size_t MAX_PACKET_BYTES_PER_CALL = std::size_t{1} << 20;
/// The longest wait the server grants one request, whatever the client asks:
/// a device of a client that left is freed after at most this long.
inline constexpr std::chrono::nanoseconds MAX_SERVER_WAIT = qel_driver::DEFAULT_DEVICE_TIMEOUT;

/// Lanes: beside the RPC connection, a client may open up to MAX_LANES
/// SOCK_SEQPACKET sockets to its device, each with a staging memfd of
/// LANE_STAGING_BYTES. A lane carries the operations that must be fast (a
/// doorbell, load packets, the load check) as one fixed-size request and one
/// reply, answered by a thread of the server's own for that lane; its load
/// packets lie in the staging memory, so they cross without a copy through
/// the socket. Each lane serves one request at a time; several lanes load
/// different tiles at once.
inline constexpr unsigned MAX_LANES = 32;
/// Bytes of one lane's staging memory: the most packet bytes one request loads.
inline constexpr std::size_t LANE_STAGING_BYTES = MAX_PACKET_BYTES_PER_CALL;

/// What a lane request asks for.
enum class LaneOp : std::uint32_t { Doorbell = 1, SendPackets = 2, LoadComplete = 3 };

/// One lane request, as it travels (host byte order: both ends share the machine).
struct LaneRequest {
  std::uint32_t op = 0;        // a LaneOp
  std::uint32_t sequence = 0;  // echoed in the reply, so a late reply is told apart
  std::uint32_t tile = 0;      // SendPackets, LoadComplete
  std::uint32_t reserved = 0;
  std::uint64_t timeout_ns = 0;  // Doorbell, SendPackets
  std::uint64_t length = 0;      // SendPackets: packet bytes at the start of the staging memory
};
static_assert(std::is_trivially_copyable_v<LaneRequest> && sizeof(LaneRequest) == 32);

/// The fixed part of a lane reply; the outcome's text follows it.
struct LaneReplyHeader {
  std::uint32_t sequence = 0;
  std::uint32_t kind = 0;  // schema::Outcome::Kind
  std::int32_t error_number = 0;
  std::uint32_t value = 0;  // LoadComplete, SendPackets: 1 when the tile's stream is complete
};
static_assert(std::is_trivially_copyable_v<LaneReplyHeader> && sizeof(LaneReplyHeader) == 16);
/// Most text bytes a lane reply carries; a longer text is cut.
inline constexpr std::size_t MAX_LANE_TEXT = 4000;
/// Most bytes of one lane reply.
inline constexpr std::size_t MAX_LANE_REPLY = sizeof(LaneReplyHeader) + MAX_LANE_TEXT;

/// The reply to request `sequence`: `result`'s outcome and `value`.
[[nodiscard]] std::string encode_lane_reply(
    std::uint32_t sequence, const std::expected<void, qel_driver::DriverError>& result,
    std::uint32_t value);
/// The sequence of a reply, and its result (the value on success); a
/// message that is no reply is `Io` (EPROTO).
struct LaneReply {
  std::uint32_t sequence = 0;
  std::expected<std::uint32_t, qel_driver::DriverError> result;
};
[[nodiscard]] LaneReply decode_lane_reply(std::span<const std::uint8_t> message);

/// The limits every message read from the socket is held to: far above one
/// request of MAX_PACKET_BYTES_PER_CALL, far below what would exhaust memory.
[[nodiscard]] capnp::ReaderOptions reader_options() noexcept;

/// Writes `result` into `outcome`: nothing for success, else the error's kind and text.
void write_outcome(schema::Outcome::Builder outcome,
                   const std::expected<void, qel_driver::DriverError>& result);
/// The result an Outcome carries; an `io` outcome is `Io` of the device server.
[[nodiscard]] std::expected<void, qel_driver::DriverError> read_outcome(
    schema::Outcome::Reader outcome);

/// Nanoseconds from now until `deadline`, 0 once it has passed.
[[nodiscard]] std::uint64_t remaining_ns(qel_driver::Deadline deadline) noexcept;

}  // namespace qel_devwire
