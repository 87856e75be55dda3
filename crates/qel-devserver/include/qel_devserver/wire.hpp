// What both ends of the device server's socket share: the limits of one
// connection and the mapping between driver errors and the wire's Outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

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
