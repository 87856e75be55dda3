/*
 * Checks the SHA-256 implementation against known digests, then against itself. The one-shot
 * sha256 is compared with fixed hex strings first, and the other tests use it as the reference for
 * the incremental Sha256 object: fed in chunks, moved, and used again after finish.
 */
#include <qel_package/sha256.hpp>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <qel_package/digest.hpp>

#include "sample_application.hpp"

namespace qel_package {
namespace {

// The span refers to the caller's characters without copying them, so the text has to outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The 56-byte message needs a second block: with the marker byte and the 8-byte length it comes to
// 65 bytes, one over the block size.
TEST(Sha256, OneShotMatchesPublishedVectors) {
  struct Case {
    std::string_view message;
    std::string_view hex;
  };
  // clang-format off
  constexpr Case CASES[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // clang-format on
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(hex_digest(sha256(bytes_of(c.message))), c.hex);
    Sha256 hash;
    hash.update(c.message);
    EXPECT_EQ(hex_digest(hash.finish()), c.hex);
  }
}

// Chunk sizes around the block size and around the inline buffer's size, so
// that writes land in the buffer, fill it exactly, spill over it and bypass it.
TEST(Sha256, IncrementalEqualsOneShotForEveryChunking) {
  const std::vector<std::uint8_t> message = qel_package_test::counting_bytes(5000, 7);
  const Digest expected = sha256(message);
  const std::size_t chunk_sizes[] = {
      1,    3,   63, 64, 65, Sha256::BUFFER_SIZE - 1, Sha256::BUFFER_SIZE, Sha256::BUFFER_SIZE + 1,
      4999, 5000};
  for (const std::size_t chunk : chunk_sizes) {
    SCOPED_TRACE(chunk);
    Sha256 hash;
    for (std::size_t at = 0; at < message.size(); at += chunk) {
      // The last piece is cut to what remains: chunk 4999 is followed by 1 byte.
      hash.update(std::span(message).subspan(at, std::min(chunk, message.size() - at)));
    }
    EXPECT_EQ(hash.finish(), expected);
  }
}

TEST(Sha256, FinishStartsOverAndMoveKeepsTheState) {
  Sha256 hash;
  hash.update(std::string_view("ab"));
  Sha256 moved = std::move(hash);
  moved.update(std::string_view("c"));
  EXPECT_EQ(moved.finish(), sha256(bytes_of("abc")));
  // The finish above reset the state, so this one gives the digest of an empty message.
  EXPECT_EQ(moved.finish(), sha256({}));

  Sha256 target;
  target.update(std::string_view("stale"));
  moved.update(std::string_view("abc"));
  // Assignment has to discard the pending "stale" bytes, or they would become part of the digest.
  target = std::move(moved);
  EXPECT_EQ(target.finish(), sha256(bytes_of("abc")));
}

}  // namespace
}  // namespace qel_package
