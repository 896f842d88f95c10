// Waiting in tests for a condition that other threads or processes bring
// about, with no signal of its own to wait on: a request a peer counts, a
// line in a log, a file that appears.
//
//   ASSERT_TRUE(testing::eventually([&] { return router.requestCount() > 2; }))
//       << "the router was never asked";
//
// The limit is a safety net for a test that would otherwise hang, not a
// measure: it is long (a minute by default), and a condition that holds
// returns at once, whatever the machine's speed.
#ifndef AUTHSYNC_TESTING_EVENTUALLY_H_
#define AUTHSYNC_TESTING_EVENTUALLY_H_

#include <algorithm>
#include <chrono>
#include <thread>

namespace authsync::testing {

inline constexpr std::chrono::milliseconds kEventuallyLimit{60'000};

// Returns true as soon as `holds()` returns true; false once `limit` has
// passed without it. `holds` is called first at once, then every
// millisecond or so at the start, backing off to every 20 ms.
template <class Predicate>
bool eventually(Predicate holds,
                std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause{500};
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2,
                                                std::chrono::milliseconds(20));
  }
}

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_EVENTUALLY_H_
