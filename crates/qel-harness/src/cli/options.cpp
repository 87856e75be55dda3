// Parsing and validation of the runner's command line, in the order that decides which refusal
// wins.
#include "cli/options.hpp"

#include <qel_harness/format.hpp>
#include <utility>

#include <qel_harness/check.hpp>

#include "cli/arg_syntax.hpp"
#include "cli/help.hpp"
#include "cli/settings.hpp"

// check_thread_count casts parse_decimal's 64-bit result to std::size_t; with a narrower type, a
// huge count would silently lose its high bits.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "a thread count is read as a 64-bit number");

namespace qel_harness::detail {
namespace {

using namespace std::chrono_literals;

/// Checks of no declared kind get generous limits: their cost is not known in advance.
constexpr TimeThreshold UNKNOWN_KIND_THRESHOLD{60s, 120s};

constexpr std::string_view UNSTABLE_OPTIONS = "unstable-options";

// Names the setting that allows -Z too, so that one refused run tells everything needed.
std::string unstable_refusal(std::string_view what, std::string_view name) {
  return qel_harness::format(
      "the \"{}\" {} is accepted only by experimental builds of the toolchain, together with -Z "
      "unstable-options (which needs {} set in the environment)",
      name, what, BOOTSTRAP_VAR);
}

// Outcome of one validation step: nothing (go on), or the outcome that ends parsing.
using Step = std::optional<ParseOutcome>;

// Turns parsed arguments into RunOptions step by step. Each step writes its results into options_
// and returns an empty Step to go on, or the outcome that ends validation. It keeps references to
// the arguments and the lookup, so both must outlive it, and run() moves options_ out, so an
// instance serves for one run.
class Validator {
 public:
  Validator(const ParsedArgs& args, const EnvLookup& env) : args_(args), env_(env) {}

  ParseOutcome run() {
    // This step comes first because it sets allow_unstable_, which the later steps read. The
    // remaining order decides which mistake is reported: with --fail-fast but no -Z, plus
    // --color=blue, the user hears about fail-fast.
    if (auto end = check_unstable_marker()) return std::move(*end);
    if (auto end = check_unstable_flags()) return std::move(*end);
    if (auto end = check_time()) return std::move(*end);
    if (auto end = check_shuffle()) return std::move(*end);
    if (auto end = check_ignored()) return std::move(*end);
    if (auto end = check_thread_count()) return std::move(*end);
    if (auto end = check_color()) return std::move(*end);
    if (auto end = check_format()) return std::move(*end);
    fill_plain_options();
    return std::move(options_);
  }

 private:
  // A refusal blames the command line, a fault blames an environment setting; the caller reports
  // the two differently.
  static Step refuse(std::string text) { return ParseOutcome(Refusal{std::move(text)}); }
  static Step fault(std::string text) { return ParseOutcome(SettingFault{std::move(text)}); }

  // -Z needs the bootstrap marker (present, even empty) and knows one value.
  Step check_unstable_marker() {
    const std::string* value = args_.value(OptionId::Unstable);
    if (value == nullptr) return std::nullopt;
    // Only presence counts here; the content of the variable is not looked at.
    if (!env_(BOOTSTRAP_VAR)) {
      return refuse(qel_harness::format(
          "the option `Z` is accepted only by experimental builds of the toolchain; "
          "set {} to allow it",
          BOOTSTRAP_VAR));
    }
    if (*value != UNSTABLE_OPTIONS) return refuse("Unrecognized option to `Z`");
    allow_unstable_ = true;
    return std::nullopt;
  }

  // Sets `target` only when the flag is present and -Z was accepted. An absent flag leaves it
  // unchanged, so the defaults in RunOptions stand.
  Step unstable_flag(OptionId id, bool& target) {
    if (!args_.present(id)) return std::nullopt;
    if (!allow_unstable_) return refuse(unstable_refusal("flag", option_def(id).long_name));
    target = true;
    return std::nullopt;
  }

  Step check_unstable_flags() {
    if (auto end = unstable_flag(OptionId::ForceRunInProcess, options_.force_run_in_process))
      return end;
    if (auto end = unstable_flag(OptionId::ExcludeShouldPanic, options_.exclude_should_panic))
      return end;
    return unstable_flag(OptionId::FailFast, options_.fail_fast);
  }

  // The three threshold settings are read whenever either time option is given.
  Step check_time() {
    // Locals suffice because RunOptions does not store --report-time itself: time_options being
    // present says that times are wanted, and its error_on_excess carries --ensure-time.
    bool report = false;
    bool ensure = false;
    if (auto end = unstable_flag(OptionId::ReportTime, report)) return end;
    if (auto end = unstable_flag(OptionId::EnsureTime, ensure)) return end;
    // Without either option the settings are not read, so a malformed threshold cannot stop a run
    // that does not use it.
    if (!report && !ensure) return std::nullopt;
    auto time = read_time_options(env_, ensure);
    if (!time) return fault(std::move(time.error()));
    options_.time_options = *time;
    return std::nullopt;
  }

