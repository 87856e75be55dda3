// `seal IN -o OUT`: turns a message without a digest (written by hand or by
// `capnp encode`) into a package the reader accepts.

#include <CLI/CLI.hpp>

#include <qel_internal/try.hpp>
#include <qel_package/digest.hpp>

#include "../commands.hpp"
#include "../files.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

struct Options {
  std::string input;
  std::string output;
  bool no_validate = false;
  bool json = false;
};

/// A message whose records were edited but that kept the digest of the
/// records before: the reader refuses it, and sealing needs the digest gone.
Failure with_edit_hint(Failure failure) {
  // The reader's words for a stored digest that is not that of the records.
  if (failure.message.find("the package digest ") != std::string::npos &&
      failure.message.find(" does not match the digest ") != std::string::npos) {
    failure.message += "; remove the digest field to seal edited records";
  }
  return failure;
}

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command
      .add_option("IN", options->input,
                  "Package message, with or without a digest (- for standard input)")
      ->required();
  command
      .add_option("-o,--output", options->output, "Sealed package to write (- for standard output)")
      ->required();
  command.add_flag("--no-validate", options->no_validate,
                   "Seal records that fail the consistency checks");
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    return with_json_failure(options->json, context, [&]() -> Outcome {
      const std::filesystem::path output(options->output);
      if (options->json && is_standard_stream(output)) {
        return usage("--json needs -o FILE: the standard output carries the package");
      }
      QEL_TRY(check_output(output));
      qel_package::ReadOptions read;
      read.allow_missing_digest = true;
      read.validate = !options->no_validate;
      auto package = load_package(options->input, read, context);
      if (!package) return std::unexpected(with_edit_hint(std::move(package.error())));
      // The writer always stores the digest of the records it writes.
      QEL_TRY(write_package(package->app, output, qel_package::WriteOptions{}));
      report_written(context, options->json, output,
                     qel_package::hex_digest(package->app.build_digest()));
      return EXIT_OK;
    });
  };
}

}  // namespace

const CommandSpec SEAL_COMMAND{"seal", "Write a message without a digest as a sealed package",
                               declare};

}  // namespace qelpkg
