// The command line: one CLI11 subcommand per table entry, parsed, run, and
// its failure turned into one error line and an exit status.

#include "tool.hpp"

#include <algorithm>
#include <optional>
#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <qel/version.hpp>

#include "commands.hpp"
#include "docs.hpp"
#include "progress.hpp"

namespace qelpkg {

std::span<const CommandSpec* const> command_table() {
  // A new command is one more file in commands/ and one more line here.
  static constexpr const CommandSpec* TABLE[] = {
      &INFO_COMMAND,      &VERIFY_COMMAND,  &DIGEST_COMMAND, &SEAL_COMMAND,    &DUMP_COMMAND,
      &PACK_COMMAND,      &BUILD_COMMAND,   &DIFF_COMMAND,   &EXTRACT_COMMAND, &PLAN_COMMAND,
      &EXCEPTION_COMMAND, &PROFILE_COMMAND, &RUN_COMMAND,    &SIGN_COMMAND,    &DEVICES_COMMAND,
  };
  return TABLE;
}

std::string_view nearest_word(std::string_view word, std::span<const std::string_view> candidates) {
  // Edits (insertion, deletion, substitution, swap of neighbours) between
  // `word` and each candidate; the fewest wins, if no more than a third of
  // the word's length (at least one edit, at most three).
  const std::size_t allowed = std::clamp<std::size_t>(word.size() / 3, 1, 3);
  std::string_view best;
  std::size_t best_distance = allowed + 1;
  for (const std::string_view candidate : candidates) {
    const std::size_t n = word.size();
    const std::size_t m = candidate.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
      for (std::size_t j = 1; j <= m; ++j) {
        const std::size_t change = word[i - 1] == candidate[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
        if (i > 1 && j > 1 && word[i - 1] == candidate[j - 2] && word[i - 2] == candidate[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    if (d[n][m] < best_distance) {
      best_distance = d[n][m];
      best = candidate;
    }
  }
  return best;
}

namespace {

constexpr std::string_view EXIT_STATUSES =
    "Exit status: 0 success; 1 a refused package or an unreadable input; 2 a usage error.\n"
    "diff: 0 the same; 1 different; 2 trouble (an input that cannot be read or is not a package).";

void report_error(const Context& context, std::string_view message) {
  context.err << "qelpkg: error: " << message << '\n';
}

// "; did you mean X?" when one of `candidates` is near `word`, else `otherwise`.
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates,
                       std::string_view otherwise) {
  const std::vector<std::string_view> views(candidates.begin(), candidates.end());
  const std::string_view nearest = nearest_word(word, views);
  if (nearest.empty()) return std::string(otherwise);
  return "; did you mean " + std::string(nearest) + "?";
}

// Every spelling of the options of `app`, hidden ones included.
std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) continue;
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

bool is_option_of(const CLI::App& app, std::string_view arg) {
  const std::string name(arg.substr(0, arg.find('=')));
  const auto names = option_names(app);
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
  return names;
}

// The error line for an option `command` does not have.
std::string unknown_option(const CLI::App& command, std::string_view arg,
                           std::string_view help_command) {
  const std::string name(arg.substr(0, arg.find('=')));
  return "unknown option \"" + name + "\"" +
         suggestion(name, option_names(command),
                    "; " + std::string(help_command) + " --help lists the options");
}

}  // namespace

int run_tool(std::span<const std::string> args, const Context& context) {
  CLI::App app("Inspects, checks, builds, unpacks and runs qel application packages.", "qelpkg");
  app.set_version_flag("-V,--version", "qelpkg " QEL_VERSION_STRING);
  app.footer(std::string(EXIT_STATUSES));
  app.require_subcommand(1);
  app.fallthrough(false);

  // The commands see this context; its progress line is set once the
  // command line has said whether to draw one.
  Context run_context = context;
  bool no_progress = false;
  const auto add_progress_flags = [&](CLI::App& command) {
    if (command.get_option_no_throw("--quiet") == nullptr) {
      command.add_flag("--quiet", no_progress, "Draw no progress line");
    }
    if (command.get_option_no_throw("--no-progress") == nullptr) {
      command.add_flag("--no-progress", no_progress, "Draw no progress line");
    }
  };
  add_progress_flags(app);

  std::vector<std::pair<CLI::App*, std::function<Outcome()>>> runs;
  for (const CommandSpec* spec : command_table()) {
    CLI::App* command = app.add_subcommand(std::string(spec->name), std::string(spec->summary));
    runs.emplace_back(command, spec->declare(*command, run_context));
    add_progress_flags(*command);
  }
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Show the help of qelpkg or of one command");
  help->add_option("COMMAND", help_topic, "The command whose options to show");

  // The options before the command are the tool's own; the hidden ones
  // print the tool's reference texts.
  std::size_t first = 1;
  for (; first < args.size() && args[first].starts_with('-'); ++first) {
    const std::string& arg = args[first];
    if (arg == "--completion") {
      if (first + 1 < args.size() && args[first + 1] == "bash") {
        context.out << bash_completion(app);
        return EXIT_OK;
      }
      report_error(context, "--completion takes the shell: bash");
      return EXIT_USAGE;
    }
    if (arg == "--man") {
      context.out << man_page(app, QEL_VERSION_STRING, EXIT_STATUSES);
      return EXIT_OK;
    }
    if (!is_option_of(app, arg)) {
      report_error(context, unknown_option(app, arg, "qelpkg"));
      return EXIT_USAGE;
    }
  }
  if (first == args.size()) {
    const bool asks = std::any_of(args.begin() + 1, args.end(), [](const std::string& arg) {
      return arg == "-h" || arg == "--help" || arg == "--help-all" || arg == "-V" ||
             arg == "--version";
    });
    if (!asks) {
      // No command: the usage, as an error.
      context.err << app.help();
      return EXIT_USAGE;
    }
  } else {
    const auto names = command_names(app);
    if (std::find(names.begin(), names.end(), args[first]) == names.end()) {
      report_error(context, "unknown command \"" + args[first] + "\"" +
                                suggestion(args[first], names, "; qelpkg --help lists them"));
      return EXIT_USAGE;
    }
  }

  // Once a command is parsed, CLI11 shows that command's help instead.
  const std::string top_help = app.help();
  // CLI11 takes the arguments after the program name, last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // `qelpkg COMMAND --help` raises it inside the command.
    for (CLI::App* command : app.get_subcommands({})) {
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
    // An unknown option of the command is the fault to name, with its
    // nearest spelling, even when CLI11 first missed a required one.
    for (CLI::App* command : app.get_subcommands({})) {
      if (!command->parsed()) continue;
      for (const std::string& extra : command->remaining()) {
        if (extra.starts_with('-') && extra.size() > 1 && !is_option_of(*command, extra)) {
          report_error(context, unknown_option(*command, extra, "qelpkg " + command->get_name()));
          return EXIT_USAGE;
        }
      }
    }
    report_error(context, error.what());
    return EXIT_USAGE;
  }

  if (help->parsed()) {
    if (help_topic.empty()) {
      context.out << top_help;
      return EXIT_OK;
    }
    const auto& commands = app.get_subcommands({});
    const auto topic_at =
        std::find_if(commands.begin(), commands.end(),
                     [&](const CLI::App* command) { return command->get_name() == help_topic; });
    if (topic_at == commands.end()) {
      report_error(context,
                   "unknown command \"" + help_topic + "\"" +
                       suggestion(help_topic, command_names(app), "; qelpkg --help lists them"));
      return EXIT_USAGE;
    }
    context.out << (*topic_at)->help();
    return EXIT_OK;
  }

  std::optional<ProgressLine> line;
  if (context.err_is_terminal && !no_progress) {
    line.emplace(context.err, context.terminal_columns, PROGRESS_THRESHOLD);
    run_context.progress = &*line;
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
    line.reset();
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
