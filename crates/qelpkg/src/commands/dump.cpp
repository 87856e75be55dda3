// `dump PKG [--blobs DIR]`: the whole application as JSON, each blob by its
// digest; with --blobs, each blob's content in DIR/<hex digest>.

#include <CLI/CLI.hpp>

#include <qel_internal/try.hpp>
#include <qel_package/digest.hpp>

#include "../commands.hpp"
#include "../files.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

// Loads a package with its envelope and prints the application as JSON, after writing the blob
// contents to a directory if one was given. The files come first, so a failed write ends the
// command before any JSON is printed.
struct Options {
  std::string package;
  std::string blobs;
  bool no_validate = false;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("PKG", options->package, "Package file (- for standard input)")->required();
  command.add_option("--blobs", options->blobs, "Directory to write each blob's content into");
  command.add_flag("--no-validate", options->no_validate,
                   "Dump records that fail the consistency checks");
  return [options, &context]() -> Outcome {
    qel_package::ReadOptions read = inspection_options();
    // The option is the negative of the field: validation stays on unless --no-validate is given.
    read.validate = !options->no_validate;
    QEL_ASSIGN_OR_RETURN(auto package, load_package(options->package, read, context));
    QEL_ASSIGN_OR_RETURN(auto envelope, load_envelope(options->package, package));
    if (!options->blobs.empty()) {
      const std::filesystem::path directory(options->blobs);
      std::error_code error;
      // The error_code overload reports failure without throwing, and a directory that already
      // exists is not an error.
      std::filesystem::create_directories(directory, error);
      if (error) return std::unexpected(file_failure(directory, error.message()));
      // Files are named by digest, so blobs with equal digests share one file. A failure part way
      // leaves the files written before it.
      for (const auto& blob : package.app.blobs) {
        QEL_TRY(write_file(directory / qel_package::hex_digest(blob.digest), blob.bytes));
      }
    }
    print_json(context, dump_json(package.app, envelope));
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec DUMP_COMMAND{"dump", "Print the whole application as JSON", declare};

}  // namespace qelpkg
