// `extract PKG --tile N -o FILE`: a tile's memory image (or, with --frames,
// its load packets); `extract PKG --blob HEX -o FILE`: one blob's content.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_driver/framing.hpp>
#include <qel_internal/try.hpp>

#include "../commands.hpp"
#include "../files.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

struct Options {
  std::string package;
  std::optional<std::uint32_t> tile;
  std::string blob;
  bool frames = false;
  std::string output;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("PKG", options->package, "Package file")->required();
  auto* tile =
      command.add_option("--tile", options->tile, "Physical tile whose memory image to write");
  auto* blob = command.add_option("--blob", options->blob, "Hex digest of the blob to write");
  tile->excludes(blob);
  command
      .add_flag("--frames", options->frames, "Write the tile's load packets instead of its image")
      ->needs(tile);
  command.add_option("-o,--output", options->output, "File to write")->required();
  return [options, &context]() -> Outcome {
    if (!options->tile && options->blob.empty()) return usage("extract needs --tile or --blob");
    std::optional<qel_package::Digest> digest;
    if (!options->blob.empty()) {
      digest = parse_hex_digest(options->blob);
      if (!digest) return usage("--blob: expected 64 lowercase hexadecimal digits");
    }
    QEL_ASSIGN_OR_RETURN(auto package,
                         load_package(options->package, inspection_options(), context));
    const std::filesystem::path output(options->output);
    if (digest) {
      for (const auto& stored : package.app.blobs) {
        if (stored.digest != *digest) continue;
        QEL_TRY(write_file(output, stored.bytes));
        return EXIT_OK;
      }
      return std::unexpected(
          file_failure(options->package, fmt::format("no blob has digest {}", options->blob)));
    }
    auto image = package.app.tile_image(*options->tile);
    if (!image) return std::unexpected(package_failure(options->package, image.error()));
    if (!options->frames) {
      QEL_TRY(write_file(output, *image));
      return EXIT_OK;
    }
    auto packets = qel_driver::frame_tile(*options->tile, *image);
    if (!packets) return std::unexpected(file_failure(options->package, packets.error().message()));
    QEL_TRY(write_file(output, *packets));
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec EXTRACT_COMMAND{"extract", "Write a tile's image, its load packets or a blob",
                                  declare};

}  // namespace qelpkg
