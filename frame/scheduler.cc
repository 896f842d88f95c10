#include "frame/scheduler.h"

#include <algorithm>

#include "common/tunables.h"

namespace authsync {

Scheduler::Scheduler(const Clock& clock, const LocalZone* zone,
                     const Logger& log, ProgressBoard* progress)
    : clock_(clock), zone_(zone), log_(log), progress_(progress) {}

Scheduler::~Scheduler() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::list<Run> runs;
  {
    MutexLock lock(&mu_);
    runs.swap(runs_);
  }
  for (Run& run : runs) run.thread.join();
}

bool Scheduler::addJob(std::string_view expression, std::string name,
                       std::function<void()> run,
                       std::function<void()> skipped) {
  auto schedule = CronSchedule::parse(expression);
  if (!schedule) return false;
  jobs_.push_back(
      std::make_unique<Job>(Job{*schedule, std::move(name), std::move(run),
                                std::move(skipped), std::nullopt, 0}));
  return true;
}

void Scheduler::start() {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

bool Scheduler::runNow(std::string_view name) {
  const auto job = std::find_if(jobs_.begin(), jobs_.end(),
                                [&](const auto& j) { return j->name == name; });
  if (job == jobs_.end()) return false;
  // Runs started here end between the scheduler's wakes too.
  reap();
  startRun(**job);
  return true;
}

void Scheduler::loop(std::stop_token stop) {
  const Time started = clock_.now();
  for (auto& job : jobs_) job->next = job->schedule.next(started, zone_);
  for (;;) {
    Time wake_at = Time::max();
    for (const auto& job : jobs_) {
      if (job->next) wake_at = std::min(wake_at, *job->next);
    }
    {
      const auto sleep =
          ProgressStep::until(progress_, "scheduler wake", wake_at);
      if (!clock_.sleepUntil(wake_at, stop)) return;
    }
    const Time now = clock_.now();
    reap();
    for (auto& job : jobs_) {
      if (!job->next || *job->next > now) continue;
      startRun(*job);
      job->next = job->schedule.next(now, zone_);
    }
  }
}

void Scheduler::startRun(Job& job) {
  MutexLock lock(&mu_);
  if (job.in_progress >= tunables::kMaxRunsInProgress) {
    if (job.skipped) job.skipped();
    log_.log("[local][500]" + job.name + " still running, run skipped");
    return;
  }
  ++job.in_progress;
  Run& run = runs_.emplace_back();
  run.thread = std::thread([this, &job, &run] {
    job.run();
    MutexLock done_lock(&mu_);
    --job.in_progress;
    run.done = true;
  });
}

void Scheduler::reap() {
  std::list<Run> finished;
  {
    MutexLock lock(&mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), runs_, it);
      it = next;
    }
  }
  for (Run& run : finished) run.thread.join();
}

}  // namespace authsync
