/*
 * Splits query text into pairs, decodes both halves of each and files them under the decoded name
 * in the order they came. A bad pair costs only itself: the first error is kept and the loop goes
 * on.
 */
#include "award/query.h"

namespace share::award {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Values::Get(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

errs::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape cut short by the end counts as bad: "%4" gives hi = 4 and lo = -1.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return errs::Unexpected(
            errs::Error::New("invalid URL escape \"" + std::string(s.substr(i, std::min<size_t>(3, s.size() - i))) + "\""));
      }
      // "%41" gives 4 * 16 + 1 = 65, which is 'A'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery p;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!p.err) p.err = errs::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so "%26" and "%3D" stay inside their name or value. Without
    // "=" the whole pair is the name.
    auto name = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) {
      if (!p.err) p.err = !name ? name.error() : value.error();
      continue;
    }
    p.values.Add(std::move(*name), std::move(*value));
  }
  return p;
}

}  // namespace share::award
