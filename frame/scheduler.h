// Runs jobs at the times of their schedule expressions (see cron.h), in a
// given time zone, each due run on a thread of its own.
//
// Runs of the same job may overlap, but not without bound: a run that falls
// due while tunables::kMaxRunsInProgress runs of its job are still going is
// skipped, with one log line. Due times missed while the process was
// suspended are not made up.
//
// A run of a job can also be started at once, outside its schedule
// (runNow()), under the same bound.
//
// Thread safety: addJob() and start() are called from one thread before the
// scheduler runs; runNow() may then be called from any thread. The
// scheduler's own thread, the callers of runNow() and the run threads share
// only the runs and their counts, under mu_.
#ifndef AUTHSYNC_FRAME_SCHEDULER_H_
#define AUTHSYNC_FRAME_SCHEDULER_H_

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/progress.h"
#include "frame/cron.h"

namespace authsync {

class Scheduler {
 public:
  // `clock`, `zone` and `log` must outlive the scheduler. A null `zone`
  // means UTC. The scheduler's sleeps are steps on `progress` (when set; it
  // must outlive the scheduler), due to end when the next run falls due.
  Scheduler(const Clock& clock, const LocalZone* zone, const Logger& log,
            ProgressBoard* progress = nullptr);
  // Stops the scheduler and waits for the runs in progress to end. The
  // service never stops its scheduler; tests do.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; `name` appears in the line logged when a run is skipped,
  // and `skipped`, when set, is called then too (on the scheduler's thread,
  // so it must return at once). Returns false, adding nothing, when
  // `expression` is rejected.
  // REQUIRES: start() has not been called.
  bool addJob(std::string_view expression, std::string name,
              std::function<void()> run, std::function<void()> skipped = {});

  // Starts the scheduler's thread and returns at once. Every job's first due
  // time is computed from this instant.
  void start();

  // Starts a run of the job named `name` on a thread of its own and returns
  // at once, as if it had fallen due: counted in the job's runs in
  // progress, and skipped with the same line when that bound is reached.
  // Returns false when there is no such job.
  // REQUIRES: every addJob() call has returned; the destructor has not
  // begun.
  bool runNow(std::string_view name) EXCLUDES(mu_);

 private:
  struct Job {
    CronSchedule schedule;
    std::string name;
    std::function<void()> run;
    std::function<void()> skipped;
    std::optional<Time> next;  // only the scheduler thread touches it
    int in_progress = 0;       // guarded by mu_
  };
  struct Run {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  void loop(std::stop_token stop);
  void startRun(Job& job) EXCLUDES(mu_);
  // Joins the threads of finished runs.
  void reap() EXCLUDES(mu_);

  const Clock& clock_;
  const LocalZone* const zone_;
  const Logger& log_;
  ProgressBoard* const progress_;
  std::vector<std::unique_ptr<Job>> jobs_;

  Mutex mu_;
  std::list<Run> runs_ GUARDED_BY(mu_);

  std::jthread thread_;
};

}  // namespace authsync

#endif  // AUTHSYNC_FRAME_SCHEDULER_H_
