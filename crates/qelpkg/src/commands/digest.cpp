// `digest PKG`: the application digest in hex.

#include <CLI/CLI.hpp>

#include <qel_internal/try.hpp>
#include <qel_package/digest.hpp>

#include "../commands.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

// Loads a package and prints the digest of the application in it, as a bare line or as a JSON
// document.
struct Options {
  std::string package;
  bool json = false;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("PKG", options->package, "Package file (- for standard input)")->required();
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    // The work sits in an inner lambda so that a load failure returned by the macro below passes
    // through with_json_failure before it leaves the action.
    return with_json_failure(options->json, context, [&]() -> Outcome {
      QEL_ASSIGN_OR_RETURN(auto package,
                           load_package(options->package, inspection_options(), context));
      // Recomputed from the loaded records, not copied from a digest stored in the envelope.
      const std::string digest = qel_package::hex_digest(package.app.build_digest());
      if (options->json) {
        print_json(context, json_document({{"digest", digest}}));
      } else {
        context.out << digest << '\n';
      }
      return EXIT_OK;
    });
  };
}

}  // namespace

const CommandSpec DIGEST_COMMAND{"digest", "Print the application digest", declare};

}  // namespace qelpkg
