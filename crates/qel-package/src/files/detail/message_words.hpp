// Reading a standalone message (an envelope, a profile) from bytes of any
// alignment, with every failure of the reader as an error value.
#pragma once

#include <capnp/common.h>
#include <kj/exception.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include <qel_package/error.hpp>

#include "detail/invalid.hpp"
#include "files/detail/capnp_fetch.hpp"
#include "files/detail/file_io.hpp"

namespace qel_package::detail {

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
