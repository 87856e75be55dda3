// Tile programs as ELF executables: their load segments, entry point and symbols.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qel_build/error.hpp>
#include <qel_driver/error.hpp>

namespace qel_build {

/// Largest ELF file read: a tile's memory is addressed in 32 bits.
inline constexpr std::uint64_t MAX_ELF_BYTES = std::uint64_t{1} << 32;

/// One `PT_LOAD` program header and the file bytes it covers.
struct ElfSegment {
  std::uint64_t address = 0;      // p_vaddr
  std::uint64_t memory_size = 0;  // p_memsz
  std::uint64_t file_size = 0;    // p_filesz
  std::uint32_t flags = 0;        // p_flags
  std::uint64_t file_offset = 0;  // p_offset

  friend bool operator==(const ElfSegment&, const ElfSegment&) = default;
};

/// A 64-bit little-endian ELF executable, read whole.
struct ElfProgram {
  std::vector<std::uint8_t> file;  // the whole file; may be released once segments are copied
  std::uint64_t entry = 0;
  std::vector<ElfSegment> segments;                            // in program header order
  std::vector<std::pair<std::string, std::uint64_t>> symbols;  // symbol table order

  /// The file bytes of `segment`; `parse_elf_program` checked they lie in the file.
  [[nodiscard]] std::span<const std::uint8_t> bytes(const ElfSegment& segment) const {
    return std::span<const std::uint8_t>(file).subspan(segment.file_offset, segment.file_size);
  }
  /// The value of the first symbol called `name`, if any.
  [[nodiscard]] std::optional<std::uint64_t> symbol(std::string_view name) const;
};

/// Parses an executable read whole. libelf's failures are `Elf` with libelf's
/// message; a file that is not a readable 64-bit little-endian `ET_EXEC` of ELF
/// version 1 with whole program and section header tables of the class's entry
/// sizes is `Invalid` with a message saying which.
[[nodiscard]] std::expected<ElfProgram, qel_driver::DriverError> parse_elf_program(
    std::vector<std::uint8_t> bytes);

/// Reads and parses the regular file at `path` (at most MAX_ELF_BYTES); a file
/// that cannot be read is `Io` ("read the ELF executable"). The error names `path`.
[[nodiscard]] std::expected<ElfProgram, BuildError> read_elf_program(
    const std::filesystem::path& path);

}  // namespace qel_build
