#pragma once
// Waiting for something a test can observe, instead of sleeping and hoping: polls `cond` every
// few milliseconds until it holds or `timeout` passes. The timeout is generous on purpose (a
// loaded 2-core machine is slow, never wrong); a passing test returns as soon as the event is
// seen, so the bound only costs time when the test fails anyway.
//
//   ASSERT_TRUE(share::testing::Eventually([&] { return hits.load() == 3; }));
#include <chrono>
#include <thread>

namespace share::testing {

template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace share::testing
