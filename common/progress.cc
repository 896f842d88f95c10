#include "common/progress.h"

namespace authsync {

std::optional<Overrun> ProgressBoard::overdue(
    std::chrono::nanoseconds margin) const {
  const SteadyTime steady_now = clock_.steadyNow();
  const Time now = clock_.now();
  std::optional<Overrun> worst;
  std::chrono::nanoseconds worst_excess{};
  MutexLock lock(&mu_);
  for (const auto& [thread, step] : innermost_) {
    std::chrono::nanoseconds excess;
    std::chrono::nanoseconds taken = steady_now - step->started_;
    if (step->wake_at_) {
      if (*step->wake_at_ == Time::max()) continue;  // sleeps until woken
      excess = now - *step->wake_at_;
    } else {
      if (step->limit_.count() <= 0) continue;
      excess = taken - step->limit_;
    }
    if (excess <= margin || (worst && excess <= worst_excess)) continue;
    worst = Overrun{step->what_, step->limit_, taken};
    worst_excess = excess;
  }
  return worst;
}

void ProgressBoard::enter(ProgressStep& step) {
  const SteadyTime now = clock_.steadyNow();
  MutexLock lock(&mu_);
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
    : ProgressStep(board, what, limit, std::nullopt) {}

ProgressStep ProgressStep::until(ProgressBoard* board, const char* what,
                                 Time wake_at) {
  std::chrono::nanoseconds limit{};
  if (board != nullptr && wake_at != Time::max()) {
    limit = wake_at - board->clock_.now();
  }
  return ProgressStep(board, what, limit, wake_at);
}

ProgressStep::ProgressStep(ProgressBoard* board, const char* what,
                           std::chrono::nanoseconds limit,
                           std::optional<Time> wake_at)
    : board_(board), what_(what), limit_(limit), wake_at_(wake_at) {
  if (board_ != nullptr) board_->enter(*this);
}

ProgressStep::~ProgressStep() {
  if (board_ != nullptr) board_->leave(*this);
}

}  // namespace authsync
