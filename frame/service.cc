#include "frame/service.h"

#include <unistd.h>

#include <csignal>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.h"
#include "common/tunables.h"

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

// Blocks `signals` on the calling thread, and so on every thread it starts
// from now on; returns them as a set.
sigset_t blockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

Service::Service(const Config& config, EnvLookup env, const Clock& clock,
                 const LocalZone& zone, const Logger& log)
    : config_(config),
      env_(env),
      clock_(clock),
      log_(log),
      hangup_(blockSignals({SIGHUP})),
      stop_(blockSignals({SIGTERM, SIGINT})),
      stopper_([this] {
        int signal = 0;
        while (sigwait(&stop_, &signal) != 0) {
        }
        stopOn(signal, accounts_to_save_.load(), log_);
      }),
      notifier_(env),
      progress_(notifier_.watchdogPeriod()
                    ? std::make_unique<ProgressBoard>(clock)
                    : nullptr),
      stats_(clock),
      settings_checked_([this] { checkSettings(); }),
      db_(openRegistry()),
      status_(config.status_listen.empty()
                  ? nullptr
                  : std::make_unique<StatusEndpoint>(
                        config.status_listen, config.status_web_config,
                        StatusServer::Sources{stats_, *db_, clock,
                                              config.nas_identifier},
                        log)),
      notify_loop_(notifier_.enabled()
                       ? std::make_unique<NotifyLoop>(
                             notifier_,
                             NotifyLoop::Sources{
                                 .stats = stats_,
                                 .progress = progress_.get(),
                                 .margin = config.limits.progress_margin,
                                 .clock = clock,
                                 .zone = zone,
                                 .log = log,
                                 .status_problem = status_ ? status_->problem()
                                                           : std::string()})
                       : nullptr),
      http_(httpSettingsFor(config, env), progress_.get()),
      router_(config, http_, log, stats_),
      portal_(config, http_, log, stats_),
      reconciler_(config, *db_, router_, portal_, log, stats_),
      accounts_(openAccountsFile()),
      pull_(config, http_, *db_, log, stats_, &reconciler_.deviceKicks(),
            [this] { noteAccountsChanged(); }),
      accounts_taken_up_([this] { takeUpAccounts(); }),
      scheduler_(clock, &zone, log, progress_.get()),
      schedules_started_([this] { startSchedules(); }),
      broker_(mqttSettingsFor(config, env,
                              brokerPort(config).value_or(kBrokerPort))),
      // The channel's catch-up pulls (after a reconnection the broker kept
      // no session for, after dropped events) are runs of the pull job,
      // under its bound of runs in progress: none starts while a pull runs
      // or within a minute of the last one's start; one waits meanwhile,
      // never more.
      channel_(
          config, broker_, *db_, reconciler_,
          [this] {
            (void)scheduler_.runSoon(kPullJob,
                                     config_.limits.catch_up_pull_gap);
          },
          log, clock, stats_, tunables::kMaxQueuedEventBytes,
          [this] { noteAccountsChanged(); },
          [this](const Status& fatal) { endIfFatal(fatal); }) {}

void Service::endIfFatal(const Status& status) {
  if (!status.isFatal()) return;
  fatal_mu_.lock();
  endProcess(status, log_);
}

void Service::checkSettings() {
  const std::vector<SettingReading> readings = readSettings(config_, env_);
  logSettingsThatSwitchOff(readings, log_);
  if (anyFatal(readings)) endIfFatal(Status::fatal(78, ""));
}

std::unique_ptr<DeviceRegistry> Service::openRegistry() {
  auto db = std::make_unique<DeviceRegistry>(
      clock_, DeviceRegistry::Options{.start_sweeper = true,
                                      .stats = &stats_,
                                      .progress = progress_.get()});
  createServiceIndexes(*db);
  return db;
}

std::unique_ptr<AccountsFile> Service::openAccountsFile() {
  const std::string folder = stateFolder(env_);
  if (folder.empty()) return nullptr;
  return std::make_unique<AccountsFile>(folder, *db_, clock_, log_,
                                        &reconciler_.deviceKicks());
}

void Service::noteAccountsChanged() {
  if (accounts_) accounts_->noteChanged();
}

void Service::takeUpAccounts() {
  if (!accounts_) return;
  pull_.rememberHeld(accounts_->read());
  accounts_->start();
  accounts_to_save_ = accounts_.get();
}

void Service::startSchedules() {
  // A valid AUTHSYNC_RECONCILE_INTERVAL gives the reconciliation schedule.
  // Otherwise EXECUTE_INTERVAL_MIN's step is spliced in as it is: 0, an
  // empty text, a fraction or a word make the expression rejected, and
  // reconciliation then follows events only (the settings' lines said so).
  scheduler_.addJob(
      "0 */30 * * * ?", std::string(kPullJob),
      [this] { endIfFatal(pull_.syncNasClients()); },
      [this] { stats_.add(Ticker::kPullsSkipped); });
  const auto reconcile = [this] {
    endIfFatal(reconciler_.checkDeviceAuthStatus());
  };
  const auto reconcile_skipped = [this] {
    stats_.add(Ticker::kReconciliationsSkipped);
  };
  if (const auto every = IntervalSchedule::parse(config_.reconcile_interval)) {
    scheduler_.addIntervalJob(*every, std::string(kReconciliationJob),
                              reconcile, reconcile_skipped);
  } else if (!scheduler_.addJob(reconciliationExpression(config_),
                                std::string(kReconciliationJob), reconcile,
                                reconcile_skipped)) {
    // Still run on demand (a sync), under the same bound.
    scheduler_.addOnDemandJob(std::string(kReconciliationJob), reconcile,
                              reconcile_skipped);
  }
  // The start-up pull is a run of the pull job, on this thread: the
  // catch-up pulls keep their distance from it too.
  (void)scheduler_.runHere(kPullJob);
  scheduler_.start();
}

void Service::run() {
  if (const Status connected = channel_.connect(); !connected.ok()) {
    log_.raw(connected.message());
    endIfFatal(Status::fatal(
        2, "[mqtt][500]Broker Connect Error: " +
               escapeForLog(brokerFailureHint(broker_, connected.message()))));
  }
  // Start-up waits for the subscription at most a while, as it always did;
  // the service manager hears of readiness only once it is really made.
  if (!channel_.sub() && notifier_.enabled()) {
    while (!channel_.sub()) {
    }
  }
  notifier_.ready();

  // A sync on demand (`systemctl reload`): a pull now, then a reconciliation
  // run, each a run of its job under the job's bound. Asked for again while
  // one goes, it follows once that one has ended (the signals meanwhile
  // make one).
  for (;;) {
    int signal = 0;
    if (sigwait(&hangup_, &signal) != 0) continue;
    log_.log(
        "[local][200]Sync Asked For (SIGHUP): a pull now, then a "
        "reconciliation run");
    // The status endpoint's web configuration is read anew too (a renewed
    // certificate, a changed user).
    if (status_) status_->reload();
    (void)scheduler_.runHere(kPullJob);
    (void)scheduler_.runHere(kReconciliationJob);
  }
}

void runService(const Config& config, EnvLookup env, const Clock& clock,
                const LocalZone& zone, const Logger& log) {
  Service(config, env, clock, zone, log).run();
}

}  // namespace authsync
