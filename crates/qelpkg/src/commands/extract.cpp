// `extract PKG --tile N -o FILE`: a tile's memory image (or, with --frames,
// its load packets); `extract PKG --blob HEX -o FILE`: one blob's content.
//
// The image is written as its segments lay it out, not assembled in memory:
// each segment's bytes at its offset, the gaps and the zero tails left as
// holes of the file, so a package whose few bytes spread over gigabytes of
// address space costs little. The bytes are those of `tile_image`.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_driver/framing.hpp>
#include <qel_internal/try.hpp>
#include <qel_package/digest.hpp>
#include <qel_package/sha256.hpp>

#include "../commands.hpp"
#include "../files.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

using qel_package::PackageError;

/// Largest image written to the standard output or cut into load packets
/// unless --allow-large is given: a stream gets every zero byte that a file
/// leaves as a hole, and the packets are built in memory.
constexpr std::uint64_t STREAMED_IMAGE_LIMIT = std::uint64_t{256} << 20;

struct Options {
  std::string package;
  std::optional<std::uint32_t> tile;
  std::string blob;
  bool frames = false;
  bool allow_large = false;
  bool json = false;
  std::string output;
};

/// The memory image of `physical_tile` as extents over zeros, with the
/// checks of `Application::tile_image`: position 0 is the lowest segment
/// address, and a later segment overwrites an earlier one where they meet.
/// The extents view the package's raw blobs in place and its zstd blobs as
/// decoded into `decoded` (one buffer per blob, each decoded once).
std::expected<SparseContent, PackageError> tile_layout(
    const qel_package::PackageView& view, std::uint32_t physical_tile,
    std::vector<std::vector<std::uint8_t>>& decoded) {
  const qel_package::Application& app = view.records();
  const auto tile =
      std::ranges::find(app.tiles, physical_tile, &qel_package::TileImage::physical_tile);
  if (tile == app.tiles.end()) {
    return std::unexpected(
        PackageError::invalid(fmt::format("no tile image has physical tile {}", physical_tile)));
  }
  if (tile->segments.empty()) {
    return std::unexpected(PackageError::invalid(
        fmt::format("tile image of physical tile {} has no segments", physical_tile)));
  }
  std::uint32_t load_base = tile->segments.front().address;
  std::uint32_t highest_end = 0;
  for (const qel_package::Segment& segment : tile->segments) {
    const auto fail = [&](std::string text) {
      return std::unexpected(PackageError::invalid(std::move(text)));
    };
    std::uint32_t end = 0;
    if (__builtin_add_overflow(segment.address, segment.memory_size, &end)) {
      return fail(fmt::format(
          "segment at address {} of tile {} with memory size {} ends beyond the 32-bit tile "
          "address space",
          segment.address, physical_tile, segment.memory_size));
    }
    if (segment.blob >= app.blobs.size()) {
      return fail(fmt::format(
          "segment at address {} of tile {} names blob {}, but the application has {} blobs",
          segment.address, physical_tile, segment.blob, app.blobs.size()));
    }
    const std::uint64_t blob_size = view.blob_size(segment.blob);
    std::uint64_t file_end = 0;
    if (__builtin_add_overflow(segment.blob_offset, segment.file_size, &file_end) ||
        file_end > blob_size) {
      return fail(fmt::format(
          "segment at address {} of tile {} takes {} bytes from offset {} of blob {}, which "
          "holds only {} bytes",
          segment.address, physical_tile, segment.file_size, segment.blob_offset, segment.blob,
          blob_size));
    }
    if (segment.file_size > segment.memory_size) {
      return fail(
          fmt::format("segment at address {} of tile {} has file size {} beyond its memory size {}",
                      segment.address, physical_tile, segment.file_size, segment.memory_size));
    }
    load_base = std::min(load_base, segment.address);
    highest_end = std::max(highest_end, end);
  }
  SparseContent content{.size = highest_end - load_base, .extents = {}};
  decoded.resize(view.blob_count());
  std::vector<std::optional<std::span<const std::uint8_t>>> blobs(view.blob_count());
  for (const qel_package::Segment& segment : tile->segments) {
    if (segment.file_size == 0) continue;
    auto& blob = blobs[segment.blob];
    if (!blob) {
      auto content_of = view.blob(segment.blob, decoded[segment.blob]);
      if (!content_of) return std::unexpected(std::move(content_of.error()));
      blob = *content_of;
    }
    content.extents.push_back({.offset = segment.address - load_base,
                               .bytes = blob->subspan(segment.blob_offset, segment.file_size)});
  }
  return content;
}

