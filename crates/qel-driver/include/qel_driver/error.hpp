// The error values of the driver core.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <qel_package/error.hpp>

namespace qel_driver {

/// The failure of an ELF object-file reader; refers to a static message text.
struct ElfError {
  std::string_view message;  // static storage, never owned

  /// `ElfError("truncated header")`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ElfError& a, const ElfError& b) { return a.message == b.message; }
};

/// The error of every fallible driver operation.
class DriverError {
 public:
  /// An input/output operation failed; `operation` is a static text naming it.
  struct Io {
    std::string_view operation;
    qel_package::IoError source;
    friend bool operator==(const Io& a, const Io& b) {
      return a.operation == b.operation && a.source == b.source;
    }
  };
  /// An argument or input was rejected; the text says why.
  struct Invalid {
    std::string text;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  /// A wait ran out of time.
  struct Timeout {
    std::string text;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  /// A package library operation failed; its error is carried unchanged.
  struct Package {
    qel_package::PackageError error;
    friend bool operator==(const Package&, const Package&) = default;
  };
  /// Reading an ELF object failed.
  struct Elf {
    ElfError error;
    friend bool operator==(const Elf&, const Elf&) = default;
  };
  /// The variants, in declaration order.
  using Kind = std::variant<Io, Invalid, Timeout, Package, Elf>;

  /// Carries a package failure as the `Package` variant.
  DriverError(qel_package::PackageError error);  // NOLINT(google-explicit-constructor)

  /// `Io`: `operation` failed with `source`. `operation` must have static
  /// storage: the error only refers to it.
  [[nodiscard]] static DriverError io(std::string_view operation, qel_package::IoError source);
  /// `Invalid`: an argument or input was rejected; `text` says why.
  [[nodiscard]] static DriverError invalid(std::string text);
  /// `Timeout`: a wait ran out of time; `text` says which.
  [[nodiscard]] static DriverError timeout(std::string text);
  /// `Package`: carries `error` unchanged, as the converting constructor does.
  [[nodiscard]] static DriverError package(qel_package::PackageError error);
  /// `Elf`: reading an ELF object failed.
  [[nodiscard]] static DriverError elf(ElfError error);

  /// The variant and its payload.
  [[nodiscard]] const Kind& kind() const noexcept { return kind_; }
  /// `Invalid("cannot frame empty tile image")`, `Package(Invalid("..."))`, ...:
  /// variant name and payload, texts quoted; always one line.
  [[nodiscard]] std::string debug() const;
  /// A sentence for people, embedding the payload's own text.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const DriverError&, const DriverError&) = default;

 private:
  explicit DriverError(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

}  // namespace qel_driver
