/*
 * Walks the CLI11 command tree and prints it twice over, as a bash script and as roff source. Both
 * outputs leave out options and commands with an empty group, which is how CLI11 hides them from
 * help. Text for the script passes through `word_list`, which drops words that would break the
 * quoting, while text for the page passes through `roff`, which escapes it. Options common to the
 * commands are described once, in the global section of the page.
 */
#include "docs.hpp"

#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace qelpkg {
namespace {

// Every spelling of the options of `app` that its help shows.
std::vector<std::string> option_spellings(const CLI::App& app) {
  std::vector<std::string> spellings;
  for (const CLI::Option* option : app.get_options()) {
    // Positionals have no spelling to complete, so only named options go on.
    if (!option->nonpositional() || option->get_group().empty()) continue;
    for (const std::string& name : option->get_lnames()) spellings.push_back("--" + name);
    for (const std::string& name : option->get_snames()) spellings.push_back("-" + name);
  }
  return spellings;
}

std::vector<const CLI::App*> commands(const CLI::App& app) {
  // Given a filter, `get_subcommands` looks through the declared subcommands; without one it would
  // return only those parsed on the current command line.
  return app.get_subcommands([](const CLI::App* command) { return !command->get_group().empty(); });
}

// A word list for `compgen -W`: the words the tool makes are plain, but a
// quote would end the list early.
std::string word_list(const std::vector<std::string>& words) {
  std::string list;
  for (const std::string& word : words) {
    // The whole word is left out, not escaped: `seal`, `a b`, `sign` become `seal sign`.
    if (word.find_first_of("'\"\\$` ") != std::string::npos) continue;
    if (!list.empty()) list += ' ';
    list += word;
  }
  return list;
}

// Text as roff shows it: backslashes and hyphens escaped, and a line that
// starts with a control character kept as text.
std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    // `\&` prints nothing but keeps the dot or quote from being first on the line, where roff
    // would take it for a request. `.x-y` becomes `\&.x\-y`. The start of the text counts as a
    // line start, because callers may put it there.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// "\fB--output\fR \fIFILE\fR" for an option, "\fIPKG\fR" for a positional.
std::string option_usage(const CLI::Option& option) {
  // A type size of 0 marks a flag, which takes no value and so shows none.
  const std::string value = option.get_type_size_max() == 0
                                ? ""
                                : fmt::format(" \\fI{}\\fR", roff(option.get_type_name()));
  if (!option.nonpositional()) {
    const char* more = option.get_items_expected_max() > 1 ? "..." : "";
    return fmt::format("\\fI{}\\fR{}", roff(option.get_name()), more);
  }
  std::string names;
  for (const std::string& name : option.get_snames()) {
    names += fmt::format("{}\\fB\\-{}\\fR", names.empty() ? "" : ", ", roff(name));
  }
  for (const std::string& name : option.get_lnames()) {
    names += fmt::format("{}\\fB\\-\\-{}\\fR", names.empty() ? "" : ", ", roff(name));
  }
  // The value follows the last spelling only, so `-o` and `--output` share one placeholder.
  return names + value;
}

// The options every command takes, listed once among the global ones.
bool is_common(const CLI::Option& option) {
  return option.check_lname("help") || option.check_lname("quiet") ||
         option.check_lname("no-progress");
}

void man_options(std::string& page, const CLI::App& app, bool common) {
  for (const CLI::Option* option : app.get_options()) {
    // `common` is true for the global section and false for a command's own, which keeps help,
    // quiet and no-progress from being repeated under each command.
    if (option->get_group().empty() || (!common && is_common(*option))) continue;
    page += fmt::format(".TP\n{}\n{}\n", option_usage(*option), roff(option->get_description()));
  }
}

}  // namespace

