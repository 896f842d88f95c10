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
  // Joined without mu_, since each run takes it to finish: holding it here would deadlock.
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
  jobs_.push_back(std::make_unique<Job>(
      Job{.schedule =
              [schedule = *schedule](Time after, const LocalZone* zone) {
                return schedule.next(after, zone);
              },
          .name = std::move(name),
          .run = std::move(run),
          .skipped = std::move(skipped)}));
  return true;
}

void Scheduler::addIntervalJob(IntervalSchedule schedule, std::string name,
                               std::function<void()> run,
                               std::function<void()> skipped) {
  jobs_.push_back(std::make_unique<Job>(
      Job{.schedule =
              [schedule](Time after, const LocalZone* zone) {
                return schedule.next(after, zone);
              },
          .name = std::move(name),
          .run = std::move(run),
          .skipped = std::move(skipped)}));
}

void Scheduler::addOnDemandJob(std::string name, std::function<void()> run,
                               std::function<void()> skipped) {
  jobs_.push_back(std::make_unique<Job>(Job{.schedule = {},
                                            .name = std::move(name),
                                            .run = std::move(run),
                                            .skipped = std::move(skipped)}));
}

void Scheduler::start() {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

// Takes no lock, as the list of jobs is fixed before start(). Of two jobs with one name, the first
// added is found.
Scheduler::Job* Scheduler::find(std::string_view name) const {
  const auto job = std::find_if(jobs_.begin(), jobs_.end(),
                                [&](const auto& j) { return j->name == name; });
  return job == jobs_.end() ? nullptr : job->get();
}

bool Scheduler::runNow(std::string_view name) {
  Job* const job = find(name);
  if (job == nullptr) return false;
  // Runs started here end between the scheduler's wakes too.
  reap();
  startRun(*job);
  return true;
}

bool Scheduler::runHere(std::string_view name) {
  Job* const job = find(name);
  if (job == nullptr) return false;
  {
    MutexLock lock(&mu_);
    // Such a run has no entry in runs_, so the destructor does not wait for it.
    if (!beginRunLocked(*job)) return false;
  }
  job->run();
  MutexLock lock(&mu_);
  --job->in_progress;
  if (job->wanted) startWantedLocked(*job);
  return true;
}

bool Scheduler::runSoon(std::string_view name, std::chrono::nanoseconds gap) {
  Job* const job = find(name);
  if (job == nullptr) return false;
  reap();
  MutexLock lock(&mu_);
  // The first request sets the gap; a later one that joins it leaves the gap as it is.
  if (!job->wanted) {
    job->wanted = true;
    job->wanted_gap = gap;
  }
  startWantedLocked(*job);
  return true;
}

void Scheduler::loop(std::stop_token stop) {
  Time last_wake = clock_.now();
  const auto nextOf = [this](const Job& job, Time after) {
    return job.schedule ? job.schedule(after, zone_) : std::nullopt;
  };
  for (auto& job : jobs_) job->next = nextOf(*job, last_wake);
  for (;;) {
    Time wall_due = Time::max();
    for (const auto& job : jobs_) {
      if (job->next) wall_due = std::min(wall_due, *job->next);
    }
    if (!sleep(wall_due, stop)) return;
    const Time now = clock_.now();
    reap();
    if (now < last_wake) {
      // The wall clock was set back: the due times are worked out anew.
      for (auto& job : jobs_) job->next = nextOf(*job, now);
    }
    last_wake = now;
    for (auto& job : jobs_) {
      if (job->next && *job->next <= now) {
        startRun(*job);
        job->next = nextOf(*job, now);
      }
      MutexLock lock(&mu_);
      if (job->wanted) startWantedLocked(*job);
    }
  }
}

bool Scheduler::sleep(Time wall_due, std::stop_token stop) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::minutes(1);
  const Time now = clock_.now();
  std::chrono::nanoseconds length = kLongest;
  if (wall_due <= now) {
    length = std::chrono::nanoseconds(0);
  } else if (wall_due - now < kLongest) {
    length = wall_due - now;
  }
  std::stop_source wake;
  {
    // The waiting runs are read and the new wake source is published under one lock. A request
    // made before is seen in the scan, one made after finds this source to stop, so none is slept
    // through.
    MutexLock lock(&mu_);
    const SteadyTime steady_now = clock_.steadyNow();
    for (const auto& job : jobs_) {
      // A job with a run in progress is left out: the end of that run starts the waiting one or
      // cuts this sleep short. With a gap of 60 s and a start 59 s ago, 1 s is left.
      if (job->wanted && job->in_progress == 0 && job->last_start) {
        const auto left = *job->last_start + job->wanted_gap - steady_now;
        length = std::clamp<std::chrono::nanoseconds>(
            left, std::chrono::nanoseconds(0), length);
      }
    }
    wake_ = wake;
  }
  const std::stop_callback stopped(stop, [&wake] { wake.request_stop(); });
  {
    const ProgressStep step(progress_, "scheduler wake", length);
    (void)clock_.sleepFor(length, wake.get_token());
  }
  return !stop.stop_requested();
}

void Scheduler::startRun(Job& job) {
  MutexLock lock(&mu_);
  startRunLocked(job);
}

bool Scheduler::beginRunLocked(Job& job) {
  if (job.in_progress >= tunables::kMaxRunsInProgress) {
    // Called with mu_ held, so it must not call back into runNow(), runHere() or runSoon().
    if (job.skipped) job.skipped();
    log_.log("[local][500]" + job.name + " still running, run skipped");
    return false;
  }
  ++job.in_progress;
  job.last_start = clock_.steadyNow();
  return true;
}

void Scheduler::startRunLocked(Job& job) {
  if (!beginRunLocked(job)) return;
  Run& run = runs_.emplace_back();
  // The references stay valid because list nodes keep their address when swapped or spliced. The
  // caller holds mu_ until the thread is stored, so reap() cannot see `done` before there is a
  // thread to join.
  run.thread = std::thread([this, &job, &run] {
    job.run();
    MutexLock done_lock(&mu_);
    --job.in_progress;
    run.done = true;
    if (job.wanted) startWantedLocked(job);
  });
}

void Scheduler::startWantedLocked(Job& job) {
  const bool due = job.in_progress == 0 &&
                   (!job.last_start ||
                    clock_.steadyNow() - *job.last_start >= job.wanted_gap);
  if (!due) {
    wake_.request_stop();
    return;
  }
  job.wanted = false;
  startRunLocked(job);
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
  // These threads have set `done` and released mu_, so each join is short, and others can take the
  // lock meanwhile.
  for (Run& run : finished) run.thread.join();
}

}  // namespace authsync
