#pragma once
// Whether a thread of this process is asleep in the kernel: blocked on a lock, a condition or a
// socket. For tests that must know a thread has reached a wait inside code that offers no hook
// of its own: the thread announces its id just before the call, and the test waits until the
// kernel reports it asleep, instead of sleeping and hoping the thread got there.
//
//   std::atomic<pid_t> tid{0};
//   std::thread t([&] { tid = share::testing::ThreadId(); pool.Query(...); });
//   ASSERT_TRUE(share::testing::Eventually([&] { return tid && share::testing::StaysAsleep(tid); }));
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace share::testing {

inline pid_t ThreadId() { return ::gettid(); }

// False once the thread has ended.
inline bool Asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold blanks and parentheses, the state follows the last ')'.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Asleep at each of `looks` looks `every` apart. On its way to the wait a thread may sleep for a
// moment on a contended lock (an allocator's, a sanitizer's); it is running again by the next look.
inline bool StaysAsleep(pid_t tid, int looks = 3, std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  for (int i = 0; i < looks; ++i) {
    if (i > 0) std::this_thread::sleep_for(every);
    if (!Asleep(tid)) return false;
  }
  return true;
}

}  // namespace share::testing
