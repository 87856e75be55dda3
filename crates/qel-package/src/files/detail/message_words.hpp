// Reading a message from bytes: the traversal budget every reader of this
// library uses, and a standalone message (an envelope, a profile) from bytes
// of any alignment, with every failure of the reader as an error value.
#pragma once

#include <capnp/common.h>
#include <capnp/message.h>
#include <kj/exception.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include <qel_package/error.hpp>
#include <qel_package/mapping.hpp>

#include "detail/invalid.hpp"
#include "files/detail/capnp_fetch.hpp"
#include "files/detail/file_io.hpp"

namespace qel_package::detail {

/// Traversal budget per word of a message: a message of our writer is read
/// once, word for word, so twice its size admits it with room to spare,
/// while aliased pointers in a hostile one run out of budget after reading
/// twice the bytes they were given.
inline constexpr std::uint64_t TRAVERSAL_WORDS_PER_WORD = 2;
/// Traversal budget on top, so that the fixed-size root of a tiny message
/// and its empty lists always fit.
inline constexpr std::uint64_t TRAVERSAL_SLACK_WORDS = 1024;

/// `capnp_reader_options()` with the traversal bounded by a message of `words`
/// words, so that reading it costs at most a small multiple of its size.
[[nodiscard]] inline capnp::ReaderOptions bounded_reader_options(std::size_t words) {
  capnp::ReaderOptions options = capnp_reader_options();
  options.traversalLimitInWords = std::min<std::uint64_t>(
      options.traversalLimitInWords, words * TRAVERSAL_WORDS_PER_WORD + TRAVERSAL_SLACK_WORDS);
  return options;
}

/// Runs `decode` on `bytes` as whole 8-byte words, in place when they are
/// aligned and on an aligned copy otherwise, and returns its result. A length
/// that is not a whole number of words is `Invalid` naming `what` ("the
/// profile message"); running out of memory is `Io(ENOMEM)` and a Cap'n Proto
/// exception is `Capnp`.
template <typename Decode>
auto decode_message_words(std::span<const std::uint8_t> bytes, std::string_view what,
                          Decode&& decode) -> decltype(decode(bytes)) {
  try {
    if (bytes.empty() || bytes.size() % sizeof(capnp::word) != 0) {
      return invalid("{} has {} bytes, not a whole number of 8-byte words", what, bytes.size());
    }
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0) {
      return decode(bytes);
    }
    WordBuffer aligned(bytes.size());
    std::memcpy(aligned.bytes().data(), bytes.data(), bytes.size());
    return decode(std::span<const std::uint8_t>(aligned.bytes()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageError::io_errno(ENOMEM));
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError(capnp_error(exception)));
  }
}

}  // namespace qel_package::detail
