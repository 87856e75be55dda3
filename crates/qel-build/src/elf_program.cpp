/*
 * Turns the bytes of a 64-bit little-endian ELF executable into an `ElfProgram` with the help of
 * libelf. The identification bytes are checked by hand first; then a libelf handle is opened over
 * the bytes in place, and the entry point, load segments and symbols are taken from it in that
 * order, stopping at the first failure. The handle refers to the buffer of `program.file`, so that
 * vector must not be resized or released while the handle is open. Segments keep only offsets into
 * the file, while symbol names are copied out.
 */
#include <qel_build/elf_program.hpp>

#include <gelf.h>
#include <libelf.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "read_file.hpp"

namespace qel_build {
namespace {

using qel_driver::DriverError;

// `elf_end` releases the handle alone; an image given to `elf_memory` still belongs to the caller,
// here `ElfProgram::file`.
struct ElfCloser {
  void operator()(Elf* elf) const noexcept { elf_end(elf); }
};

// libelf's message for its last failure: a text of static storage.
DriverError libelf_error() {
  const char* message = elf_errmsg(-1);
  return DriverError::elf(
      qel_driver::ElfError{message != nullptr ? message : "unknown libelf error"});
}

// `std::unexpected` converts to a `std::expected` of any value type, so the checks returning void
// and `parse_elf_program` share this.
std::unexpected<DriverError> refuse(std::string text) {
  return std::unexpected(DriverError::invalid(std::move(text)));
}

// The identification and version fields, which libelf reports only as a bad handle.
std::expected<void, DriverError> check_identification(std::span<const std::uint8_t> bytes) {
  // The size test comes first: it keeps the `memcmp` and the reads of `bytes[EI_CLASS]` and its
  // neighbours below inside the buffer, also for an empty file.
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return refuse("not an ELF file");
  }
  if (bytes[EI_CLASS] != ELFCLASS64) {
    return refuse("a 32-bit ELF file; tile programs are 64-bit executables");
  }
  if (bytes[EI_DATA] != ELFDATA2LSB) {
    return refuse("a big-endian ELF file; tile programs are little-endian");
  }
  if (bytes[EI_VERSION] != EV_CURRENT) {
    return refuse(fmt::format("ELF identification version {} is not 1", bytes[EI_VERSION]));
  }
  // A shorter file is left to libelf, which calls it truncated.
  if (bytes.size() >= sizeof(Elf64_Ehdr)) {
    Elf64_Word version = 0;
    // Copied out rather than read through a cast pointer, which a byte buffer does not permit.
    std::memcpy(&version, bytes.data() + offsetof(Elf64_Ehdr, e_version), sizeof version);
    if (version != EV_CURRENT) return refuse(fmt::format("ELF version {} is not 1", version));
  }
  return {};
}

// A section header table that libelf cannot read whole yields no sections at all, so
// the program's symbols would silently be missing.
std::expected<void, DriverError> check_section_headers(Elf* elf, const GElf_Ehdr& header,
                                                       std::size_t file_size) {
  // A file without a section header table is accepted; it simply ends up with no symbols.
  if (header.e_shoff == 0 && header.e_shnum == 0) return {};
  // e_shnum, or for a table of SHN_LORESERVE or more sections the count in section 0.
  std::size_t count = header.e_shnum;
  if (count == 0 && elf_getshdrnum(elf, &count) != 0) {
    return refuse(fmt::format("corrupt section header table: {}", elf_errmsg(-1)));
  }
  if (count != 0 && header.e_shentsize != sizeof(Elf64_Shdr)) {
    return refuse(fmt::format(
        "corrupt section header table: entry size {} is not the {} bytes of a 64-bit ELF file",
        header.e_shentsize, sizeof(Elf64_Shdr)));
  }
  // The offset is tested first so that the subtraction cannot wrap, and dividing avoids an
  // overflowing product. With 1000 bytes and a table at offset 872, 128 bytes remain: 2 headers of
  // 64 bytes fit, 3 are refused.
  if (header.e_shoff > file_size || count > (file_size - header.e_shoff) / sizeof(Elf64_Shdr)) {
    return refuse(fmt::format(
        "corrupt section header table: {} headers at offset {} do not fit the file's {} bytes",
        count, header.e_shoff, file_size));
  }
  return {};
}

std::expected<void, DriverError> read_segments(Elf* elf, const GElf_Ehdr& header,
                                               ElfProgram& program) {
  const std::size_t file_size = program.file.size();
  if (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf64_Phdr)) {
    return refuse(
        fmt::format("program header entry size {} is not the {} bytes of a 64-bit ELF file",
                    header.e_phentsize, sizeof(Elf64_Phdr)));
  }
  // The count comes from libelf because `e_phnum` has 16 bits: the value PN_XNUM says that the
  // real count is stored in section 0, so the comparison below leaves that case out.
  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) return std::unexpected(libelf_error());
  // libelf offers no program headers at all when their table is cut short or misplaced.
  if (header.e_phnum != PN_XNUM && count != header.e_phnum) {
    return refuse(
        fmt::format("the {} program headers at offset {} cannot be read from the file's {} bytes "
                    "(truncated or misplaced?)",
                    header.e_phnum, header.e_phoff, file_size));
  }
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf, static_cast<int>(i), &phdr) == nullptr) {
      return std::unexpected(libelf_error());
    }
    if (phdr.p_type != PT_LOAD) continue;
    // Written without `p_offset + p_filesz`, which could wrap around. In a file of 4096 bytes, a
    // segment at offset 4000 may take 96 bytes but not 97. `ElfProgram::bytes` relies on this
    // check; the memory size and the 32-bit address range are checked later, in `load_program`.
    if (phdr.p_offset > file_size || phdr.p_filesz > file_size - phdr.p_offset) {
      return refuse(
          fmt::format("load segment {} takes {} bytes from offset {}, beyond the file's {} bytes",
                      i, phdr.p_filesz, phdr.p_offset, file_size));
    }
    program.segments.push_back({.address = phdr.p_vaddr,
                                .memory_size = phdr.p_memsz,
                                .file_size = phdr.p_filesz,
                                .flags = phdr.p_flags,
                                .file_offset = phdr.p_offset});
  }
  return {};
}