/// The image that `content` describes, in memory: the bytes of `tile_image`.
std::vector<std::uint8_t> assembled(const SparseContent& content) {
  std::vector<std::uint8_t> image;
  image.reserve(content.size);
  stream_content(content, [&](std::span<const std::uint8_t> piece) {
    image.insert(image.end(), piece.begin(), piece.end());
    return true;
  });
  return image;
}

std::string content_digest(const SparseContent& content) {
  qel_package::Sha256 hasher;
  stream_content(content, [&](std::span<const std::uint8_t> piece) {
    hasher.update(piece);
    return true;
  });
  return qel_package::hex_digest(hasher.finish());
}

std::expected<void, Failure> within_limit(const Options& options, std::uint64_t size,
                                          std::string_view what) {
  if (size <= STREAMED_IMAGE_LIMIT || options.allow_large) return {};
  return std::unexpected(file_failure(
      options.package,
      fmt::format("the image of tile {} has {} bytes, more than the {} {} without --allow-large",
                  *options.tile, size, STREAMED_IMAGE_LIMIT, what)));
}

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("PKG", options->package, "Package file (- for standard input)")->required();
  auto* tile =
      command.add_option("--tile", options->tile, "Physical tile whose memory image to write");
  auto* blob = command.add_option("--blob", options->blob, "Hex digest of the blob to write");
  tile->excludes(blob);
  command
      .add_flag("--frames", options->frames, "Write the tile's load packets instead of its image")
      ->needs(tile);
  command.add_flag("--allow-large", options->allow_large,
                   "Stream or frame an image above 256 MiB (a file gets holes, not this limit)");
  command.add_option("-o,--output", options->output, "File to write (- for standard output)")
      ->required();
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    return with_json_failure(options->json, context, [&]() -> Outcome {
      if (!options->tile && options->blob.empty()) return usage("extract needs --tile or --blob");
      std::optional<qel_package::Digest> digest;
      if (!options->blob.empty()) {
        digest = parse_hex_digest(options->blob);
        if (!digest) return usage("--blob: expected 64 lowercase hexadecimal digits");
      }
      const std::filesystem::path output(options->output);
      if (options->json && is_standard_stream(output)) {
        return usage("--json needs -o FILE: the standard output carries the data");
      }
      QEL_TRY(check_output(output));
      QEL_TRY(check_not_input(options->package, output));
      // Only the blobs written are read and verified.
      QEL_ASSIGN_OR_RETURN(
          auto package,
          view_package(options->package, {.read = inspection_options(), .verify_on_demand = true},
                       context));
      const qel_package::PackageView& view = package.view;
      if (digest) {
        const auto& blobs = view.records().blobs;
        for (std::size_t i = 0; i < blobs.size(); ++i) {
          if (blobs[i].digest != *digest) continue;
          std::vector<std::uint8_t> buffer;
          auto content = view.blob(i, buffer);
          if (!content) return std::unexpected(package_failure(options->package, content.error()));
          QEL_TRY(write_file(output, *content));
          report_written(context, options->json, output, options->blob,
                         {{"size", content->size()}});
          return EXIT_OK;
        }
        return std::unexpected(
            file_failure(options->package, fmt::format("no blob has digest {}", options->blob)));
      }
      std::vector<std::vector<std::uint8_t>> decoded;
      auto layout = tile_layout(view, *options->tile, decoded);
      if (!layout) return std::unexpected(package_failure(options->package, layout.error()));
      if (!options->frames) {
        if (is_standard_stream(output)) {
          QEL_TRY(within_limit(*options, layout->size, "written to a stream"));
        }
        QEL_TRY(write_sparse_file(output, *layout));
        report_written(context, options->json, output, content_digest(*layout),
                       {{"size", layout->size}});
        return EXIT_OK;
      }
      QEL_TRY(within_limit(*options, layout->size, "cut into load packets"));
      auto packets = qel_driver::frame_tile(*options->tile, assembled(*layout));
      if (!packets) {
        return std::unexpected(file_failure(options->package, packets.error().message()));
      }
      QEL_TRY(write_file(output, *packets));
      report_written(context, options->json, output,
                     qel_package::hex_digest(qel_package::sha256(*packets)),
                     {{"size", packets->size()}});
      return EXIT_OK;
    });
  };
}

}  // namespace

const CommandSpec EXTRACT_COMMAND{"extract", "Write a tile's image, its load packets or a blob",
                                  declare};

}  // namespace qelpkg
