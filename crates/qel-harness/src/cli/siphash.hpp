// SipHash-1-3 with 64-bit output: one compression round per 8-byte word, three finalization rounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel_harness::detail {

/// Incremental SipHash-1-3; bytes may arrive in pieces of any size.
class SipHasher13 {
 public:
  /// A hasher keyed with (k0, k1); the shuffle uses the zero key.
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  /// Feeds `bytes`.
  void write(std::string_view bytes);
  /// Feeds `value` as 8 bytes, least significant first.
  void write_u64_le(std::uint64_t value);
  /// The hash of everything fed so far; the hasher stays usable for more input.
  [[nodiscard]] std::uint64_t finish() const;

 private:
  void compress(std::uint64_t word);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;       // bytes of the unfinished word, least significant first
  std::size_t tail_len_ = 0;     // 0..7
  std::uint64_t total_len_ = 0;  // only its low byte enters the hash
};

/// SipHash-1-3 of `bytes` with the zero key.
[[nodiscard]] std::uint64_t siphash13(std::string_view bytes);

}  // namespace qel_harness::detail
