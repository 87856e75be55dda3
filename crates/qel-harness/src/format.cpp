#include <qel_harness/format.hpp>

namespace qel_harness::format_detail {

std::string vformat(std::string_view pattern, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(pattern.size());
  auto next = args.begin();
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
      out += c;
      i += 2;
      continue;
    }
    if (c == '{') {
      const std::string_view rest = pattern.substr(i);
      const bool display = rest.starts_with("{}");
      const bool debug = rest.starts_with("{:?}");
      if ((display || debug) && next != args.end()) {
        if (display) {
          next->display(out);
        } else {
          next->debug(out);
        }
        ++next;
        i += display ? 2 : 4;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace qel_harness::format_detail
