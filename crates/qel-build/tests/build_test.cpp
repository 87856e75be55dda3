// Manifests from JSON, and ELF executables made here byte by byte.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <qel_build/elf_program.hpp>
#include <qel_build/manifest.hpp>
#include "temp_dir.hpp"

namespace {

using qel_build::TileAddress;

// Covers the forms an address can take: a symbol name, a JSON number, and hex or decimal digits in
// a string. The lists left out of the text also show that they are optional.
TEST(Manifest, ParsesTilesAndRecords) {
  const auto manifest = qel_build::parse_manifest(R"({
    "compiler_version": "cc 1",
    "tiles": [{"physical_tile": 2, "elf": "a.elf", "command_address": "cmd",
               "diagnostic_address": 16},
              {"physical_tile": 3, "elf": "/abs/b.elf", "command_address": "0x10",
               "diagnostic_address": "077"}],
    "entry_points": [{"name": "main", "command": 1, "external_syncs": 0}]
  })",
                                                  "/base");
  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_EQ(manifest->tiles.size(), 2u);
  // `a.elf` comes back as written, not joined to `/base`; the directory is kept separately in
  // `base_dir`.
  EXPECT_EQ(manifest->tiles[0], (qel_build::ManifestTile{.physical_tile = 2,
                                                         .elf = "a.elf",
                                                         .command_address = "cmd",
                                                         .diagnostic_address = 16u}));
  // Numbers in strings: 0x hex, and decimal (a leading zero does not make it octal).
  EXPECT_EQ(manifest->tiles[1].command_address, TileAddress(std::uint64_t{16}));
  EXPECT_EQ(manifest->tiles[1].diagnostic_address, TileAddress(std::uint64_t{77}));
  EXPECT_EQ(manifest->records.compiler_version, "cc 1");
  ASSERT_EQ(manifest->records.entry_points.size(), 1u);
  EXPECT_EQ(manifest->base_dir, "/base");
}

// Expected texts are searched for anywhere in the message, so the syntax case depends on the words
// "parse error" and not on the rest of the library's wording.
TEST(Manifest, RefusalsNameTheField) {
  // The first case has its `physical_tile`, so the next field read, `elf`, is the one reported. In
  // the last, 100 brackets are properly closed: the text is valid JSON and nothing but the depth
  // limit can refuse it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tiles": [{"physical_tile": 1}]})", "tiles[0].elf: missing"},
      {R"({"tiles": [], "extra": 1})", "extra: unknown field"},
      {R"({"tiles": [{"physical_tile": -1, "elf": "a", "command_address": 0,
           "diagnostic_address": 0}]})",
       "tiles[0].physical_tile: expected an unsigned 32-bit integer, found -1"},
      {R"({"tiles": [{"physical_tile": 1, "elf": "a", "command_address": 1.5,
           "diagnostic_address": 0}]})",
       "tiles[0].command_address: expected a symbol name or an address"},
      {R"({"tiles": [{"physical_tile": 1, "elf": "a", "command_address": "0xffffffffffffffffff",
           "diagnostic_address": 0}]})",
       "is neither a 64-bit number nor a symbol name"},
      {R"({"tiles": [})", "parse error"},
      {std::string(100, '[') + std::string(100, ']'), "arrays and objects nest more than 64 deep"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    const auto manifest = qel_build::parse_manifest(json, ".");
    ASSERT_FALSE(manifest);
    // `parse_manifest` is given text and no path, so it has no file to name.
    EXPECT_TRUE(manifest.error().file.empty());
    EXPECT_NE(manifest.error().message().find(message), std::string::npos)
        << manifest.error().message();
  }
}

/// An executable of one PT_LOAD segment of `code` at 0x1000, entry at its start.
std::vector<std::uint8_t> executable(const std::vector<std::uint8_t>& code) {
  // Zeroed first, so the fields not set below, the section table's offset and count among them,
  // say that there is no such table.
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_entry = 0x1000;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  Elf64_Phdr segment{};
  segment.p_type = PT_LOAD;
  segment.p_flags = PF_R | PF_X;
  // The code follows the two headers directly: 64 bytes of file header and 56 of program header
  // put it at offset 120.
  segment.p_offset = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
  segment.p_vaddr = 0x1000;
  segment.p_filesz = code.size();
  // The segment is 32 bytes larger in memory than in the file, so the two sizes can be told apart:
  // five bytes of code give 37 in memory.
  segment.p_memsz = code.size() + 32;
  std::vector<std::uint8_t> file(sizeof header + sizeof segment + code.size());
  std::memcpy(file.data(), &header, sizeof header);
  std::memcpy(file.data() + sizeof header, &segment, sizeof segment);
  // An empty vector may have a null `data()`, which `memcpy` must not be given even for zero
  // bytes.
  if (!code.empty()) std::memcpy(file.data() + segment.p_offset, code.data(), code.size());
  return file;
}

