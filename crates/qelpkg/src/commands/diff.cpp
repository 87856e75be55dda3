// `diff A B`: the records in which two applications differ, field by field.
// Records that have a key are matched by it, not by their place in a list:
// tiles by physical tile number, segments by address, blobs by digest, and
// bindings, host calls and entry points by name. The same records in another
// order are the same application.

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <qel_internal/try.hpp>
#include <qel_package/digest.hpp>
#include <qel_text/escape.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "../commands.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

/// Exit statuses of `diff`, as other comparing tools have them.
constexpr int EXIT_SAME = 0;
constexpr int EXIT_DIFFERENT = 1;
constexpr int EXIT_TROUBLE = 2;

/// Differences shown in full; the rest are only counted.
constexpr std::size_t SHOWN_DIFFERENCES = 50;
/// Added or removed values up to this length are shown beside the path.
constexpr std::size_t SHOWN_VALUE_LENGTH = 60;

/// Fields that hold tile addresses or register offsets: shown in hex.
constexpr std::array<std::string_view, 6> HEX_FIELDS = {
    "address", "entry_point", "command_address", "diagnostic_address", "tile_address", "offset"};

struct Difference {
  std::string path;
  std::string field;  // the last field name on the path, which decides how numbers show
  Json a;             // null when the record was added
  Json b;             // null when the record was removed
};

struct Differences {
  std::vector<Difference> shown;
  std::size_t count = 0;

  void add(const std::string& path, const std::string& field, const Json& a, const Json& b) {
    ++count;
    if (shown.size() < SHOWN_DIFFERENCES) shown.push_back({path, field, a, b});
  }
};

// Keys of records matched by key begin with '[' and join their path without a dot.
std::string join(const std::string& path, const std::string& key) {
  if (path.empty()) return key;
  return key.starts_with('[') ? path + key : path + "." + key;
}

/// `list` as an object whose keys are "[<field>=<value of each element>]"; a
/// key met twice (in a package that fails validation) gets "#2", "#3".
Json keyed(const Json& list, std::string_view field, bool hex = false) {
  Json out = Json::object();
  std::unordered_set<std::string> keys;  // an ordered object finds keys one by one
  for (const auto& element : list) {
    const Json& value = element[std::string(field)];
    std::string shown = value.is_string() ? value.dump()
                        : hex             ? fmt::format("{:#x}", value.get<std::uint64_t>())
                                          : value.dump();
    std::string key = fmt::format("[{}={}]", field, shown);
    for (int copy = 2; keys.contains(key); ++copy) {
      key = fmt::format("[{}={}#{}]", field, shown, copy);
    }
    keys.insert(key);
    // Appended as they come: the object's own insert would search it first.
    out.get_ref<Json::object_t&>().emplace_back(std::move(key), element);
  }
  return out;
}

// The records in comparable form: keyed lists as objects, and each segment's
// blob as its digest, since blob indices follow the order of the blob list.
Json comparable(const Json& app) {
  Json out = app;
  out["blobs"] = keyed(app["blobs"], "digest");
  Json tiles = app["tiles"];
  for (auto& tile : tiles) {
    for (auto& segment : tile["segments"]) {
      const auto index = segment["blob"].get<std::uint64_t>();
      segment["blob"] = index < app["blobs"].size() ? app["blobs"][index]["digest"]
                                                    : Json(fmt::format("missing blob {}", index));
    }
    tile["segments"] = keyed(tile["segments"], "address", true);
  }
  out["tiles"] = keyed(tiles, "physical_tile");
  for (const char* side : {"inputs", "outputs", "weights"}) out[side] = keyed(app[side], "name");
  Json& host = out["host_exchange"];
  host["pages"] = keyed(host["pages"], "index");
  host["calls"] = keyed(host["calls"], "name");
  out["entry_points"] = keyed(app["entry_points"], "name");
  return out;
}

