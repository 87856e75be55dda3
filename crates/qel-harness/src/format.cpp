#include <qel_harness/format.hpp>

namespace qel_harness::format_detail {

// The pattern has passed check_format_string: every placeholder has its argument, and every
// brace is doubled or part of a placeholder.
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
    if (c == '{' && next != args.end()) {
      const std::string_view rest = pattern.substr(i);
      if (rest.starts_with("{}")) {
        next->display(out);
        ++next;
        i += 2;
        continue;
      }
      if (rest.starts_with("{:?}")) {
        next->debug(out);
        ++next;
        i += 4;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace qel_harness::format_detail
