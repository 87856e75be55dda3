/*
 * Turns driver results into the forms that cross the connection and back again. Both the RPC
 * outcome and the binary lane reply go through one flat record of kind, text and error number, so
 * the two routes report errors alike. The trip loses detail: error variants without a kind of
 * their own arrive as invalid, and an I/O error keeps its number but not its operation text.
 * Deadlines are converted to the time left.
 */
#include <qel_devserver/wire.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

namespace qel_devwire {

using qel_driver::DriverError;

capnp::ReaderOptions reader_options() noexcept {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = 16u << 20;  // 128 MiB
  // Bounds how deeply pointers may nest in a message, so that reading a malformed one cannot
  // recurse without limit.
  options.nestingLimit = 16;
  return options;
}

namespace {

/// An outcome as both the RPC answers and the lane replies carry it.
struct Flat {
  schema::Outcome::Kind kind = schema::Outcome::Kind::OK;
  std::string text;
  std::int32_t error_number = 0;
};

Flat flatten(const std::expected<void, DriverError>& result) {
  // The defaults of Flat already describe success.
  if (result) return {};
  return std::visit(
      [&](const auto& v) -> Flat {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DriverError::Io>) {
          // The operation is only a view, so it is copied into a string the record owns.
          return {schema::Outcome::Kind::IO, std::string(v.operation), v.source.code.value()};
        } else if constexpr (std::is_same_v<V, DriverError::Timeout>) {
          return {schema::Outcome::Kind::TIMEOUT, v.text, 0};
        } else if constexpr (std::is_same_v<V, DriverError::Invalid>) {
          return {schema::Outcome::Kind::INVALID, v.text, 0};
        } else {
          // Package and ELF errors land here; their whole message becomes the text, so the reader
          // still learns the cause.
          return {schema::Outcome::Kind::INVALID, result.error().message(), 0};
        }
      },
      result.error().kind());
}

std::expected<void, DriverError> unflatten(schema::Outcome::Kind kind, std::string text,
                                           std::int32_t error_number) {
  switch (kind) {
    case schema::Outcome::Kind::OK: return {};
    case schema::Outcome::Kind::TIMEOUT: return std::unexpected(DriverError::timeout(text));
    case schema::Outcome::Kind::IO:
      // The server's operation text cannot travel as the static text the
      // error refers to; its errno does.
      return std::unexpected(DriverError::io("device server operation",
                                             qel_package::IoError::from_errno(error_number)));
    case schema::Outcome::Kind::INVALID: break;
  }
  // A kind outside the cases above also ends here and so counts as an error, not as success.
  return std::unexpected(DriverError::invalid(std::move(text)));
}

}  // namespace

void write_outcome(schema::Outcome::Builder outcome,
                   const std::expected<void, DriverError>& result) {
  const Flat flat = flatten(result);
  outcome.setKind(flat.kind);
  // Success leaves text and error number at their schema defaults.
  if (flat.kind == schema::Outcome::Kind::OK) return;
  outcome.setText(flat.text);
  if (flat.kind == schema::Outcome::Kind::IO) outcome.setErrno(flat.error_number);
}

std::expected<void, DriverError> read_outcome(schema::Outcome::Reader outcome) {
  return unflatten(outcome.getKind(), outcome.getText(), outcome.getErrno());
}

std::string encode_lane_reply(std::uint32_t sequence,
                              const std::expected<void, DriverError>& result, std::uint32_t value) {
  const Flat flat = flatten(result);
  // The header travels as the raw bytes of the struct, so both ends must agree on its layout and
  // byte order.
  const LaneReplyHeader header{.sequence = sequence,
                               .kind = static_cast<std::uint32_t>(flat.kind),
                               .error_number = flat.error_number,
                               .value = value};
  std::string message(sizeof header, '\0');
  std::memcpy(message.data(), &header, sizeof header);
  // Cuts the text to MAX_LANE_TEXT bytes, which bounds the size of a reply; a shorter text goes in
  // whole.
  message.append(flat.text, 0, MAX_LANE_TEXT);
  return message;
}

LaneReply decode_lane_reply(std::span<const std::uint8_t> message) {
  LaneReplyHeader header;
  // The size is checked before anything is copied. Such a message has no usable header, hence the
  // sequence of 0.
  if (message.size() < sizeof header || message.size() > MAX_LANE_REPLY) {
    return {.sequence = 0,
            .result = std::unexpected(DriverError::io("device server lane (not a reply)",
                                                      qel_package::IoError::from_errno(EPROTO)))};
  }
  std::memcpy(&header, message.data(), sizeof header);
  // Checked before the cast to the enum. A kind numbered above IO would be rejected here until
  // this bound is moved.
  if (header.kind > static_cast<std::uint32_t>(schema::Outcome::Kind::IO)) {
    return {.sequence = header.sequence,
            .result = std::unexpected(DriverError::io("device server lane (not a reply)",
                                                      qel_package::IoError::from_errno(EPROTO)))};
  }
  const auto text = message.subspan(sizeof header);
  auto result = unflatten(static_cast<schema::Outcome::Kind>(header.kind),
                          std::string(text.begin(), text.end()), header.error_number);
  // The value in the header counts only on success; on failure the error takes its place.
  if (!result) return {.sequence = header.sequence, .result = std::unexpected(result.error())};
  return {.sequence = header.sequence, .result = header.value};
}

std::uint64_t remaining_ns(qel_driver::Deadline deadline) noexcept {
  const auto left = deadline - std::chrono::steady_clock::now();
  // A deadline already reached gives 0; without this test a negative rest would wrap to a huge
  // unsigned number. With 2 ms left the result is 2000000.
  if (left <= left.zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
}

}  // namespace qel_devwire
