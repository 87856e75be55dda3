// `diff A B`: the records in which two applications differ, field by field.
// Blobs compare by digest and size, so equal contents are equal blobs.

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <qel_internal/try.hpp>

#include "../commands.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

/// Differences shown in full; the rest are only counted.
constexpr std::size_t SHOWN_DIFFERENCES = 50;

struct Difference {
  std::string path;
  Json a;
  Json b;
};

struct Differences {
  std::vector<Difference> shown;
  std::size_t count = 0;

  void add(const std::string& path, const Json& a, const Json& b) {
    ++count;
    if (shown.size() < SHOWN_DIFFERENCES) shown.push_back({path, a, b});
  }
};

// A list's length difference counts once; the common prefix is compared element by element.
void compare(const Json& a, const Json& b, const std::string& path, Differences& out) {
  if (a.is_object() && b.is_object()) {
    for (const auto& [key, value] : a.items()) {
      const std::string at = path.empty() ? key : path + "." + key;
      const auto other = b.find(key);
      if (other == b.end()) {
        out.add(at, value, Json());
      } else {
        compare(value, *other, at, out);
      }
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) {
      out.add(path + ".length", a.size(), b.size());
    }
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      compare(a[i], b[i], fmt::format("{}[{}]", path, i), out);
    }
    return;
  }
  if (a != b) out.add(path, a, b);
}

struct Options {
  std::string a;
  std::string b;
  bool json = false;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("A", options->a, "First package")->required();
  command.add_option("B", options->b, "Second package")->required();
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    QEL_ASSIGN_OR_RETURN(auto a, load_package(options->a, inspection_options(), context));
    QEL_ASSIGN_OR_RETURN(auto b, load_package(options->b, inspection_options(), context));
    Differences differences;
    if (!(a.app == b.app)) {
      compare(application_json(a.app), application_json(b.app), "", differences);
    }
    if (options->json) {
      Json shown = Json::array();
      for (const auto& d : differences.shown)
        shown.push_back({{"path", d.path}, {"a", d.a}, {"b", d.b}});
      print_json(context, {{"equal", differences.count == 0},
                           {"count", differences.count},
                           {"differences", std::move(shown)}});
    } else {
      for (const auto& d : differences.shown) {
        context.out << d.path << ": " << d.a.dump() << " != " << d.b.dump() << '\n';
      }
      if (differences.count > differences.shown.size()) {
        context.out << fmt::format("... and {} more\n",
                                   differences.count - differences.shown.size());
      }
      if (differences.count > 0) {
        context.out << fmt::format("{} difference{}\n", differences.count,
                                   differences.count == 1 ? "" : "s");
      }
    }
    return differences.count == 0 ? EXIT_OK : EXIT_REFUSED;
  };
}

}  // namespace

const CommandSpec DIFF_COMMAND{"diff", "Compare two applications record by record", declare};

}  // namespace qelpkg
