#include "frame/service.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/http_client.h"
#include "common/process.h"
#include "common/progress.h"
#include "common/stats.h"
#include "common/tunables.h"
#include "frame/accounts_file.h"
#include "frame/scheduler.h"
#include "frame/settings.h"
#include "management/event_channel.h"
#include "management/pull.h"
#include "reconcile/portal.h"
#include "reconcile/reconcile.h"
#include "registry/registry.h"
#include "router/router_client.h"
#include "status/notify.h"
#include "status/status_server.h"

namespace authsync {
namespace {

// The jobs' names, also how a catch-up pull and a sync are asked for.
constexpr std::string_view kPullJob = "Fetch Users";
constexpr std::string_view kReconciliationJob = "Check Auth Status";

// What to fix when the first broker connection failed with `error`: where
// the broker is, and the settings behind a refusal.
std::string brokerFailureHint(const MqttSettings& broker,
                              std::string_view error) {
  std::string where = brokerAddress(broker);
  if (broker.proxy) {
    where += " (through the SOCKS5 proxy " + broker.proxy->host + ":" +
             std::to_string(broker.proxy->port) + " of ALL_PROXY)";
  }
  if (error.starts_with("network Error")) {
    return "could not connect to " + where +
           ": check that it is reachable from this host";
  }
  std::string hint =
      where + " refused the connection (" + std::string(error) + ")";
  if (error == "identifier rejected") {
    return hint + ": check ZLK_NAS_IDENTIFIER, the client identifier";
  }
  if (error == "bad user name or password" || error == "not Authorized") {
    return hint +
           ": check ZLK_NAS_IDENTIFIER (the user name) and "
           "ZLK_NAS_ACCESS_KEY (the password)";
  }
  return hint + ": the broker is not answering as it should";
}

// Ends the service for the stop signal `signal`: the accounts file (when
// there is one) is written with what the registry holds once its
// transaction in progress has ended, then the process ends at once,
// abandoning whatever is in flight (events still queued are in the accounts
// the next start's pull covers). It ends killed by the signal, as a
// supervisor expects of a stop; as a container's first process, whose
// signals' default actions the kernel ignores, with 128 + the signal.
[[noreturn]] void stopOn(int signal, AccountsFile* accounts,
                         const Logger& log) {
  log.logf("[local][200]Stop Asked For (%s)\n",
           {signal == SIGINT ? "SIGINT" : "SIGTERM"});
  if (accounts != nullptr) (void)accounts->writeNow();
  if (getpid() != 1) {
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
  }
  _exit(128 + signal);
}

// Where the service ends for a fatal status, from whichever thread meets
// it: the first to come writes the line that ends the process and ends it,
// holding mu_ to the end, so that nothing else is written after that line;
// any other waits for the end.
class FatalEnd {
 public:
  explicit FatalEnd(const Logger& log) : log_(log) {}

  // Ends the process when `status` is fatal; otherwise returns.
  void operator()(const Status& status) EXCLUDES(mu_) {
    if (!status.isFatal()) return;
    mu_.lock();
    endProcess(status, log_);
  }

