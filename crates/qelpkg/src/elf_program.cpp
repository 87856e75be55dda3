/*
 * Reads an ELF executable into its entry point, load segments and named symbols.
 * `read_elf_program` fetches the file and puts the path into any failure, while
 * `parse_elf_program` works on bytes alone. The parser checks the identification bytes itself,
 * then lets libelf decode headers, segments and symbol tables from the same memory. Segments are
 * kept as offsets into the file, whose bytes the result holds, so they need that file to be read.
 */
#include "elf_program.hpp"

#include <gelf.h>
#include <libelf.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <qel_internal/try.hpp>

namespace qelpkg {
namespace {

using qel_driver::DriverError;

/// Largest ELF file read: a tile's memory is addressed in 32 bits.
constexpr std::uint64_t MAX_ELF_BYTES = std::uint64_t{1} << 32;

struct ElfCloser {
  void operator()(Elf* elf) const noexcept { elf_end(elf); }
};

// libelf's message for its last failure: a text of static storage.
DriverError libelf_error() {
  const char* message = elf_errmsg(-1);
  return DriverError::elf(
      qel_driver::ElfError{message != nullptr ? message : "unknown libelf error"});
}

}  // namespace

std::optional<std::uint64_t> ElfProgram::symbol(std::string_view name) const {
  // A linear search in table order: when several symbols share a name, the first one wins.
  for (const auto& [symbol, value] : symbols) {
    if (symbol == name) return value;
  }
  return std::nullopt;
}

std::expected<ElfProgram, DriverError> parse_elf_program(FileBytes file) {
  // The file moves into the result first and `bytes` is taken from there, because `file` must not
  // be used after the move.
  ElfProgram program{.file = std::move(file), .entry = 0, .segments = {}, .symbols = {}};
  const auto bytes = program.file.bytes();

  // The identification bytes answer the questions libelf does not ask.
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return std::unexpected(DriverError::invalid("not an ELF file"));
  }
  // The size test above guarantees EI_NIDENT bytes, so this index and the next are in range.
  if (bytes[EI_CLASS] != ELFCLASS64) {
    return std::unexpected(
        DriverError::invalid("a 32-bit ELF file; tile programs are 64-bit executables"));
  }
  if (bytes[EI_DATA] != ELFDATA2LSB) {
    return std::unexpected(
        DriverError::invalid("a big-endian ELF file; tile programs are little-endian"));
  }

  // libelf requires this call before it will open a descriptor.
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(libelf_error());
  // libelf reads the bytes in place and never writes them with ELF_C_READ.
  std::unique_ptr<Elf, ElfCloser> elf(
      elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size()));
  // From here the descriptor is closed on every return, early ones included.
  if (!elf) return std::unexpected(libelf_error());
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr) return std::unexpected(libelf_error());
  // Position-independent files have type ET_DYN and are refused, so the addresses kept below are
  // absolute.
  if (header.e_type != ET_EXEC) {
    return std::unexpected(DriverError::invalid(
        fmt::format("ELF type {} is not an executable (ET_EXEC)", header.e_type)));
  }
  program.entry = header.e_entry;

  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) return std::unexpected(libelf_error());
  // libelf offers no program headers at all when their table is cut short or misplaced.
  if (header.e_phnum != PN_XNUM && count != header.e_phnum) {
    // Without this test a damaged table would pass as a program with no segments: the header says
    // 4, libelf counts 0, and the loop below never runs. PN_XNUM is exempt because it marks a
    // count too large for `e_phnum`, which is then stored elsewhere.
    return std::unexpected(DriverError::invalid(
        fmt::format("the {} program headers at offset {} cannot be read from the file's {} bytes "
                    "(truncated or misplaced?)",
                    header.e_phnum, header.e_phoff, bytes.size())));
  }
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &phdr) == nullptr) {
      return std::unexpected(libelf_error());
    }
    if (phdr.p_type != PT_LOAD) continue;
    // Subtracting after the offset test can't wrap, whereas adding offset and size could. In a
    // file of 1000 bytes, 200 bytes from offset 900 are refused since only 100 remain; an empty
    // segment at offset 1000 passes.
    if (phdr.p_offset > bytes.size() || phdr.p_filesz > bytes.size() - phdr.p_offset) {
      return std::unexpected(DriverError::invalid(
          fmt::format("load segment {} takes {} bytes from offset {}, beyond the file's {} bytes",
                      i, phdr.p_filesz, phdr.p_offset, bytes.size())));
    }
    // Both sizes are kept because a segment may take more memory than file bytes; ELF defines the
    // rest as zeros, as for `.bss`.
    program.segments.push_back({.address = phdr.p_vaddr,
                                .memory_size = phdr.p_memsz,
                                .file_size = phdr.p_filesz,
                                .flags = phdr.p_flags,
                                .file_offset = phdr.p_offset});
  }

  for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
       section = elf_nextscn(elf.get(), section)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(section, &shdr) == nullptr) return std::unexpected(libelf_error());
    // Only the full symbol table is read, not the dynamic one, and a stripped file simply yields
    // no symbols. The entry size is the divisor below, so zero must be skipped here.
    if (shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr) return std::unexpected(libelf_error());
    const std::size_t symbols = data->d_size / shdr.sh_entsize;
    for (std::size_t k = 0; k < symbols; ++k) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(k), &symbol) == nullptr) {
        return std::unexpected(libelf_error());
      }
      const char* symbol_name = elf_strptr(elf.get(), shdr.sh_link, symbol.st_name);
      // Nameless entries, such as the null symbol that opens each table, could not be looked up. A
      // name libelf can't resolve is passed over too, not treated as a failure.
      if (symbol_name == nullptr || *symbol_name == '\0') continue;
      program.symbols.emplace_back(symbol_name, symbol.st_value);
    }
  }
  return program;
}

std::expected<ElfProgram, Failure> read_elf_program(const std::filesystem::path& path,
                                                    const Context& context) {
  QEL_ASSIGN_OR_RETURN(auto file, read_file(path, MAX_ELF_BYTES, context));
  auto program = parse_elf_program(std::move(file));
  if (!program) return std::unexpected(file_failure(path, program.error().message()));
  // The two functions have different error types, so the program is moved out of one result into
  // the other.
  return std::move(*program);
}

}  // namespace qelpkg