// Lists without a key compare element by element; extra elements are added or removed.
void compare(const Json& a, const Json& b, const std::string& path, const std::string& field,
             Differences& out) {
  if (a.is_object() && b.is_object()) {
    // Keyed lists hold thousands of tiles: look keys up in a hash index, not one by one.
    std::unordered_map<std::string_view, const Json*> in_b;
    for (const auto& [key, value] : b.items()) in_b.emplace(key, &value);
    std::unordered_set<std::string_view> in_a;
    for (const auto& [key, value] : a.items()) {
      in_a.insert(key);
      const auto other = in_b.find(key);
      const std::string name = key.starts_with('[') ? field : key;
      if (other == in_b.end()) {
        out.add(join(path, key), name, value, Json());
      } else {
        compare(value, *other->second, join(path, key), name, out);
      }
    }
    for (const auto& [key, value] : b.items()) {
      if (!in_a.contains(key)) {
        out.add(join(path, key), key.starts_with('[') ? field : key, Json(), value);
      }
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
      compare(a[i], b[i], fmt::format("{}[{}]", path, i), field, out);
    }
    for (std::size_t i = common; i < a.size(); ++i) {
      out.add(fmt::format("{}[{}]", path, i), field, a[i], Json());
    }
    for (std::size_t i = common; i < b.size(); ++i) {
      out.add(fmt::format("{}[{}]", path, i), field, Json(), b[i]);
    }
    return;
  }
  if (a != b) out.add(path, field, a, b);
}

std::string value_text(const Json& value, const std::string& field) {
  const bool hex = std::find(HEX_FIELDS.begin(), HEX_FIELDS.end(), field) != HEX_FIELDS.end();
  if (hex && value.is_number_unsigned()) return fmt::format("{:#x}", value.get<std::uint64_t>());
  return qel_text::escape_control(value.dump());
}

std::string difference_line(const Difference& d) {
  const std::string path = qel_text::escape_control(d.path);
  if (d.a.is_null() != d.b.is_null()) {
    const Json& value = d.a.is_null() ? d.b : d.a;
    const std::string text = value.dump();
    return fmt::format("{}: {}{}", path, d.a.is_null() ? "added" : "removed",
                       text.size() <= SHOWN_VALUE_LENGTH ? " " + value_text(value, d.field) : "");
  }
  return fmt::format("{}: {} != {}", path, value_text(d.a, d.field), value_text(d.b, d.field));
}

// The records of a view as `application_json` shows them, with the blob
// sizes that the view's records do not hold.
Json viewed_json(const qel_package::PackageView& view) {
  Json records = application_json(view.records());
  Json& blobs = records["blobs"];
  for (std::size_t i = 0; i < blobs.size(); ++i) blobs[i]["size"] = view.blob_size(i);
  return records;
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
  command.footer(
      "Exit status: 0 the applications are the same, 1 they differ, 2 trouble (a file that "
      "cannot be read or is not a package, or a usage error).\n");
  return [options, &context]() -> Outcome {
    const auto load = [&](const std::string& path) -> std::expected<ViewedPackage, Failure> {
      auto package = view_package(path, {.read = inspection_options()}, context);
      if (!package) return std::unexpected(Failure{package.error().message, EXIT_TROUBLE});
      return package;
    };
    QEL_ASSIGN_OR_RETURN(auto a, load(options->a));
    QEL_ASSIGN_OR_RETURN(auto b, load(options->b));
    Differences differences;
    // The views verified every blob, so equal digests are equal contents.
    if (!(a.view.records() == b.view.records())) {
      compare(comparable(viewed_json(a.view)), comparable(viewed_json(b.view)), "", "",
              differences);
    }
    if (options->json) {
      Json shown = Json::array();
      for (const auto& d : differences.shown)
        shown.push_back({{"path", d.path}, {"a", d.a}, {"b", d.b}});
      print_json(context, {{"format", 1},
                           {"equal", differences.count == 0},
                           {"count", differences.count},
                           {"differences", std::move(shown)}});
    } else {
      for (const auto& d : differences.shown) context.out << difference_line(d) << '\n';
      if (differences.count > differences.shown.size()) {
        context.out << fmt::format("... and {} more\n",
                                   differences.count - differences.shown.size());
      }
      if (differences.count > 0) {
        context.out << fmt::format("{} difference{}\n", differences.count,
                                   differences.count == 1 ? "" : "s");
      }
    }
    return differences.count == 0 ? EXIT_SAME : EXIT_DIFFERENT;
  };
}

}  // namespace

const CommandSpec DIFF_COMMAND{"diff", "Compare two applications record by record", declare};

}  // namespace qelpkg