// First reads a sound file, then damages one header field at a time and expects the error to name
// it.
TEST(ElfProgram, ReadsLoadSegmentsAndRefusesBrokenHeaders) {
  const std::vector<std::uint8_t> code = {1, 2, 3, 4, 5};
  const auto program = qel_build::parse_elf_program(executable(code));
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_EQ(program->entry, 0x1000u);
  ASSERT_EQ(program->segments.size(), 1u);
  // The 5 bytes of code plus the 32 that `executable` adds in memory.
  EXPECT_EQ(program->segments[0].memory_size, 37u);
  const auto bytes = program->bytes(program->segments[0]);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), code);

  // Overwrites `size` bytes at offset `at` of a newly made file, so the cases do not build on each
  // other. Copying the front of `value` gives its low bytes on a little-endian host, matching the
  // ELF data encoding set in the header.
  const auto patched = [&](std::size_t at, std::uint64_t value, std::size_t size) {
    auto file = executable(code);
    std::memcpy(file.data() + at, &value, size);
    return file;
  };
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {patched(offsetof(Elf64_Ehdr, e_version), 0, 4), "invalid input: ELF version 0 is not 1"},
      {patched(EI_VERSION, 2, 1), "invalid input: ELF identification version 2 is not 1"},
      {patched(offsetof(Elf64_Ehdr, e_phentsize), 48, 2),
       "invalid input: program header entry size 48 is not the 56 bytes of a 64-bit ELF file"},
      {patched(offsetof(Elf64_Ehdr, e_shoff), 0x10000, 8),
       "invalid input: corrupt section header table"},
      {patched(offsetof(Elf64_Ehdr, e_type), ET_REL, 2),
       "invalid input: ELF type 1 is not an executable (ET_EXEC)"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(message);
    auto edited = file;
    // An offset alone describes no sections, so this case also gets a count and an entry size:
    // three entries at 0x10000, far beyond the 125 bytes of the file. The case is picked by the
    // word "section" in its expected message, so rewording that message must keep the word.
    if (message.find("section") != std::string::npos) {
      const std::uint16_t count = 3;
      std::memcpy(edited.data() + offsetof(Elf64_Ehdr, e_shnum), &count, sizeof count);
      const std::uint16_t size = sizeof(Elf64_Shdr);
      std::memcpy(edited.data() + offsetof(Elf64_Ehdr, e_shentsize), &size, sizeof size);
    }
    const auto refused = qel_build::parse_elf_program(edited);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(message)) << refused.error().message();
  }
}

// The whole line is compared: the path and colon come from `BuildError::message`, the rest from
// the driver error, which is printed in full because it is not `Invalid`.
TEST(ElfProgram, AFileThatCannotBeReadIsIoNamingIt) {
  const auto missing = qel_build::read_elf_program("/nonexistent/tile.elf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "/nonexistent/tile.elf: read the ELF executable failed: No such file or directory "
            "(os error 2)");
  EXPECT_TRUE(std::holds_alternative<qel_driver::DriverError::Io>(missing.error().error.kind()));
}

// Builds from a real file in a temporary directory, first with a tile that must be refused and
// then without it.
TEST(BuildApplication, TilesOfOneProgramShareItsBlobs) {
  qel_package_tests::TempDir scratch;
  {
    const auto bytes = executable({9, 8, 7});
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before anything reads it.
    std::ofstream(scratch.path() / "t.elf", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  qel_build::Manifest manifest;
  manifest.base_dir = scratch.path();
  // Both tiles name the same file. Its code fills 0x1000 to 0x1002 and the segment runs on to
  // 0x1022, so 0x1004 lies in the part that has memory but no file bytes.
  for (std::uint32_t tile : {0u, 5u}) {
    manifest.tiles.push_back({.physical_tile = tile,
                              .elf = "t.elf",
                              .command_address = 0x1000u,
                              .diagnostic_address = 0x1004u});
  }
  // `executable` writes no symbol table, so no name can be found in the file and this tile makes
  // the whole build fail.
  manifest.tiles.push_back(
      {.physical_tile = 6, .elf = "t.elf", .command_address = "nope", .diagnostic_address = 0u});
  const auto refused = qel_build::build_application(manifest);
  ASSERT_FALSE(refused);
  // The error names the joined path, `base_dir` followed by the tile's `elf`.
  EXPECT_EQ(refused.error().file, scratch.path() / "t.elf");
  // Drops the tile with the unknown symbol, leaving the two that differ in their tile number
  // alone.
  manifest.tiles.pop_back();
  const auto app = qel_build::build_application(manifest, 1);
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_EQ(app->tiles.size(), 2u);
  // One blob for two tiles shows that the segment's bytes are stored once; the equal segment lists
  // below show that both tiles refer to it alike.
  EXPECT_EQ(app->blobs.size(), 1u);
  EXPECT_EQ(app->tiles[0].segments, app->tiles[1].segments);
  EXPECT_EQ(app->tiles[1].entry_point, 0x1000u);
}

}  // namespace
