// The report sink: bytes for one file descriptor, written with write(2).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace qel_harness::detail {

/// Collects report text and writes it to a file descriptor on `flush`, retrying interrupted
/// and short writes. It does not own the descriptor. After a failed flush the unwritten
/// bytes are dropped, so a second error is not reported twice for the same text.
class Output {
 public:
  using Written = std::expected<void, std::error_code>;

  /// A sink for `fd`, which must stay open while the sink is used.
  explicit Output(int fd) : fd_(fd) {}

  /// Appends `text` to the pending bytes; nothing reaches the descriptor before `flush`.
  void write(std::string_view text) { pending_ += text; }
  /// Writes every pending byte; the error of the first write(2) call that fails.
  [[nodiscard]] Written flush();
  /// `write` then `flush`.
  [[nodiscard]] Written write_flushed(std::string_view text) {
    write(text);
    return flush();
  }

 private:
  int fd_;
  std::string pending_;
};

/// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
[[nodiscard]] Output::Written write_all(int fd, std::string_view bytes);

}  // namespace qel_harness::detail
