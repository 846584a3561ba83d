/*
 * Renders a collected trace as plain text: numbered steps in the order they were noted, then the
 * mask and deciding rule if set.
 */
#include "share/trace.h"

#include <fmt/format.h>

namespace share::engine {

std::string Trace::Text() const {
  std::string out;
  int n = 0;
  for (const auto& s : steps) {
    out += fmt::format("{:>3}. {:<30} {}", ++n, s.rule, s.detail);
    if (s.hasDraw) {
      if (s.drawn) {
        out += fmt::format(" | draw {} < {}%?", *s.drawn, s.pct);
      } else {
        out += fmt::format(" | {}%: no draw needed", s.pct);
      }
    }
    if (!s.result.empty()) out += " -> " + s.result;
    out += '\n';
  }
  // -1 means no mask was recorded; a mask of 0 still gets its line.
  if (mask >= 0) out += fmt::format("allowed mask: {} (last changed by {})\n", mask, maskBy);
  if (!decidedBy.empty()) out += fmt::format("decided by: {} -> action {}\n", decidedBy, action);
  return out;
}

}  // namespace share::engine
