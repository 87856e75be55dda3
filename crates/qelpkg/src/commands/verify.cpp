// `verify PKG`: reads with every check on and says whether the package passes.

#include <CLI/CLI.hpp>

#include <qel_package/digest.hpp>

#include "../commands.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

struct Options {
  std::string package;
  bool no_validate = false;
  bool json = false;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("PKG", options->package, "Package file")->required();
  command.add_flag("--no-validate", options->no_validate,
                   "Check blob and package digests only, not the records' consistency");
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    qel_package::ReadOptions read;
    read.validate = !options->no_validate;
    auto package = load_package(options->package, read, context);
    if (!package) {
      if (options->json) {
        print_json(context, {{"ok", false}, {"error", package.error().message}});
      }
      return std::unexpected(std::move(package.error()));
    }
    // The reader compared the stored digest with the records', so this is both.
    const std::string digest = qel_package::hex_digest(package->app.build_digest());
    if (options->json) {
      print_json(context, {{"ok", true}, {"digest", digest}, {"validated", read.validate}});
    } else {
      context.out << "ok " << digest << '\n';
    }
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec VERIFY_COMMAND{
    "verify", "Check a package: blob digests, package digest, consistency", declare};

}  // namespace qelpkg