  // A seed from the option or the setting turns shuffling on by itself.
  Step check_shuffle() {
    if (auto end = unstable_flag(OptionId::Shuffle, options_.shuffle)) return end;
    // Without -Z the shuffle settings are ignored, not refused, so a variable left in the
    // environment does not break an ordinary run.
    if (!options_.shuffle && allow_unstable_) options_.shuffle = switch_is_on(env_(SHUFFLE_VAR));
    // The option wins over the setting: when it is given, the seed variable is not read and a
    // malformed value there goes unreported.
    if (const std::string* seed = args_.value(OptionId::ShuffleSeed)) {
      if (!allow_unstable_) return refuse(unstable_refusal("option", "shuffle-seed"));
      const auto parsed = parse_decimal(*seed);
      if (!parsed) {
        return refuse(qel_harness::format(
            "argument for --shuffle-seed must be a number (error: {})", parsed.error()));
      }
      options_.shuffle_seed = *parsed;
    } else if (allow_unstable_) {
      auto from_env = read_shuffle_seed(env_);
      if (!from_env) return fault(std::move(from_env.error()));
      options_.shuffle_seed = *from_env;
    }
    // Tests whether a seed is present, not its value, so a seed of 0 turns shuffling on too.
    if (options_.shuffle_seed) options_.shuffle = true;
    return std::nullopt;
  }

  Step check_ignored() {
    const bool include = args_.present(OptionId::IncludeIgnored);
    const bool only = args_.present(OptionId::Ignored);
    if (include && only)
      return refuse("the options --include-ignored and --ignored are mutually exclusive");
    // With both flags ruled out above, at most one of the two is true here. Yes adds the ignored
    // checks to the others; Only keeps nothing but the ignored ones.
    options_.run_ignored = include ? RunIgnored::Yes : only ? RunIgnored::Only : RunIgnored::No;
    return std::nullopt;
  }

  Step check_thread_count() {
    const std::string* value = args_.value(OptionId::TestThreads);
    if (value == nullptr) return std::nullopt;
    const auto parsed = parse_decimal(*value);
    if (!parsed) {
      return refuse(qel_harness::format(
          "argument for --test-threads must be a number > 0 (error: {})", parsed.error()));
    }
    // Zero parses as a valid number, so it needs a check of its own; "-1" already failed above at
    // the minus sign.
    if (*parsed == 0) return refuse("argument for --test-threads must not be 0");
    options_.check_threads = static_cast<std::size_t>(*parsed);
    return std::nullopt;
  }

  Step check_color() {
    const std::string* value = args_.value(OptionId::Color);
    if (value == nullptr) return std::nullopt;
    if (*value == "auto") {
      options_.color = ColorConfig::Auto;
    } else if (*value == "always") {
      options_.color = ColorConfig::Always;
    } else if (*value == "never") {
      options_.color = ColorConfig::Never;
    } else {
      return refuse(qel_harness::format(
          "argument for --color must be auto, always, or never (was {})", *value));
    }
    return std::nullopt;
  }

  Step check_format() {
    const std::string* value = args_.value(OptionId::Format);
    if (value == nullptr) {
      // --quiet matters only when --format is absent: --quiet with --format=pretty gives pretty
      // output.
      options_.format = args_.present(OptionId::Quiet) ? OutputFormat::Terse : OutputFormat::Pretty;
      return std::nullopt;
    }
    if (*value == "pretty") {
      options_.format = OutputFormat::Pretty;
    } else if (*value == "terse") {
      options_.format = OutputFormat::Terse;
    } else if (*value == "json" || *value == "junit") {
      // The two formats share one test so that both need -Z; the refusal names the one that was
      // asked for.
      if (!allow_unstable_) return refuse(unstable_refusal("format", *value));
      options_.format = *value == "json" ? OutputFormat::Json : OutputFormat::Junit;
    } else {
      return refuse(qel_harness::format(
          "argument for --format must be pretty, terse, json or junit (was {})", *value));
    }
    return std::nullopt;
  }

  // Comes last because nothing here can refuse.
  void fill_plain_options() {
    options_.list = args_.present(OptionId::List);
    options_.filters = args_.free();
    options_.filter_exact = args_.present(OptionId::Exact);
    options_.skip = args_.values(OptionId::Skip);
    options_.bench_benchmarks = args_.present(OptionId::Bench);
    // --bench alone turns checks off; --bench with --test runs both kinds, and with neither flag
    // only checks run.
    options_.run_checks = !options_.bench_benchmarks || args_.present(OptionId::Test);
    if (const std::string* path = args_.value(OptionId::Logfile)) options_.logfile = *path;
    // Either spelling of the flag is enough by itself. The variable is consulted only when both
    // are absent, and the value 0 leaves capturing on.
    options_.nocapture = args_.present(OptionId::NoCapture) ||
                         args_.present(OptionId::NoCaptureLegacy) ||
                         switch_is_on(env_(NOCAPTURE_VAR));
    options_.show_output = args_.present(OptionId::ShowOutput);
  }

  const ParsedArgs& args_;
  const EnvLookup& env_;
  bool allow_unstable_ = false;
  RunOptions options_;
};

}  // namespace

TimeThreshold TimeOptions::for_kind(CheckKind kind) const {
  switch (kind) {
    case CheckKind::Unit: return unit;
    case CheckKind::Integration: return integration;
    case CheckKind::Doc: return doc;
    // Leaves the switch for the fixed fallback. With no default label, a compiler can warn when a
    // new kind is not handled.
    case CheckKind::Unknown: break;
  }
  return UNKNOWN_KIND_THRESHOLD;
}

// Syntax errors come first, then help, then validation. So --help together with --color=blue still
// shows the help, while arguments that cannot be parsed are refused even when --help is among
// them.
ParseOutcome parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
  // subspan(1) on an empty span is undefined, so an empty argument list is passed on as it is.
  const auto rest = args.empty() ? args : args.subspan(1);
  auto parsed = parse_arguments(rest);
  if (!parsed) return Refusal{std::move(parsed.error())};
  if (parsed->present(OptionId::Help))
    return ShowHelp{help_text(args.empty() ? "..." : std::string_view(args[0]))};
  return Validator(*parsed, env).run();
}

}  // namespace qel_harness::detail
