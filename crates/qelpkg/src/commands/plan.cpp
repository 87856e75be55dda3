// `plan PKG [--call NAME]`: what each host call moves, batch by batch.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <map>

#include <qel_driver/host_transfer.hpp>
#include <qel_internal/try.hpp>
#include <qel_text/escape.hpp>

#include "../commands.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"
#include "../text_table.hpp"

namespace qelpkg {
namespace {

using qel_package::HostCall;
using qel_package::HostSlice;

// Clamps at UINT64_MAX where plain addition would wrap: UINT64_MAX - 1 plus 5 yields UINT64_MAX,
// not 3. The builtin returns true on overflow, and the wrapped value left in sum is then
// discarded.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Both directions of one page. The zero defaults matter: call_json creates entries through
// operator[], so a page touched by outputs alone reports 0 input bytes.
struct PageBytes {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};

// Turns one direction of a call into JSON: the ranges come from host_batch_ranges, and the byte
// count of each is summed here. Slices of 4, 8 and 16 bytes with a range 0..2 give 12 bytes for
// that batch, since the end is exclusive.
Json side_json(const std::vector<HostSlice>& slices, const std::vector<std::uint32_t>& ends) {
  Json batches = Json::array();
  for (const auto& range : qel_driver::host_batch_ranges(ends, slices.size())) {
    std::uint64_t bytes = 0;
    // The second bound keeps the index inside slices even if a range ends past it; the range is
    // still reported with its own end.
    for (std::size_t i = range.start; i < range.end && i < slices.size(); ++i) {
      bytes = saturating_add(bytes, slices[i].size);
    }
    batches.push_back({{"start", range.start}, {"end", range.end}, {"bytes", bytes}});
  }
  // Having no batch ends is what marks a side as legacy, so a side with no slices and no ends is
  // marked too.
  return {{"slices", slices.size()}, {"legacy", ends.empty()}, {"batches", std::move(batches)}};
}

// Both output forms start from this object: --json prints it as it is, and the text report reads
// its fields back. A renamed key must therefore change in the text report as well.
Json call_json(const HostCall& call) {
  // The ordered map merges slices that share a page and lists the pages in ascending number,
  // whatever order the slices come in.
  std::map<std::uint32_t, PageBytes> pages;
  for (const auto& slice : call.inputs)
    pages[slice.page].in = saturating_add(pages[slice.page].in, slice.size);
  for (const auto& slice : call.outputs)
    pages[slice.page].out = saturating_add(pages[slice.page].out, slice.size);
  Json page_list = Json::array();
  for (const auto& [page, bytes] : pages) {
    page_list.push_back({{"page", page}, {"input_bytes", bytes.in}, {"output_bytes", bytes.out}});
  }
  return {{"name", call.name},
          {"command", call.command},
          {"phases", call.phases},
          {"invocations", call.invocations},
          {"reuses_storage", qel_driver::host_call_reuses_storage(call)},
          {"inputs", side_json(call.inputs, call.input_batch_ends)},
          {"outputs", side_json(call.outputs, call.output_batch_ends)},
          {"pages", std::move(page_list)}};
}

// Takes what side_json built, so the keys and the integer types read here have to match those
// stored there.
void print_side(const Context& context, std::string_view label, const Json& side) {
  const auto& batches = side["batches"];
  context.out << fmt::format("  {}: {} in {}{}\n", label, plural(side["slices"], "slice", "slices"),
                             plural(batches.size(), "batch", "batches"),
                             side["legacy"].get<bool>() ? " (one slice per batch)" : "");
  for (const auto& batch : batches) {
    context.out << fmt::format("    {}..{}  {} bytes\n", batch["start"].get<std::size_t>(),
                               batch["end"].get<std::size_t>(),
                               batch["bytes"].get<std::uint64_t>());
  }
}

struct Options {
  std::string package;
  std::string call;
  bool json = false;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  // CLI11 fills these fields while parsing, after this function has returned. The returned action
  // holds a copy of the pointer, which keeps them alive; context is captured by reference and must
  // outlive the action.
  auto options = std::make_shared<Options>();
  command.add_option("PKG", options->package, "Package file")->required();
  command.add_option("--call", options->call, "Only the host call with this name");
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    // Batch planning takes checked batch ends: the package must validate.
    QEL_ASSIGN_OR_RETURN(auto package,
                         load_package(options->package, qel_package::ReadOptions{}, context));
    Json calls = Json::array();
    for (const auto& call : package.app.host_exchange.calls) {
      // An empty name selects every call. Calls that share the requested name are all listed, as
      // the loop does not stop at the first match.
      if (options->call.empty() || call.name == options->call) calls.push_back(call_json(call));
    }
    // Only a requested name can fail here: a package without host calls gives an empty list and
    // succeeds.
    if (!options->call.empty() && calls.empty()) {
      return std::unexpected(file_failure(
          options->package,
          fmt::format("no host call is named \"{}\"", qel_text::escape_control(options->call))));
    }
    if (options->json) {
      // calls is moved from here, so this branch has to return before the text loop below.
      print_json(context, {{"format", 1}, {"calls", std::move(calls)}});
      return EXIT_OK;
    }
    for (const auto& call : calls) {
      // The name comes from the package, so its control characters are escaped before they reach
      // the terminal; the JSON form carries the name as stored.
      context.out << fmt::format("call {}: command {}, {}, {}, storage {}\n",
                                 qel_text::escape_control(call["name"].get<std::string>()),
                                 call["command"].get<std::uint32_t>(),
                                 plural(call["phases"], "phase", "phases"),
                                 plural(call["invocations"], "invocation", "invocations"),
                                 call["reuses_storage"].get<bool>() ? "reused" : "not reused");
      print_side(context, "inputs", call["inputs"]);
      print_side(context, "outputs", call["outputs"]);
      for (const auto& page : call["pages"]) {
        context.out << fmt::format(
            "  page {}: {} bytes in, {} bytes out\n", page["page"].get<std::uint32_t>(),
            page["input_bytes"].get<std::uint64_t>(), page["output_bytes"].get<std::uint64_t>());
      }
    }
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec PLAN_COMMAND{"plan", "Show the transfer batches of each host call", declare};

}  // namespace qelpkg
