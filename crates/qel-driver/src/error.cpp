/*
 * Builds the driver's error values and renders them as text. A `DriverError` holds exactly one
 * kind of failure in the variant `kind_`, chosen by the factory that made it. `debug()` and
 * `message()` both visit that variant: the first names the kind and quotes its text, the second
 * gives a plain sentence, such as the one `RunError::message()` appends after its stage.
 */
#include <qel_driver/error.hpp>

#include <type_traits>
#include <utility>

#include <qel_text/quote.hpp>

namespace qel_driver {

std::string ElfError::debug() const {
  std::string out = "ElfError(";
  qel_text::append_quoted(out, message);
  out += ')';
  return out;
}

// Wraps the package error whole, so its own texts stay available; `package()` goes through here
// too.
DriverError::DriverError(qel_package::PackageError error) : kind_(Package{std::move(error)}) {}

DriverError DriverError::io(std::string_view operation, qel_package::IoError source) {
  return DriverError(Kind{Io{operation, source}});
}

DriverError DriverError::invalid(std::string text) {
  return DriverError(Kind{Invalid{std::move(text)}});
}

DriverError DriverError::timeout(std::string text) {
  return DriverError(Kind{Timeout{std::move(text)}});
}

DriverError DriverError::package(qel_package::PackageError error) {
  return DriverError(std::move(error));
}

DriverError DriverError::elf(ElfError error) { return DriverError(Kind{Elf{error}}); }

namespace {

// Shared by the kinds that hold just one text: the name, then the quoted text in parentheses.
std::string with_quoted(std::string_view name, std::string_view text) {
  std::string out(name);
  out += '(';
  qel_text::append_quoted(out, text);
  out += ')';
  return out;
}

}  // namespace

std::string DriverError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Io>) {
          std::string out = "Io { operation: ";
          qel_text::append_quoted(out, v.operation);
          out += ", source: ";
          out += v.source.debug();
          out += " }";
          return out;
        } else if constexpr (std::is_same_v<V, Invalid>) {
          return with_quoted("Invalid", v.text);
        } else if constexpr (std::is_same_v<V, Timeout>) {
          return with_quoted("Timeout", v.text);
        } else if constexpr (std::is_same_v<V, Package>) {
          return "Package(" + v.error.debug() + ")";
        } else {
          // Stops the build when a new kind is added to the variant without a branch here, instead
          // of letting it be printed as `Elf`.
          static_assert(std::is_same_v<V, Elf>);
          return "Elf(" + v.error.debug() + ")";
        }
      },
      kind_);
}

// A timeout with the text "handshake" reads "timed out: handshake".
std::string DriverError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Io>) {
          return std::string(v.operation) + " failed: " + v.source.message();
        } else if constexpr (std::is_same_v<V, Invalid>) {
          return "invalid input: " + v.text;
        } else if constexpr (std::is_same_v<V, Timeout>) {
          return "timed out: " + v.text;
        } else if constexpr (std::is_same_v<V, Package>) {
          // Passed on without a prefix, unlike the other kinds, so the reader sees the package's
          // own message.
          return v.error.message();
        } else {
          // The same guard as in `debug()`: a new kind needs a branch in both.
          static_assert(std::is_same_v<V, Elf>);
          return "ELF object error: " + std::string(v.error.message);
        }
      },
      kind_);
}

}  // namespace qel_driver
