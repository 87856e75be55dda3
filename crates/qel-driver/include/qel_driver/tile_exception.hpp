// The exception kinds a qel21 tile reports in its exception status word.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qel_driver {

/// One of the sixteen tile exception kinds; a one-byte value. The kinds are
/// the constants `TileException::None` ... `TileException::InstructionBreak`.
class TileException {
 public:
  static const TileException None;
  static const TileException RetirementBreak;
  static const TileException PatchedBreak0;
  static const TileException PatchedBreak1;
  static const TileException BreakOnSync;
  static const TileException FloatingPoint;
  static const TileException MemoryConflict;
  static const TileException InvalidExchangeConfiguration;
  static const TileException InvalidMemoryAddress;
  static const TileException InvalidOperand;
  static const TileException InvalidProgramCounter;
  static const TileException DataBreak;
  static const TileException InvalidInstruction;
  static const TileException ExchangeError;
  static const TileException MemoryError;
  static const TileException InstructionBreak;

  /// Number of kinds; values run from 0 to KIND_COUNT - 1.
  static constexpr std::size_t KIND_COUNT = 16;
  /// Every kind in value order: entry v is the kind of value v.
  static const std::array<TileException, KIND_COUNT> ALL;

  /// `None`.
  constexpr TileException() noexcept = default;

  /// The kind in bits 4 to 7 of a status word; every other bit is ignored.
  [[nodiscard]] static constexpr TileException from_status(std::uint32_t status) noexcept;
  /// The kind whose value is `value`, or `value` itself as the error for 16 and above.
  [[nodiscard]] static constexpr std::expected<TileException, std::uint8_t> from_value(
      std::uint8_t value) noexcept;

  /// The kind's number, 0 to 15.
  [[nodiscard]] constexpr std::uint8_t value() const noexcept { return value_; }
  /// The architecture name, for example "TEXCPT_BOS"; a static text.
  [[nodiscard]] std::string_view architecture_name() const noexcept;
  /// The kind's name, for example "BreakOnSync"; a static text.
  [[nodiscard]] std::string_view name() const noexcept;
  /// True for the six break kinds (debug events), false for faults and `None`.
  [[nodiscard]] bool is_debug() const noexcept;
  /// The bare kind name: `BreakOnSync`.
  [[nodiscard]] std::string debug() const { return std::string(name()); }

  friend constexpr bool operator==(TileException, TileException) noexcept = default;

 private:
  constexpr explicit TileException(std::uint8_t value) noexcept : value_(value) {}
  std::uint8_t value_ = 0;
};

static_assert(sizeof(TileException) == 1);

inline constexpr TileException TileException::None{0};
inline constexpr TileException TileException::RetirementBreak{1};
inline constexpr TileException TileException::PatchedBreak0{2};
inline constexpr TileException TileException::PatchedBreak1{3};
inline constexpr TileException TileException::BreakOnSync{4};
inline constexpr TileException TileException::FloatingPoint{5};
inline constexpr TileException TileException::MemoryConflict{6};
inline constexpr TileException TileException::InvalidExchangeConfiguration{7};
inline constexpr TileException TileException::InvalidMemoryAddress{8};
inline constexpr TileException TileException::InvalidOperand{9};
inline constexpr TileException TileException::InvalidProgramCounter{10};
inline constexpr TileException TileException::DataBreak{11};
inline constexpr TileException TileException::InvalidInstruction{12};
inline constexpr TileException TileException::ExchangeError{13};
inline constexpr TileException TileException::MemoryError{14};
inline constexpr TileException TileException::InstructionBreak{15};

inline constexpr std::array<TileException, TileException::KIND_COUNT> TileException::ALL = {
    None,
    RetirementBreak,
    PatchedBreak0,
    PatchedBreak1,
    BreakOnSync,
    FloatingPoint,
    MemoryConflict,
    InvalidExchangeConfiguration,
    InvalidMemoryAddress,
    InvalidOperand,
    InvalidProgramCounter,
    DataBreak,
    InvalidInstruction,
    ExchangeError,
    MemoryError,
    InstructionBreak,
};

constexpr TileException TileException::from_status(std::uint32_t status) noexcept {
  // Bits 4 to 7 hold the type; the mask keeps the index inside ALL.
  return ALL[(status >> 4) & 0xFu];
}

constexpr std::expected<TileException, std::uint8_t> TileException::from_value(
    std::uint8_t value) noexcept {
  if (value >= KIND_COUNT) return std::unexpected(value);
  return ALL[value];
}

}  // namespace qel_driver
