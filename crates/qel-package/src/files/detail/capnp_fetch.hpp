// Fetching from Cap'n Proto readers without letting an exception escape.
//
// Pointer getters of generated readers throw `kj::Exception` on a malformed
// message; every such getter in the package library runs inside `fetch`,
// which turns the exception into `PackageError::Capnp` at the call site.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <capnp/blob.h>
#include <kj/exception.h>

#include <qel_package/error.hpp>
#include <qel_text/utf8.hpp>

#include <qel_internal/try.hpp>

namespace qel_package::detail {

/// `value` as a Text field's content, with its length, so that an embedded
/// NUL does not cut it short.
[[nodiscard]] inline capnp::Text::Reader as_text(std::string_view value) {
  return capnp::Text::Reader(value.data(), value.size());
}

/// The error value of a Cap'n Proto exception: its kind and description.
[[nodiscard]] CapnpError capnp_error(const kj::Exception& exception);

/// Runs `getter` and returns its result, or the Cap'n Proto failure it threw.
template <typename Getter>
[[nodiscard]] auto fetch(Getter&& getter)
    -> std::expected<std::invoke_result_t<Getter&>, PackageError> {
  try {
    return getter();
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError(capnp_error(exception)));
  }
}

/// Fetches a Text field, checks it is UTF-8 and copies it: the two steps
/// fail as `Capnp` and `Utf8`, in that order.
template <typename Getter>
[[nodiscard]] std::expected<std::string, PackageError> fetch_text(Getter&& getter) {
  QEL_ASSIGN_OR_RETURN(auto text, fetch(std::forward<Getter>(getter)));
  const std::string_view view(text.begin(), text.size());
  if (auto utf8 = qel_text::validate_utf8(view); !utf8) {
    return std::unexpected(PackageError(utf8.error()));
  }
  return std::string(view);
}

}  // namespace qel_package::detail
