// Runs jobs at the times of their schedule expressions (see cron.h), in a
// given time zone, each due run on a thread of its own.
//
// Runs of the same job may overlap, but not without bound: a run that falls
// due while tunables::kMaxRunsInProgress runs of its job are still going is
// skipped, with one log line. Due times missed while the process was
// suspended are not made up.
//
// The scheduler sleeps on the steady clock, a minute at most, and reads the
// wall clock again at each wake: a wall clock set back delays no run by more
// than a minute (the due times are worked out anew from the new reading),
// and one set forward runs what fell due meanwhile, once.
//
// A run of a job can also be started outside its schedule, under the same
// bound: at once (runNow()), or as soon as none of the job's runs is going
// and a while has passed since the last one started (runSoon()).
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
#include <stop_token>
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
  // Adds a job that runs at the times of `schedule`, as addJob() does.
  // REQUIRES: start() has not been called.
  void addIntervalJob(IntervalSchedule schedule, std::string name,
                      std::function<void()> run,
                      std::function<void()> skipped = {});
  // Adds a job that runs only when asked for (runNow(), runHere(),
  // runSoon()), under the same bound.
  // REQUIRES: start() has not been called.
  void addOnDemandJob(std::string name, std::function<void()> run,
                      std::function<void()> skipped = {});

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

  // Runs the job named `name` on the calling thread, counted as one of its
  // runs (so runSoon() counts its gap from it), and skipped with the same
  // line as a scheduled run when the bound is reached. Returns false when
  // there is no such job or the run was skipped.
  bool runHere(std::string_view name) EXCLUDES(mu_);

  // Starts a run of the job named `name` as soon as none of its runs is
  // going and `gap` has passed since its last run started (on the steady
  // clock), at once when that holds already. One such run waits at a time:
  // asking again while it waits joins it, and it is never dropped. Returns
  // false when there is no such job.
  // REQUIRES: as runNow().
  bool runSoon(std::string_view name, std::chrono::nanoseconds gap)
      EXCLUDES(mu_);

 private:
  struct Job {
    // The first due time after a moment; empty: only when asked for.
    std::function<std::optional<Time>(Time after, const LocalZone* zone)>
        schedule;
    std::string name;
    std::function<void()> run;
    std::function<void()> skipped;
    std::optional<Time> next{};  // only the scheduler thread touches it
    // Guarded by mu_.
    int in_progress = 0;
    std::optional<SteadyTime> last_start{};
    // A run asked for by runSoon() waits, with its gap.
    bool wanted = false;
    std::chrono::nanoseconds wanted_gap{};
  };
  struct Run {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  Job* find(std::string_view name) const;
  void loop(std::stop_token stop);
  // Sleeps until `wall_due` by the wall clock, or the first waiting run's
  // moment, a minute at most; wakes early when runSoon() asks for a run or
  // on `stop`. Returns false on `stop`.
  bool sleep(Time wall_due, std::stop_token stop) EXCLUDES(mu_);
  void startRun(Job& job) EXCLUDES(mu_);
  void startRunLocked(Job& job) REQUIRES(mu_);
  // Counts a run of `job` as started, or logs its skip and returns false
  // when the bound is reached.
  bool beginRunLocked(Job& job) REQUIRES(mu_);
  // Starts the waiting run of `job` when its moment has come; otherwise the
  // loop's sleep is cut short, so that it wakes in time for it.
  void startWantedLocked(Job& job) REQUIRES(mu_);
  // Joins the threads of finished runs.
  void reap() EXCLUDES(mu_);

  const Clock& clock_;
  const LocalZone* const zone_;
  const Logger& log_;
  ProgressBoard* const progress_;
  std::vector<std::unique_ptr<Job>> jobs_;

  Mutex mu_;
  std::list<Run> runs_ GUARDED_BY(mu_);
  // Cuts the loop's current sleep short.
  std::stop_source wake_ GUARDED_BY(mu_);

  std::jthread thread_;
};

}  // namespace authsync

#endif  // AUTHSYNC_FRAME_SCHEDULER_H_