 private:
  const Logger& log_;
  Mutex mu_;
};

}  // namespace

void runService(const Config& config, EnvLookup env, const Clock& clock,
                const LocalZone& zone, const Logger& log) {
  // SIGHUP asks for a sync (below). Blocked before any thread exists, so
  // that every thread inherits the mask and only the main thread, once
  // start-up has finished, takes it; one that comes sooner waits for it.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  // SIGTERM and SIGINT stop the service, at any moment from here on: a
  // thread of their own waits for them (below).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // What a stop saves: set once the accounts file exists.
  std::atomic<AccountsFile*> accounts_to_save{nullptr};
  const std::jthread stopper([&stop, &accounts_to_save, &log] {
    int signal = 0;
    while (sigwait(&stop, &signal) != 0) {
    }
    stopOn(signal, accounts_to_save.load(), log);
  });

  // The service manager's link, only when it asked for one; the progress
  // board only when it keeps a watchdog.
  const SystemdNotifier notifier(env);
  std::unique_ptr<ProgressBoard> progress;
  if (notifier.watchdogPeriod()) {
    progress = std::make_unique<ProgressBoard>(clock);
  }
  Stats stats(clock);
  const std::vector<SettingReading> readings = readSettings(config, env);
  logSettingsThatSwitchOff(readings, log);
  // Before any connection: a wrong security setting must neither mean "off"
  // nor leave the service without events.
  FatalEnd end_if_fatal(log);
  if (anyFatal(readings)) end_if_fatal(Status::fatal(78, ""));

  DeviceRegistry db(
      clock,
      {.start_sweeper = true, .stats = &stats, .progress = progress.get()});
  createServiceIndexes(db);
  // Only when asked for: otherwise no socket, no thread, no line.
  std::unique_ptr<StatusEndpoint> status;
  std::string status_problem;
  if (!config.status_listen.empty()) {
    status = std::make_unique<StatusEndpoint>(
        config.status_listen, config.status_web_config,
        StatusServer::Sources{stats, db, clock, config.nas_identifier}, log);
    status_problem = status->problem();
  }
  std::unique_ptr<NotifyLoop> notify_loop;
  if (notifier.enabled()) {
    notify_loop = std::make_unique<NotifyLoop>(
        notifier, NotifyLoop::Sources{.stats = stats,
                                      .progress = progress.get(),
                                      .margin = config.limits.progress_margin,
                                      .clock = clock,
                                      .zone = zone,
                                      .log = log,
                                      .status_problem = status_problem});
  }

  HttpClient http(httpSettingsFor(config, env), progress.get());

  RouterClient router(config, http, log, stats);
  Portal portal(config, http, log, stats);
  Reconciler reconciler(config, db, router, portal, log, stats);
  // The accounts file, only when the service has a state folder: read
  // before the first pull, whose kicks then cover the time the service was
  // away.
  std::unique_ptr<AccountsFile> accounts;
  if (const std::string folder = stateFolder(env); !folder.empty()) {
    accounts = std::make_unique<AccountsFile>(folder, db, clock, log,
                                              &reconciler.deviceKicks());
  }
  const auto accounts_changed = [&accounts] {
    if (accounts) accounts->noteChanged();
  };
  DeviceListPull pull(config, http, db, log, stats, &reconciler.deviceKicks(),
                      accounts_changed);
  if (accounts) {
    pull.rememberHeld(accounts->read());
    accounts->start();
    accounts_to_save = accounts.get();
  }
  // A valid AUTHSYNC_RECONCILE_INTERVAL gives the reconciliation schedule.
  // Otherwise EXECUTE_INTERVAL_MIN's step is spliced in as it is: 0, an
  // empty text, a fraction or a word make the expression rejected, and
  // reconciliation then follows events only (the settings' lines above said
  // so).
  Scheduler scheduler(clock, &zone, log, progress.get());
  scheduler.addJob(
      "0 */30 * * * ?", std::string(kPullJob),
      [&pull, &end_if_fatal] { end_if_fatal(pull.syncNasClients()); },
      [&stats] { stats.add(Ticker::kPullsSkipped); });
  const auto reconcile = [&reconciler, &end_if_fatal] {
    end_if_fatal(reconciler.checkDeviceAuthStatus());
  };
  const auto reconcile_skipped = [&stats] {
    stats.add(Ticker::kReconciliationsSkipped);
  };
  if (const auto every = IntervalSchedule::parse(config.reconcile_interval)) {
    scheduler.addIntervalJob(*every, std::string(kReconciliationJob), reconcile,
                             reconcile_skipped);
  } else if (!scheduler.addJob(reconciliationExpression(config),
                               std::string(kReconciliationJob), reconcile,
                               reconcile_skipped)) {
    // Still run on demand (a sync), under the same bound.
    scheduler.addOnDemandJob(std::string(kReconciliationJob), reconcile,
                             reconcile_skipped);
  }
  // The start-up pull is a run of the pull job, on this thread: the
  // catch-up pulls keep their distance from it too.
  (void)scheduler.runHere(kPullJob);
  scheduler.start();

  // The channel's catch-up pulls (after a reconnection the broker kept no
  // session for, after dropped events) are runs of the pull job, under its
  // bound of runs in progress: none starts while a pull runs or within a
  // minute of the last one's start; one waits meanwhile, never more.
  const MqttSettings broker =
      mqttSettingsFor(config, env, brokerPort(config).value_or(kBrokerPort));
  EventChannel channel(
      config, broker, db, reconciler,
      [&scheduler, gap = config.limits.catch_up_pull_gap] {
        (void)scheduler.runSoon(kPullJob, gap);
      },
      log, clock, stats, tunables::kMaxQueuedEventBytes, accounts_changed,
      [&end_if_fatal](const Status& fatal) { end_if_fatal(fatal); });
  if (const Status connected = channel.connect(); !connected.ok()) {
    log.raw(connected.message());
    end_if_fatal(Status::fatal(
        2, "[mqtt][500]Broker Connect Error: " +
               escapeForLog(brokerFailureHint(broker, connected.message()))));
  }
  // Start-up waits for the subscription at most a while, as it always did;
  // the service manager hears of readiness only once it is really made.
  if (!channel.sub() && notifier.enabled()) {
    while (!channel.sub()) {
    }
  }
  notifier.ready();

  // A sync on demand (`systemctl reload`): a pull now, then a reconciliation
  // run, each a run of its job under the job's bound. Asked for again while
  // one goes, it follows once that one has ended (the signals meanwhile
  // make one).
  for (;;) {
    int signal = 0;
    if (sigwait(&hangup, &signal) != 0) continue;
    log.log(
        "[local][200]Sync Asked For (SIGHUP): a pull now, then a "
        "reconciliation run");
    // The status endpoint's web configuration is read anew too (a renewed
    // certificate, a changed user).
    if (status) status->reload();
    (void)scheduler.runHere(kPullJob);
    (void)scheduler.runHere(kReconciliationJob);
  }
}

}  // namespace authsync
