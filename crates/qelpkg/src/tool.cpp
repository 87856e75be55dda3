// The command line: one CLI11 subcommand per table entry, parsed, run, and
// its failure turned into one error line and an exit status.

#include "tool.hpp"

#include <algorithm>
#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <qel/version.hpp>

#include "commands.hpp"

namespace qelpkg {

std::span<const CommandSpec* const> command_table() {
  // A new command is one more file in commands/ and one more line here.
  static constexpr const CommandSpec* TABLE[] = {
      &INFO_COMMAND,      &VERIFY_COMMAND,  &DIGEST_COMMAND, &SEAL_COMMAND,    &DUMP_COMMAND,
      &PACK_COMMAND,      &BUILD_COMMAND,   &DIFF_COMMAND,   &EXTRACT_COMMAND, &PLAN_COMMAND,
      &EXCEPTION_COMMAND, &PROFILE_COMMAND, &RUN_COMMAND,    &SIGN_COMMAND,
  };
  return TABLE;
}

namespace {

void report_error(const Context& context, std::string_view message) {
  context.err << "qelpkg: error: " << message << '\n';
}

}  // namespace

int run_tool(std::span<const std::string> args, const Context& context) {
  CLI::App app("Inspects, checks, builds, unpacks and runs qel application packages.", "qelpkg");
  app.set_version_flag("--version", "qelpkg " QEL_VERSION_STRING);
  app.require_subcommand(1);
  app.fallthrough(false);

  std::vector<std::pair<CLI::App*, std::function<Outcome()>>> runs;
  for (const CommandSpec* spec : command_table()) {
    CLI::App* command = app.add_subcommand(std::string(spec->name), std::string(spec->summary));
    runs.emplace_back(command, spec->declare(*command, context));
  }

  // CLI11 would call an unknown command a missing one.
  if (args.size() > 1 && !args[1].starts_with('-')) {
    const auto table = command_table();
    if (std::none_of(table.begin(), table.end(),
                     [&](const CommandSpec* spec) { return spec->name == args[1]; })) {
      report_error(context, "unknown command \"" + args[1] + "\"; qelpkg --help lists them");
      return EXIT_USAGE;
    }
  }

  // CLI11 takes the arguments after the program name, last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // `qelpkg COMMAND --help` raises it inside the command.
    for (const auto& [command, run] : runs) {
      if (command->parsed()) {
        context.out << command->help();
        return EXIT_OK;
      }
    }
    context.out << app.help();
    return EXIT_OK;
  } catch (const CLI::CallForAllHelp&) {
    context.out << app.help("", CLI::AppFormatMode::All);
    return EXIT_OK;
  } catch (const CLI::CallForVersion&) {
    context.out << app.version() << '\n';
    return EXIT_OK;
  } catch (const CLI::ParseError& error) {
    report_error(context, error.what());
    return EXIT_USAGE;
  }

  for (const auto& [command, run] : runs) {
    if (!command->parsed()) continue;
    Outcome outcome = [&]() -> Outcome {
      try {
        return run();
      } catch (const std::bad_alloc&) {
        return refuse("out of memory");
      } catch (const nlohmann::json::exception& error) {
        // Only a fault of the tool's own JSON handling reaches here.
        return refuse(error.what());
      }
    }();
    if (!outcome) {
      report_error(context, outcome.error().message);
      return outcome.error().status;
    }
    return *outcome;
  }
  report_error(context, "no command given");
  return EXIT_USAGE;
}

}  // namespace qelpkg
