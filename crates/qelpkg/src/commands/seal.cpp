// `seal IN -o OUT`: turns a message without a digest (written by hand or by
// `capnp encode`) into a package the reader accepts.

#include <CLI/CLI.hpp>

#include <qel_internal/try.hpp>
#include <qel_package/digest.hpp>

#include "../commands.hpp"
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

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("IN", options->input, "Package message, with or without a digest")->required();
  command.add_option("-o,--output", options->output, "Sealed package to write")->required();
  command.add_flag("--no-validate", options->no_validate,
                   "Seal records that fail the consistency checks");
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    qel_package::ReadOptions read;
    read.allow_missing_digest = true;
    read.validate = !options->no_validate;
    QEL_ASSIGN_OR_RETURN(auto package, load_package(options->input, read, context));
    // The writer always stores the digest of the records it writes.
    if (auto written = package.app.write(std::filesystem::path(options->output)); !written) {
      return std::unexpected(package_failure(options->output, written.error()));
    }
    const std::string digest = qel_package::hex_digest(package.app.build_digest());
    if (options->json) {
      print_json(context, {{"output", options->output}, {"digest", digest}});
    } else {
      context.out << "sealed " << digest << '\n';
    }
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec SEAL_COMMAND{"seal", "Write a message without a digest as a sealed package",
                               declare};

}  // namespace qelpkg