std::string bash_completion(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : commands(app)) names.push_back(command->get_name());
  std::vector<std::string> top = names;
  // Before a command is typed, both command names and global options are offered; after `help`,
  // only `names`.
  for (std::string& spelling : option_spellings(app)) top.push_back(std::move(spelling));

  // Doubled braces come out as single ones, and the two `{}` take the word lists. The script's
  // loop stops before the word being completed, so a half-typed command is not yet taken for the
  // command.
  std::string script = fmt::format(
      "# bash completion for qelpkg (made by qelpkg --completion bash)\n"
      "_qelpkg() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} command= i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case ${{COMP_WORDS[i]}} in\n"
      "      -*) ;;\n"
      "      *) command=${{COMP_WORDS[i]}}; break ;;\n"
      "    esac\n"
      "  done\n"
      "  local words=\n"
      "  case $command in\n"
      "    '') words='{}' ;;\n"
      "    help) words='{}' ;;\n",
      word_list(top), word_list(names));
  for (const CLI::App* command : commands(app)) {
    // The fixed `help)` branch above already handles it, and bash runs only the first branch that
    // matches.
    if (command->get_name() == "help") continue;
    // Options are offered only once the word starts with a hyphen. For `qelpkg seal m`, `words`
    // stays empty and bash falls back to file names.
    script += fmt::format("    {}) [[ $cur == -* ]] && words='{}' ;;\n", command->get_name(),
                          word_list(option_spellings(*command)));
  }
  script +=
      "  esac\n"
      "  # Nothing offered: bash completes file names (complete -o default).\n"
      "  COMPREPLY=()\n"
      "  [[ -n $words ]] && COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "  return 0\n"
      "}\n"
      "complete -o default -F _qelpkg qelpkg\n";
  return script;
}

std::string man_page(const CLI::App& app, std::string_view version,
                     std::string_view exit_statuses) {
  std::string page = fmt::format(
      ".TH QELPKG 1 \"\" \"qelpkg {}\" \"User Commands\"\n"
      ".SH NAME\n"
      "qelpkg \\- {}\n"
      ".SH SYNOPSIS\n"
      ".B qelpkg\n"
      "[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]\n"
      ".br\n"
      ".B qelpkg help\n"
      "[\\fICOMMAND\\fR]\n"
      ".SH DESCRIPTION\n"
      "{}\n"
      "Each command's options follow it on the command line; every command also takes\n"
      "\\fB\\-\\-help\\fR, \\fB\\-\\-quiet\\fR and \\fB\\-\\-no\\-progress\\fR.\n"
      ".SH OPTIONS\n",
      roff(version), roff(app.get_description()), roff(app.get_description()));
  man_options(page, app, true);
  page += ".SH COMMANDS\n";
  for (const CLI::App* command : commands(app)) {
    std::string usage = fmt::format("\\fB{}\\fR", roff(command->get_name()));
    // Decides only whether the synopsis shows [OPTIONS]: a command with nothing beyond the common
    // options goes without it.
    const auto options = command->get_options([](const CLI::Option* option) {
      return option->nonpositional() && !option->get_group().empty() && !is_common(*option);
    });
    if (!options.empty()) usage += " [\\fIOPTIONS\\fR]";
    for (const CLI::Option* option : command->get_options()) {
      if (option->nonpositional() || option->get_group().empty()) continue;
      // Positionals keep their declared order, the optional ones in brackets. For `seal` the line
      // reads as seal [OPTIONS] IN.
      usage +=
          option->get_required() ? " " + option_usage(*option) : " [" + option_usage(*option) + "]";
    }
    page += fmt::format(".SS \"{}\"\n{}\n.PP\n{}\n", roff(command->get_name()), usage,
                        roff(command->get_description()));
    man_options(page, *command, false);
  }
  page += ".SH \"EXIT STATUS\"\n";
  // Each line of the statuses gets its own output line through `.br`. For `0 ok\n1 bad`, the
  // pieces are 0 to 4 and 5 to 10; `start` then becomes 11, past the end, and the loop stops. A
  // final newline adds no empty entry.
  for (std::size_t start = 0; start < exit_statuses.size();) {
    std::size_t end = exit_statuses.find('\n', start);
    if (end == std::string_view::npos) end = exit_statuses.size();
    page += fmt::format("{}\n.br\n", roff(exit_statuses.substr(start, end - start)));
    start = end + 1;
  }
  return page;
}

}  // namespace qelpkg
