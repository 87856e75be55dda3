// `build MANIFEST.json -o PKG`: a package from the tile programs a compiler
// produced (qel::build reads the manifest and the executables).

#include <filesystem>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_build/manifest.hpp>
#include <qel_package/digest.hpp>
#include <qel_package/records.hpp>

#include "../commands.hpp"
#include "../files.hpp"
#include "../records_json.hpp"
#include "../text_table.hpp"

namespace qelpkg {
namespace {

// Turns a build manifest into a package file and reports the result. declare binds the command
// line to a shared Options object and returns the action that runs after parsing; the action reads
// the manifest, builds the application, writes it and only then prints the digest and the tile and
// blob counts. A failure at one stage returns at once, so no success line or document appears
// unless the write succeeded.
struct Options {
  std::string manifest;
  std::string output;
  bool json = false;
};

/// The failure line of a build error: the file it names, else the manifest.
Failure build_failure(const std::filesystem::path& manifest, qel_build::BuildError error) {
  // The file is filled in before message() is called, and on a by-value copy, so the caller's
  // error stays as it was.
  if (error.file.empty()) error.file = manifest;
  return Failure{error.message(), EXIT_REFUSED};
}

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  // Shared ownership keeps the fields alive after declare returns: CLI11 stores into them during
  // parsing and the action reads them later.
  auto options = std::make_shared<Options>();
  command.add_option("MANIFEST", options->manifest, "Build manifest (JSON)")->required();
  command.add_option("-o,--output", options->output, "Package file to write")->required();
  command.add_flag("--json", options->json, "Print one JSON document");
  // Copies the shared pointer but refers to context, which must therefore outlive the returned
  // action.
  return [options, &context]() -> Outcome {
    const std::filesystem::path manifest_path(options->manifest);
    auto manifest = qel_build::read_manifest(manifest_path);
    if (!manifest) return std::unexpected(build_failure(manifest_path, manifest.error()));
    auto app = qel_build::build_application(*manifest);
    if (!app) return std::unexpected(build_failure(manifest_path, app.error()));
    if (auto written = app->write(std::filesystem::path(options->output)); !written) {
      return std::unexpected(package_failure(options->output, written.error()));
    }
    // Computed from the application in memory, not read back from the written file.
    const std::string digest = qel_package::hex_digest(app->build_digest());
    if (options->json) {
      print_json(context, {{"format", 1},
                           {"output", options->output},
                           {"digest", digest},
                           {"tiles", app->tiles.size()},
                           {"blobs", app->blobs.size()}});
    } else {
      context.out << fmt::format("built {}: {}, {}, digest {}\n", options->output,
                                 plural(app->tiles.size(), "tile", "tiles"),
                                 plural(app->blobs.size(), "blob", "blobs"), digest);
    }
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec BUILD_COMMAND{"build", "Build a package from a manifest and ELF tile programs",
                                declare};

}  // namespace qelpkg
