// SHA-256 digests, one-shot and incremental.
//
// Both go through OpenSSL 3's EVP interface, which uses the processor's SHA
// instructions where it has them.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include <qel_package/records.hpp>

// OpenSSL's digest context, kept opaque so that this header needs no OpenSSL headers.
struct evp_md_ctx_st;

namespace qel_package {

/// The SHA-256 digest of `bytes`, in one call.
[[nodiscard]] Digest sha256(std::span<const std::uint8_t> bytes);

/// The integer types that `Sha256::update_le` feeds: 4 and 8 bytes wide.
template <class T>
concept Sha256Word = std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>;

/// An incremental SHA-256 hasher: feed byte strings in order, then `finish`.
///
/// Small writes gather in an inline buffer and reach the hash function in
/// runs of whole blocks, so feeding a record field by field costs little more
/// than hashing the same bytes at once. Move-only: it owns one OpenSSL digest
/// context. A moved-from hasher may only be assigned to or destroyed.
class Sha256 {
 public:
  /// Bytes gathered before they go to the hash function: sixteen 64-byte
  /// blocks per call keep the per-call cost of the EVP layer negligible.
  static constexpr std::size_t BUFFER_SIZE = 1024;

  /// A hasher over the empty message. Stops the program if OpenSSL cannot
  /// provide SHA-256, as for a failed allocation.
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  /// Appends `bytes` to the message.
  void update(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= BUFFER_SIZE - buffered_) {
      if (!bytes.empty()) std::memcpy(buffer_.data() + buffered_, bytes.data(), bytes.size());
      buffered_ += bytes.size();
      return;
    }
    update_through(bytes);
  }
  /// Appends the bytes of `text` to the message.
  void update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  /// Appends each of `values` in order as its little-endian bytes, 4 for a
  /// `uint32_t` and 8 for a `uint64_t`: the fixed-width fields of a record
  /// in one call, with one check for room.
  template <Sha256Word... T>
  void update_le(T... values) {
    constexpr std::size_t size = (sizeof(T) + ...);
    static_assert(size <= BUFFER_SIZE);
    if (BUFFER_SIZE - buffered_ < size) flush();
    std::uint8_t* out = buffer_.data() + buffered_;
    ((store_le(out, values), out += sizeof(T)), ...);
    buffered_ += size;
  }

  /// The digest of everything fed so far; the hasher then starts over with
  /// the empty message.
  [[nodiscard]] Digest finish();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };

  template <class T>
  static void store_le(std::uint8_t* out, T value) {
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    std::memcpy(out, &value, sizeof value);
  }

  // Hands the buffer and then `bytes` to the hash function.
  void update_through(std::span<const std::uint8_t> bytes);
  void flush();

  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
  std::size_t buffered_ = 0;
  std::array<std::uint8_t, BUFFER_SIZE> buffer_;
};

}  // namespace qel_package