std::expected<void, DriverError> read_symbols(Elf* elf, ElfProgram& program) {
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
       section = elf_nextscn(elf, section)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(section, &shdr) == nullptr) return std::unexpected(libelf_error());
    // The entry size is a divisor below, so a table that gives 0 is passed over.
    if (shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr) return std::unexpected(libelf_error());
    const std::size_t symbols = data->d_size / shdr.sh_entsize;
    for (std::size_t k = 0; k < symbols; ++k) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(k), &symbol) == nullptr) {
        return std::unexpected(libelf_error());
      }
      // `sh_link` is the index of the string table that holds this symbol table's names. Nameless
      // entries, such as the null symbol at index 0, are skipped.
      const char* symbol_name = elf_strptr(elf, shdr.sh_link, symbol.st_name);
      if (symbol_name == nullptr || *symbol_name == '\0') continue;
      program.symbols.emplace_back(symbol_name, symbol.st_value);
    }
  }
  return {};
}

}  // namespace

// Scans in symbol table order, so of two symbols with the same name the earlier one decides the
// address.
std::optional<std::uint64_t> ElfProgram::symbol(std::string_view name) const {
  for (const auto& [symbol, value] : symbols) {
    if (symbol == name) return value;
  }
  return std::nullopt;
}

std::expected<ElfProgram, DriverError> parse_elf_program(std::vector<std::uint8_t> bytes) {
  // The bytes move in before the handle is opened on them. As `program` is declared before `elf`,
  // an early return closes the handle before the bytes are freed.
  ElfProgram program{.file = std::move(bytes), .entry = 0, .segments = {}, .symbols = {}};
  if (auto checked = check_identification(program.file); !checked) {
    return std::unexpected(checked.error());
  }
  // libelf requires this call before its other functions are used.
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(libelf_error());
  // libelf reads the bytes in place and never writes them with elf_memory's ELF_C_READ.
  std::unique_ptr<Elf, ElfCloser> elf(
      elf_memory(reinterpret_cast<char*>(program.file.data()), program.file.size()));
  if (!elf) return std::unexpected(libelf_error());
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr) return std::unexpected(libelf_error());
  if (header.e_type != ET_EXEC) {
    return refuse(fmt::format("ELF type {} is not an executable (ET_EXEC)", header.e_type));
  }
  program.entry = header.e_entry;
  if (auto read = read_segments(elf.get(), header, program); !read) {
    return std::unexpected(read.error());
  }
  // Has to precede `read_symbols`, which would take an unreadable table for a file without
  // symbols.
  if (auto checked = check_section_headers(elf.get(), header, program.file.size()); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto read = read_symbols(elf.get(), program); !read) return std::unexpected(read.error());
  return program;
}

std::expected<ElfProgram, BuildError> read_elf_program(const std::filesystem::path& path) {
  auto bytes = detail::read_whole_file(path, MAX_ELF_BYTES, "read the ELF executable");
  if (!bytes) return std::unexpected(BuildError{path, std::move(bytes.error())});
  auto program = parse_elf_program(std::move(*bytes));
  if (!program) return std::unexpected(BuildError{path, std::move(program.error())});
  // Moved, since returning `*program` as it stands would copy the whole file.
  return std::move(*program);
}

}  // namespace qel_build
