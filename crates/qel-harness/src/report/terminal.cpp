#include "report/terminal.hpp"

#include <dlfcn.h>
#include <unistd.h>

namespace qel_harness::detail {
namespace {

// The terminal database library, loaded only when a report is to be coloured: linked into
// every program, its loading alone cost each run about half a millisecond at start-up.
struct TerminalDatabase {
  int (*setupterm)(const char* term, int fd, int* status);
  char* (*tigetstr)(const char* name);
  char* (*tiparm)(const char* format, ...);
  void* (*set_curterm)(void* terminal);
  int (*del_curterm)(void* terminal);
};

// The library's functions; empty when it is not installed. It stays loaded once found.
std::optional<TerminalDatabase> load_terminal_database() {
  for (const char* name : {"libtinfo.so.6", "libtinfo.so"}) {
    void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) continue;
    TerminalDatabase db{};
    db.setupterm = reinterpret_cast<decltype(db.setupterm)>(::dlsym(library, "setupterm"));
    db.tigetstr = reinterpret_cast<decltype(db.tigetstr)>(::dlsym(library, "tigetstr"));
    db.tiparm = reinterpret_cast<decltype(db.tiparm)>(::dlsym(library, "tiparm"));
    db.set_curterm = reinterpret_cast<decltype(db.set_curterm)>(::dlsym(library, "set_curterm"));
    db.del_curterm = reinterpret_cast<decltype(db.del_curterm)>(::dlsym(library, "del_curterm"));
    if (db.setupterm != nullptr && db.tigetstr != nullptr && db.tiparm != nullptr &&
        db.set_curterm != nullptr && db.del_curterm != nullptr) {
      return db;
    }
    ::dlclose(library);
  }
  return std::nullopt;
}

// The database's answer for an absent capability is null, for a non-string one (char*)-1.
std::optional<std::string> string_capability(const TerminalDatabase& db, const char* name) {
  const char* value = db.tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return std::nullopt;
  return std::string(value);
}

std::string colour_sequence(const TerminalDatabase& db, const std::string& setaf, int colour) {
  const char* sequence = db.tiparm(setaf.c_str(), colour);
  return sequence == nullptr ? std::string() : std::string(sequence);
}

}  // namespace

bool colour_wanted(ColorConfig config, bool capture_on, bool stdout_is_terminal, bool no_color) {
  switch (config) {
    case ColorConfig::Always: return true;
    case ColorConfig::Never: return false;
    case ColorConfig::Auto: break;
  }
  return capture_on && stdout_is_terminal && !no_color;
}

Palette terminal_palette(const std::optional<std::string>& term) {
  if (!term || term->empty()) return {};
  const auto db = load_terminal_database();
  if (!db) return {};
  // A non-null status pointer keeps the lookup from printing and ending the process.
  int status = 0;
  if (db->setupterm(term->c_str(), STDOUT_FILENO, &status) != 0) return {};  // 0: found
  Palette palette;
  const auto setaf = string_capability(*db, "setaf");
  const auto sgr0 = string_capability(*db, "sgr0");
  if (setaf && sgr0) {
    palette.red = colour_sequence(*db, *setaf, 1);
    palette.green = colour_sequence(*db, *setaf, 2);
    palette.yellow = colour_sequence(*db, *setaf, 3);
    palette.cyan = colour_sequence(*db, *setaf, 6);
    palette.reset = *sgr0;
  }
  // setupterm made the description current; take it back and free it.
  (void)db->del_curterm(db->set_curterm(nullptr));
  return palette;
}

Palette report_palette(const RunOptions& options, const std::optional<std::string>& term,
                       bool stdout_is_terminal, const std::optional<std::string>& no_color) {
  const bool no_color_set = no_color.has_value() && !no_color->empty();
  if (!colour_wanted(options.color, !options.nocapture, stdout_is_terminal, no_color_set))
    return {};
  return terminal_palette(term);
}

}  // namespace qel_harness::detail
