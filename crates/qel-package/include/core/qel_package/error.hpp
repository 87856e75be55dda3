// The error values of the package library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <qel_text/utf8.hpp>

namespace qel_package {

/// An operating-system I/O error.
struct IoError {
  std::error_code code;
  /// What failed and where, when the system's text alone would not say it
  /// (for example "package path /tmp/p is not a regular file"); usually empty.
  std::string context;

  /// The error of an `errno` value, in the system category.
  [[nodiscard]] static IoError from_errno(int errno_value);
  /// The same, with `context` saying what failed and where.
  [[nodiscard]] static IoError from_errno(int errno_value, std::string context);

  /// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`;
  /// a context adds `, context: "<text>"` before the closing brace.
  [[nodiscard]] std::string debug() const;
  /// The system's message text, for example "No such file or directory (os error 2)",
  /// after the context and a colon when there is one.
  [[nodiscard]] std::string message() const;
  /// The kind name of `code`, for example "NotFound", "PermissionDenied", "Uncategorized".
  [[nodiscard]] std::string_view kind_name() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

/// A failure of the Cap'n Proto message reader or writer.
struct CapnpError {
  /// The failure kinds of the Cap'n Proto library, in its own order.
  enum class Kind : std::uint8_t { Failed, Overloaded, Disconnected, Unimplemented };
  Kind kind = Kind::Failed;
  std::string description;

  /// `Error { kind: Failed, description: "..." }`.
  [[nodiscard]] std::string debug() const;
  /// `Failed: <description>`.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const CapnpError&, const CapnpError&) = default;
};

/// A UTF-8 decoding error (valid prefix length, length of the bad sequence).
using Utf8Error = qel_text::Utf8Error;

/// An enumeration field held a value that the schema does not define.
struct NotInSchema {
  std::uint16_t value = 0;

  /// `NotInSchema(2)`.
  [[nodiscard]] std::string debug() const;
  /// "enum value 2 is not in the schema".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const NotInSchema&, const NotInSchema&) = default;
};

/// The error of every fallible operation of the package library.
class PackageError {
 public:
  struct Capnp {
    CapnpError error;
    friend bool operator==(const Capnp&, const Capnp&) = default;
  };
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Utf8 {
    Utf8Error error;
    friend bool operator==(const Utf8&, const Utf8&) = default;
  };
  struct SchemaEnum {
    NotInSchema error;
    friend bool operator==(const SchemaEnum&, const SchemaEnum&) = default;
  };
  struct Invalid {
    std::string text;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  /// The variants, in declaration order.
  using Kind = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;
  /// The library error behind a variant other than `Invalid`.
  using Cause = std::variant<CapnpError, IoError, Utf8Error, NotInSchema>;

  /// Lossless conversions from the four library errors, each into its own
  /// variant (`Capnp`, `Io`, `Utf8`, `SchemaEnum`).
  PackageError(CapnpError error);   // NOLINT(google-explicit-constructor)
  PackageError(IoError error);      // NOLINT(google-explicit-constructor)
  PackageError(Utf8Error error);    // NOLINT(google-explicit-constructor)
  PackageError(NotInSchema error);  // NOLINT(google-explicit-constructor)

  /// A record or message rejected by a check; `text` says which and why.
  [[nodiscard]] static PackageError invalid(std::string text);
  /// An I/O failure from an `errno` value.
  [[nodiscard]] static PackageError io_errno(int errno_value);

  /// The variant and its payload.
  [[nodiscard]] const Kind& kind() const noexcept { return kind_; }
  /// `Invalid("...")`, `Io(Os { ... })`, ...: variant name and payload rendering.
  [[nodiscard]] std::string debug() const;
  /// A sentence for people, embedding the payload's own text.
  [[nodiscard]] std::string message() const;
  /// The payload error for Capnp, Io, Utf8 and SchemaEnum; nothing for Invalid.
  [[nodiscard]] std::optional<Cause> cause() const;

  friend bool operator==(const PackageError&, const PackageError&) = default;

 private:
  explicit PackageError(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

}  // namespace qel_package
