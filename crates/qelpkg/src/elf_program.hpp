// Tile programs as ELF executables: their load segments, entry point and symbols.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qel_driver/error.hpp>

#include "files.hpp"

namespace qelpkg {

/// One `PT_LOAD` program header and the file bytes it covers.
struct ElfSegment {
  std::uint64_t address = 0;      // p_vaddr
  std::uint64_t memory_size = 0;  // p_memsz
  std::uint64_t file_size = 0;    // p_filesz
  std::uint32_t flags = 0;        // p_flags
  std::uint64_t file_offset = 0;  // p_offset
};

/// A 64-bit little-endian ELF executable, read whole.
struct ElfProgram {
  FileBytes file;
  std::uint64_t entry = 0;
  std::vector<ElfSegment> segments;                            // in program header order
  std::vector<std::pair<std::string, std::uint64_t>> symbols;  // symbol table order

  /// The file bytes of `segment`; `read_elf_program` checked they lie in the file.
  [[nodiscard]] std::span<const std::uint8_t> bytes(const ElfSegment& segment) const {
    return file.bytes().subspan(segment.file_offset, segment.file_size);
  }
  /// The value of the first symbol called `name`, if any.
  [[nodiscard]] std::optional<std::uint64_t> symbol(std::string_view name) const;
};

/// Parses an executable read whole. libelf's failures come back as
/// `DriverError::Elf` with libelf's message; a file that is not ELF, not an
/// executable, 32-bit or big-endian is `Invalid` with a message saying so.
[[nodiscard]] std::expected<ElfProgram, qel_driver::DriverError> parse_elf_program(FileBytes file);

/// Reads and parses the executable at `path`; a failure names the file.
[[nodiscard]] std::expected<ElfProgram, Failure> read_elf_program(const std::filesystem::path& path,
                                                                  const Context& context);

}  // namespace qelpkg
