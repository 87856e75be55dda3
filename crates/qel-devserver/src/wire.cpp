#include <qel_devserver/wire.hpp>

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

namespace qel_devwire {

using qel_driver::DriverError;

capnp::ReaderOptions reader_options() noexcept {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = 16u << 20;  // 128 MiB
  options.nestingLimit = 16;
  return options;
}

void write_outcome(schema::Outcome::Builder outcome,
                   const std::expected<void, DriverError>& result) {
  if (result) {
    outcome.setKind(schema::Outcome::Kind::OK);
    return;
  }
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DriverError::Io>) {
          outcome.setKind(schema::Outcome::Kind::IO);
          outcome.setText(std::string(v.operation));
          outcome.setErrno(v.source.code.value());
        } else if constexpr (std::is_same_v<V, DriverError::Timeout>) {
          outcome.setKind(schema::Outcome::Kind::TIMEOUT);
          outcome.setText(v.text);
        } else if constexpr (std::is_same_v<V, DriverError::Invalid>) {
          outcome.setKind(schema::Outcome::Kind::INVALID);
          outcome.setText(v.text);
        } else {
          outcome.setKind(schema::Outcome::Kind::INVALID);
          outcome.setText(result.error().message());
        }
      },
      result.error().kind());
}

std::expected<void, DriverError> read_outcome(schema::Outcome::Reader outcome) {
  const std::string text = outcome.getText();
  switch (outcome.getKind()) {
    case schema::Outcome::Kind::OK: return {};
    case schema::Outcome::Kind::TIMEOUT: return std::unexpected(DriverError::timeout(text));
    case schema::Outcome::Kind::IO:
      // The server's operation text cannot travel as the static text the
      // error refers to; its errno does.
      return std::unexpected(DriverError::io("device server operation",
                                             qel_package::IoError::from_errno(outcome.getErrno())));
    case schema::Outcome::Kind::INVALID: break;
  }
  return std::unexpected(DriverError::invalid(text));
}

std::uint64_t remaining_ns(qel_driver::Deadline deadline) noexcept {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
}

}  // namespace qel_devwire
