#pragma once
// Why a decision came out as it did. The engine's decision functions take an optional Trace and,
// when one is given, note every rule they consult on their way: what the rule compared, the
// values it saw, the random draw and the percentage it was drawn against, and what it did to the
// mask of allowed actions. The rule that settled the decision is named last.
//
//   engine::Trace trace;
//   uint8_t action = ctl.getAction(&trace);   // the same decision, and the same draws, as getAction()
//   std::cout << trace.Text();
//
// Rules are named by the configuration key that drives them ("ad_channel_appid", "ip_action",
// "allshare_timeline_prob"...), so an operator reading a trace knows which setting to change.
// Without a Trace (the service's own requests) the engine does no work for it: every note is
// behind a null check and its text is only formatted when a trace is there to take it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utils.h"

namespace share::engine {

struct TraceStep {
  std::string rule;    // the configuration key (or engine rule) consulted
  std::string detail;  // what it compared and the values it saw
  std::string result;  // what it did ("mask 7 -> 3", "kept", "returns 4"...)
  // A percentage draw: the value drawn (0..99) and the percentage it had to stay under. A
  // percentage of 0 or less, or 100 or more, settles the rule without a draw.
  bool hasDraw = false;
  int32_t pct = 0;
  std::optional<int64_t> drawn;
  bool hit = false;
};

class Trace {
 public:
  std::vector<TraceStep> steps;
  // The rule that settled the decision, and the decision.
  std::string decidedBy;
  int32_t action = -1;
  // The mask of allowed actions the decision started from, and the rule that last changed it.
  int32_t mask = -1;
  std::string maskBy;

  void Step(std::string rule, std::string detail, std::string result = {}) {
    steps.push_back(TraceStep{std::move(rule), std::move(detail), std::move(result)});
  }
  void Draw(std::string rule, std::string detail, int32_t pct, std::optional<int64_t> drawn, bool hit) {
    TraceStep s{std::move(rule), std::move(detail), hit ? "hit" : "missed"};
    s.hasDraw = true;
    s.pct = pct;
    s.drawn = drawn;
    s.hit = hit;
    steps.push_back(std::move(s));
  }
  void Decided(std::string rule, int32_t decision) {
    decidedBy = std::move(rule);
    action = decision;
  }

  // One line per step, then the deciding rule; for people at a terminal.
  std::string Text() const;
};

// Adds a step whose texts are made by `detail` (returning {detail, result}) only when there is a
// trace to take them, so that a request without a trace formats nothing.
template <class F>
inline void Note(Trace* trace, std::string_view rule, F&& detail) {
  if (trace == nullptr) return;
  auto [d, r] = detail();
  trace->Step(std::string(rule), std::move(d), std::move(r));
}

// A source that passes every draw through to another and remembers the last one, so that a
// traced percentage draw is the very draw utils::ProbHit takes, and shows its value.
class RecordingRandom final : public utils::Random {
 public:
  explicit RecordingRandom(utils::Random& inner) : inner_(inner) {}
  int64_t Intn(int64_t n) override {
    last = inner_.Intn(n);
    return *last;
  }
  std::optional<int64_t> last;

 private:
  utils::Random& inner_;
};

// utils::ProbHit(pct) that notes the draw in `trace` when there is one.
template <class F>
inline bool ProbHitTraced(Trace* trace, std::string_view rule, int32_t pct, F&& detail) {
  if (trace == nullptr) return utils::ProbHit(pct);
  RecordingRandom rec(utils::Rand());
  bool hit = utils::ProbHit(pct, rec);
  trace->Draw(std::string(rule), detail(), pct, rec.last, hit);
  return hit;
}

}  // namespace share::engine
