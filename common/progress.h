// Whether the service's own loops are making progress, for a watchdog that
// should hear from the service only while it really works.
//
// A thread doing one bounded step of work (one HTTP request, one registry
// transaction, one sleep of the scheduler) holds a ProgressStep with the
// step's own time limit, on the steady clock. overdue() names a step that
// has gone on longer than its limit plus a margin: a thread stuck on it.
//
// Steps nest. A transaction that makes portal logins holds the transaction's
// step and, inside it, each login's; only a thread's innermost step is
// judged, and when it ends the outer step's time starts anew. A run that
// keeps finishing requests is progressing however long it takes.
//
// A step on a null board does nothing: a service without a watchdog keeps
// no board.
//
// Thread safety: every method is safe for concurrent use; `mu_` is a leaf
// lock, held only to link and unlink a step and to read the steps.
//
//   ProgressBoard board(clock);
//   {
//     ProgressStep step(&board, "router request", std::chrono::seconds(10));
//     ...the request...
//   }
//   if (const auto stuck = board.overdue(std::chrono::seconds(30))) ...
#ifndef AUTHSYNC_COMMON_PROGRESS_H_
#define AUTHSYNC_COMMON_PROGRESS_H_

#include <chrono>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "common/mutex.h"

namespace authsync {

class ProgressStep;

// A step that has gone on past its limit and margin.
struct Overrun {
  const char* what;  // the step's name
  std::chrono::nanoseconds limit;
  std::chrono::nanoseconds taken;  // so far
};

class ProgressBoard {
 public:
  // `clock` must outlive the board.
  explicit ProgressBoard(const Clock& clock) : clock_(clock) {}
  ProgressBoard(const ProgressBoard&) = delete;
  ProgressBoard& operator=(const ProgressBoard&) = delete;

  // Some thread's innermost step that has taken longer than its limit plus
  // `margin`, if any; the one furthest past its limit.
  std::optional<Overrun> overdue(std::chrono::nanoseconds margin) const
      EXCLUDES(mu_);

 private:
  friend class ProgressStep;

  void enter(ProgressStep& step) EXCLUDES(mu_);
  void leave(ProgressStep& step) EXCLUDES(mu_);

  // Constant after construction.
  const Clock& clock_;

  mutable Mutex mu_;
  // Each thread's innermost step; a step links to the one it is inside.
  std::unordered_map<std::thread::id, ProgressStep*> innermost_ GUARDED_BY(mu_);
};

// One step of work, on the board for the life of the object. Made and
// destroyed on the same thread, innermost first.
class ProgressStep {
 public:
  // A step that should end within `limit` of its start. `what` names it; it
  // must outlive the step (a literal). A zero or negative limit is none:
  // the step is never overdue.
  ProgressStep(ProgressBoard* board, const char* what,
               std::chrono::nanoseconds limit);
  ~ProgressStep();
  ProgressStep(const ProgressStep&) = delete;
  ProgressStep& operator=(const ProgressStep&) = delete;

 private:
  friend class ProgressBoard;

  ProgressBoard* const board_;
  const char* const what_;
  const std::chrono::nanoseconds limit_;
  // Guarded by the board's mu_ once entered.
  SteadyTime started_{};
  ProgressStep* outer_ = nullptr;
};

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_PROGRESS_H_
