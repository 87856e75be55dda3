// The checks of the driver core that the self-check program runs. Each one builds its
// inputs in memory, calls one driver function and compares the result with fixed values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <qel_driver/framing.hpp>
#include <qel_driver/host_transfer.hpp>
#include <qel_driver/tile_exception.hpp>
#include <qel_harness/assert.hpp>
#include <qel_harness/check.hpp>
#include <qel_package/records.hpp>

namespace qel_driver {
// The checks stand indented in their namespace, so that each check's name starts at column 8,
// where the check table records it. The block keeps the root style with nested namespaces
// indented (NamespaceIndentation: Inner), which the formatter is told to leave alone.
// clang-format off
namespace tests {

  /// A slice of `size` bytes at `page_offset` of host page `page`, at file offset 0.
  qel_package::HostSlice host_slice(std::uint32_t page, std::uint64_t page_offset,
                                    std::uint64_t size) {
    return {.page = page, .page_offset = page_offset, .file_offset = 0, .size = size};
  }

  /// The little-endian 32-bit word at `offset` of `bytes`.
  std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) word |= std::uint32_t{bytes[offset + i]} << (8 * i);
    return word;
  }

  bool is_trailer_byte(std::uint8_t byte) { return byte == 0xff; }

  QEL_CHECK()
  void framing_marks_final_packet() {
    const std::vector<std::uint8_t> image(993, 0x5a);
    const auto frames = qel_harness::expect(frame_tile(17, image), "frame_tile returned an error");
    QEL_ASSERT_EQ(frames.size(), 2 * FRAME_SIZE);
    QEL_ASSERT_EQ(word_at(frames, 4), 17);
    QEL_ASSERT_EQ(word_at(frames, 8), 0);
    QEL_ASSERT_EQ(word_at(frames, FRAME_SIZE + 8), FRAME_FINAL_FLAG);
    const auto first_trailer =
        std::span(frames).subspan(FRAME_SIZE - FRAME_TRAILER_SIZE, FRAME_TRAILER_SIZE);
    QEL_ASSERT(std::ranges::all_of(first_trailer, is_trailer_byte));
  }

  QEL_CHECK()
  void detects_reused_host_transfer_storage() {
    qel_package::HostCall call{
        .name = "graph",
        .command = 0,
        .phases = 0,
        .inputs = {host_slice(1, 0, 4096), host_slice(2, 0, 4096)},
        .outputs = {host_slice(1, 4096, 4)},
        .invocations = 1,
        .input_batch_ends = {},
        .output_batch_ends = {},
    };
    QEL_ASSERT(!host_call_reuses_storage(call));
    call.inputs[1].page = 1;
    QEL_ASSERT(host_call_reuses_storage(call));
  }

  QEL_CHECK()
  void host_batch_ranges_support_parallel_and_legacy_calls() {
    const std::uint32_t ends[] = {2, 5};
    const std::vector<IndexRange> parallel{{0, 2}, {2, 5}};
    QEL_ASSERT_EQ(host_batch_ranges(ends, 5), parallel);
    const std::vector<IndexRange> legacy{{0, 1}, {1, 2}, {2, 3}};
    QEL_ASSERT_EQ(host_batch_ranges({}, 3), legacy);
  }

  QEL_CHECK()
  void decodes_every_qel21_exception_type() {
    using Converted = std::expected<TileException, std::uint8_t>;
    for (std::size_t v = 0; v < TileException::ALL.size(); ++v) {
      const TileException kind = TileException::ALL[v];
      const auto value = static_cast<std::uint8_t>(v);
      QEL_ASSERT_EQ(TileException::from_value(value), Converted(kind));
      QEL_ASSERT_EQ(TileException::from_status(std::uint32_t{value} << 4), kind);
      QEL_ASSERT(kind.architecture_name().starts_with("TEXCPT_"));
    }
    QEL_ASSERT_EQ(TileException::from_value(16), Converted(std::unexpect, 16));
    QEL_ASSERT(TileException::BreakOnSync.is_debug());
    QEL_ASSERT(!TileException::InvalidExchangeConfiguration.is_debug());
  }

}  // namespace tests
// clang-format on
}  // namespace qel_driver
