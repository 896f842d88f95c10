/*
 * Keeps, per thread, a chain of the steps it is inside, and finds the innermost step furthest past
 * its limit. A ProgressStep links itself in when made and unlinks when destroyed; overdue() may
 * run on another thread, with the board's lock guarding the chain and the start times.
 */
#include "common/progress.h"

namespace authsync {

std::optional<Overrun> ProgressBoard::overdue(
    std::chrono::nanoseconds margin) const {
  const SteadyTime steady_now = clock_.steadyNow();
  std::optional<Overrun> worst;
  std::chrono::nanoseconds worst_excess{};
  MutexLock lock(&mu_);
  for (const auto& [thread, step] : innermost_) {
    if (step->limit_.count() <= 0) continue;
    const std::chrono::nanoseconds taken = steady_now - step->started_;
    const std::chrono::nanoseconds excess = taken - step->limit_;
    // With a limit of 10 s and a margin of 30 s, a step is reported once it has taken more than 40
    // s.
    if (excess <= margin || (worst && excess <= worst_excess)) continue;
    worst = Overrun{step->what_, step->limit_, taken};
    worst_excess = excess;
  }
  return worst;
}

void ProgressBoard::enter(ProgressStep& step) {
  const SteadyTime now = clock_.steadyNow();
  MutexLock lock(&mu_);
  // A thread without a step gets a null entry here, which makes outer_ null and tells leave() to
  // erase the entry.
  ProgressStep*& innermost = innermost_[std::this_thread::get_id()];
  step.started_ = now;
  step.outer_ = innermost;
  innermost = &step;
}

void ProgressBoard::leave(ProgressStep& step) {
  const SteadyTime now = clock_.steadyNow();
  MutexLock lock(&mu_);
  const auto it = innermost_.find(std::this_thread::get_id());
  if (step.outer_ == nullptr) {
    innermost_.erase(it);
    return;
  }
  // The outer step has made progress: its time starts anew.
  step.outer_->started_ = now;
  it->second = step.outer_;
}

ProgressStep::ProgressStep(ProgressBoard* board, const char* what,
                           std::chrono::nanoseconds limit)
    : board_(board), what_(what), limit_(limit) {
  if (board_ != nullptr) board_->enter(*this);
}

ProgressStep::~ProgressStep() {
  if (board_ != nullptr) board_->leave(*this);
}

}  // namespace authsync
