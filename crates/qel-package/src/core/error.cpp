/*
 * Builds the package's error values and renders them in two forms: `debug`, which names the kind
 * and its fields, and `message`, which reads as a sentence. A `PackageError` holds one alternative
 * of a variant, and its functions visit it, add the kind's own wrapper or prefix and leave the
 * rest to the wrapped error. Quoting and the texts of operating system errors come from
 * `qel_text`, so both forms of an I/O error start from the same stored code.
 */
#include <qel_package/error.hpp>

#include <type_traits>
#include <utility>

#include <qel_text/os_error.hpp>
#include <qel_text/quote.hpp>

namespace qel_package {

// The error number is an argument, so the caller can save `errno` before a later call, such as a
// `close`, overwrites it.
IoError IoError::from_errno(int errno_value) {
  return IoError{std::error_code(errno_value, std::system_category()), {}};
}

IoError IoError::from_errno(int errno_value, std::string context) {
  return IoError{std::error_code(errno_value, std::system_category()), std::move(context)};
}

std::string IoError::debug() const {
  std::string out = qel_text::os_error_debug(code);
  if (context.empty()) return out;
  // Every rendering of a code ends in " }".
  out.resize(out.size() - 2);
  // Cutting the last two characters reopened the braces, so the context becomes one more field: "A
  // { b }" turns into "A { b, context: ... }". This works only while the code's rendering ends in
  // exactly a space and a brace.
  out += ", context: ";
  qel_text::append_quoted(out, context);
  out += " }";
  return out;
}

std::string IoError::message() const {
  const std::string system = qel_text::os_error_message(code);
  return context.empty() ? system : context + ": " + system;
}

std::string_view IoError::kind_name() const {
  return qel_text::os_error_kind_name(qel_text::os_error_kind(code));
}

namespace {

// The switch has no default, so a compiler can warn when an enumerator is added without a name;
// the return after it serves values outside the enumeration.
std::string_view capnp_kind_name(CapnpError::Kind kind) {
  switch (kind) {
    case CapnpError::Kind::Failed: return "Failed";
    case CapnpError::Kind::Overloaded: return "Overloaded";
    case CapnpError::Kind::Disconnected: return "Disconnected";
    case CapnpError::Kind::Unimplemented: return "Unimplemented";
  }
  return "Failed";
}

}  // namespace

std::string CapnpError::debug() const {
  std::string out = "Error { kind: ";
  out += capnp_kind_name(kind);
  out += ", description: ";
  qel_text::append_quoted(out, description);
  out += " }";
  return out;
}

std::string CapnpError::message() const {
  std::string out(capnp_kind_name(kind));
  out += ": ";
  out += description;
  return out;
}

std::string NotInSchema::debug() const { return "NotInSchema(" + std::to_string(value) + ")"; }

std::string NotInSchema::message() const {
  return "enum value " + std::to_string(value) + " is not in the schema";
}

PackageError::PackageError(CapnpError error) : kind_(Capnp{std::move(error)}) {}
PackageError::PackageError(IoError error) : kind_(Io{error}) {}
PackageError::PackageError(Utf8Error error) : kind_(Utf8{error}) {}
PackageError::PackageError(NotInSchema error) : kind_(SchemaEnum{error}) {}

// `message` puts "invalid package: " in front of this text, so the text should give the reason
// alone.
PackageError PackageError::invalid(std::string text) {
  return PackageError(Kind{Invalid{std::move(text)}});
}

PackageError PackageError::io_errno(int errno_value) {
  return PackageError(IoError::from_errno(errno_value));
}

std::string PackageError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The branches are chosen at compile time because `v` has a different type in each:
        // `Invalid` carries a text where the others carry an `error`.
        if constexpr (std::is_same_v<V, Capnp>) {
          return "Capnp(" + v.error.debug() + ")";
        } else if constexpr (std::is_same_v<V, Io>) {
          return "Io(" + v.error.debug() + ")";
        } else if constexpr (std::is_same_v<V, Utf8>) {
          return "Utf8(" + v.error.debug() + ")";
        } else if constexpr (std::is_same_v<V, SchemaEnum>) {
          return "SchemaEnum(" + v.error.debug() + ")";
        } else {
          // A new alternative of the variant without a branch of its own fails to compile here
          // instead of being rendered as `Invalid`.
          static_assert(std::is_same_v<V, Invalid>);
          std::string out = "Invalid(";
          qel_text::append_quoted(out, v.text);
          out += ')';
          return out;
        }
      },
      kind_);
}

std::string PackageError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Capnp>) {
          return "package message error: " + v.error.message();
        } else if constexpr (std::is_same_v<V, Io>) {
          return "package I/O error: " + v.error.message();
        } else if constexpr (std::is_same_v<V, Utf8>) {
          return "text field is not UTF-8: " + v.error.message();
        } else if constexpr (std::is_same_v<V, SchemaEnum>) {
          return "unknown enumeration value: " + v.error.message();
        } else {
          static_assert(std::is_same_v<V, Invalid>);
          return "invalid package: " + v.text;
        }
      },
      kind_);
}

std::optional<PackageError::Cause> PackageError::cause() const {
  return std::visit(
      [](const auto& v) -> std::optional<Cause> {
        using V = std::decay_t<decltype(v)>;
        // An `Invalid` error starts in this library and wraps nothing, so it has no cause; the
        // other kinds give the error they wrap.
        if constexpr (std::is_same_v<V, Invalid>) {
          return std::nullopt;
        } else {
          return Cause{v.error};
        }
      },
      kind_);
}

}  // namespace qel_package
